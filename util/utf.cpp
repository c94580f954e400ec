// Byte-level conversions between UTF-8, UTF-16LE and UTF-16BE, and the
// character and byte counting that text values and SQL functions need.
// Malformed input is never an error: it is read as U+FFFD or combined as is.
#include <array>
#include <climits>
#include <cstring>

#include "util/util.h"

namespace {

// Strips the length marker from each lead byte at compile time: 0xC3 (index 3) gives 3 and 0xE2
// (index 34) gives 2. 0xFE and 0xFF carry no payload and give 0.
constexpr std::array<unsigned char, 64> makeUtfTrans1() {
  std::array<unsigned char, 64> t{};
  for (int i = 0; i < 64; i++) {
    int c = 0xc0 + i;
    if (c <= 0xdf) t[i] = static_cast<unsigned char>(c - 0xc0);
    else if (c <= 0xef) t[i] = static_cast<unsigned char>(c - 0xe0);
    else if (c <= 0xf7) t[i] = static_cast<unsigned char>(c - 0xf0);
    else if (c <= 0xfb) t[i] = static_cast<unsigned char>(c - 0xf8);
    else if (c <= 0xfd) t[i] = static_cast<unsigned char>(c - 0xfc);
    else t[i] = 0;
  }
  return t;
}

constexpr std::array<unsigned char, 64> kUtfTrans1 = makeUtfTrans1();

constexpr u32 kReplacement = 0xfffd;

// Assembles the unit from single bytes, so the text needs no 2-byte alignment and the host's byte
// order does not matter.
inline u32 readUnit(const unsigned char *p, bool bigEndian) {
  return bigEndian ? (static_cast<u32>(p[0]) << 8) | p[1] : (static_cast<u32>(p[1]) << 8) | p[0];
}

inline unsigned char *writeUnit(unsigned char *p, u32 u, bool bigEndian) {
  if (bigEndian) {
    p[0] = static_cast<unsigned char>(u >> 8);
    p[1] = static_cast<unsigned char>(u);
  } else {
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
  }
  return p + 2;
}

// Does no range check: callers pass at most U+10FFFF and have reserved the room. For example,
// 0x20AC is written as E2 82 AC.
inline unsigned char *writeUtf8(unsigned char *p, u32 c) {
  if (c < 0x80) {
    *p++ = static_cast<unsigned char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<unsigned char>(0xc0 | (c >> 6));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *p++ = static_cast<unsigned char>(0xe0 | (c >> 12));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
  } else {
    *p++ = static_cast<unsigned char>(0xf0 | ((c >> 18) & 0x07));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
    *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
    *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
  }
  return p;
}

inline bool isUtf16(u8 enc) { return enc == KAVREL_UTF16LE || enc == KAVREL_UTF16BE; }

} // namespace

// ROW spells out eight constant elements at a time, so the plain array is filled before any
// dynamic initializer runs.
const unsigned char kavrel3UtfTrans1[64] = {
#define ROW(b) kUtfTrans1[b], kUtfTrans1[b + 1], kUtfTrans1[b + 2], kUtfTrans1[b + 3], \
               kUtfTrans1[b + 4], kUtfTrans1[b + 5], kUtfTrans1[b + 6], kUtfTrans1[b + 7]
    ROW(0), ROW(8), ROW(16), ROW(24), ROW(32), ROW(40), ROW(48), ROW(56),
#undef ROW
};

u32 kavrel3Utf8Read(const unsigned char *z, const unsigned char *zTerm,
                    const unsigned char **pzNext) {
  u32 c = *z++;
  if (c >= 0xc0) {
    c = kavrel3UtfTrans1[c - 0xc0];
    while (z < zTerm && (*z & 0xc0) == 0x80) {
      // Past U+10FFFF the value is already invalid; stop shifting so that a
      // long run of continuation bytes cannot wrap back into the valid range.
      if (c <= 0x10ffff) c = (c << 6) + (*z & 0x3f);
      z++;
    }
    // The masks match the whole range D800..DFFF and the pair FFFE/FFFF. A lone C3 leaves 3, below
    // 0x80, and is replaced; a cut-off E2 82 gives (2 << 6) + 2 = 0x82 and is kept.
    if (c < 0x80 || (c & 0xfffff800) == 0xd800 || (c & 0xfffffffe) == 0xfffe || c > 0x10ffff) {
      c = kReplacement;
    }
  }
  *pzNext = z;
  return c;
}

int kavrel3Utf8CharLen(const char *zText, int nByte) {
  const auto *z = reinterpret_cast<const unsigned char *>(zText);
  // The limit is tested before z[i] is read, so a text with a given nByte needs no terminator.
  auto more = [nByte](int i) { return nByte < 0 || i < nByte; };
  int count = 0;
  int i = 0;
  while (more(i) && z[i] != 0) {
    if (z[i++] >= 0xc0) {
      while (more(i) && (z[i] & 0xc0) == 0x80) i++;
    }
    count++;
  }
  return count;
}

int kavrel3Utf16ByteLen(const void *zText, int nChar) {
  const auto *z = static_cast<const unsigned char *>(zText);
  const bool be = KAVREL_UTF16NATIVE == KAVREL_UTF16BE;
  int bytes = 0;
  // n counts characters while bytes is the offset reached. For 'a', D83D, DE00, 'b' and nChar 2,
  // the offset goes 0, 2, 6.
  for (int n = 0; nChar < 0 || n < nChar; n++) {
    u32 c = readUnit(z + bytes, be);
    if (c == 0) break;
    bytes += 2;
    // A surrogate takes its partner, unless the partner is the terminator.
    if (c >= 0xd800 && c <= 0xdfff && readUnit(z + bytes, be) != 0) bytes += 2;
  }
  return bytes;
}

unsigned char *kavrel3UtfTranslate(kavrel3 *db, const unsigned char *z, int n,
                                   u8 encFrom, u8 encTo, int *pnOut) {
  if (n < 0) n = 0;
  // Larger texts exceed every length limit and the allocator's int sizes.
  if (n > (INT_MAX - 2) / 2) return nullptr;
  if (encFrom == encTo || (isUtf16(encFrom) && isUtf16(encTo))) {
    // Same code units, perhaps in the other byte order.
    auto *out = static_cast<unsigned char *>(kavrel3DbMallocRaw(db, n + 2));
    if (!out) return nullptr;
    // An empty text may come with a null z, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(out, z, static_cast<size_t>(n));
    if (encFrom != encTo) kavrel3Utf16Swap(out, n);
    out[n] = out[n + 1] = 0;
    *pnOut = n;
    return out;
  }
  const bool fromUtf8 = encFrom == KAVREL_UTF8;
  // One UTF-8 byte yields at most one 2-byte unit, and one 2-byte unit yields at most 3 UTF-8
  // bytes. The rest is the terminator, and the limit on n above keeps 2 * n + 2 within int.
  auto *out = static_cast<unsigned char *>(kavrel3DbMallocRaw(db, fromUtf8 ? 2 * n + 2 : 2 * n + 1));
  if (!out) return nullptr;
  unsigned char *w = out;
  if (fromUtf8 && isUtf16(encTo)) {
    const bool be = encTo == KAVREL_UTF16BE;
    const unsigned char *zTerm = z + n;
    while (z < zTerm) {
      // Each call consumes at least one byte, so the loop ends; zero bytes are converted like
      // other characters.
      u32 c = kavrel3Utf8Read(z, zTerm, &z);
      if (c <= 0xffff) {
        w = writeUnit(w, c, be);
      } else {
        // U+1F600 leaves 0xF600: the top ten bits 0x3D give D83D and the low ten 0x200 give DE00.
        c -= 0x10000;
        w = writeUnit(w, 0xd800 + (c >> 10), be);
        w = writeUnit(w, 0xdc00 + (c & 0x3ff), be);
      }
    }
    *pnOut = static_cast<int>(w - out);
    w[0] = w[1] = 0;
  } else {
    const bool be = encFrom == KAVREL_UTF16BE;
    const int units = n / 2;
    for (int i = 0; i < units; i++) {
      u32 c = readUnit(z + 2 * i, be);
      if (c >= 0xd800 && c <= 0xdfff) {
        if (i + 1 < units) {
          // Combined arithmetically, valid pair or not; the result always
          // lands in U+10000..U+10FFFF.
          u32 c2 = readUnit(z + 2 * ++i, be);
          // Adding 0x40 before the shift restores the 0x10000 offset. D83D DE00 gives 0x200 +
          // 0xF400 + 0x10000 = 0x1F600.
          c = (c2 & 0x3ff) + ((c & 0x3f) << 10) + (((c & 0x3c0) + 0x40) << 10);
        } else {
          c = kReplacement;
        }
      }
      w = writeUtf8(w, c);
    }
    *pnOut = static_cast<int>(w - out);
    w[0] = 0;
  }
  return out;
}

void kavrel3Utf16Swap(unsigned char *z, int n) {
  // Testing i + 1 keeps both bytes of the pair inside n. Swapping twice restores the text.
  for (int i = 0; i + 1 < n; i += 2) {
    unsigned char t = z[i];
    z[i] = z[i + 1];
    z[i + 1] = t;
  }
}

// Only inspects the bytes; the mark stays in the text and is not skipped here.
u8 kavrel3Utf16Bom(const unsigned char *z, int n) {
  if (n < 2) return 0;
  if (z[0] == 0xfe && z[1] == 0xff) return KAVREL_UTF16BE;
  if (z[0] == 0xff && z[1] == 0xfe) return KAVREL_UTF16LE;
  return 0;
}

char *kavrel3Utf16to8(kavrel3 *db, const void *z, int nByte) {
  // The length is measured in native order, matching the source encoding passed below.
  if (nByte < 0) nByte = kavrel3Utf16ByteLen(z, -1);
  int nOut = 0;
  // The length in nOut is dropped, so a zero unit inside an explicit nByte makes the result look
  // shorter to C string functions.
  return reinterpret_cast<char *>(kavrel3UtfTranslate(db, static_cast<const unsigned char *>(z), nByte,
                                                      KAVREL_UTF16NATIVE, KAVREL_UTF8, &nOut));
}
