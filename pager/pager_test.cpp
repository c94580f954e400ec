// The pager over real files: page counting and page numbers, the cache and
// its validation across connections, write transactions, statements,
// truncation and moving, recovery from hot and damaged journals, locking
// between pagers, safety levels, I/O errors and out-of-memory.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "os/testvfs.h"
#include "pager/pager_testutil.h"
#include "tests/support/oom_harness.h"

using namespace pagertest;
using kavrel3test::TestVfs;
using kavrel3test::VfsOp;

namespace {

constexpr int kPage = 1024;
constexpr int kMainDb = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB;

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char warm[4];
    kavrel3_randomness(sizeof warm, warm);  // seed the generator outside any measurement
    db = dir.file("test.db");
    journal = db + "-journal";
  }
  void TearDown() override {
    for (Pager *p : open_) kavrel3PagerClose(p);
  }

  Pager *openPager(const std::string &path, kavrel3_vfs *vfs = nullptr, int flags = 0) {
    Pager *p = nullptr;
    int rc =
        kavrel3PagerOpen(vfs ? vfs : kavrel3OsDefaultVfs(), &p, path.c_str(), 0, flags, kMainDb);
    EXPECT_EQ(rc, KAVREL_OK);
    if (p) open_.push_back(p);
    return p;
  }
  void closePager(Pager *p) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == p) {
        open_.erase(it);
        break;
      }
    }
    kavrel3PagerClose(p);
  }

  int commit(Pager *p, const std::vector<uint32_t> &pages, uint32_t txn, Pgno nTrunc = 0) {
    return commitStamped(p, pages, txn, nTrunc);
  }

  // Stamps of pages 1..n read through a fresh pager (-1 for a damaged one).
  std::vector<long> stampsOf(const std::string &path, int n) {
    Pager *p = openPager(path);
    std::vector<long> out;
    for (int i = 1; i <= n; i++) out.push_back(readStamp(p, static_cast<uint32_t>(i)));
    closePager(p);
    return out;
  }

  ScratchDir dir;
  std::string db, journal;
  std::vector<Pager *> open_;
};

// ---- Page counting and page numbers -------------------------------------------

TEST_F(PagerTest, PageCountFollowsTheFileSize) {
  struct Case {
    long long bytes;
    int pages;
  } cases[] = {{0, 0}, {1, 1}, {1023, 1}, {1024, 1}, {1025, 1}, {3000, 2}, {4096, 4}};
  for (auto c : cases) {
    writeFile(db, std::vector<unsigned char>(static_cast<size_t>(c.bytes), 7));
    Pager *p = openPager(db);
    PagerPage *pg;
    ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg, 0), KAVREL_OK);  // takes the lock
    EXPECT_EQ(kavrel3PagerPagecount(p), c.pages) << c.bytes << " bytes";
    kavrel3PagerUnref(pg);
    closePager(p);
  }
}

TEST_F(PagerTest, TheLockBytePageIsNeverAPage) {
  // A sparse file that ends just before the lock-byte page.
  int fd = ::open(db.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, LOCK_PENDING_BYTE), 0);
  ::close(fd);
  Pager *p = openPager(db);
  const Pgno lockPage = static_cast<Pgno>(LOCK_PENDING_BYTE / kPage + 1);
  PagerPage *pg = nullptr;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg, 0), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerPagecount(p), static_cast<int>(lockPage));
  PagerPage *bad = nullptr;
  for (Pgno n : {Pgno(0), lockPage, Pgno(2147483648u)}) {
    EXPECT_EQ(kavrel3PagerAcquire(p, n, &bad, 0), KAVREL_CORRUPT) << n;
    EXPECT_EQ(bad, nullptr);
  }
  kavrel3PagerUnref(pg);
}

TEST_F(PagerTest, PagesBeyondTheEndReadAsZerosWithoutReading) {
  TestVfs tv("pg-beyond");
  writeFile(db, std::vector<unsigned char>(2 * kPage, 0x55));
  Pager *p = openPager(db, tv.vfs());
  PagerPage *pg1, *pg9;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  int readsBefore = tv.count(db.c_str(), VfsOp::Read);
  ASSERT_EQ(kavrel3PagerAcquire(p, 9, &pg9, 0), KAVREL_OK);
  EXPECT_EQ(tv.count(db.c_str(), VfsOp::Read), readsBefore);
  auto *d = static_cast<unsigned char *>(kavrel3PagerGetData(pg9));
  EXPECT_EQ(std::vector<unsigned char>(d, d + kPage), std::vector<unsigned char>(kPage, 0));
  // The no-content flag does not read a page that exists either.
  PagerPage *pg2;
  ASSERT_EQ(kavrel3PagerAcquire(p, 2, &pg2, 1), KAVREL_OK);
  EXPECT_EQ(tv.count(db.c_str(), VfsOp::Read), readsBefore);
  kavrel3PagerUnref(pg2);
  kavrel3PagerUnref(pg9);
  kavrel3PagerUnref(pg1);
  closePager(p);
}

TEST_F(PagerTest, MaxPageCountNeverBelowTheFileAndLimitsNewPages) {
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2, 3, 4, 5}, 1), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerMaxPageCount(p, 2), 5);
  EXPECT_EQ(kavrel3PagerMaxPageCount(p, 7), 7);
  EXPECT_EQ(kavrel3PagerMaxPageCount(p, 0), 7);
  PagerPage *pg1, *pg;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerAcquire(p, 8, &pg, 0), KAVREL_FULL);
  ASSERT_EQ(kavrel3PagerAcquire(p, 7, &pg, 0), KAVREL_OK);
  kavrel3PagerUnref(pg);
  kavrel3PagerUnref(pg1);
}

// ---- The cache -------------------------------------------------------------------

TEST_F(PagerTest, MoreReferencedPagesThanTheCacheLimitStillWork) {
  Pager *p = openPager(db);
  kavrel3PagerSetCachesize(p, 3);  // raised to 10
  std::vector<PagerPage *> held;
  for (Pgno n = 1; n <= 25; n++) {
    PagerPage *pg;
    ASSERT_EQ(kavrel3PagerAcquire(p, n, &pg, 0), KAVREL_OK);
    held.push_back(pg);
  }
  EXPECT_EQ(kavrel3PagerRefcount(p), 25);
  // Acquiring a held page again is the same record.
  PagerPage *again;
  ASSERT_EQ(kavrel3PagerAcquire(p, 17, &again, 0), KAVREL_OK);
  EXPECT_EQ(again, held[16]);
  kavrel3PagerUnref(again);
  for (PagerPage *pg : held) kavrel3PagerUnref(pg);
  EXPECT_EQ(kavrel3PagerRefcount(p), 0);
  EXPECT_EQ(kavrel3PagerLockstate(p), PAGER_STATE_UNLOCKED);
}

TEST_F(PagerTest, ClientAreaIsZeroedAndCallbacksRun) {
  Pager *p = nullptr;
  ASSERT_EQ(kavrel3PagerOpen(kavrel3OsDefaultVfs(), &p, db.c_str(), 13, 0, kMainDb), KAVREL_OK);
  open_.push_back(p);
  static int releases, reloads;
  releases = reloads = 0;
  kavrel3PagerSetDestructor(p, [](PagerPage *, int size) {
    EXPECT_EQ(size, kPage);
    releases++;
  });
  kavrel3PagerSetReiniter(p, [](PagerPage *, int) { reloads++; });
  ASSERT_EQ(commit(p, {1, 2}, 1), KAVREL_OK);
  PagerPage *pg1, *pg2;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerAcquire(p, 2, &pg2, 0), KAVREL_OK);
  auto *extra = static_cast<unsigned char *>(kavrel3PagerGetExtra(pg2));
  std::memset(extra, 0xab, 16);  // 13 rounded up to 16
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerWrite(pg2), KAVREL_OK);
  static_cast<unsigned char *>(kavrel3PagerGetData(pg2))[100] ^= 0xff;
  releases = 0;
  kavrel3PagerUnref(pg2);
  EXPECT_EQ(releases, 1);
  ASSERT_EQ(kavrel3PagerRollback(p), KAVREL_OK);
  EXPECT_EQ(reloads, 1);  // page 2 was cached and got its old content back
  PagerPage *pg3;
  ASSERT_EQ(kavrel3PagerAcquire(p, 3, &pg3, 0), KAVREL_OK);
  auto *fresh = static_cast<unsigned char *>(kavrel3PagerGetExtra(pg3));
  EXPECT_EQ(std::vector<unsigned char>(fresh, fresh + 16), std::vector<unsigned char>(16, 0));
  kavrel3PagerUnref(pg3);
  kavrel3PagerUnref(pg1);
  EXPECT_EQ(readStamp(p, 2), 1);
}

TEST_F(PagerTest, PageSizeChangesOnlyWithNoPageReferenced) {
  Pager *p = openPager(db);
  PagerPage *pg;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg, 0), KAVREL_OK);
  u16 size = 4096;
  EXPECT_EQ(kavrel3PagerSetPagesize(p, &size), KAVREL_OK);
  EXPECT_EQ(size, kPage);
  kavrel3PagerUnref(pg);
  size = 4096;
  EXPECT_EQ(kavrel3PagerSetPagesize(p, &size), KAVREL_OK);
  EXPECT_EQ(size, 4096);
  size = 0;  // query
  EXPECT_EQ(kavrel3PagerSetPagesize(p, &size), KAVREL_OK);
  EXPECT_EQ(size, 4096);
}

TEST_F(PagerTest, CacheSeesAnotherConnectionsCommitAndIsKeptOtherwise) {
  TestVfs tv("pg-version");
  Pager *a = openPager(db, tv.vfs());
  Pager *b = openPager(db, tv.vfs());
  ASSERT_EQ(commit(a, {1, 2, 3}, 1), KAVREL_OK);
  EXPECT_EQ(readStamp(a, 2), 1);  // cached in a, lock released after
  // Nothing changed: re-validating costs one 16-byte read, not a page read.
  tv.resetCounters();
  EXPECT_EQ(readStamp(a, 2), 1);
  EXPECT_EQ(tv.count(db.c_str(), VfsOp::Read), 1);
  ASSERT_EQ(commit(b, {2}, 2), KAVREL_OK);
  EXPECT_EQ(readStamp(a, 2), 2);
  EXPECT_EQ(readStamp(a, 3), 1);
}

TEST_F(PagerTest, InMemoryDatabaseNeverTouchesAFile) {
  TestVfs tv("pg-mem");
  Pager *p = nullptr;
  ASSERT_EQ(kavrel3PagerOpen(tv.vfs(), &p, ":memory:", 0, 0, kMainDb), KAVREL_OK);
  open_.push_back(p);
  EXPECT_STREQ(kavrel3PagerFilename(p), "");
  ASSERT_EQ(commit(p, {1, 2, 3}, 1), KAVREL_OK);
  // A rolled-back transaction and a rolled-back statement.
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 2, 2), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerStmtBegin(p), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 2, 3), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 3, 3), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 7, 3), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerStmtRollback(p), KAVREL_OK);
  EXPECT_EQ(readStamp(p, 2), 2);
  EXPECT_EQ(readStamp(p, 3), 1);
  EXPECT_EQ(kavrel3PagerPagecount(p), 3);
  ASSERT_EQ(kavrel3PagerRollback(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  EXPECT_EQ(readStamp(p, 2), 1);
  ASSERT_EQ(commit(p, {3}, 4), KAVREL_OK);
  EXPECT_EQ(readStamp(p, 3), 4);
  EXPECT_EQ(tv.count(nullptr, VfsOp::Open), 0);
  EXPECT_EQ(tv.count(nullptr, VfsOp::Write), 0);
}

// ---- Write transactions --------------------------------------------------------------

TEST_F(PagerTest, ChangeCounterGrowsByOnePerChangingTransaction) {
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2}, 1), KAVREL_OK);
  EXPECT_EQ(changeCounter(p), 1u);
  ASSERT_EQ(commit(p, {2}, 2), KAVREL_OK);
  ASSERT_EQ(commit(p, {3, 2}, 3), KAVREL_OK);
  EXPECT_EQ(changeCounter(p), 3u);
  ASSERT_EQ(commit(p, {}, 4), KAVREL_OK);  // changed nothing
  EXPECT_EQ(changeCounter(p), 3u);
  EXPECT_FALSE(fileExists(journal));
  EXPECT_EQ(fileSize(db), 3 * kPage);
}

TEST_F(PagerTest, RollbackRestoresEvenAfterTheCacheSpilled) {
  Pager *p = openPager(db);
  std::vector<uint32_t> all;
  for (uint32_t n = 1; n <= 40; n++) all.push_back(n);
  ASSERT_EQ(commit(p, all, 1), KAVREL_OK);
  kavrel3PagerSetCachesize(p, 10);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  for (uint32_t n = 41; n <= 50; n++) ASSERT_EQ(stampPage(p, n, 2), KAVREL_OK);
  for (uint32_t n = 2; n <= 40; n++) ASSERT_EQ(stampPage(p, n, 2), KAVREL_OK);
  EXPECT_GE(kavrel3PagerLockstate(p), PAGER_STATE_EXCLUSIVE);  // spilled
  EXPECT_GT(fileSize(db), 40 * kPage);
  ASSERT_EQ(kavrel3PagerRollback(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  EXPECT_EQ(fileSize(db), 40 * kPage);
  EXPECT_FALSE(fileExists(journal));
  closePager(p);
  EXPECT_EQ(stampsOf(db, 40), std::vector<long>(40, 1));
}

// Turning syncs off in the middle of a transaction whose changed pages all
// wait for a journal sync: the next spill may write them at once.
TEST_F(PagerTest, SyncsTurnedOffMidTransactionStillSpill) {
  Pager *p = openPager(db);
  std::vector<uint32_t> all;
  for (uint32_t n = 1; n <= 30; n++) all.push_back(n);
  ASSERT_EQ(commit(p, all, 1), KAVREL_OK);
  kavrel3PagerSetCachesize(p, 10);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  for (uint32_t n = 2; n <= 30; n++) ASSERT_EQ(stampPage(p, n, 2), KAVREL_OK);
  kavrel3PagerSetSafetyLevel(p, 1, 0);
  for (uint32_t n = 31; n <= 35; n++) ASSERT_EQ(stampPage(p, n, 2), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerLockstate(p), PAGER_STATE_EXCLUSIVE);  // spilled
  ASSERT_EQ(kavrel3PagerRollback(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  closePager(p);
  EXPECT_EQ(stampsOf(db, 30), std::vector<long>(30, 1));
}

TEST_F(PagerTest, StatementRollbackRestoresTheStatementStart) {
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2, 3, 4}, 1), KAVREL_OK);
  kavrel3PagerSetCachesize(p, 10);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 2, 2), KAVREL_OK);  // before the statement
  ASSERT_EQ(kavrel3PagerStmtBegin(p), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 2, 3), KAVREL_OK);  // again inside it
  ASSERT_EQ(stampPage(p, 3, 3), KAVREL_OK);  // first time inside it
  // Enough new pages to spill the cache while the statement is open.
  for (uint32_t n = 5; n <= 30; n++) ASSERT_EQ(stampPage(p, n, 3), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerStmtRollback(p), KAVREL_OK);
  EXPECT_EQ(readStamp(p, 2), 2);
  EXPECT_EQ(readStamp(p, 3), 1);
  EXPECT_EQ(kavrel3PagerPagecount(p), 4);
  // The transaction goes on and commits its own change.
  ASSERT_EQ(kavrel3PagerStmtBegin(p), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 4, 4), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerStmtCommit(p), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  closePager(p);
  EXPECT_EQ(stampsOf(db, 4), (std::vector<long>{1, 2, 1, 4}));
  EXPECT_EQ(fileSize(db), 4 * kPage);
}

TEST_F(PagerTest, StatementBegunBeforeTheJournalOfATemporaryDatabase) {
  Pager *p = nullptr;
  ASSERT_EQ(kavrel3PagerOpen(kavrel3OsDefaultVfs(), &p, nullptr, 0, 0, KAVREL_OPEN_TEMP_DB),
            KAVREL_OK);
  open_.push_back(p);
  EXPECT_EQ(kavrel3PagerLockingMode(p, PAGER_LOCKINGMODE_NORMAL), PAGER_LOCKINGMODE_EXCLUSIVE);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerStmtBegin(p),
            KAVREL_OK);                      // pending: a temporary file opens its journal late
  ASSERT_EQ(stampPage(p, 1, 1), KAVREL_OK);  // opens the journal, which begins the statement
  ASSERT_EQ(stampPage(p, 2, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerStmtRollback(p), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerPagecount(p), 0);  // the statement began with no pages
  ASSERT_EQ(stampPage(p, 1, 2), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 2, 2), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerStmtBegin(p), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 2, 3), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerStmtRollback(p), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  EXPECT_EQ(readStamp(p, 2), 2);
  EXPECT_EQ(readStamp(p, 1), 2);
}

TEST_F(PagerTest, TruncationAtCommitIsJournaledAndUndoable) {
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2, 3, 4, 5, 6}, 1), KAVREL_OK);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 2, 2), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 3, 0), KAVREL_OK);
  EXPECT_EQ(fileSize(db), 3 * kPage);
  // Pages 4..6 went to the journal before the file was cut.
  ASSERT_EQ(kavrel3PagerRollback(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  closePager(p);
  EXPECT_EQ(stampsOf(db, 6), std::vector<long>(6, 1));
  p = openPager(db);
  ASSERT_EQ(commit(p, {2}, 3, 3), KAVREL_OK);
  closePager(p);
  EXPECT_EQ(fileSize(db), 3 * kPage);
  EXPECT_EQ(stampsOf(db, 3), (std::vector<long>{1, 3, 1}));
}

TEST_F(PagerTest, MovedPageKeepsItsContentUnderItsNewNumber) {
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2, 3, 4}, 1), KAVREL_OK);
  ASSERT_EQ(commit(p, {3}, 2), KAVREL_OK);
  PagerPage *pg1, *pg3;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerAcquire(p, 4, &pg3, 0), KAVREL_OK);  // cache page 4 first
  kavrel3PagerUnref(pg3);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerAcquire(p, 3, &pg3, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerWrite(pg3), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerMovepage(p, pg3, 4), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerPagenumber(pg3), 4u);
  // The moved page still says "page 3": rewrite its number as the B-tree
  // would when it relocates a page.
  put32(static_cast<unsigned char *>(kavrel3PagerGetData(pg3)), 4);
  kavrel3PagerUnref(pg3);
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  closePager(p);
  auto bytes = readFile(db);
  ASSERT_EQ(bytes.size(), size_t(4 * kPage));
  EXPECT_EQ(get32(&bytes[3 * kPage]), 4u);
  EXPECT_EQ(get32(&bytes[3 * kPage + 4]), 2u);  // page 3's content from txn 2
}

// An in-memory database keeps its undo copies with the page records, so a
// rollback after a move must put each old content back under its old number.
TEST_F(PagerTest, InMemoryRollbackUndoesAMove) {
  for (bool inStatement : {false, true}) {
    SCOPED_TRACE(inStatement ? "statement rollback" : "transaction rollback");
    Pager *p = nullptr;
    ASSERT_EQ(kavrel3PagerOpen(kavrel3OsDefaultVfs(), &p, ":memory:", 0, 0, kMainDb), KAVREL_OK);
    open_.push_back(p);
    ASSERT_EQ(commit(p, {1, 2, 3, 4}, 1), KAVREL_OK);
    PagerPage *pg1, *pg4;
    ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
    ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
    ASSERT_EQ(stampPage(p, 3, 2), KAVREL_OK);
    if (inStatement) {
      ASSERT_EQ(kavrel3PagerStmtBegin(p), KAVREL_OK);
    }
    ASSERT_EQ(kavrel3PagerAcquire(p, 4, &pg4, 0), KAVREL_OK);
    ASSERT_EQ(kavrel3PagerWrite(pg4), KAVREL_OK);
    ASSERT_EQ(kavrel3PagerMovepage(p, pg4, 2), KAVREL_OK);
    ASSERT_EQ(kavrel3PagerMovepage(p, pg4, 3), KAVREL_OK);
    EXPECT_EQ(get32(static_cast<unsigned char *>(kavrel3PagerGetData(pg4))), 4u);
    kavrel3PagerUnref(pg4);
    if (inStatement) {
      ASSERT_EQ(kavrel3PagerStmtRollback(p), KAVREL_OK);
      ASSERT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_OK);
      ASSERT_EQ(kavrel3PagerCommitPhaseTwo(p), KAVREL_OK);
    } else {
      ASSERT_EQ(kavrel3PagerRollback(p), KAVREL_OK);
    }
    kavrel3PagerUnref(pg1);
    std::vector<long> got;
    for (uint32_t n = 1; n <= 4; n++) got.push_back(readStamp(p, n));
    EXPECT_EQ(got, (std::vector<long>{1, 1, inStatement ? 2 : 1, 1}));
  }
}

TEST_F(PagerTest, DontWriteAndDontRollbackSaveTheirIo) {
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2, 3, 4}, 1), KAVREL_OK);
  PagerPage *pg1, *pg2, *pg3;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  long long header = fileSize(journal);
  // Page 3 is a free page about to be reused: no journal record for it.
  ASSERT_EQ(kavrel3PagerAcquire(p, 3, &pg3, 1), KAVREL_OK);
  kavrel3PagerDontRollback(pg3);
  ASSERT_EQ(kavrel3PagerWrite(pg3), KAVREL_OK);
  fillPage(static_cast<unsigned char *>(kavrel3PagerGetData(pg3)), kPage, 3, 2);
  kavrel3PagerUnref(pg3);
  EXPECT_EQ(fileSize(journal), header);
  // Page 2 changes and then becomes free: it is not written.
  ASSERT_EQ(kavrel3PagerAcquire(p, 2, &pg2, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerWrite(pg2), KAVREL_OK);
  fillPage(static_cast<unsigned char *>(kavrel3PagerGetData(pg2)), kPage, 2, 2);
  kavrel3PagerDontWrite(pg2);
  kavrel3PagerUnref(pg2);
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  closePager(p);
  EXPECT_EQ(stampsOf(db, 4), (std::vector<long>{1, 1, 2, 1}));
}

TEST_F(PagerTest, SectorsLargerThanPagesAreJournaledWhole) {
  HookVfs hook(kavrel3OsDefaultVfs());
  Pager *p = openPager(db, hook.vfs());
  u16 size = kPage;
  ASSERT_EQ(kavrel3PagerSetPagesize(p, &size), KAVREL_OK);  // the 4096 sector raised the default
  ASSERT_EQ(commit(p, {1, 2, 3, 4, 5, 6, 7, 8}, 1), KAVREL_OK);
  hook.sectorSize = 4096;
  closePager(p);
  p = openPager(db, hook.vfs());
  ASSERT_EQ(kavrel3PagerSetPagesize(p, &size), KAVREL_OK);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 6, 2), KAVREL_OK);  // sector of pages 5..8
  // One 4096-byte header and four page records.
  EXPECT_EQ(fileSize(journal), 4096 + 4 * (kPage + 8));
  // A snapshot of the files now is what a crash leaves: pages 5..8 all
  // come back from it.
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_OK);
  std::string copy = dir.file("copy.db");
  writeFile(copy, readFile(db));
  writeFile(copy + "-journal", readFile(journal));
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  closePager(p);
  EXPECT_EQ(stampsOf(copy, 8), std::vector<long>(8, 1));
  EXPECT_EQ(stampsOf(db, 8), (std::vector<long>{1, 1, 1, 1, 1, 2, 1, 1}));
}

// ---- Safety levels ---------------------------------------------------------------------

TEST_F(PagerTest, SyncsPerTransactionAtEachSafetyLevel) {
  struct Case {
    int level;
    int journalSyncs;
    int dbSyncs;
  } cases[] = {{1, 0, 0}, {2, 1, 1}, {3, 2, 1}};
  TestVfs tv("pg-syncs");
  Pager *p = openPager(db, tv.vfs());
  ASSERT_EQ(commit(p, {1, 2, 3}, 1), KAVREL_OK);
  uint32_t txn = 2;
  for (auto c : cases) {
    kavrel3PagerSetSafetyLevel(p, c.level, 0);
    tv.resetCounters();
    ASSERT_EQ(commit(p, {2, 3}, txn++), KAVREL_OK);
    EXPECT_EQ(tv.count(journal.c_str(), VfsOp::Sync), c.journalSyncs) << "level " << c.level;
    EXPECT_EQ(tv.count(db.c_str(), VfsOp::Sync), c.dbSyncs) << "level " << c.level;
  }
}

// ---- Hot and damaged journals ------------------------------------------------------------

// Builds a journal by hand: one header and records, with knobs for damage.
struct JournalSpec {
  uint32_t magicFlip = 0;    // xor into the first magic byte
  uint32_t recordCount = 0;  // written into the header
  bool countToEnd = false;   // 0xffffffff instead
  uint32_t dbSize = 4;       // page count before the transaction
  uint32_t sector = 512;
  uint32_t pageSize = kPage;
  std::vector<std::pair<uint32_t, uint32_t>> records;  // (pgno, txn stamp)
  int badChecksumAt = -1;                              // record index with a wrong checksum
  long long cutAt = -1;                                // truncate the file to this size
  std::string master;                                  // master-journal name to append
};

std::vector<unsigned char> buildJournal(const JournalSpec &s) {
  std::vector<unsigned char> j(s.sector, 0);
  static const unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::memcpy(j.data(), magic, 8);
  j[0] ^= static_cast<unsigned char>(s.magicFlip);
  const uint32_t seed = 0x1234567u;
  put32(&j[8], s.countToEnd ? 0xffffffffu : s.recordCount);
  put32(&j[12], seed);
  put32(&j[16], s.dbSize);
  put32(&j[20], s.sector);
  put32(&j[24], s.pageSize);
  int page = static_cast<int>(s.pageSize);
  for (size_t i = 0; i < s.records.size(); i++) {
    std::vector<unsigned char> rec(static_cast<size_t>(page) + 8);
    put32(rec.data(), s.records[i].first);
    fillPage(&rec[4], page, s.records[i].first, s.records[i].second);
    uint32_t ck = seed;
    for (int k = page - 200; k > 0; k -= 200) ck += rec[4 + k];
    if (static_cast<int>(i) == s.badChecksumAt) ck++;
    put32(&rec[4 + page], ck);
    j.insert(j.end(), rec.begin(), rec.end());
  }
  if (!s.master.empty()) {
    std::vector<unsigned char> m(4);
    put32(m.data(), static_cast<uint32_t>(LOCK_PENDING_BYTE / page + 1));
    m.insert(m.end(), s.master.begin(), s.master.end());
    unsigned char t[8];
    put32(t, static_cast<uint32_t>(s.master.size()));
    uint32_t sum = 0;
    for (char c : s.master)
      sum += static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(c)));
    put32(t + 4, sum);
    m.insert(m.end(), t, t + 8);
    m.insert(m.end(), magic, magic + 8);
    j.insert(j.end(), m.begin(), m.end());
  }
  if (s.cutAt >= 0) j.resize(static_cast<size_t>(s.cutAt));
  return j;
}

// A database of 5 pages stamped 1 and a journal whose records carry stamp 0.
TEST_F(PagerTest, DamagedJournalsAreReplayedUpToTheDamage) {
  const long rec = kPage + 8;
  struct Case {
    const char *what;
    JournalSpec spec;
    std::vector<long> stamps;  // of pages 1..5 after recovery, 0 for "gone"
    int pages;
  };
  auto recs = [] { return std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}, {3, 0}, {4, 0}}; };
  std::vector<Case> cases;
  {
    JournalSpec s;
    s.recordCount = 3;
    s.records = recs();
    cases.push_back({"whole journal", s, {1, 0, 0, 0}, 4});
  }
  {
    JournalSpec s;
    s.countToEnd = true;
    s.records = recs();
    cases.push_back({"count to the end", s, {1, 0, 0, 0}, 4});
  }
  {
    JournalSpec s;
    s.recordCount = 3;
    s.records = recs();
    s.magicFlip = 1;
    cases.push_back({"wrong magic", s, {1, 1, 1, 1, 1}, 5});
  }
  {
    JournalSpec s;
    s.recordCount = 3;
    s.records = recs();
    s.badChecksumAt = 1;
    cases.push_back({"bad checksum", s, {1, 0, 1, 1}, 4});
  }
  {
    JournalSpec s;
    s.recordCount = 3;
    s.records = recs();
    s.cutAt = 512 + 2 * rec + 300;
    cases.push_back({"cut inside a record", s, {1, 0, 0, 1}, 4});
  }
  {
    JournalSpec s;
    s.recordCount = 0;  // never synced: only the size is restored
    s.records = recs();
    cases.push_back({"count still zero", s, {1, 1, 1, 1}, 4});
  }
  {
    JournalSpec s;
    s.recordCount = 3;
    s.records = recs();
    s.pageSize = 70000;  // not a page size: ours stays and the records fit it
    cases.push_back({"page size out of range", s, {1, 0, 0, 0}, 4});
  }
  {
    JournalSpec s;
    s.recordCount = 3;
    s.records = recs();
    s.sector = 3000;  // not a sector size
    cases.push_back({"sector size out of range", s, {1, 1, 1, 1, 1}, 5});
  }
  {
    JournalSpec s;
    s.recordCount = 3;
    s.records = recs();
    s.master = dir.file("no-such-master");
    cases.push_back({"master journal gone: committed", s, {1, 1, 1, 1, 1}, 5});
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(db.c_str());
    Pager *p = openPager(db);
    ASSERT_EQ(commit(p, {1, 2, 3, 4, 5}, 1), KAVREL_OK);
    closePager(p);
    // The page-size case: the records are 1024 bytes although the header
    // claims another size.
    JournalSpec s = c.spec;
    if (s.pageSize == 70000) {
      s.pageSize = kPage;
      auto j = buildJournal(s);
      put32(&j[24], 70000);
      writeFile(journal, j);
    } else {
      writeFile(journal, buildJournal(s));
    }
    std::vector<long> got = stampsOf(db, c.pages);
    std::vector<long> want = c.stamps;
    EXPECT_EQ(got, want);
    EXPECT_EQ(fileSize(db), static_cast<long long>(c.pages) * kPage);
    EXPECT_FALSE(fileExists(journal));
  }
}

TEST_F(PagerTest, ZeroByteJournalAndJournalBesideEmptyDatabaseAreDeleted) {
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2}, 1), KAVREL_OK);
  closePager(p);
  writeFile(journal, {});
  EXPECT_EQ(stampsOf(db, 2), (std::vector<long>{1, 1}));
  EXPECT_FALSE(fileExists(journal));

  std::string empty = dir.file("empty.db");
  writeFile(empty, {});
  JournalSpec s;
  s.recordCount = 1;
  s.records = {{1, 0}};
  writeFile(empty + "-journal", buildJournal(s));
  p = openPager(empty);
  PagerPage *pg;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg, 0), KAVREL_OK);
  EXPECT_FALSE(fileExists(empty + "-journal"));
  EXPECT_EQ(fileSize(empty), 0);
  kavrel3PagerUnref(pg);
}

// A reader that recovers a hot journal must not trust its cache: the
// journal's copy of page 1 makes the version bytes match again even when
// other cached pages are older than the last commit.
TEST_F(PagerTest, RecoveringAHotJournalDropsACacheOlderThanTheFile) {
  Pager *a = openPager(db);
  Pager *b = openPager(db);
  ASSERT_EQ(commit(a, {1, 2, 3}, 1), KAVREL_OK);
  EXPECT_EQ(readStamp(a, 3), 1);  // a caches pages 1 and 3, then lets go
  ASSERT_EQ(commit(b, {3}, 2), KAVREL_OK);
  // b's next transaction (pages 1 and 2) dies after writing the file.
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(b, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(stampPage(b, 2, 3), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(b, nullptr, 0, 0), KAVREL_OK);
  auto crashedDb = readFile(db), crashedJournal = readFile(journal);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(b), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  closePager(b);
  writeFile(db, crashedDb);
  writeFile(journal, crashedJournal);

  EXPECT_EQ(readStamp(a, 2), 1);  // recovered
  EXPECT_FALSE(fileExists(journal));
  EXPECT_EQ(readStamp(a, 3), 2);  // b's commit, not a's old cache
  EXPECT_EQ(changeCounter(a), 2u);
}

TEST_F(PagerTest, JournalOfAnActiveWriterIsNotHot) {
  Pager *writer = openPager(db);
  Pager *reader = openPager(db);
  ASSERT_EQ(commit(writer, {1, 2, 3}, 1), KAVREL_OK);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(writer, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(stampPage(writer, 2, 2), KAVREL_OK);
  ASSERT_TRUE(fileExists(journal));
  EXPECT_EQ(readStamp(reader, 2), 1);  // reads the file, leaves the journal
  EXPECT_TRUE(fileExists(journal));
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(writer, nullptr, 0, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(writer), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  EXPECT_EQ(readStamp(reader, 2), 2);
}

TEST_F(PagerTest, AppendOnlyTransactionJournalsNoPagesAndCrashTruncates) {
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2}, 1), KAVREL_OK);
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  for (uint32_t n = 3; n <= 6; n++) ASSERT_EQ(stampPage(p, n, 2), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_OK);
  // Only page 1 (the change counter) has a record.
  EXPECT_EQ(fileSize(journal), 512 + (kPage + 8));
  std::string copy = dir.file("copy.db");
  writeFile(copy, readFile(db));
  writeFile(copy + "-journal", readFile(journal));
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(p), KAVREL_OK);
  kavrel3PagerUnref(pg1);
  EXPECT_EQ(fileSize(copy), 6 * kPage);
  EXPECT_EQ(stampsOf(copy, 2), (std::vector<long>{1, 1}));
  EXPECT_EQ(fileSize(copy), 2 * kPage);
}

TEST_F(PagerTest, RecoveryAppliesTheJournalsPageSize) {
  // A database of 4096-byte pages whose journal holds the old pages.
  const int big = 4096;
  std::vector<unsigned char> file(3 * big);
  for (uint32_t n = 1; n <= 3; n++) fillPage(&file[(n - 1) * big], big, n, 1);
  writeFile(db, file);
  JournalSpec s;
  s.pageSize = big;
  s.recordCount = 2;
  s.dbSize = 3;
  s.records = {{2, 0}, {3, 0}};
  writeFile(journal, buildJournal(s));
  Pager *p = openPager(db);  // still assumes 1024
  PagerPage *pg;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg, 0), KAVREL_OK);
  kavrel3PagerUnref(pg);
  closePager(p);
  EXPECT_FALSE(fileExists(journal));
  auto bytes = readFile(db);
  ASSERT_EQ(bytes.size(), size_t(3 * big));
  EXPECT_EQ(pageStamp(&bytes[1 * big], big, 2), 0);
  EXPECT_EQ(pageStamp(&bytes[2 * big], big, 3), 0);
}

TEST_F(PagerTest, MasterJournalIsDeletedWithItsLastChild) {
  std::string db2 = dir.file("two.db");
  std::string master = dir.file("test.db-mj01234567");
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2}, 1), KAVREL_OK);
  closePager(p);
  p = openPager(db2);
  ASSERT_EQ(commit(p, {1, 2}, 1), KAVREL_OK);
  closePager(p);
  std::string names = journal + '\0' + db2 + "-journal" + '\0';
  writeFile(master, std::vector<unsigned char>(names.begin(), names.end()));
  JournalSpec s;
  s.recordCount = 1;
  s.dbSize = 2;
  s.records = {{2, 0}};
  s.master = master;
  writeFile(journal, buildJournal(s));
  writeFile(db2 + "-journal", buildJournal(s));
  // The master exists: the transaction did not commit; roll back both.
  EXPECT_EQ(stampsOf(db, 2), (std::vector<long>{1, 0}));
  EXPECT_TRUE(fileExists(master));  // the other child still names it
  EXPECT_EQ(stampsOf(db2, 2), (std::vector<long>{1, 0}));
  EXPECT_FALSE(fileExists(master));
}

// ---- Locking between pagers ----------------------------------------------------------------

TEST_F(PagerTest, ReadersShareAndAWriterWaitsForThemThroughTheBusyHandler) {
  Pager *w = openPager(db);
  Pager *r = openPager(db);
  ASSERT_EQ(commit(w, {1, 2, 3}, 1), KAVREL_OK);
  Busy busy;
  busy.giveUpAfter = 3;
  kavrel3PagerSetBusyhandler(w, &busy.record);

  PagerPage *rp, *wp;
  ASSERT_EQ(kavrel3PagerAcquire(r, 2, &rp, 0), KAVREL_OK);  // reader holds SHARED
  ASSERT_EQ(kavrel3PagerAcquire(w, 1, &wp, 0), KAVREL_OK);  // readers share
  ASSERT_EQ(kavrel3PagerBegin(wp, 0), KAVREL_OK);
  ASSERT_EQ(stampPage(w, 2, 2), KAVREL_OK);
  ASSERT_EQ(stampPage(w, 3, 2), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerCommitPhaseOne(w, nullptr, 0, 0), KAVREL_BUSY);
  EXPECT_EQ(busy.calls, 4);  // three retries granted, the fourth declined

  // The waiting writer holds PENDING: a new reader is kept out.
  Pager *late = openPager(db);
  PagerPage *lp;
  EXPECT_EQ(kavrel3PagerAcquire(late, 2, &lp, 0), KAVREL_BUSY);
  // The old reader still sees the old content, never half of the new.
  EXPECT_EQ(pageStamp(static_cast<unsigned char *>(kavrel3PagerGetData(rp)), kPage, 2), 1);
  PagerPage *rp3;
  ASSERT_EQ(kavrel3PagerAcquire(r, 3, &rp3, 0), KAVREL_OK);
  EXPECT_EQ(pageStamp(static_cast<unsigned char *>(kavrel3PagerGetData(rp3)), kPage, 3), 1);
  kavrel3PagerUnref(rp3);

  // Now the reader finishes while the writer's busy handler waits.
  busy.calls = 0;
  busy.onCall = [&] {
    if (rp) {
      kavrel3PagerUnref(rp);
      rp = nullptr;
    }
  };
  EXPECT_EQ(kavrel3PagerCommitPhaseOne(w, nullptr, 0, 0), KAVREL_OK);
  EXPECT_EQ(busy.calls, 1);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(w), KAVREL_OK);
  kavrel3PagerUnref(wp);
  EXPECT_EQ(readStamp(late, 2), 2);
  EXPECT_EQ(readStamp(r, 3), 2);
}

TEST_F(PagerTest, SecondWriterGetsBusyAtOnce) {
  Pager *a = openPager(db);
  Pager *b = openPager(db);
  ASSERT_EQ(commit(a, {1, 2}, 1), KAVREL_OK);
  Busy busy;
  busy.giveUpAfter = 100;
  kavrel3PagerSetBusyhandler(b, &busy.record);
  PagerPage *ap, *bp;
  ASSERT_EQ(kavrel3PagerAcquire(a, 1, &ap, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(ap, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerAcquire(b, 1, &bp, 0), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerBegin(bp, 0), KAVREL_BUSY);
  EXPECT_EQ(busy.calls, 0);  // RESERVED is asked once, without the handler
  kavrel3PagerUnref(bp);
  ASSERT_EQ(kavrel3PagerRollback(a), KAVREL_OK);
  kavrel3PagerUnref(ap);
}

TEST_F(PagerTest, ExclusiveLockingModeKeepsTheLockAndTheJournal) {
  Pager *a = openPager(db);
  Pager *b = openPager(db);
  ASSERT_EQ(commit(a, {1, 2}, 1), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerLockingMode(a, PAGER_LOCKINGMODE_EXCLUSIVE), PAGER_LOCKINGMODE_EXCLUSIVE);
  EXPECT_EQ(kavrel3PagerLockingMode(a, PAGER_LOCKINGMODE_QUERY), PAGER_LOCKINGMODE_EXCLUSIVE);
  ASSERT_EQ(commit(a, {2}, 2), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerLockstate(a), PAGER_STATE_EXCLUSIVE);
  EXPECT_TRUE(fileExists(journal));
  EXPECT_EQ(fileSize(journal), 0);
  ASSERT_EQ(commit(a, {2}, 3), KAVREL_OK);
  PagerPage *bp;
  EXPECT_EQ(kavrel3PagerAcquire(b, 1, &bp, 0), KAVREL_BUSY);
  kavrel3PagerLockingMode(a, PAGER_LOCKINGMODE_NORMAL);
  EXPECT_EQ(readStamp(a, 2), 3);  // the last reference lets the lock go
  EXPECT_EQ(kavrel3PagerLockstate(a), PAGER_STATE_UNLOCKED);
  EXPECT_FALSE(fileExists(journal));
  EXPECT_EQ(readStamp(b, 2), 3);
}

TEST_F(PagerTest, SpillThatCannotLockKeepsThePageAndReportsBlocked) {
  Pager *w = openPager(db);
  Pager *r = openPager(db);
  std::vector<uint32_t> all;
  for (uint32_t n = 1; n <= 30; n++) all.push_back(n);
  ASSERT_EQ(commit(r, all, 1), KAVREL_OK);
  kavrel3PagerSetCachesize(w, 10);  // w caches nothing yet: its pages must be recycled
  PagerPage *rp, *wp;
  ASSERT_EQ(kavrel3PagerAcquire(r, 2, &rp, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerAcquire(w, 1, &wp, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(wp, 0), KAVREL_OK);
  uint32_t n = 2;
  int rc = KAVREL_OK;
  for (; n <= 30 && rc == KAVREL_OK; n++) rc = stampPage(w, n, 2);
  n--;
  // The reader's lock stops the spill: nothing was written or lost.
  EXPECT_EQ(rc, KAVREL_IOERR_BLOCKED);
  EXPECT_EQ(pageStamp(static_cast<unsigned char *>(kavrel3PagerGetData(rp)), kPage, 2), 1);
  kavrel3PagerUnref(rp);
  for (; n <= 30; n++) ASSERT_EQ(stampPage(w, n, 2), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseOne(w, nullptr, 0, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerCommitPhaseTwo(w), KAVREL_OK);
  kavrel3PagerUnref(wp);
  std::vector<long> want(30, 2);
  want[0] = 1;
  EXPECT_EQ(stampsOf(db, 30), want);
}

TEST_F(PagerTest, ReadOnlyFileRefusesWrites) {
  Pager *p = openPager(db);
  ASSERT_EQ(commit(p, {1, 2}, 1), KAVREL_OK);
  closePager(p);
  Pager *ro = nullptr;
  ASSERT_EQ(kavrel3PagerOpen(kavrel3OsDefaultVfs(), &ro, db.c_str(), 0, 0,
                             KAVREL_OPEN_READONLY | KAVREL_OPEN_MAIN_DB),
            KAVREL_OK);
  open_.push_back(ro);
  EXPECT_TRUE(kavrel3PagerIsreadonly(ro));
  PagerPage *pg;
  ASSERT_EQ(kavrel3PagerAcquire(ro, 2, &pg, 0), KAVREL_OK);
  EXPECT_EQ(kavrel3PagerWrite(pg), KAVREL_PERM);
  kavrel3PagerUnref(pg);
  EXPECT_EQ(readStamp(ro, 2), 1);
}

TEST_F(PagerTest, WithoutAJournalRollbackStillDropsCachedChanges) {
  Pager *p = openPager(db, nullptr, PAGER_FLAG_NO_JOURNAL);
  ASSERT_EQ(commit(p, {1, 2, 3}, 1), KAVREL_OK);
  EXPECT_FALSE(fileExists(journal));
  PagerPage *pg1;
  ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
  ASSERT_EQ(stampPage(p, 2, 2), KAVREL_OK);
  EXPECT_FALSE(fileExists(journal));
  ASSERT_EQ(kavrel3PagerRollback(p), KAVREL_OK);
  EXPECT_EQ(readStamp(p, 2), 1);
  kavrel3PagerUnref(pg1);
}

// A failed database write is sticky: writes and reads fail with it until
// the last page is let go (in exclusive locking mode: until the next read
// with no page held); then the journal left behind restores the file.
TEST_F(PagerTest, ErrorStaysUntilTheLockGoes) {
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive locking" : "normal locking");
    std::remove(db.c_str());
    TestVfs tv("pg-sticky");
    Pager *p = openPager(db, tv.vfs());
    if (exclusive) kavrel3PagerLockingMode(p, PAGER_LOCKINGMODE_EXCLUSIVE);
    ASSERT_EQ(commit(p, {1, 2, 3, 4}, 1), KAVREL_OK);
    PagerPage *pg1, *pg4;
    ASSERT_EQ(kavrel3PagerAcquire(p, 1, &pg1, 0), KAVREL_OK);
    ASSERT_EQ(kavrel3PagerBegin(pg1, 0), KAVREL_OK);
    ASSERT_EQ(stampPage(p, 2, 2), KAVREL_OK);
    ASSERT_EQ(stampPage(p, 3, 2), KAVREL_OK);
    kavrel3test::VfsFault f;
    f.op = VfsOp::Write;
    f.nth = 2;  // the second page written to the database file
    f.fileKinds = KAVREL_OPEN_MAIN_DB;
    f.rc = KAVREL_IOERR_WRITE;
    tv.addFault(f);
    EXPECT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_IOERR_WRITE);
    tv.clearFaults();
    EXPECT_EQ(kavrel3PagerWrite(pg1), KAVREL_IOERR_WRITE);
    EXPECT_EQ(kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0), KAVREL_IOERR_WRITE);
    EXPECT_EQ(kavrel3PagerAcquire(p, 4, &pg4, 0), KAVREL_IOERR_WRITE);  // even a cached page
    EXPECT_EQ(kavrel3PagerLookup(p, 4), nullptr);
    EXPECT_EQ(kavrel3PagerCommitPhaseTwo(p), KAVREL_IOERR_WRITE);
    if (!exclusive) {
      EXPECT_EQ(kavrel3PagerRollback(p), KAVREL_IOERR_WRITE);
    }
    kavrel3PagerUnref(pg1);
    // With no page held the error is gone and the file is whole again.
    EXPECT_EQ(readStamp(p, 2), 1);
    EXPECT_EQ(readStamp(p, 3), 1);
    ASSERT_EQ(commit(p, {3}, 3), KAVREL_OK);
    closePager(p);
    EXPECT_EQ(stampsOf(db, 4), (std::vector<long>{1, 1, 3, 1}));
    EXPECT_FALSE(fileExists(journal));
  }
}

// ---- I/O errors
// ----------------------------------------------------------------------------------

// With the n-th call of each kind failing, a transaction either commits or
// reports the error; either way the file then holds one whole state, and
// the pager recovers once its lock is let go.
TEST_F(PagerTest, EveryFailingCallLeavesOneWholeState) {
  struct Kind {
    VfsOp op;
    const char *name;
  } kinds[] = {{VfsOp::Read, "read"},          {VfsOp::Write, "write"},
               {VfsOp::Sync, "sync"},          {VfsOp::Truncate, "truncate"},
               {VfsOp::FileSize, "file size"}, {VfsOp::Delete, "delete"},
               {VfsOp::Open, "open"}};
  for (auto kind : kinds) {
    int injected = 0;
    for (int nth = 1;; nth++) {
      SCOPED_TRACE(testing::Message() << kind.name << " call " << nth);
      std::remove(db.c_str());
      std::remove(journal.c_str());
      TestVfs tv("pg-ioerr");
      Pager *p = openPager(db, tv.vfs());
      kavrel3PagerSetCachesize(p, 10);
      std::vector<uint32_t> first;
      for (uint32_t n = 1; n <= 20; n++) first.push_back(n);
      ASSERT_EQ(commit(p, first, 1), KAVREL_OK);
      // The failing transaction: changes that spill, growth, a truncation.
      int fault = tv.failNth(kind.op, nth);
      std::vector<uint32_t> second;
      for (uint32_t n = 2; n <= 24; n += 2) second.push_back(n);
      int rc = commit(p, second, 2, kind.op == VfsOp::Truncate ? 18 : 0);
      bool hit = tv.faultHits(fault) > 0;
      tv.clearFaults();
      if (!hit) {
        EXPECT_EQ(rc, KAVREL_OK);
      }
      // Whatever happened, the next transaction works.
      EXPECT_EQ(commit(p, {3}, 3), KAVREL_OK);
      closePager(p);
      std::vector<long> got = stampsOf(db, 20);
      EXPECT_FALSE(fileExists(journal));
      const bool trunc = kind.op == VfsOp::Truncate;
      const bool secondCommitted = got[1] == 2;
      if (rc == KAVREL_OK) {
        EXPECT_TRUE(secondCommitted);
      }
      for (uint32_t n = 1; n <= 20; n++) {
        long want = (secondCommitted && n % 2 == 0) ? 2 : 1;
        if (secondCommitted && trunc && n > 18) want = -1;  // cut off
        if (n == 3) want = 3;
        EXPECT_EQ(got[n - 1], want) << "page " << n << " rc " << rc;
      }
      if (!hit) break;
      injected++;
      ASSERT_LT(nth, 1000) << "the transaction never stops making calls";
    }
    // Every kind of call is made by a write transaction.
    EXPECT_GT(injected, 0) << kind.name;
  }
}

// ---- Out of memory
// --------------------------------------------------------------------------------

TEST_F(PagerTest, OutOfMemoryDuringAWriteTransactionIsClean) {
  {
    Pager *p = openPager(db);
    ASSERT_EQ(commit(p, {1, 2, 3, 4}, 1), KAVREL_OK);
    closePager(p);
  }
  uint32_t txn = 1;
  kavrelRunWithOom([&] {
    Pager *p = nullptr;
    int rc = kavrel3PagerOpen(kavrel3OsDefaultVfs(), &p, db.c_str(), 8, 0, kMainDb);
    if (rc != KAVREL_OK) return rc;
    kavrel3PagerSetCachesize(p, 10);
    uint32_t next = txn + 1;
    std::vector<uint32_t> pages = {2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    PagerPage *pg1 = nullptr;
    rc = kavrel3PagerAcquire(p, 1, &pg1, 0);
    if (rc == KAVREL_OK) {
      rc = kavrel3PagerBegin(pg1, 0);
      if (rc == KAVREL_OK) rc = kavrel3PagerStmtBegin(p);
      for (uint32_t n : pages) {
        if (rc == KAVREL_OK) rc = stampPage(p, n, next);
      }
      if (rc == KAVREL_OK) rc = kavrel3PagerStmtCommit(p);
      if (rc == KAVREL_OK) rc = kavrel3PagerCommitPhaseOne(p, nullptr, 0, 0);
      if (rc == KAVREL_OK) rc = kavrel3PagerCommitPhaseTwo(p);
      if (rc != KAVREL_OK) kavrel3PagerRollback(p);
      kavrel3PagerUnref(pg1);
    }
    kavrel3PagerClose(p);
    if (rc == KAVREL_OK) txn = next;
    // The file holds exactly the last committed state (read raw: the
    // injector is armed for the engine's allocations).
    auto bytes = readFile(db);
    EXPECT_FALSE(fileExists(journal));
    EXPECT_EQ(bytes.size(), size_t((txn == 1 ? 4 : 14) * kPage));
    if (bytes.size() >= size_t(4 * kPage)) {
      EXPECT_EQ(pageStamp(&bytes[kPage], kPage, 2), long(txn));
      EXPECT_EQ(pageStamp(&bytes[2 * kPage], kPage, 3), long(txn));
      EXPECT_EQ(pageStamp(&bytes[3 * kPage], kPage, 4), 1);
    }
    return rc;
  });
}

}  // namespace
