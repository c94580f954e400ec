// Tests of database files as a whole: the header and its checks, new files,
// format settings, transactions and meta values, shared caches and table
// locks, and damaged files, failed reads and failed allocations, none of
// which may crash the engine or read outside a page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "btree/btree_testutil.h"
#include "os/testvfs.h"
#include "tests/support/oom_harness.h"
#include "vdbe/value.h"

using namespace btreetest;

namespace {

// For the tests that call kavrel3BtreeOpen directly with their own kavrel3 object, not through
// ScratchDb.
constexpr int kOpenFlags = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB;

// Opens a read cursor (write flag 0) inside the caller's buffer, so `mem` must outlive the cursor
// and must not be resized while it is open. *pCur is set before the open is tried, which lets
// callers pass it to kavrel3BtreeCloseCursor even when this returns an error.
int cursorOpen(Btree *p, Pgno root, std::vector<char> &mem, BtreeCursor **pCur,
               KeyInfo *ki = nullptr) {
  // The engine reports the cursor size only at run time, so a plain local BtreeCursor will not do;
  // assign() also clears what an earlier cursor left in a reused buffer.
  mem.assign(static_cast<size_t>(kavrel3BtreeCursorSize()), 0);
  *pCur = reinterpret_cast<BtreeCursor *>(mem.data());
  return kavrel3BtreeCursor(p, static_cast<int>(root), 0, ki, &kavrel3VdbeKeyCompare, *pCur);
}

// Everything a reader does with a tree: open, both walks reading every key
// and every payload byte, and a few seeks. Returns the distinct non-OK codes.
std::set<int> exercise(Btree *p, Pgno root, KeyInfo *ki = nullptr) {
  // A set, not the first error, so that a caller can demand exactly {KAVREL_CORRUPT} and notice
  // when a second kind of error turns up beside it.
  std::set<int> codes;
  // Records a failure and tells whether the call succeeded, so calls can be chained with && and
  // the run can go on after an error.
  auto note = [&](int rc) {
    if (rc != KAVREL_OK) codes.insert(rc);
    return rc == KAVREL_OK;
  };
  std::vector<char> mem;
  BtreeCursor *c;
  if (!note(cursorOpen(p, root, mem, &c, ki))) return codes;
  // Forward first, then backward. An error ends only the walk it occurs in; the other direction
  // and the seeks still run and add their codes.
  for (int forward = 1; forward >= 0; forward--) {
    int atEnd = 0;
    int steps = 0;
    if (!note(forward ? kavrel3BtreeFirst(c, &atEnd) : kavrel3BtreeLast(c, &atEnd))) continue;
    // The limit stops a walk that a damaged tree would send round in circles. A normal end leaves
    // steps at the number of rows (40 for a 40-row tree), while hitting the limit leaves it at
    // 100001, which fails the check after the loop.
    while (!atEnd && steps++ < 100000) {
      i64 nKey = 0;
      u32 nData = 0;
      // Sizes come first: the buffers below are allocated from them, so nothing is read when
      // either one cannot be decoded.
      if (note(kavrel3BtreeKeySize(c, &nKey)) && note(kavrel3BtreeDataSize(c, &nData))) {
        int avail;
        // The results are ignored. The calls are made because they too must cope with a damaged
        // cell.
        kavrel3BtreeKeyFetch(c, &avail);
        kavrel3BtreeDataFetch(c, &avail);
        Bytes buf(nData);
        note(kavrel3BtreeData(c, 0, nData, buf.data()));
        // In a table tree nKey is the integer key itself, not a length, so only index trees have
        // key bytes to read and may use it as a buffer size.
        if (!c->page->hasIntKeys && nKey > 0) {
          Bytes key(static_cast<size_t>(nKey));
          note(kavrel3BtreeKey(c, 0, static_cast<u32>(nKey), key.data()));
        }
      }
      if (!note(forward ? kavrel3BtreeNext(c, &atEnd) : kavrel3BtreePrevious(c, &atEnd))) break;
    }
    EXPECT_LT(steps, 100000) << "walk does not end";
  }
  // Against the even keys 2 to 80 of rowsWithChains(40): two keys before the first, 17 and 41 in
  // gaps, 40 an exact hit and 1000 past the end.
  for (i64 k : {-5, 1, 17, 40, 41, 1000}) {
    int res;
    if (ki) {
      // A one-field record, shorter than the two-field keys the index tests store, so the
      // comparison runs on a key prefix.
      Bytes rec = makeRecord({intField(k)});
      note(kavrel3BtreeMoveto(c, rec.data(), nullptr, static_cast<i64>(rec.size()), 0, &res));
    } else {
      // k & 1 passes 1 for odd keys and 0 for even ones, so both values of that argument get used.
      note(kavrel3BtreeMoveto(c, nullptr, nullptr, k, k & 1, &res));
    }
  }
  kavrel3BtreeCloseCursor(c);
  return codes;
}

// Keys are 2, 4, 6 and so on, leaving odd gaps for seeks to miss. Payload sizes repeat every six
// rows, mixing empty and small rows with ones larger than a 1024-byte page. findLandmarks depends
// on this: i = 4 gives key 10 with 5083 bytes.
std::vector<TableRow> rowsWithChains(int n) {
  static const int sizes[] = {5, 1003, 2023, 60, 5083, 0};
  std::vector<TableRow> rows;
  for (int i = 0; i < n; i++) rows.push_back({2 * (i + 1), pattern(i, sizes[i % 6])});
  return rows;
}

// Holds one scratch file and at most one open handle on it. A test that closes p_ itself must set
// it to null, or reopen() and TearDown() would close it a second time.
class FileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (p_) kavrel3BtreeClose(p_);
    // Runs after each test, so a handle or other engine memory left behind fails the test that
    // leaked it.
    EXPECT_EQ(kavrel3_memory_used(), memAtStart_);
  }
  // Replaces the handle, so what is read next comes from the file and not from the old handle's
  // state. A failed ASSERT here returns only from reopen(), not from the test that called it.
  void reopen() {
    if (p_) kavrel3BtreeClose(p_);
    p_ = nullptr;
    ASSERT_EQ(file_.open(&p_), KAVREL_OK);
  }
  // A committed file holding a three-level table tree with overflow chains.
  Pgno makeTableFile() {
    // Leaves p_ open with the rows committed. The checks are EXPECT because gtest's ASSERT macros
    // need a function that returns void.
    reopen();
    Pgno root = 0;
    EXPECT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
    root = buildTable(p_, rowsWithChains(40), Shape{3, 3});
    EXPECT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
    return root;
  }
  // The second argument of kavrel3BtreeBeginTrans picks the kind of transaction: 0 read, 1 write,
  // 2 exclusive.
  int beginRead() { return kavrel3BtreeBeginTrans(p_, 0); }

  // Declared first because members are initialised in declaration order: the baseline is taken
  // before file_ is constructed.
  i64 memAtStart_ = kavrel3_memory_used();
  ScratchDb file_;
  Btree *p_ = nullptr;
};

}  // namespace

// ---- New files and the header ------------------------------------------------------------

TEST_F(FileTest, EmptyFileIsAnEmptyDatabaseUntilTheFirstWrite) {
  reopen();
  std::vector<char> mem;
  BtreeCursor *c;
  // A cursor on page 1 has no page to stand on yet and gets KAVREL_EMPTY, while reading a meta
  // value from the same file succeeds and yields 0.
  EXPECT_EQ(cursorOpen(p_, 1, mem, &c), KAVREL_EMPTY);
  kavrel3BtreeCloseCursor(c);
  // Starts at 9 so that the 0 expected below must have been stored by the call.
  u32 meta = 9;
  EXPECT_EQ(kavrel3BtreeGetMeta(p_, 1, &meta), KAVREL_OK);
  EXPECT_EQ(meta, 0u);

  // A write transaction that changes nothing still creates page 1, taking the file from 0 to 1024
  // bytes.
  ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
  Bytes img = file_.readFile();
  ASSERT_EQ(img.size(), 1024u);
  // Fifteen characters and the terminating zero make up the 16 bytes of magic text.
  EXPECT_EQ(std::memcmp(img.data(), "Kavrel format 3\0", 16), 0);
  // Bytes 16 to 23: page size 0x0400 = 1024, write version 1, read version 1, no reserved bytes,
  // then the payload fractions 64 (maximum), 32 (minimum) and 32 (leaf).
  const Bytes expectHeader = {0x04, 0x00, 1, 1, 0, 64, 32, 32};
  EXPECT_EQ(Bytes(img.begin() + 16, img.begin() + 24), expectHeader);
  // File change counter set by the commit; everything else zero.
  for (int i = 28; i < 100; i++) EXPECT_EQ(img[static_cast<size_t>(i)], 0) << "header byte " << i;
  // On page 1 the tree's page header follows the 100-byte file header: kind 0x0D, no free block,
  // no cells, cell content starting at 0x0400 = 1024 (the page end, as nothing is stored) and a
  // last byte of 0.
  const Bytes expectPage = {0x0D, 0, 0, 0, 0, 0x04, 0x00, 0};
  EXPECT_EQ(Bytes(img.begin() + 100, img.begin() + 108), expectPage);

  // Now the schema tree exists and is empty.
  ASSERT_EQ(cursorOpen(p_, 1, mem, &c), KAVREL_OK);
  int res;
  EXPECT_EQ(kavrel3BtreeFirst(c, &res), KAVREL_OK);
  // 1 means there is no entry to stand on.
  EXPECT_EQ(res, 1);
  kavrel3BtreeCloseCursor(c);
}

// Patches one header field at a time in an otherwise good file. The refusal has to come from
// starting a transaction and equally from opening a cursor without one, and it must leave no page
// referenced.
TEST_F(FileTest, HeadersThatAreNotOursAreRefused) {
  struct Case {
    const char *what;
    int offset;
    Bytes bytes;
    int expect;  // from a read transaction
  };
  // Offsets count from the start of the file. 0x03e8 is 1000, not a power of two; 0x0100 is 256, a
  // power of two but too small; a minimum fraction of 100 exceeds the maximum of 64. The last case
  // is the control: the write version at byte 18 does not stop readers.
  const Case cases[] = {
      {"magic text", 0, {'k'}, KAVREL_NOTADB},
      {"magic terminator", 15, {'!'}, KAVREL_NOTADB},
      {"read version 2", 19, {2}, KAVREL_NOTADB},
      {"page size not a power of two", 16, {0x03, 0xe8}, KAVREL_NOTADB},
      {"page size 256", 16, {0x01, 0x00}, KAVREL_NOTADB},
      {"page size 0", 16, {0x00, 0x00}, KAVREL_NOTADB},
      {"max fraction 0", 21, {0}, KAVREL_NOTADB},
      {"min fraction above max", 22, {100}, KAVREL_NOTADB},
      {"negative leaf minimum", 23, {0}, KAVREL_NOTADB},
      {"write version 2 still reads", 18, {2}, KAVREL_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    makeTableFile();
    kavrel3BtreeClose(p_);
    p_ = nullptr;
    file_.patch(c.offset, c.bytes);
    reopen();
    EXPECT_EQ(beginRead(), c.expect);
    // Committing must succeed even when the transaction never started.
    EXPECT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
    std::vector<char> mem;
    BtreeCursor *cur;
    EXPECT_EQ(cursorOpen(p_, 1, mem, &cur), c.expect);
    kavrel3BtreeCloseCursor(cur);
    EXPECT_EQ(kavrel3PagerRefcount(kavrel3BtreePager(p_)), 0);
    kavrel3BtreeClose(p_);
    p_ = nullptr;
    // Empties the file, since makeTableFile could not start a transaction on the header just
    // damaged.
    file_.writeFile({});
  }
}

TEST_F(FileTest, ReservedBytesOn512BytePagesAreRefused) {
  // 512-byte pages with 100 reserved bytes leave U = 412.
  reopen();
  // The file is created with no reserve and patched afterwards, because kavrel3BtreeSetPageSize
  // ignores a reserve that leaves fewer than 500 usable bytes.
  ASSERT_EQ(kavrel3BtreeSetPageSize(p_, 512, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
  kavrel3BtreeClose(p_);
  p_ = nullptr;
  file_.patch(20, {100});
  reopen();
  EXPECT_EQ(beginRead(), KAVREL_NOTADB);
}

TEST_F(FileTest, GarbageFilesAreNotDatabases) {
  // 1, 50 and 99 bytes are shorter than the 100-byte header, 1024 is one whole page and 3000 is
  // not a multiple of a page. Even a single byte must be refused and not taken for an empty new
  // file.
  for (size_t n : {1u, 50u, 99u, 1024u, 3000u}) {
    file_.writeFile(pattern(static_cast<i64>(n), static_cast<int>(n)));
    reopen();
    EXPECT_EQ(beginRead(), KAVREL_NOTADB) << n << " bytes";
    EXPECT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_NOTADB) << n << " bytes";
  }
}

TEST_F(FileTest, WriteVersionTwoMakesTheFileReadOnly) {
  makeTableFile();
  kavrel3BtreeClose(p_);
  p_ = nullptr;
  file_.patch(18, {2});
  reopen();
  EXPECT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_READONLY);
  std::vector<char> mem;
  BtreeCursor *c;
  mem.assign(static_cast<size_t>(kavrel3BtreeCursorSize()), 0);
  c = reinterpret_cast<BtreeCursor *>(mem.data());
  // Called directly because cursorOpen passes write flag 0; a write cursor must be refused just
  // like the write transaction.
  EXPECT_EQ(kavrel3BtreeCursor(p_, 1, 1, nullptr, nullptr, c), KAVREL_READONLY);
  EXPECT_EQ(exercise(p_, 1), std::set<int>{});
}

TEST_F(FileTest, PageSizeWrittenByAnotherHandleIsFollowed) {
  // This handle opens the empty file assuming 1024-byte pages...
  reopen();
  EXPECT_EQ(kavrel3BtreeGetPageSize(p_), 1024);
  // ...while another one creates it with 4096-byte pages.
  Btree *q = nullptr;
  ASSERT_EQ(file_.open(&q), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeSetPageSize(q, 4096, -1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(q, 1), KAVREL_OK);
  std::vector<TableRow> rows = {{1, pattern(1, 3000)}, {2, pattern(2, 10)}};
  // The last argument puts the tree on page 1, where the other handle can open it without being
  // told a root.
  buildTable(q, rows, Shape{4, 3}, 1);
  ASSERT_EQ(kavrel3BtreeCommit(q), KAVREL_OK);
  kavrel3BtreeClose(q);

  // Starting the transaction is what makes this handle read the header and drop its assumed 1024
  // for 4096. The 3000-byte row would not fit in a 1024-byte page, so getting it back intact
  // depends on the switch.
  ASSERT_EQ(beginRead(), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeGetPageSize(p_), 4096);
  std::vector<char> mem;
  BtreeCursor *c;
  ASSERT_EQ(cursorOpen(p_, 1, mem, &c), KAVREL_OK);
  int res;
  ASSERT_EQ(kavrel3BtreeFirst(c, &res), KAVREL_OK);
  u32 n;
  ASSERT_EQ(kavrel3BtreeDataSize(c, &n), KAVREL_OK);
  Bytes got(n);
  ASSERT_EQ(kavrel3BtreeData(c, 0, n, got.data()), KAVREL_OK);
  EXPECT_EQ(got, rows[0].data);
  kavrel3BtreeCloseCursor(c);
  EXPECT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
}

// Unusable sizes are ignored but still return OK, so the getters are the only way to see what took
// effect. Once the first commit has written the header, a change is refused with KAVREL_READONLY.
TEST_F(FileTest, FormatSettingsLockWithTheHeader) {
  reopen();
  EXPECT_EQ(kavrel3BtreeSetPageSize(p_, 3000, -1), KAVREL_OK);  // ignored
  EXPECT_EQ(kavrel3BtreeGetPageSize(p_), 1024);
  EXPECT_EQ(kavrel3BtreeSetPageSize(p_, 2048, 16), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeGetPageSize(p_), 2048);
  EXPECT_EQ(kavrel3BtreeGetReserve(p_), 16);
  // 2048 - 2000 leaves 48 usable bytes, so the reserve of 16 set before stays.
  EXPECT_EQ(kavrel3BtreeSetPageSize(p_, 2048, 2000), KAVREL_OK);  // would leave U < 500
  EXPECT_EQ(kavrel3BtreeGetReserve(p_), 16);
  EXPECT_EQ(kavrel3BtreeSetAutoVacuum(p_, BTREE_AUTOVACUUM_INCR), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeGetAutoVacuum(p_), BTREE_AUTOVACUUM_INCR);
  EXPECT_EQ(kavrel3BtreeSetAutoVacuum(p_, BTREE_AUTOVACUUM_FULL), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeSetPageSize(p_, 4096, -1), KAVREL_READONLY);
  EXPECT_EQ(kavrel3BtreeSetAutoVacuum(p_, BTREE_AUTOVACUUM_NONE), KAVREL_READONLY);

  Bytes img = file_.readFile();
  ASSERT_EQ(img.size(), 2048u);
  // High byte of 0x0800 = 2048.
  EXPECT_EQ(img[16], 0x08);
  EXPECT_EQ(img[20], 16);
  EXPECT_EQ(kavrel3Get4byte(img.data() + 52), 1u);  // meta 4: auto-vacuum
  // Offset 105 is byte 5 of the page header behind the 100-byte file header: the start of cell
  // content. With no cells it equals the usable size, 2032.
  EXPECT_EQ(get2byte(img.data() + 105), 2048 - 16);

  reopen();
  EXPECT_EQ(kavrel3BtreeGetPageSize(p_), 2048);
  EXPECT_EQ(kavrel3BtreeGetReserve(p_), 16);
  EXPECT_EQ(kavrel3BtreeGetAutoVacuum(p_), BTREE_AUTOVACUUM_FULL);
  // The file already has auto-vacuum on, so moving from full to incremental is allowed, while NONE
  // was refused above because it would turn it off.
  EXPECT_EQ(kavrel3BtreeSetAutoVacuum(p_, BTREE_AUTOVACUUM_INCR), KAVREL_OK);  // on/off unchanged
}

// ---- Transactions and meta values ---------------------------------------------------------

TEST_F(FileTest, MetaValuesAndTransactions) {
  makeTableFile();
  u32 v;
  EXPECT_EQ(kavrel3BtreeUpdateMeta(p_, 6, 5), KAVREL_ERROR);  // no write transaction
  // 16 is past the last valid meta index.
  EXPECT_EQ(kavrel3BtreeGetMeta(p_, 16, &v), KAVREL_ERROR);
  ASSERT_EQ(beginRead(), KAVREL_OK);
  EXPECT_TRUE(kavrel3BtreeIsInReadTrans(p_));
  EXPECT_FALSE(kavrel3BtreeIsInTrans(p_));
  EXPECT_EQ(kavrel3BtreeUpdateMeta(p_, 6, 5), KAVREL_ERROR);
  // Called with the read transaction still open, which turns into a write transaction without
  // ending first.
  ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);  // upgrade
  EXPECT_TRUE(kavrel3BtreeIsInTrans(p_));
  ASSERT_EQ(kavrel3BtreeUpdateMeta(p_, 6, 77), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeGetMeta(p_, 6, &v), KAVREL_OK);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(kavrel3BtreeBeginStmt(p_), KAVREL_OK);
  EXPECT_TRUE(kavrel3BtreeIsInStmt(p_));
  // Statements do not nest: a second one is refused while the first is open.
  EXPECT_EQ(kavrel3BtreeBeginStmt(p_), KAVREL_ERROR);
  EXPECT_EQ(kavrel3BtreeCommitStmt(p_), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeRollback(p_), KAVREL_OK);
  EXPECT_FALSE(kavrel3BtreeIsInReadTrans(p_));
  // The rollback has undone the 77. This read runs outside a transaction, and the checks below
  // show that it leaves neither a page reference nor a file lock behind.
  ASSERT_EQ(kavrel3BtreeGetMeta(p_, 6, &v), KAVREL_OK);
  EXPECT_EQ(v, 0u);
  // Nothing is held between transactions: the file lock is gone.
  EXPECT_EQ(kavrel3PagerRefcount(kavrel3BtreePager(p_)), 0);
  EXPECT_EQ(kavrel3PagerLockstate(kavrel3BtreePager(p_)), PAGER_STATE_UNLOCKED);

  ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeUpdateMeta(p_, 7, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
  // A new handle, so the 1 must come from the file.
  reopen();
  ASSERT_EQ(kavrel3BtreeGetMeta(p_, 7, &v), KAVREL_OK);
  EXPECT_EQ(v, 1u);
  // Rows survive all of it.
  EXPECT_EQ(exercise(p_, 2), std::set<int>{});
}

// Checks that a page someone still references survives a rollback with its decoded fields matching
// the restored bytes, and that an open cursor finds its row again.
TEST_F(FileTest, RollbackRedecodesHeldPagesAndRestoresCursors) {
  Pgno root = makeTableFile();
  std::vector<char> mem;
  BtreeCursor *c;
  ASSERT_EQ(cursorOpen(p_, root, mem, &c), KAVREL_OK);
  int res;
  ASSERT_EQ(kavrel3BtreeFirst(c, &res), KAVREL_OK);
  BtreePage *held;
  // This extra reference keeps the page object alive across the rollback, so its fields can be
  // inspected afterwards.
  ASSERT_EQ(getAndInitPage(p_->shared, root, &held, nullptr), KAVREL_OK);
  const int cells = held->cellCount;
  ASSERT_GT(cells, 0);

  // Scribble over the root in a transaction and decode the scribble...
  ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
  writePage(p_, root, Bytes(1024, 0));
  // Clearing the flag makes kavrel3BtreeInitPage decode again. Without it the old cell count would
  // remain and the test would not show that the rollback refreshes it.
  held->isInitialized = 0;
  ASSERT_EQ(kavrel3BtreeInitPage(held, nullptr), KAVREL_OK);
  EXPECT_EQ(held->cellCount, 0);
  // ...then roll back: the held page is decoded from its old content again,
  // and the cursor, saved first, finds its row.
  ASSERT_EQ(kavrel3BtreeRollback(p_), KAVREL_OK);
  EXPECT_TRUE(held->isInitialized);
  EXPECT_EQ(held->cellCount, cells);
  EXPECT_TRUE(held->hasIntKeys);
  releasePage(held);
  EXPECT_EQ(c->state, CURSOR_STATE_NEEDS_SEEK);
  int atEnd;
  // The cursor was saved on key 2, the first row. Next first seeks back there and then advances,
  // hence key 4 below.
  ASSERT_EQ(kavrel3BtreeNext(c, &atEnd), KAVREL_OK);
  i64 k;
  ASSERT_EQ(kavrel3BtreeKeySize(c, &k), KAVREL_OK);
  EXPECT_EQ(k, 4);
  kavrel3BtreeCloseCursor(c);
}

// ---- Shared cache and table locks -----------------------------------------------------------

TEST_F(FileTest, SharedCacheHandlesShareAFileAndItsLocks) {
  makeTableFile();
  kavrel3BtreeClose(p_);
  p_ = nullptr;
  // A process-wide switch, on only while these two handles are opened so that handles of other
  // tests keep their own cache.
  kavrel3_enable_shared_cache(1);
  kavrel3 dbA, dbB;
  std::memset(&dbA, 0, sizeof(dbA));
  std::memset(&dbB, 0, sizeof(dbB));
  dbA.vfs = dbB.vfs = kavrel3_vfs_find(nullptr);
  Btree *a = nullptr, *b = nullptr;
  ASSERT_EQ(kavrel3BtreeOpen(file_.path().c_str(), &dbA, &a, 0, kOpenFlags), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeOpen(file_.path().c_str(), &dbB, &b, 0, kOpenFlags), KAVREL_OK);
  kavrel3_enable_shared_cache(0);
  EXPECT_EQ(a->shared, b->shared);
  EXPECT_EQ(a->shared->shareCount, 2);
  EXPECT_TRUE(dbA.flags & KAVREL_SharedCache);

  ASSERT_EQ(kavrel3BtreeBeginTrans(a, 1), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeBeginTrans(b, 1), KAVREL_BUSY);
  // A reader may join while the other connection is writing; from here on conflicts are settled
  // table by table.
  ASSERT_EQ(kavrel3BtreeBeginTrans(b, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeLockTable(a, 2, 1), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeLockTable(b, 2, 0), KAVREL_LOCKED);
  EXPECT_EQ(kavrel3BtreeLockTable(b, 3, 0), KAVREL_OK);
  // With read-uncommitted set, b gets its read lock on table 2 although a still holds the write
  // lock.
  dbB.flags |= KAVREL_ReadUncommitted;
  EXPECT_EQ(kavrel3BtreeLockTable(b, 2, 0), KAVREL_OK);
  // Table 1 is the schema, which meta reads depend on as well: kavrel3BtreeGetMeta below fails
  // with KAVREL_LOCKED.
  ASSERT_EQ(kavrel3BtreeLockTable(a, 1, 1), KAVREL_OK);
  EXPECT_TRUE(kavrel3BtreeSchemaLocked(b));  // read-uncommitted never covers the schema
  u32 v;
  EXPECT_EQ(kavrel3BtreeGetMeta(b, 1, &v), KAVREL_LOCKED);
  dbB.flags &= ~KAVREL_ReadUncommitted;
  // Ending a's transaction releases its table locks, so b can lock table 2 without
  // read-uncommitted.
  ASSERT_EQ(kavrel3BtreeCommit(a), KAVREL_OK);
  EXPECT_FALSE(kavrel3BtreeSchemaLocked(b));
  EXPECT_EQ(kavrel3BtreeLockTable(b, 2, 0), KAVREL_OK);
  // b holds read locks now: a cannot start an exclusive transaction.
  EXPECT_EQ(kavrel3BtreeBeginTrans(a, 2), KAVREL_BUSY);
  ASSERT_EQ(kavrel3BtreeCommit(b), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(a, 2), KAVREL_OK);
  // Nobody has locked table 5; the exclusive transaction alone is enough to shut b out.
  EXPECT_EQ(kavrel3BtreeLockTable(b, 5, 0), KAVREL_LOCKED);  // exclusive owner
  ASSERT_EQ(kavrel3BtreeCommit(a), KAVREL_OK);
  EXPECT_EQ(exercise(b, 2), std::set<int>{});
  kavrel3BtreeClose(a);
  // Closing one handle only drops the share count. The cache must keep working for b.
  EXPECT_EQ(b->shared->shareCount, 1);
  kavrel3BtreeClose(b);
}

TEST_F(FileTest, BusyHandlerCountsRestartForEveryWait) {
  makeTableFile();
  // Another handle holds a write transaction: ours waits through the busy
  // handler, which sees 0, 1, 2, ... for each wait anew and gives up at 3.
  Btree *other = nullptr;
  ASSERT_EQ(file_.open(&other), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(other, 1), KAVREL_OK);
  std::vector<int> seen;
  kavrel3 *db = file_.db();
  db->busyHandler.arg = &seen;
  // A lambda without captures converts to the plain function pointer the handler needs, so the
  // vector travels through arg. Returning 1 asks for another try and 0 gives up: n = 0, 1, 2 retry
  // and n = 3 stops, four calls in all.
  db->busyHandler.callback = [](void *arg, int n) {
    static_cast<std::vector<int> *>(arg)->push_back(n);
    return n < 3 ? 1 : 0;
  };
  for (int wait = 0; wait < 2; wait++) {
    seen.clear();
    EXPECT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_BUSY);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3})) << "wait " << wait;
  }
  ASSERT_EQ(kavrel3BtreeCommit(other), KAVREL_OK);
  seen.clear();
  EXPECT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
  // The handler points at the local vector `seen`, so it is removed before the vector goes out of
  // scope.
  db->busyHandler.callback = nullptr;
  kavrel3BtreeClose(other);
}

// ---- Damaged files ------------------------------------------------------------------------------

namespace {

// Where the interesting bytes of a table file built by makeTableFile lie.
struct Landmarks {
  Pgno root, firstChild, rightChild, leaf;
  int leafPointer0;  // file offset of the first cell pointer of `leaf`
  long ovflPointer;  // file offset of the overflow pointer of a 5-page chain
  Pgno ovfl1, ovfl2;
};

// `img` must be the file as `p` sees it: positions come partly from the raw bytes and partly from
// a cursor's decoded cell, and the two are combined.
Landmarks findLandmarks(Btree *p, Pgno root, const Bytes &img) {
  Landmarks m{};
  const int ps = 1024;
  auto page = [&](Pgno n) { return img.data() + static_cast<size_t>(n - 1) * ps; };
  m.root = root;
  const u8 *r = page(root);
  // An interior page has a 12-byte header, so its first cell pointer is at offset 12, and the cell
  // it points to begins with the 4-byte child page number. The rightmost child sits in the header
  // at offset 8.
  m.firstChild = kavrel3Get4byte(page(root) + get2byte(r + 12));
  m.rightChild = kavrel3Get4byte(r + 8);
  std::vector<char> mem;
  BtreeCursor *c;
  EXPECT_EQ(cursorOpen(p, root, mem, &c), KAVREL_OK);
  int res;
  EXPECT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 10, 0, &res), KAVREL_OK);  // the 5083-byte row
  EXPECT_EQ(res, 0);
  u32 n = 0;
  EXPECT_EQ(kavrel3BtreeDataSize(c, &n), KAVREL_OK);
  EXPECT_EQ(n, 5083u);
  m.leaf = c->page->pageNumber;
  m.leafPointer0 = static_cast<int>((m.leaf - 1) * ps + c->page->cellPointerOffset);
  // Three parts added up: the cell's offset in its page, the overflow pointer's offset in the cell
  // and the page's offset in the file.
  m.ovflPointer = static_cast<long>(c->cell.cellStart - c->page->data) +
                  c->cell.overflowPointerOffset + static_cast<long>(m.leaf - 1) * ps;
  m.ovfl1 = kavrel3Get4byte(img.data() + m.ovflPointer);
  // An overflow page starts with the number of the next page in the chain.
  m.ovfl2 = kavrel3Get4byte(page(m.ovfl1));
  kavrel3BtreeCloseCursor(c);
  return m;
}

Bytes be4(u32 v) {
  Bytes b(4);
  kavrel3Put4byte(b.data(), v);
  return b;
}

}  // namespace

// Each case starts from the same good image and damages one spot. The result must be exactly
// KAVREL_CORRUPT: an empty set would mean the damage went unnoticed.
TEST_F(FileTest, DamagedTablesReportCorruptionAndNothingElse) {
  Pgno root = makeTableFile();
  const Bytes good = file_.readFile();
  Landmarks m = findLandmarks(p_, root, good);
  // The looping cases need a chain of at least two pages.
  ASSERT_NE(m.ovfl2, 0u);
  auto pageOff = [](Pgno n) { return static_cast<long>(n - 1) * 1024; };
  struct Patch {
    long offset;
    Bytes bytes;
  };
  struct Damage {
    const char *what;
    long offset;
    Bytes bytes;
    // Extra patches for damage that takes two places; the default lets the other cases leave it
    // out.
    std::vector<Patch> more = {};
  };
  // In the page header, byte 0 is the kind, 1 the first free block, 3 the cell count and 8 the
  // right child. Pointer 0x03ff = 1023 puts a cell on the page's last byte. In the free block case
  // the first block at 0x20 = 32 names 0x10 = 16 as the next, which runs backwards. A free block
  // at 0x0400 = 1024 starts just past the page.
  const Damage cases[] = {
      {"cell pointer past the page", m.leafPointer0, {0x03, 0xff}},
      // A 127-byte row claimed by the last 4 bytes of the page.
      {"cell runs past the page",
       m.leafPointer0,
       {0x03, 0xfc},
       {{pageOff(m.leaf) + 1020, {0x7f, 0x01}}}},
      {"overflow pointer past the file", m.ovflPointer, be4(100000)},
      {"overflow pointer zero", m.ovflPointer, be4(0)},
      {"overflow pointer to page 1", m.ovflPointer, be4(1)},
      {"overflow chain loops on itself", pageOff(m.ovfl1), be4(m.ovfl1)},
      {"overflow chain loops back", pageOff(m.ovfl2), be4(m.ovfl1)},
      {"overflow chain ends early", pageOff(m.ovfl1), be4(0)},
      {"overflow chain runs past the file", pageOff(m.ovfl2), be4(77777)},
      {"child pointer zero", pageOff(root) + 8, be4(0)},
      {"child pointer past the end", pageOff(root) + 8, be4(5000)},
      {"child pointer to the root", pageOff(m.firstChild) + 8, be4(root)},
      {"child pointer to page 1", pageOff(m.firstChild) + 8, be4(1)},
      {"child of another tree kind", pageOff(m.firstChild), {0x02}},
      {"leaf of another tree kind", pageOff(m.leaf), {0x0A}},
      {"empty child page", pageOff(m.leaf) + 3, {0, 0}},
      {"cell count above the maximum", pageOff(m.leaf) + 3, {0x01, 0x00}},
      // Two blocks in the leaf's gap, the second below the first.
      {"free blocks out of order",
       pageOff(m.leaf) + 1,
       {0x00, 0x20},
       {{pageOff(m.leaf) + 0x20, {0, 0x10, 0, 4}}}},
      {"free block past the page", pageOff(m.leaf) + 1, {0x04, 0x00}},
      {"root of unknown kind", pageOff(root), {0x00}},
  };
  for (const Damage &d : cases) {
    SCOPED_TRACE(d.what);
    // Closed before the file is rewritten, so that no pages cached from the previous case are read
    // in place of the new damage.
    kavrel3BtreeClose(p_);
    p_ = nullptr;
    file_.writeFile(good);
    file_.patch(d.offset, d.bytes);
    for (const Patch &more : d.more) file_.patch(more.offset, more.bytes);
    reopen();
    EXPECT_EQ(exercise(p_, root), std::set<int>{KAVREL_CORRUPT});
    // A descent or chain read that fails halfway must still give back the pages it had taken.
    EXPECT_EQ(kavrel3PagerRefcount(kavrel3BtreePager(p_)), 0);
  }
  // Roots that are not pages of the file.
  for (int bad : {0, 5000}) {
    std::vector<char> mem;
    BtreeCursor *c;
    EXPECT_EQ(cursorOpen(p_, static_cast<Pgno>(bad), mem, &c), KAVREL_CORRUPT) << bad;
  }
}

TEST_F(FileTest, DamagedIndexKeysReportCorruption) {
  reopen();
  std::vector<Bytes> keys;
  for (i64 k = 2; k <= 60; k += 2)
    keys.push_back(makeRecord({intField(k), blobField(pattern(k, 700))}));
  ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
  Pgno root = buildIndex(p_, keys, Shape{3, 3});
  ASSERT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
  const Bytes good = file_.readFile();
  // KeyInfo is followed in memory by its collation pointers, so the buffer has room for two of
  // them; zero filling leaves them null.
  std::vector<char> kiSpace(sizeof(KeyInfo) + 2 * sizeof(CollSeq *), 0);
  auto *ki = reinterpret_cast<KeyInfo *>(kiSpace.data());
  ki->encoding = KAVREL_UTF8;
  ki->fieldCount = 2;
  // Shows that the undamaged index reads without errors, so the corruption reported later comes
  // from the patch.
  EXPECT_EQ(exercise(p_, root, ki), std::set<int>{});

  // Every key spills: cut the chain of the root's first divider key, which
  // every seek compares against a copy of.
  const u8 *r = good.data() + static_cast<size_t>(root - 1) * 1024;
  // The offsets below hold only for an index interior page, kind 0x02.
  ASSERT_EQ(r[0], 0x02);
  int pc = get2byte(r + 12);
  // Index interior cell: child (4), key size varint (2 bytes for 700+), 103 local bytes.
  long ovflPtr = static_cast<long>(root - 1) * 1024 + pc + 4 + 2 + 103;
  Pgno ovfl = kavrel3Get4byte(good.data() + ovflPtr);
  // Catches a wrong offset before it is patched: the value found must look like a page allocated
  // after the root.
  ASSERT_GT(ovfl, root);
  kavrel3BtreeClose(p_);
  p_ = nullptr;
  file_.patch(ovflPtr, be4(0));
  reopen();
  EXPECT_EQ(exercise(p_, root, ki), std::set<int>{KAVREL_CORRUPT});
}

// ---- Failed reads and failed allocations ------------------------------------------------------

TEST_F(FileTest, FailedReadsSurfaceAsIoErrors) {
  Pgno root = makeTableFile();
  kavrel3BtreeClose(p_);
  p_ = nullptr;
  kavrel3test::TestVfs tvfs("btree-faults");
  int faultsSeen = 0;
  for (int nth = 1; nth < 400; nth++) {
    kavrel3 db;
    std::memset(&db, 0, sizeof(db));
    db.vfs = tvfs.vfs();
    Btree *q = nullptr;
    ASSERT_EQ(kavrel3BtreeOpen(file_.path().c_str(), &db, &q, 0, kOpenFlags), KAVREL_OK);
    // Set after the open, so the fault can only strike during exercise().
    int id = tvfs.failNth(kavrel3test::VfsOp::Read, nth);
    std::set<int> codes = exercise(q, root);
    bool hit = tvfs.faultHits(id) > 0;
    tvfs.clearFaults();
    // The low byte is the primary code; extended I/O error codes carry detail above it.
    for (int rc : codes) EXPECT_EQ(rc & 0xff, KAVREL_IOERR) << "read " << nth << " gave " << rc;
    // Works both ways: a failed read must not be swallowed, and no error may appear without one.
    EXPECT_EQ(hit, !codes.empty()) << "read " << nth;
    kavrel3BtreeClose(q);
    // The fault was never reached, so each read of the run has had its turn to fail.
    if (!hit) break;
    faultsSeen++;
  }
  // Guards against the loop ending at once and proving nothing.
  EXPECT_GT(faultsSeen, 10);
  reopen();
  EXPECT_EQ(exercise(p_, root), std::set<int>{});
}

// Makes allocations fail during opening, seeking, saving, restoring and walking. Whatever fails,
// the run must close what it opened, or the memory check in TearDown() fails.
TEST_F(FileTest, FailedAllocationsGiveNoMemoryAndLeakNothing) {
  reopen();
  std::vector<Bytes> keys;
  for (i64 k = 2; k <= 40; k += 2)
    keys.push_back(makeRecord({intField(k), blobField(pattern(k, 400))}));
  ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
  Pgno root = buildIndex(p_, keys, Shape{3, 3});
  ASSERT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
  kavrel3BtreeClose(p_);
  p_ = nullptr;
  // Room for ten collations: one seek below uses a ten-field key.
  std::vector<char> kiSpace(sizeof(KeyInfo) + 10 * sizeof(CollSeq *), 0);
  auto *ki = reinterpret_cast<KeyInfo *>(kiSpace.data());
  ki->encoding = KAVREL_UTF8;
  ki->fieldCount = 2;
  kavrel3 *db = file_.db();
  const std::string path = file_.path();

  // The body may run many times, so it has to leave the shared db and ki as it found them and open
  // its own handle on each run.
  OomReport report = kavrelRunWithOom([&]() -> int {
    // Clears the mark of an earlier run's failure, which would otherwise carry over because db is
    // shared by the runs.
    db->mallocFailed = 0;
    Btree *q = nullptr;
    int rc = kavrel3BtreeOpen(path.c_str(), db, &q, 0, kOpenFlags);
    if (rc != KAVREL_OK) return rc;
    std::vector<char> mem;
    BtreeCursor *c;
    rc = cursorOpen(q, root, mem, &c, ki);
    int res = 0;
    // A seek by key bytes (unpacked by the cursor), one by a key too large
    // for the local unpack buffer, a saved index position, and a walk.
    if (rc == KAVREL_OK)
      rc =
          kavrel3BtreeMoveto(c, keys[5].data(), nullptr, static_cast<i64>(keys[5].size()), 0, &res);
    if (rc == KAVREL_OK) {
      Bytes big = makeRecord({intField(17), blobField(pattern(1, 300)), intField(1), intField(2),
                              intField(3), intField(4), intField(5), intField(6), intField(7),
                              intField(8)});
      // The key has ten fields: 17, a 300-byte blob and eight small integers. The count goes back
      // to 2 whether or not the seek worked, since ki is reused and the stored keys have two
      // fields.
      ki->fieldCount = 10;
      rc = kavrel3BtreeMoveto(c, big.data(), nullptr, static_cast<i64>(big.size()), 0, &res);
      ki->fieldCount = 2;
    }
    // Gives up the position but remembers the key, so the kavrel3BtreeKeySize call below has to
    // seek again.
    if (rc == KAVREL_OK) rc = saveCursorPosition(c);
    if (rc == KAVREL_OK) {
      // A re-seek that runs out of memory (here unpacking a key wider than
      // the local buffer) leaves the cursor unpositioned.
      i64 size;
      ki->fieldCount = 10;
      rc = kavrel3BtreeKeySize(c, &size);
      ki->fieldCount = 2;
      if (rc != KAVREL_OK) {
        EXPECT_TRUE(kavrel3BtreeEof(c));
      }
    }
    int atEnd = 0;
    while (rc == KAVREL_OK && !atEnd) rc = kavrel3BtreeNext(c, &atEnd);
    // Reached after failures too, including a failed cursorOpen.
    kavrel3BtreeCloseCursor(c);
    kavrel3BtreeClose(q);
    return rc;
  });
  // Makes sure that allocations really did fail in several runs.
  EXPECT_GT(report.nomemRuns, 5);
}

// ---- Seed images for the fuzz target ----------------------------------------------------------

TEST_F(FileTest, SmallImagesOpenCleanlyAndSeedTheFuzzer) {
  // Built here so the seeds always match the format; written out only when
  // KAVREL_FUZZ_SEED_DIR names a directory.
  const char *dir = std::getenv("KAVREL_FUZZ_SEED_DIR");
  std::vector<char> kiSpace(sizeof(KeyInfo) + 2 * sizeof(CollSeq *), 0);
  auto *ki = reinterpret_cast<KeyInfo *>(kiSpace.data());
  ki->encoding = KAVREL_UTF8;
  ki->fieldCount = 2;
  struct Seed {
    const char *name;
    int pageSize;
    bool autoVacuum;
    bool index;
  };
  const Seed seeds[] = {
      {"table_on_page1.img", 512, false, false},
      {"table_tree.img", 512, false, false},
      {"index_tree.img", 512, false, true},
      {"autovacuum_chains.img", 512, true, false},
  };
  for (const Seed &s : seeds) {
    SCOPED_TRACE(s.name);
    file_.writeFile({});
    reopen();
    // Format settings must come before the first write transaction, which fixes them in the
    // header.
    ASSERT_EQ(kavrel3BtreeSetPageSize(p_, s.pageSize, 0), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeSetAutoVacuum(p_, s.autoVacuum), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
    std::vector<TableRow> rows;
    // Keys 0, 3, 6 up to 33. Rows 3, 7 and 11 get 1200 bytes, more than two 512-byte pages, and so
    // need overflow chains; the others get 20 to 30 bytes.
    for (int i = 0; i < 12; i++) rows.push_back({i * 3, pattern(i, i % 4 == 3 ? 1200 : 20 + i)});
    Pgno root;
    if (s.index) {
      std::vector<Bytes> keys;
      // Keys 5 and 10 carry 300-byte blobs, the others 12 bytes.
      for (i64 k = 1; k <= 14; k++)
        keys.push_back(makeRecord({intField(k), blobField(pattern(k, k % 5 ? 12 : 300))}));
      root = buildIndex(p_, keys, Shape{2, 3});
    } else {
      // A last argument of 1 builds the tree on page 1, behind the file header; 0 leaves the
      // choice of root to buildTable.
      root = buildTable(p_, rows, Shape{2, 3}, std::string(s.name) == "table_on_page1.img" ? 1 : 0);
    }
    ASSERT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
    EXPECT_EQ(exercise(p_, root, s.index ? ki : nullptr), std::set<int>{});
    if (!s.index) {
      // Rows read back whole, chains followed through the pointer map in
      // the auto-vacuum file.
      std::vector<char> mem;
      BtreeCursor *c;
      ASSERT_EQ(cursorOpen(p_, root, mem, &c), KAVREL_OK);
      int atEnd = 0;
      ASSERT_EQ(kavrel3BtreeFirst(c, &atEnd), KAVREL_OK);
      // The rows were made in ascending key order, so a forward walk must meet them one for one.
      // The check inside the loop catches missing rows, the one after it extra rows.
      for (const TableRow &r : rows) {
        ASSERT_FALSE(atEnd);
        u32 n = 0;
        ASSERT_EQ(kavrel3BtreeDataSize(c, &n), KAVREL_OK);
        Bytes got(n);
        ASSERT_EQ(kavrel3BtreeData(c, 0, n, got.data()), KAVREL_OK);
        EXPECT_EQ(got, r.data);
        ASSERT_EQ(kavrel3BtreeNext(c, &atEnd), KAVREL_OK);
      }
      EXPECT_TRUE(atEnd);
      kavrel3BtreeCloseCursor(c);
    }
    if (dir) {
      // Read after the commit, so the seed is a complete database file.
      Bytes img = file_.readFile();
      // Binary mode keeps the platform from translating newline bytes inside the image.
      std::ofstream out(std::string(dir) + "/" + s.name, std::ios::binary);
      out.write(reinterpret_cast<const char *>(img.data()),
                static_cast<std::streamsize>(img.size()));
    }
  }
}
