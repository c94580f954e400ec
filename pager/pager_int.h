// The pager's own records and what its two files share: pager.cpp (the
// cache, locks, reading and writing pages, truncation) and pager_journal.cpp
// (the journal, playback, commit and statements). Only pager/ includes this;
// the small helpers are inline so that the cache's hot paths stay as fast as
// when everything lived in one file.
#ifndef KAVREL_PAGER_PAGER_INT_H
#define KAVREL_PAGER_PAGER_INT_H

#include <cassert>
#include <cstring>

#include "os/os.h"
#include "pager/pager.h"

// The helpers below have internal linkage: each of the pager's files gets its
// own copy, so none of these short names reaches the library's symbol table.
namespace {

// Magic that starts every journal header and ends a master-journal record.
constexpr u8 aJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr int kJournalHeaderBytes = 28;  // header bytes actually written
constexpr int kMinSectorSize = 512;
constexpr int kMaxSectorSize = 65536;
constexpr int kMinPageSize = 512;
constexpr Pgno kMaxPgno = 2147483647u;
constexpr u32 kCountToEnd = 0xffffffffu;  // header record count: every record to the end

inline u32 get32(const u8 *p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | p[3];
}
inline void put32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

inline bool isPowerOfTwo(u32 v) { return v && (v & (v - 1)) == 0; }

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

inline u8 *pageExtra(PagerPage *pg) { return reinterpret_cast<u8 *>(pg + 1); }

inline PagerPageHistory *pageHistory(PagerPage *pg) {
  assert(pg->pager->inMemory);
  return reinterpret_cast<PagerPageHistory *>(pageExtra(pg) + pg->pager->extraSize);
}

inline u8 *pageData(PagerPage *pg) { return static_cast<u8 *>(pg->data); }

inline Pgno lockBytePage(const Pager *p) {
  return static_cast<Pgno>(LOCK_PENDING_BYTE / p->pageBytes + 1);
}

// Journal header positions are multiples of the sector size.
inline i64 journalHeaderSize(const Pager *p) { return p->assumedSectorSize; }

inline i64 seekJournalHdr(const Pager *p, i64 offset) {
  i64 s = journalHeaderSize(p);
  return offset % s == 0 ? offset : (offset / s + 1) * s;
}

// Checksum of one page record: the header's seed plus every 200th byte,
// counted from the end of the page.
inline u32 pagerChecksum(const Pager *p, const u8 *data) {
  u32 cksum = p->checksumSeed;
  for (int i = p->pageBytes - 200; i > 0; i -= 200) cksum += data[i];
  return cksum;
}

inline bool isStickyCode(int rc) {
  int primary = rc & 0xff;
  return primary == KAVREL_IOERR || primary == KAVREL_CORRUPT || primary == KAVREL_FULL;
}

inline int readAt(kavrel3_file *f, void *buf, int n, i64 offset) {
  return kavrel3OsRead(f, buf, n, offset);
}

inline int read32(kavrel3_file *f, i64 offset, u32 *pValue) {
  u8 b[4];
  int rc = kavrel3OsRead(f, b, 4, offset);
  *pValue = get32(b);
  return rc;
}

inline int write32(kavrel3_file *f, i64 offset, u32 v) {
  u8 b[4];
  put32(b, v);
  return kavrel3OsWrite(f, b, 4, offset);
}

// Adds pgno to a set when it is in its range. Page numbers outside happen
// legitimately (a page appended after the set was sized); they are beyond
// every size the set is consulted for.
inline int bitvecAdd(Bitvec *set, Pgno pgno, int size) {
  if (set == nullptr || pgno == 0 || static_cast<i64>(pgno) > size) return KAVREL_OK;
  return kavrel3BitvecSet(set, pgno);
}

inline void setSectorSize(Pager *p) {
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
inline PagerPage *firstSyncedFrom(PagerPage *q) {
  while (q && q->needsJournalSync) q = q->lruNext;
  return q;
}

inline void lruAppend(PagerPage *pg) {
  Pager *p = pg->pager;
  pg->lruNext = nullptr;
  pg->lruPrev = p->lruLast;
  if (p->lruLast) p->lruLast->lruNext = pg;
  p->lruLast = pg;
  if (!p->lruFirst) p->lruFirst = pg;
  if (!p->lruFirstSynced && !pg->needsJournalSync) p->lruFirstSynced = pg;
}

inline void lruRemove(PagerPage *pg) {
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

inline PagerPage *pagerLookup(const Pager *p, Pgno pgno) {
  if (p->hashSize == 0) return nullptr;
  PagerPage *pg = p->hashTable[pgno & (p->hashSize - 1)];
  while (pg && pg->pageNumber != pgno) pg = pg->hashNext;
  return pg;
}

inline void hashInsert(PagerPage *pg) {
  Pager *p = pg->pager;
  assert(p->hashSize > 0 && pg->pageNumber != 0);
  PagerPage **bucket = &p->hashTable[pg->pageNumber & (p->hashSize - 1)];
  pg->hashPrev = nullptr;
  pg->hashNext = *bucket;
  if (*bucket) (*bucket)->hashPrev = pg;
  *bucket = pg;
}

// Takes the page out of its bucket; its number becomes 0.
inline void hashUnlink(PagerPage *pg) {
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

inline void makeDirty(PagerPage *pg) {
  if (pg->isDirty) return;
  Pager *p = pg->pager;
  pg->isDirty = 1;
  pg->dirtyPrev = nullptr;
  pg->dirtyNext = p->dirtyPages;
  if (p->dirtyPages) p->dirtyPages->dirtyPrev = pg;
  p->dirtyPages = pg;
}

inline void makeClean(PagerPage *pg) {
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

inline void stmtListRemove(PagerPage *pg) {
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

inline void stmtListAdd(PagerPage *pg) {
  Pager *p = pg->pager;
  PagerPageHistory *h = pageHistory(pg);
  assert(!h->inStmtList);
  h->stmtPrev = nullptr;
  h->stmtNext = p->stmtPages;
  if (p->stmtPages) pageHistory(p->stmtPages)->stmtPrev = pg;
  p->stmtPages = pg;
  h->inStmtList = 1;
}

inline void freeHistory(PagerPage *pg) {
  if (!pg->pager->inMemory) return;
  PagerPageHistory *h = pageHistory(pg);
  kavrel3_free(h->txnCopy);
  kavrel3_free(h->stmtCopy);
  h->txnCopy = h->stmtCopy = nullptr;
}

inline void freePage(PagerPage *pg) {
  freeHistory(pg);
  kavrel3_free(pg);  // the content shares the record's allocation
}

// Is the page's statement-start content already saved?
inline bool inStmtJournal(PagerPage *pg) {
  Pager *p = pg->pager;
  if (p->inMemory) return pageHistory(pg)->inStmtList != 0;
  return kavrel3BitvecTest(p->stmtJournaledPages, pg->pageNumber) != 0;
}

}  // namespace

// ---- Shared between the cache side and the journal side -----------------------
// Each runs under the conditions its caller in the pager already holds (the
// pager is single-threaded per connection; locks as noted).

// Defined in pager.cpp.
// Drops pages numbered above pageCount: unreferenced ones are freed, the
// content of referenced ones is zeroed.
void pager_truncate_cache(Pager *p);
// Raises the file lock to level (SHARED or EXCLUSIVE), asking the busy
// handler between attempts. KAVREL_OK, KAVREL_BUSY or an I/O error.
int pager_wait_on_lock(Pager *p, int level);
// Records rc as the sticky error when it is of the I/O, corruption or
// disk-full families; answers rc.
int pager_error(Pager *p, int rc);
// Reads a page's content from the database file; beyond its end, zeros.
int readDbPage(PagerPage *pg);
// Reads the content of a page acquired without it, once.
int pager_get_content(PagerPage *pg);
// Writes every dirty page in ascending order; on failure the rest stay dirty.
int pager_write_pagelist(Pager *p);
// Cuts the database file to nPage pages. REQUIRES: an EXCLUSIVE lock for
// the cut to happen; below it nothing is done.
int pager_truncate(Pager *p, Pgno nPage);

// Defined in pager_journal.cpp.
// Writes a journal header at the next sector boundary.
int writeJournalHdr(Pager *p);
// Makes every journal record written so far durable, so the pages they
// protect may be written to the database file.
int syncJournal(Pager *p);
// Makes a page writable: journals its original content first.
int pager_write(PagerPage *pg);
// Ends the write transaction: deletes the journal (in exclusive locking
// mode, cuts it to nothing instead) and drops to SHARED unless exclusive.
int pager_end_transaction(Pager *p);
// Plays the journal back into the database file (isHot: one left behind by
// a crash), then ends the transaction.
int pager_playback(Pager *p, bool isHot);

#endif
