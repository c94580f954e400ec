// Token kinds: the one list of token codes shared by the tokenizer, the
// parser (codes 0..137 are its terminal symbols, in this order) and the
// interpreter (the operator opcodes Ne..Concat and BitNot carry the numbers of
// the matching operator tokens). Every other table keyed by token kind --
// the keyword table, the parser's terminals, the kind names -- is generated
// from or checked against KAVREL_TOKEN_LIST.
#ifndef KAVREL_PARSE_TOKENS_H
#define KAVREL_PARSE_TOKENS_H

// X(name, code): the parser's terminal symbols, dense from 0.
// NEGATE and POSITIVE are never produced by the tokenizer (they name unary
// minus and plus in precedence and expression trees); ANY_TOKEN is the
// grammar's wildcard and is never produced either.
#define KAVREL_TOKEN_LIST(X) \
  X(END_OF_INPUT, 0) \
  X(SEMICOLON, 1) \
  X(EXPLAIN, 2) \
  X(QUERY, 3) \
  X(PLAN, 4) \
  X(BEGIN, 5) \
  X(TRANSACTION, 6) \
  X(DEFERRED, 7) \
  X(IMMEDIATE, 8) \
  X(EXCLUSIVE, 9) \
  X(COMMIT, 10) \
  X(END, 11) \
  X(ROLLBACK, 12) \
  X(CREATE, 13) \
  X(TABLE, 14) \
  X(IF, 15) \
  X(NOT, 16) \
  X(EXISTS, 17) \
  X(TEMP, 18) \
  X(LPAREN, 19) \
  X(RPAREN, 20) \
  X(AS, 21) \
  X(COMMA, 22) \
  X(IDENT, 23) \
  X(ABORT, 24) \
  X(AFTER, 25) \
  X(ANALYZE, 26) \
  X(ASC, 27) \
  X(ATTACH, 28) \
  X(BEFORE, 29) \
  X(CASCADE, 30) \
  X(CAST, 31) \
  X(CONFLICT, 32) \
  X(DATABASE, 33) \
  X(DESC, 34) \
  X(DETACH, 35) \
  X(EACH, 36) \
  X(FAIL, 37) \
  X(FOR, 38) \
  X(IGNORE, 39) \
  X(INITIALLY, 40) \
  X(INSTEAD, 41) \
  X(LIKE_OP, 42) \
  X(MATCH, 43) \
  X(KEY, 44) \
  X(OF, 45) \
  X(OFFSET, 46) \
  X(PRAGMA, 47) \
  X(RAISE, 48) \
  X(REPLACE, 49) \
  X(RESTRICT, 50) \
  X(ROW, 51) \
  X(TRIGGER, 52) \
  X(VACUUM, 53) \
  X(VIEW, 54) \
  X(VIRTUAL, 55) \
  X(REINDEX, 56) \
  X(RENAME, 57) \
  X(CURRENT_WORD, 58) \
  X(ANY_TOKEN, 59) \
  X(OR, 60) \
  X(AND, 61) \
  X(IS, 62) \
  X(BETWEEN, 63) \
  X(IN, 64) \
  X(ISNULL, 65) \
  X(NOTNULL, 66) \
  X(NOT_EQUAL, 67) \
  X(EQUAL, 68) \
  X(GREATER, 69) \
  X(LESS_EQUAL, 70) \
  X(LESS, 71) \
  X(GREATER_EQUAL, 72) \
  X(ESCAPE, 73) \
  X(BIT_AND, 74) \
  X(BIT_OR, 75) \
  X(SHIFT_LEFT, 76) \
  X(SHIFT_RIGHT, 77) \
  X(PLUS, 78) \
  X(MINUS, 79) \
  X(STAR, 80) \
  X(SLASH, 81) \
  X(PERCENT, 82) \
  X(CONCAT, 83) \
  X(COLLATE, 84) \
  X(NEGATE, 85) \
  X(POSITIVE, 86) \
  X(BIT_NOT, 87) \
  X(STRING, 88) \
  X(JOIN_WORD, 89) \
  X(CONSTRAINT, 90) \
  X(DEFAULT, 91) \
  X(NULL, 92) \
  X(PRIMARY, 93) \
  X(UNIQUE, 94) \
  X(CHECK, 95) \
  X(REFERENCES, 96) \
  X(AUTOINCREMENT, 97) \
  X(ON, 98) \
  X(DELETE, 99) \
  X(UPDATE, 100) \
  X(INSERT, 101) \
  X(SET, 102) \
  X(DEFERRABLE, 103) \
  X(FOREIGN, 104) \
  X(DROP, 105) \
  X(UNION, 106) \
  X(ALL, 107) \
  X(EXCEPT, 108) \
  X(INTERSECT, 109) \
  X(SELECT, 110) \
  X(DISTINCT, 111) \
  X(DOT, 112) \
  X(FROM, 113) \
  X(JOIN, 114) \
  X(USING, 115) \
  X(ORDER, 116) \
  X(BY, 117) \
  X(GROUP, 118) \
  X(HAVING, 119) \
  X(LIMIT, 120) \
  X(WHERE, 121) \
  X(INTO, 122) \
  X(VALUES, 123) \
  X(INTEGER, 124) \
  X(FLOAT, 125) \
  X(BLOB, 126) \
  X(REGISTER, 127) \
  X(VARIABLE, 128) \
  X(CASE, 129) \
  X(WHEN, 130) \
  X(THEN, 131) \
  X(ELSE, 132) \
  X(INDEX, 133) \
  X(ALTER, 134) \
  X(TO, 135) \
  X(ADD, 136) \
  X(COLUMN, 137)

// X(name, code): kinds that come only from the tokenizer and never reach the
// parser. Codes 138..142 are taken by the conversion opcodes and 148..152 by
// the expression-node kinds; 143 and 146 are free.
#define KAVREL_TOKENIZER_ONLY_LIST(X) \
  X(ILLEGAL, 144) \
  X(SPACE, 145) \
  X(COMMENT, 147)

enum TokenKind : int {
#define KAVREL_TOKEN_ENUM(name, code) TK_##name = code,
  KAVREL_TOKEN_LIST(KAVREL_TOKEN_ENUM)
  KAVREL_TOKENIZER_ONLY_LIST(KAVREL_TOKEN_ENUM)
#undef KAVREL_TOKEN_ENUM
};

// Number of parser terminal symbols (codes 0 .. KAVREL_N_TERMINAL-1).
constexpr int KAVREL_N_TERMINAL = 138;

namespace kavrel3_tokens_detail {
// The terminal list must stay dense: code i is the i-th entry.
constexpr bool terminalsDense() {
  int i = 0;
  bool ok = true;
#define KAVREL_TOKEN_CHECK(name, code) ok = ok && (code) == i++;
  KAVREL_TOKEN_LIST(KAVREL_TOKEN_CHECK)
#undef KAVREL_TOKEN_CHECK
  return ok && i == KAVREL_N_TERMINAL;
}
static_assert(terminalsDense(), "KAVREL_TOKEN_LIST must number 0..137 in order");
} // namespace kavrel3_tokens_detail

// Name of a token kind without the TK_ prefix ("SEMICOLON"), or null for a
// code that is not a token kind. The text is static.
const char *kavrel3TokenName(int kind);

#endif
