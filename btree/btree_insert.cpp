// Changing B-trees: inserting and deleting entries through a write cursor,
// building cells with their overflow chains, the free list, and keeping every
// page within its size by balancing it with its siblings; creating, clearing
// and dropping whole trees.
#include <cstdint>
#include <cstring>
#include <utility>

#include "btree/btree_change.h"

namespace {

// Changes need a write transaction: KAVREL_READONLY on a read-only file,
// KAVREL_ERROR otherwise.
int requireWriteTrans(Btree *p) {
  if (p->transactionState == BTREE_TXN_WRITE) return KAVREL_OK;
  return p->shared->isReadOnly ? KAVREL_READONLY : KAVREL_ERROR;
}

bool isPtrmapPage(BtreeShared *bt, Pgno pgno) { return pgno >= 2 && ptrmapPageno(bt, pgno) == pgno; }

// The page number after pgno that may hold data: the lock-byte page and, in
// auto-vacuum files, pointer-map pages are passed over.
Pgno nextDataPage(BtreeShared *bt, Pgno pgno) {
  do {
    pgno++;
  } while (pgno == lockBytePage(bt) || (bt->autoVacuumOn && isPtrmapPage(bt, pgno)));
  return pgno;
}

// Forgets a page's decoding and its parent (a page about to be decoded from
// new content).
void forgetDecoding(BtreePage *page) {
  BtreePage *parent = page->parent;
  page->parent = nullptr;
  page->isInitialized = 0;
  releasePage(parent);
}

int scratchCell(BtreeShared *bt, u8 **pp) {
  if (!bt->cellScratch) {
    // pageBytes rather than pageBytes - 8: a cell built from a maximal
    // header can then never reach past the buffer.
    bt->cellScratch = static_cast<u8 *>(kavrel3_malloc(bt->pageBytes));
    if (!bt->cellScratch) return KAVREL_NOMEM;
  }
  *pp = bt->cellScratch;
  return KAVREL_OK;
}

// The cells of a page in order, its pending overflow cells in their places,
// with their sizes: n cells go to apCell/aSize (and aFrom gets `from` for
// cells of the page, BTREE_CELL_FROM_NOWHERE for waiting ones). A cell of
// the page must lie inside the usable area. REQUIRES: overflowCells is in
// ascending index order (cells are queued in the order they are inserted).
int collectCells(BtreePage *page, u8 **apCell, int *aSize, u8 *aFrom, u8 from) {
  const int usable = page->shared->usableBytes;
  const int total = page->cellCount + page->overflowCount;
  int k = 0;  // next waiting cell
  int ii = 0; // next cell of the page
  for (int j = 0; j < total; j++) {
    if (k < page->overflowCount && page->overflowCells[k].index == j) {
      apCell[j] = page->overflowCells[k].cell;
      aSize[j] = cellSizePtr(page, apCell[j]);
      if (aFrom) aFrom[j] = BTREE_CELL_FROM_NOWHERE;
      k++;
      continue;
    }
    if (ii >= page->cellCount) return KAVREL_CORRUPT; // waiting cells out of order
    int pc = get2byte(page->data + page->cellPointerOffset + 2 * ii++);
    if (pc < page->cellPointerOffset || pc > usable - 4) return KAVREL_CORRUPT;
    ParsedCell info;
    kavrel3BtreeParseCellAt(page, page->data, pc, &info);
    if (pc + info.cellBytes > usable) return KAVREL_CORRUPT;
    apCell[j] = page->data + pc;
    aSize[j] = info.cellBytes;
    if (aFrom) aFrom[j] = from;
  }
  return KAVREL_OK;
}

// ---- Cells ---------------------------------------------------------------------------

// Builds in pCell the cell for (key, data + nZero zero bytes) as it will sit
// on `page`, spilling what does not fit locally into newly allocated
// overflow pages. The 4-byte child slot of interior cells is left to the
// caller. *pnSize gets the cell's size.
int fillInCell(BtreePage *page, u8 *pCell, const void *pKey, i64 nKey, const void *pData, int nData, int nZero,
               int *pnSize) {
  BtreeShared *bt = page->shared;
  int nHeader = page->childPointerSize;
  if (page->cellHasData) {
    nHeader += kavrel3PutVarint32(pCell + nHeader, static_cast<u32>(nData + nZero));
  } else {
    nData = nZero = 0;
  }
  nHeader += kavrel3PutVarint(pCell + nHeader, static_cast<u64>(nKey));
  ParsedCell info;
  kavrel3BtreeParseCellPtr(page, pCell, &info);

  i64 nPayload = static_cast<i64>(nData) + nZero;
  const u8 *pSrc;
  i64 nSrc;
  if (page->hasIntKeys) {
    pSrc = static_cast<const u8 *>(pData);
    nSrc = nData;
    nData = 0;
  } else {
    nPayload += nKey;
    pSrc = static_cast<const u8 *>(pKey);
    nSrc = nKey;
  }
  *pnSize = info.cellBytes;

  int spaceLeft = info.localBytes;
  u8 *pPayload = pCell + nHeader;
  u8 *pPrior = pCell + info.overflowPointerOffset;
  Pgno pgnoOvfl = 0;
  BtreePage *pToRelease = nullptr;
  int rc = KAVREL_OK;
  while (nPayload > 0) {
    if (spaceLeft == 0) {
      Pgno previous = pgnoOvfl;
      // Each overflow page is asked for right after the previous one, so a
      // chain tends to lie in order on disk.
      Pgno nearby = pgnoOvfl == 0 ? (bt->autoVacuumOn ? 1 : 0) : nextDataPage(bt, pgnoOvfl);
      BtreePage *pOvfl;
      rc = allocateBtreePage(bt, &pOvfl, &pgnoOvfl, nearby, 0);
      if (rc == KAVREL_OK && bt->autoVacuumOn) {
        // The first page's owner is fixed up when the cell is placed.
        rc = ptrmapPut(bt, pgnoOvfl, previous ? PTRMAP_OVERFLOW_NEXT : PTRMAP_OVERFLOW_FIRST, previous);
        if (rc != KAVREL_OK) releasePage(pOvfl);
      }
      if (rc != KAVREL_OK) break;
      kavrel3Put4byte(pPrior, pgnoOvfl);
      releasePage(pToRelease);
      pToRelease = pOvfl;
      pPrior = pOvfl->data;
      kavrel3Put4byte(pPrior, 0);
      pPayload = pOvfl->data + 4;
      spaceLeft = bt->usableBytes - 4;
    }
    i64 n = nPayload < spaceLeft ? nPayload : spaceLeft;
    if (nSrc > 0) {
      if (n > nSrc) n = nSrc;
      std::memcpy(pPayload, pSrc, static_cast<size_t>(n));
    } else {
      std::memset(pPayload, 0, static_cast<size_t>(n));
    }
    nPayload -= n;
    pPayload += n;
    pSrc += n;
    nSrc -= n;
    spaceLeft -= static_cast<int>(n);
    if (nSrc == 0) {
      nSrc = nData;
      pSrc = static_cast<const u8 *>(pData);
    }
  }
  releasePage(pToRelease);
  return rc;
}

// Inserts the cell (sz bytes) as cell i of the page. When the page lacks
// room, or cells are already waiting, the cell waits in overflowCells
// instead (copied into temp when one is given, except its first nSkip bytes)
// and the page must be balanced. The first nSkip bytes are not copied: the
// caller writes them afterwards through findOverflowCell.
int insertCell(BtreePage *page, int i, u8 *pCell, int sz, u8 *temp, int nSkip) {
  if (page->overflowCount > 0 || sz + 2 > page->freeBytes) {
    if (page->overflowCount >= BTREE_OVERFLOW_SLOTS) return KAVREL_CORRUPT;
    if (temp) {
      std::memcpy(temp + nSkip, pCell + nSkip, sz - nSkip);
      pCell = temp;
    }
    BtreeOverflowCell &slot = page->overflowCells[page->overflowCount++];
    slot.cell = pCell;
    slot.index = static_cast<u16>(i);
    page->freeBytes = 0;
    return KAVREL_OK;
  }
  int rc = kavrel3PagerWrite(page->pagerPage);
  if (rc != KAVREL_OK) return rc;
  u8 *data = page->data;
  int hdr = page->headerOffset;
  int end = page->cellPointerOffset + 2 * page->cellCount;
  int top = get2byte(data + hdr + 5);
  // The pointer array grows by two bytes into the gap: a gap that cannot
  // take both the pointer and the cell is closed up first, so that the cell
  // taken from it never ends up under the pointers.
  if (top - end < sz + 2) {
    rc = defragmentPage(page);
    if (rc != KAVREL_OK) return rc;
  }
  int idx;
  rc = allocateSpace(page, sz, &idx);
  if (rc != KAVREL_OK) return rc;
  if (idx == 0 || idx < end + 2) return KAVREL_CORRUPT;
  std::memcpy(data + idx + nSkip, pCell + nSkip, sz - nSkip);
  int ins = page->cellPointerOffset + 2 * i;
  std::memmove(data + ins + 2, data + ins, end - ins);
  put2byte(data + ins, idx);
  page->cellCount++;
  put2byte(data + hdr + 3, page->cellCount);
  page->freeBytes -= 2;
  page->cellIndexShifted = 1;
  if (page->shared->autoVacuumOn && nSkip == 0) rc = ptrmapPutOvflPtr(page, data + idx);
  return rc;
}

// Removes cell idx (sz bytes) from the page. REQUIRES: the page is writable.
int dropCell(BtreePage *page, int idx, int sz) {
  u8 *data = page->data;
  u8 *ptr = data + page->cellPointerOffset + 2 * idx;
  int rc = freeSpace(page, get2byte(ptr), sz);
  if (rc != KAVREL_OK) return rc;
  std::memmove(ptr, ptr + 2, 2 * (page->cellCount - idx - 1));
  page->cellCount--;
  put2byte(data + page->headerOffset + 3, page->cellCount);
  page->freeBytes += 2;
  page->cellIndexShifted = 1;
  return KAVREL_OK;
}

// Fills an empty page with nCell cells, cell 0 lowest in one block.
// REQUIRES: the page is writable, empty, and has room for them.
int assemblePage(BtreePage *page, int nCell, u8 **apCell, const int *aSize) {
  if (nCell == 0) return KAVREL_OK;
  int total = 0;
  for (int i = 0; i < nCell; i++) total += aSize[i];
  if (total + 2 * nCell > page->freeBytes) return KAVREL_CORRUPT;
  int pc;
  int rc = allocateSpace(page, total, &pc);
  if (rc != KAVREL_OK) return rc;
  if (pc == 0) return KAVREL_CORRUPT;
  u8 *data = page->data;
  int cellptr = page->cellPointerOffset;
  for (int i = 0; i < nCell; i++) {
    std::memcpy(data + pc, apCell[i], aSize[i]);
    put2byte(data + cellptr, pc);
    cellptr += 2;
    pc += aSize[i];
  }
  page->cellCount = static_cast<u16>(nCell);
  put2byte(data + page->headerOffset + 3, nCell);
  page->freeBytes -= 2 * nCell;
  return KAVREL_OK;
}

// ---- Re-parenting -----------------------------------------------------------------

// The child page pgno now hangs below newParent at index idx: a decoded copy
// in the cache follows, and the pointer map records it.
int reparentPage(BtreeShared *bt, Pgno pgno, BtreePage *newParent, int idx) {
  if (pgno == 0) return KAVREL_OK;
  if (PagerPage *pp = kavrel3PagerLookup(bt->pager, pgno)) {
    auto *child = static_cast<BtreePage *>(kavrel3PagerGetExtra(pp));
    if (child->isInitialized) {
      if (child->parent != newParent) {
        BtreePage *old = child->parent;
        child->parent = newParent;
        kavrel3PagerRef(newParent->pagerPage);
        releasePage(old);
      }
      child->indexInParent = static_cast<u16>(idx);
    }
    kavrel3PagerUnref(pp);
  }
  if (bt->autoVacuumOn) return ptrmapPut(bt, pgno, PTRMAP_CHILD, newParent->pageNumber);
  return KAVREL_OK;
}

int reparentChildPages(BtreePage *page) {
  if (page->isLeaf) return KAVREL_OK;
  BtreeShared *bt = page->shared;
  for (int i = 0; i < page->cellCount; i++) {
    Pgno child;
    int rc = kavrel3BtreeChildPageChecked(page, i, &child);
    if (rc == KAVREL_OK) rc = reparentPage(bt, child, page, i);
    if (rc != KAVREL_OK) return rc;
  }
  int rc = reparentPage(bt, kavrel3Get4byte(page->data + page->headerOffset + 8), page, page->cellCount);
  page->cellIndexShifted = 0;
  return rc;
}

// Pointer-map entries of the overflow chains of every cell of a page.
int ptrmapPutAllOvfl(BtreePage *page) {
  for (int i = 0; i < page->cellCount; i++) {
    int pc;
    int rc = kavrel3BtreeCellOffsetChecked(page, i, &pc);
    if (rc == KAVREL_OK) rc = ptrmapPutOvflPtr(page, page->data + pc);
    if (rc != KAVREL_OK) return rc;
  }
  return KAVREL_OK;
}

// ---- Balancing -------------------------------------------------------------------------

int balance(BtreePage *page, int insert);

// Appending at the end of a table: the overflowing cell starts a new right-
// most leaf on its own instead of splitting the full page.
int balance_quick(BtreePage *page, BtreePage *parent) {
  BtreeShared *bt = page->shared;
  u8 *cell = page->overflowCells[0].cell;
  int szCell = cellSizePtr(page, cell);

  BtreePage *pNew;
  Pgno pgnoNew;
  int rc = allocateBtreePage(bt, &pNew, &pgnoNew, 0, 0);
  if (rc != KAVREL_OK) return rc;
  forgetDecoding(pNew);
  zeroPage(pNew, page->data[page->headerOffset]);
  rc = assemblePage(pNew, 1, &cell, &szCell);
  if (rc != KAVREL_OK) {
    releasePage(pNew);
    return rc;
  }
  // The page is whole again without the cell: decode it afresh so that its
  // free-space count is true again.
  page->overflowCount = 0;
  page->isInitialized = 0;
  rc = kavrel3BtreeInitPage(page, parent);
  if (rc != KAVREL_OK) {
    releasePage(pNew);
    return rc;
  }
  pNew->parent = parent;
  kavrel3PagerRef(parent->pagerPage);

  // The divider names this page and holds only the key of its last cell.
  ParsedCell info;
  int pc;
  rc = kavrel3BtreeCellOffsetChecked(page, page->cellCount - 1, &pc);
  if (rc == KAVREL_OK) {
    kavrel3BtreeParseCellAt(page, page->data, pc, &info);
    u8 parentCell[4 + KAVREL_MAX_VARINT];
    kavrel3Put4byte(parentCell, page->pageNumber);
    int parentSize = 4 + kavrel3PutVarint(parentCell + 4, static_cast<u64>(info.key));
    rc = insertCell(parent, parent->cellCount, parentCell, parentSize, nullptr, 0);
    if (rc == KAVREL_OK) {
      kavrel3Put4byte(parent->data + parent->headerOffset + 8, pgnoNew);
      if (bt->autoVacuumOn) {
        rc = ptrmapPut(bt, pgnoNew, PTRMAP_CHILD, parent->pageNumber);
        if (rc == KAVREL_OK) rc = ptrmapPutOvflPtr(pNew, kavrel3BtreeFindCell(pNew, 0));
      }
    }
    releasePage(pNew);
    // parentCell must outlive the parent's balancing, which may queue it.
    if (rc == KAVREL_OK) rc = balance(parent, 0);
    return rc;
  }
  releasePage(pNew);
  return rc;
}

// Redistributes the cells of `page` and up to two siblings (three old pages)
// over as many new pages as they need, then balances the parent.
int balance_nonroot(BtreePage *page) {
  BtreeShared *bt = page->shared;
  BtreePage *parent = page->parent;
  const int usable = bt->usableBytes;
  const int pageBytes = bt->pageBytes;
  constexpr int NB = 3;            // old pages at most
  constexpr int NEW_MAX = NB + 2;  // new pages at most

  int rc = kavrel3PagerWrite(parent->pagerPage);
  if (rc != KAVREL_OK) return rc;
  if (page->isLeaf && page->hasIntKeys && page->dataOnLeaves && page->overflowCount == 1 && page->cellCount > 0 &&
      page->overflowCells[0].index == page->cellCount && parent->pageNumber != 1 &&
      kavrel3Get4byte(parent->data + parent->headerOffset + 8) == page->pageNumber) {
    return balance_quick(page, parent);
  }
  rc = kavrel3PagerWrite(page->pagerPage);
  if (rc != KAVREL_OK) return rc;

  BtreePage *apOld[NB] = {};
  BtreePage *apNew[NEW_MAX] = {};
  Pgno pgnoOld[NB] = {};
  Pgno pgnoNew[NEW_MAX] = {};
  u8 *apDiv[NB] = {}; // the third, after the last old page, is not moved
  BtreePage apCopy[NB];
  int cntNew[NEW_MAX + 1] = {};
  int szNew[NEW_MAX + 1] = {};
  int nOld = 0, nNew = 0, nDiv = 0;
  u8 *memory = nullptr;
  u8 **apCell = nullptr;
  int *szCell = nullptr;
  u8 *aFrom = nullptr;
  u8 *aSpace = nullptr;
  int iSpace = 0;
  int nCell = 0;
  int k = 0;
  const int spaceLimit = 5 * pageBytes;
  // The parent must outlive the freeing of old pages, which drops their
  // references on it.
  kavrel3PagerRef(parent->pagerPage);

  // Where this page hangs in the parent.
  int idx = -1;
  if (!parent->cellIndexShifted && page->indexInParent <= parent->cellCount) {
    Pgno at;
    if (page->indexInParent == parent->cellCount) {
      at = kavrel3Get4byte(parent->data + parent->headerOffset + 8);
    } else if (kavrel3BtreeChildPageChecked(parent, page->indexInParent, &at) != KAVREL_OK) {
      at = 0;
    }
    if (at == page->pageNumber) idx = page->indexInParent;
  }
  if (idx < 0) {
    for (int i = 0; i < parent->cellCount; i++) {
      Pgno at;
      rc = kavrel3BtreeChildPageChecked(parent, i, &at);
      if (rc != KAVREL_OK) goto balance_cleanup;
      if (at == page->pageNumber) {
        idx = i;
        break;
      }
    }
    if (idx < 0) {
      if (kavrel3Get4byte(parent->data + parent->headerOffset + 8) != page->pageNumber) {
        rc = KAVREL_CORRUPT;
        goto balance_cleanup;
      }
      idx = parent->cellCount;
    }
  }

  {
    // The siblings: one on each side where they exist.
    int nxDiv = idx - 1;
    if (nxDiv + 2 > parent->cellCount) nxDiv = parent->cellCount - 2;
    if (nxDiv < 0) nxDiv = 0;
    const int firstDiv = nxDiv;
    for (int i = 0, kk = nxDiv; i < NB; i++, kk++) {
      if (kk < parent->cellCount) {
        int pc;
        rc = kavrel3BtreeCellOffsetChecked(parent, kk, &pc);
        if (rc != KAVREL_OK) goto balance_cleanup;
        apDiv[i] = parent->data + pc;
        nDiv++;
        pgnoOld[i] = kavrel3Get4byte(apDiv[i]);
      } else if (kk == parent->cellCount) {
        pgnoOld[i] = kavrel3Get4byte(parent->data + parent->headerOffset + 8);
      } else {
        break;
      }
      rc = getAndInitPage(bt, pgnoOld[i], &apOld[i], parent);
      if (rc != KAVREL_OK) goto balance_cleanup;
      // Siblings must be the same kind of page, and no page may be its own
      // sibling.
      if (apOld[i]->data[apOld[i]->headerOffset] != page->data[page->headerOffset] ||
          apOld[i]->pageNumber == parent->pageNumber) {
        rc = KAVREL_CORRUPT;
        goto balance_cleanup;
      }
      for (int j = 0; j < i; j++) {
        if (pgnoOld[j] == pgnoOld[i]) {
          rc = KAVREL_CORRUPT;
          goto balance_cleanup;
        }
      }
      apOld[i]->indexInParent = static_cast<u16>(kk);
      nOld++;
    }
    // A sibling path that missed `page` itself means the parent is damaged.
    {
      bool found = false;
      for (int i = 0; i < nOld; i++) found = found || apOld[i] == page;
      if (!found) {
        rc = KAVREL_CORRUPT;
        goto balance_cleanup;
      }
    }

    // Working memory: cell pointers and sizes, origin bytes, divider space.
    int nMaxCells = nOld;
    for (int i = 0; i < nOld; i++) nMaxCells += apOld[i]->cellCount + apOld[i]->overflowCount;
    size_t bytes = sizeof(u8 *) * nMaxCells + sizeof(int) * nMaxCells + nMaxCells + NB * pageBytes + spaceLimit;
    memory = static_cast<u8 *>(kavrel3_malloc(static_cast<int>(bytes)));
    if (!memory) {
      rc = KAVREL_NOMEM;
      goto balance_cleanup;
    }
    apCell = reinterpret_cast<u8 **>(memory);
    szCell = reinterpret_cast<int *>(memory + sizeof(u8 *) * nMaxCells);
    aFrom = memory + (sizeof(u8 *) + sizeof(int)) * nMaxCells;
    u8 *aCopyData = aFrom + nMaxCells;
    aSpace = aCopyData + NB * pageBytes;

    // Private copies: the cells are read from them while the old pages are
    // rewritten.
    for (int i = 0; i < nOld; i++) {
      apCopy[i] = *apOld[i];
      apCopy[i].data = aCopyData + i * pageBytes;
      std::memcpy(apCopy[i].data, apOld[i]->data, pageBytes);
    }

    // Collect the cells in order, dividers between the old pages.
    // Only between table leaves is a divider a mere copy of a key; between
    // interior pages it carries the left page's right-most child.
    const bool leafData = page->dataOnLeaves && page->isLeaf;
    const int leafCorrection = page->isLeaf ? 4 : 0;
    for (int i = 0; i < nOld; i++) {
      BtreePage *pOld = &apCopy[i];
      rc = collectCells(pOld, apCell + nCell, szCell + nCell, aFrom + nCell, static_cast<u8>(i));
      if (rc != KAVREL_OK) goto balance_cleanup;
      nCell += pOld->cellCount + pOld->overflowCount;
      if (i < nOld - 1) {
        int pcDiv = static_cast<int>(apDiv[i] - parent->data);
        ParsedCell info;
        kavrel3BtreeParseCellAt(parent, parent->data, pcDiv, &info);
        int sz = info.cellBytes;
        if (pcDiv + sz > usable) {
          rc = KAVREL_CORRUPT;
          goto balance_cleanup;
        }
        if (leafData) {
          // Only a copy of a key: the entries all live on the leaves.
          rc = dropCell(parent, nxDiv, sz);
        } else {
          if (iSpace + sz > spaceLimit) {
            rc = KAVREL_CORRUPT;
            goto balance_cleanup;
          }
          u8 *pTemp = aSpace + iSpace;
          iSpace += sz;
          std::memcpy(pTemp, apDiv[i], sz);
          apCell[nCell] = pTemp + leafCorrection;
          aFrom[nCell] = BTREE_CELL_FROM_NOWHERE;
          rc = dropCell(parent, nxDiv, sz);
          szCell[nCell] = sz - leafCorrection;
          if (!pOld->isLeaf) {
            // The divider's subtree is the left page's right-most child.
            std::memcpy(apCell[nCell], pOld->data + pOld->headerOffset + 8, 4);
          } else if (szCell[nCell] < 4) {
            szCell[nCell] = 4;
          }
          nCell++;
        }
        if (rc != KAVREL_OK) goto balance_cleanup;
        // Later dividers moved down by one slot.
        if (i + 1 < nDiv) {
          int pcNext;
          rc = kavrel3BtreeCellOffsetChecked(parent, nxDiv, &pcNext);
          if (rc != KAVREL_OK) goto balance_cleanup;
          apDiv[i + 1] = parent->data + pcNext;
        }
      }
    }

    // Distribute: fill pages from the left.
    const int usableSpace = usable - 12 + leafCorrection;
    {
      int subtotal = 0;
      for (int i = 0; i < nCell; i++) {
        if (szCell[i] + 2 > usableSpace) {
          rc = KAVREL_CORRUPT;
          goto balance_cleanup;
        }
        subtotal += szCell[i] + 2;
        if (subtotal > usableSpace) {
          if (k >= NEW_MAX) {
            rc = KAVREL_CORRUPT;
            goto balance_cleanup;
          }
          szNew[k] = subtotal - szCell[i];
          cntNew[k] = i;
          if (leafData) i--;
          subtotal = 0;
          k++;
        }
      }
      if (k >= NEW_MAX) {
        rc = KAVREL_CORRUPT;
        goto balance_cleanup;
      }
      szNew[k] = subtotal;
      cntNew[k] = nCell;
      k++;
    }

    // Even out from the right: a right page may not end up much emptier
    // than its left neighbour.
    for (int i = k - 1; i > 0; i--) {
      int szRight = szNew[i];
      int szLeft = szNew[i - 1];
      int leftFirst = i >= 2 ? cntNew[i - 2] + (leafData ? 0 : 1) : 0;
      int r = cntNew[i - 1] - 1;
      int d = r + 1 - (leafData ? 1 : 0);
      while (r > leftFirst && (szRight == 0 || szRight + szCell[d] + 2 <= szLeft - (szCell[r] + 2))) {
        szRight += szCell[d] + 2;
        szLeft -= szCell[r] + 2;
        cntNew[i - 1]--;
        r = cntNew[i - 1] - 1;
        d = r + 1 - (leafData ? 1 : 0);
      }
      if (szRight == 0) {
        rc = KAVREL_CORRUPT;
        goto balance_cleanup;
      }
      szNew[i] = szRight;
      szNew[i - 1] = szLeft;
    }

    // Obtain the new pages: the old ones in order, then fresh ones.
    const int pageFlags = page->data[page->headerOffset];
    for (int i = 0; i < k; i++) {
      BtreePage *pNew;
      if (i < nOld) {
        pNew = apNew[i] = apOld[i];
        pgnoNew[i] = pgnoOld[i];
        apOld[i] = nullptr;
        nNew++;
        rc = kavrel3PagerWrite(pNew->pagerPage);
      } else {
        rc = allocateBtreePage(bt, &pNew, &pgnoNew[i], pgnoNew[i - 1], 0);
        if (rc == KAVREL_OK) {
          apNew[i] = pNew;
          nNew++;
          forgetDecoding(pNew);
        }
      }
      if (rc != KAVREL_OK) goto balance_cleanup;
      zeroPage(pNew, pageFlags);
    }
    for (int i = k; i < nOld; i++) {
      rc = freePage(apOld[i]);
      releasePage(apOld[i]);
      apOld[i] = nullptr;
      if (rc != KAVREL_OK) goto balance_cleanup;
    }

    // New pages in page-number order, so that a scan reads the file forwards.
    for (int i = 0; i < nNew - 1; i++) {
      int minI = i;
      for (int j = i + 1; j < nNew; j++) {
        if (pgnoNew[j] < pgnoNew[minI]) minI = j;
      }
      if (minI != i) {
        std::swap(pgnoNew[i], pgnoNew[minI]);
        std::swap(apNew[i], apNew[minI]);
      }
    }

    // Fill them, inserting a divider into the parent after each but the last.
    int j = 0;
    for (int i = 0; i < nNew; i++) {
      BtreePage *pNew = apNew[i];
      rc = assemblePage(pNew, cntNew[i] - j, &apCell[j], &szCell[j]);
      if (rc != KAVREL_OK) goto balance_cleanup;
      if (bt->autoVacuumOn) {
        for (int c = j; c < cntNew[i]; c++) {
          if (aFrom[c] == BTREE_CELL_FROM_NOWHERE || apCopy[aFrom[c]].pageNumber != pNew->pageNumber) {
            rc = ptrmapPutOvfl(pNew, c - j);
            if (rc != KAVREL_OK) goto balance_cleanup;
          }
        }
      }
      j = cntNew[i];
      if (i < nNew - 1 && j < nCell) {
        u8 *pCell = apCell[j];
        int sz = szCell[j] + leafCorrection;
        u8 *pTemp = nullptr;
        if (!pNew->isLeaf) {
          // The divider's own child becomes the page's right-most child.
          std::memcpy(pNew->data + pNew->headerOffset + 8, pCell, 4);
        } else if (leafData) {
          // A new divider holding the key of the page's last cell, which
          // stays on the leaf.
          j--;
          ParsedCell info;
          kavrel3BtreeParseCellPtr(pNew, apCell[j], &info);
          if (iSpace + 4 + KAVREL_MAX_VARINT > spaceLimit) {
            rc = KAVREL_CORRUPT;
            goto balance_cleanup;
          }
          pCell = aSpace + iSpace;
          rc = fillInCell(parent, pCell, nullptr, info.key, nullptr, 0, 0, &sz);
          if (rc != KAVREL_OK) goto balance_cleanup;
          iSpace += sz;
        } else {
          // The leaf cell goes up with the 4 bytes before it as its child
          // slot; its size in the parent's format is measured there, which
          // also undoes the 4-byte minimum of a tiny leaf cell.
          pCell -= 4;
          sz = cellSizePtr(parent, pCell);
          if (iSpace + sz > spaceLimit) {
            rc = KAVREL_CORRUPT;
            goto balance_cleanup;
          }
          pTemp = aSpace + iSpace;
          iSpace += sz;
        }
        rc = insertCell(parent, nxDiv, pCell, sz, pTemp, 4);
        if (rc != KAVREL_OK) goto balance_cleanup;
        kavrel3Put4byte(findOverflowCell(parent, nxDiv), pNew->pageNumber);
        if (bt->autoVacuumOn && !leafData) {
          rc = ptrmapPutOvfl(parent, nxDiv);
          if (rc != KAVREL_OK) goto balance_cleanup;
        }
        j++;
        nxDiv++;
      }
    }

    // The right-most child of the group, and where the last page hangs.
    if (!(pageFlags & PAGEFLAG_LEAF)) {
      std::memcpy(apNew[nNew - 1]->data + apNew[nNew - 1]->headerOffset + 8,
                  apCopy[nOld - 1].data + apCopy[nOld - 1].headerOffset + 8, 4);
    }
    if (nxDiv == parent->cellCount + parent->overflowCount) {
      kavrel3Put4byte(parent->data + parent->headerOffset + 8, pgnoNew[nNew - 1]);
    } else {
      kavrel3Put4byte(findOverflowCell(parent, nxDiv), pgnoNew[nNew - 1]);
    }

    for (int i = 0; i < nNew; i++) {
      rc = reparentChildPages(apNew[i]);
      if (rc != KAVREL_OK) goto balance_cleanup;
    }
    // Of the parent's children only the new pages can have changed parent;
    // the others keep theirs. Their indexInParent values may be stale now,
    // which the parent's cellIndexShifted (left set) tells; looking up every
    // sibling after each split would cost a cache lookup per child.
    for (int i = 0; i < nNew; i++) {
      rc = reparentPage(bt, pgnoNew[i], parent, firstDiv + i);
      if (rc != KAVREL_OK) goto balance_cleanup;
    }

    // The parent lost and gained dividers: it may be over- or underfull now.
    // The working memory stays until it is done, since cells queued in its
    // overflowCells may point into it.
    rc = balance(parent, 0);
  }

balance_cleanup:
  kavrel3_free(memory);
  for (int i = 0; i < NB; i++) releasePage(apOld[i]);
  for (int i = 0; i < nNew; i++) releasePage(apNew[i]);
  releasePage(parent);
  return rc;
}

// The root overflowed: its content moves to a new child and the root becomes
// an interior page above it, which the child's balancing then fills.
int balance_deeper(BtreePage *page) {
  BtreeShared *bt = page->shared;
  BtreePage *pChild;
  Pgno pgnoChild;
  int rc = allocateBtreePage(bt, &pChild, &pgnoChild, page->pageNumber, 0);
  if (rc != KAVREL_OK) return rc;
  u8 *data = page->data;
  int hdr = page->headerOffset;
  int usable = bt->usableBytes;
  int brk = get2byte(data + hdr + 5);
  int arrayEnd = page->cellPointerOffset + 2 * page->cellCount;
  if (brk < arrayEnd || brk > usable) {
    releasePage(pChild);
    return KAVREL_CORRUPT;
  }
  u8 *cdata = pChild->data;
  std::memcpy(cdata, data + hdr, arrayEnd - hdr);
  std::memcpy(cdata + brk, data + brk, usable - brk);
  forgetDecoding(pChild);
  rc = kavrel3BtreeInitPage(pChild, page);
  if (rc == KAVREL_OK) {
    std::memcpy(pChild->overflowCells, page->overflowCells, sizeof(page->overflowCells));
    pChild->overflowCount = page->overflowCount;
    if (pChild->overflowCount) pChild->freeBytes = 0;
    int flags = data[hdr];
    zeroPage(page, flags & ~PAGEFLAG_LEAF);
    kavrel3Put4byte(data + hdr + 8, pgnoChild);
    if (bt->autoVacuumOn) {
      rc = ptrmapPut(bt, pgnoChild, PTRMAP_CHILD, page->pageNumber);
      if (rc == KAVREL_OK) rc = ptrmapPutAllOvfl(pChild);
    }
    if (rc == KAVREL_OK) rc = balance_nonroot(pChild);
  }
  releasePage(pChild);
  return rc;
}

// The root lost its last cell: an interior root's only child takes its
// place (on page 1 only when the child fits behind the file header).
int balance_shallower(BtreePage *page) {
  if (page->isLeaf) return KAVREL_OK; // an empty tree
  BtreeShared *bt = page->shared;
  int hdr = page->headerOffset;
  Pgno pgnoChild = kavrel3Get4byte(page->data + hdr + 8);
  BtreePage *pChild;
  int rc;
  bool moved = false;
  if (page->pageNumber == 1) {
    rc = getAndInitPage(bt, pgnoChild, &pChild, page);
    if (rc != KAVREL_OK) return rc;
    if (pChild->freeBytes >= BTREE_HEADER_SIZE) {
      int maxCells = maxCellCount(bt);
      auto *memory = static_cast<u8 *>(kavrel3_malloc(maxCells * static_cast<int>(sizeof(u8 *) + sizeof(int))));
      if (!memory) {
        releasePage(pChild);
        return KAVREL_NOMEM;
      }
      auto **apCell = reinterpret_cast<u8 **>(memory);
      auto *szCell = reinterpret_cast<int *>(memory + sizeof(u8 *) * maxCells);
      rc = collectCells(pChild, apCell, szCell, nullptr, 0);
      if (rc == KAVREL_OK) {
        zeroPage(page, pChild->data[pChild->headerOffset]);
        rc = assemblePage(page, pChild->cellCount, apCell, szCell);
        if (rc == KAVREL_OK && !pChild->isLeaf) {
          std::memcpy(page->data + hdr + 8, pChild->data + pChild->headerOffset + 8, 4);
        }
        moved = rc == KAVREL_OK;
      }
      kavrel3_free(memory);
    }
  } else {
    int nPage;
    rc = kavrel3BtreePagecount(bt, &nPage);
    if (rc != KAVREL_OK) return rc;
    if (pgnoChild < 2 || pgnoChild > static_cast<Pgno>(nPage) || pgnoChild == page->pageNumber) {
      return KAVREL_CORRUPT;
    }
    rc = kavrel3BtreeGetPage(bt, pgnoChild, &pChild, 0);
    if (rc != KAVREL_OK) return rc;
    if (rc == KAVREL_OK) {
      std::memcpy(page->data, pChild->data, bt->usableBytes);
      page->isInitialized = 0;
      rc = kavrel3BtreeInitPage(page, nullptr);
      moved = rc == KAVREL_OK;
    }
  }
  if (rc == KAVREL_OK) rc = reparentChildPages(page);
  if (rc == KAVREL_OK && moved && bt->autoVacuumOn) rc = ptrmapPutAllOvfl(page);
  if (rc == KAVREL_OK && moved) rc = freePage(pChild);
  releasePage(pChild);
  return rc;
}

int balance(BtreePage *page, int insert) {
  int rc = KAVREL_OK;
  if (page->parent == nullptr) {
    rc = kavrel3PagerWrite(page->pagerPage);
    if (rc == KAVREL_OK && page->overflowCount > 0) rc = balance_deeper(page);
    if (rc == KAVREL_OK && page->cellCount == 0) rc = balance_shallower(page);
  } else if (page->overflowCount > 0 || (!insert && page->freeBytes > page->shared->usableBytes * 2 / 3)) {
    rc = balance_nonroot(page);
  }
  return rc;
}

// ---- Clearing and dropping trees ------------------------------------------------------

int clearDatabasePage(BtreeShared *bt, Pgno pgno, BtreePage *parent, bool freeIt, int depth) {
  int nPage;
  int rc = kavrel3BtreePagecount(bt, &nPage);
  if (rc != KAVREL_OK) return rc;
  if (pgno > static_cast<Pgno>(nPage) || depth > BTREE_MAX_DEPTH) return KAVREL_CORRUPT;
  BtreePage *page;
  rc = getAndInitPage(bt, pgno, &page, parent);
  if (rc != KAVREL_OK) return rc;
  for (int i = 0; rc == KAVREL_OK && i < page->cellCount; i++) {
    ParsedCell info;
    rc = kavrel3BtreeParseCell(page, i, &info);
    if (rc == KAVREL_OK && !page->isLeaf) {
      rc = clearDatabasePage(bt, kavrel3Get4byte(info.cellStart), page, true, depth + 1);
    }
    if (rc == KAVREL_OK) rc = clearCell(page, info.cellStart);
  }
  if (rc == KAVREL_OK && !page->isLeaf) {
    rc = clearDatabasePage(bt, kavrel3Get4byte(page->data + page->headerOffset + 8), page, true, depth + 1);
  }
  if (rc == KAVREL_OK) {
    if (freeIt) {
      rc = freePage(page);
    } else {
      rc = kavrel3PagerWrite(page->pagerPage);
      if (rc == KAVREL_OK) zeroPage(page, page->data[page->headerOffset] | PAGEFLAG_LEAF);
    }
  }
  releasePage(page);
  return rc;
}

int clearTable(Btree *p, Pgno iTable) {
  BtreeShared *bt = p->shared;
  int rc = requireWriteTrans(p);
  if (rc != KAVREL_OK) return rc;
  if (checkReadLocks(p, iTable, nullptr) != KAVREL_OK) return KAVREL_LOCKED;
  rc = saveAllCursors(bt, iTable, nullptr);
  if (rc != KAVREL_OK) return rc;
  return clearDatabasePage(bt, iTable, nullptr, false, 0);
}

// The auto-vacuum root-page counter steps back past pages that cannot be
// roots.
Pgno previousRootSlot(BtreeShared *bt, Pgno pgno) {
  pgno--;
  while (pgno > 1 && (pgno == lockBytePage(bt) || isPtrmapPage(bt, pgno))) pgno--;
  return pgno;
}

}  // namespace

// ---- Pages: allocation and freeing ---------------------------------------------------------

int allocateBtreePage(BtreeShared *bt, BtreePage **ppPage, Pgno *pPgno, Pgno nearby, int exact) {
  *ppPage = nullptr;
  BtreePage *page1 = bt->firstPage;
  const int maxLeaves = maxTrunkLeaves(bt);
  int nPage;
  int rc = kavrel3BtreePagecount(bt, &nPage);
  if (rc != KAVREL_OK) return rc;
  u32 nFree = kavrel3Get4byte(page1->data + 36);

  if (nFree > 0) {
    bool searchList = false;
    if (exact && nearby >= 2 && nearby <= static_cast<Pgno>(nPage) && bt->autoVacuumOn) {
      u8 eType;
      rc = ptrmapGet(bt, nearby, &eType, nullptr);
      if (rc != KAVREL_OK) return rc;
      searchList = eType == PTRMAP_FREE;
    }
    rc = kavrel3PagerWrite(page1->pagerPage);
    if (rc != KAVREL_OK) return rc;
    kavrel3Put4byte(page1->data + 36, nFree - 1);

    BtreePage *pTrunk = nullptr;
    BtreePage *pPrevTrunk = nullptr;
    // Every trunk is itself a free page, so a walk longer than the free
    // count goes round in circles.
    u32 trunksSeen = 0;
    do {
      releasePage(pPrevTrunk);
      pPrevTrunk = pTrunk;
      pTrunk = nullptr;
      Pgno iTrunk = pPrevTrunk ? kavrel3Get4byte(pPrevTrunk->data) : kavrel3Get4byte(page1->data + 32);
      if (iTrunk == 0 || iTrunk > static_cast<Pgno>(nPage) || ++trunksSeen > nFree) {
        rc = KAVREL_CORRUPT;
        break;
      }
      rc = kavrel3BtreeGetPage(bt, iTrunk, &pTrunk, 0);
      if (rc != KAVREL_OK) break;
      u32 k = kavrel3Get4byte(pTrunk->data + 4);
      if (k == 0 && !searchList) {
        // An empty trunk is itself the page; the next trunk becomes first.
        rc = kavrel3PagerWrite(pTrunk->pagerPage);
        if (rc != KAVREL_OK) break;
        *pPgno = iTrunk;
        std::memcpy(page1->data + 32, pTrunk->data, 4);
        *ppPage = pTrunk;
        pTrunk = nullptr;
      } else if (k > static_cast<u32>(maxLeaves)) {
        rc = KAVREL_CORRUPT;
        break;
      } else if (searchList && nearby == iTrunk) {
        // The wanted page is this trunk: its first leaf replaces it.
        rc = kavrel3PagerWrite(pTrunk->pagerPage);
        if (rc != KAVREL_OK) break;
        *pPgno = iTrunk;
        searchList = false;
        if (k == 0) {
          if (!pPrevTrunk) {
            std::memcpy(page1->data + 32, pTrunk->data, 4);
          } else {
            rc = kavrel3PagerWrite(pPrevTrunk->pagerPage);
            if (rc != KAVREL_OK) break;
            std::memcpy(pPrevTrunk->data, pTrunk->data, 4);
          }
        } else {
          Pgno iNewTrunk = kavrel3Get4byte(pTrunk->data + 8);
          if (iNewTrunk == 0 || iNewTrunk > static_cast<Pgno>(nPage)) {
            rc = KAVREL_CORRUPT;
            break;
          }
          BtreePage *pNewTrunk;
          rc = kavrel3BtreeGetPage(bt, iNewTrunk, &pNewTrunk, 0);
          if (rc != KAVREL_OK) break;
          rc = kavrel3PagerWrite(pNewTrunk->pagerPage);
          if (rc != KAVREL_OK) {
            releasePage(pNewTrunk);
            break;
          }
          std::memcpy(pNewTrunk->data, pTrunk->data, 4);
          kavrel3Put4byte(pNewTrunk->data + 4, k - 1);
          std::memcpy(pNewTrunk->data + 8, pTrunk->data + 12, (k - 1) * 4);
          releasePage(pNewTrunk);
          if (!pPrevTrunk) {
            kavrel3Put4byte(page1->data + 32, iNewTrunk);
          } else {
            rc = kavrel3PagerWrite(pPrevTrunk->pagerPage);
            if (rc != KAVREL_OK) break;
            kavrel3Put4byte(pPrevTrunk->data, iNewTrunk);
          }
        }
        *ppPage = pTrunk;
        pTrunk = nullptr;
      } else if (k > 0) {
        // A leaf: the one nearest the hint.
        u8 *aData = pTrunk->data;
        u32 closest = 0;
        if (nearby > 0) {
          i64 dist = -1;
          for (u32 i = 0; i < k; i++) {
            i64 d2 = static_cast<i64>(kavrel3Get4byte(aData + 8 + i * 4)) - nearby;
            if (d2 < 0) d2 = -d2;
            if (dist < 0 || d2 < dist) {
              closest = i;
              dist = d2;
            }
          }
        }
        Pgno iPage = kavrel3Get4byte(aData + 8 + closest * 4);
        if (!searchList || iPage == nearby) {
          if (iPage < 2 || iPage > static_cast<Pgno>(nPage)) {
            rc = KAVREL_CORRUPT;
            break;
          }
          rc = kavrel3PagerWrite(pTrunk->pagerPage);
          if (rc != KAVREL_OK) break;
          *pPgno = iPage;
          if (closest < k - 1) std::memcpy(aData + 8 + closest * 4, aData + 4 + k * 4, 4);
          kavrel3Put4byte(aData + 4, k - 1);
          // The old content of a free leaf matters to nobody: it is neither
          // read nor journaled.
          BtreePage *leaf;
          rc = kavrel3BtreeGetPage(bt, iPage, &leaf, 1);
          if (rc != KAVREL_OK) break;
          kavrel3PagerDontRollback(leaf->pagerPage);
          rc = kavrel3PagerWrite(leaf->pagerPage);
          if (rc != KAVREL_OK) {
            releasePage(leaf);
            break;
          }
          *ppPage = leaf;
          searchList = false;
        }
      }
    } while (searchList);
    releasePage(pTrunk);
    releasePage(pPrevTrunk);
    if (rc != KAVREL_OK) {
      releasePage(*ppPage);
      *ppPage = nullptr;
      return rc;
    }
    if (!*ppPage) return KAVREL_CORRUPT;
  } else {
    // The file grows by one page (or, after an incremental vacuum in this
    // transaction, the logically shortened file does).
    Pgno pgno = (bt->vacuumEnd ? bt->vacuumEnd : static_cast<Pgno>(nPage)) + 1;
    if (pgno == lockBytePage(bt)) pgno++;
    if (bt->autoVacuumOn && isPtrmapPage(bt, pgno)) {
      // Passing the number over takes it up as a pointer-map page.
      pgno++;
      if (pgno == lockBytePage(bt)) pgno++;
    }
    if (bt->vacuumEnd) bt->vacuumEnd = pgno;
    BtreePage *page;
    rc = kavrel3BtreeGetPage(bt, pgno, &page, 0);
    if (rc != KAVREL_OK) return rc;
    rc = kavrel3PagerWrite(page->pagerPage);
    if (rc != KAVREL_OK) {
      releasePage(page);
      return rc;
    }
    *pPgno = pgno;
    *ppPage = page;
  }
  return KAVREL_OK;
}

int freePage(BtreePage *page) {
  BtreeShared *bt = page->shared;
  BtreePage *page1 = bt->firstPage;
  Pgno pgno = page->pageNumber;
  forgetDecoding(page);
  if (pgno < 2) return KAVREL_CORRUPT;

  int rc = kavrel3PagerWrite(page1->pagerPage);
  if (rc != KAVREL_OK) return rc;
  u32 n = kavrel3Get4byte(page1->data + 36);
  kavrel3Put4byte(page1->data + 36, n + 1);
  if (bt->autoVacuumOn) {
    rc = ptrmapPut(bt, pgno, PTRMAP_FREE, 0);
    if (rc != KAVREL_OK) return rc;
  }
  if (n == 0) {
    // The only trunk of an empty list.
    rc = kavrel3PagerWrite(page->pagerPage);
    if (rc != KAVREL_OK) return rc;
    std::memset(page->data, 0, 8);
    kavrel3Put4byte(page1->data + 32, pgno);
    return KAVREL_OK;
  }
  Pgno iTrunk = kavrel3Get4byte(page1->data + 32);
  int nPage;
  rc = kavrel3BtreePagecount(bt, &nPage);
  if (rc != KAVREL_OK) return rc;
  if (iTrunk == 0 || iTrunk > static_cast<Pgno>(nPage) || iTrunk == pgno) return KAVREL_CORRUPT;
  BtreePage *pTrunk;
  rc = kavrel3BtreeGetPage(bt, iTrunk, &pTrunk, 0);
  if (rc != KAVREL_OK) return rc;
  auto k = static_cast<std::int32_t>(kavrel3Get4byte(pTrunk->data + 4));
  if (k < 0) {
    rc = KAVREL_CORRUPT;
  } else if (k >= maxTrunkLeaves(bt)) {
    // The first trunk is full: this page becomes the new first trunk.
    rc = kavrel3PagerWrite(page->pagerPage);
    if (rc == KAVREL_OK) {
      kavrel3Put4byte(page->data, iTrunk);
      kavrel3Put4byte(page->data + 4, 0);
      kavrel3Put4byte(page1->data + 32, pgno);
    }
  } else {
    rc = kavrel3PagerWrite(pTrunk->pagerPage);
    if (rc == KAVREL_OK) {
      kavrel3Put4byte(pTrunk->data + 4, static_cast<u32>(k + 1));
      kavrel3Put4byte(pTrunk->data + 8 + k * 4, pgno);
      // A free leaf's content is of no further interest.
      kavrel3PagerDontWrite(page->pagerPage);
    }
  }
  releasePage(pTrunk);
  return rc;
}

int clearCell(BtreePage *page, u8 *pCell) {
  BtreeShared *bt = page->shared;
  ParsedCell info;
  kavrel3BtreeParseCellPtr(page, pCell, &info);
  if (info.overflowPointerOffset == 0) return KAVREL_OK;
  int nPage;
  int rc = kavrel3BtreePagecount(bt, &nPage);
  if (rc != KAVREL_OK) return rc;
  Pgno ovfl = kavrel3Get4byte(pCell + info.overflowPointerOffset);
  const u32 ovflSize = bt->usableBytes - 4;
  u64 nOvfl = (static_cast<u64>(info.payloadBytes) - info.localBytes + ovflSize - 1) / ovflSize;
  if (nOvfl > static_cast<u64>(nPage)) return KAVREL_CORRUPT;
  while (nOvfl-- > 0) {
    if (ovfl < 2 || ovfl > static_cast<Pgno>(nPage)) return KAVREL_CORRUPT;
    BtreePage *pOvfl;
    Pgno next = 0;
    if (nOvfl > 0) rc = getOverflowPage(bt, ovfl, &pOvfl, &next);
    else rc = kavrel3BtreeGetPage(bt, ovfl, &pOvfl, 0);
    if (rc != KAVREL_OK) return rc;
    rc = freePage(pOvfl);
    releasePage(pOvfl);
    if (rc != KAVREL_OK) return rc;
    ovfl = next;
  }
  return KAVREL_OK;
}

// ---- Insert and delete ---------------------------------------------------------------------

int kavrel3BtreeInsert(BtreeCursor *pCur, const void *pKey, i64 nKey, const void *pData, int nData, int nZero,
                       int appendBias) {
  Btree *p = pCur->btree;
  BtreeShared *bt = pCur->shared;
  BtreeEnterGuard guard(p);
  int rc = requireWriteTrans(p);
  if (rc != KAVREL_OK) return rc;
  if (!pCur->isWritable) return KAVREL_PERM;
  if (checkReadLocks(p, pCur->rootPage, pCur) != KAVREL_OK) return KAVREL_LOCKED;
  if (pCur->state == CURSOR_STATE_FAULT) return pCur->skipStep;
  if (nData < 0 || nZero < 0 || static_cast<i64>(nData) + nZero > 0x7fffffff) return KAVREL_ERROR;

  // Our own saved position is of no use: the insert moves us anyway.
  if (pCur->state == CURSOR_STATE_NEEDS_SEEK) {
    kavrel3_free(pCur->savedKey);
    pCur->savedKey = nullptr;
    pCur->state = CURSOR_STATE_INVALID;
  }
  rc = saveAllCursors(bt, pCur->rootPage, pCur);
  if (rc != KAVREL_OK) return rc;
  int loc;
  rc = kavrel3BtreeMoveto(pCur, pKey, nullptr, nKey, appendBias, &loc);
  if (rc != KAVREL_OK) return rc;

  BtreePage *page = pCur->page;
  if (!page->hasIntKeys && (nKey < 0 || nKey > 0x7fffffff)) return KAVREL_ERROR;
  u8 *newCell;
  rc = scratchCell(bt, &newCell);
  if (rc != KAVREL_OK) return rc;
  int szNew;
  rc = fillInCell(page, newCell, pKey, nKey, pData, nData, nZero, &szNew);
  if (rc != KAVREL_OK) return rc;

  int idx = pCur->cellIndex;
  if (loc == 0 && pCur->state == CURSOR_STATE_VALID) {
    // Replacing an equal entry: its overflow chain goes with it.
    rc = kavrel3PagerWrite(page->pagerPage);
    if (rc != KAVREL_OK) return rc;
    int pc;
    rc = kavrel3BtreeCellOffsetChecked(page, idx, &pc);
    if (rc != KAVREL_OK) return rc;
    u8 *oldCell = page->data + pc;
    if (!page->isLeaf) std::memcpy(newCell, oldCell, 4);
    ParsedCell info;
    kavrel3BtreeParseCellAt(page, page->data, pc, &info);
    if (pc + info.cellBytes > bt->usableBytes) return KAVREL_CORRUPT;
    rc = clearCell(page, oldCell);
    if (rc == KAVREL_OK) rc = dropCell(page, idx, info.cellBytes);
    if (rc != KAVREL_OK) return rc;
  } else if (loc < 0 && page->cellCount > 0) {
    idx = ++pCur->cellIndex;
    pCur->cell.cellBytes = 0;
    pCur->keyValid = 0;
  } else if (!page->isLeaf) {
    // A seek only stops on an interior page at an equal entry.
    return KAVREL_CORRUPT;
  }
  rc = insertCell(page, idx, newCell, szNew, nullptr, 0);
  if (rc == KAVREL_OK) rc = balance(page, 1);
  // Balancing may have moved anything: start again from the root.
  pCur->cell.cellBytes = 0;
  pCur->keyValid = 0;
  if (rc == KAVREL_OK) rc = moveToRoot(pCur);
  return rc;
}

int kavrel3BtreeDelete(BtreeCursor *pCur) {
  Btree *p = pCur->btree;
  BtreeShared *bt = pCur->shared;
  BtreeEnterGuard guard(p);
  int rc = requireWriteTrans(p);
  if (rc != KAVREL_OK) return rc;
  if (pCur->state == CURSOR_STATE_FAULT) return pCur->skipStep;
  // A saved position is restored first, so that the index check below
  // looks at the page the entry is on.
  rc = kavrel3BtreeRestoreCursorPosition(pCur);
  if (rc != KAVREL_OK) return rc;
  if (pCur->state != CURSOR_STATE_VALID || pCur->cellIndex < 0 || pCur->cellIndex >= pCur->page->cellCount) {
    return KAVREL_ERROR;
  }
  if (!pCur->isWritable) return KAVREL_PERM;
  if (checkReadLocks(p, pCur->rootPage, pCur) != KAVREL_OK) return KAVREL_LOCKED;

  rc = saveAllCursors(bt, pCur->rootPage, pCur);
  if (rc != KAVREL_OK) return rc;
  BtreePage *page = pCur->page;
  rc = kavrel3PagerWrite(page->pagerPage);
  if (rc != KAVREL_OK) return rc;
  int idx = pCur->cellIndex;
  int pc;
  rc = kavrel3BtreeCellOffsetChecked(page, idx, &pc);
  if (rc != KAVREL_OK) return rc;
  u8 *cell = page->data + pc;
  ParsedCell info;
  kavrel3BtreeParseCellAt(page, page->data, pc, &info);
  if (pc + info.cellBytes > bt->usableBytes) return KAVREL_CORRUPT;
  Pgno pgnoChild = page->isLeaf ? 0 : kavrel3Get4byte(cell);
  rc = clearCell(page, cell);
  if (rc != KAVREL_OK) return rc;

  if (page->isLeaf) {
    rc = dropCell(page, idx, info.cellBytes);
    if (rc == KAVREL_OK) rc = balance(page, 0);
  } else if (page->dataOnLeaves) {
    // Table trees keep their entries on the leaves; an interior cell is
    // never an entry.
    rc = KAVREL_CORRUPT;
  } else {
    // An index entry on an interior page: its successor, the first entry
    // of the leaf to its right, takes its place.
    BtreeCursor leafCur;
    kavrel3BtreeGetTempCursor(pCur, &leafCur);
    leafCur.skipStep = 0; // a step left pending by a re-seek is not ours to skip
    int notUsed;
    rc = kavrel3BtreeNext(&leafCur, &notUsed);
    if (rc == KAVREL_OK && (leafCur.state != CURSOR_STATE_VALID || !leafCur.page->isLeaf)) rc = KAVREL_CORRUPT;
    if (rc == KAVREL_OK) rc = kavrel3PagerWrite(leafCur.page->pagerPage);
    u8 *tempCell = nullptr;
    if (rc == KAVREL_OK) rc = scratchCell(bt, &tempCell);
    int pcNext = 0;
    if (rc == KAVREL_OK)
      rc = kavrel3BtreeCellOffsetChecked(leafCur.page, leafCur.cellIndex, &pcNext);
    ParsedCell nextInfo;
    if (rc == KAVREL_OK) {
      kavrel3BtreeParseCellAt(leafCur.page, leafCur.page->data, pcNext, &nextInfo);
      if (pcNext < 4 || pcNext + nextInfo.cellBytes > bt->usableBytes) rc = KAVREL_CORRUPT;
    }
    if (rc == KAVREL_OK) rc = dropCell(page, idx, info.cellBytes);
    if (rc == KAVREL_OK) {
      u8 *pNext = leafCur.page->data + pcNext;
      // In the interior format the cell carries a child slot; its size is
      // measured there (a 4-byte minimum leaf cell may be smaller inside).
      int szInterior = cellSizePtr(page, pNext - 4);
      rc = insertCell(page, idx, pNext - 4, szInterior, tempCell, 0);
      if (rc == KAVREL_OK) {
        kavrel3Put4byte(findOverflowCell(page, idx), pgnoChild);
        rc = balance(page, 0);
      }
      if (rc == KAVREL_OK) rc = dropCell(leafCur.page, leafCur.cellIndex, nextInfo.cellBytes);
      if (rc == KAVREL_OK) rc = balance(leafCur.page, 0);
    }
    kavrel3BtreeReleaseTempCursor(&leafCur);
  }
  pCur->cell.cellBytes = 0;
  pCur->keyValid = 0;
  if (rc == KAVREL_OK) rc = moveToRoot(pCur);
  return rc;
}

// ---- Whole trees ---------------------------------------------------------------------------

int kavrel3BtreeCreateTable(Btree *p, int *piTable, int flags) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  *piTable = 0;
  int rc = requireWriteTrans(p);
  if (rc != KAVREL_OK) return rc;
  BtreePage *pRoot;
  Pgno pgnoRoot;
  if (!bt->autoVacuumOn) {
    rc = allocateBtreePage(bt, &pRoot, &pgnoRoot, 1, 0);
    if (rc != KAVREL_OK) return rc;
  } else {
    // Roots stay at the front of the file, right after the largest one.
    kavrel3BtreeInvalidateAllOverflowCache(bt);
    u32 maxRoot;
    rc = kavrel3BtreeGetMeta(p, 4, &maxRoot);
    if (rc != KAVREL_OK) return rc;
    pgnoRoot = nextDataPage(bt, maxRoot);
    BtreePage *pPageMove;
    Pgno pgnoMove;
    rc = allocateBtreePage(bt, &pPageMove, &pgnoMove, pgnoRoot, 1);
    if (rc != KAVREL_OK) return rc;
    if (pgnoMove != pgnoRoot) {
      // Some page lives where the root must go: it moves to the page just
      // obtained.
      releasePage(pPageMove);
      rc = kavrel3BtreeGetPage(bt, pgnoRoot, &pRoot, 0);
      if (rc != KAVREL_OK) return rc;
      u8 eType;
      Pgno iPtrPage;
      rc = ptrmapGet(bt, pgnoRoot, &eType, &iPtrPage);
      if (rc == KAVREL_OK && (eType == PTRMAP_ROOT || eType == PTRMAP_FREE)) rc = KAVREL_CORRUPT;
      if (rc == KAVREL_OK) rc = kavrel3PagerWrite(pRoot->pagerPage);
      if (rc == KAVREL_OK) rc = relocatePage(bt, pRoot, eType, iPtrPage, pgnoMove);
      releasePage(pRoot);
      if (rc != KAVREL_OK) return rc;
      rc = kavrel3BtreeGetPage(bt, pgnoRoot, &pRoot, 0);
      if (rc != KAVREL_OK) return rc;
      rc = kavrel3PagerWrite(pRoot->pagerPage);
      if (rc != KAVREL_OK) {
        releasePage(pRoot);
        return rc;
      }
    } else {
      pRoot = pPageMove;
    }
    rc = ptrmapPut(bt, pgnoRoot, PTRMAP_ROOT, 0);
    if (rc == KAVREL_OK) rc = kavrel3BtreeUpdateMeta(p, 4, pgnoRoot);
    if (rc != KAVREL_OK) {
      releasePage(pRoot);
      return rc;
    }
  }
  forgetDecoding(pRoot);
  zeroPage(pRoot, flags | PAGEFLAG_LEAF);
  releasePage(pRoot);
  *piTable = static_cast<int>(pgnoRoot);
  return KAVREL_OK;
}

int kavrel3BtreeClearTable(Btree *p, int iTable) {
  BtreeEnterGuard guard(p);
  if (iTable < 1) return KAVREL_CORRUPT;
  return clearTable(p, static_cast<Pgno>(iTable));
}

int kavrel3BtreeDropTable(Btree *p, int iTable, int *piMoved) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  *piMoved = 0;
  int rc = requireWriteTrans(p);
  if (rc != KAVREL_OK) return rc;
  if (bt->cursors) return KAVREL_LOCKED;
  if (iTable < 1) return KAVREL_CORRUPT;
  auto root = static_cast<Pgno>(iTable);
  rc = clearTable(p, root);
  if (rc != KAVREL_OK) return rc;
  BtreePage *page;
  rc = kavrel3BtreeGetPage(bt, root, &page, 0);
  if (rc != KAVREL_OK) return rc;
  if (root == 1) {
    // The schema tree's root stays, empty.
    rc = kavrel3PagerWrite(page->pagerPage);
    if (rc == KAVREL_OK) {
      forgetDecoding(page);
      zeroPage(page, PAGEFLAG_INTEGER_KEY | PAGEFLAG_LEAF);
    }
    releasePage(page);
    return rc;
  }
  if (!bt->autoVacuumOn) {
    rc = freePage(page);
    releasePage(page);
    return rc;
  }
  u32 maxRoot;
  rc = kavrel3BtreeGetMeta(p, 4, &maxRoot);
  if (rc != KAVREL_OK) {
    releasePage(page);
    return rc;
  }
  if (root == maxRoot) {
    rc = freePage(page);
    releasePage(page);
  } else {
    // The last root moves into the gap; the caller renumbers its tree.
    releasePage(page);
    if (maxRoot <= root) return KAVREL_CORRUPT;
    BtreePage *pMove;
    rc = kavrel3BtreeGetPage(bt, maxRoot, &pMove, 0);
    if (rc != KAVREL_OK) return rc;
    rc = kavrel3PagerWrite(pMove->pagerPage);
    if (rc == KAVREL_OK) rc = relocatePage(bt, pMove, PTRMAP_ROOT, 0, root);
    releasePage(pMove);
    if (rc != KAVREL_OK) return rc;
    rc = kavrel3BtreeGetPage(bt, maxRoot, &pMove, 0);
    if (rc != KAVREL_OK) return rc;
    rc = freePage(pMove);
    releasePage(pMove);
    *piMoved = static_cast<int>(maxRoot);
  }
  if (rc == KAVREL_OK) rc = kavrel3BtreeUpdateMeta(p, 4, previousRootSlot(bt, maxRoot));
  return rc;
}
