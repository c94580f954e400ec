// The record format of table rows and index keys: serial types, field bodies,
// building a record from cells, decoding one into a search key, and comparing
// a stored key with a search key. Stored keys come from the file and are
// never trusted to stay within their stated size.
#include <cstring>

#include "btree/btree.h"
#include "main/conn.h"
#include "util/util.h"
#include "vdbe/value.h"
#include "vdbe/vdbe_int.h"

namespace {

// Body sizes of serial types 0..11.
constexpr u8 aSize[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};

constexpr i64 kDefaultMaxLength = 1000000000;

// Reads a varint that must end before avail bytes; returns its length, or 0
// when it runs past them (a truncated or corrupt header).
int getVarint32Bounded(const unsigned char *p, i64 avail, u32 *v) {
  if (avail >= KAVREL_MAX_VARINT) return kavrel3GetVarint32(p, v);
  // Near the end: only decode when the terminating byte is inside.
  for (i64 i = 0; i < avail; i++) {
    if (!(p[i] & 0x80)) return kavrel3GetVarint32(p, v);
  }
  return 0;
}

i64 lengthLimit(kavrel3 *db) { return db ? db->limits[KAVREL_LIMIT_LENGTH] : kDefaultMaxLength; }

// A scratch cell for decoding a stored field.
void initScratch(Mem *p, const KeyInfo *ki) {
  kavrel3VdbeMemInit(p, ki->connection);
  p->encoding = ki->encoding;
  p->flags = 0;
}

// The fields of an nKey-byte key record, in order. A header that claims more
// than the key holds, a truncated serial type or a body running past the key
// ends the walk early: a damaged key compares and decodes as far as it is
// readable, never beyond its bytes.
class RecordWalk {
 public:
  RecordWalk(const unsigned char *key, i64 nKey) : key_(key), nKey_(nKey) {
    u32 szHdr = 0;
    idx_ = nKey > 0 ? getVarint32Bounded(key, nKey, &szHdr) : 0;
    if (idx_ > 0) {
      hdrEnd_ = szHdr < static_cast<u32>(nKey) ? szHdr : nKey;
      body_ = szHdr;
    }
  }
  // Decodes the next field into m; false (m untouched) once the walk ends.
  bool next(Mem *m) {
    if (idx_ >= hdrEnd_) return false;
    u32 st = 0;
    const int used = getVarint32Bounded(key_ + idx_, hdrEnd_ - idx_, &st);
    if (used == 0) return false;
    idx_ += used;
    const int len = kavrel3VdbeSerialTypeLen(st);
    if (len > 0 && body_ + len > nKey_) return false;
    body_ += kavrel3VdbeSerialGet(key_ + body_, st, m);
    return true;
  }
  // Offset just past the last body decoded (0 when the header was unreadable).
  i64 bodyEnd() const { return body_; }

 private:
  const unsigned char *key_;
  i64 nKey_;
  i64 idx_ = 0;
  i64 hdrEnd_ = 0;
  i64 body_ = 0;
};

}  // namespace

u32 kavrel3VdbeSerialType(const Mem *p, int fileFormat) {
  const int flags = p->flags;
  if (flags & VAL_NULL) return 0;
  if (flags & VAL_INT) {
    const i64 i = p->intValue;
    if (fileFormat >= 4 && (i & 1) == i) return 8 + static_cast<u32>(i);
    // The magnitude decides, so -128 needs two bytes.
    u64 u = i < 0 ? ~static_cast<u64>(i) + 1 : static_cast<u64>(i);
    if (u <= 127) return 1;
    if (u <= 32767) return 2;
    if (u <= 8388607) return 3;
    if (u <= 2147483647) return 4;
    if ((u >> 32) < 0x1000) return 5;
    return 6;
  }
  if (flags & VAL_REAL) return 7;
  if (flags & (VAL_TEXT | VAL_BLOB)) {
    u64 n = static_cast<u64>(p->length);
    if (flags & VAL_ZEROTAIL) n += static_cast<u64>(p->intValue);
    return static_cast<u32>(n * 2 + 12 + ((flags & VAL_TEXT) != 0));
  }
  return 0;
}

int kavrel3VdbeSerialTypeLen(u32 serialType) {
  if (serialType >= 12) return static_cast<int>((serialType - 12) / 2);
  return aSize[serialType];
}

int kavrel3VdbeSerialPut(unsigned char *buf, int nBuf, const Mem *p, int fileFormat) {
  const u32 st = kavrel3VdbeSerialType(p, fileFormat);
  if (st >= 1 && st <= 7) {
    u64 v;
    if (st == 7) {
      std::memcpy(&v, &p->realValue, sizeof(v));
    } else {
      v = static_cast<u64>(p->intValue);
    }
    const int len = aSize[st];
    for (int i = len - 1; i >= 0; i--) {
      buf[i] = static_cast<unsigned char>(v & 0xff);
      v >>= 8;
    }
    return len;
  }
  if (st < 12) return 0;
  int len = p->length;
  if (len > 0) std::memcpy(buf, p->bytes, static_cast<size_t>(len));
  if (p->flags & VAL_ZEROTAIL) {
    i64 zeros = p->intValue;
    if (zeros > nBuf - len) zeros = nBuf - len;
    if (zeros > 0) {
      std::memset(buf + len, 0, static_cast<size_t>(zeros));
      len += static_cast<int>(zeros);
    }
  }
  return len;
}

int kavrel3VdbeSerialGet(const unsigned char *buf, u32 serialType, Mem *p) {
  switch (serialType) {
    case 0:
    case 10:
    case 11:
      p->flags = VAL_NULL;
      p->type = KAVREL_NULL;
      return 0;
    case 8:
    case 9:
      p->intValue = serialType - 8;
      p->flags = VAL_INT;
      p->type = KAVREL_INTEGER;
      return 0;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: {
      const int len = aSize[serialType];
      // Sign-extend from the first byte, then shift the rest in.
      u64 v = static_cast<u64>(static_cast<i64>(static_cast<i8>(buf[0])));
      for (int i = 1; i < len; i++) v = (v << 8) | buf[i];
      p->intValue = static_cast<i64>(v);
      p->flags = VAL_INT;
      p->type = KAVREL_INTEGER;
      return len;
    }
    case 7: {
      u64 v = 0;
      for (int i = 0; i < 8; i++) v = (v << 8) | buf[i];
      double r;
      std::memcpy(&r, &v, sizeof(r));
      if (r != r) {
        // A NaN never enters a cell, not even from a file.
        p->flags = VAL_NULL;
        p->type = KAVREL_NULL;
      } else {
        p->realValue = r;
        p->flags = VAL_REAL;
        p->type = KAVREL_FLOAT;
      }
      return 8;
    }
    default: {
      const int len = static_cast<int>((serialType - 12) / 2);
      p->bytes = const_cast<char *>(reinterpret_cast<const char *>(buf));
      p->length = len;
      p->destructor = nullptr;
      if (serialType & 1) {
        p->flags = VAL_TEXT | VAL_EPHEMERAL;
        p->type = KAVREL_TEXT;
      } else {
        p->flags = VAL_BLOB | VAL_EPHEMERAL;
        p->type = KAVREL_BLOB;
      }
      return len;
    }
  }
}

int kavrel3VdbeRecordMake(Mem *fields, int n, const char *affinity, u8 enc, int fileFormat,
                          Mem *out) {
  kavrel3 *db = out->connection;
  const i64 limit = lengthLimit(db);
  i64 nData = 0;
  i64 nHdr = 0;
  i64 nZero = 0;
  for (int i = 0; i < n; i++) {
    Mem *f = &fields[i];
    if (affinity) kavrel3ValueApplyAffinity(f, affinity[i], enc);
    // Only a blob made wholly of zeros may stay compact inside a record.
    if ((f->flags & VAL_ZEROTAIL) && f->length > 0) {
      if (kavrel3VdbeMemExpandBlob(f) != KAVREL_OK) return KAVREL_NOMEM;
    }
    // A field past the limit would also overflow the serial-type arithmetic.
    if (kavrel3VdbeMemTooBig(f)) return KAVREL_TOOBIG;
    const u32 st = kavrel3VdbeSerialType(f, fileFormat);
    const int len = kavrel3VdbeSerialTypeLen(st);
    nData += len;
    nHdr += kavrel3VarintLen(st);
    // A number retyped from a zero blob keeps the tail bit, but its body is
    // the number: only a text or blob carries zeros.
    if ((f->flags & VAL_ZEROTAIL) && (f->flags & (VAL_TEXT | VAL_BLOB))) {
      nZero += f->intValue;
    } else if (len) {
      nZero = 0;
    }
  }
  // The header size counts its own varint, which may lengthen it by a byte.
  const int nVarint = kavrel3VarintLen(static_cast<u64>(nHdr));
  nHdr += nVarint;
  if (nVarint < kavrel3VarintLen(static_cast<u64>(nHdr))) nHdr++;
  const i64 nByte = nHdr + nData - nZero;
  if (nByte > limit || nHdr + nData > 0x7fffffff) return KAVREL_TOOBIG;

  if (kavrel3VdbeMemGrow(out, static_cast<int>(nByte), 0) != KAVREL_OK) return KAVREL_NOMEM;
  auto *z = reinterpret_cast<unsigned char *>(out->bytes);
  int at = kavrel3PutVarint32(z, static_cast<u32>(nHdr));
  for (int i = 0; i < n; i++) {
    at += kavrel3PutVarint32(z + at, kavrel3VdbeSerialType(&fields[i], fileFormat));
  }
  for (int i = 0; i < n; i++) {
    at += kavrel3VdbeSerialPut(z + at, static_cast<int>(nByte) - at, &fields[i], fileFormat);
  }
  out->length = static_cast<int>(nByte);
  out->flags = VAL_BLOB | VAL_DYNAMIC;
  out->type = KAVREL_BLOB;
  out->encoding = KAVREL_UTF8;
  out->destructor = nullptr;
  if (nZero) {
    out->intValue = nZero;
    out->flags |= VAL_ZEROTAIL;
  }
  return KAVREL_OK;
}

UnpackedRecord *kavrel3VdbeRecordUnpack(KeyInfo *keyInfo, int nKey, const void *pKey, void *space,
                                        int spaceSize) {
  const int capacity = keyInfo->fieldCount + 1;
  const size_t nByte = sizeof(UnpackedRecord) + sizeof(Mem) * static_cast<size_t>(capacity);
  // The caller's area may be a plain byte array: align it for the record.
  auto addr = reinterpret_cast<uintptr_t>(space);
  const uintptr_t pad = space ? (alignof(Mem) - addr % alignof(Mem)) % alignof(Mem) : 0;
  UnpackedRecord *r;
  u8 owns = 0;
  if (!space || spaceSize < 0 || static_cast<size_t>(spaceSize) < nByte + pad) {
    r = static_cast<UnpackedRecord *>(
        kavrel3DbMallocRaw(keyInfo->connection, static_cast<int>(nByte)));
    if (!r) return nullptr;
    owns = 1;
  } else {
    r = reinterpret_cast<UnpackedRecord *>(addr + pad);
  }
  r->keyInfo = keyInfo;
  r->ownsMemory = owns;
  r->releaseValues = 1;
  r->values = reinterpret_cast<Mem *>(r + 1);

  RecordWalk walk(static_cast<const unsigned char *>(pKey), nKey);
  int count = 0;
  while (count < capacity) {
    Mem *m = &r->values[count];
    initScratch(m, keyInfo);
    if (!walk.next(m)) break;
    count++;
  }
  r->fieldCount = static_cast<u16>(count);
  return r;
}

void kavrel3VdbeDeleteUnpackedRecord(UnpackedRecord *r) {
  if (!r) return;
  if (r->releaseValues) {
    for (int i = 0; i < r->fieldCount; i++) {
      if (r->values[i].ownedBuffer) kavrel3VdbeMemRelease(&r->values[i]);
    }
  }
  if (r->ownsMemory) kavrel3_free(r);
}

int kavrel3VdbeRecordCompare(int nKey, const void *pKey, UnpackedRecord *search) {
  const KeyInfo *ki = search->keyInfo;
  RecordWalk walk(static_cast<const unsigned char *>(pKey), nKey);
  Mem scratch;
  initScratch(&scratch, ki);
  int rc = 0;
  int i = 0;
  while (i < search->fieldCount) {
    // The scratch cell keeps any buffer a collation conversion gave it.
    scratch.flags = 0;
    scratch.encoding = ki->encoding;
    if (!walk.next(&scratch)) break;
    rc = kavrel3MemCompare(&scratch, &search->values[i],
                           i < ki->fieldCount ? ki->collations[i] : nullptr);
    if (rc != 0) break;
    i++;
  }
  if (scratch.ownedBuffer) kavrel3VdbeMemRelease(&scratch);
  const i64 d = walk.bodyEnd();

  if (rc == 0) {
    if (ki->searchKeyBumped) {
      rc = -1;
    } else if (!ki->prefixIsEqual && d < nKey) {
      rc = 1;
    }
  } else if (ki->descending && i < ki->fieldCount && ki->descending[i]) {
    rc = -rc;
  }
  return rc;
}

const BtreeKeyCompare kavrel3VdbeKeyCompare = {kavrel3VdbeRecordUnpack, kavrel3VdbeDeleteUnpackedRecord,
                                               kavrel3VdbeRecordCompare};

int kavrel3VdbeIdxRowidLen(const unsigned char *key, int nKey) {
  u32 szHdr = 0;
  int used = nKey > 0 ? getVarint32Bounded(key, nKey, &szHdr) : 0;
  // The header must hold its own size and one serial type, inside the key.
  if (used == 0 || szHdr <= static_cast<u32>(used) || szHdr > static_cast<u32>(nKey)) return -1;
  const u32 st = key[szHdr - 1];
  if (st & 0x80) return -1;
  return kavrel3VdbeSerialTypeLen(st);
}

// ---- Index entries under a cursor ------------------------------------------------

namespace {

// The whole key of the entry under cursor, in place or copied into *key;
// its size in *size. KAVREL_OK, KAVREL_CORRUPT (empty or oversized),
// KAVREL_NOMEM or a read error.
int fetchIndexKey(BtreeCursor *cursor, Mem *key, i64 *size) {
  i64 n = 0;
  int rc = kavrel3BtreeKeySize(cursor, &n);
  if (rc != KAVREL_OK) return rc;
  *size = n;
  if (n <= 0 || n > 0x7ffffffd) return KAVREL_CORRUPT;
  return kavrel3VdbeMemFromBtree(cursor, 0, static_cast<int>(n), 1, key);
}

// Where the body of the last field (the rowid) of an index key starts, with
// its serial type; -1 when the key is malformed.
i64 rowidStart(const unsigned char *key, i64 nKey, u32 *serialType) {
  const int len = kavrel3VdbeIdxRowidLen(key, static_cast<int>(nKey));
  if (len < 0) return -1;
  u32 szHdr = 0;
  kavrel3GetVarint32(key, &szHdr);  // IdxRowidLen has checked it
  if (nKey - len < static_cast<i64>(szHdr)) return -1;
  *serialType = key[szHdr - 1];
  return nKey - len;
}

bool isIntegerType(u32 st) { return (st >= 1 && st <= 6) || st == 8 || st == 9; }

}  // namespace

int kavrel3VdbeIdxRowid(BtreeCursor *cursor, i64 *pRowid) {
  Mem key;
  kavrel3VdbeMemInit(&key, nullptr);
  i64 nKey = 0;
  int rc = fetchIndexKey(cursor, &key, &nKey);
  if (rc == KAVREL_OK) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(key.bytes);
    u32 st = 0;
    const i64 at = rowidStart(bytes, nKey, &st);
    if (at < 0 || !isIntegerType(st)) {
      rc = KAVREL_CORRUPT;
    } else {
      Mem rowid;
      kavrel3VdbeMemInit(&rowid, nullptr);
      kavrel3VdbeSerialGet(bytes + at, st, &rowid);
      *pRowid = rowid.intValue;
    }
  }
  if (key.ownedBuffer) kavrel3VdbeMemRelease(&key);
  return rc;
}

int kavrel3VdbeIdxKeyCompareUnpacked(VdbeCursor *c, UnpackedRecord *search, int *pResult) {
  BtreeCursor *cursor = c->btreeCursor;
  i64 nCellKey = 0;
  int rc = kavrel3BtreeKeySize(cursor, &nCellKey);
  if (rc != KAVREL_OK) return rc;
  if (nCellKey <= 0) {
    *pResult = 0;
    return KAVREL_OK;
  }
  Mem key;
  kavrel3VdbeMemInit(&key, c->keyInfo->connection);
  rc = fetchIndexKey(cursor, &key, &nCellKey);
  if (rc == KAVREL_OK) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(key.bytes);
    u32 st = 0;
    const i64 withoutRowid = rowidStart(bytes, nCellKey, &st);
    if (withoutRowid < 0) {
      rc = KAVREL_CORRUPT;
    } else {
      *pResult = kavrel3VdbeRecordCompare(static_cast<int>(withoutRowid), bytes, search);
    }
  }
  if (key.ownedBuffer) kavrel3VdbeMemRelease(&key);
  return rc;
}

int kavrel3VdbeIdxKeyCompare(VdbeCursor *c, int nKey, const u8 *pKey, int *pResult) {
  alignas(Mem) char space[200];
  UnpackedRecord *search = kavrel3VdbeRecordUnpack(c->keyInfo, nKey, pKey, space, sizeof space);
  if (!search) return KAVREL_NOMEM;
  const int rc = kavrel3VdbeIdxKeyCompareUnpacked(c, search, pResult);
  kavrel3VdbeDeleteUnpackedRecord(search);
  return rc;
}
