// Value cells: ownership of their bytes, conversions between integer, real,
// text and blob, affinity, copies, comparison, and the free-standing values
// used by the public interface and the code generator.
#include <cassert>
#include <cmath>
#include <cstring>

#include "btree/btree.h"
#include "main/conn.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/value.h"
#include "vdbe/vdbe_int.h"

namespace {

constexpr int kMinGrow = 32;
// Without a connection there is no per-connection limit; this is the hard one.
constexpr i64 kDefaultMaxLength = 1000000000;

constexpr i64 minInt = static_cast<i64>(0x8000000000000000ull);

// Truncates toward zero; values beyond the 64-bit range and NaN give minInt.
// The bounds are the exact doubles -2^63 and 2^63: every double above
// 0x7FFFFFFFFFFFFFFF is at least 2^63, so no extended precision is needed.
i64 doubleToInt64(double r) {
  if (std::isnan(r)) return minInt;
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return minInt;
  return static_cast<i64>(r);
}

// Drops the cell's text or blob after a lost allocation: a cell without its
// bytes must not claim to have them.
void loseBytes(Mem *p) {
  if (p->flags & (VAL_TEXT | VAL_BLOB)) {
    p->flags = VAL_NULL;
    p->type = KAVREL_NULL;
  }
  p->flags &= static_cast<u16>(~(VAL_ZEROTAIL | VAL_TERMINATED | VAL_STORAGE_MASK));
  p->length = 0;
}

// Byte comparison of the logical contents (a zero tail compares as the zeros
// it stands for).
int compareBytes(const Mem *a, const Mem *b) {
  i64 na = a->length + ((a->flags & VAL_ZEROTAIL) ? a->intValue : 0);
  i64 nb = b->length + ((b->flags & VAL_ZEROTAIL) ? b->intValue : 0);
  i64 n = na < nb ? na : nb;
  i64 direct = a->length < b->length ? a->length : b->length;
  if (direct > n) direct = n;
  if (direct > 0) {
    int c = std::memcmp(a->bytes, b->bytes, static_cast<size_t>(direct));
    if (c) return c < 0 ? -1 : 1;
  }
  // Past the shorter materialised part one side reads zeros.
  for (i64 i = direct; i < n; i++) {
    unsigned ca = i < a->length ? static_cast<unsigned char>(a->bytes[i]) : 0u;
    unsigned cb = i < b->length ? static_cast<unsigned char>(b->bytes[i]) : 0u;
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both sides are zeros from here to n: nothing more can differ.
    if (i >= a->length && i >= b->length) break;
  }
  i64 d = na - nb;
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

void applyNumericAffinity(Mem *p) {
  if (p->flags & (VAL_INT | VAL_REAL)) return;
  if (kavrel3VdbeMemNulTerminate(p) != KAVREL_OK) return;
  if (!(p->flags & VAL_TEXT)) return;
  int realnum = 0;
  if (!kavrel3IsNumber(p->bytes, &realnum, p->encoding)) return;
  if (kavrel3VdbeChangeEncoding(p, KAVREL_UTF8) != KAVREL_OK) return;
  // The text is wholly [sign]digits here; whether it fits is a question of
  // its digits alone. (Asking the parser's return value would turn "0" and
  // "-000", which have no significant digit, into reals.)
  if (!realnum && kavrel3FitsIn64Bits(p->bytes, 0)) {
    i64 value = 0;
    kavrel3Atoi64(p->bytes, &value);
    p->intValue = value;
    setTypeFlag(p, VAL_INT);
  } else {
    kavrel3VdbeMemRealify(p);
  }
}

void applyAffinity(Mem *p, char affinity, u8 enc) {
  if (affinity == AFFINITY_TEXT) {
    if (!(p->flags & VAL_TEXT) && (p->flags & (VAL_INT | VAL_REAL))) {
      // Keep the number when it could not be rendered: a cell must keep a type.
      if (kavrel3VdbeMemStringify(p, enc) != KAVREL_OK) return;
    }
    p->flags &= static_cast<u16>(~(VAL_INT | VAL_REAL));
  } else if (affinity != AFFINITY_NONE) {
    applyNumericAffinity(p);
    if (p->flags & VAL_REAL) kavrel3VdbeIntegerAffinity(p);
  }
}

// Text in UTF-8 with a terminator, ready for the numeric parsers; false when
// that could not be had.
bool prepareForParse(Mem *p) {
  p->flags |= VAL_TEXT;
  return kavrel3VdbeChangeEncoding(p, KAVREL_UTF8) == KAVREL_OK &&
         kavrel3VdbeMemNulTerminate(p) == KAVREL_OK && p->bytes;
}

}  // namespace

// ---- Cell maintenance -------------------------------------------------------

int kavrel3VdbeMemGrow(Mem *p, int n, int preserve) {
  if (n < kMinGrow) n = kMinGrow;
  if (!p->ownedBuffer || kavrel3MallocSize(p->ownedBuffer) < n) {
    if (preserve && p->bytes && p->bytes == p->ownedBuffer) {
      p->ownedBuffer =
          static_cast<char *>(kavrel3DbReallocOrFree(p->connection, p->ownedBuffer, n));
      p->bytes = p->ownedBuffer;
      if (!p->ownedBuffer) {
        p->flags = VAL_NULL;
        p->type = KAVREL_NULL;
        p->length = 0;
        return KAVREL_NOMEM;
      }
      preserve = 0;
    } else {
      kavrel3_free(p->ownedBuffer);
      p->ownedBuffer = static_cast<char *>(kavrel3DbMallocRaw(p->connection, n));
    }
  }
  if (preserve && p->ownedBuffer && p->bytes && p->bytes != p->ownedBuffer && p->length > 0) {
    std::memcpy(p->ownedBuffer, p->bytes, static_cast<size_t>(p->length));
  }
  if ((p->flags & VAL_DYNAMIC) && p->destructor) p->destructor(p->bytes);
  p->bytes = p->ownedBuffer;
  p->flags &= static_cast<u16>(~(VAL_STATIC | VAL_EPHEMERAL));
  p->destructor = nullptr;
  if (!p->ownedBuffer) {
    loseBytes(p);
    return KAVREL_NOMEM;
  }
  return KAVREL_OK;
}

int kavrel3VdbeMemExpandBlob(Mem *p) {
  if (!(p->flags & VAL_ZEROTAIL)) return KAVREL_OK;
  if (!(p->flags & (VAL_TEXT | VAL_BLOB))) {
    // A tail without a blob (the cell was retyped): nothing to materialise.
    p->flags &= static_cast<u16>(~VAL_ZEROTAIL);
    return KAVREL_OK;
  }
  i64 total = p->length + p->intValue;
  if (total > 0x7ffffffe) {
    loseBytes(p);
    return KAVREL_NOMEM;
  }
  int n = total > 0 ? static_cast<int>(total) : 1;
  if (kavrel3VdbeMemGrow(p, n, 1) != KAVREL_OK) return KAVREL_NOMEM;
  std::memset(p->bytes + p->length, 0, static_cast<size_t>(p->intValue));
  p->length = static_cast<int>(total);
  p->flags &= static_cast<u16>(~(VAL_ZEROTAIL | VAL_TERMINATED));
  return KAVREL_OK;
}

int kavrel3VdbeMemMakeWriteable(Mem *p) {
  if (kavrel3VdbeMemExpandBlob(p) != KAVREL_OK) return KAVREL_NOMEM;
  if ((p->flags & (VAL_TEXT | VAL_BLOB)) && (!p->bytes || p->bytes != p->ownedBuffer)) {
    if (kavrel3VdbeMemGrow(p, p->length + 2, 1) != KAVREL_OK) return KAVREL_NOMEM;
    p->bytes[p->length] = 0;
    p->bytes[p->length + 1] = 0;
    p->flags |= VAL_TERMINATED;
  }
  return KAVREL_OK;
}

int kavrel3VdbeMemNulTerminate(Mem *p) {
  if ((p->flags & VAL_TERMINATED) || !(p->flags & VAL_TEXT)) return KAVREL_OK;
  if (kavrel3VdbeMemGrow(p, p->length + 2, 1) != KAVREL_OK) return KAVREL_NOMEM;
  p->bytes[p->length] = 0;
  p->bytes[p->length + 1] = 0;
  p->flags |= VAL_TERMINATED;
  return KAVREL_OK;
}

int kavrel3VdbeChangeEncoding(Mem *p, int enc) {
  if (!(p->flags & VAL_TEXT)) return KAVREL_OK;
  // Raw payload blobs carry no encoding; their bytes are taken as UTF-8.
  if (p->encoding == 0) p->encoding = KAVREL_UTF8;
  if (p->encoding == enc) return KAVREL_OK;
  return kavrel3VdbeMemTranslate(p, static_cast<u8>(enc));
}

int kavrel3VdbeMemTranslate(Mem *p, u8 enc) {
  const u8 from = p->encoding ? p->encoding : KAVREL_UTF8;
  if (from == enc) return KAVREL_OK;
  if (from != KAVREL_UTF8 && enc != KAVREL_UTF8) {
    // Same code units in the other byte order: swap in place.
    if (kavrel3VdbeMemMakeWriteable(p) != KAVREL_OK) return KAVREL_NOMEM;
    kavrel3Utf16Swap(reinterpret_cast<unsigned char *>(p->bytes), p->length);
    p->encoding = enc;
    return KAVREL_OK;
  }
  // A zero tail is part of the text; it must be there before it is converted.
  if (kavrel3VdbeMemExpandBlob(p) != KAVREL_OK) return KAVREL_NOMEM;
  int nOut = 0;
  unsigned char *out = kavrel3UtfTranslate(
      p->connection, reinterpret_cast<unsigned char *>(p->bytes), p->length, from, enc, &nOut);
  if (!out) return KAVREL_NOMEM;
  // Keep the number bits (a rendered number stays that number); the storage
  // becomes the new owned buffer.
  u16 keep = static_cast<u16>(p->flags & ~(VAL_STORAGE_MASK | VAL_TERMINATED | VAL_ZEROTAIL));
  kavrel3VdbeMemRelease(p);
  p->ownedBuffer = reinterpret_cast<char *>(out);
  p->bytes = p->ownedBuffer;
  p->length = nOut;
  p->encoding = enc;
  p->flags = static_cast<u16>(keep | VAL_TEXT | VAL_TERMINATED);
  return KAVREL_OK;
}

int kavrel3VdbeMemHandleBom(Mem *p) {
  u8 bom = kavrel3Utf16Bom(reinterpret_cast<const unsigned char *>(p->bytes), p->length);
  if (!bom) return KAVREL_OK;
  int rc = kavrel3VdbeMemMakeWriteable(p);
  if (rc != KAVREL_OK) return rc;
  p->length -= 2;
  std::memmove(p->bytes, p->bytes + 2, static_cast<size_t>(p->length));
  p->bytes[p->length] = 0;
  p->bytes[p->length + 1] = 0;
  p->flags |= VAL_TERMINATED;
  p->encoding = bom;
  return KAVREL_OK;
}

void kavrel3VdbeMemReleaseExternal(Mem *p) {
  if (p->flags & VAL_AGGREGATE) {
    kavrel3VdbeMemFinalize(p, p->aggregateDef);
    kavrel3VdbeMemRelease(p);
  } else if ((p->flags & VAL_DYNAMIC) && p->destructor) {
    p->destructor(p->bytes);
    p->destructor = nullptr;
  }
}

void kavrel3VdbeMemRelease(Mem *p) {
  kavrel3VdbeMemReleaseExternal(p);
  kavrel3_free(p->ownedBuffer);
  p->ownedBuffer = nullptr;
  p->bytes = nullptr;
  p->destructor = nullptr;
}

int kavrel3VdbeMemFinalize(Mem *p, FunctionDef *def) {
  if (!def || !def->finalFunc) {
    // Nothing can consume the context: drop it so it is not finalized again.
    p->flags &= static_cast<u16>(~VAL_AGGREGATE);
    return KAVREL_OK;
  }
  kavrel3_context ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  kavrel3VdbeMemInit(&ctx.result, p->connection);
  ctx.aggregate = p;
  ctx.func = def;
  def->finalFunc(&ctx);
  kavrel3_free(p->ownedBuffer);
  *p = ctx.result;
  return ctx.isError ? KAVREL_ERROR : KAVREL_OK;
}

// ---- Setters -------------------------------------------------------------------

void kavrel3VdbeMemSetNull(Mem *p) {
  setTypeFlag(p, VAL_NULL);
  // A NULL has no tail to materialise later.
  p->flags &= static_cast<u16>(~VAL_ZEROTAIL);
  p->type = KAVREL_NULL;
}

void kavrel3VdbeMemSetZeroBlob(Mem *p, int n) {
  kavrel3VdbeMemReleaseExternal(p);
  p->bytes = nullptr;
  p->flags = VAL_BLOB | VAL_ZEROTAIL;
  p->type = KAVREL_BLOB;
  p->length = 0;
  p->intValue = n < 0 ? 0 : n;
  p->encoding = KAVREL_UTF8;
}

void kavrel3VdbeMemSetInt64(Mem *p, i64 value) {
  kavrel3VdbeMemReleaseExternal(p);
  p->bytes = nullptr;
  p->intValue = value;
  p->flags = VAL_INT;
  p->type = KAVREL_INTEGER;
}

void kavrel3VdbeMemSetDouble(Mem *p, double value) {
  if (std::isnan(value)) {
    kavrel3VdbeMemSetNull(p);
    return;
  }
  kavrel3VdbeMemReleaseExternal(p);
  p->bytes = nullptr;
  p->realValue = value;
  p->flags = VAL_REAL;
  p->type = KAVREL_FLOAT;
}

int kavrel3VdbeMemSetStr(Mem *p, const char *z, int n, u8 enc, void (*xDel)(void *)) {
  if (!z) {
    kavrel3VdbeMemSetNull(p);
    return KAVREL_OK;
  }
  // UTF-16 in this machine's order is named only at the public interface.
  if (enc == KAVREL_UTF16) enc = KAVREL_UTF16NATIVE;
  u16 flags = enc == 0 ? VAL_BLOB : VAL_TEXT;
  if (n < 0) {
    if (enc == KAVREL_UTF8) {
      n = static_cast<int>(std::strlen(z));
    } else {
      // For UTF-16 the terminator is a zero unit at an even offset.
      n = 0;
      while (z[n] || z[n + 1]) n += 2;
    }
    flags |= VAL_TERMINATED;
  }
  if (xDel == KAVREL_TRANSIENT) {
    i64 nAlloc = n;
    if (flags & VAL_TERMINATED) nAlloc += enc == KAVREL_UTF8 ? 1 : 2;
    kavrel3VdbeMemReleaseExternal(p);
    if (nAlloc > 0x7ffffff0 || kavrel3VdbeMemGrow(p, static_cast<int>(nAlloc), 0) != KAVREL_OK) {
      kavrel3VdbeMemSetNull(p);
      return KAVREL_NOMEM;
    }
    if (nAlloc) std::memcpy(p->bytes, z, static_cast<size_t>(nAlloc));
  } else if (xDel == KAVREL_STATIC) {
    // The owned buffer stays for later reuse; `bytes` no longer points at it.
    kavrel3VdbeMemReleaseExternal(p);
    p->bytes = const_cast<char *>(z);
    flags |= VAL_STATIC;
  } else {
    kavrel3VdbeMemReleaseExternal(p);
    p->bytes = const_cast<char *>(z);
    p->destructor = xDel;
    flags |= VAL_DYNAMIC;
  }
  p->length = n;
  p->flags = flags;
  p->encoding = enc == 0 ? KAVREL_UTF8 : enc;
  p->type = enc == 0 ? KAVREL_BLOB : KAVREL_TEXT;
  if (p->encoding != KAVREL_UTF8 && enc != 0 && kavrel3VdbeMemHandleBom(p) != KAVREL_OK) {
    // The copy without the mark failed and took the bytes with it.
    return KAVREL_NOMEM;
  }
  return KAVREL_OK;
}

// ---- Conversions --------------------------------------------------------------------

int kavrel3VdbeMemStringify(Mem *p, int enc) {
  const u16 f = p->flags;
  if (kavrel3VdbeMemGrow(p, kMinGrow, 0) != KAVREL_OK) return KAVREL_NOMEM;
  if (f & VAL_INT) {
    kavrel3_snprintf(kMinGrow, p->bytes, "%lld", static_cast<long long>(p->intValue));
  } else {
    kavrel3_snprintf(kMinGrow, p->bytes, "%!.15g", p->realValue);
  }
  p->length = static_cast<int>(std::strlen(p->bytes));
  p->encoding = KAVREL_UTF8;
  p->flags |= VAL_TEXT | VAL_TERMINATED;
  return kavrel3VdbeChangeEncoding(p, enc);
}

i64 kavrel3VdbeIntValue(Mem *p) {
  const int f = p->flags;
  if (f & VAL_INT) return p->intValue;
  if (f & VAL_REAL) return doubleToInt64(p->realValue);
  if (f & (VAL_TEXT | VAL_BLOB)) {
    if (!prepareForParse(p)) return 0;
    i64 value = 0;
    kavrel3Atoi64(p->bytes, &value);
    return value;
  }
  return 0;
}

double kavrel3VdbeRealValue(Mem *p) {
  const int f = p->flags;
  if (f & VAL_REAL) return p->realValue;
  if (f & VAL_INT) return static_cast<double>(p->intValue);
  if (f & (VAL_TEXT | VAL_BLOB)) {
    if (!prepareForParse(p)) return 0.0;
    double value = 0.0;
    kavrel3AtoF(p->bytes, &value);
    return value;
  }
  return 0.0;
}

void kavrel3VdbeIntegerAffinity(Mem *p) {
  p->intValue = doubleToInt64(p->realValue);
  if (static_cast<double>(p->intValue) == p->realValue) p->flags |= VAL_INT;
}

int kavrel3VdbeMemIntegerify(Mem *p) {
  p->intValue = kavrel3VdbeIntValue(p);
  setTypeFlag(p, VAL_INT);
  return KAVREL_OK;
}

int kavrel3VdbeMemRealify(Mem *p) {
  p->realValue = kavrel3VdbeRealValue(p);
  setTypeFlag(p, VAL_REAL);
  return KAVREL_OK;
}

int kavrel3VdbeMemNumerify(Mem *p) {
  double r = kavrel3VdbeRealValue(p);
  i64 i = doubleToInt64(r);
  if (static_cast<double>(i) == r) {
    // The integer parse is exact where the real one rounds (beyond 2^53),
    // but it stops at an exponent ("1e3" reads as 1): take it only when it
    // agrees with the real.
    i64 exact = 0;
    if ((p->flags & VAL_TEXT) && p->bytes && (p->flags & VAL_TERMINATED)) {
      kavrel3Atoi64(p->bytes, &exact);
      if (static_cast<double>(exact) == r) i = exact;
    }
    p->intValue = i;
    setTypeFlag(p, VAL_INT);
  } else {
    p->realValue = r;
    setTypeFlag(p, VAL_REAL);
  }
  return KAVREL_OK;
}

void kavrel3VdbeApplyNumericAffinity(Mem *p) { applyNumericAffinity(p); }

void kavrel3ValueApplyAffinity(Mem *p, char affinity, u8 enc) { applyAffinity(p, affinity, enc); }

// ---- Copies ------------------------------------------------------------------------

void kavrel3VdbeMemShallowCopy(Mem *to, const Mem *from, int srcType) {
  kavrel3VdbeMemReleaseExternal(to);
  char *owned = to->ownedBuffer;
  std::memcpy(static_cast<void *>(to), from, sizeof(Mem));
  to->ownedBuffer = owned;
  to->destructor = nullptr;
  if ((from->flags & VAL_DYNAMIC) || from->bytes == from->ownedBuffer) {
    to->flags &= static_cast<u16>(~VAL_STORAGE_MASK);
    to->flags |= static_cast<u16>(srcType);
  }
}

int kavrel3VdbeMemCopy(Mem *to, const Mem *from) {
  kavrel3VdbeMemReleaseExternal(to);
  char *owned = to->ownedBuffer;
  std::memcpy(static_cast<void *>(to), from, sizeof(Mem));
  to->ownedBuffer = owned;
  to->destructor = nullptr;
  to->flags &= static_cast<u16>(~VAL_DYNAMIC);
  int rc = KAVREL_OK;
  if ((to->flags & (VAL_TEXT | VAL_BLOB)) && !(to->flags & VAL_STATIC)) {
    to->flags |= VAL_EPHEMERAL;
    rc = kavrel3VdbeMemMakeWriteable(to);
  }
  return rc;
}

void kavrel3VdbeMemMove(Mem *to, Mem *from) {
  kavrel3VdbeMemRelease(to);
  std::memcpy(static_cast<void *>(to), from, sizeof(Mem));
  from->flags = VAL_NULL;
  from->type = KAVREL_NULL;
  from->bytes = nullptr;
  from->length = 0;
  from->destructor = nullptr;
  from->ownedBuffer = nullptr;
}

// ---- Checks and comparison --------------------------------------------------------

int kavrel3VdbeMemTooBig(const Mem *p) {
  if (!(p->flags & (VAL_TEXT | VAL_BLOB))) return 0;
  i64 n = p->length;
  if (p->flags & VAL_ZEROTAIL) n += p->intValue;
  i64 limit = p->connection ? p->connection->limits[KAVREL_LIMIT_LENGTH] : kDefaultMaxLength;
  return n > limit;
}

int kavrel3MemCompare(Mem *left, Mem *right, const CollSeq *coll) {
  const int f1 = left->flags;
  const int f2 = right->flags;
  const int both = f1 | f2;

  if (both & VAL_NULL) {
    return (f2 & VAL_NULL) - (f1 & VAL_NULL);
  }

  if (both & (VAL_INT | VAL_REAL)) {
    if (!(f1 & (VAL_INT | VAL_REAL))) return 1;
    if (!(f2 & (VAL_INT | VAL_REAL))) return -1;
    if (f1 & f2 & VAL_INT) {
      if (left->intValue < right->intValue) return -1;
      return left->intValue > right->intValue ? 1 : 0;
    }
    double r1 = (f1 & VAL_REAL) ? left->realValue : static_cast<double>(left->intValue);
    double r2 = (f2 & VAL_REAL) ? right->realValue : static_cast<double>(right->intValue);
    if (r1 < r2) return -1;
    return r1 > r2 ? 1 : 0;
  }

  if (both & VAL_TEXT) {
    if (!(f1 & VAL_TEXT)) return 1;
    if (!(f2 & VAL_TEXT)) return -1;
    if (coll && coll->compare) {
      const u8 collEnc = static_cast<u8>(coll->encoding);
      if (left->encoding == collEnc && right->encoding == collEnc) {
        return coll->compare(coll->userData, left->length, left->bytes, right->length,
                             right->bytes);
      }
      const u8 origEnc = left->encoding ? left->encoding : KAVREL_UTF8;
      const void *v1 = kavrel3ValueText(left, collEnc);
      int n1 = v1 ? left->length : 0;
      const void *v2 = kavrel3ValueText(right, collEnc);
      int n2 = v2 ? right->length : 0;
      int rc = coll->compare(coll->userData, n1, v1, n2, v2);
      kavrel3VdbeChangeEncoding(left, origEnc);
      kavrel3VdbeChangeEncoding(right, origEnc);
      return rc;
    }
  }
  return compareBytes(left, right);
}

// ---- Free-standing values ---------------------------------------------------------

kavrel3_value *kavrel3ValueNew(kavrel3 *db) {
  Mem *p = static_cast<Mem *>(kavrel3DbMallocZero(db, sizeof(Mem)));
  if (p) kavrel3VdbeMemInit(p, db);
  return p;
}

void kavrel3ValueFree(kavrel3_value *v) {
  if (!v) return;
  kavrel3VdbeMemRelease(v);
  kavrel3_free(v);
}

void kavrel3ValueSetStr(kavrel3_value *v, int n, const void *z, u8 enc, void (*xDel)(void *)) {
  if (v) kavrel3VdbeMemSetStr(v, static_cast<const char *>(z), n, enc, xDel);
}

const void *kavrel3ValueText(kavrel3_value *v, u8 enc) {
  if (!v || (v->flags & VAL_NULL)) return nullptr;
  const bool aligned = (enc & KAVREL_UTF16_ALIGNED) != 0;
  enc = static_cast<u8>(enc & ~KAVREL_UTF16_ALIGNED);
  // A blob read as text lends its bytes.
  if (v->flags & VAL_BLOB) v->flags |= VAL_TEXT;
  if (kavrel3VdbeMemExpandBlob(v) != KAVREL_OK) return nullptr;
  if (v->flags & VAL_TEXT) {
    kavrel3VdbeChangeEncoding(v, enc);
    if (aligned && (reinterpret_cast<uintptr_t>(v->bytes) & 1)) {
      if (kavrel3VdbeMemMakeWriteable(v) != KAVREL_OK) return nullptr;
    }
    if (kavrel3VdbeMemNulTerminate(v) != KAVREL_OK) return nullptr;
  } else if (v->flags & (VAL_INT | VAL_REAL)) {
    if (kavrel3VdbeMemStringify(v, enc) != KAVREL_OK) return nullptr;
  } else {
    return nullptr;
  }
  return (v->flags & VAL_TEXT) && v->encoding == enc ? v->bytes : nullptr;
}

int kavrel3ValueBytes(kavrel3_value *v, u8 enc) {
  if (!v) return 0;
  if ((v->flags & VAL_BLOB) || kavrel3ValueText(v, enc)) {
    if (v->flags & VAL_ZEROTAIL) return static_cast<int>(v->length + v->intValue);
    return v->length;
  }
  return 0;
}

// ---- Payload of B-tree entries ---------------------------------------------------

int kavrel3VdbeMemFromBtree(BtreeCursor *cursor, int offset, int amount, int fromKey, Mem *p) {
  assert(offset >= 0 && amount >= 0);
  int available = 0;
  const char *local =
      static_cast<const char *>(fromKey ? kavrel3BtreeKeyFetch(cursor, &available)
                                        : kavrel3BtreeDataFetch(cursor, &available));
  const bool ownsBytes = (p->flags & VAL_DYNAMIC) && !p->destructor;
  if (local && static_cast<i64>(offset) + amount <= available && !ownsBytes) {
    // In place: the owned buffer is kept for whoever fills the cell next.
    kavrel3VdbeMemReleaseExternal(p);
    p->bytes = const_cast<char *>(local + offset);
    p->destructor = nullptr;
    p->flags = VAL_BLOB | VAL_EPHEMERAL;
  } else {
    if (kavrel3VdbeMemGrow(p, amount + 2, 0) != KAVREL_OK) return KAVREL_NOMEM;
    p->flags = VAL_BLOB | VAL_DYNAMIC | VAL_TERMINATED;
    p->encoding = 0;
    p->type = KAVREL_BLOB;
    const int rc = fromKey ? kavrel3BtreeKey(cursor, static_cast<u32>(offset),
                                             static_cast<u32>(amount), p->bytes)
                           : kavrel3BtreeData(cursor, static_cast<u32>(offset),
                                              static_cast<u32>(amount), p->bytes);
    if (rc != KAVREL_OK) {
      kavrel3VdbeMemRelease(p);
      p->flags = VAL_NULL;
      p->type = KAVREL_NULL;
      p->length = 0;
      return rc;
    }
    p->bytes[amount] = 0;
    p->bytes[amount + 1] = 0;
  }
  p->length = amount;
  return KAVREL_OK;
}

// ---- Built-in collations --------------------------------------------------------

int binCollFunc(void *padFlag, int n1, const void *z1, int n2, const void *z2) {
  int n = n1 < n2 ? n1 : n2;
  int rc = n > 0 ? std::memcmp(z1, z2, static_cast<size_t>(n)) : 0;
  if (rc == 0) {
    if (padFlag) {
      // RTRIM: a remainder of spaces only is as good as nothing.
      const unsigned char *rest = static_cast<const unsigned char *>(n1 > n2 ? z1 : z2) + n;
      int len = (n1 > n2 ? n1 : n2) - n;
      int i = 0;
      while (i < len && rest[i] == ' ') i++;
      rc = i == len ? 0 : n1 - n2;
    } else {
      rc = n1 - n2;
    }
  }
  return rc;
}

int nocaseCollatingFunc(void *unused, int n1, const void *z1, int n2, const void *z2) {
  int n = n1 < n2 ? n1 : n2;
  int rc =
      n > 0 ? kavrel3StrNICmp(static_cast<const char *>(z1), static_cast<const char *>(z2), n) : 0;
  return rc ? rc : n1 - n2;
}
