// Dequoting, ASCII case folding, numeric text, varints, 4-byte big-endian
// fields and hexadecimal blobs. Character classes here are ASCII only, so the
// results never depend on the C library's locale.
#include "util/util.h"

#include <array>
#include <limits>

namespace {

constexpr std::array<unsigned char, 256> makeUpperToLower() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; i++) {
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
  }
  return t;
}

constexpr std::array<unsigned char, 256> kUpperToLower = makeUpperToLower();

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Space, tab, newline, vertical tab, form feed and carriage return.
inline bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline const unsigned char *uc(const char *z) { return reinterpret_cast<const unsigned char *>(z); }

// Compares the 19 digits at z with 2^63 = 9223372036854775808: negative when
// below, 0 when equal, positive when above. REQUIRES: 19 digits at z.
int compare2pow63(const char *z) {
  static constexpr char kPow63[] = "922337203685477580";
  for (int i = 0; i < 18; i++) {
    int c = z[i] - kPow63[i];
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return z[18] - '8';
}

// Value of one hexadecimal digit: letters have bit 0x40 set, and adding 9
// brings 'a'/'A' (0x61/0x41) to a low nibble of 10.
inline int hexToInt(int c) {
  c += 9 * (1 & (c >> 6));
  return c & 0xf;
}

// Exponents beyond this already overflow or underflow the widest float; the
// cap keeps the digit loop from overflowing and the scale loop short.
constexpr int kMaxExponent = 100000;

} // namespace

const unsigned char kavrel3UpperToLower[256] = {
#define ROW(b) kUpperToLower[b], kUpperToLower[b + 1], kUpperToLower[b + 2], kUpperToLower[b + 3], \
               kUpperToLower[b + 4], kUpperToLower[b + 5], kUpperToLower[b + 6], kUpperToLower[b + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

// ---- Quotes and comparison ------------------------------------------------

void kavrel3Dequote(char *z) {
  if (!z) return;
  char quote = z[0];
  switch (quote) {
    case '\'': case '"': case '`': break;
    case '[': quote = ']'; break;
    default: return;
  }
  int j = 0;
  for (int i = 1; z[i]; i++) {
    if (z[i] == quote) {
      if (z[i + 1] != quote) break;
      z[j++] = quote;
      i++;
    } else {
      z[j++] = z[i];
    }
  }
  z[j] = 0;
}

int kavrel3StrICmp(const char *zLeft, const char *zRight) {
  const unsigned char *a = uc(zLeft), *b = uc(zRight);
  while (*a && kavrel3UpperToLower[*a] == kavrel3UpperToLower[*b]) {
    a++;
    b++;
  }
  return kavrel3UpperToLower[*a] - kavrel3UpperToLower[*b];
}

int kavrel3StrNICmp(const char *zLeft, const char *zRight, int n) {
  const unsigned char *a = uc(zLeft), *b = uc(zRight);
  while (n-- > 0 && *a && kavrel3UpperToLower[*a] == kavrel3UpperToLower[*b]) {
    a++;
    b++;
  }
  return n < 0 ? 0 : kavrel3UpperToLower[*a] - kavrel3UpperToLower[*b];
}

// ---- Numeric text ---------------------------------------------------------

int kavrel3IsNumber(const char *zText, int *realnum, u8 enc) {
  // UTF-16 is walked one code unit at a time, looking only at its low byte.
  const int incr = enc == KAVREL_UTF8 ? 1 : 2;
  const unsigned char *z = uc(zText);
  if (enc == KAVREL_UTF16BE) z++;
  if (realnum) *realnum = 0;
  if (*z == '-' || *z == '+') z += incr;
  if (!isDigit(*z)) return 0;
  while (isDigit(*z)) z += incr;
  if (*z == '.') {
    z += incr;
    if (!isDigit(*z)) return 0;
    while (isDigit(*z)) z += incr;
    if (realnum) *realnum = 1;
  }
  if (*z == 'e' || *z == 'E') {
    z += incr;
    if (*z == '+' || *z == '-') z += incr;
    if (!isDigit(*z)) return 0;
    while (isDigit(*z)) z += incr;
    if (realnum) *realnum = 1;
  }
  return *z == 0;
}

int kavrel3AtoF(const char *zText, double *result) {
  // The widest float keeps the digit-by-digit accumulation from losing the
  // last bits before the final rounding to double.
  const unsigned char *z = uc(zText);
  const unsigned char *zBegin = z;
  long double v1 = 0.0;
  int sign = 1;
  while (isSpace(*z)) z++;
  if (*z == '-') {
    sign = -1;
    z++;
  } else if (*z == '+') {
    z++;
  }
  while (isDigit(*z)) {
    v1 = v1 * 10.0L + (*z - '0');
    z++;
  }
  if (*z == '.') {
    long double divisor = 1.0L;
    z++;
    while (isDigit(*z)) {
      v1 = v1 * 10.0L + (*z - '0');
      divisor *= 10.0L;
      z++;
    }
    v1 /= divisor;
  }
  if (*z == 'e' || *z == 'E') {
    int esign = 1;
    int eval = 0;
    long double scale = 1.0L;
    z++;
    if (*z == '-') {
      esign = -1;
      z++;
    } else if (*z == '+') {
      z++;
    }
    while (isDigit(*z)) {
      if (eval < kMaxExponent) eval = eval * 10 + (*z - '0');
      z++;
    }
    while (eval >= 64) { scale *= 1.0e+64L; eval -= 64; }
    while (eval >= 16) { scale *= 1.0e+16L; eval -= 16; }
    while (eval >= 4) { scale *= 1.0e+4L; eval -= 4; }
    while (eval >= 1) { scale *= 1.0e+1L; eval -= 1; }
    // A zero mantissa stays zero: scaling it by an exponent past the range
    // of the widest float would compute 0 * infinity, a NaN.
    if (v1 == 0.0L) {
    } else if (esign < 0) {
      v1 /= scale;
    } else {
      v1 *= scale;
    }
  }
  // Beyond the double range the result is an infinity (converting such a
  // long double directly would be undefined).
  if (v1 > static_cast<long double>(std::numeric_limits<double>::max())) {
    v1 = std::numeric_limits<long double>::infinity();
  }
  *result = static_cast<double>(sign < 0 ? -v1 : v1);
  return static_cast<int>(z - zBegin);
}

int kavrel3Atoi64(const char *zNum, i64 *result) {
  u64 v = 0; // unsigned so that overflow wraps instead of being undefined
  int neg = 0;
  while (isSpace(uc(zNum)[0])) zNum++;
  if (*zNum == '-') {
    neg = 1;
    zNum++;
  } else if (*zNum == '+') {
    zNum++;
  }
  while (zNum[0] == '0') zNum++;
  int i = 0;
  unsigned char c;
  for (; isDigit(c = uc(zNum)[i]); i++) v = v * 10 + (c - '0');
  *result = static_cast<i64>(neg ? 0 - v : v);
  if (c != 0 || i == 0 || i > 19) return 0;
  if (i < 19) return 1;
  // A positive value must stay below 2^63, a negative one may equal it.
  return compare2pow63(zNum) < neg;
}

int kavrel3FitsIn64Bits(const char *zNum, int negFlag) {
  int neg = 0;
  if (*zNum == '-') {
    neg = 1;
    zNum++;
  } else if (*zNum == '+') {
    zNum++;
  }
  if (negFlag) neg = 1 - neg;
  while (*zNum == '0') zNum++;
  int i = 0;
  while (isDigit(uc(zNum)[i])) i++;
  return i < 19 || (i == 19 && compare2pow63(zNum) < neg);
}

int kavrel3GetInt32(const char *zNum, int *result) {
  i64 v = 0;
  int neg = 0;
  if (*zNum == '-') {
    neg = 1;
    zNum++;
  } else if (*zNum == '+') {
    zNum++;
  }
  while (*zNum == '0') zNum++;
  int i = 0;
  for (; i < 11 && isDigit(uc(zNum)[i]); i++) v = v * 10 + (zNum[i] - '0');
  if (i > 10) return 0;
  if (v - neg > 2147483647) return 0;
  *result = static_cast<int>(neg ? -v : v);
  return 1;
}

// ---- Varints and 4-byte integers ------------------------------------------

int kavrel3PutVarint(unsigned char *p, u64 v) {
  if (v & (static_cast<u64>(0xff) << 56)) {
    // Ninth form: eight 7-bit groups, then the low 8 bits whole.
    p[8] = static_cast<unsigned char>(v);
    v >>= 8;
    for (int i = 7; i >= 0; i--) {
      p[i] = static_cast<unsigned char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  unsigned char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<unsigned char>((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v != 0);
  buf[0] &= 0x7f; // the least significant group ends the varint
  for (int i = 0, j = n - 1; j >= 0; j--, i++) p[i] = buf[j];
  return n;
}

int kavrel3PutVarint32(unsigned char *p, u32 v) {
  if (v < 0x80) {
    p[0] = static_cast<unsigned char>(v);
    return 1;
  }
  if (v <= 0x3fff) {
    p[0] = static_cast<unsigned char>(((v >> 7) & 0x7f) | 0x80);
    p[1] = static_cast<unsigned char>(v & 0x7f);
    return 2;
  }
  return kavrel3PutVarint(p, v);
}

int kavrel3GetVarintLong(const unsigned char *p, u64 *v) {
  u64 x = 0;
  for (int i = 0; i < 8; i++) {
    x = (x << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) {
      *v = x;
      return i + 1;
    }
  }
  *v = (x << 8) | p[8];
  return 9;
}

int kavrel3GetVarint32Long(const unsigned char *p, u32 *v) {
  u32 x = p[0];
  if (!(x & 0x80)) {
    *v = x;
    return 1;
  }
  x = ((x & 0x7f) << 7) | (p[1] & 0x7f);
  if (!(p[1] & 0x80)) {
    *v = x;
    return 2;
  }
  int i = 2;
  for (; i < 9; i++) {
    x = (x << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) {
      i++;
      break;
    }
  }
  *v = x;
  return i;
}

int kavrel3VarintLen(u64 v) {
  int i = 0;
  do {
    i++;
    v >>= 7;
  } while (v != 0 && i < 9);
  return i;
}

u32 kavrel3Get4byte(const unsigned char *p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | p[3];
}

void kavrel3Put4byte(unsigned char *p, u32 v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// ---- Hexadecimal blobs ----------------------------------------------------

void *kavrel3HexToBlob(kavrel3 *db, const char *z, int n) {
  if (n < 0) n = 0;
  auto *blob = static_cast<unsigned char *>(kavrel3DbMallocRaw(db, n / 2 + 1));
  if (!blob) return nullptr;
  int i = 0;
  for (; i < n - 1; i += 2) {
    blob[i / 2] = static_cast<unsigned char>((hexToInt(z[i]) << 4) | hexToInt(z[i + 1]));
  }
  blob[i / 2] = 0;
  return blob;
}
