// Text, number and encoding utilities shared by every layer: dequoting, ASCII
// case folding, numeric text, varints and 4-byte big-endian fields, hex blobs,
// and the byte-level conversions between UTF-8, UTF-16LE and UTF-16BE.
// None of these routines keeps state; only the allocating ones can fail.
#ifndef KAVREL_UTIL_UTIL_H
#define KAVREL_UTIL_UTIL_H

#include "util/mem.h"

// ---- ASCII case folding and quotes ----------------------------------------

// Maps every byte to itself except 'A'..'Z', which map to 'a'..'z'.
extern const unsigned char kavrel3UpperToLower[256];

// Removes SQL quoting in place when z starts with ' " ` or [ (closed by the
// same character, or ] for [); two closing quotes in a row stand for one. The
// result is NUL-terminated where the closing quote was. Text that does not
// start with a quote is left unchanged. REQUIRES: z is NUL-terminated (or null).
void kavrel3Dequote(char *z);

// Compares through kavrel3UpperToLower until the folded bytes differ or a ends;
// returns the difference of the folded bytes there (0 for equal).
int kavrel3StrICmp(const char *a, const char *b);
// The same over at most n bytes; 0 when n bytes matched.
int kavrel3StrNICmp(const char *a, const char *b, int n);

// ---- Numeric text ---------------------------------------------------------

// 1 when the whole text (NUL-terminated in encoding enc: KAVREL_UTF8,
// KAVREL_UTF16LE or KAVREL_UTF16BE) is a number: [sign] digits ["." digits]
// [(e|E) [sign] digits]. *realnum (may be null) gets 1 when a fraction or an
// exponent is present, else 0. ".5", "1." and "1e" are not numbers.
int kavrel3IsNumber(const char *z, int *realnum, u8 enc);

// Converts the longest numeric prefix of z (leading white space, sign, digits,
// fraction, exponent) into *result; returns the bytes consumed, white space
// included. "e" without digits is consumed as exponent 0.
int kavrel3AtoF(const char *z, double *result);

// Parses a signed decimal integer into *result (wrapping on overflow). Returns
// 1 only when the digits run to the end of z, there is at least one digit
// after the leading zeros and the value fits in 64 bits; the value is stored
// in every case ("0" stores 0 and returns 0).
int kavrel3Atoi64(const char *z, i64 *result);

// 1 when the digits of z (sign, negated again when negFlag is set; leading
// zeros skipped; trailing characters ignored) fit in a signed 64-bit integer.
int kavrel3FitsIn64Bits(const char *z, int negFlag);

// Parses [sign] digits (leading zeros skipped, at most 10 significant) into
// *result. Returns 0 (leaving *result alone) for more than 10 digits or a
// magnitude outside the 32-bit range; otherwise 1. No digits gives 1 and 0.
int kavrel3GetInt32(const char *z, int *result);

// ---- Varints and 4-byte integers ------------------------------------------

// Largest encoded varint, in bytes.
constexpr int KAVREL_MAX_VARINT = 9;

// Writes v as a varint of 1..9 bytes; returns its length.
// REQUIRES: p has room for 9 bytes.
int kavrel3PutVarint(unsigned char *p, u64 v);
// The same for a 32-bit value, with fast paths for 1 and 2 bytes.
int kavrel3PutVarint32(unsigned char *p, u32 v);
// The general forms behind kavrel3GetVarint and kavrel3GetVarint32, for
// varints of any length.
int kavrel3GetVarintLong(const unsigned char *p, u64 *v);
int kavrel3GetVarint32Long(const unsigned char *p, u32 *v);
// Reads a varint of 1..9 bytes into *v; returns the bytes read.
// REQUIRES: p is readable for up to 9 bytes or up to the varint's end.
// Inline because cell and record headers are parsed on every seek and step,
// and nearly all their varints are one or two bytes long.
inline int kavrel3GetVarint(const unsigned char *p, u64 *v) {
  if (!(p[0] & 0x80)) {
    *v = p[0];
    return 1;
  }
  if (!(p[1] & 0x80)) {
    *v = (static_cast<u64>(p[0] & 0x7f) << 7) | p[1];
    return 2;
  }
  return kavrel3GetVarintLong(p, v);
}
// Reads a varint into *v truncated to its low 32 bits; returns the bytes read.
// Only for values known to fit.
inline int kavrel3GetVarint32(const unsigned char *p, u32 *v) {
  if (!(p[0] & 0x80)) {
    *v = p[0];
    return 1;
  }
  if (!(p[1] & 0x80)) {
    *v = (static_cast<u32>(p[0] & 0x7f) << 7) | p[1];
    return 2;
  }
  return kavrel3GetVarint32Long(p, v);
}
// The number of bytes kavrel3PutVarint would write for v.
int kavrel3VarintLen(u64 v);

// Big-endian 32-bit read and write.
u32 kavrel3Get4byte(const unsigned char *p);
void kavrel3Put4byte(unsigned char *p, u32 v);

// ---- Hexadecimal blobs ----------------------------------------------------

// Converts n hexadecimal digits into n/2 bytes (a final unpaired digit is
// ignored) followed by a zero byte. The block (n/2 + 1 bytes) comes from the
// connection-aware allocator and is owned by the caller (kavrel3_free); null
// on allocation failure (db->mallocFailed is then set when db is given).
void *kavrel3HexToBlob(kavrel3 *db, const char *z, int n);

// ---- Unicode --------------------------------------------------------------

// Payload bits of the UTF-8 lead bytes 0xC0..0xFF, indexed by byte - 0xC0.
extern const unsigned char kavrel3UtfTrans1[64];

// The UTF-16 byte order of this machine.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr u8 KAVREL_UTF16NATIVE = KAVREL_UTF16BE;
#else
constexpr u8 KAVREL_UTF16NATIVE = KAVREL_UTF16LE;
#endif

// Reads one UTF-8 character from z (z < zTerm) and sets *pzNext after it.
// Bytes below 0xC0 read as themselves; a lead byte collects every following
// 10xxxxxx byte before zTerm. Over-long forms, surrogates, U+FFFE, U+FFFF and
// values beyond U+10FFFF read as U+FFFD.
u32 kavrel3Utf8Read(const unsigned char *z, const unsigned char *zTerm,
                    const unsigned char **pzNext);

// Characters in the first nByte bytes of z (nByte < 0: no limit), stopping at
// a zero byte. A lead byte and its continuation bytes count as one.
int kavrel3Utf8CharLen(const char *z, int nByte);

// Bytes taken by the first nChar characters of a native-order UTF-16 text
// (nChar < 0: all of it), stopping at a zero code unit (not counted). A unit
// in 0xD800..0xDFFF takes the next unit with it.
// REQUIRES: z is terminated by a zero code unit.
int kavrel3Utf16ByteLen(const void *z, int nChar);

// Converts n bytes of text z from encoding encFrom into a new buffer in
// encoding encTo (both among KAVREL_UTF8, KAVREL_UTF16LE and KAVREL_UTF16BE;
// equal encodings give a plain copy). Malformed UTF-8 becomes U+FFFD; UTF-16 surrogates are
// combined with the next unit unchecked, and a surrogate that is the last unit
// becomes U+FFFD; an odd trailing byte of UTF-16 is ignored. The result is
// terminated by two zero bytes (UTF-16) or one (UTF-8), its length without the
// terminator goes to *pnOut, and it is owned by the caller (kavrel3_free).
// Buffer sizes: 2n+2 bytes from UTF-8, 2n+1 from UTF-16. Null on allocation
// failure (db->mallocFailed set when db is given); *pnOut is then untouched.
unsigned char *kavrel3UtfTranslate(kavrel3 *db, const unsigned char *z, int n,
                                   u8 encFrom, u8 encTo, int *pnOut);

// Swaps the two bytes of every whole code unit of a UTF-16 text in place
// (UTF-16LE <-> UTF-16BE); an odd trailing byte is left alone.
void kavrel3Utf16Swap(unsigned char *z, int n);

// The encoding a byte-order mark at the start of z names: KAVREL_UTF16BE for
// FE FF, KAVREL_UTF16LE for FF FE, 0 when n < 2 or there is no mark.
u8 kavrel3Utf16Bom(const unsigned char *z, int n);

// Converts native-order UTF-16 text of nByte bytes (nByte < 0: up to the zero
// code unit) into a new NUL-terminated UTF-8 string owned by the caller
// (kavrel3_free). Null on allocation failure (db->mallocFailed set when db
// is given).
char *kavrel3Utf16to8(kavrel3 *db, const void *z, int nByte);

#endif
