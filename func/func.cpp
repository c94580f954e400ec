// Core scalar and aggregate SQL functions, LIKE and GLOB, and the tables that
// register them on every new connection. Each routine reads its arguments
// through the value accessors and answers through its call context only.
#include "func/func.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "main/registry.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

namespace {

kavrel3 *contextDb(kavrel3_context *ctx) { return kavrel3_context_db_handle(ctx); }

// Read from the connection on each call, so a limit changed at run time is honoured by the next
// function call.
int lengthLimit(kavrel3_context *ctx) { return contextDb(ctx)->limits[KAVREL_LIMIT_LENGTH]; }

// A result buffer of n bytes, or none after the error has been reported:
// "string or blob too big" above the length limit (n is 64-bit so that size
// arithmetic done by callers cannot wrap first), out of memory otherwise.
void *contextMalloc(kavrel3_context *ctx, i64 n) {
  if (n > lengthLimit(ctx)) {
    kavrel3_result_error_toobig(ctx);
    return nullptr;
  }
  // The cast cannot lose bits: n has just been found no larger than the limit, which is itself an
  // int.
  void *z = kavrel3_malloc(static_cast<int>(n));
  // A null pointer for a zero-byte request is not reported as an error, so a caller that may ask
  // for zero bytes must tell the two cases apart itself.
  if (!z && n > 0) kavrel3_result_error_nomem(ctx);
  return z;
}

// Adds with saturation at the 64-bit bounds.
i64 addSaturating(i64 a, i64 b) {
  i64 r;
  // Two numbers can only overflow when they have the same sign, so the sign of b alone tells which
  // bound was crossed.
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// UTF-8 walking without a terminator: a character is a lead byte and the
// continuation bytes after it.
const unsigned char *skipUtf8(const unsigned char *z, const unsigned char *zEnd) {
  if (z >= zEnd) return z;
  // A byte below 0xc0 is taken alone, so a stray continuation byte counts as one character. Each
  // call made before zEnd advances by at least one byte and stops at zEnd, which is what lets the
  // loops built on this function terminate.
  if (*z++ >= 0xc0) {
    while (z < zEnd && (*z & 0xc0) == 0x80) z++;
  }
  return z;
}

// Counts characters, not bytes: the three bytes 61 C3 A9 give 2, since C3 takes A9 along with it.
i64 utf8Chars(const unsigned char *z, const unsigned char *zEnd) {
  i64 n = 0;
  while (z < zEnd) {
    z = skipUtf8(z, zEnd);
    n++;
  }
  return n;
}

// Both the scalar and the aggregate forms of min() and max() must never see
// a call shape the registration tables reject; a lookup that still reaches
// them says so in the resolver's words.
bool refuseArgCount(kavrel3_context *ctx, int argc, int least) {
  // True means the error is already set on the context and the caller must return at once without
  // giving another result.
  if (argc >= least) return false;
  char *z =
      kavrel3MPrintf(contextDb(ctx), "wrong number of arguments to function %s()", ctx->func->name);
  if (!z) {
    kavrel3_result_error_nomem(ctx);
  } else {
    kavrel3_result_error(ctx, z, -1);
    kavrel3_free(z);
  }
  return true;
}

// ---- Scalars ---------------------------------------------------------------

void minmaxFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  if (refuseArgCount(ctx, argc, 2)) return;
  const bool wantMax = kavrel3_user_data(ctx) != nullptr;
  const CollSeq *coll = kavrel3GetFuncCollSeq(ctx);
  int best = 0;
  // One NULL among the arguments ends the call without a result. The first argument is tested here
  // because the loop starts at the second.
  if (kavrel3_value_type(argv[0]) == KAVREL_NULL) return;
  for (int i = 1; i < argc; i++) {
    if (kavrel3_value_type(argv[i]) == KAVREL_NULL) return;
    const int cmp = kavrel3MemCompare(argv[best], argv[i], coll);
    // Ties are settled differently: max() moves only to a strictly greater value and keeps the
    // first of equals, while min() also moves on equality and ends on the last of them. Under a
    // collation that ignores case this decides which spelling is returned.
    if (wantMax ? cmp < 0 : cmp >= 0) best = i;
  }
  kavrel3_result_value(ctx, argv[best]);
}

void typeofFunc(kavrel3_context *ctx, int, kavrel3_value **argv) {
  // Indexed by the value's type code, so the order of the names must follow the numbering of the
  // codes. Slot 0 catches a code outside 1 to 5.
  static const char *const names[] = {"null", "integer", "real", "text", "blob", "null"};
  const int t = kavrel3_value_type(argv[0]);
  kavrel3_result_text(ctx, names[t >= 1 && t <= 5 ? t : 0], -1, KAVREL_STATIC);
}

void lengthFunc(kavrel3_context *ctx, int, kavrel3_value **argv) {
  // Text is measured in characters, blobs and numbers in bytes, so the same content can have two
  // lengths: the bytes C3 A9 give 1 as text and 2 as a blob.
  switch (kavrel3_value_type(argv[0])) {
    case KAVREL_BLOB:
    case KAVREL_INTEGER:
    case KAVREL_FLOAT:
      kavrel3_result_int(ctx, kavrel3_value_bytes(argv[0]));
      break;
    case KAVREL_TEXT: {
      const unsigned char *z = kavrel3_value_text(argv[0]);
      if (!z) return;
      kavrel3_result_int64(ctx, utf8Chars(z, z + kavrel3_value_bytes(argv[0])));
      break;
    }
    default:
      kavrel3_result_null(ctx);
      break;
  }
}

// Positions and counts are bytes for a blob and characters for text. The range is first settled in
// those units, then text is walked to find the byte offsets. With 'hello', -3, 2: len is 5, p1
// becomes 2, p2 stays 2, two characters are skipped and "ll" is returned.
void substrFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  const bool isBlob = kavrel3_value_type(argv[0]) == KAVREL_BLOB;
  const unsigned char *z;
  i64 len;
  if (isBlob) {
    z = static_cast<const unsigned char *>(kavrel3_value_blob(argv[0]));
    len = kavrel3_value_bytes(argv[0]);
    // An empty blob may come with a null pointer, which is handled when the result is set. A null
    // pointer with a non-zero length has no bytes to read.
    if (!z && len > 0) return;
  } else {
    z = kavrel3_value_text(argv[0]);
    if (!z) return;
    len = utf8Chars(z, z + kavrel3_value_bytes(argv[0]));
  }
  i64 p1 = kavrel3_value_int64(argv[1]);
  // Without a third argument the count starts at the length limit and is cut below to what is left
  // of the value.
  i64 p2 = argc == 3 ? kavrel3_value_int64(argv[2]) : lengthLimit(ctx);
  if (p1 < 0) {
    p1 += len;  // len is small and non-negative: cannot wrap
    if (p1 < 0) {
      // The start lies before the value, so the part of the count that falls there is used up.
      // With 'abc', -5, 3: p1 is -2, p2 drops from 3 to 1, and the answer is "a".
      p2 = addSaturating(p2, p1);
      p1 = 0;
    }
  } else if (p1 > 0) {
    // SQL positions start at 1, offsets at 0. A position of 0 is left alone and so selects the
    // same start as 1.
    p1--;
  }
  // "p1 + p2 > len" would wrap for a huge count and let the copy run past
  // the value: keep p1 inside it and compare the count with what is left.
  if (p1 > len) p1 = len;
  // p1 is between 0 and len by now, so the subtraction cannot overflow, and p2 fits an int
  // afterwards because len came from a byte or character count.
  if (p2 > len - p1) p2 = len - p1;
  if (isBlob) {
    if (p2 < 0) p2 = 0;
    kavrel3_result_blob(ctx, z ? static_cast<const void *>(z + p1) : "", static_cast<int>(p2),
                        KAVREL_TRANSIENT);
    return;
  }
  const unsigned char *zEnd = z + kavrel3_value_bytes(argv[0]);
  // From here p1 and p2 are used up as character counts while z and zStop move by bytes. The
  // difference between the two pointers is the byte length of the result.
  for (; p1 > 0 && z < zEnd; p1--) z = skipUtf8(z, zEnd);
  const unsigned char *zStop = z;
  for (; p2 != 0 && zStop < zEnd; p2--) zStop = skipUtf8(zStop, zEnd);
  kavrel3_result_text(ctx, reinterpret_cast<const char *>(z), static_cast<int>(zStop - z),
                      KAVREL_TRANSIENT);
}

void absFunc(kavrel3_context *ctx, int, kavrel3_value **argv) {
  switch (kavrel3_value_type(argv[0])) {
    case KAVREL_INTEGER: {
      const i64 v = kavrel3_value_int64(argv[0]);
      // The smallest 64-bit integer has no positive counterpart, so negating it would overflow. It
      // is refused here before the negation below.
      if (v == INT64_MIN) {
        kavrel3_result_error(ctx, "integer overflow", -1);
        return;
      }
      kavrel3_result_int64(ctx, v < 0 ? -v : v);
      break;
    }
    case KAVREL_NULL:
      kavrel3_result_null(ctx);
      break;
    // Text and blobs are converted to a real, so their answer is a real even when they spell an
    // integer.
    default:
      kavrel3_result_double(ctx, std::fabs(kavrel3_value_double(argv[0])));
      break;
  }
}

void roundFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  int n = 0;
  if (argc == 2) {
    if (kavrel3_value_type(argv[1]) == KAVREL_NULL) return;
    n = kavrel3_value_int(argv[1]);
    // The digit count is held to 0 to 30, which also keeps the text inside buf: a sign, up to 309
    // digits for the largest double, the point, 30 decimals and the terminator make 342 bytes.
    if (n > 30) n = 30;
    if (n < 0) n = 0;
  }
  if (kavrel3_value_type(argv[0]) == KAVREL_NULL) return;
  char buf[500];
  kavrel3_snprintf(static_cast<int>(sizeof(buf)), buf, "%.*f", n, kavrel3_value_double(argv[0]));
  double r = 0.0;
  kavrel3AtoF(buf, &r);
  kavrel3_result_double(ctx, r);
}

// upper() and lower(): ASCII letters only, so byte lengths never change.
template <bool Upper>
void caseFunc(kavrel3_context *ctx, int, kavrel3_value **argv) {
  const unsigned char *z = kavrel3_value_text(argv[0]);
  if (!z) return;
  const int n = kavrel3_value_bytes(argv[0]);
  // The size is widened before the terminator is added, so the sum cannot wrap. The buffer goes to
  // the result with kavrel3_free as its destructor and must not be freed here.
  auto *out = static_cast<unsigned char *>(contextMalloc(ctx, static_cast<i64>(n) + 1));
  if (!out) return;
  for (int i = 0; i < n; i++) {
    const unsigned char c = z[i];
    if (Upper) {
      out[i] = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
    } else {
      out[i] = kavrel3UpperToLower[c];
    }
  }
  out[n] = 0;
  kavrel3_result_text(ctx, reinterpret_cast<char *>(out), -1, kavrel3_free);
}

void ifnullFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  // Serves both ifnull() and coalesce(): the first argument that is not NULL is returned with its
  // type unchanged. If all are NULL the loop ends without setting a result.
  if (refuseArgCount(ctx, argc, 2)) return;
  for (int i = 0; i < argc; i++) {
    if (kavrel3_value_type(argv[i]) != KAVREL_NULL) {
      kavrel3_result_value(ctx, argv[i]);
      return;
    }
  }
}

// Shared by hex() and quote(), so both write upper-case digits.
constexpr char hexDigits[] = "0123456789ABCDEF";

void hexFunc(kavrel3_context *ctx, int, kavrel3_value **argv) {
  const auto *z = static_cast<const unsigned char *>(kavrel3_value_blob(argv[0]));
  const int n = kavrel3_value_bytes(argv[0]);
  // Two digits per byte and a terminator, computed in 64 bits. Once this allocation has succeeded,
  // 2 * n is known to fit an int, which the int arithmetic below depends on.
  auto *out = static_cast<char *>(contextMalloc(ctx, static_cast<i64>(n) * 2 + 1));
  if (!out) return;
  for (int i = 0; i < n; i++) {
    // High half first: the byte 0x4F gives '4' from the shift and 'F' from the mask.
    out[2 * i] = hexDigits[z[i] >> 4];
    out[2 * i + 1] = hexDigits[z[i] & 0xf];
  }
  out[2 * static_cast<i64>(n)] = 0;
  kavrel3_result_text(ctx, out, n * 2, kavrel3_free);
}

void randomFunc(kavrel3_context *ctx, int, kavrel3_value **) {
  unsigned char bytes[8];
  kavrel3_randomness(static_cast<int>(sizeof(bytes)), bytes);
  // The shared helper turns the bytes into an integer and keeps the one value out that abs() would
  // refuse.
  kavrel3_result_int64(ctx, kavrel3FuncRandomInteger(bytes));
}

void randomBlob(kavrel3_context *ctx, int, kavrel3_value **argv) {
  // All 64 bits: a 32-bit read turns 4294967296 into one byte instead of
  // letting the length limit answer.
  i64 n = kavrel3_value_int64(argv[0]);
  // Zero and negative sizes become one byte, so the request is for at least one byte and a null
  // pointer from contextMalloc means an error was reported.
  if (n < 1) n = 1;
  auto *p = static_cast<unsigned char *>(contextMalloc(ctx, n));
  if (!p) return;
  kavrel3_randomness(static_cast<int>(n), p);
  kavrel3_result_blob(ctx, p, static_cast<int>(n), kavrel3_free);
}

void nullifFunc(kavrel3_context *ctx, int, kavrel3_value **argv) {
  // Equality is judged under the function's collation. When the two are equal nothing is set;
  // otherwise the first argument is returned as it came.
  if (kavrel3MemCompare(argv[0], argv[1], kavrel3GetFuncCollSeq(ctx)) != 0) {
    kavrel3_result_value(ctx, argv[0]);
  }
}

void versionFunc(kavrel3_context *ctx, int, kavrel3_value **) {
  kavrel3_result_text(ctx, "3.5.8", -1, KAVREL_STATIC);
}

void quoteFunc(kavrel3_context *ctx, int, kavrel3_value **argv) {
  switch (kavrel3_value_type(argv[0])) {
    case KAVREL_INTEGER:
    case KAVREL_FLOAT:
      kavrel3_result_value(ctx, argv[0]);
      break;
    case KAVREL_BLOB: {
      const auto *z = static_cast<const unsigned char *>(kavrel3_value_blob(argv[0]));
      const int n = kavrel3_value_bytes(argv[0]);
      // Besides two digits per byte there are four more: the X, two quotes and the terminator. The
      // blob 01 FF becomes X'01FF', seven characters in an eight-byte buffer.
      auto *out = static_cast<char *>(contextMalloc(ctx, static_cast<i64>(n) * 2 + 4));
      if (!out) return;
      i64 j = 0;
      out[j++] = 'X';
      out[j++] = '\'';
      for (int i = 0; i < n; i++) {
        out[j++] = hexDigits[z[i] >> 4];
        out[j++] = hexDigits[z[i] & 0xf];
      }
      out[j++] = '\'';
      out[j] = 0;
      kavrel3_result_text(ctx, out, static_cast<int>(j), kavrel3_free);
      break;
    }
    case KAVREL_TEXT: {
      const unsigned char *z = kavrel3_value_text(argv[0]);
      if (!z) return;
      const int n = kavrel3_value_bytes(argv[0]);
      i64 quotes = 0;
      // Counting the quotes first gives the exact size, since each of them is written twice. The
      // text it's has n = 4 and one quote, so 4 + 1 + 3 = 8 bytes hold 'it''s' and its terminator.
      for (int i = 0; i < n; i++) quotes += z[i] == '\'';
      auto *out = static_cast<char *>(contextMalloc(ctx, static_cast<i64>(n) + quotes + 3));
      if (!out) return;
      i64 j = 0;
      out[j++] = '\'';
      for (int i = 0; i < n; i++) {
        out[j++] = static_cast<char>(z[i]);
        if (z[i] == '\'') out[j++] = '\'';
      }
      out[j++] = '\'';
      out[j] = 0;
      kavrel3_result_text(ctx, out, static_cast<int>(j), kavrel3_free);
      break;
    }
    // NULL is answered with the four-letter keyword as text, so the result can be pasted into an
    // SQL statement like the other cases.
    default:
      kavrel3_result_text(ctx, "NULL", 4, KAVREL_STATIC);
      break;
  }
}

void lastInsertRowid(kavrel3_context *ctx, int, kavrel3_value **) {
  kavrel3_result_int64(ctx, contextDb(ctx)->lastRowid);
}

void changes(kavrel3_context *ctx, int, kavrel3_value **) {
  kavrel3_result_int(ctx, contextDb(ctx)->changeCount);
}

void totalChanges(kavrel3_context *ctx, int, kavrel3_value **) {
  kavrel3_result_int(ctx, contextDb(ctx)->totalChangeCount);
}

// Copies the string byte by byte and puts the replacement in wherever the pattern matches, left to
// right. Inserted text is not searched again, since only the source string is scanned. A null text
// pointer for any argument ends the call without a result.
void replaceFunc(kavrel3_context *ctx, int, kavrel3_value **argv) {
  const unsigned char *zStr = kavrel3_value_text(argv[0]);
  if (!zStr) return;
  const i64 nStr = kavrel3_value_bytes(argv[0]);
  const unsigned char *zPattern = kavrel3_value_text(argv[1]);
  if (!zPattern) return;
  const i64 nPattern = kavrel3_value_bytes(argv[1]);
  // An empty pattern would match at every position without moving i forward, so the loop below
  // must not be entered with one.
  if (nPattern == 0) return;
  const unsigned char *zRep = kavrel3_value_text(argv[2]);
  if (!zRep) return;
  const i64 nRep = kavrel3_value_bytes(argv[2]);

  i64 nOut = nStr + 1;  // bytes the text needs so far, terminator included
  i64 capacity = nOut;
  auto *zOut = static_cast<unsigned char *>(contextMalloc(ctx, capacity));
  if (!zOut) return;
  const int limit = lengthLimit(ctx);
  i64 j = 0;
  i64 i = 0;
  // The lengths are signed, so a pattern longer than the string makes the bound negative. The loop
  // is then skipped and the string is copied whole.
  for (; i <= nStr - nPattern; i++) {
    if (zStr[i] != zPattern[0] || std::memcmp(&zStr[i], zPattern, static_cast<size_t>(nPattern))) {
      zOut[j++] = zStr[i];
      continue;
    }
    // For 'aXbX' with 'X' replaced by '--', nOut goes 5, 6, 7, which is the six bytes of "a--b--"
    // and the terminator. The step is the same for each match, so a size that has passed the limit
    // cannot come back under it and stopping early is right.
    nOut += nRep - nPattern;
    if (nOut - 1 > limit) {
      kavrel3_result_error_toobig(ctx);
      kavrel3_free(zOut);
      return;
    }
    // Growing to the exact need on every replacement is quadratic; doubling
    // (never past the limit) keeps the same answer and the same check.
    if (nOut > capacity) {
      i64 grown = capacity * 2;
      if (grown < nOut) grown = nOut;
      // The cap cannot push grown below nOut, because nOut - 1 has just been checked against the
      // same limit.
      if (grown > static_cast<i64>(limit) + 1) grown = static_cast<i64>(limit) + 1;
      auto *zNew = static_cast<unsigned char *>(kavrel3_realloc(zOut, static_cast<int>(grown)));
      if (!zNew) {
        kavrel3_result_error_nomem(ctx);
        // A failed realloc leaves the old block allocated and still owned here.
        kavrel3_free(zOut);
        return;
      }
      zOut = zNew;
      capacity = grown;
    }
    std::memcpy(&zOut[j], zRep, static_cast<size_t>(nRep));
    j += nRep;
    // Skips the matched bytes; the loop's own increment supplies the last one.
    i += nPattern - 1;
  }
  assert(j + (nStr - i) <= nOut - 1);
  // The tail is too short to hold the pattern and is copied in one piece. The buffer has room for
  // it because nOut has counted these bytes from the start.
  std::memcpy(&zOut[j], &zStr[i], static_cast<size_t>(nStr - i));
  j += nStr - i;
  zOut[j] = 0;
  kavrel3_result_text(ctx, reinterpret_cast<char *>(zOut), static_cast<int>(j), kavrel3_free);
}

// Builds a list of characters to strip, then cuts members of it from the ends that the user data
// bits select. Only zIn and nIn move; the argument's text is not changed.
void trimFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  const unsigned char *zIn = kavrel3_value_text(argv[0]);
  if (!zIn) return;
  i64 nIn = kavrel3_value_bytes(argv[0]);
  // The one-argument form uses a ready-made list holding one space, so both forms share the loops
  // below and only the two-argument form allocates.
  static const unsigned char space[] = " ";
  static const unsigned char *const spaceSet[] = {space};
  static const int spaceLen[] = {1};
  const unsigned char *const *chars = spaceSet;
  const int *charLen = spaceLen;
  int nChar = 1;
  void *owned = nullptr;
  if (argc == 2) {
    const unsigned char *zSet = kavrel3_value_text(argv[1]);
    if (!zSet) return;
    const int nSet = kavrel3_value_bytes(argv[1]);
    // With nothing to strip the text is returned whole. Leaving here also avoids a zero-byte
    // allocation, whose null pointer would be taken for a failure below.
    if (nSet == 0) {
      kavrel3_result_text(ctx, reinterpret_cast<const char *>(zIn), static_cast<int>(nIn),
                          KAVREL_TRANSIENT);
      return;
    }
    const unsigned char *zSetEnd = zSet + nSet;
    nChar = static_cast<int>(utf8Chars(zSet, zSetEnd));
    // One block holds both arrays, pointers first so that the ints behind them are aligned. For a
    // set of a two-byte and a one-byte character nChar is 2 and the lengths are 2 and 1.
    const i64 bytes = static_cast<i64>(nChar) * (sizeof(char *) + sizeof(int));
    owned = contextMalloc(ctx, bytes);
    if (!owned) return;
    auto *starts = static_cast<const unsigned char **>(owned);
    auto *lens = reinterpret_cast<int *>(starts + nChar);
    const unsigned char *z = zSet;
    for (int k = 0; k < nChar; k++) {
      const unsigned char *next = skipUtf8(z, zSetEnd);
      starts[k] = z;
      lens[k] = static_cast<int>(next - z);
      z = next;
    }
    chars = starts;
    charLen = lens;
  }
  const auto flags = reinterpret_cast<uintptr_t>(kavrel3_user_data(ctx));
  // Each round removes one whole character and starts again from the head of the list, so members
  // may occur in any order and number. The loop ends at the first character that is not in the
  // list or when the text is used up.
  if (flags & 1) {
    while (nIn > 0) {
      int k = 0;
      for (; k < nChar; k++) {
        if (charLen[k] <= nIn && std::memcmp(zIn, chars[k], static_cast<size_t>(charLen[k])) == 0)
          break;
      }
      if (k >= nChar) break;
      zIn += charLen[k];
      nIn -= charLen[k];
    }
  }
  // Works on what the left side left over, so text made up only of listed characters arrives here
  // with nIn already 0.
  if (flags & 2) {
    while (nIn > 0) {
      int k = 0;
      for (; k < nChar; k++) {
        const int len = charLen[k];
        if (len <= nIn && std::memcmp(&zIn[nIn - len], chars[k], static_cast<size_t>(len)) == 0)
          break;
      }
      if (k >= nChar) break;
      nIn -= charLen[k];
    }
  }
  // The list can go before the result is set, since zIn points into the first argument and not
  // into this block.
  kavrel3_free(owned);
  kavrel3_result_text(ctx, reinterpret_cast<const char *>(zIn), static_cast<int>(nIn),
                      KAVREL_TRANSIENT);
}

void zeroblobFunc(kavrel3_context *ctx, int, kavrel3_value **argv) {
  const i64 n = kavrel3_value_int64(argv[0]);
  // Tested on the 64-bit value before it is narrowed, so 4294967297 is refused instead of turning
  // into 1.
  if (n > 1000000000) {
    kavrel3_result_error_toobig(ctx);
    return;
  }
  kavrel3_result_zeroblob(ctx, n < 0 ? 0 : static_cast<int>(n));
}

void loadExt(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  const char *zFile = reinterpret_cast<const char *>(kavrel3_value_text(argv[0]));
  if (!zFile) return;
  const char *zProc =
      argc == 2 ? reinterpret_cast<const char *>(kavrel3_value_text(argv[1])) : nullptr;
  char *zErr = nullptr;
  const int rc = kavrel3LoadExtension(contextDb(ctx), zFile, zProc, &zErr);
  if (rc == KAVREL_OK) return;
  // A failure that brings no message is also reported as out of memory, since there is no text to
  // pass on.
  if (rc == KAVREL_NOMEM || !zErr) {
    kavrel3_result_error_nomem(ctx);
  } else {
    kavrel3_result_error(ctx, zErr, -1);
  }
  kavrel3_free(zErr);
}

// ---- LIKE and GLOB -----------------------------------------------------------

// What a pattern language calls its wildcards. Used as the user data of the
// like and glob definitions, and read by the planner through
// kavrel3IsLikeFunction.
struct compareInfo {
  u8 matchAll;
  u8 matchOne;
  u8 matchSet;  // 0: the language has no sets
  u8 noCase;    // fold ASCII letters on both sides
};

const compareInfo globInfo = {'*', '?', '[', 0};
// The two LIKE variants differ only in noCase; kavrel3RegisterLikeFunctions picks one. Their
// addresses are stored as user data, so they must outlive the connections that hold them.
const compareInfo likeInfoNorm = {'%', '_', 0, 1};
const compareInfo likeInfoAlt = {'%', '_', 0, 0};

// patternCompare's answers. NoMatchAnywhere: a match-all tried every position
// to the string's end in vain, so no later start of an enclosing match-all
// can match either; enclosing loops return it at once instead of retrying.
enum : int { kNoMatch = 0, kMatch = 1, kNoMatchAnywhere = 2 };

// The range test comes before the lookup and keeps the table index below 0x80. Characters beyond
// ASCII are compared exactly.
u32 fold(u32 c, bool noCase) { return noCase && c < 0x80 ? kavrel3UpperToLower[c] : c; }

// A position in text that is bounded by end and not by a terminator. read() and peek() look at *z
// without a check, so atEnd() must be tested first.
struct Cursor {
  const unsigned char *z;
  const unsigned char *end;
  bool atEnd() const { return z >= end; }
  // ASCII, the common case, is read inline.
  u32 read() { return *z < 0x80 ? *z++ : kavrel3Utf8Read(z, end, &z); }
  u32 peek() const {
    if (*z < 0x80) return *z;
    const unsigned char *next;
    return kavrel3Utf8Read(z, end, &next);
  }
};

// Both cursors are taken by value, so a trial match by recursion leaves the caller's positions
// alone. Recursion happens only after a match-all; other pattern characters are handled in the
// loop. An esc of 0 means there is no escape character.
int patternCompare(Cursor pat, Cursor str, const compareInfo &info, u32 esc) {
  const u32 matchAll = info.matchAll;
  const u32 matchOne = info.matchOne;
  const u32 matchSet = info.matchSet;
  const bool noCase = info.noCase != 0;
  bool escaped = false;
  while (!pat.atEnd()) {
    const u32 c = pat.read();
    if (!escaped && c == matchAll) {
      // A run of match-all and match-one characters is folded into one: repeated match-alls add
      // nothing, and each match-one uses up one character of the string. '%_%_' thus asks for at
      // least two characters and then anything.
      while (!pat.atEnd()) {
        const u32 c2 = pat.peek();
        if (c2 == matchAll) {
          pat.read();
        } else if (c2 == matchOne) {
          pat.read();
          // Every later start leaves a shorter string: none can do better.
          if (str.atEnd()) return kNoMatchAnywhere;
          str.read();
        } else {
          break;
        }
      }
      if (pat.atEnd()) return kMatch;
      // Kept from before the read, because a set has to be matched from its opening bracket at
      // every start position tried.
      const Cursor setStart = pat;
      u32 c2 = pat.read();
      if (matchSet && c2 == matchSet) {
        for (;;) {
          const int rc = patternCompare(setStart, str, info, esc);
          if (rc != kNoMatch) return rc;
          if (str.atEnd()) return kNoMatchAnywhere;
          str.read();
        }
      }
      if (esc && c2 == esc) {
        if (pat.atEnd()) return kNoMatch;
        c2 = pat.read();
      }
      // The character after the match-all is a plain one here, so the search can run ahead to its
      // next occurrence and recurse only there. For '%ab' on 'aab', the first 'a' leaves 'b'
      // against 'ab' and fails; the second leaves 'b' against 'b' and matches.
      c2 = fold(c2, noCase);
      while (!str.atEnd()) {
        if (fold(str.read(), noCase) != c2) continue;
        const int rc = patternCompare(pat, str, info, esc);
        if (rc != kNoMatch) return rc;
      }
      return kNoMatchAnywhere;
    }
    if (!escaped && c == matchOne) {
      if (str.atEnd()) return kNoMatch;
      str.read();
      continue;
    }
    if (!escaped && matchSet && c == matchSet) {
      if (str.atEnd()) return kNoMatch;
      // The string's character is taken first and the set is then read to its closing bracket even
      // after a hit, so that pat ends up behind the set. No folding is done: the only language
      // with sets has noCase off.
      const u32 sc = str.read();
      bool invert = false;
      bool seen = false;
      if (!pat.atEnd() && pat.peek() == '^') {
        invert = true;
        pat.read();
      }
      // A ']' straight after the opening, or after '^', is a member and does not close the set.
      // '[]a]' therefore accepts ']' or 'a'.
      if (!pat.atEnd() && pat.peek() == ']') {
        pat.read();
        seen = sc == ']';
      }
      bool closed = false;
      while (!pat.atEnd()) {
        const u32 m = pat.read();
        if (m == ']') {
          closed = true;
          break;
        }
        if (!pat.atEnd() && pat.peek() == '-') {
          Cursor afterDash = pat;
          afterDash.read();
          // A dash makes a range only when something other than ']' follows it. In '[a-]' the test
          // fails, 'a' is compared alone and the dash is read as a member in the next round.
          if (!afterDash.atEnd() && afterDash.peek() != ']') {
            const u32 hi = afterDash.read();
            pat = afterDash;
            if (m <= sc && sc <= hi) seen = true;
            continue;
          }
        }
        if (m == sc) seen = true;
      }
      // The character is accepted when exactly one of seen and invert holds. For '[^a]' and 'b',
      // seen is false and invert true, so matching goes on. A set without its closing bracket
      // matches nothing.
      if (!closed || seen == invert) return kNoMatch;
      continue;
    }
    if (!escaped && esc && c == esc) {
      // The next character skips the wildcard tests above and falls through to the literal
      // comparison, which clears the flag again.
      escaped = true;
      continue;
    }
    if (str.atEnd()) return kNoMatch;
    if (fold(str.read(), noCase) != fold(c, noCase)) return kNoMatch;
    escaped = false;
  }
  // The pattern must cover the whole string; characters left over mean no match.
  return str.atEnd() ? kMatch : kNoMatch;
}

// like(pattern, string [, escape]) and glob(pattern, string).
void likeFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  const unsigned char *zPattern = kavrel3_value_text(argv[0]);
  const int nPattern = kavrel3_value_bytes(argv[0]);
  // Checked before any matching starts. Each match-all can add a level of recursion in
  // patternCompare, so a bound on the pattern's length also bounds the depth.
  if (nPattern > contextDb(ctx)->limits[KAVREL_LIMIT_LIKE_PATTERN_LENGTH]) {
    kavrel3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  u32 esc = 0;
  if (argc == 3) {
    const unsigned char *zEsc = kavrel3_value_text(argv[2]);
    if (!zEsc) return;
    const int nEsc = kavrel3_value_bytes(argv[2]);
    // Counted in characters and not in bytes, so one multi-byte character is a valid escape.
    if (kavrel3Utf8CharLen(reinterpret_cast<const char *>(zEsc), nEsc) != 1) {
      kavrel3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    const unsigned char *next;
    esc = kavrel3Utf8Read(zEsc, zEsc + nEsc, &next);
  }
  const unsigned char *zString = kavrel3_value_text(argv[1]);
  // The pattern's text may have moved while the string was converted.
  zPattern = kavrel3_value_text(argv[0]);
  if (!zPattern || !zString) return;
  const Cursor pat{zPattern, zPattern + kavrel3_value_bytes(argv[0])};
  const Cursor str{zString, zString + kavrel3_value_bytes(argv[1])};
  const auto *info = static_cast<const compareInfo *>(kavrel3_user_data(ctx));
  // Compared with kMatch and not used as a truth value, because kNoMatchAnywhere is non-zero too.
  kavrel3_result_int(ctx, patternCompare(pat, str, *info, esc) == kMatch);
}

// ---- Aggregates ----------------------------------------------------------------

struct SumCtx {
  double realSum;
  i64 intSum;
  i64 count;
  u8 overflow;
  u8 approx;  // a non-integer was added
};

void sumStep(kavrel3_context *ctx, int, kavrel3_value **argv) {
  auto *p = static_cast<SumCtx *>(kavrel3_aggregate_context(ctx, sizeof(SumCtx)));
  const int type = kavrel3_value_numeric_type(argv[0]);
  // NULLs are not counted. The context is requested before this test, so a group of NULLs alone
  // can have a context with count 0, which the finalizers must allow for.
  if (!p || type == KAVREL_NULL) return;
  p->count++;
  if (type == KAVREL_INTEGER) {
    const i64 v = kavrel3_value_int64(argv[0]);
    p->realSum += static_cast<double>(v);
    // The real sum is kept for every row, while the integer sum is given up after the first real
    // or the first overflow. intSum may then hold a wrapped value, which sumFinalize does not read
    // because it looks at the two flags first.
    if (!p->approx && !p->overflow && __builtin_add_overflow(p->intSum, v, &p->intSum)) {
      p->overflow = 1;
    }
  } else {
    p->realSum += kavrel3_value_double(argv[0]);
    p->approx = 1;
  }
}

void sumFinalize(kavrel3_context *ctx) {
  auto *p = static_cast<SumCtx *>(kavrel3_aggregate_context(ctx, 0));
  if (!p || p->count == 0) return;
  // A sum that met a real is real whatever the order of the rows: the
  // approximate flag is looked at before the overflow.
  if (p->approx) {
    kavrel3_result_double(ctx, p->realSum);
  } else if (p->overflow) {
    kavrel3_result_error(ctx, "integer overflow", -1);
  } else {
    kavrel3_result_int64(ctx, p->intSum);
  }
}

void totalFinalize(kavrel3_context *ctx) {
  auto *p = static_cast<SumCtx *>(kavrel3_aggregate_context(ctx, 0));
  // Unlike sum(), this answers 0.0 when there was nothing to add, and it ignores the overflow flag
  // because it uses only the real sum.
  kavrel3_result_double(ctx, p ? p->realSum : 0.0);
}

void avgFinalize(kavrel3_context *ctx) {
  auto *p = static_cast<SumCtx *>(kavrel3_aggregate_context(ctx, 0));
  // Divides by the rows that were not NULL: for 1, NULL, 2 the sum is 3, the count 2 and the
  // answer 1.5. A count of 0 gives no result and so no division by zero.
  if (p && p->count > 0) kavrel3_result_double(ctx, p->realSum / static_cast<double>(p->count));
}

void countStep(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  auto *n = static_cast<i64 *>(kavrel3_aggregate_context(ctx, sizeof(i64)));
  // The form without arguments counts every row; the form with one skips NULLs. argc has to be
  // tested first, as argv[0] exists only in the second form.
  if (n && (argc == 0 || kavrel3_value_type(argv[0]) != KAVREL_NULL)) (*n)++;
}

void countFinalize(kavrel3_context *ctx) {
  auto *n = static_cast<i64 *>(kavrel3_aggregate_context(ctx, 0));
  kavrel3_result_int64(ctx, n ? *n : 0);
}

void minmaxStep(kavrel3_context *ctx, int, kavrel3_value **argv) {
  Mem *arg = argv[0];
  if (kavrel3_value_type(arg) == KAVREL_NULL) return;
  auto *best = static_cast<Mem *>(kavrel3_aggregate_context(ctx, sizeof(Mem)));
  if (!best) return;
  // Zero flags mean that no value has been stored yet. NULLs were turned away above, so the first
  // value to arrive is taken without a comparison.
  if (best->flags) {
    const bool wantMax = kavrel3_user_data(ctx) != nullptr;
    const int cmp = kavrel3MemCompare(best, arg, kavrel3GetFuncCollSeq(ctx));
    // Strictly better only: among equal values the first one seen stays.
    if (wantMax ? cmp >= 0 : cmp <= 0) return;
  }
  // The best value is copied into the context because it has to outlast the current row.
  // minMaxFinalize releases the copy.
  if (kavrel3VdbeMemCopy(best, arg) != KAVREL_OK) kavrel3_result_error_nomem(ctx);
}

void minMaxFinalize(kavrel3_context *ctx) {
  auto *best = static_cast<Mem *>(kavrel3_aggregate_context(ctx, 0));
  if (!best) return;
  // The result must be set before the release below, since it is read from the stored value.
  if (best->flags) kavrel3_result_value(ctx, best);
  kavrel3VdbeMemRelease(best);
}

struct GroupConcatCtx {
  StrAccum acc;
  u8 started;  // a value was appended: every later one is separated
};

// Grows the accumulator's heap buffer to at least n more bytes, doubling so
// that a million appends cost a few dozen reallocations. A failure here is
// left to the append itself, which then grows exactly or records it.
void accumReserve(StrAccum *p, int n) {
  // The extra byte is for the terminator, and the sum is made in 64 bits so that two large ints
  // cannot wrap.
  const i64 need = static_cast<i64>(p->length) + n + 1;
  // A request beyond maxCapacity is passed over too, so that the append sees it and reports the
  // text as too big.
  if (need <= p->capacity || !p->useMalloc || need > p->maxCapacity) return;
  i64 grown = static_cast<i64>(p->capacity) * 2;
  if (grown < need) grown = need;
  if (grown > p->maxCapacity) grown = p->maxCapacity;
  char *z;
  // Only a buffer that came from the heap can be reallocated. Otherwise the text is in the base
  // buffer or absent, and a new block is filled by hand.
  if (p->text && p->text != p->base) {
    z = static_cast<char *>(kavrel3_realloc(p->text, static_cast<int>(grown)));
  } else {
    z = static_cast<char *>(kavrel3_malloc(static_cast<int>(grown)));
    if (z && p->length > 0) std::memcpy(z, p->text, static_cast<size_t>(p->length));
  }
  // The old buffer and capacity stay as they were, so the accumulator is still usable by the
  // append.
  if (!z) return;
  p->text = z;
  p->capacity = static_cast<int>(grown);
}

void accumAppend(StrAccum *p, const char *z, int n) {
  // Once an error is recorded nothing more is appended, and the finalizer reports it. An empty
  // piece is skipped without allocating, which is why text can still be null at the end.
  if (n <= 0 || p->tooBig || p->mallocFailed) return;
  accumReserve(p, n);
  kavrel3StrAccumAppend(p, z, n);
}

void groupConcatStep(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  if (kavrel3_value_type(argv[0]) == KAVREL_NULL) return;
  auto *p = static_cast<GroupConcatCtx *>(kavrel3_aggregate_context(ctx, sizeof(GroupConcatCtx)));
  if (!p) return;
  StrAccum *acc = &p->acc;
  if (!p->started) {
    // The accumulator is set up by the first value that is not NULL, with no buffer yet and the
    // connection's length limit as its ceiling. Values 'a', '' and 'b' give "a,,b".
    kavrel3StrAccumInit(acc, nullptr, 0, lengthLimit(ctx));
  } else if (argc == 2) {
    // Separate on "a value came before", not on "text is held": empty values
    // count as values.
    const char *zSep = reinterpret_cast<const char *>(kavrel3_value_text(argv[1]));
    if (zSep) accumAppend(acc, zSep, kavrel3_value_bytes(argv[1]));
  } else {
    accumAppend(acc, ",", 1);
  }
  p->started = 1;
  const char *zVal = reinterpret_cast<const char *>(kavrel3_value_text(argv[0]));
  if (zVal) accumAppend(acc, zVal, kavrel3_value_bytes(argv[0]));
}

void groupConcatFinalize(kavrel3_context *ctx) {
  auto *p = static_cast<GroupConcatCtx *>(kavrel3_aggregate_context(ctx, 0));
  // Without a single non-NULL value the accumulator was not set up and no result is given.
  if (!p || !p->started) return;
  StrAccum *acc = &p->acc;
  if (acc->tooBig) {
    kavrel3StrAccumReset(acc);
    kavrel3_result_error_toobig(ctx);
  } else if (acc->mallocFailed) {
    kavrel3StrAccumReset(acc);
    kavrel3_result_error_nomem(ctx);
  } else if (!acc->text) {
    kavrel3_result_text(ctx, "", 0, KAVREL_STATIC);
  } else {
    // The length is saved in a statement of its own: the order in which call arguments are
    // evaluated is not fixed, and kavrel3StrAccumFinish may change the accumulator. The finished
    // text then belongs to the result.
    const int n = acc->length;
    kavrel3_result_text(ctx, kavrel3StrAccumFinish(acc), n, kavrel3_free);
  }
}

// ---- Registration tables -------------------------------------------------------

struct ScalarEntry {
  const char *name;
  i8 argCount;
  u8 userData;  // 1: maximum; trim family: bit 1 left, bit 2 right
  u8 needsCollation;
  FuncScalar func;  // none: the call shape is refused
};

// An argCount of -1 takes any number of arguments, and the rows without a function mark the counts
// that are refused. One-argument min() and max() are aggregates and stand in aAggs. The trim rows
// combine their bits, so 3 strips both ends.
constexpr ScalarEntry aFuncs[] = {
    {"min", -1, 0, 1, minmaxFunc},
    {"min", 0, 0, 1, nullptr},
    {"max", -1, 1, 1, minmaxFunc},
    {"max", 0, 1, 1, nullptr},
    {"typeof", 1, 0, 0, typeofFunc},
    {"length", 1, 0, 0, lengthFunc},
    {"substr", 2, 0, 0, substrFunc},
    {"substr", 3, 0, 0, substrFunc},
    {"abs", 1, 0, 0, absFunc},
    {"round", 1, 0, 0, roundFunc},
    {"round", 2, 0, 0, roundFunc},
    {"upper", 1, 0, 0, caseFunc<true>},
    {"lower", 1, 0, 0, caseFunc<false>},
    {"coalesce", -1, 0, 0, ifnullFunc},
    {"coalesce", 0, 0, 0, nullptr},
    {"coalesce", 1, 0, 0, nullptr},
    {"hex", 1, 0, 0, hexFunc},
    {"ifnull", 2, 0, 1, ifnullFunc},
    {"random", -1, 0, 0, randomFunc},
    {"randomblob", 1, 0, 0, randomBlob},
    {"nullif", 2, 0, 1, nullifFunc},
    {"kavrel_version", 0, 0, 0, versionFunc},
    {"quote", 1, 0, 0, quoteFunc},
    {"last_insert_rowid", 0, 0, 0, lastInsertRowid},
    {"changes", 0, 0, 0, changes},
    {"total_changes", 0, 0, 0, totalChanges},
    {"replace", 3, 0, 0, replaceFunc},
    {"ltrim", 1, 1, 0, trimFunc},
    {"ltrim", 2, 1, 0, trimFunc},
    {"rtrim", 1, 2, 0, trimFunc},
    {"rtrim", 2, 2, 0, trimFunc},
    {"trim", 1, 3, 0, trimFunc},
    {"trim", 2, 3, 0, trimFunc},
    {"zeroblob", 1, 0, 0, zeroblobFunc},
    {"load_extension", 1, 0, 0, loadExt},
    {"load_extension", 2, 0, 0, loadExt},
};
// Fails the build when a row is added or lost, so the count must be changed together with the
// table.
static_assert(sizeof(aFuncs) / sizeof(aFuncs[0]) == 36);

// A step and its finalizer must agree on the layout of the aggregate context, so the two cannot be
// mixed freely between rows.
struct AggregateEntry {
  const char *name;
  i8 argCount;
  u8 userData;
  u8 needsCollation;
  FuncStep step;
  FuncFinal final;
};

constexpr AggregateEntry aAggs[] = {
    {"min", 1, 0, 1, minmaxStep, minMaxFinalize},
    {"max", 1, 1, 1, minmaxStep, minMaxFinalize},
    {"sum", 1, 0, 0, sumStep, sumFinalize},
    {"total", 1, 0, 0, sumStep, totalFinalize},
    {"avg", 1, 0, 0, sumStep, avgFinalize},
    {"count", 0, 0, 0, countStep, countFinalize},
    {"count", 1, 0, 0, countStep, countFinalize},
    {"group_concat", 1, 0, 0, groupConcatStep, groupConcatFinalize},
    {"group_concat", 2, 0, 0, groupConcatStep, groupConcatFinalize},
};
static_assert(sizeof(aAggs) / sizeof(aAggs[0]) == 9);

// The small number is carried in the pointer itself and is not an address. 0 becomes a null
// pointer, which minmaxFunc and minmaxStep read as "minimum"; trimFunc turns the pointer back into
// bits.
void *userDataOf(u8 v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// The definition just registered for exactly this count (the plain lookup
// would pass over the empty placeholders and score -1 against any count).
FunctionDef *registered(kavrel3 *db, const char *zName, int nArg) {
  if (db->mallocFailed) return nullptr;
  return kavrel3FindFunction(db, zName, static_cast<int>(std::strlen(zName)), nArg, KAVREL_UTF8, 1);
}

// Must follow kavrel3CreateFunc for the same name and count, because it marks the definition that
// call has made.
void markNeedsCollation(kavrel3 *db, const char *zName, int nArg) {
  if (FunctionDef *def = registered(db, zName, nArg)) def->needsCollation = 1;
}

void setLikeFlags(kavrel3 *db, const char *zName, int nArg, u8 flags) {
  if (FunctionDef *def = registered(db, zName, nArg)) def->funcFlags = flags;
}

}  // namespace

// ---- Shared entry points ------------------------------------------------------------

i64 kavrel3FuncRandomInteger(const unsigned char *bytes) {
  u64 u;
  // Copied, not read through a cast pointer, because the bytes need not be aligned for a 64-bit
  // load.
  std::memcpy(&u, bytes, sizeof(u));
  const auto v = static_cast<i64>(u);
  // Negating the smallest integer wraps: keep abs() of every answer defined.
  return v == INT64_MIN ? 0 : v;
}

CollSeq *kavrel3GetFuncCollSeq(kavrel3_context *ctx) { return ctx->collation; }

// The wildcard table and the flags are both chosen from caseSensitive and must agree:
// patternCompare obeys the table's noCase, while kavrel3IsLikeFunction reports the case rule from
// the flags.
void kavrel3RegisterLikeFunctions(kavrel3 *db, int caseSensitive) {
  const compareInfo *info = caseSensitive ? &likeInfoAlt : &likeInfoNorm;
  void *likeData = const_cast<compareInfo *>(info);
  kavrel3CreateFunc(db, "like", 2, KAVREL_UTF8, likeData, likeFunc, nullptr, nullptr);
  kavrel3CreateFunc(db, "like", 3, KAVREL_UTF8, likeData, likeFunc, nullptr, nullptr);
  kavrel3CreateFunc(db, "glob", 2, KAVREL_UTF8, const_cast<compareInfo *>(&globInfo), likeFunc,
                    nullptr, nullptr);
  const u8 likeFlags = caseSensitive ? KAVREL_FUNC_LIKE | KAVREL_FUNC_CASE : KAVREL_FUNC_LIKE;
  // The flags are set only after all three definitions exist. glob() carries the case flag
  // whatever the argument says.
  setLikeFlags(db, "glob", 2, KAVREL_FUNC_LIKE | KAVREL_FUNC_CASE);
  setLikeFlags(db, "like", 2, likeFlags);
  setLikeFlags(db, "like", 3, likeFlags);
}

int kavrel3IsLikeFunction(kavrel3 *db, const char *zName, int nName, int nArg, int *pIsNocase,
                          char *aWc) {
  if (nArg != 2 || !zName) return 0;
  FunctionDef *def = kavrel3FindFunction(db, zName, nName, 2, KAVREL_UTF8, 0);
  // The flag test has to come before the cast below: it is what tells that the user data is a
  // compareInfo. With the count test above, the form with an escape character is not reported.
  if (!def || def->argCount != 2 || !(def->funcFlags & KAVREL_FUNC_LIKE)) return 0;
  const auto *info = static_cast<const compareInfo *>(def->userData);
  aWc[0] = static_cast<char>(info->matchAll);
  aWc[1] = static_cast<char>(info->matchOne);
  // 0 for LIKE, which has no sets. The caller's array needs room for three characters.
  aWc[2] = static_cast<char>(info->matchSet);
  *pIsNocase = (def->funcFlags & KAVREL_FUNC_CASE) == 0;
  return 1;
}

void kavrel3RegisterBuiltinFunctions(kavrel3 *db) {
  for (const ScalarEntry &e : aFuncs) {
    kavrel3CreateFunc(db, e.name, e.argCount, KAVREL_UTF8, userDataOf(e.userData), e.func, nullptr,
                      nullptr);
    // Done right after each registration, so that the definition for this exact count can be
    // found, including rows that have no function.
    if (e.needsCollation) markNeedsCollation(db, e.name, e.argCount);
  }
  // The ALTER TABLE and ATTACH functions are registered here.
  for (const AggregateEntry &e : aAggs) {
    kavrel3CreateFunc(db, e.name, e.argCount, KAVREL_UTF8, userDataOf(e.userData), nullptr, e.step,
                      e.final);
    if (e.needsCollation) markNeedsCollation(db, e.name, e.argCount);
  }
  kavrel3RegisterDateTimeFunctions(db);
  if (kavrel3_overload_function(db, "match", 2) == KAVREL_NOMEM) db->mallocFailed = 1;
  // LIKE starts out ignoring the case of ASCII letters; calling the same function again with 1
  // registers the case-sensitive form.
  kavrel3RegisterLikeFunctions(db, 0);
}
