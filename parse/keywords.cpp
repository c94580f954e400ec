// Keyword recognition over the generated table: one hash of the first and
// last letters and the length, then a walk of a short bucket chain in which
// the length test rejects most entries before any text is compared.
#include "parse/keywordhash.h"
#include "parse/tokenize.h"
#include "util/util.h"

namespace {

int keywordCode(const unsigned char *z, int n) {
  if (n < 2) return TK_IDENT;
  int h = ((kavrel3UpperToLower[z[0]] << 2) ^ (kavrel3UpperToLower[z[n - 1]] * 3) ^ n) %
          KAVREL_KEYWORD_BUCKETS;
  for (int i = aHash[h]; i > 0; i = aNext[i - 1]) {
    if (aLen[i - 1] == n &&
        kavrel3StrNICmp(&zText[aOffset[i - 1]], reinterpret_cast<const char *>(z), n) == 0) {
      return aCode[i - 1];
    }
  }
  return TK_IDENT;
}

} // namespace

int kavrel3KeywordCode(const unsigned char *z, int n) { return keywordCode(z, n); }
