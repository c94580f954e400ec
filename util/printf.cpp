// The formatter and its text accumulator. Every message, generated SQL
// statement and formatted value of the engine goes through vxprintf, which
// writes into a StrAccum; the entry points below only choose the buffer, the
// bound and whether the engine's internal conversions are allowed.
#include "util/printf.h"

#include <array>
#include <atomic>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/token.h"

namespace {

// Size of the work buffer of one conversion and of the initial buffer of the
// mprintf family; the caps below keep every conversion inside it.
constexpr int kBufSize = 350;
constexpr int kMaxWidth = 340;
constexpr int kMaxPrecision = 310;
constexpr int kMaxFloatPrecision = 165;
constexpr int kDefaultMaxLength = 1000000000;

enum class Kind : u8 {
  Radix,      // integers: d i u o x X
  Pointer,    // p
  Ordinal,    // r
  Float,      // f
  Exp,        // e E
  Generic,    // g G
  Size,       // n
  String,     // s
  DynString,  // z
  Percent,    // %
  CharX,      // c
  SqlEscape,  // q
  SqlEscape2, // Q
  SqlEscape3, // w
  Token,      // T
  SrcList,    // S
};

constexpr u8 FLAG_SIGNED = 1;
constexpr u8 FLAG_INTERN = 2; // only in connection-aware formatting
constexpr u8 FLAG_STRING = 4; // precision is not capped

struct FmtInfo {
  char letter;
  u8 base;
  u8 flags;
  Kind kind;
  u8 charset; // offset of the digit set in aDigits (exponent letter for floats)
  u8 prefix;  // offset of the alternate-form prefix in aPrefix; 0 none
};

constexpr char aDigits[] = "0123456789ABCDEF0123456789abcdef";
// Zero-terminated runs, emitted last character first: "x0" gives "0x".
constexpr char aPrefix[] = "-x0\000X0";

constexpr FmtInfo fmtinfo[] = {
    {'d', 10, FLAG_SIGNED, Kind::Radix, 0, 0},
    {'s', 0, FLAG_STRING, Kind::String, 0, 0},
    {'g', 0, FLAG_SIGNED, Kind::Generic, 30, 0},
    {'z', 0, FLAG_STRING, Kind::DynString, 0, 0},
    {'q', 0, FLAG_STRING, Kind::SqlEscape, 0, 0},
    {'Q', 0, FLAG_STRING, Kind::SqlEscape2, 0, 0},
    {'w', 0, FLAG_STRING, Kind::SqlEscape3, 0, 0},
    {'c', 0, 0, Kind::CharX, 0, 0},
    {'o', 8, 0, Kind::Radix, 0, 2},
    {'u', 10, 0, Kind::Radix, 0, 0},
    {'x', 16, 0, Kind::Radix, 16, 1},
    {'X', 16, 0, Kind::Radix, 0, 4},
    {'f', 0, FLAG_SIGNED, Kind::Float, 0, 0},
    {'e', 0, FLAG_SIGNED, Kind::Exp, 30, 0},
    {'E', 0, FLAG_SIGNED, Kind::Exp, 14, 0},
    {'G', 0, FLAG_SIGNED, Kind::Generic, 14, 0},
    {'i', 10, FLAG_SIGNED, Kind::Radix, 0, 0},
    {'n', 0, 0, Kind::Size, 0, 0},
    {'%', 0, 0, Kind::Percent, 0, 0},
    {'p', 16, 0, Kind::Pointer, 16, 1},
    {'T', 0, FLAG_INTERN, Kind::Token, 0, 0},
    {'S', 0, FLAG_INTERN, Kind::SrcList, 0, 0},
    {'r', 10, FLAG_SIGNED | FLAG_INTERN, Kind::Ordinal, 0, 0},
};
static_assert(sizeof fmtinfo / sizeof fmtinfo[0] == 23);

// Letter -> 1 + index into fmtinfo (0: not a conversion). Built from the
// table so that the table stays the one list of conversions.
constexpr std::array<u8, 128> fmtIndex = [] {
  std::array<u8, 128> a{};
  for (int i = 22; i >= 0; i--) a[static_cast<u8>(fmtinfo[i].letter)] = static_cast<u8>(i + 1);
  return a;
}();

constexpr char zSpaces[] = "                             ";
constexpr int kSpacesLen = sizeof zSpaces - 1;
static_assert(kSpacesLen == 29);

constexpr char zOrd[] = "thstndrd";

void appendSpace(StrAccum *acc, int n) {
  while (n >= kSpacesLen) {
    kavrel3StrAccumAppend(acc, zSpaces, kSpacesLen);
    n -= kSpacesLen;
  }
  if (n > 0) kavrel3StrAccumAppend(acc, zSpaces, n);
}

// A conversion that needs memory of its own could not get it (or its text
// could never fit): the accumulator is failed exactly as an append would be.
void failAccum(StrAccum *acc, bool outOfMemory) {
  kavrel3StrAccumReset(acc);
  if (outOfMemory) {
    acc->mallocFailed = 1;
  } else {
    acc->tooBig = 1;
  }
}

// Next significant digit of a value in [0, 10); past 16 digits the extended
// type carries only noise, so those print as '0'.
char floatDigit(long double *val, int *count) {
  if ((*count)++ >= 16) return '0';
  int digit = static_cast<int>(*val);
  if (digit > 9) digit = 9;
  *val = (*val - digit) * 10.0;
  return static_cast<char>('0' + digit);
}

// ---- FROM-clause items (%S) -------------------------------------------------
// Set once at start-up and read by every formatting thread.
std::atomic<SrcItemNamesFn> srcItemNames{nullptr};

void appendSrcItem(StrAccum *acc, const SrcList *src, int k) {
  SrcItemNamesFn reader = srcItemNames.load(std::memory_order_acquire);
  if (!reader || !src) return;
  const char *zDatabase = nullptr;
  const char *zTable = nullptr;
  reader(src, k, &zDatabase, &zTable);
  if (zDatabase && zDatabase[0]) {
    kavrel3StrAccumAppend(acc, zDatabase, -1);
    kavrel3StrAccumAppend(acc, ".", 1);
  }
  if (zTable) kavrel3StrAccumAppend(acc, zTable, -1);
}

// Reads width or precision digits; saturates far above any cap so that a
// long run of digits cannot overflow.
int readDecimal(const char *&fmt, char &c) {
  int v = 0;
  while (c >= '0' && c <= '9') {
    if (v < 100000) v = v * 10 + (c - '0');
    c = *++fmt;
  }
  return v;
}

int magnitude(int v) { return v == INT_MIN ? INT_MAX : (v < 0 ? -v : v); }

// The formatter. useExtended allows the internal conversions. Stops at the
// end of the format or at an unknown or disallowed conversion. Once the
// accumulator has failed nothing more is written, but the remaining
// arguments are still walked so that every %z argument is freed.
void vxprintf(StrAccum *acc, int useExtended, const char *fmt, va_list ap) {
  char buf[kBufSize];
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      const char *end = fmt + 1;
      while (*end && *end != '%') ++end;
      kavrel3StrAccumAppend(acc, fmt, static_cast<int>(end - fmt));
      if (!*end) break;
      fmt = end;
    }
    char c = *++fmt;
    if (c == 0) {
      kavrel3StrAccumAppend(acc, "%", 1);
      break;
    }

    bool leftJustify = false, plusSign = false, blankSign = false;
    bool alternateForm = false, altForm2 = false, zeroPad = false;
    for (bool more = true; more && c;) {
      switch (c) {
        case '-': leftJustify = true; break;
        case '+': plusSign = true; break;
        case ' ': blankSign = true; break;
        case '#': alternateForm = true; break;
        case '!': altForm2 = true; break;
        case '0': zeroPad = true; break;
        default: more = false; continue;
      }
      c = *++fmt;
    }

    int width;
    if (c == '*') {
      width = va_arg(ap, int);
      if (width < 0) leftJustify = true;
      width = magnitude(width);
      c = *++fmt;
    } else {
      width = readDecimal(fmt, c);
    }
    if (width > kMaxWidth) width = kMaxWidth;

    int precision = -1;
    if (c == '.') {
      c = *++fmt;
      if (c == '*') {
        precision = magnitude(va_arg(ap, int));
        c = *++fmt;
      } else {
        precision = readDecimal(fmt, c);
      }
    }

    bool isLong = false, isLongLong = false;
    if (c == 'l') {
      isLong = true;
      c = *++fmt;
      if (c == 'l') {
        isLongLong = true;
        c = *++fmt;
      }
    }

    u8 slot = static_cast<unsigned char>(c) < 128 ? fmtIndex[static_cast<unsigned char>(c)] : 0;
    if (slot == 0) return;
    const FmtInfo &info = fmtinfo[slot - 1];
    if ((info.flags & FLAG_INTERN) && !useExtended) return;
    if (!(info.flags & FLAG_STRING) && precision > kMaxPrecision) precision = kMaxPrecision;

    const char *bufpt = buf;
    int length = 0;
    char *zExtra = nullptr;   // heap work buffer, freed after the conversion
    char *zFreeArg = nullptr; // %z argument, freed after the conversion
    char prefix = 0;          // sign character

    switch (info.kind) {
      case Kind::Radix:
      case Kind::Pointer:
      case Kind::Ordinal: {
        u64 value;
        if (info.flags & FLAG_SIGNED) {
          i64 v;
          if (isLongLong) {
            v = va_arg(ap, long long);
          } else if (isLong) {
            v = va_arg(ap, long);
          } else {
            v = va_arg(ap, int);
          }
          if (v < 0) {
            value = 0 - static_cast<u64>(v);
            prefix = '-';
          } else {
            value = static_cast<u64>(v);
            prefix = plusSign ? '+' : blankSign ? ' ' : 0;
          }
        } else if (info.kind == Kind::Pointer) {
          value = reinterpret_cast<std::uintptr_t>(va_arg(ap, void *));
        } else if (isLongLong) {
          value = va_arg(ap, unsigned long long);
        } else if (isLong) {
          value = va_arg(ap, unsigned long);
        } else {
          value = va_arg(ap, unsigned int);
        }
        if (value == 0) alternateForm = false;
        if (zeroPad && precision < width - (prefix != 0)) precision = width - (prefix != 0);

        // Built backwards from the end of the buffer.
        char *end = buf + kBufSize - 1;
        char *p = end;
        if (info.kind == Kind::Ordinal) {
          int x = static_cast<int>(value % 10);
          if (x >= 4 || (value / 10) % 10 == 1) x = 0;
          *--p = zOrd[x * 2 + 1];
          *--p = zOrd[x * 2];
        }
        const char *cset = &aDigits[info.charset];
        do {
          *--p = cset[value % info.base];
          value /= info.base;
        } while (value > 0);
        for (int n = precision - static_cast<int>(end - p); n > 0; n--) *--p = '0';
        if (prefix) *--p = prefix;
        if (alternateForm && info.prefix) {
          const char *pre = &aPrefix[info.prefix];
          if (*p != pre[0]) {
            for (; *pre; pre++) *--p = *pre;
          }
        }
        bufpt = p;
        length = static_cast<int>(end - p);
        break;
      }

      case Kind::Float:
      case Kind::Exp:
      case Kind::Generic: {
        Kind xtype = info.kind;
        long double realvalue = va_arg(ap, double);
        if (precision < 0) precision = 6;
        if (precision > kMaxFloatPrecision) precision = kMaxFloatPrecision;
        if (realvalue < 0.0) {
          realvalue = -realvalue;
          prefix = '-';
        } else {
          prefix = plusSign ? '+' : blankSign ? ' ' : 0;
        }
        if (xtype == Kind::Generic && precision > 0) precision--;
        // The double 0.1 lies a little above a tenth, so a value exactly
        // half-way between two outputs rounds away from zero.
        long double rounder = 0.5;
        for (int i = precision; i > 0; i--) rounder *= 0.1;
        if (xtype == Kind::Float) realvalue += rounder;
        if (std::isnan(realvalue)) {
          bufpt = "NaN";
          length = 3;
          break;
        }
        int exp = 0;
        // Scaling down divides by extended constants rather than multiplying
        // by double reciprocals: six steps of the double 0.1 (5.5e-17 too
        // large each) reach the 16th digit, so 2451545.0 printed a stray 1
        // there. Each division is rounded once, in 64 bits of mantissa.
        if (realvalue > 0.0) {
          while (realvalue >= 1e32 && exp <= 350) {
            realvalue /= 1e32L;
            exp += 32;
          }
          while (realvalue >= 1e8 && exp <= 350) {
            realvalue /= 1e8L;
            exp += 8;
          }
          while (realvalue >= 10.0 && exp <= 350) {
            realvalue /= 10.0L;
            exp++;
          }
          while (realvalue < 1e-8 && exp >= -350) {
            realvalue *= 1e8;
            exp -= 8;
          }
          while (realvalue < 1.0 && exp >= -350) {
            realvalue *= 10.0;
            exp--;
          }
          if (exp > 350 || exp < -350) {
            bufpt = prefix == '-' ? "-Inf" : prefix == '+' ? "+Inf" : "Inf";
            length = static_cast<int>(std::strlen(bufpt));
            break;
          }
        }
        // Digits past the 16th print as '0', so a fixed form that reaches
        // that far must round at the 16th digit: the precision's rounder is
        // lost below the noise, and truncating an exact 2451545.0 whose
        // scaled value fell an ulp short printed 2451544.999999999.
        if (xtype == Kind::Float && realvalue > 0.0 && exp + 1 + precision > 16) {
          realvalue += 0.5e-15L;
          if (realvalue >= 10.0) {
            realvalue /= 10.0L;
            exp++;
          }
        }
        if (xtype != Kind::Float) {
          realvalue += rounder;
          if (realvalue >= 10.0) {
            realvalue /= 10.0L;
            exp++;
          }
        }
        bool removeTrailingZeros = false;
        if (xtype == Kind::Generic) {
          removeTrailingZeros = !alternateForm;
          if (exp < -4 || exp > precision) {
            xtype = Kind::Exp;
          } else {
            precision -= exp;
            xtype = Kind::Float;
          }
        }
        int e2 = xtype == Kind::Float ? exp : 0;

        // The fixed form of a large value needs its integer digits on top of
        // the precision: 350 bytes would not hold "%.165f" of 1e300, so such
        // a text gets a heap buffer of its own. Zero padding widens the text
        // to the width in place.
        i64 need = static_cast<i64>(e2 > 0 ? e2 : 0) + precision + 10;
        if (need < width + 1) need = width + 1;
        char *out = buf;
        if (need > kBufSize) {
          out = zExtra = static_cast<char *>(kavrel3_malloc(static_cast<int>(need)));
          if (!out) {
            failAccum(acc, true);
            width = length = 0;
            break;
          }
        }
        char *p = out;
        int digits = 0;
        bool decimalPoint = precision > 0 || alternateForm || altForm2;
        if (prefix) *p++ = prefix;
        if (e2 < 0) {
          *p++ = '0';
        } else {
          for (; e2 >= 0; e2--) *p++ = floatDigit(&realvalue, &digits);
        }
        if (decimalPoint) *p++ = '.';
        for (e2++; e2 < 0 && precision > 0; precision--, e2++) *p++ = '0';
        while (precision-- > 0) *p++ = floatDigit(&realvalue, &digits);
        if (removeTrailingZeros && decimalPoint) {
          while (p[-1] == '0') --p;
          if (p[-1] == '.') {
            if (altForm2) {
              *p++ = '0';
            } else {
              --p;
            }
          }
        }
        if (xtype == Kind::Exp) {
          *p++ = aDigits[info.charset];
          if (exp < 0) {
            *p++ = '-';
            exp = -exp;
          } else {
            *p++ = '+';
          }
          if (exp >= 100) {
            *p++ = static_cast<char>('0' + exp / 100);
            exp %= 100;
          }
          *p++ = static_cast<char>('0' + exp / 10);
          *p++ = static_cast<char>('0' + exp % 10);
        }
        *p = 0;
        length = static_cast<int>(p - out);
        if (zeroPad && !leftJustify && length < width) {
          int nPad = width - length;
          for (int i = width; i >= nPad; i--) out[i] = out[i - nPad];
          int i = prefix != 0;
          while (nPad--) out[i++] = '0';
          length = width;
        }
        bufpt = out;
        break;
      }

      case Kind::Size:
        *va_arg(ap, int *) = acc->length;
        width = length = 0;
        break;

      case Kind::Percent:
        buf[0] = '%';
        length = 1;
        break;

      case Kind::CharX: {
        char ch = static_cast<char>(va_arg(ap, int));
        if (precision >= 0) {
          std::memset(buf, ch, static_cast<size_t>(precision));
          length = precision;
        } else {
          buf[0] = ch;
          length = 1;
        }
        break;
      }

      case Kind::String:
      case Kind::DynString: {
        const char *s = va_arg(ap, const char *);
        if (info.kind == Kind::DynString) zFreeArg = const_cast<char *>(s);
        if (!s) s = "";
        size_t n = precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : std::strlen(s);
        bufpt = s;
        length = n >= INT_MAX ? INT_MAX - 1 : static_cast<int>(n);
        break;
      }

      case Kind::SqlEscape:
      case Kind::SqlEscape2:
      case Kind::SqlEscape3: {
        const char q = info.kind == Kind::SqlEscape3 ? '"' : '\'';
        const char *s = va_arg(ap, const char *);
        bool isNull = s == nullptr;
        if (isNull) s = info.kind == Kind::SqlEscape2 ? "NULL" : "(NULL)";
        size_t n = 0, quotes = 0;
        for (; s[n]; n++) {
          if (s[n] == q) quotes++;
        }
        bool needQuote = !isNull && info.kind == Kind::SqlEscape2;
        size_t need = n + quotes + 1 + (needQuote ? 2 : 0);
        char *out = buf;
        if (need > static_cast<size_t>(kBufSize)) {
          if (need > INT_MAX) {
            failAccum(acc, false);
            width = length = 0;
            break;
          }
          out = zExtra = static_cast<char *>(kavrel3_malloc(static_cast<int>(need)));
          if (!out) {
            failAccum(acc, true);
            width = length = 0;
            break;
          }
        }
        size_t j = 0;
        if (needQuote) out[j++] = q;
        for (size_t i = 0; i < n; i++) {
          out[j++] = s[i];
          if (s[i] == q) out[j++] = q;
        }
        if (needQuote) out[j++] = q;
        out[j] = 0;
        bufpt = out;
        length = static_cast<int>(j);
        break;
      }

      case Kind::Token: {
        const ::Token *t = va_arg(ap, const ::Token *);
        if (t && t->text) kavrel3StrAccumAppend(acc, reinterpret_cast<const char *>(t->text), static_cast<int>(t->length));
        width = length = 0;
        break;
      }

      case Kind::SrcList: {
        const ::SrcList *src = va_arg(ap, const ::SrcList *);
        int k = va_arg(ap, int);
        appendSrcItem(acc, src, k);
        width = length = 0;
        break;
      }
    }

    if (!leftJustify && width > length) appendSpace(acc, width - length);
    if (length > 0) kavrel3StrAccumAppend(acc, bufpt, length);
    if (leftJustify && width > length) appendSpace(acc, width - length);
    if (zExtra) kavrel3_free(zExtra);
    if (zFreeArg) kavrel3_free(zFreeArg);
  }
}

// Hands out the text of an mprintf-family accumulator. A text is whole or
// absent: after an overflow or a failed allocation the partial text still in
// the initial buffer is dropped rather than returned cut short.
char *finishOwned(StrAccum *acc, kavrel3 *db) {
  char *z = nullptr;
  if (!acc->mallocFailed && !acc->tooBig) z = kavrel3StrAccumFinish(acc);
  if (!z) kavrel3StrAccumReset(acc);
  if (acc->mallocFailed && db) *kavrel3DbMallocFailedFlag(db) = 1;
  return z;
}

char *mprintfWith(kavrel3 *db, int useExtended, int maxLength, const char *zFormat, va_list ap) {
  if (!zFormat) return nullptr;
  char zBase[kBufSize];
  StrAccum acc;
  kavrel3StrAccumInit(&acc, zBase, kBufSize, maxLength);
  vxprintf(&acc, useExtended, zFormat, ap);
  return finishOwned(&acc, db);
}

} // namespace

void kavrel3SetSrcItemNames(SrcItemNamesFn reader) { srcItemNames.store(reader, std::memory_order_release); }

// ---- Accumulator -------------------------------------------------------------

void kavrel3StrAccumInit(StrAccum *p, char *base, int capacity, int maxCapacity) {
  // A base buffer must have room for at least the terminator.
  assert(base == nullptr ? capacity == 0 : capacity > 0);
  p->base = base;
  p->text = base;
  p->length = 0;
  p->capacity = capacity;
  p->maxCapacity = maxCapacity;
  p->mallocFailed = 0;
  p->useMalloc = 1;
  p->tooBig = 0;
}

void kavrel3StrAccumAppend(StrAccum *p, const char *z, int n) {
  if (p->tooBig || p->mallocFailed) return;
  if (n < 0) {
    size_t len = std::strlen(z);
    n = len >= INT_MAX ? INT_MAX - 1 : static_cast<int>(len);
  }
  if (n == 0) return;
  assert(z != nullptr);
  if (static_cast<i64>(p->length) + n >= p->capacity) {
    if (!p->useMalloc) {
      p->tooBig = 1;
      n = p->capacity - p->length - 1;
      if (n <= 0) return;
    } else {
      // Grows by what this append needs, not by doubling: most texts are
      // built once and handed out, so slack would be wasted.
      i64 capNew = static_cast<i64>(p->capacity) + n + 1;
      if (capNew > p->maxCapacity) {
        capNew = p->maxCapacity;
        if (static_cast<i64>(p->length) + n >= capNew) {
          kavrel3StrAccumReset(p);
          p->tooBig = 1;
          return;
        }
      }
      char *zNew;
      if (p->text && p->text != p->base) {
        zNew = static_cast<char *>(kavrel3_realloc(p->text, static_cast<int>(capNew)));
      } else {
        zNew = static_cast<char *>(kavrel3_malloc(static_cast<int>(capNew)));
        if (zNew && p->length > 0) std::memcpy(zNew, p->text, static_cast<size_t>(p->length));
      }
      if (!zNew) {
        p->mallocFailed = 1;
        kavrel3StrAccumReset(p);
        return;
      }
      p->text = zNew;
      p->capacity = static_cast<int>(capNew);
    }
  }
  std::memcpy(p->text + p->length, z, static_cast<size_t>(n));
  p->length += n;
}

char *kavrel3StrAccumFinish(StrAccum *p) {
  if (!p->text) return nullptr;
  p->text[p->length] = 0;
  if (p->useMalloc && p->text == p->base) {
    char *z = static_cast<char *>(kavrel3_malloc(p->length + 1));
    if (z) {
      std::memcpy(z, p->text, static_cast<size_t>(p->length) + 1);
    } else {
      p->mallocFailed = 1;
    }
    p->text = z;
  }
  return p->text;
}

void kavrel3StrAccumReset(StrAccum *p) {
  if (p->text != p->base) {
    kavrel3_free(p->text);
    p->text = nullptr;
  }
}

// ---- Entry points ------------------------------------------------------------

char *kavrel3VMPrintf(kavrel3 *db, const char *zFormat, va_list ap) {
  int maxLength = db ? kavrel3DbLimit(db, KAVREL_LIMIT_LENGTH) : kDefaultMaxLength;
  return mprintfWith(db, 1, maxLength, zFormat, ap);
}

char *kavrel3MPrintf(kavrel3 *db, const char *zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  char *z = kavrel3VMPrintf(db, zFormat, ap);
  va_end(ap);
  return z;
}

char *kavrel3_vmprintf(const char *zFormat, va_list ap) {
  return mprintfWith(nullptr, 0, kDefaultMaxLength, zFormat, ap);
}

char *kavrel3_mprintf(const char *zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  char *z = kavrel3_vmprintf(zFormat, ap);
  va_end(ap);
  return z;
}

char *kavrel3_snprintf(int n, char *zBuf, const char *zFormat, ...) {
  if (n <= 0) return zBuf;
  StrAccum acc;
  kavrel3StrAccumInit(&acc, zBuf, n, n);
  acc.useMalloc = 0;
  if (zFormat) {
    va_list ap;
    va_start(ap, zFormat);
    vxprintf(&acc, 0, zFormat, ap);
    va_end(ap);
  }
  return kavrel3StrAccumFinish(&acc);
}
