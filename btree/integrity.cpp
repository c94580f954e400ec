// The integrity check behind PRAGMA integrity_check: walks the free list and
// every given tree, counts the references to each page, checks the pointer
// map and the use of every byte of every tree page, and describes each
// problem in a line of text. It never fails: damage becomes a message.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "btree/btree_int.h"
#include "util/printf.h"

namespace {

// Deeper than any tree this engine writes; a deeper path is reported
// instead of followed, so that a damaged file cannot exhaust the stack.
constexpr int kMaxCheckDepth = 2 * BTREE_MAX_DEPTH;

struct IntegrityCk {
  BtreeShared *bt;
  Pager *pager;
  Pgno nPage;      // pages to check
  int mxErr;       // messages still allowed
  int nErr;        // problems found
  int *anRef;      // references seen per page, nPage + 1 entries
  StrAccum errMsg; // the messages so far, newline-separated
  bool oom;        // the text could not be kept
};

// Appends "context + message". Stops adding once the budget is used up.
void checkAppendMsg(IntegrityCk *ck, const char *zContext, const char *zFormat, ...) {
  if (ck->mxErr == 0) return;
  ck->mxErr--;
  ck->nErr++;
  va_list ap;
  va_start(ap, zFormat);
  char *msg = kavrel3VMPrintf(nullptr, zFormat, ap);
  va_end(ap);
  if (!msg) {
    ck->oom = true;
    return;
  }
  if (ck->errMsg.length) kavrel3StrAccumAppend(&ck->errMsg, "\n", 1);
  if (zContext) kavrel3StrAccumAppend(&ck->errMsg, zContext, -1);
  kavrel3StrAccumAppend(&ck->errMsg, msg, -1);
  kavrel3_free(msg);
}

// Counts one reference to page iPage. True when the caller must not follow
// it (page 0, out of range, or seen before).
bool checkRef(IntegrityCk *ck, i64 iPage, const char *zContext) {
  if (iPage == 0) return true;
  if (iPage > static_cast<i64>(ck->nPage) || iPage < 0) {
    checkAppendMsg(ck, zContext, "invalid page number %d", static_cast<int>(iPage));
    return true;
  }
  if (ck->anRef[iPage] == 1) {
    // Counted, so that a third reference is not reported again.
    ck->anRef[iPage]++;
    checkAppendMsg(ck, zContext, "2nd reference to page %d", static_cast<int>(iPage));
    return true;
  }
  return ck->anRef[iPage]++ > 1;
}

void checkPtrmap(IntegrityCk *ck, Pgno iChild, u8 eType, Pgno iParent, const char *zContext) {
  u8 ePtrmapType;
  Pgno iPtrmapParent;
  if (ptrmapGet(ck->bt, iChild, &ePtrmapType, &iPtrmapParent) != KAVREL_OK) {
    checkAppendMsg(ck, zContext, "Failed to read ptrmap key=%d", static_cast<int>(iChild));
    return;
  }
  if (ePtrmapType != eType || iPtrmapParent != iParent) {
    checkAppendMsg(ck, zContext, "Bad ptr map entry key=%d expected=(%d,%d) got=(%d,%d)", static_cast<int>(iChild),
                   eType, static_cast<int>(iParent), ePtrmapType, static_cast<int>(iPtrmapParent));
  }
}

// Walks a chain of N overflow pages, or (isFreeList) the free-list trunks
// until they and their leaves account for N pages.
void checkList(IntegrityCk *ck, bool isFreeList, Pgno iPage, i64 N, const char *zContext) {
  const i64 expected = N;
  const Pgno iFirst = iPage;
  const int usable = ck->bt->usableBytes;
  while (N-- > 0 && ck->mxErr) {
    if (iPage < 1) {
      checkAppendMsg(ck, zContext, "%d of %d pages missing from overflow list starting at %d",
                     static_cast<int>(N + 1), static_cast<int>(expected), static_cast<int>(iFirst));
      break;
    }
    if (checkRef(ck, iPage, zContext)) break;
    PagerPage *pp;
    if (kavrel3PagerAcquire(ck->pager, iPage, &pp, 0) != KAVREL_OK) {
      checkAppendMsg(ck, zContext, "failed to get page %d", static_cast<int>(iPage));
      break;
    }
    const u8 *data = static_cast<const u8 *>(kavrel3PagerGetData(pp));
    if (isFreeList) {
      u32 n = kavrel3Get4byte(data + 4);
      if (ck->bt->autoVacuumOn) checkPtrmap(ck, iPage, PTRMAP_FREE, 0, zContext);
      if (n > static_cast<u32>(usable / 4 - 8)) {
        checkAppendMsg(ck, zContext, "freelist leaf count too big on page %d", static_cast<int>(iPage));
        N--;
      } else {
        for (u32 i = 0; i < n; i++) {
          Pgno iFreePage = kavrel3Get4byte(data + 8 + i * 4);
          if (ck->bt->autoVacuumOn) checkPtrmap(ck, iFreePage, PTRMAP_FREE, 0, zContext);
          checkRef(ck, iFreePage, zContext);
        }
        N -= n;
      }
    } else if (ck->bt->autoVacuumOn && N > 0) {
      // Each later page of a chain names the one before it.
      checkPtrmap(ck, kavrel3Get4byte(data), PTRMAP_OVERFLOW_NEXT, iPage, zContext);
    }
    iPage = kavrel3Get4byte(data);
    kavrel3PagerUnref(pp);
  }
}

// Checks the tree below page iPage; returns its depth (leaves 1, 0 when the
// page could not be checked).
int checkTreePage(IntegrityCk *ck, Pgno iPage, BtreePage *parent, const char *zParentContext, int level) {
  BtreeShared *bt = ck->bt;
  const int usable = bt->usableBytes;
  char zContext[100];
  std::snprintf(zContext, sizeof zContext, "Page %d: ", static_cast<int>(iPage));

  if (iPage == 0) return 0;
  if (checkRef(ck, iPage, zParentContext)) return 0;
  if (level > kMaxCheckDepth) {
    checkAppendMsg(ck, zContext, "tree is deeper than %d pages", kMaxCheckDepth);
    return 0;
  }
  BtreePage *page;
  int rc = kavrel3BtreeGetPage(bt, iPage, &page, 0);
  if (rc != KAVREL_OK) {
    checkAppendMsg(ck, zContext, "unable to get the page. error code=%d", rc);
    return 0;
  }
  rc = kavrel3BtreeInitPage(page, parent);
  if (rc != KAVREL_OK) {
    checkAppendMsg(ck, zContext, "kavrel3BtreeInitPage() returns error code %d", rc);
    releasePage(page);
    return 0;
  }

  int depth = 0;
  const u8 *data = page->data;
  const int hdr = page->headerOffset;
  for (int i = 0; i < page->cellCount && ck->mxErr; i++) {
    std::snprintf(zContext, sizeof zContext, "On tree page %d cell %d: ", static_cast<int>(iPage), i);
    int pc = get2byte(data + page->cellPointerOffset + 2 * i);
    if (pc == 0 || pc > usable - 4) continue; // reported by the coverage check below
    ParsedCell info;
    kavrel3BtreeParseCellAt(page, page->data, pc, &info);
    if (pc + info.cellBytes > usable) continue;
    u64 sz = info.dataBytes;
    if (!page->hasIntKeys) sz += static_cast<u64>(info.key);
    if (sz > info.localBytes && info.overflowPointerOffset) {
      u64 nOvfl = (sz - info.localBytes + usable - 5) / (usable - 4);
      Pgno pgnoOvfl = kavrel3Get4byte(info.cellStart + info.overflowPointerOffset);
      if (bt->autoVacuumOn) checkPtrmap(ck, pgnoOvfl, PTRMAP_OVERFLOW_FIRST, iPage, zContext);
      checkList(ck, false, pgnoOvfl, nOvfl > INT_MAX ? INT_MAX : static_cast<i64>(nOvfl), zContext);
    }
    if (!page->isLeaf) {
      Pgno child = kavrel3Get4byte(info.cellStart);
      if (bt->autoVacuumOn) checkPtrmap(ck, child, PTRMAP_CHILD, iPage, zContext);
      int d2 = checkTreePage(ck, child, page, zContext, level + 1);
      if (i > 0 && d2 != depth) checkAppendMsg(ck, zContext, "Child page depth differs");
      depth = d2;
    }
  }
  if (!page->isLeaf) {
    Pgno child = kavrel3Get4byte(data + hdr + 8);
    std::snprintf(zContext, sizeof zContext, "On page %d at right child: ", static_cast<int>(iPage));
    if (bt->autoVacuumOn) checkPtrmap(ck, child, PTRMAP_CHILD, iPage, zContext);
    int d2 = checkTreePage(ck, child, page, zContext, level + 1);
    if (page->cellCount == 0) depth = d2;
  }

  // Every byte of the page is header, pointer array, cell, free block or
  // fragment, exactly once.
  auto *hit = static_cast<u8 *>(kavrel3MallocZero(usable));
  if (!hit) {
    ck->oom = true;
  } else {
    int contentStart = get2byte(data + hdr + 5);
    if (contentStart > usable) contentStart = usable;
    std::memset(hit, 1, contentStart);
    int nCell = get2byte(data + hdr + 3);
    int cellStart = hdr + 12 - 4 * page->isLeaf;
    for (int i = 0; i < nCell; i++) {
      int pc = get2byte(data + cellStart + i * 2);
      int size = usable + 1;
      if (pc < usable) {
        ParsedCell info;
        kavrel3BtreeParseCellAt(page, page->data, pc, &info);
        size = info.cellBytes;
      }
      if (pc + size > usable) {
        checkAppendMsg(ck, nullptr, "Corruption detected in cell %d on page %d", i, static_cast<int>(iPage));
      } else {
        for (int j = pc + size - 1; j >= pc; j--) hit[j]++;
      }
    }
    int cnt = 0;
    for (int i = get2byte(data + hdr + 1); i > 0 && i < usable && cnt < 10000; cnt++) {
      int size = i + 4 <= usable ? get2byte(data + i + 2) : usable + 1;
      if (i + size > usable || i + 4 > usable) {
        checkAppendMsg(ck, nullptr, "Corruption detected in cell %d on page %d", i, static_cast<int>(iPage));
        break;
      }
      for (int j = i + size - 1; j >= i; j--) hit[j]++;
      i = get2byte(data + i);
    }
    cnt = 0;
    for (int i = 0; i < usable; i++) {
      if (hit[i] == 0) {
        cnt++;
      } else if (hit[i] > 1) {
        checkAppendMsg(ck, nullptr, "Multiple uses for byte %d of page %d", i, static_cast<int>(iPage));
        break;
      }
    }
    if (cnt != data[hdr + 7]) {
      checkAppendMsg(ck, nullptr, "Fragmented space is %d byte reported as %d on page %d", cnt, data[hdr + 7],
                     static_cast<int>(iPage));
    }
    kavrel3_free(hit);
  }
  releasePage(page);
  return depth + 1;
}

}  // namespace

char *kavrel3BtreeIntegrityCheck(Btree *p, int *aRoot, int nRoot, int mxErr, int *pnErr) {
  kavrel3BtreeEnter(p);
  BtreeShared *bt = p->shared;
  bt->connection = p->connection;
  *pnErr = 0;
  const int nRef = kavrel3PagerRefcount(bt->pager);
  if (lockBtreeWithRetry(p) != KAVREL_OK) {
    *pnErr = 1;
    kavrel3BtreeLeave(p);
    return kavrel3StrDup("Unable to acquire a read lock on the database");
  }

  IntegrityCk ck{};
  ck.bt = bt;
  ck.pager = bt->pager;
  int nPage;
  kavrel3BtreePagecount(bt, &nPage);
  ck.nPage = bt->vacuumEnd ? bt->vacuumEnd : static_cast<Pgno>(nPage);
  ck.mxErr = mxErr;
  kavrel3StrAccumInit(&ck.errMsg, nullptr, 0, 1000000000);
  if (ck.nPage == 0) {
    unlockBtreeIfUnused(bt);
    kavrel3BtreeLeave(p);
    return nullptr;
  }
  int bytes = static_cast<int>((ck.nPage + 1) * sizeof(int));
  ck.anRef = static_cast<int *>(kavrel3MallocZero(bytes));
  if (!ck.anRef) {
    unlockBtreeIfUnused(bt);
    *pnErr = 1;
    kavrel3BtreeLeave(p);
    return kavrel3MPrintf(nullptr, "Unable to malloc %d bytes", bytes);
  }
  Pgno lockByte = lockBytePage(bt);
  if (lockByte <= ck.nPage) ck.anRef[lockByte] = 1;

  // The free list.
  const u8 *p1 = bt->firstPage->data;
  checkList(&ck, true, kavrel3Get4byte(p1 + 32), kavrel3Get4byte(p1 + 36), "Main freelist: ");

  // Every tree.
  for (int i = 0; i < nRoot && ck.mxErr; i++) {
    if (aRoot[i] == 0) continue;
    if (bt->autoVacuumOn && aRoot[i] > 1) checkPtrmap(&ck, static_cast<Pgno>(aRoot[i]), PTRMAP_ROOT, 0, nullptr);
    checkTreePage(&ck, static_cast<Pgno>(aRoot[i]), nullptr, "List of tree roots: ", 0);
  }

  // Every page used exactly where it must be.
  for (Pgno i = 1; i <= ck.nPage && ck.mxErr; i++) {
    bool isMap = bt->autoVacuumOn && ptrmapPageno(bt, i) == i;
    if (ck.anRef[i] == 0 && !isMap) checkAppendMsg(&ck, nullptr, "Page %d is never used", static_cast<int>(i));
    if (ck.anRef[i] != 0 && isMap) checkAppendMsg(&ck, nullptr, "Pointer map page %d is referenced", static_cast<int>(i));
  }

  unlockBtreeIfUnused(bt);
  if (nRef != kavrel3PagerRefcount(bt->pager)) {
    checkAppendMsg(&ck, nullptr, "Outstanding page count goes from %d to %d during this analysis", nRef,
                   kavrel3PagerRefcount(bt->pager));
  }
  kavrel3_free(ck.anRef);
  *pnErr = ck.nErr;
  char *result = nullptr;
  if (ck.nErr == 0) {
    kavrel3StrAccumReset(&ck.errMsg);
  } else {
    result = kavrel3StrAccumFinish(&ck.errMsg);
    // Without the text the count still tells that something is wrong.
    if (!result) result = kavrel3StrDup("out of memory");
  }
  kavrel3BtreeLeave(p);
  return result;
}
