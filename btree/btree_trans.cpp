// The commit side of the B-tree layer: auto-vacuum (moving pages towards the
// front so that the file can be cut at commit, or on request), the file copy
// behind VACUUM, the mutex sets of prepared statements, and the commit of all
// the files a connection wrote, tied together by a master journal.
#include <cstring>

#include "btree/btree_change.h"
#include "util/printf.h"

namespace {

bool isPtrmapPage(BtreeShared *bt, Pgno pgno) { return pgno >= 2 && ptrmapPageno(bt, pgno) == pgno; }

// Pointer-map entries for everything hanging off a B-tree page: its cells'
// overflow chains and its children.
int setChildPtrmaps(BtreePage *page) {
  BtreeShared *bt = page->shared;
  int rc = kavrel3BtreeInitPage(page, page->parent);
  for (int i = 0; rc == KAVREL_OK && i < page->cellCount; i++) {
    int pc;
    rc = kavrel3BtreeCellOffsetChecked(page, i, &pc);
    if (rc == KAVREL_OK) rc = ptrmapPutOvflPtr(page, page->data + pc);
    if (rc == KAVREL_OK && !page->isLeaf) rc = ptrmapPut(bt, kavrel3Get4byte(page->data + pc), PTRMAP_CHILD, page->pageNumber);
  }
  if (rc == KAVREL_OK && !page->isLeaf) {
    rc = ptrmapPut(bt, kavrel3Get4byte(page->data + page->headerOffset + 8), PTRMAP_CHILD, page->pageNumber);
  }
  return rc;
}

// In the page that points at iFrom, make the pointer name iTo instead.
int modifyPagePointer(BtreePage *page, Pgno iFrom, Pgno iTo, u8 eType) {
  if (eType == PTRMAP_OVERFLOW_NEXT) {
    if (kavrel3Get4byte(page->data) != iFrom) return KAVREL_CORRUPT;
    kavrel3Put4byte(page->data, iTo);
    return KAVREL_OK;
  }
  int rc = kavrel3BtreeInitPage(page, page->parent);
  if (rc != KAVREL_OK) return rc;
  int nCell = page->cellCount;
  int i;
  for (i = 0; i < nCell; i++) {
    int pc;
    rc = kavrel3BtreeCellOffsetChecked(page, i, &pc);
    if (rc != KAVREL_OK) return rc;
    u8 *cell = page->data + pc;
    if (eType == PTRMAP_OVERFLOW_FIRST) {
      ParsedCell info;
      kavrel3BtreeParseCellAt(page, page->data, pc, &info);
      if (pc + info.cellBytes > page->shared->usableBytes) return KAVREL_CORRUPT;
      if (info.overflowPointerOffset && kavrel3Get4byte(cell + info.overflowPointerOffset) == iFrom) {
        kavrel3Put4byte(cell + info.overflowPointerOffset, iTo);
        break;
      }
    } else if (!page->isLeaf && kavrel3Get4byte(cell) == iFrom) {
      kavrel3Put4byte(cell, iTo);
      break;
    }
  }
  if (i == nCell) {
    u8 *right = page->data + page->headerOffset + 8;
    if (eType != PTRMAP_CHILD || page->isLeaf || kavrel3Get4byte(right) != iFrom) return KAVREL_CORRUPT;
    kavrel3Put4byte(right, iTo);
  }
  return KAVREL_OK;
}

int requireWriteTrans(Btree *p) {
  if (p->transactionState == BTREE_TXN_WRITE) return KAVREL_OK;
  return p->shared->isReadOnly ? KAVREL_READONLY : KAVREL_ERROR;
}

// Cutting the file at commit only ever shortens it, and pages freed in this
// transaction are never written. When the file grew in this transaction and
// is cut to a size it never reached on disk, the last page kept would be
// missing (and with it free-list pages the header names): it is written.
int keepFileUpTo(BtreeShared *bt, Pgno nPage) {
  kavrel3_int64 size;
  int rc = kavrel3PagerOnDiskSize(bt->pager, &size);
  if (rc != KAVREL_OK) return rc;
  if (size >= 0 && size >= static_cast<kavrel3_int64>(nPage) * bt->pageBytes) return KAVREL_OK;
  PagerPage *pp;
  rc = kavrel3PagerAcquire(bt->pager, nPage, &pp, 0);
  if (rc != KAVREL_OK) return rc;
  rc = kavrel3PagerWrite(pp);
  kavrel3PagerUnref(pp);
  return rc;
}

}  // namespace

// ---- Auto-vacuum ------------------------------------------------------------------------

int relocatePage(BtreeShared *bt, BtreePage *page, u8 eType, Pgno parent, Pgno newPgno) {
  Pgno oldPgno = page->pageNumber;
  if (oldPgno == newPgno) return KAVREL_OK;
  int rc = kavrel3PagerMovepage(bt->pager, page->pagerPage, newPgno);
  if (rc != KAVREL_OK) return rc;
  page->pageNumber = newPgno;
  if (eType == PTRMAP_CHILD || eType == PTRMAP_ROOT) {
    rc = setChildPtrmaps(page);
  } else {
    Pgno next = kavrel3Get4byte(page->data);
    if (next != 0) rc = ptrmapPut(bt, next, PTRMAP_OVERFLOW_NEXT, newPgno);
  }
  if (rc != KAVREL_OK || eType == PTRMAP_ROOT) return rc;

  // The page that points here must point at the new place.
  BtreePage *pPtrPage;
  rc = kavrel3BtreeGetPage(bt, parent, &pPtrPage, 0);
  if (rc != KAVREL_OK) return rc;
  rc = kavrel3PagerWrite(pPtrPage->pagerPage);
  if (rc == KAVREL_OK) rc = modifyPagePointer(pPtrPage, oldPgno, newPgno, eType);
  releasePage(pPtrPage);
  if (rc == KAVREL_OK) rc = ptrmapPut(bt, newPgno, eType, parent);
  return rc;
}

int incrVacuumStep(BtreeShared *bt, Pgno target) {
  int nPage;
  int rc = kavrel3BtreePagecount(bt, &nPage);
  if (rc != KAVREL_OK) return rc;
  Pgno iLastPg = bt->vacuumEnd ? bt->vacuumEnd : static_cast<Pgno>(nPage);
  if (!isPtrmapPage(bt, iLastPg) && iLastPg != lockBytePage(bt)) {
    u32 nFreeList = kavrel3Get4byte(bt->firstPage->data + 36);
    if (nFreeList == 0 || target == iLastPg) return KAVREL_DONE;
    u8 eType;
    Pgno iPtrPage;
    rc = ptrmapGet(bt, iLastPg, &eType, &iPtrPage);
    if (rc != KAVREL_OK) return rc;
    if (eType == PTRMAP_ROOT) return KAVREL_CORRUPT;
    if (eType == PTRMAP_FREE) {
      if (target == 0) {
        // The last page is free: take it off the list.
        BtreePage *pFree;
        Pgno iFree;
        rc = allocateBtreePage(bt, &pFree, &iFree, iLastPg, 1);
        if (rc != KAVREL_OK) return rc;
        releasePage(pFree);
        if (iFree != iLastPg) return KAVREL_CORRUPT;
      }
      // Otherwise the whole free list is discarded at the end.
    } else {
      BtreePage *pLastPg;
      rc = kavrel3BtreeGetPage(bt, iLastPg, &pLastPg, 0);
      if (rc != KAVREL_OK) return rc;
      // Free pages beyond the target are passed over: they are cut off.
      Pgno iFree;
      do {
        if (kavrel3Get4byte(bt->firstPage->data + 36) == 0) {
          rc = KAVREL_CORRUPT; // the free count promised a page below the target
          break;
        }
        BtreePage *pFree;
        rc = allocateBtreePage(bt, &pFree, &iFree, 0, 0);
        if (rc != KAVREL_OK) break;
        releasePage(pFree);
      } while (target != 0 && iFree > target);
      if (rc == KAVREL_OK && iFree >= iLastPg) rc = KAVREL_CORRUPT;
      if (rc == KAVREL_OK) rc = kavrel3PagerWrite(pLastPg->pagerPage);
      if (rc == KAVREL_OK) rc = relocatePage(bt, pLastPg, eType, iPtrPage, iFree);
      releasePage(pLastPg);
      if (rc != KAVREL_OK) return rc;
    }
  }
  Pgno end = iLastPg - 1;
  while (end > 1 && (end == lockBytePage(bt) || isPtrmapPage(bt, end))) end--;
  bt->vacuumEnd = end;
  return KAVREL_OK;
}

int autoVacuumCommit(BtreeShared *bt, Pgno *pnTrunc) {
  int rc = KAVREL_OK;
  *pnTrunc = 0;
  kavrel3BtreeInvalidateAllOverflowCache(bt);
  if (!bt->incrementalVacuumOn) {
    Pgno nFin = 0;
    if (bt->vacuumEnd == 0) {
      int nPage;
      rc = kavrel3BtreePagecount(bt, &nPage);
      if (rc != KAVREL_OK) return rc;
      auto nOrig = static_cast<Pgno>(nPage);
      if (isPtrmapPage(bt, nOrig)) rc = KAVREL_CORRUPT;
      if (nOrig == lockBytePage(bt)) nOrig--;
      u32 nFree = kavrel3Get4byte(bt->firstPage->data + 36);
      if (rc == KAVREL_OK && nFree >= nOrig) rc = KAVREL_CORRUPT;
      if (rc == KAVREL_OK && nFree > 0) {
        // Entries per map page come from the usable size, as in ptrmapPageno:
        // with reserved bytes the page size would miscount the map pages.
        const i64 perMap = bt->usableBytes / 5;
        i64 nPtrmap = (static_cast<i64>(nFree) - nOrig + ptrmapPageno(bt, nOrig) + perMap) / perMap;
        i64 fin = static_cast<i64>(nOrig) - nFree - nPtrmap;
        if (nOrig > lockBytePage(bt) && fin <= lockBytePage(bt)) fin--;
        while (fin > 1 && (fin == lockBytePage(bt) || isPtrmapPage(bt, static_cast<Pgno>(fin)))) fin--;
        if (fin < 1) rc = KAVREL_CORRUPT;
        nFin = static_cast<Pgno>(fin);
      }
      if (rc == KAVREL_OK && nFree == 0) return KAVREL_OK;
    }
    while (rc == KAVREL_OK) rc = incrVacuumStep(bt, nFin);
    if (rc == KAVREL_DONE) {
      rc = KAVREL_OK;
      // Steps towards a target leave the rest of the free list beyond it;
      // the list is dropped whole. (Single steps unlinked their pages.)
      if (bt->vacuumEnd && nFin) {
        rc = kavrel3PagerWrite(bt->firstPage->pagerPage);
        if (rc == KAVREL_OK) {
          kavrel3Put4byte(bt->firstPage->data + 32, 0);
          kavrel3Put4byte(bt->firstPage->data + 36, 0);
          bt->vacuumEnd = nFin;
        }
      }
    }
    if (rc != KAVREL_OK) {
      bt->vacuumEnd = 0;
      kavrel3PagerRollback(bt->pager);
      return rc;
    }
  }
  if (bt->vacuumEnd) {
    rc = keepFileUpTo(bt, bt->vacuumEnd);
    if (rc != KAVREL_OK) {
      bt->vacuumEnd = 0;
      kavrel3PagerRollback(bt->pager);
      return rc;
    }
  }
  *pnTrunc = bt->vacuumEnd;
  bt->vacuumEnd = 0;
  return KAVREL_OK;
}

int kavrel3BtreeIncrVacuum(Btree *p) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  int rc = requireWriteTrans(p);
  if (rc != KAVREL_OK) return rc;
  if (!bt->autoVacuumOn) return KAVREL_DONE;
  kavrel3BtreeInvalidateAllOverflowCache(bt);
  return incrVacuumStep(bt, 0);
}

// ---- Copying a whole file ---------------------------------------------------------------

int kavrel3BtreeCopyFile(Btree *pTo, Btree *pFrom) {
  BtreeEnterGuard guardTo(pTo);
  BtreeEnterGuard guardFrom(pFrom);
  BtreeShared *btTo = pTo->shared;
  BtreeShared *btFrom = pFrom->shared;
  if (pTo->transactionState != BTREE_TXN_WRITE || pFrom->transactionState != BTREE_TXN_WRITE) return KAVREL_ERROR;
  if (btTo->cursors) return KAVREL_BUSY;

  int nToPage, nFromPage;
  int rc = kavrel3BtreePagecount(btTo, &nToPage);
  if (rc == KAVREL_OK) rc = kavrel3BtreePagecount(btFrom, &nFromPage);
  if (rc != KAVREL_OK) return rc;
  const i64 toSize = btTo->pageBytes;
  const i64 fromSize = btFrom->pageBytes;
  const Pgno skipTo = lockBytePage(btTo);
  const Pgno skipFrom = lockBytePage(btFrom);
  const i64 nNewPage = (nFromPage * fromSize + toSize - 1) / toSize;

  for (i64 i = 1; rc == KAVREL_OK && (i <= nToPage || i <= nNewPage); i++) {
    if (static_cast<Pgno>(i) == skipTo) continue;
    if (i <= nToPage) {
      // Journal the old content of every page the copy replaces.
      PagerPage *pp;
      rc = kavrel3PagerAcquire(btTo->pager, static_cast<Pgno>(i), &pp, 0);
      if (rc != KAVREL_OK) break;
      rc = kavrel3PagerWrite(pp);
      if (rc == KAVREL_OK && i > nFromPage) kavrel3PagerDontWrite(pp);
      kavrel3PagerUnref(pp);
      if (rc != KAVREL_OK) break;
    }
    if (i <= nNewPage) {
      PagerPage *ppTo = nullptr;
      rc = kavrel3PagerAcquire(btTo->pager, static_cast<Pgno>(i), &ppTo, 0);
      if (rc == KAVREL_OK) rc = kavrel3PagerWrite(ppTo);
      if (rc != KAVREL_OK) {
        if (ppTo) kavrel3PagerUnref(ppTo);
        break;
      }
      auto *zTo = static_cast<u8 *>(kavrel3PagerGetData(ppTo));
      for (i64 off = (i - 1) * toSize; rc == KAVREL_OK && off < i * toSize; off += fromSize) {
        auto iFrom = static_cast<Pgno>(off / fromSize + 1);
        if (iFrom == skipFrom || iFrom > static_cast<Pgno>(nFromPage)) continue;
        PagerPage *pFrom;
        rc = kavrel3PagerAcquire(btFrom->pager, iFrom, &pFrom, 0);
        if (rc != KAVREL_OK) break;
        auto *zFrom = static_cast<const u8 *>(kavrel3PagerGetData(pFrom));
        if (fromSize >= toSize) {
          std::memcpy(zTo, zFrom + off % fromSize, static_cast<size_t>(toSize));
        } else {
          std::memcpy(zTo + off % toSize, zFrom, static_cast<size_t>(fromSize));
        }
        kavrel3PagerUnref(pFrom);
      }
      // A decoded form (page 1 is held) described the old content.
      auto *page = static_cast<BtreePage *>(kavrel3PagerGetExtra(ppTo));
      if (page->isInitialized) {
        page->isInitialized = 0;
        (void)kavrel3BtreeInitPage(page, page->parent);
      }
      kavrel3PagerUnref(ppTo);
    }
  }

  if (rc == KAVREL_OK && toSize == fromSize) {
    rc = kavrel3PagerTruncate(btTo->pager, static_cast<Pgno>(nNewPage));
  } else if (rc == KAVREL_OK) {
    // Different page sizes: the journal (phase one without the database
    // sync) now holds the old content, so the file itself can be cut to the
    // source's size and the bytes the target's pages cannot hold written
    // directly.
    rc = kavrel3PagerCopyResized(btTo->pager, toSize, btFrom->pager, fromSize, static_cast<Pgno>(nFromPage), skipTo,
                                 skipFrom);
  }
  if (rc == KAVREL_OK) {
    btTo->pageSizeLocked = 0;
  } else {
    kavrel3BtreeRollback(pTo);
  }
  return rc;
}

// ---- Mutex sets of statements ------------------------------------------------------------

void kavrel3BtreeMutexArrayInsert(BtreeMutexArray *pArray, Btree *pBtree) {
  if (!pBtree->isSharable) return;
  int i = 0;
  for (; i < pArray->count; i++) {
    if (pArray->btrees[i] == pBtree) return;
    if (pArray->btrees[i]->shared > pBtree->shared) break;
  }
  if (pArray->count >= BTREE_MUTEX_ARRAY_SIZE) return;
  for (int j = pArray->count; j > i; j--) pArray->btrees[j] = pArray->btrees[j - 1];
  pArray->btrees[i] = pBtree;
  pArray->count++;
}

void kavrel3BtreeMutexArrayEnter(BtreeMutexArray *pArray) {
  for (int i = 0; i < pArray->count; i++) {
    Btree *p = pArray->btrees[i];
    p->enterCount++;
    if (!p->isLocked) {
      kavrel3_mutex_enter(p->shared->mutex);
      p->isLocked = 1;
    }
  }
}

void kavrel3BtreeMutexArrayLeave(BtreeMutexArray *pArray) {
  for (int i = 0; i < pArray->count; i++) kavrel3BtreeLeave(pArray->btrees[i]);
}
