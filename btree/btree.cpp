// B-tree handles: opening and closing files (shared among connections in
// shared-cache mode), reading and validating page 1, format settings, read
// and write transactions, meta values, the handle mutexes and table locks.
#include <cstring>

#include "btree/btree_change.h"  // autoVacuumCommit
#include "btree/btree_int.h"
#include "os/os.h"

// One (handle, table) lock of a shared cache, at the highest level taken.
struct TableLock {
  // Only the address is compared, to tell one handle's locks from another's. Closing a handle
  // rolls it back first, and that removes its entries before the handle is freed.
  Btree *owner;
  Pgno table;
  // Starts at 0 in a zero-filled entry and is only ever raised by lockTable, so a later read
  // request does not weaken a write lock.
  u8 level;  // TABLE_LOCK_*
  TableLock *next;
};

namespace {

// Process-wide shared-cache state, guarded by the static master mutex.
bool sharedCacheEnabled = false;
// Holds only records opened by sharable handles, chained through nextShared. A record stays linked
// while its shareCount is above zero.
BtreeShared *sharedCacheList = nullptr;

kavrel3_mutex *masterMutex() { return kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MASTER); }

// A power of two has a single bit set, so n & (n - 1) clears it to zero: 1024 & 1023 is 0, while
// 1536 & 1535 is 1024 and is refused.
bool isPowerOfTwoPageSize(int n) {
  return n >= 512 && n <= PAGER_MAX_PAGE_SIZE && (n & (n - 1)) == 0;
}

// Takes the handle out of the shared list when its last user goes; true when
// the record is no longer used and must be freed.
bool removeFromSharingList(BtreeShared *bt) {
  // The count drops and the record is unlinked under the same mutex that kavrel3BtreeOpen holds
  // while it searches the list and adds a user. An open therefore either finds the record with its
  // count still above zero or does not find it.
  kavrel3_mutex *master = masterMutex();
  MutexGuard guard(master);
  bt->shareCount--;
  if (bt->shareCount > 0) return false;
  if (sharedCacheList == bt) {
    sharedCacheList = bt->nextShared;
  } else {
    for (BtreeShared *list = sharedCacheList; list; list = list->nextShared) {
      if (list->nextShared == bt) {
        list->nextShared = bt->nextShared;
        break;
      }
    }
  }
  // The caller must have left this mutex already, which is why kavrel3BtreeClose leaves the handle
  // before coming here.
  kavrel3_mutex_free(bt->mutex);
  bt->mutex = nullptr;
  return true;
}

// The pager goes first, then the schema: freeSchema gets the object while its memory still exists,
// and the block itself is released here afterwards. The record must have no users left.
void freeShared(BtreeShared *bt) {
  if (bt->pager) kavrel3PagerClose(bt->pager);
  if (bt->freeSchema && bt->schema) bt->freeSchema(bt->schema);
  kavrel3_free(bt->schema);
  kavrel3_free(bt->cellScratch);
  kavrel3_free(bt);
}

// Links a sharable handle into its connection's list, in increasing order of
// BtreeShared address.
void linkSharable(Btree *p) {
  // Any sharable sibling gives access to the whole chain, so the loop stops after the first one
  // found. Without a sibling the handle stays a chain of one, with both links null.
  kavrel3 *db = p->connection;
  if (!db) return;
  for (int i = 0, n = kavrel3DbCount(db); i < n; i++) {
    Btree *sib = kavrel3DbBtree(db, i);
    if (!sib || !sib->isSharable || sib == p) continue;
    while (sib->prevSharable) sib = sib->prevSharable;
    // The walk back has brought sib to the head of the chain, so a smaller address makes p the new
    // head. Otherwise p goes after the last handle with a smaller address. kavrel3BtreeEnter
    // relies on this order to avoid deadlock.
    if (p->shared < sib->shared) {
      p->nextSharable = sib;
      p->prevSharable = nullptr;
      sib->prevSharable = p;
    } else {
      while (sib->nextSharable && sib->nextSharable->shared < p->shared) sib = sib->nextSharable;
      p->nextSharable = sib->nextSharable;
      p->prevSharable = sib;
      if (p->nextSharable) p->nextSharable->prevSharable = p;
      sib->nextSharable = p;
    }
    break;
  }
}

// Computes the local-payload limits from U and the fractions. False when
// they cannot describe a usable page.
bool computeLimits(BtreeShared *bt) {
  // The fractions are in 255ths, and multiplying before dividing keeps the precision. With 1024
  // usable bytes and fractions 64, 32 and 32, the maximum is 1012 * 64 / 255 - 23 = 230, both
  // fraction-based minima are 126 - 23 = 103, and the leaf maximum is 1024 - 35 = 989. A minimum
  // fraction of 5 would give 19 - 23 = -4, which the final test refuses.
  int usable = bt->usableBytes;
  bt->maxLocalPayload = (usable - 12) * bt->maxPayloadFraction / 255 - 23;
  bt->minLocalPayload = (usable - 12) * bt->minPayloadFraction / 255 - 23;
  bt->maxLeafPayload = usable - 35;
  bt->minLeafPayload = (usable - 12) * bt->minLeafPayloadFraction / 255 - 23;
  // Negative minima (fractions below 23/255 of the page) would make the
  // local part of a spilled payload negative: such headers are refused too.
  return bt->minLocalPayload <= bt->maxLocalPayload && bt->maxLocalPayload >= 0 &&
         bt->minLocalPayload >= 0 && bt->minLeafPayload >= 0 &&
         bt->minLeafPayload <= bt->maxLeafPayload;
}

}  // namespace

int kavrel3_enable_shared_cache(int enable) {
  // The flag is read only when a handle is opened, so handles that exist already keep their
  // isSharable value.
  sharedCacheEnabled = enable != 0;
  return KAVREL_OK;
}

int kavrel3BtreeInvokeBusyHandler(void *pArg, int n) {
  auto *bt = static_cast<BtreeShared *>(pArg);
  kavrel3 *db = bt->connection;
  // The retry count is the shared record's (busyRecord), reset for every
  // wait; the connection's own counter would never restart.
  BusyHandler *handler = db ? kavrel3DbBusyHandler(db) : nullptr;
  // Returning 0 ends the wait, so without a connection or a callback the busy result goes straight
  // back to the caller.
  if (!handler || !handler->callback) return 0;
  return handler->callback(handler->arg, n);
}

// ---- Opening and closing ------------------------------------------------------------

int kavrel3BtreeOpen(const char *zFilename, kavrel3 *db, Btree **ppBtree, int flags, int vfsFlags) {
  *ppBtree = nullptr;
  kavrel3_vfs *vfs = db ? kavrel3DbVfs(db) : nullptr;
  if (!vfs) vfs = kavrel3_vfs_find(nullptr);
  if (!vfs) return KAVREL_ERROR;
  auto *p = static_cast<Btree *>(kavrel3DbMallocZero(db, sizeof(Btree)));
  if (!p) return KAVREL_NOMEM;
  p->connection = db;
  p->transactionState = BTREE_TXN_NONE;

  bool isMemdb = zFilename && std::strcmp(zFilename, ":memory:") == 0;
  int rc = KAVREL_OK;
  BtreeShared *bt = nullptr;
  // Temporary files (null or empty name) and in-memory databases have no name that a second handle
  // could mean the same file by, so they always get a record of their own.
  if (sharedCacheEnabled && zFilename && zFilename[0] && !isMemdb) {
    p->isSharable = 1;
    if (db) kavrel3DbNoteSharedCache(db);
    int nFull = vfs->maxPathname + 1;
    auto *zFull = static_cast<char *>(kavrel3DbMallocRaw(db, nFull));
    if (!zFull) {
      kavrel3_free(p);
      return KAVREL_NOMEM;
    }
    zFull[0] = 0;
    // Names are compared in their full form, so two spellings that resolve to the same path share
    // one record.
    rc = kavrel3OsFullPathname(vfs, zFilename, nFull, zFull);
    if (rc == KAVREL_OK) {
      MutexGuard guard(masterMutex());
      for (BtreeShared *s = sharedCacheList; s; s = s->nextShared) {
        // The VFS must match as well, because the same path under another VFS need not be the same
        // file. The user count is raised before the master mutex is let go, so the record cannot
        // be freed in between.
        if (std::strcmp(zFull, kavrel3PagerFilename(s->pager)) == 0 &&
            kavrel3PagerVfs(s->pager) == vfs) {
          p->shared = s;
          s->shareCount++;
          break;
        }
      }
    }
    kavrel3_free(zFull);
    if (rc != KAVREL_OK) {
      kavrel3_free(p);
      return rc;
    }
  }

  // No open record was found, or the handle is private: build a new one. Until it is linked into
  // the list at the end of this block no other handle can reach it, so no lock is needed and a
  // failure can simply free it.
  if (!p->shared) {
    u8 header[BTREE_HEADER_SIZE];
    bt = static_cast<BtreeShared *>(kavrel3MallocZero(sizeof(BtreeShared)));
    if (!bt) {
      rc = KAVREL_NOMEM;
      goto open_failed;
    }
    // The extra bytes per page hold the BtreePage, so a decoded page lives and dies with its
    // cached content.
    rc = kavrel3PagerOpen(vfs, &bt->pager, zFilename, static_cast<int>(sizeof(BtreePage)), flags,
                          vfsFlags);
    if (rc == KAVREL_OK) rc = kavrel3PagerReadFileheader(bt->pager, sizeof(header), header);
    if (rc != KAVREL_OK) goto open_failed;
    bt->busyRecord.callback = kavrel3BtreeInvokeBusyHandler;
    bt->busyRecord.arg = bt;
    bt->busyRecord.retries = 0;
    kavrel3PagerSetBusyhandler(bt->pager, &bt->busyRecord);
    kavrel3PagerSetDestructor(bt->pager, pageDestructor);
    kavrel3PagerSetReiniter(bt->pager, pageReinit);
    p->shared = bt;
    bt->isReadOnly = kavrel3PagerIsreadonly(bt->pager) ? 1 : 0;
    int pageSize = get2byte(header + 16);
    // Without a usable page size in the header (0, for example) defaults are taken and
    // pageSizeLocked stays 0, so the format settings can still be changed until newDatabase writes
    // a header.
    if (!isPowerOfTwoPageSize(pageSize)) {
      bt->pageBytes = PAGER_DEFAULT_PAGE_SIZE;
      bt->usableBytes = PAGER_DEFAULT_PAGE_SIZE;
      bt->maxPayloadFraction = 64;
      bt->minPayloadFraction = 32;
      bt->minLeafPayloadFraction = 32;
      bt->autoVacuumOn = 0;
      bt->incrementalVacuumOn = 0;
    } else {
      int reserve = header[20];
      bt->pageBytes = static_cast<u16>(pageSize);
      bt->usableBytes = static_cast<u16>(pageSize - reserve);
      bt->maxPayloadFraction = header[21];
      bt->minPayloadFraction = header[22];
      bt->minLeafPayloadFraction = header[23];
      // Meta values are four-byte numbers from offset 36 on. Value 4 at offset 52 switches
      // auto-vacuum on, and value 7 at offset 64 makes it incremental.
      bt->autoVacuumOn = kavrel3Get4byte(header + 36 + 4 * 4) ? 1 : 0;
      bt->incrementalVacuumOn = kavrel3Get4byte(header + 36 + 7 * 4) ? 1 : 0;
      // The file already has a format, so later requests for another page size or auto-vacuum
      // setting are refused.
      bt->pageSizeLocked = 1;
    }
    u16 inForce = bt->pageBytes;
    rc = kavrel3PagerSetPagesize(bt->pager, &inForce);
    if (rc != KAVREL_OK) goto open_failed;
    // The reserve is carried over to the size in force: 4096 with 4076 usable has a reserve of 20,
    // so a pager that stays at 1024 gives 1004 usable bytes.
    if (inForce != bt->pageBytes) {
      // The pager kept its own size (in-memory databases): follow it.
      int reserve = bt->pageBytes - bt->usableBytes;
      bt->pageBytes = inForce;
      bt->usableBytes = static_cast<u16>(inForce - reserve);
    }
    if (p->isSharable) {
      bt->shareCount = 1;
      bt->mutex = kavrel3_mutex_alloc(KAVREL_MUTEX_FAST);
      if (!bt->mutex) {
        rc = KAVREL_NOMEM;
        if (db) *kavrel3DbMallocFailedFlag(db) = 1;
        goto open_failed;
      }
      // Linking comes last, when the pager, page sizes, count and mutex are all set, because
      // another thread may pick the record up as soon as the master mutex is released.
      MutexGuard guard(masterMutex());
      bt->nextShared = sharedCacheList;
      sharedCacheList = bt;
    }
  }
  if (p->isSharable) linkSharable(p);
  *ppBtree = p;
  return KAVREL_OK;

// Reached only before the record is linked into the shared list, so no other handle can be using
// what is freed here.
open_failed:
  if (bt) {
    if (bt->pager) kavrel3PagerClose(bt->pager);
    kavrel3_free(bt);
  }
  kavrel3_free(p);
  return rc;
}

int kavrel3BtreeClose(Btree *p) {
  BtreeShared *bt = p->shared;
  kavrel3BtreeEnter(p);
  // kavrel3BtreeEnter does not set this itself, and the busy callback takes its handler from this
  // field.
  bt->connection = p->connection;
  for (BtreeCursor *cur = bt->cursors; cur;) {
    // The successor is read first because closing unlinks cur from this list. Cursors of other
    // handles on the same file are left open.
    BtreeCursor *next = cur->next;
    if (cur->btree == p) kavrel3BtreeCloseCursor(cur);
    cur = next;
  }
  kavrel3BtreeRollback(p);
  // The mutex must be left before the next step, which may free it together with the shared
  // record.
  kavrel3BtreeLeave(p);

  // A private record was never counted or listed, so it is freed at once. A shared one is freed
  // only by its last user. From here on bt may be gone, and only p's own links are used.
  if (!p->isSharable || removeFromSharingList(bt)) freeShared(bt);
  if (p->prevSharable) p->prevSharable->nextSharable = p->nextSharable;
  if (p->nextSharable) p->nextSharable->prevSharable = p->prevSharable;
  kavrel3_free(p);
  return KAVREL_OK;
}

// ---- Forwarders ---------------------------------------------------------------------

int kavrel3BtreeSetCacheSize(Btree *p, int pages) {
  BtreeEnterGuard guard(p);
  kavrel3PagerSetCachesize(p->shared->pager, pages);
  return KAVREL_OK;
}

int kavrel3BtreeSetSafetyLevel(Btree *p, int level, int fullSync) {
  BtreeEnterGuard guard(p);
  kavrel3PagerSetSafetyLevel(p->shared->pager, level, fullSync);
  return KAVREL_OK;
}

int kavrel3BtreeSyncDisabled(Btree *p) {
  BtreeEnterGuard guard(p);
  return kavrel3PagerNosync(p->shared->pager);
}

int kavrel3BtreeMaxPageCount(Btree *p, int limit) {
  BtreeEnterGuard guard(p);
  return kavrel3PagerMaxPageCount(p->shared->pager, limit);
}

const char *kavrel3BtreeGetFilename(Btree *p) { return kavrel3PagerFilename(p->shared->pager); }
const char *kavrel3BtreeGetDirname(Btree *p) { return kavrel3PagerDirname(p->shared->pager); }
const char *kavrel3BtreeGetJournalname(Btree *p) {
  return kavrel3PagerJournalname(p->shared->pager);
}
Pager *kavrel3BtreePager(Btree *p) { return p->shared->pager; }

// ---- Format settings ------------------------------------------------------------------

int kavrel3BtreeSetPageSize(Btree *p, int pageSize, int reserve) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  // Once a header exists, its page size and reserve describe the pages already written, so neither
  // may change any more.
  if (bt->pageSizeLocked) return KAVREL_READONLY;
  // Worked out before the page size changes, so a negative argument keeps the old reserve. With
  // 4096 and 4076 the reserve is 20. Moving to 512 would leave 492 usable bytes, below the limit
  // of 500, so the old 4076 is considered instead and, being larger than the page, is cut to 512.
  if (reserve < 0) reserve = bt->pageBytes - bt->usableBytes;
  if (isPowerOfTwoPageSize(pageSize)) {
    u16 inForce = static_cast<u16>(pageSize);
    int rc = kavrel3PagerSetPagesize(bt->pager, &inForce);
    if (rc != KAVREL_OK) return rc;
    // The scratch buffer is sized from the page size, so it is dropped here and allocated again at
    // the new size on next use.
    if (inForce != bt->pageBytes) {
      kavrel3_free(bt->cellScratch);
      bt->cellScratch = nullptr;
    }
    bt->pageBytes = inForce;
  }
  // A reserve that leaves fewer than 500 usable bytes would make the file
  // unreadable: the current usable size is kept instead.
  if (bt->pageBytes - reserve >= 500)
    bt->usableBytes = static_cast<u16>(bt->pageBytes - reserve);
  else if (bt->usableBytes > bt->pageBytes)
    bt->usableBytes = bt->pageBytes;
  return KAVREL_OK;
}

int kavrel3BtreeGetPageSize(Btree *p) { return p->shared->pageBytes; }
int kavrel3BtreeGetReserve(Btree *p) { return p->shared->pageBytes - p->shared->usableBytes; }

int kavrel3BtreeSetAutoVacuum(Btree *p, int mode) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  u8 on = mode != 0 ? 1 : 0;
  // With the format locked, only the on/off part is compared. Asking for incremental mode in a
  // file with full auto-vacuum returns KAVREL_OK but changes nothing here; that switch is made by
  // storing meta value 7.
  if (bt->pageSizeLocked) return on == bt->autoVacuumOn ? KAVREL_OK : KAVREL_READONLY;
  bt->autoVacuumOn = on;
  bt->incrementalVacuumOn = mode == BTREE_AUTOVACUUM_INCR ? 1 : 0;
  return KAVREL_OK;
}

int kavrel3BtreeGetAutoVacuum(Btree *p) {
  BtreeShared *bt = p->shared;
  if (!bt->autoVacuumOn) return BTREE_AUTOVACUUM_NONE;
  return bt->incrementalVacuumOn ? BTREE_AUTOVACUUM_INCR : BTREE_AUTOVACUUM_FULL;
}

// ---- Page 1 ------------------------------------------------------------------------------

int lockBtree(BtreeShared *bt) {
  if (bt->firstPage) return KAVREL_OK;
  BtreePage *page1;
  int rc = kavrel3BtreeGetPage(bt, 1, &page1, 0);
  if (rc != KAVREL_OK) return rc;
  int nPage;
  rc = kavrel3BtreePagecount(bt, &nPage);
  if (rc != KAVREL_OK) goto page1_failed;
  if (nPage > 0) {
    const u8 *data = page1->data;
    // Set ahead of the checks, so that each jump below reports that the file is not a database.
    rc = KAVREL_NOTADB;
    if (std::memcmp(data, zMagicHeader, 16) != 0) goto page1_failed;
    // A value above 1 in byte 18 still allows reading but makes the file read-only, while one
    // above 1 in byte 19 refuses the file altogether.
    if (data[18] > 1) bt->isReadOnly = 1;
    if (data[19] > 1) goto page1_failed;
    int pageSize = get2byte(data + 16);
    if (!isPowerOfTwoPageSize(pageSize)) goto page1_failed;
    int usable = pageSize - data[20];
    if (pageSize != bt->pageBytes) {
      // Reread with the file's page size: the caller comes back.
      releasePage(page1);
      u16 inForce = static_cast<u16>(pageSize);
      rc = kavrel3PagerSetPagesize(bt->pager, &inForce);
      if (rc != KAVREL_OK) return rc;
      if (inForce != pageSize) return KAVREL_NOTADB;  // the pager cannot follow the file
      bt->pageBytes = inForce;
      bt->usableBytes = static_cast<u16>(usable < 0 ? 0 : usable);
      kavrel3_free(bt->cellScratch);
      bt->cellScratch = nullptr;
      return KAVREL_OK;
    }
    // Tested only when the page size already matches. After a size change the next call gets here
    // with the same header, so a reserve that is too large is still refused.
    if (usable < 500) goto page1_failed;
    bt->pageBytes = static_cast<u16>(pageSize);
    bt->usableBytes = static_cast<u16>(usable);
    bt->maxPayloadFraction = data[21];
    bt->minPayloadFraction = data[22];
    bt->minLeafPayloadFraction = data[23];
    bt->autoVacuumOn = kavrel3Get4byte(data + 36 + 4 * 4) ? 1 : 0;
    bt->incrementalVacuumOn = kavrel3Get4byte(data + 36 + 7 * 4) ? 1 : 0;
  }
  // Also runs for an empty file, whose limits come from the settings already in the record.
  if (!computeLimits(bt)) {
    rc = KAVREL_NOTADB;
    goto page1_failed;
  }
  // The reference taken above is kept, not released. unlockBtreeIfUnused gives it back when
  // neither a transaction nor a cursor needs page 1.
  bt->firstPage = page1;
  return KAVREL_OK;

page1_failed:
  releasePage(page1);
  return rc;
}

// Writes the header and an empty root leaf into a file that has no pages; any other file is left
// untouched. Page 1 must be held and the pager's write transaction begun.
int newDatabase(BtreeShared *bt) {
  int nPage;
  int rc = kavrel3BtreePagecount(bt, &nPage);
  if (rc != KAVREL_OK || nPage > 0) return rc;
  BtreePage *p1 = bt->firstPage;
  // The pager must be told before the first byte changes, so that a rollback can restore the page.
  rc = kavrel3PagerWrite(p1->pagerPage);
  if (rc != KAVREL_OK) return rc;
  u8 *data = p1->data;
  std::memcpy(data, zMagicHeader, sizeof(zMagicHeader));
  put2byte(data + 16, bt->pageBytes);
  data[18] = 1;
  data[19] = 1;
  data[20] = static_cast<u8>(bt->pageBytes - bt->usableBytes);
  data[21] = bt->maxPayloadFraction;
  data[22] = bt->minPayloadFraction;
  data[23] = bt->minLeafPayloadFraction;
  // Clears the rest of the header, meta values included, so the two auto-vacuum values must be
  // stored after this.
  std::memset(data + 24, 0, BTREE_HEADER_SIZE - 24);
  zeroPage(p1, PAGEFLAG_INTEGER_KEY | PAGEFLAG_DATA_ON_LEAVES | PAGEFLAG_LEAF);
  bt->pageSizeLocked = 1;
  kavrel3Put4byte(data + 36 + 4 * 4, bt->autoVacuumOn);
  kavrel3Put4byte(data + 36 + 7 * 4, bt->incrementalVacuumOn);
  return KAVREL_OK;
}

void unlockBtreeIfUnused(BtreeShared *bt) {
  // Page 1 is held on behalf of the whole file, so it is kept while any handle has a transaction
  // or any cursor is open, including those of other handles.
  if (bt->transactionState == BTREE_TXN_NONE && bt->cursors == nullptr && bt->firstPage) {
    if (kavrel3PagerRefcount(bt->pager) >= 1) releasePage(bt->firstPage);
    bt->firstPage = nullptr;
    bt->inStatement = 0;
  }
}

// Gets page 1 loaded and held without leaving a transaction behind: it begins a read transaction
// and then takes back its bookkeeping. On success firstPage stays set, and the next
// unlockBtreeIfUnused drops it unless a cursor has been opened by then.
int lockBtreeWithRetry(Btree *p) {
  int rc = KAVREL_OK;
  if (p->transactionState == BTREE_TXN_NONE) {
    BtreeShared *bt = p->shared;
    // Another handle may have a transaction open on the same file, so the shared state is put back
    // to its former value and not simply to none.
    u8 saved = bt->transactionState;
    rc = kavrel3BtreeBeginTrans(p, 0);
    bt->transactionState = saved;
    p->transactionState = BTREE_TXN_NONE;
    // Only a successful begin raised the count, so only then is it lowered.
    if (rc == KAVREL_OK) bt->transactionCount--;
  }
  return rc;
}

// ---- Transactions ---------------------------------------------------------------------

int kavrel3BtreeBeginTrans(Btree *p, int wrflag) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  // The open transaction already covers the request. A read transaction asked to write goes on and
  // is upgraded.
  if (p->transactionState == BTREE_TXN_WRITE ||
      (p->transactionState == BTREE_TXN_READ && !wrflag)) {
    return KAVREL_OK;
  }
  if (bt->isReadOnly && wrflag) return KAVREL_READONLY;
  // A file has one writer at a time. When the writer is another handle of the same cache, the
  // refusal is immediate and the busy handler is not run.
  if (wrflag && bt->transactionState == BTREE_TXN_WRITE) return KAVREL_BUSY;
  if (wrflag > 1) {
    // An exclusive transaction cannot start while another handle has any table lock, even a read
    // lock.
    for (TableLock *lock = bt->tableLocks; lock; lock = lock->next) {
      if (lock->owner != p) return KAVREL_BUSY;
    }
  }

  int rc;
  // Every acquisition of page 1 below may restart the pager's own count in
  // busyRecord; this wait counts its retries itself.
  int retries = 0;
  do {
    rc = KAVREL_OK;
    // lockBtree asks to be called again after it changed the page size;
    // a second change in a row would mean the header keeps moving.
    for (int tries = 0; bt->firstPage == nullptr && rc == KAVREL_OK; tries++) {
      // lockBtree gets three calls. If page 1 is still not held after them, the file is given up
      // as unreadable.
      if (tries == 3)
        rc = KAVREL_NOTADB;
      else
        rc = lockBtree(bt);
    }
    if (rc == KAVREL_OK && wrflag) {
      if (bt->isReadOnly) {
        rc = KAVREL_READONLY;
      } else {
        // The pager's write transaction has to come before newDatabase, which changes page 1 when
        // the file is empty.
        rc = kavrel3PagerBegin(bt->firstPage->pagerPage, wrflag > 1);
        if (rc == KAVREL_OK) rc = newDatabase(bt);
      }
    }
    // Lets go of page 1 before a possible wait, so that the next round reads the header afresh. It
    // stays held if a cursor or another transaction uses it.
    if (rc != KAVREL_OK) unlockBtreeIfUnused(bt);
  } while (rc == KAVREL_BUSY && bt->transactionState == BTREE_TXN_NONE &&
           kavrel3BtreeInvokeBusyHandler(bt, retries++));

  if (rc == KAVREL_OK) {
    // Counts handles with a transaction, not calls: upgrading from read to write leaves the count
    // alone.
    if (p->transactionState == BTREE_TXN_NONE) bt->transactionCount++;
    p->transactionState = wrflag ? BTREE_TXN_WRITE : BTREE_TXN_READ;
    // The shared state is the highest of its handles' states, so a new reader does not lower it
    // while another handle is writing.
    if (p->transactionState > bt->transactionState) bt->transactionState = p->transactionState;
    if (wrflag) {
      bt->inStatement = 0;
      if (wrflag > 1) bt->exclusiveOwner = p;
    }
  }
  return rc;
}

namespace {

// The common end of commit phase two and rollback.
void endTransaction(Btree *p) {
  BtreeShared *bt = p->shared;
  kavrel3BtreeUnlockAllTables(p);
  if (p->transactionState != BTREE_TXN_NONE) {
    bt->transactionCount--;
    if (bt->transactionCount == 0) bt->transactionState = BTREE_TXN_NONE;
  }
  p->transactionState = BTREE_TXN_NONE;
  bt->inStatement = 0;
  unlockBtreeIfUnused(bt);
}

}  // namespace

// Leaves the transaction state at write whether it succeeds or not. The caller must go on with
// phase two or roll back.
int kavrel3BtreeCommitPhaseOne(Btree *p, const char *zMaster) {
  if (p->transactionState != BTREE_TXN_WRITE) return KAVREL_OK;
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  Pgno nTrunc = 0;
  if (bt->autoVacuumOn) {
    // Squeezes out free pages (or takes the size incremental steps left);
    // on failure it has rolled the pager back already.
    int rc = autoVacuumCommit(bt, &nTrunc);
    if (rc != KAVREL_OK) return rc;
  }
  // nTrunc is still 0 here unless auto-vacuum gave the file a new size.
  return kavrel3PagerCommitPhaseOne(bt->pager, zMaster, nTrunc, 0);
}

int kavrel3BtreeCommitPhaseTwo(Btree *p) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  if (p->transactionState == BTREE_TXN_WRITE) {
    int rc = kavrel3PagerCommitPhaseTwo(bt->pager);
    // On failure the handle keeps its write state and table locks, so that the caller can still
    // roll back.
    if (rc != KAVREL_OK) return rc;
    bt->transactionState = BTREE_TXN_READ;
    bt->inStatement = 0;
  }
  // Runs for read transactions too, so committing is also how a reader gives up its locks and its
  // share of page 1.
  endTransaction(p);
  return KAVREL_OK;
}

int kavrel3BtreeCommit(Btree *p) {
  BtreeEnterGuard guard(p);
  int rc = kavrel3BtreeCommitPhaseOne(p, nullptr);
  if (rc == KAVREL_OK) rc = kavrel3BtreeCommitPhaseTwo(p);
  return rc;
}

int kavrel3BtreeRollback(Btree *p) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  // Must come before the pager's rollback: positions are saved as keys while the pages they refer
  // to still have their present content. Cursors of all handles on the file are affected.
  int rc = saveAllCursors(bt, 0, nullptr);
  if (rc != KAVREL_OK) {
    // Positions that cannot be saved cannot be trusted after the rollback.
    kavrel3BtreeTripAllCursors(p, rc);
  }
  kavrel3BtreeUnlockAllTables(p);
  if (p->transactionState == BTREE_TXN_WRITE) {
    bt->vacuumEnd = 0;
    // A pager error replaces an earlier one from saving the cursors. The transaction ends in
    // either case.
    int rc2 = kavrel3PagerRollback(bt->pager);
    if (rc2 != KAVREL_OK) rc = rc2;
    // Page 1's content was reloaded: acquire it once so its record follows.
    BtreePage *page1;
    if (kavrel3BtreeGetPage(bt, 1, &page1, 0) == KAVREL_OK) releasePage(page1);
    bt->transactionState = BTREE_TXN_READ;
  }
  endTransaction(p);
  return rc;
}

int kavrel3BtreeBeginStmt(Btree *p) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  // There is one statement level per file, so a second begin is refused until the first is
  // committed or rolled back.
  if (p->transactionState != BTREE_TXN_WRITE || bt->inStatement) {
    return bt->isReadOnly ? KAVREL_READONLY : KAVREL_ERROR;
  }
  int rc = bt->isReadOnly ? KAVREL_OK : kavrel3PagerStmtBegin(bt->pager);
  if (rc == KAVREL_OK) bt->inStatement = 1;
  return rc;
}

int kavrel3BtreeCommitStmt(Btree *p) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  int rc = KAVREL_OK;
  if (bt->inStatement && !bt->isReadOnly) rc = kavrel3PagerStmtCommit(bt->pager);
  bt->inStatement = 0;
  return rc;
}

int kavrel3BtreeRollbackStmt(Btree *p) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  int rc = KAVREL_OK;
  if (bt->inStatement && !bt->isReadOnly) {
    // As in a full rollback, positions are saved before page content is put back.
    rc = saveAllCursors(bt, 0, nullptr);
    if (rc == KAVREL_OK) rc = kavrel3PagerStmtRollback(bt->pager);
  }
  bt->inStatement = 0;
  return rc;
}

int kavrel3BtreeIsInTrans(Btree *p) { return p && p->transactionState == BTREE_TXN_WRITE; }
int kavrel3BtreeIsInReadTrans(Btree *p) { return p && p->transactionState != BTREE_TXN_NONE; }
int kavrel3BtreeIsInStmt(Btree *p) { return p && p->shared->inStatement; }

void kavrel3BtreeTripAllCursors(Btree *p, int errCode) {
  BtreeEnterGuard guard(p);
  // Walks the cursors of every handle on the file, not just those of p. Page references, overflow
  // cache and saved key are all given up, because a cursor in this state never uses its position
  // again, and skipStep carries the error it will report.
  for (BtreeCursor *cur = p->shared->cursors; cur; cur = cur->next) {
    kavrel3BtreeReleaseCursorPages(cur);
    kavrel3BtreeInvalidateOverflowCache(cur);
    kavrel3_free(cur->savedKey);
    cur->savedKey = nullptr;
    cur->state = CURSOR_STATE_FAULT;
    cur->skipStep = errCode;
  }
}

// ---- Meta values and the schema object --------------------------------------------------

int kavrel3BtreeGetMeta(Btree *p, int idx, u32 *pValue) {
  *pValue = 0;
  // The sixteen values fill the header exactly: value 15 starts at 36 + 60 = 96 and ends at byte
  // 100.
  if (idx < 0 || idx > 15) return KAVREL_ERROR;
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  // The conflict check must come first because lockTable itself does not look for conflicts. The
  // mutex is held throughout, so no other handle can take a lock in between.
  int rc = queryTableLock(p, 1, TABLE_LOCK_READ);
  if (rc != KAVREL_OK) return rc;
  PagerPage *pp;
  // Goes through the pager and not firstPage, which is null when no transaction or cursor is open.
  rc = kavrel3PagerAcquire(bt->pager, 1, &pp, 0);
  if (rc != KAVREL_OK) return rc;
  *pValue = kavrel3Get4byte(static_cast<u8 *>(kavrel3PagerGetData(pp)) + 36 + 4 * idx);
  kavrel3PagerUnref(pp);
  return lockTable(p, 1, TABLE_LOCK_READ);
}

int kavrel3BtreeUpdateMeta(Btree *p, int idx, u32 value) {
  // Value 0 can be read but not stored through this call.
  if (idx < 1 || idx > 15) return KAVREL_ERROR;
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  if (p->transactionState != BTREE_TXN_WRITE || !bt->firstPage) {
    return bt->isReadOnly ? KAVREL_READONLY : KAVREL_ERROR;
  }
  int rc = kavrel3PagerWrite(bt->firstPage->pagerPage);
  if (rc != KAVREL_OK) return rc;
  kavrel3Put4byte(bt->firstPage->data + 36 + 4 * idx, value);
  // Keeps the cached flag in step with the byte range that lockBtree reads it from.
  if (idx == 7) bt->incrementalVacuumOn = value ? 1 : 0;
  return KAVREL_OK;
}

void *kavrel3BtreeSchema(Btree *p, int nBytes, void (*xFree)(void *)) {
  BtreeEnterGuard guard(p);
  BtreeShared *bt = p->shared;
  // The first call with a positive size decides both size and xFree; later calls get the same
  // object and their arguments are ignored. A size of 0 only asks whether the object exists.
  if (!bt->schema && nBytes > 0) {
    // Allocated without a connection, because the object belongs to the shared record and can
    // outlive the handle that asked for it first.
    bt->schema = kavrel3DbMallocZero(nullptr, nBytes);
    bt->freeSchema = xFree;
  }
  return bt->schema;
}

// ---- Table locks --------------------------------------------------------------------------

int queryTableLock(Btree *p, Pgno iTab, u8 level) {
  if (!p->isSharable) return KAVREL_OK;
  BtreeShared *bt = p->shared;
  // Comes before the read-uncommitted exception, so an exclusive transaction shuts out those
  // readers as well.
  if (bt->exclusiveOwner && bt->exclusiveOwner != p) return KAVREL_LOCKED;
  kavrel3 *db = p->connection;
  // Uncommitted reads neither check nor record a lock, except on table 1, the schema table, which
  // always follows the normal rules.
  if (db && kavrel3DbReadUncommitted(db) && level == TABLE_LOCK_READ && iTab != 1)
    return KAVREL_OK;
  for (TableLock *lock = bt->tableLocks; lock; lock = lock->next) {
    if (lock->owner != p && lock->table == iTab &&
        (lock->level != TABLE_LOCK_READ || level != TABLE_LOCK_READ)) {
      return KAVREL_LOCKED;
    }
  }
  return KAVREL_OK;
}

// Records a lock without testing for conflicts, so queryTableLock must have said yes under the
// same hold of the mutex. Each handle has at most one entry per table.
int lockTable(Btree *p, Pgno iTab, u8 level) {
  if (!p->isSharable) return KAVREL_OK;
  BtreeShared *bt = p->shared;
  kavrel3 *db = p->connection;
  if (db && kavrel3DbReadUncommitted(db) && level == TABLE_LOCK_READ && iTab != 1)
    return KAVREL_OK;
  TableLock *found = nullptr;
  for (TableLock *lock = bt->tableLocks; lock; lock = lock->next) {
    if (lock->owner == p && lock->table == iTab) {
      found = lock;
      break;
    }
  }
  if (!found) {
    found = static_cast<TableLock *>(kavrel3DbMallocZero(db, sizeof(TableLock)));
    if (!found) return KAVREL_NOMEM;
    found->owner = p;
    found->table = iTab;
    found->next = bt->tableLocks;
    bt->tableLocks = found;
  }
  if (found->level < level) found->level = level;
  return KAVREL_OK;
}

void kavrel3BtreeUnlockAllTables(Btree *p) {
  BtreeShared *bt = p->shared;
  // pp points at the link that leads to the current entry, so the first entry is removed just like
  // any other. After a removal pp stays where it is, because that link already leads to the next
  // one.
  TableLock **pp = &bt->tableLocks;
  while (*pp) {
    TableLock *lock = *pp;
    if (lock->owner == p) {
      *pp = lock->next;
      kavrel3_free(lock);
    } else {
      pp = &lock->next;
    }
  }
  if (bt->exclusiveOwner == p) bt->exclusiveOwner = nullptr;
}

int kavrel3BtreeSchemaLocked(Btree *p) {
  BtreeEnterGuard guard(p);
  return queryTableLock(p, 1, TABLE_LOCK_READ) != KAVREL_OK;
}

int kavrel3BtreeLockTable(Btree *p, int iTab, u8 isWriteLock) {
  if (!p->isSharable) return KAVREL_OK;
  BtreeEnterGuard guard(p);
  u8 level = isWriteLock ? TABLE_LOCK_WRITE : TABLE_LOCK_READ;
  int rc = queryTableLock(p, static_cast<Pgno>(iTab), level);
  if (rc == KAVREL_OK) rc = lockTable(p, static_cast<Pgno>(iTab), level);
  return rc;
}

// ---- Mutexes ------------------------------------------------------------------------------

void kavrel3BtreeEnter(Btree *p) {
  if (!p->isSharable) return;
  p->enterCount++;
  if (p->isLocked) return;
  // A try cannot block, so it cannot deadlock even when later mutexes are held. The ordering work
  // below is needed only when another thread has this mutex.
  if (kavrel3_mutex_try(p->shared->mutex) == KAVREL_OK) {
    p->isLocked = 1;
    return;
  }
  // Mutexes of one connection are taken in address order: give up the later
  // ones, take this one, and take the later ones back.
  for (Btree *q = p->nextSharable; q; q = q->nextSharable) {
    if (q->isLocked) {
      kavrel3_mutex_leave(q->shared->mutex);
      q->isLocked = 0;
    }
  }
  kavrel3_mutex_enter(p->shared->mutex);
  p->isLocked = 1;
  for (Btree *q = p->nextSharable; q; q = q->nextSharable) {
    // Only handles still counted as entered get their mutex back. This also locks a handle whose
    // entry had been deferred.
    if (q->enterCount) {
      kavrel3_mutex_enter(q->shared->mutex);
      q->isLocked = 1;
    }
  }
}

void kavrel3BtreeLeave(Btree *p) {
  if (!p->isSharable) return;
  p->enterCount--;
  // Leaves matching nested entries only lower the count; the mutex is released by the outermost
  // one.
  if (p->enterCount == 0 && p->isLocked) {
    kavrel3_mutex_leave(p->shared->mutex);
    p->isLocked = 0;
  }
}

int kavrel3BtreeHoldsMutex(Btree *p) {
  return !p->isSharable || (p->isLocked && p->enterCount > 0);
}

void kavrel3BtreeEnterCursor(BtreeCursor *pCur) { kavrel3BtreeEnter(pCur->btree); }
void kavrel3BtreeLeaveCursor(BtreeCursor *pCur) { kavrel3BtreeLeave(pCur->btree); }

int kavrel3BtreeEnterDeferred(Btree *p) {
  if (!p->isSharable) return 0;
  // The handle now counts as entered but may be unlocked. The shared record must not be touched
  // until kavrel3BtreeLockEntered has run.
  p->enterCount++;
  return 1;
}

void kavrel3BtreeLockEntered(Btree *p) {
  Btree *head = p;
  while (head->prevSharable) head = head->prevSharable;
  // From the first handle not yet locked on, everything is (re)taken in order.
  Btree *first = head;
  while (first && first->isLocked) first = first->nextSharable;
  // The whole chain is locked already, so there is nothing to take.
  if (!first) return;
  // A later handle may hold its mutex already, and blocking on an earlier one with it held would
  // break the address order. Locks before first are kept, since they are in order.
  for (Btree *q = first; q; q = q->nextSharable) {
    if (q->isLocked) {
      kavrel3_mutex_leave(q->shared->mutex);
      q->isLocked = 0;
    }
  }
  for (Btree *q = first; q; q = q->nextSharable) {
    if (q->enterCount) {
      kavrel3_mutex_enter(q->shared->mutex);
      q->isLocked = 1;
    }
  }
}
