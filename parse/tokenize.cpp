// The SQL tokenizer: finds the kind and length of the token at a point of a
// zero-terminated UTF-8 text. Tokens are never copied; the zero terminator
// ends every form, so no length has to be passed around.
#include "parse/tokenize.h"

namespace {

constexpr bool isIdAscii(int c) {
  return c == '$' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isXDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Tab, line feed, vertical tab, form feed, carriage return and blank.
inline bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The variable forms $name :name @name and #name: identifier characters,
// "::" separators and, once a character has been seen, a "(...)" suffix
// without white space.
int variableToken(const unsigned char *z, int *tokenType) {
  int n = 0; // identifier characters seen
  int i = 1;
  *tokenType = TK_VARIABLE;
  for (unsigned char c; (c = z[i]) != 0; i++) {
    if (kavrel3IsIdChar(c)) {
      n++;
    } else if (c == '(' && n > 0) {
      do {
        i++;
      } while ((c = z[i]) != 0 && !isSpace(c) && c != ')');
      if (c == ')') {
        i++;
      } else {
        *tokenType = TK_ILLEGAL;
      }
      break;
    } else if (c == ':' && z[i + 1] == ':') {
      i++;
    } else {
      break;
    }
  }
  if (n == 0) *tokenType = TK_ILLEGAL;
  return i;
}

} // namespace

const char kavrel3IsAsciiIdChar[96] = {
#define ROW(b) isIdAscii(b), isIdAscii(b + 1), isIdAscii(b + 2), isIdAscii(b + 3), \
               isIdAscii(b + 4), isIdAscii(b + 5), isIdAscii(b + 6), isIdAscii(b + 7), \
               isIdAscii(b + 8), isIdAscii(b + 9), isIdAscii(b + 10), isIdAscii(b + 11), \
               isIdAscii(b + 12), isIdAscii(b + 13), isIdAscii(b + 14), isIdAscii(b + 15)
    ROW(0x20), ROW(0x30), ROW(0x40), ROW(0x50), ROW(0x60), ROW(0x70),
#undef ROW
};

const char *kavrel3TokenName(int kind) {
  switch (kind) {
#define KAVREL_TOKEN_NAME(name, code) \
  case code:                          \
    return #name;
    KAVREL_TOKEN_LIST(KAVREL_TOKEN_NAME)
    KAVREL_TOKENIZER_ONLY_LIST(KAVREL_TOKEN_NAME)
#undef KAVREL_TOKEN_NAME
    default:
      return nullptr;
  }
}

int kavrel3GetToken(const unsigned char *z, int *tokenType) {
  int i;
  unsigned char c;
  switch (*z) {
    case ' ': case '\t': case '\n': case '\f': case '\r':
      for (i = 1; isSpace(z[i]); i++) {
      }
      *tokenType = TK_SPACE;
      return i;
    case '-':
      if (z[1] == '-') {
        for (i = 2; (c = z[i]) != 0 && c != '\n'; i++) {
        }
        *tokenType = TK_COMMENT;
        return i;
      }
      *tokenType = TK_MINUS;
      return 1;
    case '(': *tokenType = TK_LPAREN; return 1;
    case ')': *tokenType = TK_RPAREN; return 1;
    case ';': *tokenType = TK_SEMICOLON; return 1;
    case '+': *tokenType = TK_PLUS; return 1;
    case '*': *tokenType = TK_STAR; return 1;
    case '%': *tokenType = TK_PERCENT; return 1;
    case ',': *tokenType = TK_COMMA; return 1;
    case '&': *tokenType = TK_BIT_AND; return 1;
    case '~': *tokenType = TK_BIT_NOT; return 1;
    case '/':
      if (z[1] != '*' || z[2] == 0) {
        *tokenType = TK_SLASH;
        return 1;
      }
      // The closing "*/" is looked for after the opening, so "/*/" is open.
      for (i = 2; z[i] && (z[i] != '*' || z[i + 1] != '/'); i++) {
      }
      if (z[i]) i += 2;
      *tokenType = TK_COMMENT;
      return i;
    case '=':
      *tokenType = TK_EQUAL;
      return 1 + (z[1] == '=');
    case '<':
      switch (z[1]) {
        case '=': *tokenType = TK_LESS_EQUAL; return 2;
        case '>': *tokenType = TK_NOT_EQUAL; return 2;
        case '<': *tokenType = TK_SHIFT_LEFT; return 2;
        default: *tokenType = TK_LESS; return 1;
      }
    case '>':
      switch (z[1]) {
        case '=': *tokenType = TK_GREATER_EQUAL; return 2;
        case '>': *tokenType = TK_SHIFT_RIGHT; return 2;
        default: *tokenType = TK_GREATER; return 1;
      }
    case '!':
      // A lone "!" takes the next byte with it, unless that is the end.
      *tokenType = z[1] == '=' ? TK_NOT_EQUAL : TK_ILLEGAL;
      return z[1] ? 2 : 1;
    case '|':
      if (z[1] == '|') {
        *tokenType = TK_CONCAT;
        return 2;
      }
      *tokenType = TK_BIT_OR;
      return 1;
    case '\'': case '"': case '`': {
      const unsigned char delim = z[0];
      for (i = 1; (c = z[i]) != 0; i++) {
        if (c == delim) {
          if (z[i + 1] != delim) break;
          i++; // a doubled quote stands for one and does not close
        }
      }
      if (c) {
        *tokenType = TK_STRING;
        return i + 1;
      }
      *tokenType = TK_ILLEGAL;
      return i;
    }
    case '.':
      if (!isDigit(z[1])) {
        *tokenType = TK_DOT;
        return 1;
      }
      [[fallthrough]];
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      *tokenType = TK_INTEGER;
      for (i = 0; isDigit(z[i]); i++) {
      }
      if (z[i] == '.') {
        for (i++; isDigit(z[i]); i++) {
        }
        *tokenType = TK_FLOAT;
      }
      if ((z[i] == 'e' || z[i] == 'E') &&
          (isDigit(z[i + 1]) || ((z[i + 1] == '+' || z[i + 1] == '-') && isDigit(z[i + 2])))) {
        for (i += 2; isDigit(z[i]); i++) {
        }
        *tokenType = TK_FLOAT;
      }
      while (kavrel3IsIdChar(z[i])) {
        *tokenType = TK_ILLEGAL;
        i++;
      }
      return i;
    case '[':
      for (i = 1; (c = z[i]) != 0 && c != ']'; i++) {
      }
      if (c) {
        *tokenType = TK_IDENT;
        return i + 1;
      }
      *tokenType = TK_ILLEGAL;
      return i;
    case '?':
      for (i = 1; isDigit(z[i]); i++) {
      }
      *tokenType = TK_VARIABLE;
      return i;
    case '#':
      if (isDigit(z[1])) {
        for (i = 1; isDigit(z[i]); i++) {
        }
        *tokenType = TK_REGISTER;
        return i;
      }
      return variableToken(z, tokenType);
    case '$': case ':': case '@':
      return variableToken(z, tokenType);
    case 'x': case 'X':
      if (z[1] == '\'') {
        *tokenType = TK_BLOB;
        for (i = 2; (c = z[i]) != 0 && c != '\''; i++) {
          if (!isXDigit(c)) *tokenType = TK_ILLEGAL;
        }
        // i - 2 digits: an odd count is as bad as a missing quote.
        if (i % 2 || !c) *tokenType = TK_ILLEGAL;
        if (c) i++;
        return i;
      }
      [[fallthrough]];
    default:
      if (!kavrel3IsIdChar(*z)) {
        *tokenType = TK_ILLEGAL;
        return 1;
      }
      for (i = 1; kavrel3IsIdChar(z[i]); i++) {
      }
      *tokenType = kavrel3KeywordCode(z, i);
      return i;
  }
}
