// Routines shared by the files of the B-tree layer and nobody else: page
// access and decoding, space management inside a page, the pointer map, page 1
// and cursor positioning. Those the file format's description names keep
// its names; the others carry the kavrel3Btree prefix. Every one runs under
// the BtreeShared mutex.
#ifndef KAVREL_BTREE_BTREE_INT_H
#define KAVREL_BTREE_BTREE_INT_H

#include "btree/btree.h"
#include "util/util.h"

// The first 16 bytes of every database file: "Kavrel format 3" and a zero.
extern const char zMagicHeader[16];

// Size of the database header on page 1.
inline constexpr int BTREE_HEADER_SIZE = 100;
// Fragmented bytes at which allocation compacts the page instead of reusing
// free blocks.
inline constexpr int BTREE_MAX_FRAGMENTS = 60;
// Bytes of the header fields of a cell (child pointer + two varints) at most.
inline constexpr int BTREE_MAX_CELL_HEADER = 4 + 2 * KAVREL_MAX_VARINT;
// Unpacked search keys smaller than this need no allocation.
inline constexpr int BTREE_UNPACK_SPACE = 200;

inline int get2byte(const u8 *p) { return (p[0] << 8) | p[1]; }
inline void put2byte(u8 *p, int v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

// The page that holds the pending lock byte; never used for anything.
inline Pgno lockBytePage(const BtreeShared *bt) {
  return static_cast<Pgno>(PAGER_LOCK_BYTE / bt->pageBytes) + 1;
}

// Cells that fit on a page at most, and the leaves one free-list trunk lists.
inline int maxCellCount(const BtreeShared *bt) { return (bt->pageBytes - 8) / 6; }
inline int maxTrunkLeaves(const BtreeShared *bt) { return bt->usableBytes / 4 - 8; }

// Enters the handle's mutex for the length of one call and records the
// calling connection on the shared record (the one whose busy handler and
// read-uncommitted flag apply while it is inside).
struct BtreeEnterGuard {
  explicit BtreeEnterGuard(Btree *p) : p_(p) {
    kavrel3BtreeEnter(p_);
    p_->shared->connection = p_->connection;
  }
  explicit BtreeEnterGuard(BtreeCursor *cur) : BtreeEnterGuard(cur->btree) {}
  ~BtreeEnterGuard() { kavrel3BtreeLeave(p_); }
  BtreeEnterGuard(const BtreeEnterGuard &) = delete;
  BtreeEnterGuard &operator=(const BtreeEnterGuard &) = delete;

 private:
  Btree *p_;
};

// ---- Pages ---------------------------------------------------------------------

// Gets page pgno and decodes it with `parent`. Page 0 and pages beyond the end
// of the file give KAVREL_CORRUPT; so does a page already decoded under
// another parent. On failure *ppPage is null and no reference is held.
int getAndInitPage(BtreeShared *bt, Pgno pgno, BtreePage **ppPage, BtreePage *parent);
// Drops the pager reference of a page; null is allowed.
void releasePage(BtreePage *page);
// Pager callbacks: last reference gone (drops the parent, forgets the
// decoding); content reloaded by rollback (decodes again).
void pageDestructor(PagerPage *pp, int pageSize);
void pageReinit(PagerPage *pp, int pageSize);
// Formats the page as empty with `flags`. REQUIRES: the page is writable.
void zeroPage(BtreePage *page, int flags);
// Page count of the file as the pager sees it, or the pager's error.
int kavrel3BtreePagecount(BtreeShared *bt, int *pCount);

// ---- Cells -----------------------------------------------------------------------

// Parses the cell at offset pc of `base` (a page image of bt->pageBytes
// bytes). Never reads outside base; a cell whose header runs past the image
// reports a size that runs past the usable area.
void kavrel3BtreeParseCellAt(BtreePage *page, const u8 *base, int pc, ParsedCell *pInfo);
// Bytes the cell occupies. REQUIRES: as kavrel3BtreeParseCellPtr.
u16 cellSizePtr(BtreePage *page, u8 *pCell);
// Offset of cell i from its pointer. Unchecked: for cells this layer placed.
inline u8 *kavrel3BtreeFindCell(BtreePage *page, int i) {
  return page->data + get2byte(page->data + page->cellPointerOffset + 2 * i);
}
// Offset of cell i, checked: KAVREL_CORRUPT unless at least a minimal cell
// (4 bytes) fits between it and the end of the usable area.
int kavrel3BtreeCellOffsetChecked(BtreePage *page, int i, int *pOffset);
// The left-child page number of cell i (interior pages), checked as above.
int kavrel3BtreeChildPageChecked(BtreePage *page, int i, Pgno *pChild);
// Cell `index` counting the pending overflow cells in their positions.
u8 *findOverflowCell(BtreePage *page, int index);

// ---- Space inside a page (REQUIRES: the page is writable) ------------------------

// Takes n bytes (at least 4) of the page; *pOffset gets their offset, or 0
// when the page lacks the room or has cells waiting. KAVREL_CORRUPT when the
// free-block chain or the content area turns out damaged.
int allocateSpace(BtreePage *page, int n, int *pOffset);
// Returns n bytes (at least 4) at offset to the page, merging neighbours and
// giving back space at the content start. KAVREL_CORRUPT when the range lies
// outside the content area or overlaps a free block.
int freeSpace(BtreePage *page, int offset, int n);
// Moves every cell to the end of the page, leaving one unallocated gap.
// KAVREL_CORRUPT when a cell lies outside the content area.
int defragmentPage(BtreePage *page);

// ---- Pointer map -----------------------------------------------------------------

// The pointer-map page that describes pgno (0 for pages 0 and 1).
Pgno ptrmapPageno(BtreeShared *bt, Pgno pgno);
// Writes / reads the entry of page `key`. KAVREL_CORRUPT for page 0 or 1, a
// pointer-map page itself, or (reading) an entry of unknown type.
int ptrmapPut(BtreeShared *bt, Pgno key, u8 eType, Pgno parent);
int ptrmapGet(BtreeShared *bt, Pgno key, u8 *pEType, Pgno *pParent);
// For a cell with an overflow chain: its first overflow page belongs to this
// page (PTRMAP_OVERFLOW_FIRST).
int ptrmapPutOvflPtr(BtreePage *page, u8 *pCell);
int ptrmapPutOvfl(BtreePage *page, int index);

// ---- Page 1 and transactions -----------------------------------------------------

// Reads and validates page 1 and keeps it as bt->firstPage. KAVREL_OK with
// firstPage still null means the page size changed: call again.
// KAVREL_NOTADB for a header that is not ours.
int lockBtree(BtreeShared *bt);
// Page 1 is read without leaving a transaction open.
int lockBtreeWithRetry(Btree *p);
// Lets page 1 go when no transaction and no cursor needs it.
void unlockBtreeIfUnused(BtreeShared *bt);
// Writes the header and an empty table leaf into page 1 of an empty file.
int newDatabase(BtreeShared *bt);
// Table locks of shared-cache handles.
int queryTableLock(Btree *p, Pgno iTab, u8 level);
int lockTable(Btree *p, Pgno iTab, u8 level);
void kavrel3BtreeUnlockAllTables(Btree *p);

// ---- Cursors -----------------------------------------------------------------------

// Saves the position of one VALID cursor (NEEDS_SEEK). KAVREL_NOMEM.
int saveCursorPosition(BtreeCursor *cur);
// Saves every VALID cursor on tree iRoot (every tree when 0) except pExcept.
int saveAllCursors(BtreeShared *bt, Pgno iRoot, BtreeCursor *pExcept);
// KAVREL_LOCKED when another connection's reader is positioned on iRoot;
// write cursors on the tree are moved to its root.
int checkReadLocks(Btree *p, Pgno iRoot, BtreeCursor *pExclude);
// Restores a saved position when the cursor needs it (and FAULT's error).
inline int kavrel3BtreeRestoreCursorPosition(BtreeCursor *cur) {
  return cur->state >= CURSOR_STATE_NEEDS_SEEK ? kavrel3BtreeRestoreOrClearCursorPosition(cur)
                                               : KAVREL_OK;
}
int moveToRoot(BtreeCursor *cur);
int moveToChild(BtreeCursor *cur, Pgno child);
// Forgets a blob cursor's overflow chain (the entry changed or moved).
void kavrel3BtreeInvalidateOverflowCache(BtreeCursor *cur);
void kavrel3BtreeInvalidateAllOverflowCache(BtreeShared *bt);
// The next page of an overflow chain after `ovfl` (0 at the end), and the
// page itself when ppPage is not null (then referenced; acquired without its
// content when the next number came from the pointer map).
int getOverflowPage(BtreeShared *bt, Pgno ovfl, BtreePage **ppPage, Pgno *pNext);
// Releases the cursor's page path (state left to the caller).
void kavrel3BtreeReleaseCursorPages(BtreeCursor *cur);

#endif
