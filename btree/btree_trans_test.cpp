// B-tree changes and transactions, case by case: the shapes balancing must
// leave, the free list, whole-tree operations, auto-vacuum and incremental
// vacuum, the file copy, shared-cache table locks and file locks between
// connections, and temporary and in-memory trees.
#include <random>
#include <set>

#include "btree/change_testutil.h"
#include "os/testvfs.h"

namespace {

using namespace changetest;
using kavrel3test::CrashOptions;
using kavrel3test::TestVfs;
using kavrel3test::VfsOp;

int deleteRow(BtreeCursor *cur, i64 key) {
  int res;
  int rc = kavrel3BtreeMoveto(cur, nullptr, nullptr, key, 0, &res);
  if (rc == KAVREL_OK && res != 0) rc = KAVREL_INTERNAL;
  if (rc == KAVREL_OK) rc = kavrel3BtreeDelete(cur);
  return rc;
}

int pageCount(Btree *bt) { return kavrel3PagerPagecount(kavrel3BtreePager(bt)); }

// A file with one handle, and a table tree created in it.
class OneFile : public ::testing::Test {
 protected:
  void open(int pageSize = 1024, int autoVacuum = -1) {
    ASSERT_EQ(openBtree(conn_, dir_.file("t.db"), &bt_, pageSize, autoVacuum), KAVREL_OK);
  }
  void reopen() {
    kavrel3BtreeClose(bt_);
    ASSERT_EQ(openBtree(conn_, dir_.file("t.db"), &bt_), KAVREL_OK);
  }
  int createTable(int flags = BTREE_INTKEY) {
    int root = 0;
    EXPECT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
    EXPECT_EQ(kavrel3BtreeCreateTable(bt_, &root, flags), KAVREL_OK);
    EXPECT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
    return root;
  }
  void TearDown() override {
    if (bt_) kavrel3BtreeClose(bt_);
  }
  std::string path() const { return dir_.file("t.db"); }

  TempDir dir_;
  FakeConn conn_;
  Btree *bt_ = nullptr;
};

// ---- Shapes ----------------------------------------------------------------------

// Appends in key order fill each leaf to the brim and start the next one
// (the quick balance), instead of leaving half-empty pages behind.
TEST_F(OneFile, AppendsFillEveryLeafButTheLast) {
  open();
  int root = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  const int kRows = 10000, kSize = 40;
  for (i64 k = 1; k <= kRows; k++) ASSERT_EQ(insertRow(c.get(), k, kSize, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);

  // Walk the leaves: each but the last has no room for one more such row.
  int end;
  ASSERT_EQ(kavrel3BtreeFirst(c.get(), &end), KAVREL_OK);
  std::vector<std::pair<Pgno, int>> leaves; // page, free bytes
  i64 expect = 1;
  while (!end) {
    i64 key;
    ASSERT_EQ(kavrel3BtreeKeySize(c.get(), &key), KAVREL_OK);
    ASSERT_EQ(key, expect++);
    BtreePage *leaf = c.get()->page;
    if (leaves.empty() || leaves.back().first != leaf->pageNumber) leaves.push_back({leaf->pageNumber, leaf->freeBytes});
    ASSERT_EQ(kavrel3BtreeNext(c.get(), &end), KAVREL_OK);
  }
  ASSERT_EQ(expect, kRows + 1);
  ASSERT_GT(leaves.size(), 100u);
  const int cellSize = 1 + 2 + kSize; // data size, key (2-byte varint) and data
  for (size_t i = 0; i + 1 < leaves.size(); i++) {
    EXPECT_LT(leaves[i].second, cellSize + 2) << "leaf " << leaves[i].first << " of " << leaves.size();
  }
  c.close();
  EXPECT_EQ(integrity(bt_, {1, root}), "");
}

// Replacing a row frees its old overflow chain.
TEST_F(OneFile, ReplacingARowFreesItsOverflowChain) {
  open();
  int root = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  // 920 bytes stay in the cell, 4080 go to 4 overflow pages (1024-byte pages).
  ASSERT_EQ(insertRow(c.get(), 7, 5000), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  const int pages = pageCount(bt_);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  ASSERT_EQ(insertRow(c.get(), 7, 10), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(meta(bt_, 0), 4u);
  EXPECT_EQ(pageCount(bt_), pages);
  EXPECT_EQ(dumpTable(bt_, root), (std::map<i64, Bytes>{{7, rowData(7, 10)}}));
  c.close();
  EXPECT_EQ(integrity(bt_, {1, root}), "");
  // Freed pages come back: a new big row (3 overflow pages) does not grow
  // the file.
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  ASSERT_EQ(insertRow(c.get(), 8, 4000), KAVREL_OK);
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(pageCount(bt_), pages);
  EXPECT_EQ(meta(bt_, 0), 1u);
  EXPECT_EQ(integrity(bt_, {1, root}), "");
}

// Deleting every row of a multi-level table leaves an empty leaf root, and
// every other page it used on the free list.
TEST_F(OneFile, DeletingEveryRowLeavesAnEmptyRootAndAFullFreeList) {
  open();
  int root = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  std::mt19937 rng(3);
  std::vector<i64> keys;
  for (int i = 0; i < 3000; i++) {
    i64 k = static_cast<i64>(rng() % 100000);
    ASSERT_EQ(insertRow(c.get(), k, 20 + static_cast<int>(rng() % 300)), KAVREL_OK);
    keys.push_back(k);
  }
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::set<i64> gone;
  for (i64 k : keys) {
    if (gone.insert(k).second) {
      ASSERT_EQ(deleteRow(c.get(), k), KAVREL_OK);
    }
  }
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  int end;
  ASSERT_EQ(kavrel3BtreeFirst(c.get(), &end), KAVREL_OK);
  EXPECT_EQ(end, 1);
  c.close();
  // Pages: page 1, the root, and the rest free.
  EXPECT_EQ(meta(bt_, 0), static_cast<u32>(pageCount(bt_) - 2));
  EXPECT_EQ(integrity(bt_, {1, root}), "");
}

// An index entry on an interior page is replaced by its successor.
TEST_F(OneFile, DeletingAnInteriorIndexEntryKeepsTheOrder) {
  open();
  int root = createTable(BTREE_ZERODATA);
  TwoFieldKeyInfo ki;
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, root, true, ki.get()), KAVREL_OK);
  std::vector<Bytes> keys;
  for (int i = 0; i < 600; i++) {
    Bytes k = indexKey(Bytes(30 + i % 40, static_cast<char>('a' + i % 26)), i);
    ASSERT_EQ(kavrel3BtreeInsert(c.get(), k.data(), static_cast<i64>(k.size()), nullptr, 0, 0, 0), KAVREL_OK);
    keys.push_back(k);
  }
  // Find entries that live on interior pages and delete some of them.
  int deleted = 0;
  std::set<Bytes> remaining(keys.begin(), keys.end());
  for (const Bytes &k : keys) {
    int res;
    ASSERT_EQ(kavrel3BtreeMoveto(c.get(), k.data(), nullptr, static_cast<i64>(k.size()), 0, &res), KAVREL_OK);
    ASSERT_EQ(res, 0);
    if (!c.get()->page->isLeaf) {
      ASSERT_EQ(kavrel3BtreeDelete(c.get()), KAVREL_OK);
      remaining.erase(k);
      if (++deleted == 20) break;
    }
  }
  ASSERT_GT(deleted, 0);
  c.close();
  auto got = dumpIndex(bt_, root, ki.get());
  EXPECT_EQ(got.size(), remaining.size());
  EXPECT_EQ(std::set<Bytes>(got.begin(), got.end()), remaining);
  EXPECT_EQ(integrity(bt_, {1, root}), "");
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
}

// When the single child of an emptied page 1 cannot fit behind the file
// header, page 1 stays an empty page above it and the tree stays usable.
TEST_F(OneFile, PageOneStaysEmptyAboveAChildTooFullToPullUp) {
  open();
  bool seen = false;
  for (int size = 200; size < 480 && !seen; size += 7) {
    SCOPED_TRACE(testing::Message() << "row size " << size);
    ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeClearTable(bt_, 1), KAVREL_OK);
    Cursor c;
    ASSERT_EQ(c.open(bt_, 1, true), KAVREL_OK);
    // Rows in the schema tree (root 1) until it has two levels.
    i64 k = 0;
    for (;;) {
      ASSERT_EQ(insertRow(c.get(), ++k, size), KAVREL_OK);
      if (!bt_->shared->firstPage->isLeaf && k >= 8) break;
    }
    // Delete from the end until page 1 has no cells left.
    for (i64 d = k; d > 0; d--) {
      ASSERT_EQ(deleteRow(c.get(), d), KAVREL_OK);
      BtreePage *p1 = bt_->shared->firstPage;
      if (p1->cellCount == 0 && !p1->isLeaf) {
        seen = true;
        std::map<i64, Bytes> want;
        for (i64 r = 1; r < d; r++) want[r] = rowData(r, size);
        c.close();
        EXPECT_EQ(dumpTable(bt_, 1), want);
        EXPECT_EQ(dumpTable(bt_, 1, true), want);
        EXPECT_EQ(integrity(bt_, {1}), "");
        // The tree keeps working from there.
        ASSERT_EQ(c.open(bt_, 1, true), KAVREL_OK);
        ASSERT_EQ(insertRow(c.get(), d, size), KAVREL_OK);
        want[d] = rowData(d, size);
        c.close();
        EXPECT_EQ(dumpTable(bt_, 1), want);
        EXPECT_EQ(integrity(bt_, {1}), "");
        break;
      }
      if (p1->isLeaf) break; // pulled up: try another size
    }
    c.close();
    ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  }
  EXPECT_TRUE(seen) << "no row size left page 1 empty above its child";
}

// A trunk lists U/4 - 8 leaves; the next freed page becomes a new trunk.
TEST_F(OneFile, FreeingMoreThanATrunkHoldsStartsANewTrunk) {
  open(1024);
  int root = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  // One row with 260 overflow pages.
  ASSERT_EQ(insertRow(c.get(), 1, 260 * 1020), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  ASSERT_EQ(deleteRow(c.get(), 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  c.close();
  EXPECT_EQ(meta(bt_, 0), 260u);
  // Walk the trunks: a full one of 248 leaves and a newer one holding the
  // rest, 260 pages in all.
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 0), KAVREL_OK);
  const u8 *p1 = bt_->shared->firstPage->data;
  Pgno trunk = kavrel3Get4byte(p1 + 32);
  int trunks = 0;
  u32 total = 0;
  while (trunk) {
    PagerPage *pp;
    ASSERT_EQ(kavrel3PagerAcquire(kavrel3BtreePager(bt_), trunk, &pp, 0), KAVREL_OK);
    auto *d = static_cast<const u8 *>(kavrel3PagerGetData(pp));
    u32 leaves = kavrel3Get4byte(d + 4);
    EXPECT_LE(leaves, 248u);
    total += 1 + leaves;
    trunks++;
    trunk = kavrel3Get4byte(d);
    kavrel3PagerUnref(pp);
  }
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(trunks, 2);
  EXPECT_EQ(total, 260u);
  EXPECT_EQ(integrity(bt_, {1, root}), "");
}

// ---- Errors -------------------------------------------------------------------------

// Damage met while changing a tree is reported, not followed: a trunk that
// lists too many leaves, a free leaf beyond the end of the file, an overflow
// chain pointing past the end.
TEST_F(OneFile, DamagedFreeListsAndChainsAreCorrupt) {
  open(1024);
  int root = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  ASSERT_EQ(insertRow(c.get(), 1, 6000), KAVREL_OK); // 6 overflow pages
  ASSERT_EQ(insertRow(c.get(), 2, 6000), KAVREL_OK);
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  ASSERT_EQ(deleteRow(c.get(), 1), KAVREL_OK); // its chain becomes the free list
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  kavrel3BtreeClose(bt_);
  bt_ = nullptr;
  const Bytes sound = readFile(path());
  const Pgno trunk = kavrel3Get4byte(reinterpret_cast<const u8 *>(sound.data()) + 32);
  ASSERT_GT(trunk, 1u);
  struct Case {
    const char *what;
    long offset;
    u32 value;
  } cases[] = {
      {"trunk leaf count above U/4 - 8", static_cast<long>(trunk - 1) * 1024 + 4, 1000},
      {"free leaf beyond the end", static_cast<long>(trunk - 1) * 1024 + 8, 99999},
      {"first trunk beyond the end", 32, 99999},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Bytes bad = sound;
    kavrel3Put4byte(reinterpret_cast<u8 *>(bad.data()) + k.offset, k.value);
    writeFile(path(), bad);
    ASSERT_EQ(openBtree(conn_, path(), &bt_), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
    ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
    EXPECT_EQ(insertRow(c.get(), 3, 6000), KAVREL_CORRUPT);
    c.close();
    ASSERT_EQ(kavrel3BtreeRollback(bt_), KAVREL_OK);
    kavrel3BtreeClose(bt_);
    bt_ = nullptr;
    EXPECT_EQ(readFile(path()), bad); // nothing was written
  }
  // Row 2's chain pointing past the end of the file.
  writeFile(path(), sound);
  ASSERT_EQ(openBtree(conn_, path(), &bt_), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  int res;
  ASSERT_EQ(kavrel3BtreeMoveto(c.get(), nullptr, nullptr, 2, 0, &res), KAVREL_OK);
  ASSERT_EQ(res, 0);
  BtreePage *leaf = c.get()->page;
  ParsedCell info;
  ASSERT_EQ(kavrel3BtreeParseCell(leaf, c.get()->cellIndex, &info), KAVREL_OK);
  ASSERT_NE(info.overflowPointerOffset, 0);
  ASSERT_EQ(kavrel3PagerWrite(leaf->pagerPage), KAVREL_OK);
  kavrel3Put4byte(info.cellStart + info.overflowPointerOffset, 99999);
  EXPECT_EQ(kavrel3BtreeDelete(c.get()), KAVREL_CORRUPT);
  c.close();
  ASSERT_EQ(kavrel3BtreeRollback(bt_), KAVREL_OK);
  EXPECT_EQ(dumpTable(bt_, root).size(), 1u);
  EXPECT_EQ(integrity(bt_, {1, root}), "");
}

TEST_F(OneFile, ChangesNeedAWriteTransactionAndAWriteCursor) {
  open();
  int root = createTable();
  int newRoot, moved;
  EXPECT_EQ(kavrel3BtreeCreateTable(bt_, &newRoot, BTREE_INTKEY), KAVREL_ERROR);
  EXPECT_EQ(kavrel3BtreeClearTable(bt_, root), KAVREL_ERROR);
  EXPECT_EQ(kavrel3BtreeDropTable(bt_, root, &moved), KAVREL_ERROR);
  Cursor c;
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  EXPECT_EQ(insertRow(c.get(), 1, 10), KAVREL_ERROR); // cursor, but no write transaction
  c.close();

  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor r;
  ASSERT_EQ(r.open(bt_, root, false), KAVREL_OK);
  EXPECT_EQ(insertRow(r.get(), 1, 10), KAVREL_PERM);
  EXPECT_EQ(kavrel3BtreeDelete(r.get()), KAVREL_ERROR); // not on an entry
  // No tree can be dropped while a cursor is open on the file.
  EXPECT_EQ(kavrel3BtreeDropTable(bt_, root, &moved), KAVREL_LOCKED);
  r.close();
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  ASSERT_EQ(insertRow(c.get(), 1, 10), KAVREL_OK);
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);

  // A read-only file.
  kavrel3BtreeClose(bt_);
  ASSERT_EQ(kavrel3BtreeOpen(path().c_str(), &conn_.db, &bt_, 0, KAVREL_OPEN_READONLY | KAVREL_OPEN_MAIN_DB),
            KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_READONLY);
  EXPECT_EQ(kavrel3BtreeCreateTable(bt_, &newRoot, BTREE_INTKEY), KAVREL_READONLY);
  EXPECT_EQ(kavrel3BtreeCursor(bt_, root, 1, nullptr, nullptr, c.get()), KAVREL_READONLY);
  EXPECT_EQ(dumpTable(bt_, root).size(), 1u);
}

// A statement inside a transaction is undone alone.
TEST_F(OneFile, StatementRollbackUndoesOnlyTheStatement) {
  open();
  int root = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, root, true), KAVREL_OK);
  for (i64 k = 1; k <= 200; k++) ASSERT_EQ(insertRow(c.get(), k, 100), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginStmt(bt_), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeBeginStmt(bt_), KAVREL_ERROR); // one at a time
  EXPECT_TRUE(kavrel3BtreeIsInStmt(bt_));
  for (i64 k = 1; k <= 200; k += 2) ASSERT_EQ(deleteRow(c.get(), k), KAVREL_OK);
  for (i64 k = 201; k <= 400; k++) ASSERT_EQ(insertRow(c.get(), k, 700), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeRollbackStmt(bt_), KAVREL_OK);
  EXPECT_FALSE(kavrel3BtreeIsInStmt(bt_));
  c.close();
  std::map<i64, Bytes> want;
  for (i64 k = 1; k <= 200; k++) want[k] = rowData(k, 100);
  EXPECT_EQ(dumpTable(bt_, root), want);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(integrity(bt_, {1, root}), "");
  EXPECT_EQ(kavrel3BtreeBeginStmt(bt_), KAVREL_ERROR); // no write transaction
}

// ---- Whole trees and auto-vacuum ----------------------------------------------------

TEST_F(OneFile, ClearAndDropGiveTheirPagesBack) {
  open();
  int a = createTable(), b = createTable(BTREE_ZERODATA);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, a, true), KAVREL_OK);
  for (i64 k = 1; k <= 500; k++) ASSERT_EQ(insertRow(c.get(), k, k % 7 == 0 ? 2500 : 90), KAVREL_OK);
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  const int pages = pageCount(bt_);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeClearTable(bt_, a), KAVREL_OK);
  EXPECT_TRUE(dumpTable(bt_, a).empty());
  EXPECT_EQ(meta(bt_, 0), static_cast<u32>(pages - 3)); // page 1 and the two roots stay
  int moved = -1;
  ASSERT_EQ(kavrel3BtreeDropTable(bt_, b, &moved), KAVREL_OK);
  EXPECT_EQ(moved, 0);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(meta(bt_, 0), static_cast<u32>(pages - 2));
  EXPECT_EQ(integrity(bt_, {1, a}), "");
}

// In an auto-vacuum file roots stay at the front: creating a table where a
// data page lives moves that page, and dropping a root that is not the last
// moves the last root into the gap and says so.
TEST_F(OneFile, AutoVacuumKeepsRootsAtTheFront) {
  open(1024, BTREE_AUTOVACUUM_FULL);
  // The schema tree grows until page 3 holds some of its rows.
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor s;
  ASSERT_EQ(s.open(bt_, 1, true), KAVREL_OK);
  for (i64 k = 1; pageCount(bt_) < 4; k++) ASSERT_EQ(insertRow(s.get(), k, 300), KAVREL_OK);
  s.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  std::map<i64, Bytes> schemaRows = dumpTable(bt_, 1);
  u8 type3;
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 0), KAVREL_OK);
  ASSERT_EQ(ptrmapGet(bt_->shared, 3, &type3, nullptr), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(type3, PTRMAP_CHILD);
  // A new table takes page 3; the data page there moves away.
  int a = createTable();
  EXPECT_EQ(a, 3); // page 2 is the first pointer-map page
  EXPECT_EQ(dumpTable(bt_, 1), schemaRows);
  EXPECT_EQ(integrity(bt_, {1, a}), "");
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, a, true), KAVREL_OK);
  for (i64 k = 1; k <= 300; k++) ASSERT_EQ(insertRow(c.get(), k, 200), KAVREL_OK);
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  std::map<i64, Bytes> rowsA = dumpTable(bt_, a);

  // Page 4 holds data of table a; the next root must take its place.
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  u8 eType;
  ASSERT_EQ(ptrmapGet(bt_->shared, 4, &eType, nullptr), KAVREL_OK);
  EXPECT_NE(eType, PTRMAP_ROOT);
  int b = 0, d = 0;
  ASSERT_EQ(kavrel3BtreeCreateTable(bt_, &b, BTREE_INTKEY), KAVREL_OK);
  EXPECT_EQ(b, 4);
  ASSERT_EQ(kavrel3BtreeCreateTable(bt_, &d, BTREE_ZERODATA), KAVREL_OK);
  EXPECT_EQ(d, 5);
  EXPECT_EQ(meta(bt_, 4), 5u);
  ASSERT_EQ(c.open(bt_, b, true), KAVREL_OK);
  for (i64 k = 1; k <= 50; k++) ASSERT_EQ(insertRow(c.get(), k, 300), KAVREL_OK);
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(dumpTable(bt_, a), rowsA);
  EXPECT_EQ(integrity(bt_, {1, a, b, d}), "");

  // Dropping b (root 4) moves the last root (5) into page 4.
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  int moved = -1;
  ASSERT_EQ(kavrel3BtreeDropTable(bt_, b, &moved), KAVREL_OK);
  EXPECT_EQ(moved, 5);
  EXPECT_EQ(meta(bt_, 4), 4u);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(integrity(bt_, {1, a, 4}), "");
  EXPECT_EQ(meta(bt_, 0), 0u);
  EXPECT_EQ(dumpTable(bt_, a), rowsA);
  // Dropping the last root moves nothing.
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeDropTable(bt_, 4, &moved), KAVREL_OK);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(meta(bt_, 4), 3u);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(integrity(bt_, {1, a}), "");
  EXPECT_EQ(dumpTable(bt_, 1), schemaRows);
}

// A committed auto-vacuum file keeps no free page: deleting half the rows
// shrinks it and the header's free count stays 0.
TEST_F(OneFile, AutoVacuumShrinksTheFileAtCommit) {
  open(1024, BTREE_AUTOVACUUM_FULL);
  int a = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, a, true), KAVREL_OK);
  for (i64 k = 1; k <= 1000; k++) ASSERT_EQ(insertRow(c.get(), k, k % 10 == 0 ? 3000 : 150), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  const int before = pageCount(bt_);
  const auto sizeBefore = std::filesystem::file_size(path());
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  for (i64 k = 2; k <= 1000; k += 2) ASSERT_EQ(deleteRow(c.get(), k), KAVREL_OK);
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_LT(pageCount(bt_), before / 3);
  EXPECT_LT(std::filesystem::file_size(path()), sizeBefore / 3);
  EXPECT_EQ(std::filesystem::file_size(path()), static_cast<uintmax_t>(pageCount(bt_)) * 1024);
  EXPECT_EQ(meta(bt_, 0), 0u);
  EXPECT_EQ(integrity(bt_, {1, a}), "");
  std::map<i64, Bytes> want;
  for (i64 k = 1; k <= 1000; k += 2) want[k] = rowData(k, 150);
  reopen();
  EXPECT_EQ(dumpTable(bt_, a), want);
}

// Reserved bytes at the end of each page shrink the pointer map's pages too:
// the commit must count map pages by the usable size, or it cuts the file
// at the wrong page.
TEST_F(OneFile, AutoVacuumCountsMapPagesByTheUsableSize) {
  ASSERT_EQ(openBtree(conn_, path(), &bt_), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeSetPageSize(bt_, 1024, 200), KAVREL_OK); // U = 824: 164 entries per map page
  ASSERT_EQ(kavrel3BtreeSetAutoVacuum(bt_, BTREE_AUTOVACUUM_FULL), KAVREL_OK);
  int a = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, a, true), KAVREL_OK);
  for (i64 k = 1; k <= 3000; k++) ASSERT_EQ(insertRow(c.get(), k, 300), KAVREL_OK);
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  std::mt19937 rng(8);
  std::set<i64> left;
  for (i64 k = 1; k <= 3000; k++) left.insert(k);
  for (int round = 0; round < 12 && !left.empty(); round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
    ASSERT_EQ(c.open(bt_, a, true), KAVREL_OK);
    int n = 150 + static_cast<int>(rng() % 900);
    for (int i = 0; i < n && !left.empty(); i++) {
      auto it = left.begin();
      std::advance(it, rng() % left.size());
      ASSERT_EQ(deleteRow(c.get(), *it), KAVREL_OK);
      left.erase(it);
    }
    c.close();
    ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
    EXPECT_EQ(meta(bt_, 0), 0u);
    ASSERT_EQ(integrity(bt_, {1, a}), "");
  }
  EXPECT_EQ(dumpTable(bt_, a).size(), left.size());
}

// With incremental vacuum each call frees one page at the end of the file
// until there is nothing left to free.
TEST_F(OneFile, IncrementalVacuumFreesOnePagePerCall) {
  open(1024, BTREE_AUTOVACUUM_INCR);
  EXPECT_EQ(kavrel3BtreeGetAutoVacuum(bt_), BTREE_AUTOVACUUM_INCR);
  int a = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, a, true), KAVREL_OK);
  for (i64 k = 1; k <= 1500; k++) ASSERT_EQ(insertRow(c.get(), k, 100), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  for (i64 k = 1; k <= 1500; k++) {
    if (k % 3 != 0) {
      ASSERT_EQ(deleteRow(c.get(), k), KAVREL_OK);
    }
  }
  c.close();
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  // Without vacuum the free pages stay.
  const u32 nFree = meta(bt_, 0);
  const int pages = pageCount(bt_);
  ASSERT_GT(nFree, 10u);

  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  for (int i = 0; i < 5; i++) ASSERT_EQ(kavrel3BtreeIncrVacuum(bt_), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  // Five steps: the file lost five data pages (and any pointer-map page
  // passed on the way) and the free list shrank with it.
  int afterFive = pageCount(bt_);
  EXPECT_LE(afterFive, pages - 5);
  EXPECT_GE(afterFive, pages - 6);
  EXPECT_EQ(meta(bt_, 0), nFree - 5);
  EXPECT_EQ(integrity(bt_, {1, a}), "");

  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  int steps = 0, rc;
  while ((rc = kavrel3BtreeIncrVacuum(bt_)) == KAVREL_OK) steps++;
  EXPECT_EQ(rc, KAVREL_DONE);
  EXPECT_EQ(static_cast<u32>(steps), nFree - 5);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(meta(bt_, 0), 0u);
  EXPECT_EQ(integrity(bt_, {1, a}), "");
  std::map<i64, Bytes> want;
  for (i64 k = 3; k <= 1500; k += 3) want[k] = rowData(k, 100);
  EXPECT_EQ(dumpTable(bt_, a), want);
}

// Pages that the file gained and lost again within one transaction are never
// written; an incremental step that then cuts the file to a size it never
// reached on disk must still leave every page it keeps (free ones included)
// inside the file.
TEST_F(OneFile, IncrementalVacuumKeepsPagesTheFileNeverHadOnDisk) {
  open(1024, BTREE_AUTOVACUUM_INCR);
  int a = createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(bt_, a, true), KAVREL_OK);
  for (i64 k = 1; k <= 60; k++) ASSERT_EQ(insertRow(c.get(), k, 900), KAVREL_OK);
  // The first page freed becomes the free-list trunk (written); the pages
  // freed after it are leaves, never written.
  ASSERT_EQ(deleteRow(c.get(), 21), KAVREL_OK);
  for (i64 k = 60; k > 21; k--) ASSERT_EQ(deleteRow(c.get(), k), KAVREL_OK);
  c.close();
  ASSERT_GT(meta(bt_, 0), 5u);
  for (int i = 0; i < 3; i++) ASSERT_EQ(kavrel3BtreeIncrVacuum(bt_), KAVREL_OK);
  const u32 nFree = meta(bt_, 0);
  const Pgno kept = bt_->shared->vacuumEnd;
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
  EXPECT_EQ(static_cast<Pgno>(pageCount(bt_)), kept);
  EXPECT_EQ(readFile(path()).size(), static_cast<size_t>(kept) * 1024);
  EXPECT_EQ(meta(bt_, 0), nFree);
  EXPECT_EQ(integrity(bt_, {1, a}), "");
  std::map<i64, Bytes> want;
  for (i64 k = 1; k <= 20; k++) want[k] = rowData(k, 900);
  EXPECT_EQ(dumpTable(bt_, a), want);
}

TEST_F(OneFile, IncrementalVacuumWithoutAutoVacuumIsDone) {
  open(1024, BTREE_AUTOVACUUM_NONE);
  createTable();
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt_, 1), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeIncrVacuum(bt_), KAVREL_DONE);
  ASSERT_EQ(kavrel3BtreeCommit(bt_), KAVREL_OK);
}

// VACUUM's copy: a 9-page file of 1024-byte pages into a 5-page file of
// 2048-byte pages leaves exactly the source's 9216 bytes.
TEST(CopyFile, DifferentPageSizesGiveTheSourceBytes) {
  TempDir dir;
  FakeConn conn;
  Btree *src, *dst;
  ASSERT_EQ(openBtree(conn, dir.file("src.db"), &src, 1024), KAVREL_OK);
  ASSERT_EQ(openBtree(conn, dir.file("dst.db"), &dst, 2048), KAVREL_OK);
  auto fill = [](Btree *bt, int pagesWanted) {
    int root;
    ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY), KAVREL_OK);
    Cursor c;
    ASSERT_EQ(c.open(bt, root, true), KAVREL_OK);
    for (i64 k = 1; pageCount(bt) < pagesWanted; k++) ASSERT_EQ(insertRow(c.get(), k, 300), KAVREL_OK);
    c.close();
    ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
  };
  fill(src, 9);
  fill(dst, 5);
  ASSERT_EQ(pageCount(src), 9);
  ASSERT_EQ(pageCount(dst), 5);
  ASSERT_EQ(kavrel3BtreeBeginTrans(src, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(dst, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCopyFile(dst, src), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(dst), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(src), KAVREL_OK);
  kavrel3BtreeClose(dst);
  kavrel3BtreeClose(src);
  EXPECT_EQ(std::filesystem::file_size(dir.file("dst.db")), 9216u);
  Bytes a = readFile(dir.file("src.db")), b = readFile(dir.file("dst.db"));
  // The same bytes, but for the change counter (offset 24), which the
  // target's commit advanced from its own.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(0, 24), b.substr(0, 24));
  EXPECT_EQ(a.substr(28), b.substr(28));
  ASSERT_EQ(openBtree(conn, dir.file("dst.db"), &dst), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeGetPageSize(dst), 1024);
  EXPECT_EQ(integrity(dst, {1, 2}), "");
  kavrel3BtreeClose(dst);
}

TEST(CopyFile, NeedsWriteTransactionsAndNoTargetCursor) {
  TempDir dir;
  FakeConn conn;
  Btree *src, *dst;
  ASSERT_EQ(openBtree(conn, dir.file("a.db"), &src), KAVREL_OK);
  ASSERT_EQ(openBtree(conn, dir.file("b.db"), &dst), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeCopyFile(dst, src), KAVREL_ERROR);
  ASSERT_EQ(kavrel3BtreeBeginTrans(src, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(dst, 1), KAVREL_OK);
  Cursor c;
  ASSERT_EQ(c.open(dst, 1, false), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeCopyFile(dst, src), KAVREL_BUSY);
  c.close();
  kavrel3BtreeClose(dst);
  kavrel3BtreeClose(src);
}

// ---- Two connections ------------------------------------------------------------------

struct SharedCacheOn {
  SharedCacheOn() { kavrel3_enable_shared_cache(1); }
  ~SharedCacheOn() { kavrel3_enable_shared_cache(0); }
};

TEST(SharedCache, ConnectionsShareCommittedRowsAndTableLocks) {
  TempDir dir;
  FakeConn c1, c2;
  Btree *a, *b;
  {
    SharedCacheOn on;
    ASSERT_EQ(openBtree(c1, dir.file("s.db"), &a), KAVREL_OK);
    ASSERT_EQ(openBtree(c2, dir.file("s.db"), &b), KAVREL_OK);
  }
  ASSERT_TRUE(a->isSharable);
  ASSERT_EQ(a->shared, b->shared);
  EXPECT_TRUE(c1.db.flags & KAVREL_SharedCache);

  int root;
  ASSERT_EQ(kavrel3BtreeBeginTrans(a, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCreateTable(a, &root, BTREE_INTKEY), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeLockTable(a, root, 1), KAVREL_OK);
  {
    Cursor c;
    ASSERT_EQ(c.open(a, root, true), KAVREL_OK);
    for (i64 k = 1; k <= 100; k++) ASSERT_EQ(insertRow(c.get(), k, 50), KAVREL_OK);
  }
  // The second connection cannot write meanwhile, nor read what is locked.
  EXPECT_EQ(kavrel3BtreeBeginTrans(b, 1), KAVREL_BUSY);
  ASSERT_EQ(kavrel3BtreeBeginTrans(b, 0), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeLockTable(b, root, 0), KAVREL_LOCKED);
  // Read-uncommitted reads anything but the schema table.
  c2.db.flags |= KAVREL_ReadUncommitted;
  EXPECT_EQ(kavrel3BtreeLockTable(b, root, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeLockTable(a, 1, 1), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeLockTable(b, 1, 0), KAVREL_LOCKED);
  EXPECT_TRUE(kavrel3BtreeSchemaLocked(b));
  c2.db.flags &= ~KAVREL_ReadUncommitted;
  ASSERT_EQ(kavrel3BtreeCommit(a), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(b), KAVREL_OK);

  // After the commit the locks are gone and the rows are there for both.
  EXPECT_FALSE(kavrel3BtreeSchemaLocked(b));
  EXPECT_EQ(dumpTable(b, root).size(), 100u);
  ASSERT_EQ(kavrel3BtreeBeginTrans(b, 1), KAVREL_OK);
  {
    Cursor c;
    ASSERT_EQ(c.open(b, root, true), KAVREL_OK);
    ASSERT_EQ(insertRow(c.get(), 101, 50), KAVREL_OK);
  }
  ASSERT_EQ(kavrel3BtreeCommit(b), KAVREL_OK);
  EXPECT_EQ(dumpTable(a, root).size(), 101u);

  // A reader of one connection positioned on the table keeps the other's
  // writer out.
  ASSERT_EQ(kavrel3BtreeBeginTrans(a, 0), KAVREL_OK);
  Cursor reader;
  ASSERT_EQ(reader.open(a, root, false), KAVREL_OK);
  int end;
  ASSERT_EQ(kavrel3BtreeFirst(reader.get(), &end), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(b, 1), KAVREL_OK);
  Cursor writer;
  EXPECT_EQ(writer.open(b, root, true), KAVREL_LOCKED);
  reader.close();
  ASSERT_EQ(kavrel3BtreeCommit(a), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(b), KAVREL_OK);

  // An exclusive transaction waits for every other table lock to go.
  ASSERT_EQ(kavrel3BtreeBeginTrans(b, 0), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeLockTable(b, root, 0), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeBeginTrans(a, 2), KAVREL_BUSY);
  ASSERT_EQ(kavrel3BtreeCommit(b), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(a, 2), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(b, 0), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeLockTable(b, root, 0), KAVREL_LOCKED); // the owner of the exclusive transaction
  ASSERT_EQ(kavrel3BtreeCommit(a), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(b), KAVREL_OK);
  EXPECT_EQ(integrity(a, {1, root}), "");

  kavrel3BtreeClose(a);
  kavrel3BtreeClose(b);
}

// The mutex set of a statement is kept in address order, without
// duplicates or unsharable handles.
TEST(SharedCache, MutexArraysAreOrderedAndEnteredTogether) {
  TempDir dir;
  FakeConn c1;
  Btree *h[3];
  {
    SharedCacheOn on;
    for (int i = 0; i < 3; i++) ASSERT_EQ(openBtree(c1, dir.file("m" + std::to_string(i) + ".db"), &h[i]), KAVREL_OK);
  }
  Btree *plain;
  ASSERT_EQ(openBtree(c1, dir.file("plain.db"), &plain), KAVREL_OK);
  BtreeMutexArray arr{};
  kavrel3BtreeMutexArrayInsert(&arr, h[2]);
  kavrel3BtreeMutexArrayInsert(&arr, plain);
  kavrel3BtreeMutexArrayInsert(&arr, h[0]);
  kavrel3BtreeMutexArrayInsert(&arr, h[1]);
  kavrel3BtreeMutexArrayInsert(&arr, h[0]);
  ASSERT_EQ(arr.count, 3);
  EXPECT_LT(arr.btrees[0]->shared, arr.btrees[1]->shared);
  EXPECT_LT(arr.btrees[1]->shared, arr.btrees[2]->shared);
  kavrel3BtreeMutexArrayEnter(&arr);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(kavrel3BtreeHoldsMutex(h[i]));
  kavrel3BtreeMutexArrayLeave(&arr);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(h[i]->isLocked);
  for (Btree *p : h) kavrel3BtreeClose(p);
  kavrel3BtreeClose(plain);
}

// Without a shared cache two connections meet only in the file locks.
TEST(FileLocks, SecondWriterIsBusyAndSeesTheCommit) {
  TempDir dir;
  FakeConn c1, c2;
  Btree *a, *b;
  ASSERT_EQ(openBtree(c1, dir.file("f.db"), &a), KAVREL_OK);
  ASSERT_EQ(openBtree(c2, dir.file("f.db"), &b), KAVREL_OK);
  ASSERT_NE(a->shared, b->shared);
  int root;
  ASSERT_EQ(kavrel3BtreeBeginTrans(a, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCreateTable(a, &root, BTREE_INTKEY), KAVREL_OK);
  {
    Cursor c;
    ASSERT_EQ(c.open(a, root, true), KAVREL_OK);
    for (i64 k = 1; k <= 50; k++) ASSERT_EQ(insertRow(c.get(), k, 700), KAVREL_OK);
  }
  EXPECT_EQ(kavrel3BtreeBeginTrans(b, 1), KAVREL_BUSY);
  ASSERT_EQ(kavrel3BtreeCommit(a), KAVREL_OK);
  EXPECT_EQ(dumpTable(b, root).size(), 50u);
  ASSERT_EQ(kavrel3BtreeBeginTrans(b, 1), KAVREL_OK);
  {
    Cursor c;
    ASSERT_EQ(c.open(b, root, true), KAVREL_OK);
    ASSERT_EQ(deleteRow(c.get(), 10), KAVREL_OK);
  }
  ASSERT_EQ(kavrel3BtreeCommit(b), KAVREL_OK);
  // The first connection's cache is stale: the change counter tells it.
  EXPECT_EQ(dumpTable(a, root).size(), 49u);
  EXPECT_EQ(integrity(a, {1, root}), "");
  kavrel3BtreeClose(a);
  kavrel3BtreeClose(b);
}

// ---- Temporary and in-memory trees ----------------------------------------------------

class NamelessFile : public ::testing::TestWithParam<const char *> {};

TEST_P(NamelessFile, WorksLikeAFileAndRollsBack) {
  FakeConn conn;
  Btree *bt;
  const char *name = GetParam();
  ASSERT_EQ(kavrel3BtreeOpen(name, &conn.db, &bt, 0, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_TEMP_DB),
            KAVREL_OK);
  int root;
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY), KAVREL_OK);
  {
    Cursor c;
    ASSERT_EQ(c.open(bt, root, true), KAVREL_OK);
    for (i64 k = 1; k <= 300; k++) ASSERT_EQ(insertRow(c.get(), k, k % 9 == 0 ? 2500 : 120), KAVREL_OK);
  }
  ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
  {
    Cursor c;
    ASSERT_EQ(c.open(bt, root, true), KAVREL_OK);
    for (i64 k = 1; k <= 300; k += 2) ASSERT_EQ(deleteRow(c.get(), k), KAVREL_OK);
  }
  EXPECT_EQ(dumpTable(bt, root).size(), 150u);
  ASSERT_EQ(kavrel3BtreeRollback(bt), KAVREL_OK);
  auto rows = dumpTable(bt, root);
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows[27], rowData(27, 2500));
  EXPECT_EQ(integrity(bt, {1, root}), "");
  kavrel3BtreeClose(bt);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamelessFile, ::testing::Values(nullptr, "", ":memory:"),
                         [](const auto &info) {
                           return std::string(!info.param ? "Null" : info.param[0] ? "Memory" : "Empty");
                         });

}  // namespace

// ---- Many trees ------------------------------------------------------------------

// Tables created, filled, emptied and dropped at random (roots moving in
// auto-vacuum files), with rollbacks and incremental steps in between: after
// every commit each tree holds its rows, no page is lost or shared, and a
// fully auto-vacuumed file keeps no free page. KAVREL_MODEL_SEED=N varies it.
TEST(ManyTrees, CreateFillDropAndRollBackInEveryVacuumMode) {
  const u64 seedBase = static_cast<u64>(envNumber("KAVREL_MODEL_SEED", 0));
  for (int mode : {BTREE_AUTOVACUUM_NONE, BTREE_AUTOVACUUM_FULL, BTREE_AUTOVACUUM_INCR}) {
    for (u64 seed = seedBase + 1; seed <= seedBase + 2; seed++) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed);
      TempDir dir;
      FakeConn conn;
      Btree *bt;
      ASSERT_EQ(openBtree(conn, dir.file("s.db"), &bt, 512, mode), KAVREL_OK);
      std::mt19937_64 rng(seed);
      std::map<int, std::map<i64, Bytes>> model; // root -> rows
      model[1] = {};
      ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
      ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
      for (int round = 0; round < 80; round++) {
        auto committed = model;
        ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
        int op = static_cast<int>(rng() % 10);
        if (op == 0 && model.size() < 8) {
          int root;
          ASSERT_EQ(kavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY), KAVREL_OK);
          ASSERT_EQ(model.count(root), 0u);
          model[root] = {};
        } else if (op == 1 && model.size() > 1) {
          auto it = model.begin();
          std::advance(it, 1 + rng() % (model.size() - 1));
          int root = it->first;
          model.erase(it);
          int moved = 0;
          ASSERT_EQ(kavrel3BtreeDropTable(bt, root, &moved), KAVREL_OK);
          if (moved) {
            ASSERT_EQ(model.count(moved), 1u);
            model[root] = model[moved];
            model.erase(moved);
          }
        } else if (op == 2) {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          ASSERT_EQ(kavrel3BtreeClearTable(bt, it->first), KAVREL_OK);
          it->second.clear();
        } else {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          Cursor c;
          ASSERT_EQ(c.open(bt, it->first, true), KAVREL_OK);
          int n = 1 + static_cast<int>(rng() % 200);
          for (int i = 0; i < n; i++) {
            i64 key = static_cast<i64>(rng() % 400);
            if (rng() % 3 == 0) {
              if (it->second.count(key)) {
                ASSERT_EQ(deleteRow(c.get(), key), KAVREL_OK);
                it->second.erase(key);
              }
            } else {
              int size = rng() % 8 == 0 ? static_cast<int>(rng() % 3000) : static_cast<int>(rng() % 120);
              ASSERT_EQ(insertRow(c.get(), key, size), KAVREL_OK);
              it->second[key] = rowData(key, size);
            }
          }
        }
        if (mode == BTREE_AUTOVACUUM_INCR && rng() % 2) {
          int steps = static_cast<int>(rng() % 20);
          while (steps-- > 0 && kavrel3BtreeIncrVacuum(bt) == KAVREL_OK) {
          }
        }
        std::vector<int> roots;
        for (auto &[r, rows] : model) roots.push_back(r);
        if (rng() % 5 == 0) {
          ASSERT_EQ(kavrel3BtreeRollback(bt), KAVREL_OK);
          model = committed;
          roots.clear();
          for (auto &[r, rows] : model) roots.push_back(r);
        } else {
          ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
        }
        ASSERT_EQ(integrity(bt, roots), "") << "round " << round;
        for (auto &[r, rows] : model) ASSERT_EQ(dumpTable(bt, r), rows) << "root " << r;
        if (mode == BTREE_AUTOVACUUM_FULL) {
          ASSERT_EQ(meta(bt, 0), 0u);
        }
      }
      kavrel3BtreeClose(bt);
    }
  }
}
