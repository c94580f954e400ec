// Cursor records of a running program and the three cursor algorithms too
// long to sit inside the main loop: the deferred seek, column decoding with
// the per-cursor record-header cache, and new-rowid selection.
#include "vdbe/vdbecursor.h"

#include <cassert>
#include <climits>
#include <cstring>

#include "btree/btree.h"
#include "util/util.h"

namespace {

constexpr size_t round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Reads a varint that must end before `avail` bytes; its length, or 0 when it
// runs past them (a truncated or damaged header). Serial types of numbers
// and short strings take one byte: that case stays inline.
inline int getVarint32Within(const u8 *p, i64 avail, u32 *v) {
  if (avail > 0 && p[0] < 0x80) {
    *v = p[0];
    return 1;
  }
  if (avail >= KAVREL_MAX_VARINT) return kavrel3GetVarint32(p, v);
  for (i64 i = 0; i < avail; i++) {
    if (!(p[i] & 0x80)) return kavrel3GetVarint32(p, v);
  }
  return 0;
}

// Body bytes of a serial type, as kavrel3VdbeSerialTypeLen, inline for the
// header walk that runs for every row.
constexpr u8 kFixedBodies[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
constexpr u32 bodyBytes(u32 serialType) {
  return serialType >= 12 ? (serialType - 12) / 2 : kFixedBodies[serialType];
}

// Body bytes of every serial type that fits one header byte: the walk's
// usual case is then a single load.
struct OneByteBodies {
  u8 bytes[0x80];
  constexpr OneByteBodies() : bytes() {
    for (u32 t = 0; t < 0x80; t++) bytes[t] = static_cast<u8>(bodyBytes(t));
  }
};
constexpr OneByteBodies kOneByteBodies;

// Walks the header bytes [header, header + headerSize) of a row of `payload`
// bytes, whose size varint takes sizeBytes, into the cursor's cache.
// KAVREL_OK or KAVREL_CORRUPT (a serial type running past the header, or
// bodies past the row).
[[gnu::always_inline]] inline int walkHeader(VdbeCursor *c, const u8 *header, int sizeBytes,
                                             u32 headerSize, u32 payload) {
  const u8 *at = header + sizeBytes;
  const u8 *end = header + headerSize;
  u64 offset = headerSize;
  u32 *types = c->fieldTypes;
  u32 *offsets = c->fieldOffsets;
  const int fieldCount = c->fieldCount;
  int i = 0;
  for (; i < fieldCount && at < end; i++) {
    u32 type = *at;
    types[i] = type;
    offsets[i] = static_cast<u32>(offset);
    if (type < 0x80) {
      at++;
      offset += kOneByteBodies.bytes[type];
    } else {
      u32 wide;
      const int n = getVarint32Within(at, end - at, &wide);
      if (n == 0) return KAVREL_CORRUPT;
      at += n;
      types[i] = wide;
      offset += bodyBytes(wide);
    }
  }
  // Offsets only grow, and fewer than 2^24 bodies of under 2^31 bytes
  // cannot wrap 64 bits: checking the end alone finds any body past the row.
  // The cache is not marked valid on failure, so the offsets stored on the
  // way do no harm.
  if (offset > payload) return KAVREL_CORRUPT;
  // Fields of a row written before the table had them.
  for (; i < fieldCount; i++) {
    types[i] = 0;
    offsets[i] = 0;
  }
  return KAVREL_OK;
}

// The header cache for a row whose header (perhaps even its size) does not
// lie wholly on the page: exactly the header bytes are read through the
// tree. sizeBytes / headerSize are what the page showed (sizeBytes 0: the
// size itself is cut off). Kept out of line: such rows are rare.
[[gnu::noinline]] int cacheSpilledHeader(Vdbe *p, VdbeCursor *c, u32 payload, i64 avail,
                                         int sizeBytes, u32 headerSize) {
  BtreeCursor *bc = c->btreeCursor;
  int rc = KAVREL_OK;
  Mem scratch;
  kavrel3VdbeMemInit(&scratch, p->connection);
  if (sizeBytes == 0 && avail < payload) {
    const int want = payload < KAVREL_MAX_VARINT ? static_cast<int>(payload) : KAVREL_MAX_VARINT;
    rc = kavrel3VdbeMemFromBtree(bc, 0, want, c->isIndex, &scratch);
    if (rc == KAVREL_OK) {
      sizeBytes = getVarint32Within(reinterpret_cast<const u8 *>(scratch.bytes), want, &headerSize);
    }
  }
  if (rc == KAVREL_OK &&
      (sizeBytes == 0 || headerSize < static_cast<u32>(sizeBytes) || headerSize > payload)) {
    rc = KAVREL_CORRUPT;
  }
  if (rc == KAVREL_OK) {
    rc = kavrel3VdbeMemFromBtree(bc, 0, static_cast<int>(headerSize), c->isIndex, &scratch);
  }
  if (rc == KAVREL_OK) {
    rc = walkHeader(c, reinterpret_cast<const u8 *>(scratch.bytes), sizeBytes, headerSize, payload);
  }
  if (scratch.ownedBuffer) kavrel3VdbeMemRelease(&scratch);
  return rc;
}

// The key (index) or data (table) bytes of the cursor's entry that lie on
// its page, and their count; null unless the cursor is on an entry.
inline const u8 *fetchLocal(VdbeCursor *c, int *amount) {
  return static_cast<const u8 *>(c->isIndex ? kavrel3BtreeKeyFetch(c->btreeCursor, amount)
                                            : kavrel3BtreeDataFetch(c->btreeCursor, amount));
}

// Fills the cursor's header cache for its current row of `payload` bytes,
// of which the first `avail` are at `data` (all of them for a pseudo-table's
// row); rowBytes is the row when all of it lies there. KAVREL_OK,
// KAVREL_CORRUPT, KAVREL_NOMEM or a B-tree error; the cache is left stale on
// failure.
// Inlined into its one caller, Column, where it runs once per row.
[[gnu::always_inline]] inline int cacheRecordHeader(Vdbe *p, VdbeCursor *c, u32 payload,
                                                    const u8 *data, i64 avail) {
  c->cacheStatus = CACHE_STALE;
  if (!data) avail = 0;
  c->rowBytes = !c->pseudoTable && avail >= payload ? data : nullptr;

  int rc = KAVREL_OK;
  u32 headerSize = 0;
  int sizeBytes = getVarint32Within(data, avail < payload ? avail : payload, &headerSize);
  if (sizeBytes != 0 && headerSize <= avail) {
    // The usual case: the whole header is on the page.
    if (headerSize < static_cast<u32>(sizeBytes) || headerSize > payload) return KAVREL_CORRUPT;
    rc = walkHeader(c, data, sizeBytes, headerSize, payload);
  } else {
    rc = cacheSpilledHeader(p, c, payload, avail, sizeBytes, headerSize);
  }
  if (rc != KAVREL_OK) return rc;
  c->payloadSize = static_cast<int>(payload);
  // A pseudo-table's row can change without the cursor moving.
  c->cacheStatus = c->pseudoTable ? CACHE_STALE : p->cacheGeneration;
  return KAVREL_OK;
}

// Field `type` at `offset` of a row that spills off the page, into out: only
// the field's own bytes are read, into out's own buffer when they are not
// on the page either. Kept out of line: rows of most tables fit a page.
[[gnu::noinline]] int readSpilledField(VdbeCursor *c, u32 offset, u32 type, Mem *out) {
  Mem scratch;
  kavrel3VdbeMemInit(&scratch, out->connection);
  scratch.ownedBuffer = out->ownedBuffer;
  out->ownedBuffer = nullptr;
  out->bytes = nullptr;
  const int rc = kavrel3VdbeMemFromBtree(c->btreeCursor, static_cast<int>(offset),
                                         static_cast<int>(bodyBytes(type)), c->isIndex, &scratch);
  out->ownedBuffer = scratch.ownedBuffer;
  if (rc != KAVREL_OK) return rc;
  kavrel3VdbeSerialGet(reinterpret_cast<const u8 *>(scratch.bytes), type, out);
  if ((out->flags & (VAL_TEXT | VAL_BLOB)) && scratch.bytes == scratch.ownedBuffer) {
    // Read into the buffer the register owns: no copy is needed.
    out->flags = static_cast<u16>((out->flags & ~(VAL_EPHEMERAL | VAL_STATIC)) | VAL_TERMINATED);
  }
  return KAVREL_OK;
}

}  // namespace

VdbeCursor *kavrel3VdbeAllocateCursor(Vdbe *p, int iCur, const VdbeOp *hint, int iDb,
                                      bool withBtreeCursor) {
  assert(iCur >= 0 && iCur < p->cursorCount);
  Mem *home = &p->registers[p->registerCount - iCur];
  if (p->cursors[iCur]) {
    kavrel3VdbeFreeCursor(p, p->cursors[iCur]);
    p->cursors[iCur] = nullptr;
  }
  int fields = 0;
  if (hint && (hint->opcode == OP_SetNumColumns || hint->opcode == OP_OpenEphemeral))
    fields = hint->p2;
  assert(fields >= 0 && fields < (1 << 24));
  if (fields < 0) fields = 0;
  // One block: the record, the 2 x fields cache words, the B-tree cursor.
  const size_t recordBytes = round8(sizeof(VdbeCursor));
  const size_t cacheBytes = round8(2 * sizeof(u32) * static_cast<size_t>(fields));
  const size_t total = recordBytes + cacheBytes +
                       (withBtreeCursor ? static_cast<size_t>(kavrel3BtreeCursorSize()) : 0);
  if (kavrel3VdbeMemGrow(home, static_cast<int>(total), 0) != KAVREL_OK) return nullptr;
  home->flags = VAL_NULL;
  char *block = home->bytes;
  std::memset(block, 0, total);
  auto *c = reinterpret_cast<VdbeCursor *>(block);
  c->databaseIndex = iDb;
  c->fieldCount = fields;
  if (fields) {
    c->fieldTypes = reinterpret_cast<u32 *>(block + recordBytes);
    c->fieldOffsets = c->fieldTypes + fields;
  }
  if (withBtreeCursor)
    c->btreeCursor = reinterpret_cast<BtreeCursor *>(block + recordBytes + cacheBytes);
  c->bumpFlag = &c->spareBump;
  p->cursors[iCur] = c;
  return c;
}

int kavrel3VdbeCursorMoveto(VdbeCursor *c) {
  if (!c->deferredSeek) return KAVREL_OK;
  assert(c->btreeCursor && c->isTable);
  int res = 0;
  int rc = kavrel3BtreeMoveto(c->btreeCursor, nullptr, nullptr, c->seekTarget, 0, &res);
  if (rc != KAVREL_OK) return rc;
  *c->bumpFlag = 0;
  c->lastRowid = c->seekTarget;
  c->rowidValid = res == 0;
  if (res < 0) {
    rc = kavrel3BtreeNext(c->btreeCursor, &res);
    if (rc != KAVREL_OK) return rc;
  }
  c->deferredSeek = 0;
  c->cacheStatus = CACHE_STALE;
  return KAVREL_OK;
}

int kavrel3VdbeColumn(Vdbe *p, const VdbeOp *op, u8 enc) {
  kavrel3 *db = p->connection;
  assert(op->p1 >= 0 && op->p1 < p->cursorCount);
  assert(op->p3 > 0 && op->p3 <= p->registerCount);
  Mem *out = &p->registers[op->p3];
  VdbeCursor *c = p->cursors[op->p1];
  const int column = op->p2;
  if (out->flags & (VAL_DYNAMIC | VAL_AGGREGATE)) kavrel3VdbeMemReleaseExternal(out);
  out->flags = VAL_NULL;
  assert(c);

  BtreeCursor *bc = c->btreeCursor;
  i64 payload = 0;
  const u8 *record = nullptr;  // the whole row, when it is in memory
  const u8 *local = nullptr;   // the part of the row on the cursor's page
  int localBytes = 0;
  bool cached = false;
  if (bc) {
    int rc = c->deferredSeek ? kavrel3VdbeCursorMoveto(c) : KAVREL_OK;
    if (rc != KAVREL_OK) return rc;
    if (c->nullRow) {
      payload = 0;
    } else if (c->cacheStatus == p->cacheGeneration) {
      payload = c->payloadSize;
      record = c->rowBytes;
      cached = true;
    } else {
      // Fetching the local bytes parses the entry, whose cell then tells the
      // payload size without a second call into the tree. A cursor whose
      // position was saved fetches nothing until the size call restores it.
      local = fetchLocal(c, &localBytes);
      if (!local) {
        if (c->isIndex) {
          rc = kavrel3BtreeKeySize(bc, &payload);
        } else {
          u32 size = 0;
          rc = kavrel3BtreeDataSize(bc, &size);
          payload = size;
        }
        if (rc != KAVREL_OK) return rc;
        local = fetchLocal(c, &localBytes);
      } else {
        payload = c->isIndex ? bc->cell.key : static_cast<i64>(bc->cell.dataBytes);
#ifndef NDEBUG
        i64 keySize = 0;
        u32 dataSize = 0;
        if (c->isIndex) {
          assert(kavrel3BtreeKeySize(bc, &keySize) == KAVREL_OK && keySize == payload);
        } else {
          assert(kavrel3BtreeDataSize(bc, &dataSize) == KAVREL_OK && dataSize == payload);
        }
#endif
      }
    }
  } else if (c->pseudoTable && !c->nullRow) {
    payload = c->pseudoDataLength;
    record = reinterpret_cast<const u8 *>(c->pseudoData);
  }
  if (payload == 0) return KAVREL_OK;
  if (payload < 0) return KAVREL_CORRUPT;
  if (payload > db->limits[KAVREL_LIMIT_LENGTH]) return KAVREL_TOOBIG;

  if (!cached) {
    const int rc = cacheRecordHeader(p, c, static_cast<u32>(payload), record ? record : local,
                                     record ? payload : localBytes);
    if (rc != KAVREL_OK) return rc;
    if (!record) record = c->rowBytes;
  }
  // Programs name only the fields their SetNumColumns announced.
  assert(column >= 0 && column < c->fieldCount);
  if (column < 0 || column >= c->fieldCount) return KAVREL_INTERNAL;

  const u32 offset = c->fieldOffsets[column];
  if (offset != 0) {
    const u32 type = c->fieldTypes[column];
    out->encoding = enc;
    if (record) {
      kavrel3VdbeSerialGet(record + offset, type, out);
    } else {
      const int rc = readSpilledField(c, offset, type, out);
      if (rc != KAVREL_OK) return rc;
    }
  } else if (op->p4Kind == OPND_MEM) {
    kavrel3VdbeMemShallowCopy(out, op->p4.mem, VAL_STATIC);
  }
  // The register must not refer into a page or into the default's cell.
  if ((out->flags & (VAL_TEXT | VAL_BLOB)) && kavrel3VdbeMemMakeWriteable(out) != KAVREL_OK) {
    return KAVREL_NOMEM;
  }
  return KAVREL_OK;
}

int kavrel3VdbeNewRowid(Vdbe *p, VdbeCursor *c, Mem *autoincMax, i64 *pRowid) {
  kavrel3 *db = p->connection;
  BtreeCursor *bc = c->btreeCursor;
  i64 v = 0;
  int rc = KAVREL_OK;
  if (bc) {
    // The flags were checked against the cursor's kind when it was opened.
    if (!c->isTable) return KAVREL_CORRUPT;
    if (!c->randomRowids) {
      if (c->nextRowidValid) {
        v = c->nextRowid;
      } else {
        int empty = 0;
        rc = kavrel3BtreeLast(bc, &empty);
        if (rc != KAVREL_OK) return rc;
        if (empty) {
          v = 1;
        } else {
          rc = kavrel3BtreeKeySize(bc, &v);
          if (rc != KAVREL_OK) return rc;
          if (v == VDBE_MAX_ROWID) {
            c->randomRowids = 1;
          } else {
            v++;
          }
        }
      }
      if (autoincMax) {
        kavrel3VdbeMemIntegerify(autoincMax);
        if (autoincMax->intValue == VDBE_MAX_ROWID || c->randomRowids) return KAVREL_FULL;
        if (v < autoincMax->intValue + 1) v = autoincMax->intValue + 1;
        autoincMax->intValue = v;
      }
      if (v < VDBE_MAX_ROWID && v >= 0) {
        c->nextRowidValid = 1;
        c->nextRowid = v + 1;
      } else {
        c->nextRowidValid = 0;
      }
    }
    if (c->randomRowids) {
      // Small candidates first, so that rowids stay short while the space is
      // sparse; then the whole 64-bit range.
      v = db->priorRowid;
      int res = 0;
      int tries = 0;
      bool first = true;
      while (tries < 100) {
        if (first && (v & 0xffffff) == v) {
          v++;
        } else {
          kavrel3_randomness(sizeof v, &v);
          if (tries < 5) v &= 0xffffff;
        }
        first = false;
        if (v == 0) continue;
        tries++;
        rc = kavrel3BtreeMoveto(bc, nullptr, nullptr, v, 0, &res);
        if (rc != KAVREL_OK || res != 0) break;
      }
      db->priorRowid = v;
      if (rc != KAVREL_OK) return rc;
      if (res == 0) return KAVREL_FULL;
    }
  }
  c->rowidValid = 0;
  c->deferredSeek = 0;
  c->cacheStatus = CACHE_STALE;
  *pRowid = v;
  return KAVREL_OK;
}
