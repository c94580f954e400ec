// The integrity check on deliberately damaged files: each kind of damage is
// reported with its message and context, the error budget is kept, and no
// damage makes the check fail or crash.
#include <random>

#include "btree/change_testutil.h"

namespace {

using namespace changetest;

constexpr int kPage = 1024;

// Raw access to a file image, page by page.
struct Image {
  Bytes bytes;
  u8 *page(Pgno p) { return reinterpret_cast<u8 *>(bytes.data()) + (p - 1) * kPage; }
  int hdr(Pgno p) const { return p == 1 ? 100 : 0; }
  bool isLeaf(Pgno p) { return page(p)[hdr(p)] & PAGEFLAG_LEAF; }
  int cellCount(Pgno p) { return get2byte(page(p) + hdr(p) + 3); }
  int cellPtrOffset(Pgno p, int i) { return hdr(p) + (isLeaf(p) ? 8 : 12) + 2 * i; }
  int cellOffset(Pgno p, int i) { return get2byte(page(p) + cellPtrOffset(p, i)); }
  Pgno child(Pgno p, int i) { return kavrel3Get4byte(page(p) + cellOffset(p, i)); }
  Pgno rightChild(Pgno p) { return kavrel3Get4byte(page(p) + hdr(p) + 8); }
  void setChild(Pgno p, int i, Pgno c) { kavrel3Put4byte(page(p) + cellOffset(p, i), c); }
  u32 get4(Pgno p, int off) { return kavrel3Get4byte(page(p) + off); }
  void put4(Pgno p, int off, u32 v) { kavrel3Put4byte(page(p) + off, v); }
};

// A file with a three-level table (root `table`), a one-page table
// (`small`) and, unless told otherwise, some free pages.
class Damaged : public ::testing::Test {
 protected:
  void build(int autoVacuum = BTREE_AUTOVACUUM_NONE, bool withFree = true) {
    FakeConn conn;
    Btree *bt;
    ASSERT_EQ(openBtree(conn, path(), &bt, kPage, autoVacuum), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeCreateTable(bt, &table_, BTREE_INTKEY), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeCreateTable(bt, &small_, BTREE_INTKEY), KAVREL_OK);
    Cursor c;
    ASSERT_EQ(c.open(bt, table_, true), KAVREL_OK);
    // Row 5 spills onto three overflow pages; the rest make three levels.
    for (i64 k = 1; k <= 6000; k++) {
      Bytes d = rowData(k, k == 5 ? 3500 : 60);
      ASSERT_EQ(kavrel3BtreeInsert(c.get(), nullptr, k, d.data(), static_cast<int>(d.size()), 0, 1), KAVREL_OK);
    }
    c.close();
    ASSERT_EQ(c.open(bt, small_, true), KAVREL_OK);
    Bytes d = rowData(1, 10);
    ASSERT_EQ(kavrel3BtreeInsert(c.get(), nullptr, 1, d.data(), 10, 0, 0), KAVREL_OK);
    c.close();
    ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
    if (withFree) {
      // A second table dropped: its pages go to the free list.
      int extra;
      ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
      ASSERT_EQ(kavrel3BtreeCreateTable(bt, &extra, BTREE_INTKEY), KAVREL_OK);
      ASSERT_EQ(c.open(bt, extra, true), KAVREL_OK);
      for (i64 k = 1; k <= 300; k++) {
        Bytes e = rowData(k, 200);
        ASSERT_EQ(kavrel3BtreeInsert(c.get(), nullptr, k, e.data(), 200, 0, 1), KAVREL_OK);
      }
      c.close();
      ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
      ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
      int moved;
      ASSERT_EQ(kavrel3BtreeDropTable(bt, extra, &moved), KAVREL_OK);
      ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
    }
    EXPECT_EQ(integrity(bt, roots()), "");
    kavrel3BtreeClose(bt);
    image_.bytes = readFile(path());
  }
  std::vector<int> roots() const { return {1, table_, small_}; }
  std::string path() const { return dir_.file("d.db"); }

  // Writes the damaged image and runs the check.
  std::string check(int mxErr = 100, int *pnErr = nullptr, std::vector<int> roots = {}) {
    writeFile(path(), image_.bytes);
    FakeConn conn;
    Btree *bt;
    EXPECT_EQ(openBtree(conn, path(), &bt), KAVREL_OK);
    if (roots.empty()) roots = this->roots();
    int nErr = 0;
    char *z = kavrel3BtreeIntegrityCheck(bt, roots.data(), static_cast<int>(roots.size()), mxErr, &nErr);
    std::string out = z ? z : "";
    kavrel3_free(z);
    if (pnErr) *pnErr = nErr;
    EXPECT_EQ(nErr == 0, out.empty());
    kavrel3BtreeClose(bt);
    return out;
  }
  // A leaf and the interior page above it, on the left edge of the table.
  Pgno leftLeaf(Pgno *parent = nullptr) {
    Pgno p = static_cast<Pgno>(table_), up = 0;
    while (!image_.isLeaf(p)) {
      up = p;
      p = image_.child(p, 0);
    }
    if (parent) *parent = up;
    return p;
  }

  TempDir dir_;
  Image image_;
  int table_ = 0, small_ = 0;
};

TEST_F(Damaged, PageReferencedByTwoTrees) {
  build();
  ASSERT_FALSE(image_.isLeaf(table_));
  Pgno lost = image_.child(table_, 0);
  image_.setChild(table_, 0, small_);
  std::string out = check(100000, nullptr, {1, small_, table_});
  const std::string ctx = "On tree page " + std::to_string(table_) + " cell 0: ";
  EXPECT_NE(out.find(ctx + "2nd reference to page " + std::to_string(small_)), std::string::npos) << out;
  EXPECT_NE(out.find("Page " + std::to_string(lost) + " is never used"), std::string::npos) << out;

  // A third reference to the same page is not reported again.
  image_.setChild(table_, 1, small_);
  out = check(100000, nullptr, {1, small_, table_});
  const std::string second = "2nd reference to page " + std::to_string(small_);
  size_t at = out.find(second);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(second, at + 1), std::string::npos) << out;
}

TEST_F(Damaged, ChildPointerBeyondTheFile) {
  build();
  image_.setChild(table_, 1, 99999);
  std::string out = check();
  EXPECT_NE(out.find("On tree page " + std::to_string(table_) + " cell 1: invalid page number 99999"), std::string::npos)
      << out;
}

TEST_F(Damaged, FreeListShorterThanItsCount) {
  build();
  u32 count = image_.get4(1, 36);
  ASSERT_GT(count, 0u);
  Pgno trunk = image_.get4(1, 32);
  image_.put4(1, 36, count + 3);
  EXPECT_EQ(check(), "Main freelist: 3 of " + std::to_string(count + 3) + " pages missing from overflow list starting at " +
                         std::to_string(trunk));
}

TEST_F(Damaged, FreePagesNobodyListsAreNeverUsed) {
  build();
  u32 count = image_.get4(1, 36);
  image_.put4(1, 32, 0);
  image_.put4(1, 36, 0);
  int nErr;
  std::string out = check(100, &nErr);
  EXPECT_EQ(nErr, static_cast<int>(count)) << out;
  EXPECT_NE(out.find(" is never used"), std::string::npos);
}

TEST_F(Damaged, FreeListTrunkListsTooManyLeaves) {
  build();
  Pgno trunk = image_.get4(1, 32);
  image_.put4(trunk, 4, 1000);
  std::string out = check();
  EXPECT_NE(out.find("Main freelist: freelist leaf count too big on page " + std::to_string(trunk)), std::string::npos)
      << out;
}

TEST_F(Damaged, OverflowChainCutShort) {
  build();
  // Row 5 is on the leftmost leaf: find its cell and its first overflow page.
  Pgno leaf = leftLeaf();
  int cell = 4;
  int pc = image_.cellOffset(leaf, cell);
  const u8 *c = image_.page(leaf) + pc;
  u32 dataBytes;
  int n = kavrel3GetVarint32(c, &dataBytes);
  u64 key;
  n += kavrel3GetVarint(c + n, &key);
  ASSERT_EQ(key, 5u);
  ASSERT_EQ(dataBytes, 3500u);
  // 3500 bytes on 1024-byte pages: 103 + 3397 % 1020 = 440 local bytes,
  // and 3060 bytes on 3 overflow pages.
  Pgno first = kavrel3Get4byte(c + n + 440);
  ASSERT_GT(first, 1u);
  ASSERT_LE(first, image_.bytes.size() / kPage);
  image_.put4(first, 0, 0);
  std::string out = check();
  EXPECT_NE(out.find("On tree page " + std::to_string(leaf) + " cell 4: 2 of 3 pages missing from overflow list starting at " +
                     std::to_string(first)),
            std::string::npos)
      << out;
}

TEST_F(Damaged, TwoCellsOnTheSameBytes) {
  build();
  Pgno leaf = leftLeaf();
  put2byte(image_.page(leaf) + image_.cellPtrOffset(leaf, 1), image_.cellOffset(leaf, 0));
  std::string out = check();
  EXPECT_NE(out.find("Multiple uses for byte " + std::to_string(image_.cellOffset(leaf, 0)) + " of page " +
                     std::to_string(leaf)),
            std::string::npos)
      << out;
}

TEST_F(Damaged, WrongFragmentCount) {
  build();
  Pgno leaf = leftLeaf();
  u8 *frag = image_.page(leaf) + 7;
  int real = *frag;
  *frag = static_cast<u8>(real + 5);
  EXPECT_EQ(check(), "Fragmented space is " + std::to_string(real) + " byte reported as " + std::to_string(real + 5) +
                         " on page " + std::to_string(leaf));
}

TEST_F(Damaged, CellRunningOffThePage) {
  build();
  Pgno leaf = leftLeaf();
  put2byte(image_.page(leaf) + image_.cellPtrOffset(leaf, 0), kPage - 5);
  std::string out = check();
  EXPECT_NE(out.find("Corruption detected in cell 0 on page " + std::to_string(leaf)), std::string::npos) << out;
}

TEST_F(Damaged, UndecodablePage) {
  build();
  Pgno leaf = leftLeaf();
  put2byte(image_.page(leaf) + 3, 0xffff); // more cells than a page can hold
  std::string out = check();
  EXPECT_NE(out.find("Page " + std::to_string(leaf) + ": kavrel3BtreeInitPage() returns error code 11"), std::string::npos)
      << out;
}

TEST_F(Damaged, ChildrenOfDifferentDepths) {
  build(BTREE_AUTOVACUUM_NONE, false);
  // The root's first child becomes a leaf found one level further down.
  ASSERT_FALSE(image_.isLeaf(image_.child(table_, 0))) << "the table needs three levels";
  Pgno second = image_.child(table_, 1);
  Pgno leaf = image_.child(second, 0);
  image_.setChild(table_, 0, leaf);
  std::string out = check();
  EXPECT_NE(out.find("Child page depth differs"), std::string::npos) << out;
}

TEST_F(Damaged, PointerMapEntries) {
  build(BTREE_AUTOVACUUM_FULL, false);
  // Page 2 is the pointer map; an entry for a child of the root is changed.
  Pgno child = image_.child(table_, 0);
  int off = 5 * static_cast<int>(child - 2 - 1);
  ASSERT_EQ(image_.page(2)[off], PTRMAP_CHILD);
  image_.page(2)[off] = PTRMAP_ROOT;
  std::string out = check();
  EXPECT_NE(out.find("On tree page " + std::to_string(table_) + " cell 0: Bad ptr map entry key=" + std::to_string(child) +
                     " expected=(5," + std::to_string(table_) + ") got=(1," + std::to_string(table_) + ")"),
            std::string::npos)
      << out;
  // An entry of no known type cannot even be read.
  image_.page(2)[off] = 9;
  out = check();
  EXPECT_NE(out.find("Failed to read ptrmap key=" + std::to_string(child)), std::string::npos) << out;
  // A tree pointing into the pointer map.
  image_.page(2)[off] = PTRMAP_CHILD;
  image_.setChild(table_, 0, 2);
  out = check();
  EXPECT_NE(out.find("Pointer map page 2 is referenced"), std::string::npos) << out;
}

TEST_F(Damaged, ErrorBudgetIsKept) {
  build();
  image_.put4(1, 32, 0);
  image_.put4(1, 36, 0);
  int nErr;
  std::string out = check(1, &nErr);
  EXPECT_EQ(nErr, 1);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_NE(out.find(" is never used"), std::string::npos);
}

// Random damage anywhere in the file: the check always answers.
TEST_F(Damaged, RandomDamageNeverBreaksTheCheck) {
  build(BTREE_AUTOVACUUM_FULL);
  const Bytes sound = image_.bytes;
  std::mt19937 rng(2024);
  int reported = 0;
  for (int round = 0; round < 150; round++) {
    image_.bytes = sound;
    int hits = 1 + static_cast<int>(rng() % 8);
    for (int h = 0; h < hits; h++) {
      size_t at = 100 + rng() % (image_.bytes.size() - 100);
      image_.bytes[at] = static_cast<char>(rng());
    }
    std::string out = check(50);
    if (!out.empty()) reported++;
  }
  EXPECT_GT(reported, 50);
}


// Random damage met while changing the trees: every change answers with a
// result code (never a crash or a read outside a page), and a rollback
// leaves the file as it was. (The file has no free pages: free-list leaves
// are reused without journaling, so their bytes may change.)
class DamagedChanges : public Damaged, public ::testing::WithParamInterface<int> {};

TEST_P(DamagedChanges, OnlyFail) {
  build(GetParam(), false);
  const Bytes sound = image_.bytes;
  std::mt19937 rng(77 + static_cast<unsigned>(envNumber("KAVREL_DAMAGE_SEED", 0)));
  const int rounds = static_cast<int>(envNumber("KAVREL_DAMAGE_ROUNDS", 60));
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    image_.bytes = sound;
    for (int h = 0, hits = 1 + static_cast<int>(rng() % 6); h < hits; h++) {
      size_t at = 100 + rng() % (image_.bytes.size() - 100);
      image_.bytes[at] = static_cast<char>(rng());
    }
    writeFile(path(), image_.bytes);
    FakeConn conn;
    Btree *bt;
    ASSERT_EQ(openBtree(conn, path(), &bt), KAVREL_OK);
    if (kavrel3BtreeBeginTrans(bt, 1) == KAVREL_OK) {
      Cursor c;
      if (c.open(bt, table_, true) == KAVREL_OK) {
        for (int op = 0; op < 200; op++) {
          i64 key = 1 + static_cast<i64>(rng() % 7000);
          int rc;
          if (rng() % 3) {
            Bytes d = rowData(key, static_cast<int>(rng() % 1500));
            rc = kavrel3BtreeInsert(c.get(), nullptr, key, d.data(), static_cast<int>(d.size()), 0, 0);
          } else {
            int res;
            rc = kavrel3BtreeMoveto(c.get(), nullptr, nullptr, key, 0, &res);
            if (rc == KAVREL_OK && res == 0) rc = kavrel3BtreeDelete(c.get());
          }
          if (rc != KAVREL_OK) break;
        }
      }
      c.close();
      int moved;
      (void)kavrel3BtreeDropTable(bt, small_, &moved);
      kavrel3BtreeRollback(bt);
    }
    kavrel3BtreeClose(bt);
    Bytes after = readFile(path());
    size_t diff = 0;
    while (diff < after.size() && diff < image_.bytes.size() && after[diff] == image_.bytes[diff]) diff++;
    EXPECT_TRUE(after == image_.bytes) << "file changed: " << after.size() << " bytes, was " << image_.bytes.size()
                                       << "; first difference at byte " << diff;
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DamagedChanges, ::testing::Values(BTREE_AUTOVACUUM_NONE, BTREE_AUTOVACUUM_FULL),
                         [](const auto &info) { return info.param ? std::string("AutoVacuum") : std::string("Plain"); });

}  // namespace
