// Routines of the changing side of the B-tree layer that its files share:
// taking pages from and giving them back to the free list, moving pages for
// auto-vacuum, and the vacuum steps run at commit. Nobody outside btree/
// includes this header.
#ifndef KAVREL_BTREE_BTREE_CHANGE_H
#define KAVREL_BTREE_BTREE_CHANGE_H

#include "btree/btree_int.h"

// Entry-type marker for a cell that did not come from any old page during a
// balance (a divider or a pending overflow cell).
inline constexpr u8 BTREE_CELL_FROM_NOWHERE = 0xFF;

// Takes a page for the caller: from the free list when it has any (the leaf
// or trunk nearest `nearby`; with `exact`, in auto-vacuum files, exactly page
// `nearby` when the pointer map says it is free), else a new page at the end
// of the file. *ppPage comes back writable and referenced (release it with
// releasePage), *pPgno holds its number. Free-list leaves are neither read
// nor journaled. KAVREL_CORRUPT for a damaged free list; KAVREL_FULL past the
// page limit; pager errors. On failure *ppPage is null.
// REQUIRES: a write transaction; bt->firstPage is held.
int allocateBtreePage(BtreeShared *bt, BtreePage **ppPage, Pgno *pPgno, Pgno nearby, int exact);

// Puts the page on the free list (as a leaf of the first trunk, or as a new
// trunk) and forgets its decoding and parent. The caller still owns its
// reference. KAVREL_CORRUPT for a damaged free list; pager errors.
// REQUIRES: a write transaction.
int freePage(BtreePage *page);

// Frees the overflow chain of a cell of `page`. KAVREL_CORRUPT for a chain
// that points outside the file.
int clearCell(BtreePage *page, u8 *pCell);

// Auto-vacuum: moves `page` (whose pointer-map entry is eType / parent) to
// page number newPgno, rewriting the pointer that leads to it and the
// pointer-map entries that name it. KAVREL_CORRUPT when the pointer is not
// where the map says. REQUIRES: page is referenced and writable; newPgno is
// not referenced by anyone.
int relocatePage(BtreeShared *bt, BtreePage *page, u8 eType, Pgno parent, Pgno newPgno);

// One auto-vacuum step towards a file of `target` pages (0: move one page).
// KAVREL_OK after a step, KAVREL_DONE when nothing is left to do,
// KAVREL_CORRUPT for an inconsistent pointer map.
int incrVacuumStep(BtreeShared *bt, Pgno target);

// The vacuum work of commit phase one in an auto-vacuum file: *pnTrunc gets
// the page count the file must be cut to (0: no cut). Without incremental
// vacuum the free pages are all squeezed out first. On failure the pager's
// transaction has been rolled back. REQUIRES: a write transaction.
int autoVacuumCommit(BtreeShared *bt, Pgno *pnTrunc);

#endif
