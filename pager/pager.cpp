// The pager: a bounded cache of fixed-size pages over one database file, the
// lock protocol that lets several connections share the file, and the
// rollback journal that makes every write transaction atomic across crashes
// and power loss. The layout of the journal is drawn in pager/README.md.
#include <cassert>
#include <climits>
#include <cstring>
#include <utility>

#include "os/os.h"
#include "pager/pager.h"

namespace {

// Magic that starts every journal header and ends a master-journal record.
constexpr u8 aJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr int kJournalHeaderBytes = 28;  // header bytes actually written
constexpr int kMinSectorSize = 512;
constexpr int kMaxSectorSize = 65536;
constexpr int kMinPageSize = 512;
constexpr Pgno kMaxPgno = 2147483647u;
constexpr u32 kCountToEnd = 0xffffffffu;  // header record count: every record to the end

u32 get32(const u8 *p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | p[3];
}
void put32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

bool isPowerOfTwo(u32 v) { return v && (v & (v - 1)) == 0; }

}  // namespace

// In-memory databases keep the undo copies with the page instead of in a
// journal; this record follows the client area of every page of such a pager.
struct PagerPageHistory {
  u8 *txnCopy;   // content before the transaction's first change
  u8 *stmtCopy;  // content before the statement's first change
  PagerPage *stmtNext, *stmtPrev;
  u8 inStmtList;
};

struct Pager {
  kavrel3_vfs *vfs;
  u8 isJournalOpen;
  u8 journalHeaderSynced;
  u8 usesJournal;
  u8 skipReadLock;
  u8 isStmtJournalOpen;
  u8 inStatement;
  u8 stmtPending;
  u8 syncDisabled;
  u8 syncJournalTwice;
  u8 syncMode;
  u8 lockState;
  u8 isTemp;
  u8 isReadOnly;
  u8 journalNeedsSync;
  u8 hasChanges;
  u8 rollbackAllPages;
  u8 inMemory;
  u8 masterNameWritten;
  u8 spillBlocked;
  u8 exclusiveLocking;
  u8 counterBumped;
  u8 playbackWroteDb;  // playback changed the database file; it needs a sync
  int openFlags;
  int errorCode;
  int pageCount;
  int origPageCount;
  int stmtPageCount;
  int journalRecordCount;
  u32 checksumSeed;
  int stmtRecordCount;
  int extraSize;
  int pageBytes;
  int cachedPages;
  int referencedPages;
  int cacheLimit;
  u32 maxPageNumber;
  Bitvec *journaledPages;
  Bitvec *stmtJournaledPages;
  char *dbPath;
  char *journalPath;
  char *directory;
  char *stmtJournalPath;
  kavrel3_file *dbFile;
  kavrel3_file *journalFile;
  kavrel3_file *stmtJournalFile;
  BusyHandler *busyCallback;
  PagerPage *lruFirst, *lruLast, *lruFirstSynced;
  PagerPage *allPages;
  PagerPage *stmtPages;
  PagerPage *dirtyPages;
  i64 journalOffset;
  i64 journalHeaderOffset;
  i64 stmtHeaderOffset;
  i64 stmtChecksumSeed;
  i64 stmtJournalOffset;
  int assumedSectorSize;
  PagerPageCallback onPageRelease;
  PagerPageCallback onPageReload;
  int hashSize;
  PagerPage **hashTable;
  u8 *scratchPage;
  int scratchBytes;
  u8 fileVersion[16];
};

namespace {

// ---- Small helpers ------------------------------------------------------------

u8 *pageExtra(PagerPage *pg) { return reinterpret_cast<u8 *>(pg + 1); }

PagerPageHistory *pageHistory(PagerPage *pg) {
  assert(pg->pager->inMemory);
  return reinterpret_cast<PagerPageHistory *>(pageExtra(pg) + pg->pager->extraSize);
}

u8 *pageData(PagerPage *pg) { return static_cast<u8 *>(pg->data); }

Pgno lockBytePage(const Pager *p) {
  return static_cast<Pgno>(LOCK_PENDING_BYTE / p->pageBytes + 1);
}

// Journal header positions are multiples of the sector size.
i64 journalHeaderSize(const Pager *p) { return p->assumedSectorSize; }

i64 seekJournalHdr(const Pager *p, i64 offset) {
  i64 s = journalHeaderSize(p);
  return offset % s == 0 ? offset : (offset / s + 1) * s;
}

// Checksum of one page record: the header's seed plus every 200th byte,
// counted from the end of the page.
u32 pagerChecksum(const Pager *p, const u8 *data) {
  u32 cksum = p->checksumSeed;
  for (int i = p->pageBytes - 200; i > 0; i -= 200) cksum += data[i];
  return cksum;
}

bool isStickyCode(int rc) {
  int primary = rc & 0xff;
  return primary == KAVREL_IOERR || primary == KAVREL_CORRUPT || primary == KAVREL_FULL;
}

int readAt(kavrel3_file *f, void *buf, int n, i64 offset) {
  return kavrel3OsRead(f, buf, n, offset);
}

int read32(kavrel3_file *f, i64 offset, u32 *pValue) {
  u8 b[4];
  int rc = kavrel3OsRead(f, b, 4, offset);
  *pValue = get32(b);
  return rc;
}

int write32(kavrel3_file *f, i64 offset, u32 v) {
  u8 b[4];
  put32(b, v);
  return kavrel3OsWrite(f, b, 4, offset);
}

// Adds pgno to a set when it is in its range. Page numbers outside happen
// legitimately (a page appended after the set was sized); they are beyond
// every size the set is consulted for.
int bitvecAdd(Bitvec *set, Pgno pgno, int size) {
  if (set == nullptr || pgno == 0 || static_cast<i64>(pgno) > size) return KAVREL_OK;
  return kavrel3BitvecSet(set, pgno);
}

void setSectorSize(Pager *p) {
  if (p->inMemory) return;
  int s = (p->dbFile->methods) ? kavrel3OsSectorSize(p->dbFile) : kMinSectorSize;
  if (s < kMinSectorSize) s = kMinSectorSize;
  if (s > kMaxSectorSize || !isPowerOfTwo(static_cast<u32>(s))) s = kMinSectorSize;
  p->assumedSectorSize = s;
}

// ---- LRU list, hash table and dirty list --------------------------------------

// lruFirstSynced is the first LRU page without needsJournalSync; every page
// before it has the flag. Between resyncs it only moves towards the tail, so
// these walks cost O(1) per page appended, amortised.
PagerPage *firstSyncedFrom(PagerPage *q) {
  while (q && q->needsJournalSync) q = q->lruNext;
  return q;
}

void lruAppend(PagerPage *pg) {
  Pager *p = pg->pager;
  pg->lruNext = nullptr;
  pg->lruPrev = p->lruLast;
  if (p->lruLast) p->lruLast->lruNext = pg;
  p->lruLast = pg;
  if (!p->lruFirst) p->lruFirst = pg;
  if (!p->lruFirstSynced && !pg->needsJournalSync) p->lruFirstSynced = pg;
}

void lruRemove(PagerPage *pg) {
  Pager *p = pg->pager;
  if (pg == p->lruFirstSynced) p->lruFirstSynced = firstSyncedFrom(pg->lruNext);
  if (pg->lruPrev)
    pg->lruPrev->lruNext = pg->lruNext;
  else
    p->lruFirst = pg->lruNext;
  if (pg->lruNext)
    pg->lruNext->lruPrev = pg->lruPrev;
  else
    p->lruLast = pg->lruPrev;
  pg->lruNext = pg->lruPrev = nullptr;
}

PagerPage *pagerLookup(const Pager *p, Pgno pgno) {
  if (p->hashSize == 0) return nullptr;
  PagerPage *pg = p->hashTable[pgno & (p->hashSize - 1)];
  while (pg && pg->pageNumber != pgno) pg = pg->hashNext;
  return pg;
}

void hashInsert(PagerPage *pg) {
  Pager *p = pg->pager;
  assert(p->hashSize > 0 && pg->pageNumber != 0);
  PagerPage **bucket = &p->hashTable[pg->pageNumber & (p->hashSize - 1)];
  pg->hashPrev = nullptr;
  pg->hashNext = *bucket;
  if (*bucket) (*bucket)->hashPrev = pg;
  *bucket = pg;
}

// Takes the page out of its bucket; its number becomes 0.
void hashUnlink(PagerPage *pg) {
  Pager *p = pg->pager;
  if (pg->pageNumber == 0) return;
  if (pg->hashPrev) {
    pg->hashPrev->hashNext = pg->hashNext;
  } else {
    PagerPage **bucket = &p->hashTable[pg->pageNumber & (p->hashSize - 1)];
    assert(*bucket == pg);
    *bucket = pg->hashNext;
  }
  if (pg->hashNext) pg->hashNext->hashPrev = pg->hashPrev;
  pg->hashNext = pg->hashPrev = nullptr;
  pg->pageNumber = 0;
}

void makeDirty(PagerPage *pg) {
  if (pg->isDirty) return;
  Pager *p = pg->pager;
  pg->isDirty = 1;
  pg->dirtyPrev = nullptr;
  pg->dirtyNext = p->dirtyPages;
  if (p->dirtyPages) p->dirtyPages->dirtyPrev = pg;
  p->dirtyPages = pg;
}

void makeClean(PagerPage *pg) {
  if (!pg->isDirty) return;
  Pager *p = pg->pager;
  pg->isDirty = 0;
  if (pg->dirtyPrev)
    pg->dirtyPrev->dirtyNext = pg->dirtyNext;
  else
    p->dirtyPages = pg->dirtyNext;
  if (pg->dirtyNext) pg->dirtyNext->dirtyPrev = pg->dirtyPrev;
  pg->dirtyNext = pg->dirtyPrev = nullptr;
}

void stmtListRemove(PagerPage *pg) {
  Pager *p = pg->pager;
  PagerPageHistory *h = pageHistory(pg);
  if (!h->inStmtList) return;
  if (h->stmtPrev)
    pageHistory(h->stmtPrev)->stmtNext = h->stmtNext;
  else
    p->stmtPages = h->stmtNext;
  if (h->stmtNext) pageHistory(h->stmtNext)->stmtPrev = h->stmtPrev;
  h->stmtNext = h->stmtPrev = nullptr;
  h->inStmtList = 0;
}

void stmtListAdd(PagerPage *pg) {
  Pager *p = pg->pager;
  PagerPageHistory *h = pageHistory(pg);
  assert(!h->inStmtList);
  h->stmtPrev = nullptr;
  h->stmtNext = p->stmtPages;
  if (p->stmtPages) pageHistory(p->stmtPages)->stmtPrev = pg;
  p->stmtPages = pg;
  h->inStmtList = 1;
}

void freeHistory(PagerPage *pg) {
  if (!pg->pager->inMemory) return;
  PagerPageHistory *h = pageHistory(pg);
  kavrel3_free(h->txnCopy);
  kavrel3_free(h->stmtCopy);
  h->txnCopy = h->stmtCopy = nullptr;
}

void freePage(PagerPage *pg) {
  freeHistory(pg);
  kavrel3_free(pg);  // the content shares the record's allocation
}

// Is the page's statement-start content already saved?
bool inStmtJournal(PagerPage *pg) {
  Pager *p = pg->pager;
  if (p->inMemory) return pageHistory(pg)->inStmtList != 0;
  return kavrel3BitvecTest(p->stmtJournaledPages, pg->pageNumber) != 0;
}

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

// ---- Forward declarations of the journal side ---------------------------------

static int pager_error(Pager *p, int rc);
static void pager_unlock(Pager *p);
static void pagerUnlockAndRollback(Pager *p);
static int syncJournal(Pager *p);
static int writeJournalHdr(Pager *p);
static int pager_write(PagerPage *pg);
static int pager_end_transaction(Pager *p);
static int pager_playback(Pager *p, bool isHot);
static int restoreInCache(Pager *p, Pgno pgno, const u8 *content);
static int pager_truncate(Pager *p, Pgno nPage);
static int writeOnePage(PagerPage *pg);

// ---- Locks ----------------------------------------------------------------------

// Raises the lock to SHARED or EXCLUSIVE, asking the busy handler between
// attempts.
static int pager_wait_on_lock(Pager *p, int level) {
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
static int pager_error(Pager *p, int rc) {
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
static int readDbPage(PagerPage *pg) {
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

static int pager_get_content(PagerPage *pg) {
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
    // Page 1 of an empty file: its version bytes are the zeros the file has
    // now, not those of a page 1 written before a rollback cut the file back
    // to nothing (the next commit would count from that one).
    if (pgno == 1 && static_cast<i64>(pgno) > nMax && !p->inMemory) std::memset(p->fileVersion, 0, sizeof(p->fileVersion));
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
static int pager_write_pagelist(Pager *p) {
  if (!p->dirtyPages) return KAVREL_OK;
  int rc = pager_wait_on_lock(p, KAVREL_LOCK_EXCLUSIVE);
  if (rc != KAVREL_OK) return rc;
  sortDirtyList(p);
  while (p->dirtyPages && rc == KAVREL_OK) rc = writePageContent(p->dirtyPages);
  return rc;
}

// ---- Truncation, moving, do-not-write --------------------------------------------

static int pager_truncate(Pager *p, Pgno nPage) {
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

// ---- The journal ---------------------------------------------------------------------

static int writeJournalHdr(Pager *p) {
  if (p->stmtHeaderOffset == 0) p->stmtHeaderOffset = p->journalOffset;
  p->journalOffset = seekJournalHdr(p, p->journalOffset);
  p->journalHeaderOffset = p->journalOffset;

  u8 hdr[kJournalHeaderBytes];
  std::memcpy(hdr, aJournalMagic, sizeof(aJournalMagic));
  bool countToEnd =
      p->syncDisabled || (kavrel3OsDeviceCharacteristics(p->dbFile) & KAVREL_IOCAP_SAFE_APPEND);
  put32(hdr + 8, countToEnd ? kCountToEnd : 0);
  kavrel3_randomness(sizeof(p->checksumSeed), &p->checksumSeed);
  put32(hdr + 12, p->checksumSeed);
  put32(hdr + 16, static_cast<u32>(p->pageCount < 0 ? 0 : p->pageCount));
  put32(hdr + 20, static_cast<u32>(p->assumedSectorSize));
  put32(hdr + 24, static_cast<u32>(p->pageBytes));
  int rc = kavrel3OsWrite(p->journalFile, hdr, sizeof(hdr), p->journalOffset);
  p->journalOffset += journalHeaderSize(p);
  // The last byte of the sector, so that the file always covers the whole
  // header sector and the next header starts on a sector boundary.
  if (rc == KAVREL_OK) rc = kavrel3OsWrite(p->journalFile, "", 1, p->journalOffset - 1);
  return rc;
}

// Reads the header at (or after) journalOffset. KAVREL_DONE when the journal
// ends there: too short, wrong magic, or an impossible sector size.
static int readJournalHdr(Pager *p, i64 journalSize, u32 *pRecordCount, u32 *pDbSize) {
  p->journalOffset = seekJournalHdr(p, p->journalOffset);
  if (p->journalOffset + journalHeaderSize(p) > journalSize) return KAVREL_DONE;
  u8 hdr[kJournalHeaderBytes];
  int rc = readAt(p->journalFile, hdr, sizeof(hdr), p->journalOffset);
  if (rc == KAVREL_IOERR_SHORT_READ) return KAVREL_DONE;
  if (rc != KAVREL_OK) return rc;
  if (std::memcmp(hdr, aJournalMagic, sizeof(aJournalMagic)) != 0) return KAVREL_DONE;
  *pRecordCount = get32(hdr + 8);
  p->checksumSeed = get32(hdr + 12);
  *pDbSize = get32(hdr + 16);
  u32 sector = get32(hdr + 20);
  u32 pageSize = get32(hdr + 24);
  // Offsets are rounded to the writer's sector size; a value that is not a
  // plausible sector size can only be damage.
  if (sector < kMinSectorSize || sector > kMaxSectorSize || !isPowerOfTwo(sector))
    return KAVREL_DONE;
  if (pageSize >= kMinPageSize && pageSize <= PAGER_MAX_PAGE_SIZE && isPowerOfTwo(pageSize) &&
      static_cast<int>(pageSize) != p->pageBytes) {
    u16 sz = static_cast<u16>(pageSize);
    rc = kavrel3PagerSetPagesize(p, &sz);
    if (rc != KAVREL_OK) return rc;
  }
  p->assumedSectorSize = static_cast<int>(sector);
  p->journalOffset += journalHeaderSize(p);
  return KAVREL_OK;
}

// Makes every journal record written so far durable, so that the pages they
// protect may be written to the database file.
static int syncJournal(Pager *p) {
  if (!p->journalNeedsSync) return KAVREL_OK;
  if (!p->isTemp && p->isJournalOpen) {
    int dc = kavrel3OsDeviceCharacteristics(p->dbFile);
    int rc;
    if (!(dc & KAVREL_IOCAP_SAFE_APPEND)) {
      if (p->syncJournalTwice && !(dc & KAVREL_IOCAP_SEQUENTIAL)) {
        // The records reach the medium before the count that vouches for them.
        rc = kavrel3OsSync(p->journalFile, p->syncMode);
        if (rc != KAVREL_OK) return rc;
      }
      rc = write32(p->journalFile, p->journalHeaderOffset + 8,
                   static_cast<u32>(p->journalRecordCount));
      if (rc != KAVREL_OK) return rc;
    }
    if (!(dc & KAVREL_IOCAP_SEQUENTIAL)) {
      int flags = p->syncMode | (p->syncMode == KAVREL_SYNC_FULL ? KAVREL_SYNC_DATAONLY : 0);
      rc = kavrel3OsSync(p->journalFile, flags);
      if (rc != KAVREL_OK) return rc;
    }
  }
  p->journalHeaderSynced = 1;
  p->journalNeedsSync = 0;
  for (PagerPage *pg = p->allPages; pg; pg = pg->allNext) pg->needsJournalSync = 0;
  p->lruFirstSynced = p->lruFirst;
  return KAVREL_OK;
}

static int pager_open_journal(Pager *p) {
  assert(!p->inMemory && p->lockState >= PAGER_STATE_RESERVED && !p->isJournalOpen);
  int n = kavrel3PagerPagecount(p);
  if (n < 0) return p->errorCode ? p->errorCode : KAVREL_IOERR;
  p->journaledPages = kavrel3BitvecCreate(static_cast<u32>(p->pageCount < 0 ? 0 : p->pageCount));
  if (!p->journaledPages) return KAVREL_NOMEM;
  int flags = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_EXCLUSIVE;
  flags |=
      p->isTemp ? (KAVREL_OPEN_DELETEONCLOSE | KAVREL_OPEN_TEMP_JOURNAL) : KAVREL_OPEN_MAIN_JOURNAL;
  int rc = kavrel3OsOpen(p->vfs, p->journalPath, p->journalFile, flags, nullptr);
  p->journalOffset = 0;
  p->masterNameWritten = 0;
  p->journalHeaderOffset = 0;
  if (rc != KAVREL_OK) {
    if (rc == KAVREL_NOMEM) kavrel3OsDelete(p->vfs, p->journalPath, 0);
    kavrel3BitvecDestroy(p->journaledPages);
    p->journaledPages = nullptr;
    return rc;
  }
  p->isJournalOpen = 1;
  p->journalHeaderSynced = 0;
  p->journalNeedsSync = 0;
  p->rollbackAllPages = 0;
  p->journalRecordCount = 0;
  p->origPageCount = p->pageCount;
  rc = writeJournalHdr(p);
  if (rc == KAVREL_OK && p->stmtPending) rc = kavrel3PagerStmtBegin(p);
  if (rc != KAVREL_OK && rc != KAVREL_NOMEM && rc != KAVREL_IOERR_NOMEM) {
    rc = pager_end_transaction(p);
    if (rc == KAVREL_OK) rc = KAVREL_FULL;
  }
  return rc;
}

int kavrel3PagerBegin(PagerPage *pg, int exFlag) {
  Pager *p = pg->pager;
  assert(pg->refCount > 0 && p->lockState != PAGER_STATE_UNLOCKED);
  int rc = KAVREL_OK;
  if (p->lockState == PAGER_STATE_SHARED) {
    if (p->inMemory) {
      p->lockState = PAGER_STATE_EXCLUSIVE;
      p->origPageCount = p->pageCount;
    } else {
      // One attempt only: a second writer waiting here while the first waits
      // for readers would deadlock, so the B-tree layer decides on retries.
      rc = kavrel3OsLock(p->dbFile, KAVREL_LOCK_RESERVED);
      if (rc == KAVREL_OK) {
        p->lockState = PAGER_STATE_RESERVED;
        if (exFlag) rc = pager_wait_on_lock(p, KAVREL_LOCK_EXCLUSIVE);
      }
      if (rc != KAVREL_OK) return rc;
    }
    p->hasChanges = 0;
    if (p->usesJournal && !p->isTemp) rc = pager_open_journal(p);
  } else if (p->isJournalOpen && p->journalOffset == 0) {
    // Exclusive locking mode keeps the emptied journal open between
    // transactions; this transaction starts a new one in it.
    int n = kavrel3PagerPagecount(p);
    if (n < 0) return p->errorCode ? p->errorCode : KAVREL_IOERR;
    assert(p->journaledPages == nullptr);
    p->journaledPages = kavrel3BitvecCreate(static_cast<u32>(p->pageCount));
    if (!p->journaledPages) return KAVREL_NOMEM;
    p->origPageCount = p->pageCount;
    p->journalRecordCount = 0;
    p->journalHeaderSynced = 0;
    p->rollbackAllPages = 0;
    rc = writeJournalHdr(p);
  }
  return rc;
}

static int pager_write(PagerPage *pg) {
  Pager *p = pg->pager;
  if (p->errorCode) return p->errorCode;
  if (p->isReadOnly) return KAVREL_PERM;
  int rc = pager_get_content(pg);
  if (rc != KAVREL_OK) return rc;

  if (pg->isJournaled && (!p->inStatement || inStmtJournal(pg))) {
    makeDirty(pg);
    p->hasChanges = 1;
  } else {
    rc = kavrel3PagerBegin(pg, 0);
    if (rc != KAVREL_OK) return rc;
    if (!p->isJournalOpen && p->usesJournal) {
      rc = pager_open_journal(p);
      if (rc != KAVREL_OK) return rc;
    }
    makeDirty(pg);
    p->hasChanges = 1;

    if (!pg->isJournaled && (p->isJournalOpen || p->inMemory)) {
      if (static_cast<i64>(pg->pageNumber) <= p->origPageCount) {
        if (p->inMemory) {
          // A page moved in this transaction keeps the copy it already has.
          PagerPageHistory *h = pageHistory(pg);
          if (!h->txnCopy) {
            h->txnCopy = static_cast<u8 *>(kavrel3_malloc(p->pageBytes));
            if (!h->txnCopy) return KAVREL_NOMEM;
            std::memcpy(h->txnCopy, pg->data, p->pageBytes);
          }
        } else {
          // Page record: number, old content, checksum, in one write.
          int recBytes = p->pageBytes + 8;
          u8 *rec = static_cast<u8 *>(kavrel3_malloc(recBytes));
          if (!rec) return KAVREL_NOMEM;
          put32(rec, pg->pageNumber);
          std::memcpy(rec + 4, pg->data, p->pageBytes);
          put32(rec + 4 + p->pageBytes, pagerChecksum(p, pageData(pg)));
          rc = kavrel3OsWrite(p->journalFile, rec, recBytes, p->journalOffset);
          kavrel3_free(rec);
          if (rc != KAVREL_OK) return rc;
          p->journalOffset += recBytes;
          p->journalRecordCount++;
          rc = bitvecAdd(p->journaledPages, pg->pageNumber, p->origPageCount);
          if (rc == KAVREL_OK && p->inStatement) {
            rc = bitvecAdd(p->stmtJournaledPages, pg->pageNumber, p->stmtPageCount);
          }
          if (rc != KAVREL_OK) return rc;
        }
        pg->needsJournalSync = !p->syncDisabled;
      } else {
        // Appended in this transaction: nothing to save, but the header that
        // records the old size must be durable before the file grows.
        pg->needsJournalSync = !p->journalHeaderSynced && !p->syncDisabled;
      }
      if (pg->needsJournalSync) p->journalNeedsSync = 1;
      pg->isJournaled = 1;
    }

    if (p->inStatement && !inStmtJournal(pg) &&
        static_cast<i64>(pg->pageNumber) <= p->stmtPageCount) {
      if (p->inMemory) {
        PagerPageHistory *h = pageHistory(pg);
        h->stmtCopy = static_cast<u8 *>(kavrel3_malloc(p->pageBytes));
        if (!h->stmtCopy) return KAVREL_NOMEM;
        std::memcpy(h->stmtCopy, pg->data, p->pageBytes);
        stmtListAdd(pg);
      } else {
        int recBytes = p->pageBytes + 4;
        u8 *rec = static_cast<u8 *>(kavrel3_malloc(recBytes));
        if (!rec) return KAVREL_NOMEM;
        put32(rec, pg->pageNumber);
        std::memcpy(rec + 4, pg->data, p->pageBytes);
        rc = kavrel3OsWrite(p->stmtJournalFile, rec, recBytes,
                            static_cast<i64>(p->stmtRecordCount) * recBytes);
        kavrel3_free(rec);
        if (rc != KAVREL_OK) return rc;
        p->stmtRecordCount++;
        rc = bitvecAdd(p->stmtJournaledPages, pg->pageNumber, p->stmtPageCount);
        if (rc != KAVREL_OK) return rc;
      }
    }
  }

  if (static_cast<i64>(pg->pageNumber) > p->pageCount) {
    p->pageCount = static_cast<int>(pg->pageNumber);
    // The file must never end just before the lock-byte page.
    if (!p->inMemory && static_cast<Pgno>(p->pageCount) == lockBytePage(p) - 1) p->pageCount++;
  }
  return KAVREL_OK;
}

int kavrel3PagerWrite(PagerPage *pg) {
  Pager *p = pg->pager;
  int perSector = p->inMemory ? 1 : p->assumedSectorSize / p->pageBytes;
  if (perSector <= 1) return pager_write(pg);

  // A sector holds several pages, and a torn sector write can damage any of
  // them: journal the whole sector together.
  Pgno pgno = pg->pageNumber;
  Pgno first = ((pgno - 1) & ~static_cast<Pgno>(perSector - 1)) + 1;
  int total = kavrel3PagerPagecount(p);
  if (total < 0) return p->errorCode ? p->errorCode : KAVREL_IOERR;
  int nPage;
  if (static_cast<i64>(pgno) > total) {
    nPage = static_cast<int>(pgno - first + 1);
  } else if (static_cast<i64>(first) + perSector - 1 > total) {
    nPage = static_cast<int>(total + 1 - first);
  } else {
    nPage = perSector;
  }
  p->spillBlocked = 1;
  bool needSync = false;
  int rc = KAVREL_OK;
  for (int i = 0; i < nPage && rc == KAVREL_OK; i++) {
    Pgno n = first + static_cast<Pgno>(i);
    if (n == pgno || !kavrel3BitvecTest(p->journaledPages, n)) {
      if (n == lockBytePage(p)) continue;
      PagerPage *other;
      rc = kavrel3PagerAcquire(p, n, &other, 0);
      if (rc == KAVREL_OK) {
        rc = pager_write(other);
        if (other->needsJournalSync) needSync = true;
        kavrel3PagerUnref(other);
      }
    } else if (PagerPage *other = pagerLookup(p, n)) {
      if (other->needsJournalSync) needSync = true;
    }
  }
  if (needSync && rc == KAVREL_OK) {
    for (int i = 0; i < nPage; i++) {
      if (PagerPage *other = pagerLookup(p, first + static_cast<Pgno>(i))) {
        other->needsJournalSync = 1;
        // Only the first synced page itself can break the LRU invariant;
        // a full resync here would cost a walk of the cache per write.
        if (other == p->lruFirstSynced) p->lruFirstSynced = firstSyncedFrom(other->lruNext);
      }
    }
    p->journalNeedsSync = 1;
  }
  p->spillBlocked = 0;
  return rc;
}

// Appends the record naming the master journal of a multi-file commit.
static int writeMasterJournal(Pager *p, const char *zMaster) {
  if (!zMaster || p->masterNameWritten) return KAVREL_OK;
  int n = static_cast<int>(std::strlen(zMaster));
  u32 cksum = 0;
  for (int i = 0; i < n; i++)
    cksum += static_cast<u32>(static_cast<int>(static_cast<i8>(zMaster[i])));
  if (p->syncJournalTwice) p->journalOffset = seekJournalHdr(p, p->journalOffset);
  int recBytes = n + 20;
  u8 *rec = static_cast<u8 *>(kavrel3_malloc(recBytes));
  if (!rec) return KAVREL_NOMEM;
  put32(rec, lockBytePage(p));
  std::memcpy(rec + 4, zMaster, n);
  put32(rec + 4 + n, static_cast<u32>(n));
  put32(rec + 8 + n, cksum);
  std::memcpy(rec + 12 + n, aJournalMagic, sizeof(aJournalMagic));
  int rc = kavrel3OsWrite(p->journalFile, rec, recBytes, p->journalOffset);
  kavrel3_free(rec);
  if (rc != KAVREL_OK) return rc;
  p->masterNameWritten = 1;
  p->journalOffset += recBytes;
  p->journalNeedsSync = !p->syncDisabled;
  return KAVREL_OK;
}

// Reads the master-journal name at the end of a journal into zMaster (m
// bytes); an absent or damaged record gives an empty name.
static int readMasterJournal(kavrel3_file *journal, char *zMaster, int m) {
  zMaster[0] = 0;
  kavrel3_int64 size;
  int rc = kavrel3OsFileSize(journal, &size);
  if (rc != KAVREL_OK) return rc;
  if (size < 16) return KAVREL_OK;
  u8 tail[16];
  rc = readAt(journal, tail, sizeof(tail), size - 16);
  if (rc == KAVREL_IOERR_SHORT_READ) return KAVREL_OK;
  if (rc != KAVREL_OK) return rc;
  u32 len = get32(tail);
  u32 cksum = get32(tail + 4);
  if (std::memcmp(tail + 8, aJournalMagic, 8) != 0) return KAVREL_OK;
  if (len == 0 || static_cast<i64>(len) >= m || static_cast<i64>(len) > size - 16) return KAVREL_OK;
  rc = readAt(journal, zMaster, static_cast<int>(len), size - 16 - len);
  if (rc == KAVREL_IOERR_SHORT_READ) {
    zMaster[0] = 0;
    return KAVREL_OK;
  }
  if (rc != KAVREL_OK) {
    zMaster[0] = 0;
    return rc;
  }
  zMaster[len] = 0;
  for (u32 i = 0; i < len; i++)
    cksum -= static_cast<u32>(static_cast<int>(static_cast<i8>(zMaster[i])));
  if (cksum) zMaster[0] = 0;
  return KAVREL_OK;
}

// Deletes master journal zMaster unless some child journal still names it.
static int pager_delmaster(Pager *p, const char *zMaster) {
  kavrel3_vfs *vfs = p->vfs;
  kavrel3_file *master = nullptr;
  char *names = nullptr;
  // A master that is gone already needs no deleting.
  int there = kavrel3OsAccess(vfs, zMaster, KAVREL_ACCESS_EXISTS);
  if (there != 0 && there != 1) return KAVREL_IOERR_NOMEM;
  if (there == 0) return KAVREL_OK;
  int rc = kavrel3OsOpenMalloc(vfs, zMaster, &master,
                               KAVREL_OPEN_READONLY | KAVREL_OPEN_MASTER_JOURNAL, nullptr);
  if (rc != KAVREL_OK) return rc;
  kavrel3_int64 size = 0;
  rc = kavrel3OsFileSize(master, &size);
  if (rc == KAVREL_OK && size > INT_MAX / 2) rc = KAVREL_NOMEM;
  if (rc == KAVREL_OK && size > 0) {
    int nameBuf = vfs->maxPathname + 1;
    names = static_cast<char *>(kavrel3_malloc(static_cast<int>(size) + 1 + nameBuf));
    if (!names) rc = KAVREL_NOMEM;
    if (rc == KAVREL_OK) rc = readAt(master, names, static_cast<int>(size), 0);
    if (rc == KAVREL_OK) {
      names[size] = 0;
      char *childMaster = names + size + 1;
      for (char *z = names; z < names + size; z += std::strlen(z) + 1) {
        if (!*z) continue;
        int exists = kavrel3OsAccess(vfs, z, KAVREL_ACCESS_EXISTS);
        if (exists != 0 && exists != 1) {
          rc = KAVREL_IOERR_NOMEM;
          break;
        }
        if (!exists) continue;
        kavrel3_file *child = nullptr;
        rc = kavrel3OsOpenMalloc(vfs, z, &child, KAVREL_OPEN_READONLY | KAVREL_OPEN_MAIN_JOURNAL,
                                 nullptr);
        if (rc != KAVREL_OK) break;
        rc = readMasterJournal(child, childMaster, nameBuf);
        kavrel3OsCloseFree(child);
        if (rc != KAVREL_OK) break;
        // A child that still names this master has not been rolled back
        // yet and needs the master to tell it what to do.
        if (childMaster[0] && std::strcmp(childMaster, zMaster) == 0) goto out;
      }
    }
  }
  kavrel3OsCloseFree(master);
  master = nullptr;
  if (rc == KAVREL_OK) rc = kavrel3OsDelete(vfs, zMaster, 0);
out:
  if (master) kavrel3OsCloseFree(master);
  kavrel3_free(names);
  return rc;
}

// Replays one record at *pOffset of journal f (the rollback journal with
// checksums, or the statement journal without). KAVREL_DONE marks the end
// of the valid records.
static int pager_playback_one_page(Pager *p, kavrel3_file *f, i64 *pOffset, bool useCksum,
                                   bool inStatement = false) {
  u8 *data = p->scratchPage;
  u8 b[4];
  int rc = readAt(f, b, 4, *pOffset);
  if (rc == KAVREL_OK) rc = readAt(f, data, p->pageBytes, *pOffset + 4);
  if (rc == KAVREL_IOERR_SHORT_READ) return KAVREL_DONE;  // a record cut short by a crash
  if (rc != KAVREL_OK) return rc;
  Pgno pgno = get32(b);
  // Step over the whole record now, checksum included, so that a skipped
  // record leaves the offset on the next one.
  *pOffset += p->pageBytes + 4 + (useCksum ? 4 : 0);
  if (pgno == 0 || pgno == lockBytePage(p)) return KAVREL_DONE;
  if (static_cast<i64>(pgno) > p->pageCount) return KAVREL_OK;
  if (useCksum) {
    u32 cksum;
    rc = read32(f, *pOffset - 4, &cksum);
    if (rc == KAVREL_IOERR_SHORT_READ) return KAVREL_DONE;
    if (rc != KAVREL_OK) return rc;
    if (cksum != pagerChecksum(p, data)) return KAVREL_DONE;
  }

  PagerPage *pg = pagerLookup(p, pgno);
  const bool writesDb = p->lockState >= PAGER_STATE_EXCLUSIVE && (!pg || !pg->needsJournalSync) && p->dbFile->methods;
  if (inStatement && !writesDb) return restoreInCache(p, pgno, data);
  if (writesDb) {
    rc = kavrel3OsWrite(p->dbFile, data, p->pageBytes, static_cast<i64>(pgno - 1) * p->pageBytes);
    p->playbackWroteDb = 1;
    if (pg && rc == KAVREL_OK) makeClean(pg);
  }
  if (pg) {
    std::memcpy(pg->data, data, p->pageBytes);
    pg->contentPending = 0;
    if (p->onPageReload) p->onPageReload(pg, p->pageBytes);
    if (pgno == 1) std::memcpy(p->fileVersion, data + 24, 16);
  }
  return rc;
}

// A statement rollback before the file is written: the statement-start
// content must stay in the cache, dirty, also for a page that is not cached
// (moved away during the statement) or cached clean (read again from the
// file, which holds older content); otherwise it would be lost or read back
// older. Such a page was journaled when it was first changed.
static int restoreInCache(Pager *p, Pgno pgno, const u8 *content) {
  if (static_cast<i64>(pgno) <= p->origPageCount && !kavrel3BitvecTest(p->journaledPages, pgno)) return KAVREL_OK;
  u8 *copy = static_cast<u8 *>(kavrel3_malloc(p->pageBytes));
  if (!copy) return KAVREL_NOMEM;
  std::memcpy(copy, content, p->pageBytes);  // the scratch page may be reused by the acquire
  PagerPage *pg;
  int rc = kavrel3PagerAcquire(p, pgno, &pg, 1);
  if (rc == KAVREL_OK) {
    std::memcpy(pg->data, copy, p->pageBytes);
    pg->contentPending = 0;
    pg->isJournaled = 1;
    if (p->journalNeedsSync) pg->needsJournalSync = 1;
    makeDirty(pg);
    if (p->onPageReload) p->onPageReload(pg, p->pageBytes);
    if (pgno == 1) std::memcpy(p->fileVersion, copy + 24, 16);
    kavrel3PagerUnref(pg);
  }
  kavrel3_free(copy);
  return rc;
}

static int pager_playback(Pager *p, bool isHot) {
  kavrel3_int64 journalSize = 0;
  bool firstHeader = true;
  int nameBuf = p->vfs->maxPathname + 1;
  p->playbackWroteDb = 0;
  int rc = kavrel3OsFileSize(p->journalFile, &journalSize);
  if (rc != KAVREL_OK || journalSize == 0) goto end_playback;

  rc = readMasterJournal(p->journalFile, reinterpret_cast<char *>(p->scratchPage), nameBuf);
  if (rc == KAVREL_OK && p->scratchPage[0]) {
    int exists =
        kavrel3OsAccess(p->vfs, reinterpret_cast<char *>(p->scratchPage), KAVREL_ACCESS_EXISTS);
    if (exists != 0 && exists != 1) rc = KAVREL_IOERR_NOMEM;
    // No master: the multi-file transaction had committed everywhere.
    else if (exists == 0)
      goto end_playback;
  }
  if (rc != KAVREL_OK) goto end_playback;

  p->journalOffset = 0;
  for (;;) {
    u32 nRec = 0, dbSize = 0;
    rc = readJournalHdr(p, journalSize, &nRec, &dbSize);
    if (rc != KAVREL_OK) {
      if (rc == KAVREL_DONE) rc = KAVREL_OK;
      break;
    }
    i64 recBytes = p->pageBytes + 8;
    if (nRec == kCountToEnd) {
      nRec = static_cast<u32>((journalSize - journalHeaderSize(p)) / recBytes);
    }
    // Our own last segment runs to the end of the file, whatever its count
    // says: the count is written only when the journal is synced, and
    // records appended after that sync still hold the cached pages' old
    // content, which a rollback must bring back.
    if (!isHot && p->journalHeaderOffset + journalHeaderSize(p) == p->journalOffset) {
      nRec = static_cast<u32>((journalSize - p->journalOffset) / recBytes);
    }
    if (firstHeader) {
      firstHeader = false;
      rc = pager_truncate(p, dbSize);
      if (rc != KAVREL_OK) goto end_playback;
    }
    for (u32 u = 0; u < nRec; u++) {
      rc = pager_playback_one_page(p, p->journalFile, &p->journalOffset, true);
      if (rc == KAVREL_DONE) {
        rc = KAVREL_OK;
        p->journalOffset = journalSize;
        break;
      }
      if (rc != KAVREL_OK) goto end_playback;
    }
  }

end_playback:
  // The restored pages must be on the medium before the journal that holds
  // them goes away, or a power cut right after could leave a mix.
  if (rc == KAVREL_OK && p->playbackWroteDb && !p->syncDisabled && p->dbFile->methods) {
    rc = kavrel3OsSync(p->dbFile, p->syncMode);
  }
  if (rc == KAVREL_OK)
    rc = readMasterJournal(p->journalFile, reinterpret_cast<char *>(p->scratchPage), nameBuf);
  char *zMaster = nullptr;
  if (rc == KAVREL_OK && p->scratchPage[0]) {
    // pager_end_transaction does not touch the scratch page, but keep our
    // own copy: deleting the master reads other journals into buffers.
    zMaster = kavrel3StrDup(reinterpret_cast<char *>(p->scratchPage));
    if (!zMaster) rc = KAVREL_NOMEM;
  }
  if (rc == KAVREL_OK) rc = pager_end_transaction(p);
  if (rc == KAVREL_OK && zMaster) rc = pager_delmaster(p, zMaster);
  kavrel3_free(zMaster);
  // A journal from another writer may have carried another sector size.
  setSectorSize(p);
  return rc;
}

static int pager_end_transaction(Pager *p) {
  if (p->lockState < PAGER_STATE_RESERVED) return KAVREL_OK;
  kavrel3PagerStmtCommit(p);
  if (p->isStmtJournalOpen && !p->exclusiveLocking) {
    kavrel3OsClose(p->stmtJournalFile);
    p->isStmtJournalOpen = 0;
  }
  int rc = KAVREL_OK;
  if (p->isJournalOpen) {
    bool kept = false;
    if (p->exclusiveLocking) {
      // In full safety the commit point must survive a power cut. A
      // truncation that is not yet on the medium can come back in pieces,
      // so the first header is first wiped and synced: whatever of the
      // journal reappears then is never played back.
      if (p->syncJournalTwice && !p->syncDisabled) {
        static const u8 zeros[kJournalHeaderBytes] = {};
        rc = kavrel3OsWrite(p->journalFile, zeros, sizeof(zeros), 0);
        if (rc == KAVREL_OK) rc = kavrel3OsSync(p->journalFile, p->syncMode);
      }
      if (rc == KAVREL_OK) rc = kavrel3OsTruncate(p->journalFile, 0);
      if (rc == KAVREL_OK) {
        p->journalOffset = 0;
        p->journalHeaderSynced = 0;
        kept = true;
      }
    }
    if (!kept) {
      kavrel3OsClose(p->journalFile);
      p->isJournalOpen = 0;
      if (rc == KAVREL_OK) {
        // Deleting the journal is the commit point; in full safety the
        // directory is synced so that the deletion survives a power cut.
        int dirSync = p->syncJournalTwice && !p->syncDisabled;
        rc = kavrel3OsDelete(p->vfs, p->journalPath, dirSync);
      }
    }
  }
  kavrel3BitvecDestroy(p->journaledPages);
  p->journaledPages = nullptr;
  for (PagerPage *pg = p->allPages; pg; pg = pg->allNext) {
    pg->isJournaled = 0;
    pg->isDirty = 0;
    pg->dirtyNext = pg->dirtyPrev = nullptr;
    pg->needsJournalSync = 0;
    pg->mustRollback = 0;
  }
  p->dirtyPages = nullptr;
  p->hasChanges = 0;
  p->journalRecordCount = 0;

  int rc2 = KAVREL_OK;
  if (!p->exclusiveLocking) {
    // A temporary database whose file was never needed has nothing to unlock.
    if (p->dbFile->methods) rc2 = kavrel3OsUnlock(p->dbFile, KAVREL_LOCK_SHARED);
    p->lockState = PAGER_STATE_SHARED;
  } else if (p->lockState == PAGER_STATE_SYNCED) {
    p->lockState = PAGER_STATE_EXCLUSIVE;
  }
  p->origPageCount = 0;
  p->masterNameWritten = 0;
  p->journalNeedsSync = 0;
  // Once per transaction, also in exclusive locking mode, where the lock
  // (and with it pager_unlock) may never go.
  p->counterBumped = 0;
  p->lruFirstSynced = p->lruFirst;
  p->pageCount = -1;
  return rc != KAVREL_OK ? rc : rc2;
}

// Increments the file change counter at offset 24, once per transaction.
static int pager_incr_changecounter(Pager *p) {
  if (p->counterBumped) return KAVREL_OK;
  PagerPage *pg1;
  int rc = kavrel3PagerAcquire(p, 1, &pg1, 0);
  if (rc != KAVREL_OK) return rc;
  rc = kavrel3PagerWrite(pg1);
  if (rc == KAVREL_OK) {
    u32 counter = get32(p->fileVersion) + 1;
    put32(pageData(pg1) + 24, counter);
    p->counterBumped = 1;
  }
  kavrel3PagerUnref(pg1);
  return rc;
}

int kavrel3PagerCommitPhaseOne(Pager *p, const char *zMaster, Pgno nTrunc, int noSync) {
  if (p->errorCode) return p->errorCode;
  if (p->lockState == PAGER_STATE_SYNCED) return KAVREL_OK;
  if (p->inMemory || !p->hasChanges) {
    if (p->inMemory && nTrunc) return kavrel3PagerTruncate(p, nTrunc);
    return KAVREL_OK;
  }
  int rc = KAVREL_OK;
  if (!p->masterNameWritten) {
    rc = pager_incr_changecounter(p);
    if (rc == KAVREL_OK && nTrunc) {
      // The journal must hold every page that the truncation discards.
      for (Pgno i = nTrunc + 1; rc == KAVREL_OK && static_cast<i64>(i) <= p->origPageCount; i++) {
        if (kavrel3BitvecTest(p->journaledPages, i) || i == lockBytePage(p)) continue;
        PagerPage *pg;
        rc = kavrel3PagerAcquire(p, i, &pg, 0);
        if (rc != KAVREL_OK) break;
        rc = kavrel3PagerWrite(pg);
        kavrel3PagerUnref(pg);
      }
    }
    if (rc == KAVREL_OK) rc = writeMasterJournal(p, zMaster);
    if (rc == KAVREL_OK) rc = syncJournal(p);
  }
  if (rc == KAVREL_OK && nTrunc) rc = kavrel3PagerTruncate(p, nTrunc);
  if (rc == KAVREL_OK) rc = pager_write_pagelist(p);
  if (rc == KAVREL_OK && !p->syncDisabled && !noSync && p->dbFile->methods) {
    rc = kavrel3OsSync(p->dbFile, p->syncMode);
  }
  if (rc == KAVREL_OK) {
    p->lockState = PAGER_STATE_SYNCED;
    return KAVREL_OK;
  }
  if (rc == KAVREL_IOERR_BLOCKED) rc = KAVREL_BUSY;
  return pager_error(p, rc);
}

// Ends an in-memory transaction's bookkeeping: the undo copies go and no page
// is dirty, journaled or in the statement list any more.
static void forgetInMemoryChanges(Pager *p) {
  for (PagerPage *pg = p->allPages; pg; pg = pg->allNext) {
    freeHistory(pg);
    PagerPageHistory *h = pageHistory(pg);
    h->inStmtList = 0;
    h->stmtNext = h->stmtPrev = nullptr;
    pg->isDirty = 0;
    pg->isJournaled = 0;
    pg->needsJournalSync = 0;
    pg->dirtyNext = pg->dirtyPrev = nullptr;
  }
  p->dirtyPages = nullptr;
  p->stmtPages = nullptr;
}

int kavrel3PagerCommitPhaseTwo(Pager *p) {
  if (p->errorCode) return p->errorCode;
  if (p->lockState < PAGER_STATE_RESERVED) return KAVREL_ERROR;
  assert(p->lockState == PAGER_STATE_SYNCED || !p->hasChanges || p->inMemory);
  if (p->inMemory) {
    forgetInMemoryChanges(p);
    p->inStatement = 0;
    p->stmtPending = 0;
    p->hasChanges = 0;
    p->lockState = PAGER_STATE_SHARED;
    return KAVREL_OK;
  }
  return pager_error(p, pager_end_transaction(p));
}

// Without a journal nothing can be undone in the file; at least the cache
// must not keep changes the file does not have.
static void reloadDirtyPages(Pager *p) {
  for (PagerPage *pg = p->dirtyPages; pg; pg = pg->dirtyNext) {
    if (readDbPage(pg) != KAVREL_OK) std::memset(pg->data, 0, p->pageBytes);
    if (p->onPageReload) p->onPageReload(pg, p->pageBytes);
  }
}

int kavrel3PagerRollback(Pager *p) {
  if (p->inMemory) {
    for (PagerPage *pg = p->dirtyPages; pg; pg = pg->dirtyNext) {
      PagerPageHistory *h = pageHistory(pg);
      if (h->txnCopy) std::memcpy(pg->data, h->txnCopy, p->pageBytes);
      if (p->onPageReload) p->onPageReload(pg, p->pageBytes);
    }
    forgetInMemoryChanges(p);
    if (p->lockState >= PAGER_STATE_RESERVED) p->pageCount = p->origPageCount;
    pager_truncate_cache(p);
    p->inStatement = 0;
    p->stmtPending = 0;
    p->hasChanges = 0;
    p->lockState = PAGER_STATE_SHARED;
    return KAVREL_OK;
  }

  int rc;
  if (!p->hasChanges || !p->isJournalOpen) {
    if (p->hasChanges && !p->usesJournal) reloadDirtyPages(p);
    rc = pager_end_transaction(p);
    return pager_error(p, rc);
  }
  if (p->errorCode && p->errorCode != KAVREL_FULL) {
    if (p->lockState >= PAGER_STATE_EXCLUSIVE) pager_playback(p, false);
    return p->errorCode;
  }
  if (p->lockState == PAGER_STATE_RESERVED) {
    rc = pager_playback(p, false);
    int rc2 = pager_end_transaction(p);
    if (rc == KAVREL_OK) rc = rc2;
  } else {
    rc = pager_playback(p, false);
  }
  p->pageCount = -1;
  return pager_error(p, rc);
}

// ---- Statements ------------------------------------------------------------------------

int kavrel3PagerStmtBegin(Pager *p) {
  assert(p->lockState >= PAGER_STATE_RESERVED && !p->inStatement);
  if (p->inMemory) {
    p->inStatement = 1;
    p->stmtPageCount = p->pageCount;
    return KAVREL_OK;
  }
  if (!p->isJournalOpen) {
    p->stmtPending = 1;
    return KAVREL_OK;
  }
  int n = kavrel3PagerPagecount(p);
  if (n < 0) return p->errorCode ? p->errorCode : KAVREL_IOERR;
  p->stmtJournaledPages = kavrel3BitvecCreate(static_cast<u32>(p->pageCount));
  if (!p->stmtJournaledPages) return KAVREL_NOMEM;
  p->stmtJournalOffset = p->journalOffset;
  p->stmtPageCount = p->pageCount;
  p->stmtHeaderOffset = 0;
  p->stmtChecksumSeed = p->checksumSeed;
  if (!p->isStmtJournalOpen) {
    int rc = kavrel3OsOpen(p->vfs, p->stmtJournalPath, p->stmtJournalFile,
                           KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_EXCLUSIVE |
                               KAVREL_OPEN_DELETEONCLOSE | KAVREL_OPEN_SUBJOURNAL,
                           nullptr);
    if (rc != KAVREL_OK) {
      kavrel3BitvecDestroy(p->stmtJournaledPages);
      p->stmtJournaledPages = nullptr;
      return rc;
    }
    p->isStmtJournalOpen = 1;
    p->stmtRecordCount = 0;
  }
  p->inStatement = 1;
  p->stmtPending = 0;
  return KAVREL_OK;
}

int kavrel3PagerStmtCommit(Pager *p) {
  if (p->inStatement) {
    if (p->inMemory) {
      PagerPage *next;
      for (PagerPage *pg = p->stmtPages; pg; pg = next) {
        PagerPageHistory *h = pageHistory(pg);
        next = h->stmtNext;
        kavrel3_free(h->stmtCopy);
        h->stmtCopy = nullptr;
        h->inStmtList = 0;
        h->stmtNext = h->stmtPrev = nullptr;
      }
      p->stmtPages = nullptr;
    } else {
      kavrel3BitvecDestroy(p->stmtJournaledPages);
      p->stmtJournaledPages = nullptr;
    }
    p->stmtRecordCount = 0;
    p->inStatement = 0;
  }
  p->stmtPending = 0;
  return KAVREL_OK;
}

static int pager_stmt_playback(Pager *p) {
  i64 end = p->journalOffset;
  i64 hdrEnd = p->stmtHeaderOffset ? p->stmtHeaderOffset : end;
  int rc = pager_truncate(p, static_cast<Pgno>(p->stmtPageCount));
  if (rc != KAVREL_OK) return rc;

  // Pages changed before the statement: their statement-start content.
  for (int i = 0; i < p->stmtRecordCount; i++) {
    i64 offset = static_cast<i64>(i) * (p->pageBytes + 4);
    rc = pager_playback_one_page(p, p->stmtJournalFile, &offset, false, true);
    if (rc == KAVREL_DONE) rc = KAVREL_CORRUPT;
    if (rc != KAVREL_OK) return rc;
  }
  // Pages first changed during the statement: their records went to the
  // rollback journal, starting where the statement began.
  p->journalOffset = p->stmtJournalOffset;
  p->checksumSeed = static_cast<u32>(p->stmtChecksumSeed);
  while (p->journalOffset < hdrEnd) {
    rc = pager_playback_one_page(p, p->journalFile, &p->journalOffset, true, true);
    if (rc == KAVREL_DONE) rc = KAVREL_CORRUPT;
    if (rc != KAVREL_OK) return rc;
  }
  while (p->journalOffset < end) {
    u32 nRec = 0, dbSize = 0;
    rc = readJournalHdr(p, end, &nRec, &dbSize);
    if (rc == KAVREL_DONE) break;
    if (rc != KAVREL_OK) return rc;
    // The last segment's count may be stale (see pager_playback).
    if (nRec == 0 || nRec == kCountToEnd ||
        p->journalHeaderOffset + journalHeaderSize(p) == p->journalOffset) {
      nRec = static_cast<u32>((end - p->journalOffset) / (p->pageBytes + 8));
    }
    for (u32 i = nRec; i > 0 && p->journalOffset < end; i--) {
      rc = pager_playback_one_page(p, p->journalFile, &p->journalOffset, true, true);
      if (rc == KAVREL_DONE) rc = KAVREL_CORRUPT;
      if (rc != KAVREL_OK) return rc;
    }
  }
  p->journalOffset = end;
  return KAVREL_OK;
}

int kavrel3PagerStmtRollback(Pager *p) {
  int rc = KAVREL_OK;
  if (p->inStatement) {
    if (p->inMemory) {
      for (PagerPage *pg = p->stmtPages; pg; pg = pageHistory(pg)->stmtNext) {
        PagerPageHistory *h = pageHistory(pg);
        if (h->stmtCopy) {
          std::memcpy(pg->data, h->stmtCopy, p->pageBytes);
          kavrel3_free(h->stmtCopy);
          h->stmtCopy = nullptr;
          if (p->onPageReload) p->onPageReload(pg, p->pageBytes);
        }
      }
      p->pageCount = p->stmtPageCount;
      pager_truncate_cache(p);
    } else {
      rc = pager_error(p, pager_stmt_playback(p));
    }
    kavrel3PagerStmtCommit(p);
  }
  p->stmtPending = 0;
  return rc;
}

int kavrel3PagerSync(Pager *p) {
  if (p->inMemory || !p->dbFile->methods) return KAVREL_OK;
  return kavrel3OsSync(p->dbFile, p->syncMode);
}
