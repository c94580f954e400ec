// kavrel3_complete: does a text end a statement? A small state machine over a
// rough token stream, enough to see that semicolons inside CREATE TRIGGER ...
// END do not end the statement. Nothing is parsed.
#include <cstring>

#include "kavrel3.h"
#include "parse/tokenize.h"
#include "util/util.h"

namespace {

// Token classes, the columns of kTrans.
enum : unsigned char {
  tkSEMI = 0,
  tkWS = 1,
  tkOTHER = 2,
  tkEXPLAIN = 3,
  tkCREATE = 4,
  tkTEMP = 5,
  tkTRIGGER = 6,
  tkEND = 7,
};

// States: 0 start (between statements), 1 inside an ordinary statement,
// 2 after EXPLAIN, 3 after CREATE, 4 inside a trigger body, 5 after a
// semicolon inside a trigger body, 6 after END of a trigger body.
constexpr unsigned char kTrans[7][8] = {
    /*                SEMI WS OTHER EXPLAIN CREATE TEMP TRIGGER END */
    /* 0 start   */ {0, 0, 1, 2, 3, 1, 1, 1},
    /* 1 normal  */ {0, 1, 1, 1, 1, 1, 1, 1},
    /* 2 explain */ {0, 2, 1, 1, 3, 1, 1, 1},
    /* 3 create  */ {0, 3, 1, 1, 1, 3, 4, 1},
    /* 4 trigger */ {5, 4, 4, 4, 4, 4, 4, 4},
    /* 5 semi    */ {5, 5, 4, 4, 4, 4, 4, 6},
    /* 6 end     */ {0, 6, 4, 4, 4, 4, 4, 4},
};

bool wordIs(const char *z, int n, const char *keyword) {
  return static_cast<int>(std::strlen(keyword)) == n && kavrel3StrNICmp(z, keyword, n) == 0;
}

unsigned char classOfWord(const char *z, int n) {
  if (wordIs(z, n, "explain")) return tkEXPLAIN;
  if (wordIs(z, n, "create")) return tkCREATE;
  if (wordIs(z, n, "temp") || wordIs(z, n, "temporary")) return tkTEMP;
  if (wordIs(z, n, "trigger")) return tkTRIGGER;
  if (wordIs(z, n, "end")) return tkEND;
  return tkOTHER;
}

} // namespace

int kavrel3_complete(const char *zSql) {
  unsigned char state = 0;
  unsigned char token;
  const char *z = zSql;
  while (*z) {
    switch (*z) {
      case ';':
        token = tkSEMI;
        break;
      case ' ': case '\r': case '\t': case '\n': case '\f':
        token = tkWS;
        break;
      case '/':
        if (z[1] != '*') {
          token = tkOTHER;
          break;
        }
        z += 2;
        while (z[0] && (z[0] != '*' || z[1] != '/')) z++;
        if (z[0] == 0) return 0;
        z++; // onto the closing '/'
        token = tkWS;
        break;
      case '-':
        if (z[1] != '-') {
          token = tkOTHER;
          break;
        }
        while (*z && *z != '\n') z++;
        if (*z == 0) return state == 0;
        token = tkWS;
        break;
      case '[':
        z++;
        while (*z && *z != ']') z++;
        if (*z == 0) return 0;
        token = tkOTHER;
        break;
      case '`': case '"': case '\'': {
        const char quote = *z;
        z++;
        while (*z && *z != quote) z++;
        if (*z == 0) return 0;
        token = tkOTHER;
        break;
      }
      default:
        if (kavrel3IsIdChar(static_cast<unsigned char>(*z))) {
          int n = 1;
          while (kavrel3IsIdChar(static_cast<unsigned char>(z[n]))) n++;
          token = classOfWord(z, n);
          z += n - 1; // onto the word's last byte
        } else {
          token = tkOTHER;
        }
        break;
    }
    state = kTrans[state][token];
    z++;
  }
  return state == 0;
}

int kavrel3_complete16(const void *zSql) {
  // The text is UTF-16LE by contract, whatever this machine's byte order.
  const auto *z = static_cast<const unsigned char *>(zSql);
  int n = 0;
  while (z[n] || z[n + 1]) n += 2;
  int nOut = 0;
  char *z8 = reinterpret_cast<char *>(kavrel3UtfTranslate(nullptr, z, n, KAVREL_UTF16LE, KAVREL_UTF8, &nOut));
  // No connection here, and both answers are primary codes: nothing to mask.
  int rc = z8 ? kavrel3_complete(z8) : KAVREL_NOMEM;
  kavrel3_free(z8);
  return rc;
}
