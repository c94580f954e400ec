// The value cell (Mem) that every register, parameter, result column and
// function argument lives in; type affinity; the record format that rows and
// index keys are stored in; key descriptions and key comparison; the built-in
// collating functions.
#ifndef KAVREL_VDBE_VALUE_H
#define KAVREL_VDBE_VALUE_H

#include "util/mem.h"

struct FunctionDef;
struct CollSeq;
struct BtreeCursor;
struct VdbeCursor;

// ---- The value cell -------------------------------------------------------

// kavrel3_value is this record (include/kavrel3.h).
struct Mem {
  union {
    i64 intValue;              // the integer; the zero count of a VAL_ZEROTAIL blob
    FunctionDef *aggregateDef; // with VAL_AGGREGATE: whose context `bytes` holds
  };
  double realValue;
  kavrel3 *connection; // allocator and limits; may be null
  char *bytes;         // text or blob bytes (see the storage flags)
  int length;          // bytes of text or blob, without terminator or zero tail
  u16 flags;           // VAL_* below
  u8 type;             // KAVREL_INTEGER .. KAVREL_NULL as last stored
  u8 encoding;         // KAVREL_UTF8, KAVREL_UTF16LE or KAVREL_UTF16BE
  void (*destructor)(void *); // with VAL_DYNAMIC: releases `bytes`; null: `bytes` is ownedBuffer
  char *ownedBuffer; // heap buffer owned by the cell; survives value changes
};

// Type bits.
#define VAL_NULL 0x0001
#define VAL_TEXT 0x0002
#define VAL_INT 0x0004
#define VAL_REAL 0x0008
#define VAL_BLOB 0x0010
#define VAL_TYPE_MASK 0x001f
// Storage and extra bits.
#define VAL_TERMINATED 0x0020 // two zero bytes follow the text
#define VAL_DYNAMIC 0x0040    // external bytes released through `destructor` (or owned when it is null)
#define VAL_STATIC 0x0080     // external bytes that outlive the cell
#define VAL_EPHEMERAL 0x0100  // external bytes valid until their source changes
#define VAL_AGGREGATE 0x0400  // `bytes` is an aggregate context of `aggregateDef`
#define VAL_ZEROTAIL 0x0800   // blob continues with intValue zero bytes not materialised
#define VAL_STORAGE_MASK (VAL_DYNAMIC | VAL_STATIC | VAL_EPHEMERAL)

// Replaces the five type bits and keeps every other bit.
inline void setTypeFlag(Mem *p, int typeBit) {
  p->flags = static_cast<u16>((p->flags & ~VAL_TYPE_MASK) | typeBit);
}

// Refreshes `type` from the flags: NULL, then integer, real, text, blob (a
// cell with both text and an integer reports integer).
inline void storeTypeInfo(Mem *p) {
  int f = p->flags;
  if (f & VAL_NULL) p->type = KAVREL_NULL;
  else if (f & VAL_INT) p->type = KAVREL_INTEGER;
  else if (f & VAL_REAL) p->type = KAVREL_FLOAT;
  else if (f & VAL_TEXT) p->type = KAVREL_TEXT;
  else p->type = KAVREL_BLOB;
}

// A cell set to NULL for connection db, with no buffer: the starting state of
// register arrays and scratch cells.
inline void kavrel3VdbeMemInit(Mem *p, kavrel3 *db) {
  p->intValue = 0;
  p->realValue = 0.0;
  p->connection = db;
  p->bytes = nullptr;
  p->length = 0;
  p->flags = VAL_NULL;
  p->type = KAVREL_NULL;
  p->encoding = KAVREL_UTF8;
  p->destructor = nullptr;
  p->ownedBuffer = nullptr;
}

// Type affinities as stored in affinity strings.
#define AFFINITY_TEXT 'a'
#define AFFINITY_NONE 'b'
#define AFFINITY_NUMERIC 'c'
#define AFFINITY_INTEGER 'd'
#define AFFINITY_REAL 'e'

// ---- Cell maintenance ------------------------------------------------------
// Unless stated otherwise these return KAVREL_OK or KAVREL_NOMEM. A cell whose
// text or blob bytes were lost to a failed allocation is left NULL.

// Makes ownedBuffer hold at least n bytes (never fewer than 32) and points
// `bytes` at it; with preserve the current `length` bytes survive. Any
// external bytes are released. On failure the cell holds no bytes: a text or
// blob cell becomes NULL, a number keeps its value.
int kavrel3VdbeMemGrow(Mem *p, int n, int preserve);
// Makes text or blob bytes owned by the cell and terminated (zero tail
// materialised first).
int kavrel3VdbeMemMakeWriteable(Mem *p);
inline int kavrel3VdbeMemDynamicify(Mem *p) { return kavrel3VdbeMemMakeWriteable(p); }
// Materialises a zero tail; no-op without VAL_ZEROTAIL.
int kavrel3VdbeMemExpandBlob(Mem *p);
// Writes two zero bytes after text lacking VAL_TERMINATED; no-op otherwise.
int kavrel3VdbeMemNulTerminate(Mem *p);
// Converts text to encoding enc (1, 2 or 3); no-op for non-text cells or text
// already in enc. A cell with encoding 0 (a raw blob) is read as UTF-8.
int kavrel3VdbeChangeEncoding(Mem *p, int enc);
// Converts a text cell to encoding enc, which differs from its own. On failure
// the cell is unchanged. The result is owned by the cell and terminated.
int kavrel3VdbeMemTranslate(Mem *p, u8 enc);
// Drops a leading byte-order mark from UTF-16 text (FF FE: UTF-16LE, FE FF:
// UTF-16BE) and takes the encoding it names; no-op without a mark.
int kavrel3VdbeMemHandleBom(Mem *p);
// Finalizes an aggregate context or hands external bytes to their destructor;
// keeps ownedBuffer. `bytes` must be reset by the caller afterwards.
void kavrel3VdbeMemReleaseExternal(Mem *p);
// ReleaseExternal, then frees ownedBuffer; bytes, ownedBuffer and destructor
// become null. The flags are left for the caller to set.
void kavrel3VdbeMemRelease(Mem *p);
// Runs def's finalizer over the aggregate context held in p; p then holds the
// result. KAVREL_ERROR when the finalizer reported an error (p holds the
// message), else KAVREL_OK. Defined with the function-call context.
int kavrel3VdbeMemFinalize(Mem *p, FunctionDef *def);

// ---- Setters ---------------------------------------------------------------

// Type NULL; buffers and storage bits stay.
void kavrel3VdbeMemSetNull(Mem *p);
// A blob of n zero bytes carried as a count (n < 0 counts as 0).
void kavrel3VdbeMemSetZeroBlob(Mem *p, int n);
void kavrel3VdbeMemSetInt64(Mem *p, i64 value);
// A NaN stores NULL.
void kavrel3VdbeMemSetDouble(Mem *p, double value);
// Text (enc 1..3) or blob (enc 0) of n bytes at z; n < 0 means up to the
// terminator (a zero byte for UTF-8, a zero 16-bit unit otherwise). xDel:
// KAVREL_STATIC uses z in place for the cell's life, KAVREL_TRANSIENT copies
// now, anything else takes z over and calls xDel(z) on release. z null stores
// NULL. UTF-16 text loses a leading byte-order mark. On failure (KAVREL_NOMEM)
// the cell is NULL, and bytes handed over with xDel have been given to it.
int kavrel3VdbeMemSetStr(Mem *p, const char *z, int n, u8 enc, void (*xDel)(void *));

// ---- Conversions -----------------------------------------------------------

// Renders an integer ("%lld") or real ("%!.15g") cell without text as text in
// enc; the number bits stay. REQUIRES: p has VAL_INT or VAL_REAL, no text.
int kavrel3VdbeMemStringify(Mem *p, int enc);
// The cell read as an integer / real (text and blobs are parsed; NULL and
// failures give 0). A text or blob cell gains VAL_TEXT and becomes UTF-8.
i64 kavrel3VdbeIntValue(Mem *p);
double kavrel3VdbeRealValue(Mem *p);
// For a real cell: adds VAL_INT when the real is exactly an integer.
void kavrel3VdbeIntegerAffinity(Mem *p);
// Convert the cell to integer / real / the number its text spells (integer
// when it is exactly one). Return KAVREL_OK.
int kavrel3VdbeMemIntegerify(Mem *p);
int kavrel3VdbeMemRealify(Mem *p);
int kavrel3VdbeMemNumerify(Mem *p);
// Numeric affinity alone: a text cell that spells a number becomes that
// integer or real (the text is dropped); anything else is unchanged.
void kavrel3VdbeApplyNumericAffinity(Mem *p);
// Applies an affinity letter ('a'..'e'; anything else above 'b' is numeric);
// enc is the encoding text affinity renders numbers in.
void kavrel3ValueApplyAffinity(Mem *p, char affinity, u8 enc);

// ---- Copies ----------------------------------------------------------------

// to shares from's bytes; srcType (VAL_STATIC or VAL_EPHEMERAL) says how long
// they stay valid when from owns them. to's own buffer is kept.
void kavrel3VdbeMemShallowCopy(Mem *to, const Mem *from, int srcType);
// to gets a private copy of from (static bytes are shared).
int kavrel3VdbeMemCopy(Mem *to, const Mem *from);
// to takes everything over, buffer included; from becomes NULL without buffer.
void kavrel3VdbeMemMove(Mem *to, Mem *from);

// ---- Checks and comparison -------------------------------------------------

// True when a text or blob (zero tail counted) exceeds the connection's
// length limit.
int kavrel3VdbeMemTooBig(const Mem *p);
// Total order NULL < numbers < text < blob: negative, zero or positive.
// Texts are compared by coll when given (converting them to its encoding and
// back), else byte-wise. May allocate during conversion; a failed conversion
// compares as empty text.
int kavrel3MemCompare(Mem *left, Mem *right, const CollSeq *coll);

// ---- Free-standing values --------------------------------------------------

// A heap cell set to NULL; null when out of memory. Freed with kavrel3ValueFree.
kavrel3_value *kavrel3ValueNew(kavrel3 *db);
void kavrel3ValueFree(kavrel3_value *v);
void kavrel3ValueSetStr(kavrel3_value *v, int n, const void *z, u8 enc, void (*xDel)(void *));
// The value as terminated text in enc (KAVREL_UTF16_ALIGNED may be added to ask
// for an even address); null for NULL, for a missing value or when memory ran
// out. The bytes belong to the value and last until it changes.
const void *kavrel3ValueText(kavrel3_value *v, u8 enc);
// Byte count of the value as text in enc (a blob: its own length).
int kavrel3ValueBytes(kavrel3_value *v, u8 enc);
// Still to come with the parse tree: kavrel3ValueFromExpr.

// Points p at amount bytes of the current entry's key (fromKey) or data from
// offset: in place on the page (VAL_BLOB | VAL_EPHEMERAL, valid while the
// cursor stays put) when they lie there and p does not own its bytes as
// VAL_DYNAMIC, else copied into p's own buffer (VAL_BLOB | VAL_DYNAMIC |
// VAL_TERMINATED, encoding 0). length is amount. KAVREL_OK, KAVREL_NOMEM, or
// the B-tree's read error (p is then released and NULL). REQUIRES: the range
// lies within the entry (the B-tree answers KAVREL_ERROR otherwise).
int kavrel3VdbeMemFromBtree(BtreeCursor *cursor, int offset, int amount, int fromKey, Mem *p);

// ---- Collating sequences ---------------------------------------------------

// Kinds the optimizer recognises.
#define KAVREL_COLL_USER 0
#define KAVREL_COLL_BINARY 1
#define KAVREL_COLL_NOCASE 2

// One collating sequence in one encoding (registered in triples, one per
// encoding, by the connection's registry).
struct CollSeq {
  char *name;     // shared by the triple
  u8 encoding;    // 1..3, possibly with KAVREL_UTF16_ALIGNED
  u8 kind;        // KAVREL_COLL_*
  void *userData;
  int (*compare)(void *, int, const void *, int, const void *); // none: not in this encoding
  void (*destroy)(void *);
};

// "BINARY" (padFlag null) and "RTRIM" (padFlag non-null: trailing spaces are
// ignored): byte-wise, then the shorter first.
int binCollFunc(void *padFlag, int n1, const void *z1, int n2, const void *z2);
// "NOCASE": ASCII case folded, then the shorter first.
int nocaseCollatingFunc(void *unused, int n1, const void *z1, int n2, const void *z2);

// ---- Keys ------------------------------------------------------------------

// Description of an index key or sort key. Allocated in one block with
// fieldCount collation pointers (collations[] trails the record).
struct KeyInfo {
  kavrel3 *connection;
  u8 encoding;        // encoding given to decoded text fields
  u8 searchKeyBumped; // equal on all compared fields: stored key counts as smaller
  u8 prefixIsEqual;   // stored key with extra fields still counts as equal
  int fieldCount;
  u8 *descending;     // fieldCount sort-order bytes, or null for all ascending
  CollSeq *collations[1]; // fieldCount entries; null means binary
};

// A decoded record used as a search key. values[] has room for the key
// description's fieldCount + 1 cells.
struct UnpackedRecord {
  KeyInfo *keyInfo;
  u16 fieldCount;    // cells decoded
  u8 ownsMemory;     // allocated by the decoder; freed with the record
  u8 releaseValues;  // cells must be released when the record is deleted
  Mem *values;
};

// ---- Record format ---------------------------------------------------------

// Serial type of a value under file format fileFormat (0 and 1 take no body
// from format 4 on).
u32 kavrel3VdbeSerialType(const Mem *p, int fileFormat);
// Body size of a serial type.
int kavrel3VdbeSerialTypeLen(u32 serialType);
// Writes p's body into buf (nBuf bytes of room); a zero tail is written only
// as far as nBuf reaches. Returns the bytes written.
int kavrel3VdbeSerialPut(unsigned char *buf, int nBuf, const Mem *p, int fileFormat);
// Decodes a body of serialType from buf into p, text and blobs pointing into
// buf (VAL_EPHEMERAL). Returns the body size. REQUIRES: p holds no external
// bytes; its encoding and connection are already set; buf holds the body.
int kavrel3VdbeSerialGet(const unsigned char *buf, u32 serialType, Mem *p);

// Builds the record of the n cells at fields into out (a blob owned by out,
// trailing zero blobs left out as a VAL_ZEROTAIL count). affinity, when not
// null, holds n letters applied to the cells first (numbers rendered in enc).
// KAVREL_OK, KAVREL_NOMEM, or KAVREL_TOOBIG when a field or the record exceeds
// the connection's length limit (out is then unchanged).
// REQUIRES: out is not one of the n cells.
int kavrel3VdbeRecordMake(Mem *fields, int n, const char *affinity, u8 enc, int fileFormat,
                          Mem *out);

// Decodes the nKey-byte record pKey for searching, into space (spaceSize
// bytes, any alignment) when it fits, else into a fresh allocation. Text and
// blob cells point into pKey. Decoding stops at the first field whose body
// lies beyond nKey. Null when out of memory. Release with
// kavrel3VdbeDeleteUnpackedRecord.
UnpackedRecord *kavrel3VdbeRecordUnpack(KeyInfo *keyInfo, int nKey, const void *pKey,
                                        void *space, int spaceSize);
void kavrel3VdbeDeleteUnpackedRecord(UnpackedRecord *r);
// Compares the stored nKey-byte record pKey with a search key: negative, zero
// or positive as the stored key is smaller, equal or larger (sort orders,
// collations, searchKeyBumped and prefixIsEqual of the key description apply).
int kavrel3VdbeRecordCompare(int nKey, const void *pKey, UnpackedRecord *search);
// The three above, as the routines an index cursor of the B-tree is handed.
struct BtreeKeyCompare;
extern const BtreeKeyCompare kavrel3VdbeKeyCompare;
// Body size of the rowid that ends an index key of nKey bytes, or -1 when the
// header is malformed.
int kavrel3VdbeIdxRowidLen(const unsigned char *key, int nKey);
// The rowid that ends the index entry under cursor. KAVREL_OK with *pRowid
// set; KAVREL_CORRUPT for an empty or malformed entry, or one whose last
// field is not an integer; KAVREL_NOMEM; a B-tree read error.
int kavrel3VdbeIdxRowid(BtreeCursor *cursor, i64 *pRowid);
// Compares the index entry under the interpreter cursor c, without its
// trailing rowid, with the nKey-byte record pKey, under c's key description
// (its searchKeyBumped and prefixIsEqual apply): *pResult < 0, 0 or > 0 as
// the entry is smaller, equal or larger. An empty entry compares equal.
// KAVREL_OK; KAVREL_CORRUPT (malformed entry); KAVREL_NOMEM; a B-tree read
// error. REQUIRES: c has a B-tree cursor positioned on an entry and a KeyInfo.
int kavrel3VdbeIdxKeyCompare(VdbeCursor *c, int nKey, const u8 *pKey, int *pResult);
// The same against a search key already unpacked (with c's key description).
int kavrel3VdbeIdxKeyCompareUnpacked(VdbeCursor *c, UnpackedRecord *search, int *pResult);

#endif
