// The pager's journal side: writing the rollback journal and its headers,
// the master-journal record, playing a journal back after a crash or a
// rollback, ending a transaction and statement sub-transactions. The
// journal's layout is drawn in pager/README.md.
#include <cassert>
#include <climits>
#include <cstring>

#include "pager/pager_int.h"

// ---- The journal ---------------------------------------------------------------------

int writeJournalHdr(Pager *p) {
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
int syncJournal(Pager *p) {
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

int pager_write(PagerPage *pg) {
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
static int pager_playback_one_page(Pager *p, kavrel3_file *f, i64 *pOffset, bool useCksum) {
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
  if (p->lockState >= PAGER_STATE_EXCLUSIVE && (!pg || !pg->needsJournalSync) &&
      p->dbFile->methods) {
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

int pager_playback(Pager *p, bool isHot) {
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

int pager_end_transaction(Pager *p) {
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
    rc = pager_playback_one_page(p, p->stmtJournalFile, &offset, false);
    if (rc == KAVREL_DONE) rc = KAVREL_CORRUPT;
    if (rc != KAVREL_OK) return rc;
  }
  // Pages first changed during the statement: their records went to the
  // rollback journal, starting where the statement began.
  p->journalOffset = p->stmtJournalOffset;
  p->checksumSeed = static_cast<u32>(p->stmtChecksumSeed);
  while (p->journalOffset < hdrEnd) {
    rc = pager_playback_one_page(p, p->journalFile, &p->journalOffset, true);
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
      rc = pager_playback_one_page(p, p->journalFile, &p->journalOffset, true);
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
