// B-tree cursors: opening and closing, moving through a tree in key order,
// seeking a key, reading (and for blob cursors writing) payload across
// overflow pages, and saving and restoring positions around changes.
#include <cstring>

#include "btree/btree_int.h"

namespace {

// The cursor left its entry: its parse and overflow chain no longer apply.
void cellMoved(BtreeCursor *cur) {
  // A cellBytes of zero is the mark getCellInfo reads as "not parsed yet". The cached chain must
  // go as well, since its page numbers belong to the payload of the entry just left.
  cur->cell.cellBytes = 0;
  cur->keyValid = 0;
  kavrel3BtreeInvalidateOverflowCache(cur);
}

// Parses the current cell if that has not been done. KAVREL_CORRUPT for a
// cell outside its page, a payload that the file is too small to hold, or a
// cursor index outside the page.
int getCellInfo(BtreeCursor *cur) {
  // A nonzero cellBytes means cur->cell still describes the current entry, so whoever changes
  // cellIndex or page must call cellMoved, or the old entry would be read again.
  if (cur->cell.cellBytes != 0) return KAVREL_OK;
  BtreePage *page = cur->page;
  if (cur->cellIndex < 0 || cur->cellIndex >= page->cellCount) return KAVREL_CORRUPT;
  int rc = kavrel3BtreeParseCell(page, cur->cellIndex, &cur->cell);
  if (rc != KAVREL_OK) return rc;
  if (cur->cell.overflowPointerOffset) {
    // The chain needs more pages than the file has: refuse it before anyone
    // sizes a buffer by it.
    int nPage;
    rc = kavrel3BtreePagecount(cur->shared, &nPage);
    // The first 4 bytes of an overflow page name the next one, so each carries usableBytes - 4
    // payload bytes. With 1024 usable bytes, a payload of 3000 and 500 of them local, (2500 +
    // 1019) / 1020 gives 3 pages. The sum is done in 64 bits so that rounding up cannot wrap.
    u32 ovflSize = cur->shared->usableBytes - 4;
    u64 nOvfl =
        (static_cast<u64>(cur->cell.payloadBytes) - cur->cell.localBytes + ovflSize - 1) / ovflSize;
    if (rc == KAVREL_OK && nOvfl > static_cast<u64>(nPage)) rc = KAVREL_CORRUPT;
    if (rc != KAVREL_OK) {
      // Marks the cell unparsed again; otherwise the next call would return KAVREL_OK for the cell
      // refused here.
      cur->cell.cellBytes = 0;
      return rc;
    }
  }
  // Set only for integer keys, where cell.key is the key itself; btreeMoveto relies on it to
  // answer a seek without searching.
  cur->keyValid = page->hasIntKeys;
  return KAVREL_OK;
}

// Children must belong to the same kind of tree as the page above them.
bool sameTreeKind(const BtreePage *a, const BtreePage *b) {
  return a->hasIntKeys == b->hasIntKeys && a->keysOnly == b->keysOnly &&
         a->dataOnLeaves == b->dataOnLeaves;
}

// Starts with the child left of the current cell, not of cell 0. btreeNext depends on this to
// enter the subtree of the cell it has just reached. Below that, moveToChild resets the index to
// 0, which keeps the descent leftmost.
int moveToLeftmost(BtreeCursor *cur) {
  int rc = KAVREL_OK;
  while (rc == KAVREL_OK && !cur->page->isLeaf) {
    Pgno child;
    rc = kavrel3BtreeChildPageChecked(cur->page, cur->cellIndex, &child);
    if (rc == KAVREL_OK) rc = moveToChild(cur, child);
  }
  return rc;
}

int moveToRightmost(BtreeCursor *cur) {
  int rc = KAVREL_OK;
  while (rc == KAVREL_OK && !cur->page->isLeaf) {
    BtreePage *page = cur->page;
    Pgno child = kavrel3Get4byte(page->data + page->headerOffset + 8);
    // An index equal to cellCount stands for the right child pointer. moveToChild stores it in
    // pathIndex, so a later climb knows that no cell of this page follows the subtree.
    cur->cellIndex = page->cellCount;
    rc = moveToChild(cur, child);
  }
  if (rc == KAVREL_OK) {
    // moveToChild left the index at 0. On a page with 5 cells the last one is index 4.
    cur->cellIndex = cur->page->cellCount - 1;
    cellMoved(cur);
  }
  return rc;
}

// Copies (or, writing, stores) amt payload bytes starting at offset, local
// part first, then along the overflow chain.
int accessPayload(BtreeCursor *cur, u32 offset, u32 amt, u8 *buf, bool skipKey, bool writing) {
  BtreeShared *bt = cur->shared;
  BtreePage *page = cur->page;
  int rc = getCellInfo(cur);
  if (rc != KAVREL_OK) return rc;
  const ParsedCell &info = cur->cell;
  u8 *aPayload = info.cellStart + info.headerBytes;
  // With integer keys the payload holds data only, so nothing has to be skipped. Otherwise
  // info.key is the length of the key bytes that precede the data.
  u64 nKey = page->hasIntKeys ? 0 : static_cast<u64>(info.key);
  u64 off = offset;
  if (skipKey) off += nKey;
  // The sum is 64 bits wide, so a large offset plus amt cannot wrap past the check. The limit is
  // the whole payload, even when the key is being read.
  if (off + amt > nKey + info.dataBytes) return KAVREL_ERROR;

  if (off < info.localBytes) {
    u32 a = amt;
    // With 100 local bytes, offset 80 and amt 50, 20 bytes are copied here; off becomes 0 and the
    // other 30 come from the start of the chain. With offset 130 nothing is local and off becomes
    // 30, counted from the first overflow page.
    if (off + a > info.localBytes) a = static_cast<u32>(info.localBytes - off);
    if (writing) {
      // The pager has to accept the write before any byte changes; if it refuses, this page keeps
      // its old content.
      rc = kavrel3PagerWrite(page->pagerPage);
      if (rc != KAVREL_OK) return rc;
      std::memcpy(aPayload + off, buf, a);
    } else {
      std::memcpy(buf, aPayload + off, a);
    }
    off = 0;
    buf += a;
    amt -= a;
  } else {
    off -= info.localBytes;
  }
  if (amt == 0) return KAVREL_OK;
  if (info.overflowPointerOffset == 0) return KAVREL_CORRUPT;

  int nPage;
  rc = kavrel3BtreePagecount(bt, &nPage);
  if (rc != KAVREL_OK) return rc;
  const u32 ovflSize = bt->usableBytes - 4;
  const u32 nOvfl =
      static_cast<u32>((info.payloadBytes - info.localBytes + ovflSize - 1) / ovflSize);
  // The number of the first overflow page is stored directly behind the local bytes.
  Pgno nextPage = kavrel3Get4byte(aPayload + info.localBytes);
  u32 iIdx = 0;

  // Only blob handles remember their chain, one slot per overflow page. The slots start as zero,
  // which is never a page number and so means "not visited yet".
  if (cur->isBlobHandle && !cur->overflowPageCache && nOvfl > 0) {
    cur->overflowPageCache =
        static_cast<Pgno *>(kavrel3MallocZero(static_cast<int>(nOvfl * sizeof(Pgno))));
    if (!cur->overflowPageCache) return KAVREL_NOMEM;
    cur->overflowCacheCount = static_cast<int>(nOvfl);
  }
  if (cur->overflowPageCache) {
    // Jumps into the chain when an earlier call has already walked that far. With 1020 bytes per
    // page and off 2500, slot 2 is wanted and 460 bytes of that page are skipped. If the slot is
    // still empty, the walk begins at the first page.
    u32 want = static_cast<u32>(off / ovflSize);
    if (want < nOvfl && cur->overflowPageCache[want]) {
      iIdx = want;
      nextPage = cur->overflowPageCache[want];
      off %= ovflSize;
    }
  }

  while (amt > 0) {
    // The chain is exactly nOvfl pages long; each step below consumes one.
    if (nextPage == 0 || nextPage > static_cast<Pgno>(nPage) || iIdx >= nOvfl)
      return KAVREL_CORRUPT;
    // Pages that are merely passed over are remembered too, so a later access can start at any
    // page reached so far.
    if (cur->overflowPageCache) cur->overflowPageCache[iIdx] = nextPage;
    Pgno thisPage = nextPage;
    if (off >= ovflSize) {
      // No byte of this page is wanted, only its successor. In an auto-vacuum file getOverflowPage
      // may find that in the pointer map without reading the page.
      rc = getOverflowPage(bt, thisPage, nullptr, &nextPage);
      if (rc != KAVREL_OK) return rc;
      off -= ovflSize;
    } else {
      PagerPage *pp;
      rc = kavrel3PagerAcquire(bt->pager, thisPage, &pp, 0);
      if (rc != KAVREL_OK) return rc;
      auto *data = static_cast<u8 *>(kavrel3PagerGetData(pp));
      nextPage = kavrel3Get4byte(data);
      u32 a = amt;
      // Cuts the copy at the end of this page; the loop goes on with the rest at offset 0 of the
      // next one.
      if (off + a > ovflSize) a = static_cast<u32>(ovflSize - off);
      if (writing) {
        rc = kavrel3PagerWrite(pp);
        if (rc == KAVREL_OK) std::memcpy(data + 4 + off, buf, a);
      } else {
        std::memcpy(buf, data + 4 + off, a);
      }
      // The reference is given back before rc is tested, so a refused write does not keep the page
      // pinned.
      kavrel3PagerUnref(pp);
      if (rc != KAVREL_OK) return rc;
      // The last page of a chain ends it; anything else is a loop or a
      // chain longer than its payload.
      if (iIdx + 1 == nOvfl && nextPage != 0) return KAVREL_CORRUPT;
      off = 0;
      amt -= a;
      buf += a;
    }
    if (nextPage == thisPage) return KAVREL_CORRUPT;
    iIdx++;
  }
  return KAVREL_OK;
}

// Local part of the key (skipKey false) or data of the current entry.
const u8 *fetchPayload(BtreeCursor *cur, int *pAmt, bool skipKey) {
  *pAmt = 0;
  // The position is not restored here: a cursor waiting for its re-seek yields null and a length
  // of 0. The returned pointer leads into the page itself and is good only while the cursor stays
  // on it.
  if (cur->state != CURSOR_STATE_VALID) return nullptr;
  if (getCellInfo(cur) != KAVREL_OK) return nullptr;
  const ParsedCell &info = cur->cell;
  const u8 *aPayload = info.cellStart + info.headerBytes;
  i64 nKey = cur->page->hasIntKeys ? 0 : info.key;
  i64 nLocal;
  if (skipKey) {
    if (nKey > info.localBytes) return nullptr;  // the data starts on an overflow page
    aPayload += nKey;
    // With 100 local bytes and a key of 30, the data part begins at byte 30 and is 70 long, while
    // a key fetch returns 30. The length may be less than the whole value, so callers must compare
    // it with the full size.
    nLocal = info.localBytes - nKey;
  } else {
    nLocal = info.localBytes < nKey ? info.localBytes : nKey;
  }
  *pAmt = static_cast<int>(nLocal);
  return aPayload;
}

int btreeCursor(Btree *p, Pgno iTable, int wrFlag, KeyInfo *keyInfo, const BtreeKeyCompare *keyCompare,
                BtreeCursor *cur) {
  BtreeShared *bt = p->shared;
  if (wrFlag) {
    if (bt->isReadOnly) return KAVREL_READONLY;
    if (checkReadLocks(p, iTable, nullptr) != KAVREL_OK) return KAVREL_LOCKED;
  }
  // The first page is held while the file is in use. When it is not, it has to be obtained now,
  // and only then is it certain whether the file can be written; that is why isReadOnly is tested
  // a second time.
  if (!bt->firstPage) {
    int rc = lockBtreeWithRetry(p);
    if (rc != KAVREL_OK) return rc;
    if (bt->isReadOnly && wrFlag) {
      unlockBtreeIfUnused(bt);
      return KAVREL_READONLY;
    }
  }
  int nPage;
  int rc = kavrel3BtreePagecount(bt, &nPage);
  // Page 1 of a file without pages cannot be loaded, so an empty database gets a result of its own
  // instead of a load error.
  if (rc == KAVREL_OK && iTable == 1 && nPage == 0) rc = KAVREL_EMPTY;
  if (rc == KAVREL_OK) rc = getAndInitPage(bt, iTable, &cur->page, nullptr);
  if (rc != KAVREL_OK) {
    // pCur->btree is still null at this point, which makes kavrel3BtreeCloseCursor return without
    // touching the cursor list.
    cur->page = nullptr;
    unlockBtreeIfUnused(bt);
    return rc;
  }
  // From here on nothing can fail. The cursor is filled in and linked only with its root page in
  // hand, so the shared list never contains a half-opened one.
  cur->keyInfo = keyInfo;
  cur->keyCompare = keyCompare;
  cur->btree = p;
  cur->shared = bt;
  cur->rootPage = iTable;
  cur->isWritable = wrFlag ? 1 : 0;
  cur->next = bt->cursors;
  if (cur->next) cur->next->prev = cur;
  bt->cursors = cur;
  // Open but not positioned: the root page is held, and a seek or a first/last call must come
  // before an entry can be read.
  cur->state = CURSOR_STATE_INVALID;
  return KAVREL_OK;
}

// Next and Previous without the mutex (they call themselves once).
int btreeNext(BtreeCursor *cur, int *pRes);
int btreePrevious(BtreeCursor *cur, int *pRes);

int btreeMoveto(BtreeCursor *cur, const void *pKey, UnpackedRecord *pUnKey, i64 nKey, int biasRight,
                int *pRes);

}  // namespace

// ---- Cursor life ---------------------------------------------------------------------

int kavrel3BtreeCursorSize(void) { return static_cast<int>(sizeof(BtreeCursor)); }

int kavrel3BtreeCursor(Btree *p, int iTable, int wrFlag, KeyInfo *keyInfo,
                       const BtreeKeyCompare *keyCompare, BtreeCursor *pCur) {
  // Zeroed first, so that closing a cursor whose opening failed is harmless.
  std::memset(pCur, 0, sizeof(*pCur));
  BtreeEnterGuard guard(p);
  return iTable < 1 ? KAVREL_CORRUPT
                    : btreeCursor(p, static_cast<Pgno>(iTable), wrFlag, keyInfo, keyCompare, pCur);
}

// Leaves cur->state alone. The caller must pick a state that does not promise a page, as
// saveCursorPosition does with KAVREL's seek-pending state.
void kavrel3BtreeReleaseCursorPages(BtreeCursor *cur) {
  // The page holds its parent, which holds its own: one release frees the path.
  releasePage(cur->page);
  cur->page = nullptr;
  cur->depth = 0;
  cur->cell.cellBytes = 0;
  cur->keyValid = 0;
}

int kavrel3BtreeCloseCursor(BtreeCursor *pCur) {
  BtreeShared *bt = pCur->shared;
  // A cursor that was zeroed but never opened successfully has no btree and is in no list.
  if (!pCur->btree) return KAVREL_OK;
  BtreeEnterGuard guard(pCur);
  kavrel3_free(pCur->savedKey);
  pCur->savedKey = nullptr;
  pCur->state = CURSOR_STATE_INVALID;
  if (pCur->prev)
    pCur->prev->next = pCur->next;
  else
    bt->cursors = pCur->next;
  if (pCur->next) pCur->next->prev = pCur->prev;
  pCur->next = pCur->prev = nullptr;
  // The cursor is out of the list and has given up its pages before the unlock is tried, so it
  // does not itself count as a user of the file.
  kavrel3BtreeReleaseCursorPages(pCur);
  unlockBtreeIfUnused(bt);
  kavrel3BtreeInvalidateOverflowCache(pCur);
  return KAVREL_OK;
}

// Makes a bitwise copy that stands on the same entry without being in the cursor list, so
// saveAllCursors does not see it. The saved key and the overflow cache stay with the original;
// copying those pointers would free them twice. The page is shared and therefore gets its own
// reference, which kavrel3BtreeReleaseTempCursor gives back.
void kavrel3BtreeGetTempCursor(BtreeCursor *pCur, BtreeCursor *pTemp) {
  std::memcpy(pTemp, pCur, sizeof(*pCur));
  pTemp->next = pTemp->prev = nullptr;
  pTemp->overflowPageCache = nullptr;
  pTemp->overflowCacheCount = 0;
  pTemp->savedKey = nullptr;
  if (pTemp->page) kavrel3PagerRef(pTemp->page->pagerPage);
}

void kavrel3BtreeReleaseTempCursor(BtreeCursor *pTemp) {
  releasePage(pTemp->page);
  pTemp->page = nullptr;
}

void kavrel3BtreeInvalidateOverflowCache(BtreeCursor *cur) {
  kavrel3_free(cur->overflowPageCache);
  cur->overflowPageCache = nullptr;
  cur->overflowCacheCount = 0;
}

void kavrel3BtreeInvalidateAllOverflowCache(BtreeShared *bt) {
  for (BtreeCursor *cur = bt->cursors; cur; cur = cur->next) {
    kavrel3BtreeInvalidateOverflowCache(cur);
  }
}

void kavrel3BtreeCacheOverflow(BtreeCursor *pCur) {
  BtreeEnterGuard guard(pCur);
  kavrel3BtreeInvalidateOverflowCache(pCur);
  // This flag has two effects: accessPayload starts to remember the overflow chain, and a position
  // that had to be saved is no longer sought again but answered with KAVREL_ABORT.
  pCur->isBlobHandle = 1;
}

kavrel3 *kavrel3BtreeCursorDb(const BtreeCursor *pCur) { return pCur->btree->connection; }

// ---- Moving between pages --------------------------------------------------------------

int moveToChild(BtreeCursor *cur, Pgno child) {
  if (cur->depth + 1 >= BTREE_MAX_DEPTH) return KAVREL_CORRUPT;  // the tree cycles
  BtreePage *newPage;
  int rc = getAndInitPage(cur->shared, child, &newPage, cur->page);
  // Up to this point the cursor is unchanged and still stands on the parent page.
  if (rc != KAVREL_OK) return rc;
  if (!sameTreeKind(newPage, cur->page)) {
    releasePage(newPage);
    return KAVREL_CORRUPT;
  }
  BtreePage *old = cur->page;
  newPage->indexInParent = static_cast<u16>(cur->cellIndex);
  // Remembers which pointer was followed on this level; kavrel3BtreeMoveToParent takes the index
  // back from here when it climbs.
  cur->pathIndex[cur->depth] = static_cast<u16>(cur->cellIndex);
  old->cellIndexShifted = 0;
  cur->page = newPage;
  cur->depth++;
  releasePage(old);  // newPage holds it as its parent
  cur->cellIndex = 0;
  cellMoved(cur);
  // Tested only after the switch, so on this error the cursor already stands on the empty child.
  // Callers must then make the cursor invalid.
  if (newPage->cellCount < 1) return KAVREL_CORRUPT;
  return KAVREL_OK;
}

// An empty page 1 merely passes on to its single child, so that child counts as a root as well and
// climbing stops there.
int kavrel3BtreeIsRootPage(BtreePage *page) {
  BtreePage *parent = page->parent;
  if (!parent) return 1;
  return parent->pageNumber == 1 && parent->cellCount == 0;
}

void kavrel3BtreeMoveToParent(BtreeCursor *pCur) {
  BtreePage *page = pCur->page;
  BtreePage *parent = page->parent;
  if (!parent || pCur->depth == 0) return;  // callers stop at the root; nothing to do above it
  // The child page holds the reference on its parent, so the parent needs one of its own before
  // the child is released; otherwise it could go away together with the child.
  kavrel3PagerRef(parent->pagerPage);
  releasePage(page);
  pCur->page = parent;
  pCur->depth--;
  pCur->cellIndex = pCur->pathIndex[pCur->depth];
  cellMoved(pCur);
}

int moveToRoot(BtreeCursor *cur) {
  // In the fault state skipStep holds the error code that put the cursor there, not a direction.
  if (cur->state == CURSOR_STATE_FAULT) return cur->skipStep;
  if (cur->state == CURSOR_STATE_NEEDS_SEEK) {
    // The caller wants a new position, so the saved one is dropped unsought. A caller still
    // seeking by savedKey must change the state first.
    kavrel3_free(cur->savedKey);
    cur->savedKey = nullptr;
    cur->state = CURSOR_STATE_INVALID;
  }
  // A step left pending by an earlier re-seek belongs to that position only.
  cur->skipStep = 0;
  BtreeShared *bt = cur->shared;
  // The root is loaded again only if the cursor is not already on it, so repeated seeks from the
  // root save a page lookup.
  if (!cur->page || cur->depth != 0 || cur->page->pageNumber != cur->rootPage) {
    BtreePage *root;
    int rc = getAndInitPage(bt, cur->rootPage, &root, nullptr);
    if (rc != KAVREL_OK) {
      cur->state = CURSOR_STATE_INVALID;
      return rc;
    }
    releasePage(cur->page);
    cur->page = root;
    cur->depth = 0;
  }
  BtreePage *root = cur->page;
  cur->cellIndex = 0;
  cur->atLast = 0;
  cellMoved(cur);
  if (root->cellCount == 0 && !root->isLeaf) {
    // Only page 1 is left empty above a single child, which then acts as root.
    if (root->pageNumber != 1) {
      cur->state = CURSOR_STATE_INVALID;
      return KAVREL_CORRUPT;
    }
    int rc = moveToChild(cur, kavrel3Get4byte(root->data + root->headerOffset + 8));
    if (rc != KAVREL_OK) {
      cur->state = CURSOR_STATE_INVALID;
      return rc;
    }
  }
  // An empty tree is no error: the result is KAVREL_OK with an invalid state, so callers must test
  // the state as well as rc.
  cur->state = cur->page->cellCount > 0 ? CURSOR_STATE_VALID : CURSOR_STATE_INVALID;
  return KAVREL_OK;
}

// ---- First, last, next, previous ----------------------------------------------------------

int kavrel3BtreeFirst(BtreeCursor *pCur, int *pRes) {
  BtreeEnterGuard guard(pCur);
  *pRes = 1;
  int rc = moveToRoot(pCur);
  if (rc != KAVREL_OK || pCur->state == CURSOR_STATE_INVALID) return rc;
  *pRes = 0;
  rc = moveToLeftmost(pCur);
  if (rc != KAVREL_OK) pCur->state = CURSOR_STATE_INVALID;
  return rc;
}

int kavrel3BtreeLast(BtreeCursor *pCur, int *pRes) {
  BtreeEnterGuard guard(pCur);
  *pRes = 1;
  int rc = moveToRoot(pCur);
  if (rc != KAVREL_OK || pCur->state == CURSOR_STATE_INVALID) return rc;
  *pRes = 0;
  rc = moveToRightmost(pCur);
  // Parses the cell now, so that its key is at hand when btreeMoveto checks whether a larger key
  // is being appended.
  if (rc == KAVREL_OK) rc = getCellInfo(pCur);
  if (rc == KAVREL_OK)
    pCur->atLast = 1;
  else
    pCur->state = CURSOR_STATE_INVALID;
  return rc;
}

namespace {

int btreeNext(BtreeCursor *cur, int *pRes) {
  int rc = kavrel3BtreeRestoreCursorPosition(cur);
  if (rc != KAVREL_OK) return rc;
  if (cur->state == CURSOR_STATE_INVALID) {
    *pRes = 1;
    return KAVREL_OK;
  }
  // After a re-seek, skipStep tells on which side of the lost key the cursor landed. With keys 10,
  // 20, 30 and the cursor on 20 when 20 is deleted, landing on 30 gives a positive value: 30
  // already is the next entry and no step is taken. Landing on 10 gives a negative value and the
  // normal step leads to 30.
  if (cur->skipStep > 0) {
    cur->skipStep = 0;
    *pRes = 0;
    return KAVREL_OK;
  }
  cur->skipStep = 0;
  cur->atLast = 0;

  BtreePage *page = cur->page;
  cur->cellIndex++;
  cellMoved(cur);
  if (cur->cellIndex >= page->cellCount) {
    // The last cell of an interior page is followed by the subtree under the right child pointer,
    // whose smallest entry is on its leftmost leaf.
    if (!page->isLeaf) {
      rc = moveToChild(cur, kavrel3Get4byte(page->data + page->headerOffset + 8));
      if (rc == KAVREL_OK) rc = moveToLeftmost(cur);
      *pRes = 0;
      return rc;
    }
    do {
      // The depth test matters too: at depth 0 kavrel3BtreeMoveToParent does nothing, and the loop
      // would not end.
      if (kavrel3BtreeIsRootPage(page) || cur->depth == 0) {
        *pRes = 1;
        cur->state = CURSOR_STATE_INVALID;
        return KAVREL_OK;
      }
      // The climb restores the index of the pointer once followed. Cell i comes right after the
      // subtree to its left, so the parent cell itself is next; only if the index equals cellCount
      // is that page finished too.
      kavrel3BtreeMoveToParent(cur);
      page = cur->page;
    } while (cur->cellIndex >= page->cellCount);
    *pRes = 0;
    // The parent cell after a finished subtree is only a divider key when
    // the data lives on the leaves.
    if (page->dataOnLeaves) return btreeNext(cur, pRes);
    return KAVREL_OK;
  }
  *pRes = 0;
  if (page->isLeaf) return KAVREL_OK;
  // On an interior page, the entries between the old cell and the new one are in the new cell's
  // left subtree and come first.
  return moveToLeftmost(cur);
}

int btreePrevious(BtreeCursor *cur, int *pRes) {
  int rc = kavrel3BtreeRestoreCursorPosition(cur);
  if (rc != KAVREL_OK) return rc;
  cur->atLast = 0;
  if (cur->state == CURSOR_STATE_INVALID) {
    *pRes = 1;
    return KAVREL_OK;
  }
  // The mirror image of btreeNext: a negative value means the re-seek landed on the smaller
  // neighbour, which already is the previous entry.
  if (cur->skipStep < 0) {
    cur->skipStep = 0;
    *pRes = 0;
    return KAVREL_OK;
  }
  cur->skipStep = 0;

  BtreePage *page = cur->page;
  // The entry before an interior cell is the largest one in its left subtree.
  if (!page->isLeaf) {
    Pgno child;
    rc = kavrel3BtreeChildPageChecked(page, cur->cellIndex, &child);
    if (rc == KAVREL_OK) rc = moveToChild(cur, child);
    if (rc == KAVREL_OK) rc = moveToRightmost(cur);
  } else {
    // Index 0 means nothing smaller is on this page, or, after a climb, that the cursor came out
    // of the leftmost child. Both call for one more level up.
    while (cur->cellIndex == 0) {
      if (kavrel3BtreeIsRootPage(page) || cur->depth == 0) {
        cur->state = CURSOR_STATE_INVALID;
        *pRes = 1;
        return KAVREL_OK;
      }
      kavrel3BtreeMoveToParent(cur);
      page = cur->page;
    }
    // After leaving child 3, the entry just before it is cell 2. After leaving the right child of
    // a page with 5 cells, the index is 5 and this gives the last cell, 4.
    cur->cellIndex--;
    cellMoved(cur);
    // That cell is only a divider here. The call made from it descends to the rightmost leaf of
    // its left subtree, where the real entry is.
    if (page->dataOnLeaves && !page->isLeaf) rc = btreePrevious(cur, pRes);
  }
  *pRes = 0;
  return rc;
}

}  // namespace

int kavrel3BtreeNext(BtreeCursor *pCur, int *pRes) {
  BtreeEnterGuard guard(pCur);
  *pRes = 1;
  int rc = btreeNext(pCur, pRes);
  // A failed step may have stopped halfway down the tree, so the position is given up. Fault and
  // seek-pending states are kept, because they still carry an error code or a saved key.
  if (rc != KAVREL_OK && pCur->state == CURSOR_STATE_VALID) pCur->state = CURSOR_STATE_INVALID;
  return rc;
}

int kavrel3BtreePrevious(BtreeCursor *pCur, int *pRes) {
  BtreeEnterGuard guard(pCur);
  *pRes = 1;
  int rc = btreePrevious(pCur, pRes);
  if (rc != KAVREL_OK && pCur->state == CURSOR_STATE_VALID) pCur->state = CURSOR_STATE_INVALID;
  return rc;
}

// ---- Seeking ---------------------------------------------------------------------------------

namespace {

int btreeMoveto(BtreeCursor *cur, const void *pKey, UnpackedRecord *pUnKey, i64 nKey, int biasRight,
                int *pRes) {
  *pRes = -1;
  // Repeated and appending seeks on a table need no search.
  if (cur->state == CURSOR_STATE_VALID && cur->keyValid && cur->page->hasIntKeys) {
    if (cur->cell.key == nKey) {
      cur->skipStep = 0;  // as moveToRoot does: the position is sought anew
      *pRes = 0;
      return KAVREL_OK;
    }
    // The cursor is on the last entry and the wanted key is larger, so the result is "entry
    // smaller than key" right away. This spares a search for each row appended in ascending order.
    if (cur->atLast && cur->cell.key < nKey) {
      cur->skipStep = 0;
      *pRes = -1;
      return KAVREL_OK;
    }
  }
  int rc = moveToRoot(cur);
  if (rc != KAVREL_OK) return rc;
  // A re-seek passes the cursor's own skipStep as pRes, and moveToRoot has just cleared it; the
  // result must therefore be stored again here.
  if (cur->state == CURSOR_STATE_INVALID) {
    *pRes = -1;
    return KAVREL_OK;
  }

  alignas(8) char space[BTREE_UNPACK_SPACE];
  UnpackedRecord *ownKey = nullptr;
  UnpackedRecord *idxKey = pUnKey;
  if (!cur->page->hasIntKeys && !idxKey && pKey && cur->keyInfo) {
    // The key length arrives as 64 bits while unpack takes an int, so lengths outside that range
    // are refused as corruption.
    if (nKey >= 0 && nKey <= 0x7fffffff)
      ownKey = cur->keyCompare->unpack(cur->keyInfo, static_cast<int>(nKey), pKey, space, sizeof(space));
    if (!ownKey) {
      // Not left VALID at the root: a failed re-seek must not look positioned.
      cur->state = CURSOR_STATE_INVALID;
      return nKey < 0 || nKey > 0x7fffffff ? KAVREL_CORRUPT : KAVREL_NOMEM;
    }
    idxKey = ownKey;
  }

  for (;;) {
    BtreePage *page = cur->page;
    // An index met under a table cursor (or one opened without its key
    // order) has nothing to compare with: the file is not what the caller
    // believes it to be.
    if (!page->hasIntKeys && (!idxKey || !cur->keyCompare)) {
      rc = KAVREL_CORRUPT;
      break;
    }
    int lwr = 0;
    int upr = page->cellCount - 1;
    int c = 0;
    // With 8 cells the search starts at index 7 when biased to the right, else at 3. For a key
    // beyond the last one, the bias settles each page with a single comparison.
    cur->cellIndex = biasRight ? upr : (upr + lwr) / 2;
    for (;;) {
      cellMoved(cur);
      rc = getCellInfo(cur);
      if (rc != KAVREL_OK) break;
      const ParsedCell &info = cur->cell;
      if (page->hasIntKeys) {
        // The sign describes the entry as seen from the key: negative if the entry is smaller.
        // Cells below lwr are known to be smaller than the key and those above upr larger.
        c = info.key == nKey ? 0 : (info.key < nKey ? -1 : 1);
      } else {
        int nCellKey = static_cast<int>(info.key);
        if (info.localBytes >= nCellKey) {
          c = cur->keyCompare->compare(nCellKey, info.cellStart + info.headerBytes, idxKey);
        } else {
          // Part of the key is on overflow pages, and compare needs it in one piece.
          auto *buf = static_cast<u8 *>(kavrel3_malloc(nCellKey));
          if (!buf) {
            rc = KAVREL_NOMEM;
            break;
          }
          rc = accessPayload(cur, 0, static_cast<u32>(nCellKey), buf, false, false);
          if (rc == KAVREL_OK) c = cur->keyCompare->compare(nCellKey, buf, idxKey);
          kavrel3_free(buf);
          if (rc != KAVREL_OK) break;
        }
      }
      if (c == 0) {
        if (page->dataOnLeaves && !page->isLeaf) {
          // Only a divider: the entry itself is on a leaf of the left child.
          lwr = cur->cellIndex;
          // Ends the search with lwr on the divider, so the descent below takes its left child.
          upr = lwr - 1;
          break;
        }
        *pRes = 0;
        goto moveto_done;
      }
      if (c < 0)
        lwr = cur->cellIndex + 1;
      else
        upr = cur->cellIndex - 1;
      // lwr is now the first cell larger than the key. For cells 10, 20, 30 and key 25, index 1 is
      // too small (lwr 2) and index 2 too large (upr 1). An interior page is left through the
      // child of cell 2; on a leaf the cursor stays on 30 with a result of 1.
      if (lwr > upr) break;
      cur->cellIndex = (lwr + upr) / 2;
    }
    if (rc != KAVREL_OK) break;
    Pgno child;
    if (page->isLeaf) {
      // Zero stands for "no further level", so a zero pointer found on an interior page must be
      // reported as corruption; it would otherwise pass for a leaf.
      child = 0;
    } else if (lwr >= page->cellCount) {
      child = kavrel3Get4byte(page->data + page->headerOffset + 8);
      if (child == 0) rc = KAVREL_CORRUPT;
    } else {
      rc = kavrel3BtreeChildPageChecked(page, lwr, &child);
      if (rc == KAVREL_OK && child == 0) rc = KAVREL_CORRUPT;
    }
    if (rc != KAVREL_OK) break;
    if (child == 0) {
      *pRes = c;
      break;
    }
    // The last comparison may have left the index on a neighbouring cell, and moveToChild records
    // cellIndex as the way down.
    cur->cellIndex = lwr;
    cellMoved(cur);
    rc = moveToChild(cur, child);
    if (rc != KAVREL_OK) break;
  }

moveto_done:
  // Only the key unpacked here is released; one handed in as pUnKey stays with the caller.
  if (ownKey) cur->keyCompare->release(ownKey);
  if (rc != KAVREL_OK) cur->state = CURSOR_STATE_INVALID;
  return rc;
}

}  // namespace

int kavrel3BtreeMoveto(BtreeCursor *pCur, const void *pKey, UnpackedRecord *pUnKey, i64 nKey,
                       int biasRight, int *pRes) {
  BtreeEnterGuard guard(pCur);
  return btreeMoveto(pCur, pKey, pUnKey, nKey, biasRight, pRes);
}

// Does not restore a saved position, so a cursor waiting for its re-seek also reports true.
int kavrel3BtreeEof(BtreeCursor *pCur) { return pCur->state != CURSOR_STATE_VALID; }

// ---- Reading the current entry ------------------------------------------------------------

int kavrel3BtreeKeySize(BtreeCursor *pCur, i64 *pSize) {
  BtreeEnterGuard guard(pCur);
  *pSize = 0;
  int rc = kavrel3BtreeRestoreCursorPosition(pCur);
  if (rc == KAVREL_OK && pCur->state == CURSOR_STATE_VALID) {
    rc = getCellInfo(pCur);
    // For integer-key tables this is the key itself, otherwise its length in bytes. An
    // unpositioned cursor gives 0 with KAVREL_OK.
    if (rc == KAVREL_OK) *pSize = pCur->cell.key;
  }
  return rc;
}

int kavrel3BtreeDataSize(BtreeCursor *pCur, u32 *pSize) {
  BtreeEnterGuard guard(pCur);
  *pSize = 0;
  int rc = kavrel3BtreeRestoreCursorPosition(pCur);
  if (rc == KAVREL_OK && pCur->state == CURSOR_STATE_VALID) {
    rc = getCellInfo(pCur);
    if (rc == KAVREL_OK) *pSize = pCur->cell.dataBytes;
  }
  return rc;
}

int kavrel3BtreeKey(BtreeCursor *pCur, u32 offset, u32 amt, void *pBuf) {
  BtreeEnterGuard guard(pCur);
  int rc = kavrel3BtreeRestoreCursorPosition(pCur);
  if (rc != KAVREL_OK) return rc;
  if (pCur->state != CURSOR_STATE_VALID) return KAVREL_ERROR;
  if (pCur->page->hasIntKeys) return KAVREL_CORRUPT;
  return accessPayload(pCur, offset, amt, static_cast<u8 *>(pBuf), false, false);
}

int kavrel3BtreeData(BtreeCursor *pCur, u32 offset, u32 amt, void *pBuf) {
  BtreeEnterGuard guard(pCur);
  int rc = kavrel3BtreeRestoreCursorPosition(pCur);
  if (rc != KAVREL_OK) return rc;
  if (pCur->state != CURSOR_STATE_VALID) return KAVREL_ERROR;
  return accessPayload(pCur, offset, amt, static_cast<u8 *>(pBuf), true, false);
}

const void *kavrel3BtreeKeyFetch(BtreeCursor *pCur, int *pAmt) {
  BtreeEnterGuard guard(pCur);
  return fetchPayload(pCur, pAmt, false);
}

const void *kavrel3BtreeDataFetch(BtreeCursor *pCur, int *pAmt) {
  BtreeEnterGuard guard(pCur);
  return fetchPayload(pCur, pAmt, true);
}

int kavrel3BtreeFlags(BtreeCursor *pCur) {
  BtreeEnterGuard guard(pCur);
  kavrel3BtreeRestoreCursorPosition(pCur);
  BtreePage *page = pCur->page;
  return page ? page->data[page->headerOffset] : 0;
}

int kavrel3BtreePutData(BtreeCursor *pCur, u32 offset, u32 amt, const void *z) {
  BtreeEnterGuard guard(pCur);
  if (pCur->state == CURSOR_STATE_FAULT) return pCur->skipStep;
  // The entry is not sought again for a write: once the position has been saved, the caller gets
  // KAVREL_ABORT.
  if (pCur->state == CURSOR_STATE_NEEDS_SEEK) return KAVREL_ABORT;
  if (!pCur->isWritable) return KAVREL_READONLY;
  if (checkReadLocks(pCur->btree, pCur->rootPage, pCur) != KAVREL_OK) return KAVREL_LOCKED;
  if (pCur->state != CURSOR_STATE_VALID || !pCur->page->hasIntKeys) return KAVREL_ERROR;
  if (pCur->shared->transactionState != BTREE_TXN_WRITE) return KAVREL_READONLY;
  // Overwrites bytes in place. The data cannot grow, since accessPayload refuses a range that
  // reaches past the end of the payload.
  return accessPayload(pCur, offset, amt, static_cast<u8 *>(const_cast<void *>(z)), true, true);
}

// ---- Overflow chains -----------------------------------------------------------------------

int getOverflowPage(BtreeShared *bt, Pgno ovfl, BtreePage **ppPage, Pgno *pNext) {
  Pgno next = 0;
  if (ppPage) *ppPage = nullptr;
  if (bt->autoVacuumOn) {
    // The next page of a chain is usually the following page: the pointer
    // map confirms it without reading this one.
    Pgno guess = ovfl + 1;
    while (ptrmapPageno(bt, guess) == guess || guess == lockBytePage(bt)) guess++;
    int nPage;
    int rc = kavrel3BtreePagecount(bt, &nPage);
    if (rc != KAVREL_OK) return rc;
    if (guess <= static_cast<Pgno>(nPage)) {
      u8 eType;
      Pgno parent;
      rc = ptrmapGet(bt, guess, &eType, &parent);
      if (rc != KAVREL_OK) return rc;
      // The guess counts only if the map names this page as its predecessor; otherwise next stays
      // 0 and the page itself is read below.
      if (eType == PTRMAP_OVERFLOW_NEXT && parent == ovfl) next = guess;
    }
  }
  if (next == 0 || ppPage) {
    BtreePage *page;
    int rc = kavrel3BtreeGetPage(bt, ovfl, &page, next != 0);
    if (rc != KAVREL_OK) return rc;
    if (next == 0) next = kavrel3Get4byte(page->data);
    if (ppPage)
      *ppPage = page;
    else
      releasePage(page);
  }
  *pNext = next;
  return KAVREL_OK;
}

// ---- Saving and restoring positions ----------------------------------------------------------

int saveCursorPosition(BtreeCursor *cur) {
  int rc = getCellInfo(cur);
  if (rc == KAVREL_OK) {
    cur->savedKeyLength = cur->cell.key;
    if (!cur->page->hasIntKeys) {
      i64 n = cur->cell.key;
      // At least one byte is requested, so that an empty key still has a pointer: btreeMoveto
      // unpacks a key only when pKey is not null.
      auto *key = static_cast<u8 *>(kavrel3_malloc(static_cast<int>(n > 0 ? n : 1)));
      if (!key) {
        rc = KAVREL_NOMEM;
      } else {
        rc = accessPayload(cur, 0, static_cast<u32>(n), key, false, false);
        if (rc == KAVREL_OK)
          cur->savedKey = key;
        else
          kavrel3_free(key);
      }
    }
  }
  // Only a completely saved key gives up the pages. On failure the cursor keeps its page and its
  // valid state.
  if (rc == KAVREL_OK) {
    kavrel3BtreeReleaseCursorPages(cur);
    cur->state = CURSOR_STATE_NEEDS_SEEK;
  }
  kavrel3BtreeInvalidateOverflowCache(cur);
  return rc;
}

// Must run before the pages of a tree are changed, because the cursors on it would go on using old
// cell positions. An iRoot of 0 selects all trees, and pExcept is left in place. If one save
// fails, cursors already saved stay that way and are sought again at their next use.
int saveAllCursors(BtreeShared *bt, Pgno iRoot, BtreeCursor *pExcept) {
  for (BtreeCursor *cur = bt->cursors; cur; cur = cur->next) {
    if (cur != pExcept && (iRoot == 0 || cur->rootPage == iRoot) &&
        cur->state == CURSOR_STATE_VALID) {
      int rc = saveCursorPosition(cur);
      if (rc != KAVREL_OK) return rc;
    }
  }
  return KAVREL_OK;
}

int kavrel3BtreeRestoreOrClearCursorPosition(BtreeCursor *pCur) {
  if (pCur->state == CURSOR_STATE_FAULT) return pCur->skipStep;
  if (pCur->state != CURSOR_STATE_NEEDS_SEEK) return KAVREL_OK;
  // The state stays seek-pending, so later calls on this blob handle are refused in the same way.
  if (pCur->isBlobHandle) return KAVREL_ABORT;
  // Must come before the seek: in the seek-pending state moveToRoot would free savedKey, the very
  // key being sought.
  pCur->state = CURSOR_STATE_INVALID;
  int rc = btreeMoveto(pCur, pCur->savedKey, nullptr, pCur->savedKeyLength, 0, &pCur->skipStep);
  // Even a failed seek ends the saved position: the cursor is INVALID now,
  // and a later save would overwrite (and leak) the key.
  kavrel3_free(pCur->savedKey);
  pCur->savedKey = nullptr;
  return rc;
}

int checkReadLocks(Btree *p, Pgno iRoot, BtreeCursor *pExclude) {
  kavrel3 *db = p->connection;
  for (BtreeCursor *cur = p->shared->cursors; cur; cur = cur->next) {
    if (cur == pExclude || cur->state != CURSOR_STATE_VALID || cur->rootPage != iRoot) continue;
    if (!cur->isWritable) {
      kavrel3 *other = cur->btree->connection;
      // A reader blocks the caller if it belongs to another connection that does not read
      // uncommitted data. Readers of the caller's own connection do not.
      if (!other || (other != db && !kavrel3DbReadUncommitted(other))) return KAVREL_LOCKED;
    } else if (cur->page->pageNumber != cur->rootPage) {
      // Writable cursors do not block, but one that has left the root page is sent back there and
      // loses its place.
      moveToRoot(cur);
    }
  }
  return KAVREL_OK;
}
