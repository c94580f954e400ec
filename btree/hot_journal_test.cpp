// Hot journals as a crash after commit phase one leaves them (the file
// written, the journal still there): the next reader plays the journal back
// and finds the state before the transaction, whatever the transaction did
// (changed rows, grew the file, freed pages, shrank an auto-vacuum file).
// The same pairs seed the recovery fuzz target: with KAVREL_FUZZ_SEED_DIR
// set, each is written there as 4 bytes of image length, the image and the
// journal.
#include <cstdlib>

#include "btree/change_testutil.h"

namespace {

using namespace changetest;

Bytes rowData(i64 key, int size) {
  Bytes b(size, '\0');
  for (int i = 0; i < size; i++) b[i] = static_cast<char>(key * 11 + i * 3);
  return b;
}

int insertRow(BtreeCursor *cur, i64 key, int size) {
  Bytes d = rowData(key, size);
  return kavrel3BtreeInsert(cur, nullptr, key, d.data(), static_cast<int>(d.size()), 0, 0);
}

int deleteRow(BtreeCursor *cur, i64 key) {
  int res;
  int rc = kavrel3BtreeMoveto(cur, nullptr, nullptr, key, 0, &res);
  return rc == KAVREL_OK && res == 0 ? kavrel3BtreeDelete(cur) : rc;
}

struct Case {
  const char *name;
  int pageSize;
  int autoVacuum;
  int change;  // 0 rewrite rows, 1 grow with overflow chains, 2 delete most rows
};

TEST(HotJournal, PhaseOneLeftoversRecoverTheStateBefore) {
  const Case cases[] = {
      {"rewrite_512", 512, 0, 0},
      {"grow_1024", 1024, 0, 1},
      {"delete_512", 512, 0, 2},
      {"autovacuum_shrink_512", 512, 1, 2},
      {"autovacuum_grow_1024", 1024, 1, 1},
  };
  const char *seedDir = std::getenv("KAVREL_FUZZ_SEED_DIR");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeConn conn;
    const std::string path = dir.file("h.db");
    Btree *bt;
    ASSERT_EQ(openBtree(conn, path, &bt, c.pageSize, c.autoVacuum), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
    int root = 0;
    ASSERT_EQ(kavrel3BtreeCreateTable(bt, &root, BTREE_INTKEY), KAVREL_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(bt, root, true), KAVREL_OK);
      for (i64 k = 1; k <= 30; k++) ASSERT_EQ(insertRow(cur.get(), k, k % 7 == 0 ? 700 : 40), KAVREL_OK);
    }
    ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
    const std::map<i64, Bytes> before = dumpTable(bt, root);

    ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(bt, root, true), KAVREL_OK);
      for (i64 k = 1; k <= 30; k++) {
        int rc = KAVREL_OK;
        if (c.change == 0) rc = insertRow(cur.get(), k, 40);
        if (c.change == 1) rc = insertRow(cur.get(), 100 + k, 900);
        if (c.change == 2 && k % 5 != 0) rc = deleteRow(cur.get(), k);
        ASSERT_EQ(rc, KAVREL_OK) << k;
      }
    }
    ASSERT_EQ(kavrel3BtreeCommitPhaseOne(bt, nullptr), KAVREL_OK);
    const Bytes image = readFile(path), journal = readFile(path + "-journal");
    ASSERT_FALSE(journal.empty());
    ASSERT_EQ(kavrel3BtreeRollback(bt), KAVREL_OK);
    kavrel3BtreeClose(bt);

    // What a crash right after phase one leaves: the next reader recovers.
    writeFile(path, image);
    writeFile(path + "-journal", journal);
    ASSERT_EQ(openBtree(conn, path, &bt), KAVREL_OK);
    EXPECT_EQ(dumpTable(bt, root), before);
    EXPECT_EQ(integrity(bt, {1, root}), "");
    EXPECT_FALSE(fileExists(path + "-journal") && !readFile(path + "-journal").empty());
    kavrel3BtreeClose(bt);

    if (seedDir && *seedDir) {
      Bytes seed;
      for (int shift = 24; shift >= 0; shift -= 8) seed.push_back(static_cast<char>(image.size() >> shift));
      writeFile(std::string(seedDir) + "/" + c.name + ".in", seed + image + journal);
    }
  }
}

}  // namespace
