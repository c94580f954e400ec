// Tests of the tokenizer and keyword lookup: every keyword in any case, words
// that are not keywords, and the boundaries and kinds of every token form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "parse/tokenize.h"

namespace {

// The keyword set with its kinds, written out independently of the
// generator's list so that a slip in either one shows here.
const std::pair<const char *, int> kKeywords[] = {
    {"ABORT", 24}, {"ADD", 136}, {"AFTER", 25}, {"ALL", 107}, {"ALTER", 134}, {"ANALYZE", 26},
    {"AND", 61}, {"AS", 21}, {"ASC", 27}, {"ATTACH", 28}, {"AUTOINCREMENT", 97}, {"BEFORE", 29},
    {"BEGIN", 5}, {"BETWEEN", 63}, {"BY", 117}, {"CASCADE", 30}, {"CASE", 129}, {"CAST", 31},
    {"CHECK", 95}, {"COLLATE", 84}, {"COLUMN", 137}, {"COMMIT", 10}, {"CONFLICT", 32},
    {"CONSTRAINT", 90}, {"CREATE", 13}, {"CROSS", 89}, {"CURRENT_DATE", 58}, {"CURRENT_TIME", 58},
    {"CURRENT_TIMESTAMP", 58}, {"DATABASE", 33}, {"DEFAULT", 91}, {"DEFERRABLE", 103},
    {"DEFERRED", 7}, {"DELETE", 99}, {"DESC", 34}, {"DETACH", 35}, {"DISTINCT", 111}, {"DROP", 105},
    {"EACH", 36}, {"ELSE", 132}, {"END", 11}, {"ESCAPE", 73}, {"EXCEPT", 108}, {"EXCLUSIVE", 9},
    {"EXISTS", 17}, {"EXPLAIN", 2}, {"FAIL", 37}, {"FOR", 38}, {"FOREIGN", 104}, {"FROM", 113},
    {"FULL", 89}, {"GLOB", 42}, {"GROUP", 118}, {"HAVING", 119}, {"IF", 15}, {"IGNORE", 39},
    {"IMMEDIATE", 8}, {"IN", 64}, {"INDEX", 133}, {"INITIALLY", 40}, {"INNER", 89}, {"INSERT", 101},
    {"INSTEAD", 41}, {"INTERSECT", 109}, {"INTO", 122}, {"IS", 62}, {"ISNULL", 65}, {"JOIN", 114},
    {"KEY", 44}, {"LEFT", 89}, {"LIKE", 42}, {"LIMIT", 120}, {"MATCH", 43}, {"NATURAL", 89},
    {"NOT", 16}, {"NOTNULL", 66}, {"NULL", 92}, {"OF", 45}, {"OFFSET", 46}, {"ON", 98}, {"OR", 60},
    {"ORDER", 116}, {"OUTER", 89}, {"PLAN", 4}, {"PRAGMA", 47}, {"PRIMARY", 93}, {"QUERY", 3},
    {"RAISE", 48}, {"REFERENCES", 96}, {"REGEXP", 42}, {"REINDEX", 56}, {"RENAME", 57},
    {"REPLACE", 49}, {"RESTRICT", 50}, {"RIGHT", 89}, {"ROLLBACK", 12}, {"ROW", 51},
    {"SELECT", 110}, {"SET", 102}, {"TABLE", 14}, {"TEMP", 18}, {"TEMPORARY", 18}, {"THEN", 131},
    {"TO", 135}, {"TRANSACTION", 6}, {"TRIGGER", 52}, {"UNION", 106}, {"UNIQUE", 94},
    {"UPDATE", 100}, {"USING", 115}, {"VACUUM", 53}, {"VALUES", 123}, {"VIEW", 54},
    {"VIRTUAL", 55}, {"WHEN", 130}, {"WHERE", 121},
};

// Passes the string's own size as the byte count, so its terminating zero is not part of the word
// looked up.
int keyword(const std::string &w) {
  return kavrel3KeywordCode(reinterpret_cast<const unsigned char *>(w.data()), static_cast<int>(w.size()));
}

TEST(Keywords, EveryKeywordInAnyCase) {
  // Pins the size of the list, so that an entry dropped by accident fails here instead of silently
  // going untested. The generated table is held to the same 116 below.
  EXPECT_EQ(sizeof kKeywords / sizeof kKeywords[0], 116u);
  for (const auto &[text, code] : kKeywords) {
    std::string upper = text, lower, mixed;
    for (size_t i = 0; i < upper.size(); i++) {
      // Adding 32 lower-cases an ASCII capital ('A' 65 becomes 'a' 97); the range test leaves the
      // underscore of words such as CURRENT_DATE alone.
      char l = static_cast<char>(upper[i] >= 'A' && upper[i] <= 'Z' ? upper[i] + 32 : upper[i]);
      lower += l;
      // Even positions keep the capital and odd ones take the small letter: ABORT becomes AbOrT.
      mixed += i % 2 ? l : upper[i];
    }
    EXPECT_EQ(keyword(upper), code) << upper;
    EXPECT_EQ(keyword(lower), code) << lower;
    EXPECT_EQ(keyword(mixed), code) << mixed;
    // Neither a prefix nor an extension of a keyword is the keyword.
    EXPECT_NE(keyword(upper + "X"), code) << upper;
    if (upper.size() > 2) {
      std::string shorter = upper.substr(0, upper.size() - 1);
      // Compared with the word's own code and not with TK_IDENT, because a shortened keyword can
      // be another keyword: ASC (27) without its last letter is AS (21).
      EXPECT_NE(keyword(shorter), code) << shorter;
    }
  }
}

TEST(Keywords, NonKeywordsAreIdentifiers) {
  // Near misses: cut-off and lengthened keywords, CURRENT_TIMES lying between CURRENT_TIME and
  // CURRENT_TIMESTAMP, and words with bytes >= 0x80, which must not fold to an ASCII letter. Type
  // names such as integer are plain identifiers too, although a TK_INTEGER kind exists for
  // literals.
  for (const char *w : {"a", "X", "_", "ab", "selec", "selectx", "tables", "kavrel_master", "rowid",
                        "integer", "text", "current", "current_", "CURRENT_TIMES", "natural_",
                        "\xc3\x89ND", "ENd\xc3\xa9", "ind", "inx", "sel ect", "ESCAPEE", "TEMPO"}) {
    EXPECT_EQ(keyword(w), TK_IDENT) << w;
  }
  // The text need not be zero-terminated: only n bytes are looked at.
  EXPECT_EQ(kavrel3KeywordCode(reinterpret_cast<const unsigned char *>("ORDERED"), 5), TK_ORDER);
  // With n = 1 the word is just "I"; the N behind it must not complete the keyword IN.
  EXPECT_EQ(kavrel3KeywordCode(reinterpret_cast<const unsigned char *>("IN"), 1), TK_IDENT);
}

TEST(TokenNames, OneNamePerKind) {
  EXPECT_STREQ(kavrel3TokenName(TK_END_OF_INPUT), "END_OF_INPUT");
  EXPECT_STREQ(kavrel3TokenName(TK_COLUMN), "COLUMN");
  EXPECT_STREQ(kavrel3TokenName(TK_ILLEGAL), "ILLEGAL");
  EXPECT_STREQ(kavrel3TokenName(TK_COMMENT), "COMMENT");
  // 146 is the unassigned gap between SPACE (145) and COMMENT (147), so it has no name.
  EXPECT_EQ(kavrel3TokenName(146), nullptr);
  for (int k = 0; k < KAVREL_N_TERMINAL; k++) EXPECT_NE(kavrel3TokenName(k), nullptr) << k;
  // Operator tokens share their numbers with the opcodes that implement them.
  EXPECT_EQ(TK_NOT_EQUAL, 67);
  EXPECT_EQ(TK_GREATER_EQUAL, 72);
  EXPECT_EQ(TK_CONCAT, 83);
  // BIT_NOT is pinned separately because it lies outside the run NOT_EQUAL..CONCAT (67..83).
  EXPECT_EQ(TK_BIT_NOT, 87);
}

// ---- Token forms ----------------------------------------------------------

struct Tok {
  int kind;
  std::string text;
  bool operator==(const Tok &o) const { return kind == o.kind && text == o.text; }
};

// Lets googletest print a readable token list when a comparison fails. A code without a name
// prints as "?", since a null char pointer must not be streamed.
std::ostream &operator<<(std::ostream &os, const Tok &t) {
  const char *name = kavrel3TokenName(t.kind);
  return os << (name ? name : "?") << "'" << t.text << "'";
}

// Splits the whole text by calling the tokenizer again at the end of each token. The pieces are
// cut by the returned lengths, so a wrong length shows up as wrong text in the comparison.
std::vector<Tok> tokens(const std::string &sql) {
  std::vector<Tok> out;
  const auto *z = reinterpret_cast<const unsigned char *>(sql.c_str());
  size_t i = 0;
  // Stopping at the zero byte keeps the tokenizer's precondition that a token never starts on the
  // terminator.
  while (z[i]) {
    // -1 is no token kind, so a call that fails to store one cannot match an expected token.
    int kind = -1;
    int n = kavrel3GetToken(z + i, &kind);
    EXPECT_GT(n, 0);
    EXPECT_LE(i + n, sql.size()) << "token runs past the terminator";
    // The EXPECT checks above only record a failure and carry on. Leaving here prevents an endless
    // loop on a zero length and a read beyond the string on an overlong one.
    if (n <= 0 || i + n > sql.size()) break;
    out.push_back({kind, sql.substr(i, n)});
    i += n;
  }
  return out;
}

struct TokCase {
  const char *sql;
  std::vector<Tok> want;
};

// EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the SQL in the message
// tells which row failed.
void runCases(const std::vector<TokCase> &cases) {
  for (const auto &c : cases) {
    EXPECT_EQ(tokens(c.sql), c.want) << "sql: " << c.sql;
  }
}

TEST(Tokenizer, SpaceAndComments) {
  runCases({
      {" \t\n\f\r\v x", {{TK_SPACE, " \t\n\f\r\v "}, {TK_IDENT, "x"}}},
      {"\vx", {{TK_ILLEGAL, "\v"}, {TK_IDENT, "x"}}}, // vertical tab only continues space
      {"-- note\nx", {{TK_COMMENT, "-- note"}, {TK_SPACE, "\n"}, {TK_IDENT, "x"}}},
      {"--", {{TK_COMMENT, "--"}}},
      {"a-b", {{TK_IDENT, "a"}, {TK_MINUS, "-"}, {TK_IDENT, "b"}}},
      {"/* c */x", {{TK_COMMENT, "/* c */"}, {TK_IDENT, "x"}}},
      {"/**/", {{TK_COMMENT, "/**/"}}},
      {"/*/ x */", {{TK_COMMENT, "/*/ x */"}}},
      {"/* open", {{TK_COMMENT, "/* open"}}},
      {"/*", {{TK_SLASH, "/"}, {TK_STAR, "*"}}},
      {"a/b", {{TK_IDENT, "a"}, {TK_SLASH, "/"}, {TK_IDENT, "b"}}},
  });
}

// The longest operator wins at each position: "<=<><<<" splits into <=, <>, << and a final <. A
// "!" without "=" takes the following byte into the illegal token, unless that byte is the
// terminator.
TEST(Tokenizer, Operators) {
  runCases({
      {"();+*%,&~", {{TK_LPAREN, "("}, {TK_RPAREN, ")"}, {TK_SEMICOLON, ";"}, {TK_PLUS, "+"},
                     {TK_STAR, "*"}, {TK_PERCENT, "%"}, {TK_COMMA, ","}, {TK_BIT_AND, "&"},
                     {TK_BIT_NOT, "~"}}},
      {"= ==", {{TK_EQUAL, "="}, {TK_SPACE, " "}, {TK_EQUAL, "=="}}},
      {"<=<><<<", {{TK_LESS_EQUAL, "<="}, {TK_NOT_EQUAL, "<>"}, {TK_SHIFT_LEFT, "<<"}, {TK_LESS, "<"}}},
      {">=>>>", {{TK_GREATER_EQUAL, ">="}, {TK_SHIFT_RIGHT, ">>"}, {TK_GREATER, ">"}}},
      {"!=", {{TK_NOT_EQUAL, "!="}}},
      {"a!b", {{TK_IDENT, "a"}, {TK_ILLEGAL, "!b"}}},
      {"a!", {{TK_IDENT, "a"}, {TK_ILLEGAL, "!"}}}, // never past the terminator
      {"|||", {{TK_CONCAT, "||"}, {TK_BIT_OR, "|"}}},
      {"a.b", {{TK_IDENT, "a"}, {TK_DOT, "."}, {TK_IDENT, "b"}}},
  });
}

// A doubled quote stands for a quote inside the string, so "'a''" is still open at its end and the
// whole of it is illegal. Double quotes and backticks also give TK_STRING, while square brackets
// give TK_IDENT.
TEST(Tokenizer, StringsAndQuotedNames) {
  runCases({
      {"'It''s'", {{TK_STRING, "'It''s'"}}},
      {"''", {{TK_STRING, "''"}}},
      {"'a''", {{TK_ILLEGAL, "'a''"}}},
      {"\"col\"\"x\" ", {{TK_STRING, "\"col\"\"x\""}, {TK_SPACE, " "}}},
      {"`q` ", {{TK_STRING, "`q`"}, {TK_SPACE, " "}}},
      {"'open", {{TK_ILLEGAL, "'open"}}},
      {"'a'b", {{TK_STRING, "'a'"}, {TK_IDENT, "b"}}},
      {"[a b]", {{TK_IDENT, "[a b]"}}},
      {"[a b", {{TK_ILLEGAL, "[a b"}}},
  });
}

// Identifier characters directly after a number are swallowed into one illegal token, which is why
// 0x10 comes back whole. In "1e+" no digit follows the sign, so the plus is left over as its own
// token.
TEST(Tokenizer, Numbers) {
  runCases({
      {"123", {{TK_INTEGER, "123"}}},
      {"5.", {{TK_FLOAT, "5."}}},
      {".5", {{TK_FLOAT, ".5"}}},
      {"1.5e3", {{TK_FLOAT, "1.5e3"}}},
      {"1e+5", {{TK_FLOAT, "1e+5"}}},
      {"2E-07", {{TK_FLOAT, "2E-07"}}},
      {"1e", {{TK_ILLEGAL, "1e"}}},
      {"1e+", {{TK_ILLEGAL, "1e"}, {TK_PLUS, "+"}}},
      {"12ab", {{TK_ILLEGAL, "12ab"}}},
      {"123abc", {{TK_ILLEGAL, "123abc"}}},
      {"1.2.3", {{TK_FLOAT, "1.2"}, {TK_FLOAT, ".3"}}},
      {"0x10", {{TK_ILLEGAL, "0x10"}}},
      {"7-1", {{TK_INTEGER, "7"}, {TK_MINUS, "-"}, {TK_INTEGER, "1"}}},
      {"1\xc3\xa9", {{TK_ILLEGAL, "1\xc3\xa9"}}}, // bytes >= 0x80 are identifier characters
  });
}

// An x starts a blob only when a quote follows at once. The digits must be hexadecimal and even in
// number: x'0A1' has three and is illegal up to its closing quote.
TEST(Tokenizer, Blobs) {
  runCases({
      {"x'0A'", {{TK_BLOB, "x'0A'"}}},
      {"X'deadBEEF'", {{TK_BLOB, "X'deadBEEF'"}}},
      {"x''", {{TK_BLOB, "x''"}}},
      {"x'0A1'", {{TK_ILLEGAL, "x'0A1'"}}},
      {"x'GG'", {{TK_ILLEGAL, "x'GG'"}}},
      {"x'0A", {{TK_ILLEGAL, "x'0A"}}},
      {"x", {{TK_IDENT, "x"}}},
      {"xy'", {{TK_IDENT, "xy"}, {TK_ILLEGAL, "'"}}},
  });
}

// A parenthesised suffix needs a name before it and may not contain a space: "$a(b c)" turns
// illegal at the space and the rest is split as usual. After "#", digits give a register and a
// name gives a variable.
TEST(Tokenizer, Variables) {
  runCases({
      {"?", {{TK_VARIABLE, "?"}}},
      {"?12,", {{TK_VARIABLE, "?12"}, {TK_COMMA, ","}}},
      {":name", {{TK_VARIABLE, ":name"}}},
      {"@p1)", {{TK_VARIABLE, "@p1"}, {TK_RPAREN, ")"}}},
      {"$a::b(c)", {{TK_VARIABLE, "$a::b(c)"}}},
      {"$a(b c)", {{TK_ILLEGAL, "$a(b"}, {TK_SPACE, " "}, {TK_IDENT, "c"}, {TK_RPAREN, ")"}}},
      {"$a(b", {{TK_ILLEGAL, "$a(b"}}},
      {"$(x)", {{TK_ILLEGAL, "$"}, {TK_LPAREN, "("}, {TK_IDENT, "x"}, {TK_RPAREN, ")"}}},
      {"$", {{TK_ILLEGAL, "$"}}},
      {":", {{TK_ILLEGAL, ":"}}},
      {"$x:y", {{TK_VARIABLE, "$x"}, {TK_VARIABLE, ":y"}}}, // a single colon ends the name
      {"#5", {{TK_REGISTER, "#5"}}},
      {"#x", {{TK_VARIABLE, "#x"}}},
      {"#", {{TK_ILLEGAL, "#"}}},
      {"$\xc3\xa9t\xc3\xa9", {{TK_VARIABLE, "$\xc3\xa9t\xc3\xa9"}}},
  });
}

// The kind ignores case but the text keeps it. A "$" inside a word continues the identifier
// instead of starting a variable.
TEST(Tokenizer, WordsAndOtherBytes) {
  runCases({
      {"SeLeCt a_1 FROM t", {{TK_SELECT, "SeLeCt"}, {TK_SPACE, " "}, {TK_IDENT, "a_1"},
                             {TK_SPACE, " "}, {TK_FROM, "FROM"}, {TK_SPACE, " "}, {TK_IDENT, "t"}}},
      {"caf\xc3\xa9", {{TK_IDENT, "caf\xc3\xa9"}}},
      {"_x$y", {{TK_IDENT, "_x$y"}}},
      {"\x01", {{TK_ILLEGAL, "\x01"}}},
      {"{}", {{TK_ILLEGAL, "{"}, {TK_ILLEGAL, "}"}}},
      {"^", {{TK_ILLEGAL, "^"}}},
  });
}

} // namespace

// The generated table itself: the packed text holds every keyword where its
// offset says, and the chains are short enough that a lookup costs about one
// text comparison.
namespace generated {
#include "parse/keywordhash.h"
}

namespace {

// Repeats the hash lookup by hand on the generated arrays, so that the length of the chains can be
// measured as well as the result.
TEST(KeywordTable, PackedTextAndShortChains) {
  using namespace generated;
  ASSERT_EQ(KAVREL_N_KEYWORD, 116);
  // Each keyword found costs at least one comparison, so the limit at the end, 116 * 5 / 4 = 145,
  // leaves 29 for collisions.
  int comparisons = 0;
  for (int i = 0; i < KAVREL_N_KEYWORD; i++) {
    // ASSERT, because the memcmp below relies on these bounds to stay inside zText.
    ASSERT_LE(aOffset[i] + aLen[i], static_cast<int>(sizeof zText) - 1);
  }
  for (const auto &[text, code] : kKeywords) {
    int n = static_cast<int>(std::strlen(text));
    // Uses only the first letter, the last letter and the length, with | 0x20 folding case. For
    // IN: 105 << 2 = 420, 110 * 3 = 330, and 420 ^ 330 ^ 2 = 236 before the modulo. CURRENT_DATE
    // and CURRENT_TIME agree in all three, so they share a bucket whatever the bucket count.
    int h = (((text[0] | 0x20) << 2) ^ ((text[n - 1] | 0x20) * 3) ^ n) % KAVREL_KEYWORD_BUCKETS;
    bool found = false;
    // Links are entry numbers plus one, so 0 can end a chain and entry i is read at index i - 1.
    for (int i = aHash[h]; i > 0 && !found; i = aNext[i - 1]) {
      // Entries of another length are skipped before the count, as they cost no text comparison.
      if (aLen[i - 1] != n) continue;
      comparisons++;
      found = std::memcmp(&zText[aOffset[i - 1]], text, n) == 0;
      if (found) {
        EXPECT_EQ(aCode[i - 1], code) << text;
      }
    }
    EXPECT_TRUE(found) << text;
  }
  // Text comparisons per successful lookup, on average over the keywords.
  EXPECT_LE(comparisons, 116 * 5 / 4);
}

} // namespace
