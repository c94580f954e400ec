// Writes over damaged pages: a page header whose content start, free-block
// chain or fragment count does not fit the page must make every change that
// touches the page fail with KAVREL_CORRUPT, before any byte of it (or of
// the memory around it) is written. The sanitizer build catches writes past
// a page buffer; the file comparison catches changes that leaked to disk.
#include <functional>

#include "btree/change_testutil.h"

namespace {

using namespace changetest;

constexpr int kPageSize = 512;

Bytes rowData(i64 key, int size) {
  Bytes b(size, '\0');
  for (int i = 0; i < size; i++) b[i] = static_cast<char>(key * 13 + i);
  return b;
}

int insertRow(BtreeCursor *cur, i64 key, int size) {
  Bytes d = rowData(key, size);
  return kavrel3BtreeInsert(cur, nullptr, key, d.data(), static_cast<int>(d.size()), 0, 0);
}

// A file of 512-byte pages: page 1 the empty schema leaf, page 2 a table
// leaf holding five 20-byte rows, page 3 an index leaf holding three keys.
class DamagedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    Btree *bt;
    ASSERT_EQ(openBtree(conn_, path(), &bt, kPageSize), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
    int table = 0, index = 0;
    ASSERT_EQ(kavrel3BtreeCreateTable(bt, &table, BTREE_INTKEY), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeCreateTable(bt, &index, BTREE_ZERODATA), KAVREL_OK);
    ASSERT_EQ(table, 2);
    ASSERT_EQ(index, 3);
    {
      Cursor c;
      ASSERT_EQ(c.open(bt, table, true), KAVREL_OK);
      for (i64 k = 1; k <= 5; k++) ASSERT_EQ(insertRow(c.get(), k, 20), KAVREL_OK);
      ASSERT_EQ(c.open(bt, index, true, keyInfo_.get()), KAVREL_OK);
      for (i64 k = 1; k <= 3; k++) {
        Bytes key = indexKey(rowData(k, 10), k);
        ASSERT_EQ(kavrel3BtreeInsert(c.get(), key.data(), static_cast<i64>(key.size()), nullptr, 0, 0, 0),
                  KAVREL_OK);
      }
    }
    ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
    kavrel3BtreeClose(bt);
    image_ = readFile(path());
    ASSERT_EQ(image_.size(), 3u * kPageSize);
  }

  // Writes a 2-byte value (or one byte when `width` is 1) into the B-tree
  // header of page pgno.
  void damage(Pgno pgno, int field, int value, int width) {
    Bytes img = image_;
    size_t at = (pgno - 1) * kPageSize + (pgno == 1 ? 100 : 0) + field;
    if (width == 2) {
      img[at] = static_cast<char>(value >> 8);
      img[at + 1] = static_cast<char>(value);
    } else {
      img[at] = static_cast<char>(value);
    }
    writeFile(path(), img);
    damaged_ = img;
  }

  // Runs op inside a write transaction on the damaged file, then rolls back:
  // returns op's code; the file must be byte for byte what it was.
  int attempt(const std::function<int(Btree *)> &op) {
    Btree *bt;
    EXPECT_EQ(openBtree(conn_, path(), &bt), KAVREL_OK);
    EXPECT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
    int rc = op(bt);
    kavrel3BtreeRollback(bt);
    kavrel3BtreeClose(bt);
    EXPECT_EQ(readFile(path()), damaged_) << "the damaged file was changed";
    return rc;
  }

  std::string path() const { return dir_.file("d.db"); }

  TempDir dir_;
  FakeConn conn_;
  TwoFieldKeyInfo keyInfo_;
  Bytes image_, damaged_;
};

int onTable(Btree *bt, int root, const std::function<int(BtreeCursor *)> &op) {
  Cursor c;
  int rc = c.open(bt, root, true);
  return rc == KAVREL_OK ? op(c.get()) : rc;
}

int seekAndDelete(BtreeCursor *cur, i64 key) {
  int res;
  int rc = kavrel3BtreeMoveto(cur, nullptr, nullptr, key, 0, &res);
  return rc == KAVREL_OK ? kavrel3BtreeDelete(cur) : rc;
}

struct Damage {
  const char *what;
  Pgno pgno;
  int field;  // offset in the B-tree page header
  int value;
  int width;
};

// Header fields: 1 first free block, 5 content start, 7 fragment count.
const Damage kDamage[] = {
    {"content start past the page (reported)", 1, 5, 520, 2},
    {"content start well past the page", 1, 5, 600, 2},
    {"content start at the largest offset", 1, 5, 0xffff, 2},
    {"content start zero", 1, 5, 0, 2},
    {"content start inside the header", 1, 5, 50, 2},
    {"content start past the page, cells present", 2, 5, 600, 2},
    {"content start below the pointer array", 2, 5, 12, 2},
    {"free block before the content area", 2, 1, 20, 2},
    {"free block in the last bytes of the page", 2, 1, 510, 2},
    {"fragments more than the content area", 1, 7, 60, 1},
    {"fragments more than the content area, cells present", 2, 7, 200, 1},
    {"content start past the page on an index leaf", 3, 5, 700, 2},
};

TEST_F(DamagedPage, EveryChangeOfADamagedPageIsCorrupt) {
  const std::pair<const char *, std::function<int(BtreeCursor *)>> rowOps[] = {
      {"insert a small row", [](BtreeCursor *c) { return insertRow(c, 1000, 8); }},
      {"insert a row with an overflow chain", [](BtreeCursor *c) { return insertRow(c, 1001, 2000); }},
      {"insert until the page splits",
       [](BtreeCursor *c) {
         int rc = KAVREL_OK;
         for (i64 k = 100; rc == KAVREL_OK && k < 140; k++) rc = insertRow(c, k, 30);
         return rc;
       }},
      {"delete a row", [](BtreeCursor *c) { return seekAndDelete(c, 3); }},
  };
  for (const Damage &d : kDamage) {
    damage(d.pgno, d.field, d.value, d.width);
    const int root = static_cast<int>(d.pgno);
    if (d.pgno == 3) {
      EXPECT_EQ(attempt([&](Btree *bt) {
                  Cursor c;
                  int rc = c.open(bt, root, true, keyInfo_.get());
                  if (rc != KAVREL_OK) return rc;
                  Bytes key = indexKey(rowData(9, 10), 9);
                  return kavrel3BtreeInsert(c.get(), key.data(), static_cast<i64>(key.size()), nullptr, 0, 0, 0);
                }),
                KAVREL_CORRUPT)
          << d.what << ": insert an index key";
    } else {
      for (const auto &[name, op] : rowOps) {
        if (root == 1 && std::string(name) == "delete a row") continue;  // page 1 holds no rows
        EXPECT_EQ(attempt([&](Btree *bt) { return onTable(bt, root, op); }), KAVREL_CORRUPT) << d.what << ": " << name;
      }
    }
    EXPECT_EQ(attempt([&](Btree *bt) { return kavrel3BtreeClearTable(bt, root); }), KAVREL_CORRUPT)
        << d.what << ": clear the tree";
  }
}

// Dropping a damaged tree, and the integrity check over it, report the
// damage instead of freeing or reading past the page.
TEST_F(DamagedPage, DropAndIntegrityCheckReportTheDamage) {
  damage(2, 5, 600, 2);
  EXPECT_EQ(attempt([](Btree *bt) {
              int moved = 0;
              return kavrel3BtreeDropTable(bt, 2, &moved);
            }),
            KAVREL_CORRUPT);
  attempt([](Btree *bt) {
    EXPECT_NE(integrity(bt, {1, 2, 3}), "");
    return KAVREL_OK;
  });
}

// The undamaged file takes every change (the fixture itself is sound).
TEST_F(DamagedPage, TheSoundFileTakesEveryChange) {
  damaged_ = image_;
  Btree *bt;
  ASSERT_EQ(openBtree(conn_, path(), &bt), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
  EXPECT_EQ(integrity(bt, {1, 2, 3}), "");
  EXPECT_EQ(onTable(bt, 1, [](BtreeCursor *c) { return insertRow(c, 1000, 8); }), KAVREL_OK);
  EXPECT_EQ(onTable(bt, 2, [](BtreeCursor *c) {
              int rc = KAVREL_OK;
              for (i64 k = 100; rc == KAVREL_OK && k < 140; k++) rc = insertRow(c, k, 30);
              return rc == KAVREL_OK ? seekAndDelete(c, 3) : rc;
            }),
            KAVREL_OK);
  EXPECT_EQ(integrity(bt, {1, 2, 3}), "");
  kavrel3BtreeRollback(bt);
  kavrel3BtreeClose(bt);
}

}  // namespace
