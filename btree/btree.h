// The B-tree layer: the database file format, the table and index B-trees
// stored in it, cursors over them, and the handles and transactions through
// which the interpreter reaches a file. Byte layouts are drawn in README.md.
#ifndef KAVREL_BTREE_BTREE_H
#define KAVREL_BTREE_BTREE_H

#include "pager/pager.h"

struct KeyInfo;         // an index's key description, opaque here
struct UnpackedRecord;  // a search key decoded from a key record, opaque here
struct TableLock; // private to the B-tree layer
struct Btree;
struct BtreeCursor;

// ---- The connection, as the B-tree sees it ------------------------------------
// A handle remembers the connection using it but never reads the record: the
// connection layer (main/conn_access.cpp) answers these. db is not null.

kavrel3_vfs *kavrel3DbVfs(kavrel3 *db);
// True while db reads uncommitted data of a shared cache.
int kavrel3DbReadUncommitted(kavrel3 *db);
// Records that db has a handle on a shared cache.
void kavrel3DbNoteSharedCache(kavrel3 *db);
BusyHandler *kavrel3DbBusyHandler(kavrel3 *db);
// The database entries of db ("main", "temp", then attached ones) and the
// B-tree of entry i (null when that file is not open).
int kavrel3DbCount(kavrel3 *db);
Btree *kavrel3DbBtree(kavrel3 *db, int i);

// ---- Constants of the format ------------------------------------------------

// Page flags (byte 0 of every B-tree page header).
#define PAGEFLAG_INTEGER_KEY 0x01    // keys are 64-bit integers in the cell header
#define PAGEFLAG_NO_DATA 0x02        // cells hold only a key (index trees)
#define PAGEFLAG_DATA_ON_LEAVES 0x04 // interior cells hold only child + integer key
#define PAGEFLAG_LEAF 0x08           // no children

// Flags for kavrel3BtreeCreateTable (LEAF is added by the B-tree).
#define BTREE_INTKEY (PAGEFLAG_INTEGER_KEY | PAGEFLAG_DATA_ON_LEAVES) // tables: 5
#define BTREE_ZERODATA PAGEFLAG_NO_DATA                             // indexes: 2

// Transaction states of a Btree and of its BtreeShared.
#define BTREE_TXN_NONE 0
#define BTREE_TXN_READ 1
#define BTREE_TXN_WRITE 2

// Open flags of kavrel3BtreeOpen (handed to the pager as its flags).
#define BTREE_FLAG_NO_JOURNAL 1
#define BTREE_FLAG_NO_READ_LOCK 2

// Results of kavrel3BtreeGetAutoVacuum, arguments of SetAutoVacuum.
#define BTREE_AUTOVACUUM_NONE 0
#define BTREE_AUTOVACUUM_FULL 1
#define BTREE_AUTOVACUUM_INCR 2

// Pointer-map entry types.
#define PTRMAP_ROOT 1
#define PTRMAP_FREE 2
#define PTRMAP_OVERFLOW_FIRST 3
#define PTRMAP_OVERFLOW_NEXT 4
#define PTRMAP_CHILD 5

// Cursor states (BtreeCursor::state).
#define CURSOR_STATE_INVALID 0
#define CURSOR_STATE_VALID 1
#define CURSOR_STATE_NEEDS_SEEK 2
#define CURSOR_STATE_FAULT 3

// Table-lock levels.
#define TABLE_LOCK_READ 1
#define TABLE_LOCK_WRITE 2

// Cells that may wait in a page between an insertion and its balancing.
#define BTREE_OVERFLOW_SLOTS 5
// Deepest path a cursor follows from a root to a leaf. A well-formed file of
// 2^31 pages of the smallest size stays far below it; a deeper path means
// the tree cycles.
#define BTREE_MAX_DEPTH 20

// ---- Records ------------------------------------------------------------------

// The result of parsing one cell (kavrel3BtreeParseCellPtr).
struct ParsedCell {
  u8 *cellStart;             // first byte of the cell
  i64 key;                   // the integer key, or the key size in bytes
  u32 dataBytes;             // data size (0 on pages whose cells carry no data)
  u32 payloadBytes;          // P: integer-key pages data only, else key + data
  u16 headerBytes;           // H: bytes before the payload
  u16 localBytes;            // L: payload bytes stored in the cell
  u16 overflowPointerOffset; // offset in the cell of the overflow pointer, 0: none
  u16 cellBytes;             // bytes the cell occupies on the page
};
// The interpreter's name for the same record.
using CellInfo = ParsedCell;

struct BtreeShared;

// A cell waiting to be inserted before cell `index` of its page.
struct BtreeOverflowCell {
  u8 *cell;
  u16 index;
};

// Decoded form of one B-tree page, living in the pager's client area of the
// page, so it exists exactly as long as the cached page. Valid only while the
// pager page is referenced.
struct BtreePage {
  u8 isInitialized;    // the fields below reflect the content
  u8 cellIndexShifted; // cells moved since the children's indexInParent were set
  u8 overflowCount;    // cells in overflowCells (0..5)
  u8 hasIntKeys;
  u8 isLeaf;
  u8 keysOnly;     // PAGEFLAG_NO_DATA
  u8 dataOnLeaves; // PAGEFLAG_DATA_ON_LEAVES
  u8 cellHasData;
  u8 headerOffset;     // 100 on page 1, else 0
  u8 childPointerSize; // 0 on leaves, 4 on interior pages
  u16 maxLocal, minLocal;
  u16 cellPointerOffset;
  u16 indexInParent; // the parent's cell count for the right-most child
  // Free space: unallocated gap + free blocks + fragments. Kept signed so that
  // a damaged header (content start inside the pointer array) cannot wrap it.
  int freeBytes;
  u16 cellCount; // cells on the page, overflowCells not counted
  BtreeOverflowCell overflowCells[BTREE_OVERFLOW_SLOTS];
  BtreeShared *shared;
  u8 *data; // the page content (the pager page's data)
  PagerPage *pagerPage;
  Pgno pageNumber;
  BtreePage *parent; // holds a reference on the parent's pager page
};

// One per open database file; shared by the connections that share the file.
struct BtreeShared {
  Pager *pager;
  kavrel3 *connection; // the connection using the file now (set on every entry)
  struct BtreeCursor *cursors;
  BtreePage *firstPage; // page 1 while held; null otherwise
  u8 inStatement;
  u8 isReadOnly;
  u8 maxPayloadFraction, minPayloadFraction, minLeafPayloadFraction;
  u8 pageSizeLocked;
  u8 autoVacuumOn;
  u8 incrementalVacuumOn;
  u32 vacuumEnd;
  u16 pageBytes;   // the page size is at most 32768, so 16 bits hold it
  u16 usableBytes; // U
  int maxLocalPayload, minLocalPayload;
  int maxLeafPayload, minLeafPayload;
  u8 transactionState;
  int transactionCount;
  void *schema;
  void (*freeSchema)(void *);
  kavrel3_mutex *mutex;
  BusyHandler busyRecord;
  int shareCount;
  BtreeShared *nextShared;
  TableLock *tableLocks;
  struct Btree *exclusiveOwner;
  u8 *cellScratch; // pageBytes - 8 bytes, allocated on first use
};

// One connection's handle on a BtreeShared.
struct Btree {
  kavrel3 *connection;
  BtreeShared *shared;
  u8 transactionState;
  u8 isSharable;
  u8 isLocked; // holds shared->mutex
  int enterCount;
  Btree *nextSharable, *prevSharable; // ordered by BtreeShared address
};

// The order of an index tree's keys is not the B-tree's to know: a cursor on
// an index is handed these routines (the interpreter's record format,
// kavrel3VdbeKeyCompare) together with the index's KeyInfo, and compares
// every key through them.
struct BtreeKeyCompare {
  // Decodes the nKey-byte key record pKey into a search key, in space
  // (spaceSize bytes) when it fits; null when out of memory.
  UnpackedRecord *(*unpack)(KeyInfo *keyInfo, int nKey, const void *pKey, void *space, int spaceSize);
  // Releases what unpack returned.
  void (*release)(UnpackedRecord *r);
  // Negative, zero or positive as the stored nKey-byte key pKey is smaller
  // than, equal to or larger than search.
  int (*compare)(int nKey, const void *pKey, UnpackedRecord *search);
};

// A cursor over one tree. The caller provides kavrel3BtreeCursorSize() bytes;
// the B-tree fills and links them.
struct BtreeCursor {
  Btree *btree;
  BtreeShared *shared;
  BtreeCursor *next, *prev;
  KeyInfo *keyInfo; // null for table trees
  const BtreeKeyCompare *keyCompare; // set with keyInfo
  Pgno rootPage;
  BtreePage *page; // referenced; the path to the root hangs off `parent`
  int cellIndex;
  ParsedCell cell; // valid when cell.cellBytes != 0
  u8 isWritable;
  u8 atLast;
  u8 keyValid;
  u8 state; // CURSOR_STATE_*
  void *savedKey;
  i64 savedKeyLength; // tables: the saved integer key
  int skipStep;       // FAULT: the error code
  u8 isBlobHandle;
  Pgno *overflowPageCache; // blob cursors; 0 entries are not yet known
  int overflowCacheCount;  // entries in overflowPageCache
  int depth;               // pages between `page` and the root
  // Cell index taken in each ancestor on the way down (pathIndex[d] for the
  // page at depth d). Kept in the cursor so that another cursor entering the
  // same page through a different cell of a damaged tree cannot redirect it.
  u16 pathIndex[BTREE_MAX_DEPTH];
};

// ---- Handles, transactions, format settings ---------------------------------
// Every call below that touches the shared record enters its mutex and sets
// shared->connection, unless it says otherwise.

// Opens the database file zFilename (null or "": temporary file; ":memory:":
// in-memory database) for connection db (may be null: then the default OS
// interface is used and no busy handler runs). flags: BTREE_FLAG_*; vfsFlags:
// KAVREL_OPEN_* for the file. With shared cache enabled, a named file already
// open in this process shares its BtreeShared. Results: KAVREL_OK (*ppBtree
// owned by the caller, freed by kavrel3BtreeClose), KAVREL_NOMEM, or the
// pager's open error; on failure *ppBtree is null.
int kavrel3BtreeOpen(const char *zFilename, kavrel3 *db, Btree **ppBtree, int flags, int vfsFlags);
// Closes every cursor of this handle, rolls its transaction back, drops the
// shared record when no other handle uses it, frees the handle. KAVREL_OK.
int kavrel3BtreeClose(Btree *p);

// Forwarders to the pager.
int kavrel3BtreeSetCacheSize(Btree *p, int pages);
int kavrel3BtreeSetSafetyLevel(Btree *p, int level, int fullSync);
int kavrel3BtreeSyncDisabled(Btree *p);
int kavrel3BtreeMaxPageCount(Btree *p, int limit);
const char *kavrel3BtreeGetFilename(Btree *p);
const char *kavrel3BtreeGetDirname(Btree *p);
const char *kavrel3BtreeGetJournalname(Btree *p);
Pager *kavrel3BtreePager(Btree *p);

// Format settings, changeable only before the file has a header.
// SetPageSize: KAVREL_READONLY once the page size is locked; a negative
// reserve keeps the current one; sizes that are not a power of two in
// 512..32768 are ignored. SetAutoVacuum: KAVREL_READONLY when the page size is
// locked and the on/off part would change.
int kavrel3BtreeSetPageSize(Btree *p, int pageSize, int reserve);
int kavrel3BtreeGetPageSize(Btree *p);
int kavrel3BtreeGetReserve(Btree *p);
int kavrel3BtreeSetAutoVacuum(Btree *p, int mode);
int kavrel3BtreeGetAutoVacuum(Btree *p); // BTREE_AUTOVACUUM_*

// Begins a read (wrflag 0), write (1) or exclusive (2) transaction. Results:
// KAVREL_OK; KAVREL_READONLY (write on a read-only file); KAVREL_BUSY (another
// writer, the file lock, or table locks for wrflag 2); KAVREL_NOTADB (the file
// is not a database of this engine); KAVREL_NOMEM; I/O errors.
int kavrel3BtreeBeginTrans(Btree *p, int wrflag);
// Commit in two phases (phase one: journal and database written and synced;
// phase two: the commit point). Both are KAVREL_OK without a write
// transaction. zMaster may be null.
int kavrel3BtreeCommitPhaseOne(Btree *p, const char *zMaster);
int kavrel3BtreeCommitPhaseTwo(Btree *p);
int kavrel3BtreeCommit(Btree *p);
// Rolls back; cursors of the file save their positions (or, failing that,
// are put into state FAULT). Returns the pager's error, if any.
int kavrel3BtreeRollback(Btree *p);
// Statement sub-transactions inside a write transaction. Begin: KAVREL_READONLY
// (read-only file) or KAVREL_ERROR without a write transaction or with a
// statement already open.
int kavrel3BtreeBeginStmt(Btree *p);
int kavrel3BtreeCommitStmt(Btree *p);
int kavrel3BtreeRollbackStmt(Btree *p);
int kavrel3BtreeIsInTrans(Btree *p);     // write transaction open
int kavrel3BtreeIsInReadTrans(Btree *p); // any transaction open
int kavrel3BtreeIsInStmt(Btree *p);

// Meta value idx (0..15) of the header, read from page 1 (a read lock on the
// schema table is taken in shared-cache mode: KAVREL_LOCKED when refused).
// Without a transaction, page 1 is read and let go again. KAVREL_ERROR for an
// index out of range.
int kavrel3BtreeGetMeta(Btree *p, int idx, u32 *pValue);
// Stores meta value idx (1..15). KAVREL_READONLY / KAVREL_ERROR without a
// write transaction. Index 7 also sets incrementalVacuumOn.
int kavrel3BtreeUpdateMeta(Btree *p, int idx, u32 value);

// The file's schema object: nBytes zero-filled bytes made on first request
// (null when out of memory), released through xFree when the file closes.
// Owned by the shared record.
void *kavrel3BtreeSchema(Btree *p, int nBytes, void (*xFree)(void *));
// True when a read lock on the schema table could not be granted now.
int kavrel3BtreeSchemaLocked(Btree *p);
// Takes a read (isWriteLock 0) or write lock on table iTab for this handle.
// KAVREL_OK, KAVREL_LOCKED (conflict with another connection sharing the
// cache), KAVREL_NOMEM. Nothing happens for a handle that is not sharable.
int kavrel3BtreeLockTable(Btree *p, int iTab, u8 isWriteLock);
// Puts every cursor of the file into state FAULT with errCode.
void kavrel3BtreeTripAllCursors(Btree *p, int errCode);

// Mutexes of sharable handles (no-ops otherwise). REQUIRES: the connection
// mutex is held. Enter/Leave nest.
void kavrel3BtreeEnter(Btree *p);
void kavrel3BtreeLeave(Btree *p);
void kavrel3BtreeEnterCursor(BtreeCursor *pCur);
void kavrel3BtreeLeaveCursor(BtreeCursor *pCur);
// Entering every handle of a connection at once (kavrel3BtreeEnterAll in
// vdbe/): EnterDeferred counts an entry without locking and answers whether
// p is sharable; LockEntered then takes, in address order, the mutexes of
// every entered handle of p's sharable chain that is not yet locked.
int kavrel3BtreeEnterDeferred(Btree *p);
void kavrel3BtreeLockEntered(Btree *p);
// True when the handle's mutex is held (or it needs none).
int kavrel3BtreeHoldsMutex(Btree *p);

// Shared-cache mode for handles opened from now on. KAVREL_OK.
// (A public call; declared here until the public header carries it.)
int kavrel3_enable_shared_cache(int enable);

// Busy callback handed to the pager: runs the busy handler of the
// connection now using the shared record pArg. Non-zero means retry.
int kavrel3BtreeInvokeBusyHandler(void *pArg, int n);

// ---- Cursors -----------------------------------------------------------------
// All cursor calls enter the handle's mutex. A cursor in state FAULT returns
// its stored error from every positioning and access call.

int kavrel3BtreeCursorSize(void);
// Opens a cursor on the tree rooted at iTable in the caller's memory pCur
// (kavrel3BtreeCursorSize() bytes). keyInfo: key description of an index tree,
// null for tables; keyCompare: how its keys compare (ignored for tables). Both
// must outlive the cursor. Results: KAVREL_OK (state
// INVALID); KAVREL_READONLY (write cursor on a read-only file); KAVREL_LOCKED
// (write cursor while another connection reads the table); KAVREL_EMPTY (root
// 1 of a file with no pages); KAVREL_CORRUPT (root not a valid page);
// KAVREL_NOTADB; KAVREL_BUSY; I/O errors. On failure pCur is not linked.
int kavrel3BtreeCursor(Btree *p, int iTable, int wrFlag, KeyInfo *keyInfo,
                       const BtreeKeyCompare *keyCompare, BtreeCursor *pCur);
// Unlinks and releases; the memory stays the caller's. KAVREL_OK.
int kavrel3BtreeCloseCursor(BtreeCursor *pCur);
// Position at the first / last entry; *pRes = 1 when the tree is empty (state
// INVALID), else 0.
int kavrel3BtreeFirst(BtreeCursor *pCur, int *pRes);
int kavrel3BtreeLast(BtreeCursor *pCur, int *pRes);
// Step; *pRes = 1 when the cursor ran off the end (state INVALID), else 0.
int kavrel3BtreeNext(BtreeCursor *pCur, int *pRes);
int kavrel3BtreePrevious(BtreeCursor *pCur, int *pRes);
// Seeks the entry nearest a key: pUnKey (an unpacked index key), else pKey
// with nKey bytes (an index key record, unpacked with the cursor's KeyInfo),
// else (tables) the integer key nKey. *pRes: 0 at an equal entry, < 0 at a
// smaller one, > 0 at a larger one; -1 with state INVALID on an empty tree.
// biasRight: the first probe on each page is its last cell (appends).
// KAVREL_NOMEM (unpacking), KAVREL_CORRUPT, I/O errors.
int kavrel3BtreeMoveto(BtreeCursor *pCur, const void *pKey, UnpackedRecord *pUnKey, i64 nKey,
                       int biasRight, int *pRes);
// True unless the cursor is on an entry.
int kavrel3BtreeEof(BtreeCursor *pCur);
// Integer key (tables) or key size (indexes); 0 when not positioned.
int kavrel3BtreeKeySize(BtreeCursor *pCur, i64 *pSize);
// Data size; 0 when not positioned.
int kavrel3BtreeDataSize(BtreeCursor *pCur, u32 *pSize);
// Copy amt key / data bytes from offset into pBuf, following overflow pages.
// KAVREL_ERROR beyond the payload (or not positioned); Key on an integer-key
// tree: KAVREL_CORRUPT; a chain that ends early or loops: KAVREL_CORRUPT.
int kavrel3BtreeKey(BtreeCursor *pCur, u32 offset, u32 amt, void *pBuf);
int kavrel3BtreeData(BtreeCursor *pCur, u32 offset, u32 amt, void *pBuf);
// The local key / data bytes of the current entry on its page and their
// count in *pAmt; null (and *pAmt 0) unless the cursor is VALID. The bytes
// are valid while the cursor stays on an unchanged page.
const void *kavrel3BtreeKeyFetch(BtreeCursor *pCur, int *pAmt);
const void *kavrel3BtreeDataFetch(BtreeCursor *pCur, int *pAmt);
// Page-flags byte of the current page, 0 without a page.
int kavrel3BtreeFlags(BtreeCursor *pCur);
kavrel3 *kavrel3BtreeCursorDb(const BtreeCursor *pCur);
// Overwrites amt data bytes at offset in place (blob cursors). KAVREL_ABORT
// (position saved: the row may have moved), KAVREL_READONLY (read cursor),
// KAVREL_LOCKED, KAVREL_ERROR (not positioned, not a table, beyond the data).
int kavrel3BtreePutData(BtreeCursor *pCur, u32 offset, u32 amt, const void *z);
// Makes the cursor a blob cursor: it caches its entry's overflow chain.
void kavrel3BtreeCacheOverflow(BtreeCursor *pCur);
// A by-value copy of pCur in pTemp sharing its pages (extra references), not
// linked into the cursor list; ReleaseTempCursor drops the references.
void kavrel3BtreeGetTempCursor(BtreeCursor *pCur, BtreeCursor *pTemp);
void kavrel3BtreeReleaseTempCursor(BtreeCursor *pTemp);
// Whether the page acts as the root of its tree.
int kavrel3BtreeIsRootPage(BtreePage *page);
// Moves the cursor to the parent of its page. REQUIRES: not at the root.
void kavrel3BtreeMoveToParent(BtreeCursor *pCur);
// Re-seeks a saved position (state NEEDS_SEEK); KAVREL_OK in other states
// except FAULT. Blob cursors are not re-seeked: KAVREL_ABORT.
int kavrel3BtreeRestoreOrClearCursorPosition(BtreeCursor *pCur);

// ---- Pages and cells (used by the interpreter's integrity and debug code) ---

// Acquires page pgno and fills its BtreePage's data, pagerPage, shared,
// pageNumber and headerOffset without decoding it. *ppPage is referenced
// (release with the pager through its pagerPage). Pager results.
int kavrel3BtreeGetPage(BtreeShared *pBt, Pgno pgno, BtreePage **ppPage, int noContent);
// Decodes the page (header, flags, free blocks) with the given parent.
// KAVREL_CORRUPT for a damaged header or a second parent. KAVREL_OK when it
// is already decoded with this parent.
int kavrel3BtreeInitPage(BtreePage *page, BtreePage *parent);
// Parses the cell at pCell. REQUIRES: pCell's header fields are readable
// (a cell of a decoded page reached through kavrel3BtreeParseCell, or a cell
// built in a buffer).
void kavrel3BtreeParseCellPtr(BtreePage *page, u8 *pCell, ParsedCell *pInfo);
// Parses cell iCell of a decoded page. KAVREL_CORRUPT when the cell pointer
// or the cell runs outside the usable part of the page; *pInfo is then zero.
int kavrel3BtreeParseCell(BtreePage *page, int iCell, ParsedCell *pInfo);

// -- changes and transactions --
// Insertion, deletion and balancing, whole trees, auto-vacuum, the integrity
// check, the file copy, the mutex sets of statements and the commit of every
// file of a connection. Every call enters the handle's mutex.

// Inserts (or replaces) the entry with key pKey/nKey (index trees: the key
// record and its length; tables: pKey null and nKey the integer key) and data
// pData/nData followed by nZero zero bytes (tables only). appendBias: the
// key is expected to go at the end. The cursor is left at the root (the
// caller seeks again). KAVREL_READONLY / KAVREL_ERROR without a write
// transaction; KAVREL_PERM for a read cursor; KAVREL_LOCKED while another
// connection reads the table; a FAULT cursor's error; KAVREL_NOMEM;
// KAVREL_CORRUPT; KAVREL_FULL; I/O errors. After an error the transaction
// (or statement) must be rolled back.
int kavrel3BtreeInsert(BtreeCursor *pCur, const void *pKey, i64 nKey, const void *pData, int nData, int nZero,
                       int appendBias);
// Deletes the entry under the cursor (its saved position is restored first)
// and leaves the cursor at the root. KAVREL_ERROR when it is not on an entry;
// otherwise the results of kavrel3BtreeInsert.
int kavrel3BtreeDelete(BtreeCursor *pCur);
// Creates an empty tree with flags BTREE_INTKEY (tables) or BTREE_ZERODATA
// (indexes); *piTable gets its root page (0 on failure). In auto-vacuum files
// roots are kept at the front: a page in the way is moved.
int kavrel3BtreeCreateTable(Btree *p, int *piTable, int flags);
// Removes every entry of the tree, keeping its root. KAVREL_LOCKED while
// another connection reads it.
int kavrel3BtreeClearTable(Btree *p, int iTable);
// Drops the tree. KAVREL_LOCKED while any cursor is open on the file. Root 1
// only becomes empty. In auto-vacuum files the last root moves into the
// freed slot and *piMoved names its old page number (else 0): the caller
// renumbers that tree.
int kavrel3BtreeDropTable(Btree *p, int iTable, int *piMoved);
// One step of incremental vacuum: KAVREL_OK after moving (or freeing) the
// last page, KAVREL_DONE when there is nothing left (or auto-vacuum is off).
// KAVREL_READONLY / KAVREL_ERROR without a write transaction; KAVREL_CORRUPT.
int kavrel3BtreeIncrVacuum(Btree *p);
// Checks the free list, the pointer map and the trees rooted at aRoot[0..
// nRoot-1] (0 entries skipped). Returns the problems found, one per line, at
// most mxErr of them, or null when there are none; the caller frees the text
// (kavrel3_free). *pnErr counts the problems. Never fails.
char *kavrel3BtreeIntegrityCheck(Btree *p, int *aRoot, int nRoot, int mxErr, int *pnErr);
// Replaces the content of pTo by that of pFrom (VACUUM), page sizes may
// differ. Both need a write transaction (KAVREL_ERROR); pTo must have no open
// cursor (KAVREL_BUSY). On success the caller commits pTo; on failure pTo's
// transaction has been rolled back.
int kavrel3BtreeCopyFile(Btree *pTo, Btree *pFrom);

// The sharable handles one prepared statement uses, sorted by the address of
// their BtreeShared so that their mutexes are always taken in that order.
// Handles that are not sharable need no mutex and are not added.
#define BTREE_MUTEX_ARRAY_SIZE 12 // main, temp and ten attached files
struct BtreeMutexArray {
  int count;
  Btree *btrees[BTREE_MUTEX_ARRAY_SIZE];
};
void kavrel3BtreeMutexArrayInsert(BtreeMutexArray *pArray, Btree *pBtree);
// Enter / leave every mutex of the set, in order. REQUIRES: the connection
// mutex is held.
void kavrel3BtreeMutexArrayEnter(BtreeMutexArray *pArray);
void kavrel3BtreeMutexArrayLeave(BtreeMutexArray *pArray);

#endif
