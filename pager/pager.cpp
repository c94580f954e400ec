// The pager's cache side: a bounded cache of fixed-size pages over one
// database file, the lock protocol that lets several connections share the
// file, reading pages and writing them back, and truncation. The journal that
// makes every write transaction atomic is in pager_journal.cpp.
#include <cassert>
#include <climits>
#include <cstring>
#include <utility>

#include "pager/pager_int.h"

namespace {

// ---- Cache maintenance --------------------------------------------------------

// Frees every page record. Does nothing while an error is recorded (the
// cache is then discarded when the lock is released).
void pager_reset(Pager *p) {
  if (p->errorCode) return;
  PagerPage *next;
  for (PagerPage *pg = p->allPages; pg; pg = next) {
    next = pg->allNext;
    freePage(pg);
  }
  p->allPages = nullptr;
  p->lruFirst = p->lruLast = p->lruFirstSynced = nullptr;
  p->dirtyPages = nullptr;
  p->stmtPages = nullptr;
  kavrel3_free(p->hashTable);
  p->hashTable = nullptr;
  p->hashSize = 0;
  p->cachedPages = 0;
  p->referencedPages = 0;
}

}  // namespace

// Drops pages numbered above pageCount: unreferenced ones are freed, the
// content of referenced ones is zeroed (their holders still point at them).
void pager_truncate_cache(Pager *p) {
  PagerPage **link = &p->allPages;
  while (PagerPage *pg = *link) {
    if (pg->pageNumber > static_cast<Pgno>(p->pageCount)) {
      if (pg->refCount == 0) {
        makeClean(pg);
        if (p->inMemory) stmtListRemove(pg);
        hashUnlink(pg);
        lruRemove(pg);
        *link = pg->allNext;
        freePage(pg);
        p->cachedPages--;
        continue;
      }
      std::memset(pg->data, 0, p->pageBytes);
    }
    link = &pg->allNext;
  }
}

namespace {

// Resizes the page hash to 256 buckets or double its size.
int growHash(Pager *p) {
  int newSize = p->hashSize < 256 ? 256 : p->hashSize * 2;
  PagerPage **table;
  if (p->hashSize == 0) {
    table = static_cast<PagerPage **>(
        kavrel3MallocZero(newSize * static_cast<int>(sizeof(PagerPage *))));
    if (!table) return KAVREL_NOMEM;
  } else {
    // A failed resize only makes chains longer.
    BenignMallocScope benign;
    table = static_cast<PagerPage **>(
        kavrel3MallocZero(newSize * static_cast<int>(sizeof(PagerPage *))));
    if (!table) return KAVREL_OK;
  }
  kavrel3_free(p->hashTable);
  p->hashTable = table;
  p->hashSize = newSize;
  for (PagerPage *pg = p->allPages; pg; pg = pg->allNext) {
    if (pg->pageNumber == 0) continue;
    pg->hashNext = pg->hashPrev = nullptr;
    hashInsert(pg);
  }
  return KAVREL_OK;
}

}  // namespace


// ---- Forward declarations ---------------------------------------------------------

static void pager_unlock(Pager *p);
static void pagerUnlockAndRollback(Pager *p);
static int writeOnePage(PagerPage *pg);

// ---- Locks ----------------------------------------------------------------------

// Raises the lock to SHARED or EXCLUSIVE, asking the busy handler between
// attempts.
int pager_wait_on_lock(Pager *p, int level) {
  assert(level == KAVREL_LOCK_SHARED || level == KAVREL_LOCK_EXCLUSIVE);
  if (p->lockState >= level) return KAVREL_OK;
  if (p->busyCallback) p->busyCallback->retries = 0;
  int rc;
  do {
    rc = kavrel3OsLock(p->dbFile, level);
  } while (rc == KAVREL_BUSY && p->busyCallback && kavrel3InvokeBusyHandler(p->busyCallback));
  if (rc == KAVREL_OK) p->lockState = static_cast<u8>(level);
  return rc;
}

// Records sticky errors (the I/O, corruption and disk-full families); the
// code is always passed back.
int pager_error(Pager *p, int rc) {
  if (isStickyCode(rc)) {
    p->errorCode = rc;
    if (p->lockState == PAGER_STATE_UNLOCKED && p->referencedPages == 0) pager_unlock(p);
  }
  return rc;
}

static void pager_unlock(Pager *p) {
  if (p->exclusiveLocking) return;
  if (!p->inMemory) {
    int rc = KAVREL_OK;
    if (p->dbFile->methods) rc = kavrel3OsUnlock(p->dbFile, KAVREL_LOCK_NONE);
    if (rc != KAVREL_OK) p->errorCode = rc;
    p->pageCount = -1;
    // After an error the cache cannot be trusted: the file may hold half a
    // transaction that the journal, left on disk as a hot journal, will undo.
    if (p->errorCode) {
      if (rc == KAVREL_OK) p->errorCode = KAVREL_OK;
      pager_reset(p);
      if (p->isStmtJournalOpen) {
        kavrel3OsClose(p->stmtJournalFile);
        p->isStmtJournalOpen = 0;
      }
      kavrel3BitvecDestroy(p->stmtJournaledPages);
      p->stmtJournaledPages = nullptr;
      if (p->isJournalOpen) {
        kavrel3OsClose(p->journalFile);
        p->isJournalOpen = 0;
      }
      kavrel3BitvecDestroy(p->journaledPages);
      p->journaledPages = nullptr;
      p->inStatement = 0;
      p->stmtPending = 0;
      p->stmtRecordCount = 0;
      p->journalOffset = 0;
      p->journalHeaderOffset = 0;
      p->journalRecordCount = 0;
      p->journalNeedsSync = 0;
      p->masterNameWritten = 0;
      p->origPageCount = 0;
      p->hasChanges = 0;
    }
  }
  if (!p->inMemory || !p->errorCode) {
    p->lockState = PAGER_STATE_UNLOCKED;
    p->counterBumped = 0;
  }
}

static void pagerUnlockAndRollback(Pager *p) {
  if (p->errorCode == KAVREL_OK && p->lockState >= PAGER_STATE_RESERVED) {
    kavrel3PagerRollback(p);
  }
  pager_unlock(p);
}

// Is there a journal left by a writer that crashed? *pHot receives the answer.
static int hasHotJournal(Pager *p, bool *pHot) {
  *pHot = false;
  if (!p->usesJournal || !p->dbFile->methods) return KAVREL_OK;
  int exists = kavrel3OsAccess(p->vfs, p->journalPath, KAVREL_ACCESS_EXISTS);
  if (exists != 0 && exists != 1) return KAVREL_IOERR_NOMEM;
  if (exists == 0) return KAVREL_OK;
  if (kavrel3OsCheckReservedLock(p->dbFile)) return KAVREL_OK;
  int n = kavrel3PagerPagecount(p);
  if (n < 0) return p->errorCode ? p->errorCode : KAVREL_IOERR;
  if (n == 0) {
    // A journal beside an empty database restores nothing. It is deleted
    // under RESERVED, so that it cannot be the fresh journal of a writer
    // that slipped in after the check above.
    if (p->lockState >= PAGER_STATE_SHARED && !p->isReadOnly &&
        kavrel3OsLock(p->dbFile, KAVREL_LOCK_RESERVED) == KAVREL_OK) {
      kavrel3OsDelete(p->vfs, p->journalPath, 0);
      kavrel3OsUnlock(p->dbFile, KAVREL_LOCK_SHARED);
    }
    return KAVREL_OK;
  }
  *pHot = true;
  return KAVREL_OK;
}

static int pagerSharedLock(Pager *p) {
  bool isErrorReset = false;
  if (p->exclusiveLocking && p->referencedPages == 0 && p->errorCode && !p->inMemory) {
    if (p->isJournalOpen) isErrorReset = true;
    p->errorCode = KAVREL_OK;
    pager_reset(p);
  }
  if (p->errorCode && p->errorCode != KAVREL_FULL) return p->errorCode;
  if (p->inMemory || (p->lockState != PAGER_STATE_UNLOCKED && !isErrorReset)) {
    if (p->lockState == PAGER_STATE_UNLOCKED) p->lockState = PAGER_STATE_SHARED;
    return KAVREL_OK;
  }

  int rc = KAVREL_OK;
  if (!p->skipReadLock) {
    rc = pager_wait_on_lock(p, KAVREL_LOCK_SHARED);
    if (rc != KAVREL_OK) return pager_error(p, rc);
  }
  bool hot = false;
  rc = hasHotJournal(p, &hot);
  if (rc != KAVREL_OK) goto failed;

  if (hot || isErrorReset) {
    // Recovery writes the file: take EXCLUSIVE straight from SHARED, without
    // RESERVED, so that a second recovering reader cannot interleave.
    if (p->lockState < PAGER_STATE_EXCLUSIVE) {
      rc = kavrel3OsLock(p->dbFile, KAVREL_LOCK_EXCLUSIVE);
      if (rc != KAVREL_OK) goto failed;
      p->lockState = PAGER_STATE_EXCLUSIVE;
    }
    if (!isErrorReset) {
      int exists = kavrel3OsAccess(p->vfs, p->journalPath, KAVREL_ACCESS_EXISTS);
      if (exists == 1) {
        int outFlags = 0;
        rc = kavrel3OsOpen(p->vfs, p->journalPath, p->journalFile,
                           KAVREL_OPEN_READWRITE | KAVREL_OPEN_MAIN_JOURNAL, &outFlags);
        if (rc == KAVREL_OK && (outFlags & KAVREL_OPEN_READONLY)) {
          kavrel3OsClose(p->journalFile);
          rc = KAVREL_BUSY;
        }
      } else if (exists == 0) {
        // Another reader recovered it first.
        rc = KAVREL_BUSY;
      } else {
        rc = KAVREL_IOERR_NOMEM;
      }
      if (rc != KAVREL_OK) {
        pager_unlock(p);
        if (rc != KAVREL_NOMEM && rc != KAVREL_IOERR_UNLOCK && rc != KAVREL_IOERR_NOMEM)
          rc = KAVREL_BUSY;
        return rc;
      }
    }
    // The cache is older than the file, perhaps by several commits, and
    // playback would bring page 1 (with its version bytes) up to the file's
    // committed state, hiding that from the check below. Nothing is
    // referenced: no lock was held.
    if (p->referencedPages == 0) pager_reset(p);
    p->isJournalOpen = 1;
    p->journalHeaderSynced = 0;
    p->journalOffset = 0;
    p->masterNameWritten = 0;
    p->journalHeaderOffset = 0;
    rc = pager_playback(p, true);
    if (rc != KAVREL_OK) goto failed;
  }

  if (p->allPages) {
    // Another connection may have changed the file while we held no lock:
    // bytes 24..39 (the change counter and its neighbours) tell.
    u8 version[16];
    int n = kavrel3PagerPagecount(p);
    if (p->errorCode) {
      rc = p->errorCode;
      goto failed;
    }
    if (n > 0) {
      rc = readAt(p->dbFile, version, sizeof(version), 24);
      if (rc == KAVREL_IOERR_SHORT_READ) rc = KAVREL_OK;
      if (rc != KAVREL_OK) goto failed;
    } else {
      std::memset(version, 0, sizeof(version));
    }
    if (std::memcmp(p->fileVersion, version, sizeof(version)) != 0) pager_reset(p);
  }
  if (p->lockState == PAGER_STATE_UNLOCKED) p->lockState = PAGER_STATE_SHARED;
  return KAVREL_OK;

failed:
  // Record the error and let the lock go at once, so that a failed recovery
  // does not keep every other connection out; the journal stays on disk and
  // the next attempt recovers it again.
  rc = pager_error(p, rc);
  if (p->referencedPages == 0) pager_unlock(p);
  return rc;
}

// ---- Opening and configuration ------------------------------------------------

int kavrel3PagerOpentemp(kavrel3_vfs *vfs, kavrel3_file *pFile, const char *zFilename,
                         int vfsFlags) {
  int flags = vfsFlags | KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_EXCLUSIVE |
              KAVREL_OPEN_DELETEONCLOSE;
  return kavrel3OsOpen(vfs, zFilename, pFile, flags, nullptr);
}

int kavrel3PagerOpen(kavrel3_vfs *vfs, Pager **ppPager, const char *zFilename, int nExtra,
                     int flags, int vfsFlags) {
  assert(ppPager);
  *ppPager = nullptr;
  int nPathBuf = vfs->maxPathname + 1;
  char *zPathname = static_cast<char *>(kavrel3_malloc(2 * nPathBuf));
  if (!zPathname) return KAVREL_NOMEM;
  char *zStmtName = zPathname + nPathBuf;
  zPathname[0] = zStmtName[0] = 0;

  bool tempFile = false, memDb = false, readOnly = false;
  int rc = KAVREL_OK;
  if (zFilename && zFilename[0]) {
    if (std::strcmp(zFilename, ":memory:") == 0) {
      memDb = true;
    } else {
      rc = kavrel3OsFullPathname(vfs, zFilename, nPathBuf, zPathname);
    }
  } else {
    tempFile = true;
    rc = kavrel3OsGetTempname(vfs, nPathBuf, zPathname);
  }
  if (rc == KAVREL_OK) rc = kavrel3OsGetTempname(vfs, nPathBuf, zStmtName);
  if (rc != KAVREL_OK) {
    kavrel3_free(zPathname);
    return rc;
  }
  int nPath = static_cast<int>(std::strlen(zPathname));
  int nStmt = static_cast<int>(std::strlen(zStmtName));
  int fileBytes = (vfs->fileRecordSize + 7) & ~7;
  i64 total = static_cast<i64>((sizeof(Pager) + 7) & ~static_cast<size_t>(7)) + 3 * fileBytes +
              (nPath + 1) + (nPath + 9) + (nPath + 1) + (nStmt + 1);
  auto *p = static_cast<Pager *>(kavrel3MallocZero(static_cast<int>(total)));
  if (!p) {
    kavrel3_free(zPathname);
    return KAVREL_NOMEM;
  }
  u8 *cursor = reinterpret_cast<u8 *>(p) + ((sizeof(Pager) + 7) & ~static_cast<size_t>(7));
  p->dbFile = reinterpret_cast<kavrel3_file *>(cursor);
  p->journalFile = reinterpret_cast<kavrel3_file *>(cursor + fileBytes);
  p->stmtJournalFile = reinterpret_cast<kavrel3_file *>(cursor + 2 * fileBytes);
  char *z = reinterpret_cast<char *>(cursor + 3 * fileBytes);
  p->dbPath = z;
  std::memcpy(p->dbPath, zPathname, nPath + 1);
  p->journalPath = p->dbPath + nPath + 1;
  p->directory = p->journalPath + nPath + 9;
  p->stmtJournalPath = p->directory + nPath + 1;
  std::memcpy(p->stmtJournalPath, zStmtName, nStmt + 1);
  kavrel3_free(zPathname);
  p->vfs = vfs;
  p->openFlags = vfsFlags;

  int pageSize = PAGER_DEFAULT_PAGE_SIZE;
  if (!tempFile && !memDb) {
    if (nPath > vfs->maxPathname - 9) {
      rc = KAVREL_CANTOPEN;
    } else {
      int outFlags = 0;
      rc = kavrel3OsOpen(vfs, p->dbPath, p->dbFile, vfsFlags, &outFlags);
      if (rc == KAVREL_OK && (outFlags & KAVREL_OPEN_READONLY)) readOnly = true;
      if (rc == KAVREL_OK && !readOnly) {
        int sector = kavrel3OsSectorSize(p->dbFile);
        if (sector > pageSize)
          pageSize = sector < PAGER_MAX_DEFAULT_PAGE_SIZE ? sector : PAGER_MAX_DEFAULT_PAGE_SIZE;
        if (!isPowerOfTwo(static_cast<u32>(pageSize))) pageSize = PAGER_DEFAULT_PAGE_SIZE;
      }
    }
  }
  if (rc == KAVREL_OK) {
    p->scratchBytes = pageSize > nPathBuf ? pageSize : nPathBuf;
    p->scratchPage = static_cast<u8 *>(kavrel3_malloc(p->scratchBytes));
    if (!p->scratchPage) rc = KAVREL_NOMEM;
  }
  if (rc != KAVREL_OK) {
    kavrel3OsClose(p->dbFile);
    kavrel3_free(p->scratchPage);
    kavrel3_free(p);
    return rc;
  }

  std::memcpy(p->directory, p->dbPath, nPath + 1);
  if (char *slash = std::strrchr(p->directory, '/')) *slash = 0;
  std::memcpy(p->journalPath, p->dbPath, nPath);
  std::memcpy(p->journalPath + nPath, "-journal", 9);

  p->isTemp = tempFile;
  p->inMemory = memDb;
  p->isReadOnly = readOnly;
  p->usesJournal = !(flags & PAGER_FLAG_NO_JOURNAL) && !memDb;
  p->skipReadLock = (flags & PAGER_FLAG_NO_READ_LOCK) && readOnly;
  p->pageCount = memDb ? 0 : -1;
  p->pageBytes = pageSize;
  p->cacheLimit = PAGER_DEFAULT_CACHE_LIMIT;
  p->maxPageNumber = PAGER_DEFAULT_MAX_PAGE_NUMBER;
  p->syncDisabled = tempFile || !p->usesJournal;
  p->syncJournalTwice = !p->syncDisabled;
  p->syncMode = KAVREL_SYNC_NORMAL;
  p->extraSize = (nExtra + 7) & ~7;
  p->assumedSectorSize = kMinSectorSize;
  setSectorSize(p);
  if (tempFile) {
    p->lockState = PAGER_STATE_EXCLUSIVE;
    p->exclusiveLocking = 1;
  }
  *ppPager = p;
  return KAVREL_OK;
}

int kavrel3PagerClose(Pager *p) {
  p->errorCode = KAVREL_OK;
  p->exclusiveLocking = 0;
  pager_reset(p);
  if (!p->inMemory) {
    // Nothing is cached any more, so a rollback restores straight from the
    // journal into the file.
    pagerUnlockAndRollback(p);
  }
  if (p->isJournalOpen) kavrel3OsClose(p->journalFile);
  kavrel3BitvecDestroy(p->journaledPages);
  kavrel3BitvecDestroy(p->stmtJournaledPages);
  if (p->isStmtJournalOpen) kavrel3OsClose(p->stmtJournalFile);
  kavrel3OsClose(p->dbFile);
  // A failed close-time rollback may have left pages behind.
  p->errorCode = KAVREL_OK;
  pager_reset(p);
  kavrel3_free(p->scratchPage);
  kavrel3_free(p);
  return KAVREL_OK;
}

void kavrel3PagerSetBusyhandler(Pager *p, BusyHandler *pBusy) { p->busyCallback = pBusy; }

int kavrel3InvokeBusyHandler(BusyHandler *p) {
  if (!p || !p->callback || p->retries < 0) return 0;
  int rc = p->callback(p->arg, p->retries);
  if (rc == 0) {
    p->retries = -1;
  } else {
    p->retries++;
  }
  return rc;
}
void kavrel3PagerSetDestructor(Pager *p, PagerPageCallback x) { p->onPageRelease = x; }
void kavrel3PagerSetReiniter(Pager *p, PagerPageCallback x) { p->onPageReload = x; }

void kavrel3PagerSetCachesize(Pager *p, int n) {
  p->cacheLimit = n <= PAGER_MIN_CACHE_LIMIT ? PAGER_MIN_CACHE_LIMIT : n;
}

int kavrel3PagerSetPagesize(Pager *p, u16 *pPageSize) {
  int rc = KAVREL_OK;
  int want = *pPageSize;
  // While an error is recorded the cache cannot be discarded, and pages of
  // the old size must not meet the new size.
  if (want && want != p->pageBytes && !p->inMemory && p->referencedPages == 0 && !p->errorCode) {
    int bytes = want > p->vfs->maxPathname + 1 ? want : p->vfs->maxPathname + 1;
    u8 *fresh = static_cast<u8 *>(kavrel3_malloc(bytes));
    if (!fresh) {
      rc = KAVREL_NOMEM;
    } else {
      pager_reset(p);
      p->pageBytes = want;
      p->pageCount = -1;
      setSectorSize(p);
      kavrel3_free(p->scratchPage);
      p->scratchPage = fresh;
      p->scratchBytes = bytes;
    }
  }
  *pPageSize = static_cast<u16>(p->pageBytes);
  return rc;
}

int kavrel3PagerMaxPageCount(Pager *p, int n) {
  if (n > 0) p->maxPageNumber = static_cast<u32>(n);
  kavrel3PagerPagecount(p);
  return static_cast<int>(p->maxPageNumber);
}

int kavrel3PagerLockingMode(Pager *p, int mode) {
  if (mode >= 0 && !p->isTemp) p->exclusiveLocking = mode ? 1 : 0;
  return p->exclusiveLocking ? PAGER_LOCKINGMODE_EXCLUSIVE : PAGER_LOCKINGMODE_NORMAL;
}

void kavrel3PagerSetSafetyLevel(Pager *p, int level, int fullFsync) {
  p->syncDisabled = (level == 1 || p->isTemp) ? 1 : 0;
  p->syncJournalTwice = (level == 3 && !p->isTemp) ? 1 : 0;
  p->syncMode = fullFsync ? KAVREL_SYNC_FULL : KAVREL_SYNC_NORMAL;
  if (p->syncDisabled) {
    // No sync will come, so no page may keep waiting for one: a spill
    // would otherwise find only pages it is not allowed to write.
    p->journalNeedsSync = 0;
    for (PagerPage *pg = p->allPages; pg; pg = pg->allNext) pg->needsJournalSync = 0;
    p->lruFirstSynced = p->lruFirst;
  }
}

int kavrel3PagerIsreadonly(Pager *p) { return p->isReadOnly; }
int kavrel3PagerRefcount(Pager *p) { return p->referencedPages; }
const char *kavrel3PagerFilename(Pager *p) { return p->dbPath; }
const char *kavrel3PagerDirname(Pager *p) { return p->directory; }
const char *kavrel3PagerJournalname(Pager *p) { return p->journalPath; }
kavrel3_vfs *kavrel3PagerVfs(Pager *p) { return p->vfs; }
kavrel3_file *kavrel3PagerFile(Pager *p) { return p->dbFile; }
int kavrel3PagerNosync(Pager *p) { return p->syncDisabled; }
void *kavrel3PagerTempSpace(Pager *p) { return p->scratchPage; }
int kavrel3PagerLockstate(Pager *p) { return p->lockState; }
Pgno kavrel3PagerPagenumber(PagerPage *pg) { return pg->pageNumber; }
int kavrel3PagerIswriteable(PagerPage *pg) { return pg->isDirty; }

// ---- Reading ----------------------------------------------------------------------

int kavrel3PagerReadFileheader(Pager *p, int N, unsigned char *pDest) {
  std::memset(pDest, 0, N);
  if (!p->dbFile->methods) return KAVREL_OK;
  int rc = kavrel3OsRead(p->dbFile, pDest, N, 0);
  return rc == KAVREL_IOERR_SHORT_READ ? KAVREL_OK : rc;
}

int kavrel3PagerPagecount(Pager *p) {
  if (p->errorCode) return -1;
  i64 n;
  if (p->pageCount >= 0) {
    n = p->pageCount;
  } else {
    kavrel3_int64 size = 0;
    if (p->dbFile->methods) {
      int rc = kavrel3OsFileSize(p->dbFile, &size);
      if (rc != KAVREL_OK) {
        // Keep the cache: the holder of the lock decides when to drop it.
        p->referencedPages++;
        pager_error(p, rc);
        p->referencedPages--;
        if (p->referencedPages == 0 && p->lockState == PAGER_STATE_UNLOCKED) pager_unlock(p);
        return -1;
      }
    }
    n = (size > 0 && size < p->pageBytes) ? 1 : size / p->pageBytes;
    if (n > static_cast<i64>(kMaxPgno)) n = kMaxPgno;
    if (p->lockState != PAGER_STATE_UNLOCKED) p->pageCount = static_cast<int>(n);
  }
  if (n == static_cast<i64>(lockBytePage(p)) - 1) n++;
  if (n > static_cast<i64>(p->maxPageNumber)) p->maxPageNumber = static_cast<u32>(n);
  return static_cast<int>(n);
}

// Reads a page's content from the database file. A page beyond the end of
// the file reads as zeros.
int readDbPage(PagerPage *pg) {
  Pager *p = pg->pager;
  if (!p->dbFile->methods) {
    std::memset(pg->data, 0, p->pageBytes);
    return KAVREL_OK;
  }
  i64 offset = static_cast<i64>(pg->pageNumber - 1) * p->pageBytes;
  int rc = kavrel3OsRead(p->dbFile, pg->data, p->pageBytes, offset);
  if (rc == KAVREL_IOERR_SHORT_READ) rc = KAVREL_OK;
  if (rc == KAVREL_OK && pg->pageNumber == 1) std::memcpy(p->fileVersion, pageData(pg) + 24, 16);
  return rc;
}

int pager_get_content(PagerPage *pg) {
  if (!pg->contentPending) return KAVREL_OK;
  int rc = readDbPage(pg);
  if (rc == KAVREL_OK) pg->contentPending = 0;
  return rc;
}

static void page_ref(PagerPage *pg) {
  if (pg->refCount == 0) {
    lruRemove(pg);
    pg->pager->referencedPages++;
  }
  pg->refCount++;
}

// Chooses an unreferenced page to reuse, writing it out first when dirty.
static int pager_recycle(Pager *p, PagerPage **ppPg) {
  *ppPg = nullptr;
  PagerPage *pg = p->lruFirstSynced;
  if (!pg) {
    int rc = syncJournal(p);
    if (rc != KAVREL_OK) return rc;
    if (p->syncJournalTwice &&
        !(kavrel3OsDeviceCharacteristics(p->dbFile) & KAVREL_IOCAP_SAFE_APPEND) &&
        p->isJournalOpen) {
      // Full safety: the records so far are now counted in a synced header;
      // later ones go into a new segment whose count is written only after
      // they are synced.
      p->journalRecordCount = 0;
      rc = writeJournalHdr(p);
      if (rc != KAVREL_OK) return rc;
    }
    pg = p->lruFirst;
  }
  assert(pg && pg->refCount == 0);
  if (pg->isDirty) {
    assert(!pg->needsJournalSync);
    int rc = writeOnePage(pg);
    if (rc != KAVREL_OK) return rc;
  }
  if (pg->mustRollback) p->rollbackAllPages = 1;
  lruRemove(pg);
  hashUnlink(pg);
  *ppPg = pg;
  return KAVREL_OK;
}

static int pagerAllocatePage(Pager *p, PagerPage **ppPg) {
  *ppPg = nullptr;
  int rc = KAVREL_OK;
  if (p->cachedPages < p->cacheLimit || p->lruFirst == nullptr || p->inMemory ||
      (p->lruFirstSynced == nullptr && p->spillBlocked)) {
    if (p->cachedPages >= p->hashSize) {
      rc = growHash(p);
      if (rc != KAVREL_OK) return rc;
    }
    // One allocation per page: record, client area, history, then the
    // content (last, so that an overrun of it leaves the allocation). The
    // page size only changes on an empty cache.
    int header = static_cast<int>(sizeof(PagerPage)) + p->extraSize +
                 (p->inMemory ? static_cast<int>(sizeof(PagerPageHistory)) : 0);
    header = (header + 7) & ~7;
    auto *pg = static_cast<PagerPage *>(kavrel3_malloc(header + p->pageBytes));
    if (!pg) return KAVREL_NOMEM;
    std::memset(pg, 0, header);
    pg->data = reinterpret_cast<u8 *>(pg) + header;
    pg->pager = p;
    pg->allNext = p->allPages;
    p->allPages = pg;
    p->cachedPages++;
    *ppPg = pg;
    return KAVREL_OK;
  }
  PagerPage *pg;
  rc = pager_recycle(p, &pg);
  if (rc == KAVREL_BUSY) rc = KAVREL_IOERR_BLOCKED;
  if (rc != KAVREL_OK) return rc;
  *ppPg = pg;
  return KAVREL_OK;
}

int kavrel3PagerAcquire(Pager *p, Pgno pgno, PagerPage **ppPage, int noContent) {
  *ppPage = nullptr;
  if (pgno == 0 || pgno > kMaxPgno || pgno == lockBytePage(p)) return KAVREL_CORRUPT;
  int rc = pagerSharedLock(p);
  if (rc != KAVREL_OK) return rc;
  assert(p->lockState != PAGER_STATE_UNLOCKED);

  PagerPage *pg = pagerLookup(p, pgno);
  if (pg) {
    if (!noContent) {
      rc = pager_get_content(pg);
      if (rc != KAVREL_OK) return rc;
    }
    page_ref(pg);
    *ppPage = pg;
    return KAVREL_OK;
  }

  rc = pagerAllocatePage(p, &pg);
  if (rc != KAVREL_OK) return rc;
  pg->pageNumber = pgno;
  pg->isJournaled = static_cast<u8>(kavrel3BitvecTest(p->journaledPages, pgno));
  pg->needsJournalSync = 0;
  pg->isDirty = 0;
  pg->mustRollback = 0;
  pg->contentPending = 0;
  pg->refCount = 1;
  p->referencedPages++;
  std::memset(pageExtra(pg), 0, p->extraSize);
  if (p->inMemory) std::memset(pageHistory(pg), 0, sizeof(PagerPageHistory));

  int nMax = kavrel3PagerPagecount(p);
  if (p->errorCode) {
    pg->pageNumber = 0;
    kavrel3PagerUnref(pg);
    return p->errorCode;
  }
  if (static_cast<i64>(pgno) > nMax || p->inMemory || (noContent && !p->rollbackAllPages)) {
    if (pgno > p->maxPageNumber) {
      pg->pageNumber = 0;
      kavrel3PagerUnref(pg);
      return KAVREL_FULL;
    }
    std::memset(pg->data, 0, p->pageBytes);
    pg->contentPending = (noContent && !p->rollbackAllPages && !p->inMemory) ? 1 : 0;
  } else {
    rc = readDbPage(pg);
    if (rc != KAVREL_OK) {
      pg->pageNumber = 0;
      kavrel3PagerUnref(pg);
      return rc;
    }
  }
  hashInsert(pg);
  *ppPage = pg;
  return KAVREL_OK;
}

PagerPage *kavrel3PagerLookup(Pager *p, Pgno pgno) {
  if (p->lockState == PAGER_STATE_UNLOCKED) return nullptr;
  if (p->errorCode && p->errorCode != KAVREL_FULL) return nullptr;
  PagerPage *pg = pagerLookup(p, pgno);
  // A page whose content was never read is not really cached.
  if (!pg || pg->contentPending) return nullptr;
  page_ref(pg);
  return pg;
}

int kavrel3PagerRef(PagerPage *pg) {
  page_ref(pg);
  return KAVREL_OK;
}

int kavrel3PagerUnref(PagerPage *pg) {
  Pager *p = pg->pager;
  assert(pg->refCount > 0);
  pg->refCount--;
  if (pg->refCount == 0) {
    lruAppend(pg);
    if (p->onPageRelease) p->onPageRelease(pg, p->pageBytes);
    p->referencedPages--;
    assert(p->referencedPages >= 0);
    if (p->referencedPages == 0 && (!p->exclusiveLocking || p->journalOffset > 0)) {
      pagerUnlockAndRollback(p);
    }
  }
  return KAVREL_OK;
}

void *kavrel3PagerGetData(PagerPage *pg) { return pg->data; }
void *kavrel3PagerGetExtra(PagerPage *pg) { return pageExtra(pg); }

// ---- Writing pages to the database file -----------------------------------------

// Writes one page (cleaned on success). REQUIRES: EXCLUSIVE is held or can
// be waited for; the journal holds what the page replaces.
static int writePageContent(PagerPage *pg) {
  Pager *p = pg->pager;
  if (!p->dbFile->methods) {
    assert(p->isTemp);
    int rc = kavrel3PagerOpentemp(p->vfs, p->dbFile, p->dbPath, p->openFlags);
    if (rc != KAVREL_OK) return rc;
  }
  int n = kavrel3PagerPagecount(p);
  if (n < 0) return p->errorCode ? p->errorCode : KAVREL_IOERR;
  // Pages beyond the end were cut off by a truncation.
  if (static_cast<i64>(pg->pageNumber) <= p->pageCount || p->pageCount < 0) {
    i64 offset = static_cast<i64>(pg->pageNumber - 1) * p->pageBytes;
    int rc = kavrel3OsWrite(p->dbFile, pg->data, p->pageBytes, offset);
    if (rc != KAVREL_OK) return rc;
    if (pg->pageNumber == 1) std::memcpy(p->fileVersion, pageData(pg) + 24, 16);
  }
  makeClean(pg);
  return KAVREL_OK;
}

static int writeOnePage(PagerPage *pg) {
  Pager *p = pg->pager;
  int rc = pager_wait_on_lock(p, KAVREL_LOCK_EXCLUSIVE);
  if (rc != KAVREL_OK) return rc;
  rc = writePageContent(pg);
  // The page stays dirty on failure, so nothing is lost; the I/O error
  // itself makes the transaction roll back.
  return rc == KAVREL_OK ? rc : pager_error(p, rc);
}

// Merge sort of the dirty list by page number (dirtyNext links only).
static PagerPage *mergeByPgno(PagerPage *a, PagerPage *b) {
  PagerPage head{};
  PagerPage *tail = &head;
  while (a && b) {
    if (a->pageNumber < b->pageNumber) {
      tail->dirtyNext = a;
      a = a->dirtyNext;
    } else {
      tail->dirtyNext = b;
      b = b->dirtyNext;
    }
    tail = tail->dirtyNext;
  }
  tail->dirtyNext = a ? a : b;
  return head.dirtyNext;
}

static void sortDirtyList(Pager *p) {
  constexpr int N_SORT_BUCKET = 25;
  PagerPage *bucket[N_SORT_BUCKET] = {};
  PagerPage *in = p->dirtyPages;
  while (in) {
    PagerPage *pg = in;
    in = in->dirtyNext;
    pg->dirtyNext = nullptr;
    int i;
    for (i = 0; i < N_SORT_BUCKET - 1; i++) {
      if (!bucket[i]) {
        bucket[i] = pg;
        break;
      }
      pg = mergeByPgno(bucket[i], pg);
      bucket[i] = nullptr;
    }
    if (i == N_SORT_BUCKET - 1) bucket[i] = mergeByPgno(bucket[i], pg);
  }
  PagerPage *out = nullptr;
  for (auto *b : bucket) out = mergeByPgno(out, b);
  PagerPage *prev = nullptr;
  for (PagerPage *pg = out; pg; pg = pg->dirtyNext) {
    pg->dirtyPrev = prev;
    prev = pg;
  }
  p->dirtyPages = out;
}

// Writes every dirty page in ascending page order. Pages written are clean;
// on failure the rest stay dirty.
int pager_write_pagelist(Pager *p) {
  if (!p->dirtyPages) return KAVREL_OK;
  int rc = pager_wait_on_lock(p, KAVREL_LOCK_EXCLUSIVE);
  if (rc != KAVREL_OK) return rc;
  sortDirtyList(p);
  while (p->dirtyPages && rc == KAVREL_OK) rc = writePageContent(p->dirtyPages);
  return rc;
}

// ---- Truncation, moving, do-not-write --------------------------------------------

int pager_truncate(Pager *p, Pgno nPage) {
  int rc = KAVREL_OK;
  if (p->lockState >= PAGER_STATE_EXCLUSIVE && p->dbFile->methods) {
    kavrel3_int64 size = 0;
    rc = kavrel3OsFileSize(p->dbFile, &size);
    i64 want = static_cast<i64>(nPage) * p->pageBytes;
    if (rc == KAVREL_OK && size > want) {
      rc = kavrel3OsTruncate(p->dbFile, want);
      if (rc == KAVREL_OK) p->playbackWroteDb = 1;
    }
  }
  if (rc == KAVREL_OK) {
    p->pageCount = static_cast<int>(nPage);
    pager_truncate_cache(p);
  }
  return rc;
}

int kavrel3PagerTruncate(Pager *p, Pgno nPage) {
  kavrel3PagerPagecount(p);
  if (p->errorCode) return p->errorCode;
  if (static_cast<i64>(nPage) >= p->pageCount) return KAVREL_OK;
  if (p->inMemory) {
    p->pageCount = static_cast<int>(nPage);
    pager_truncate_cache(p);
    return KAVREL_OK;
  }
  int rc = syncJournal(p);
  if (rc != KAVREL_OK) return rc;
  rc = pager_wait_on_lock(p, KAVREL_LOCK_EXCLUSIVE);
  if (rc != KAVREL_OK) return rc;
  return pager_truncate(p, nPage);
}

// In-memory undo copies live with the page records but belong to page
// numbers. Saves what a rollback (and a statement rollback) of this page
// number would need, as the first change would.
static int memSaveCopies(PagerPage *pg) {
  Pager *p = pg->pager;
  PagerPageHistory *h = pageHistory(pg);
  if (!pg->isJournaled) {
    if (static_cast<i64>(pg->pageNumber) <= p->origPageCount && !h->txnCopy) {
      h->txnCopy = static_cast<u8 *>(kavrel3_malloc(p->pageBytes));
      if (!h->txnCopy) return KAVREL_NOMEM;
      std::memcpy(h->txnCopy, pg->data, p->pageBytes);
    }
    pg->isJournaled = 1;
  }
  if (p->inStatement && !h->inStmtList && static_cast<i64>(pg->pageNumber) <= p->stmtPageCount) {
    h->stmtCopy = static_cast<u8 *>(kavrel3_malloc(p->pageBytes));
    if (!h->stmtCopy) return KAVREL_NOMEM;
    std::memcpy(h->stmtCopy, pg->data, p->pageBytes);
    stmtListAdd(pg);
  }
  return KAVREL_OK;
}

// An in-memory page cannot be dropped and read back later, and its undo
// copies must stay with their numbers: the two records trade numbers and
// copies, so that a rollback restores both pages.
static int memMovepage(Pager *p, PagerPage *pg, Pgno pgno) {
  PagerPage *other;
  int rc = kavrel3PagerAcquire(p, pgno, &other, 0);
  if (rc != KAVREL_OK) return rc;
  assert(other != pg);
  rc = memSaveCopies(pg);
  if (rc == KAVREL_OK) rc = memSaveCopies(other);
  if (rc == KAVREL_OK) {
    Pgno from = pg->pageNumber;
    hashUnlink(pg);
    hashUnlink(other);
    pg->pageNumber = pgno;
    other->pageNumber = from;
    hashInsert(pg);
    hashInsert(other);
    PagerPageHistory *a = pageHistory(pg), *b = pageHistory(other);
    std::swap(a->txnCopy, b->txnCopy);
    std::swap(a->stmtCopy, b->stmtCopy);
    std::swap(pg->isJournaled, other->isJournaled);
    if (a->stmtCopy && !a->inStmtList) stmtListAdd(pg);
    if (b->stmtCopy && !b->inStmtList) stmtListAdd(other);
    makeDirty(pg);
    makeDirty(other);
    p->hasChanges = 1;
  }
  kavrel3PagerUnref(other);
  return rc;
}

int kavrel3PagerMovepage(Pager *p, PagerPage *pg, Pgno pgno) {
  assert(pg->refCount > 0 && pgno != 0);
  if (p->inMemory) return memMovepage(p, pg, pgno);
  int rc = pager_get_content(pg);
  if (rc != KAVREL_OK) return rc;
  Pgno needSyncPgno = pg->needsJournalSync ? pg->pageNumber : 0;

  hashUnlink(pg);
  PagerPage *old = pagerLookup(p, pgno);
  if (old) {
    assert(old->refCount == 0);
    hashUnlink(old);
    makeClean(old);
    pg->needsJournalSync = old->needsJournalSync;
  } else {
    pg->needsJournalSync = 0;
  }
  pg->isJournaled = static_cast<u8>(kavrel3BitvecTest(p->journaledPages, pgno));
  pg->pageNumber = pgno;
  hashInsert(pg);
  makeDirty(pg);
  p->hasChanges = 1;

  if (needSyncPgno) {
    // The page's old slot was journaled but the journal is not synced yet:
    // whatever lands in that slot must wait for the sync too, so a dirty,
    // journaled stand-in carrying that requirement takes the slot.
    PagerPage *stand;
    rc = kavrel3PagerAcquire(p, needSyncPgno, &stand, 0);
    if (rc != KAVREL_OK) {
      if (static_cast<i64>(needSyncPgno) <= p->origPageCount)
        kavrel3BitvecClear(p->journaledPages, needSyncPgno);
      return rc;
    }
    p->journalNeedsSync = 1;
    stand->needsJournalSync = 1;
    stand->isJournaled = 1;
    makeDirty(stand);
    kavrel3PagerUnref(stand);
  }
  return KAVREL_OK;
}

void kavrel3PagerDontWrite(PagerPage *pg) {
  Pager *p = pg->pager;
  if (p->inMemory) return;
  pg->mustRollback = 1;
  if (pg->isDirty && !p->inStatement) {
    // The last page of a grown file stays dirty: writing it is what makes
    // the file as long as the page count says.
    bool growingTail =
        static_cast<i64>(pg->pageNumber) == p->pageCount && p->origPageCount < p->pageCount;
    if (!growingTail) makeClean(pg);
  }
}

void kavrel3PagerDontRollback(PagerPage *pg) {
  Pager *p = pg->pager;
  if (!p->isJournalOpen || pg->mustRollback || p->rollbackAllPages) return;
  if (pg->isJournaled) return;
  // Only a missed optimisation when the sets cannot grow.
  BenignMallocScope benign;
  if (bitvecAdd(p->journaledPages, pg->pageNumber, p->origPageCount) != KAVREL_OK) return;
  if (!kavrel3BitvecTest(p->journaledPages, pg->pageNumber)) return;
  if (p->inStatement) bitvecAdd(p->stmtJournaledPages, pg->pageNumber, p->stmtPageCount);
  pg->isJournaled = 1;
  pg->contentPending = 0;
}
