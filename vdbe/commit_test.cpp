// The commit that spans several database files of one connection: both
// files commit through a master journal that is gone afterwards, and a
// power cut at any write leaves both old or both new.
#include <filesystem>
#include <random>

#include "btree/change_testutil.h"
#include "os/testvfs.h"
#include "vdbe/vdbe.h"

namespace {

using namespace changetest;
using kavrel3test::CrashOptions;
using kavrel3test::TestVfs;
using kavrel3test::VfsOp;

// ---- Several files in one commit -------------------------------------------------------

// Gives a connection a third database entry (what ATTACH will do), for the
// life of the object.
class ExtraEntry {
 public:
  ExtraEntry(kavrel3 *db, Btree *bt) : db_(db) {
    entries_[0] = db->dbs[0];
    entries_[1] = db->dbs[1];
    entries_[2] = DbEntry{const_cast<char *>("aux"), bt, 0, 1, nullptr};
    db->dbs = entries_;
    db->dbCount = 3;
  }
  ~ExtraEntry() {
    if (db_->dbs[2].btree) kavrel3BtreeClose(db_->dbs[2].btree);
    db_->builtinDbs[0] = entries_[0];
    db_->builtinDbs[1] = entries_[1];
    db_->dbs = db_->builtinDbs;
    db_->dbCount = 2;
  }

 private:
  kavrel3 *db_;
  DbEntry entries_[3];
};

std::vector<std::string> masterJournals(const std::string &dir) {
  std::vector<std::string> out;
  for (auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find("-mj") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST(MultiFile, CommitsBothFilesAndLeavesNoMasterJournal) {
  TempDir dir;
  kavrel3 *db;
  ASSERT_EQ(kavrel3_open_v2(dir.file("main.db").c_str(), &db, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, nullptr),
            KAVREL_OK);
  Btree *aux;
  ASSERT_EQ(kavrel3BtreeFactory(db, dir.file("aux.db").c_str(), 0, 100, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB,
                                &aux),
            KAVREL_OK);
  {
    ExtraEntry extra(db, aux);
    Btree *files[2] = {db->dbs[0].btree, aux};
    int roots[2];
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(kavrel3BtreeBeginTrans(files[i], 1), KAVREL_OK);
      ASSERT_EQ(kavrel3BtreeCreateTable(files[i], &roots[i], BTREE_INTKEY), KAVREL_OK);
      Cursor c;
      ASSERT_EQ(c.open(files[i], roots[i], true), KAVREL_OK);
      ASSERT_EQ(insertRow(c.get(), 1, 100), KAVREL_OK);
    }
    ASSERT_EQ(kavrel3BtreeCommitDatabases(db), KAVREL_OK);
    EXPECT_TRUE(masterJournals(dir.file("")).empty());
    for (int i = 0; i < 2; i++) {
      EXPECT_FALSE(kavrel3BtreeIsInReadTrans(files[i]));
      EXPECT_EQ(dumpTable(files[i], roots[i]).size(), 1u);
    }
    // One written file: no master journal is needed (nothing to check but
    // that it commits).
    ASSERT_EQ(kavrel3BtreeBeginTrans(aux, 1), KAVREL_OK);
    {
      Cursor c;
      ASSERT_EQ(c.open(aux, roots[1], true), KAVREL_OK);
      ASSERT_EQ(insertRow(c.get(), 2, 100), KAVREL_OK);
    }
    ASSERT_EQ(kavrel3BtreeCommitDatabases(db), KAVREL_OK);
    EXPECT_EQ(dumpTable(aux, roots[1]).size(), 2u);
  }
  EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
}

// A power cut anywhere in a two-file commit leaves both files old or both
// new: never one of each.
TEST(MultiFile, PowerCutCommitsBothOrNeither) {
  TempDir dir;
  TestVfs tv("mj_crash");
  tv.registerVfs();
  const std::string mainPath = dir.file("main.db"), auxPath = dir.file("aux.db");
  std::mt19937 rng(99);
  int rows = 0; // rows in each file's table as last seen committed
  int newCommits = 0, oldKept = 0;
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    kavrel3 *db;
    ASSERT_EQ(kavrel3_open_v2(mainPath.c_str(), &db, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, "mj_crash"), KAVREL_OK);
    Btree *aux;
    ASSERT_EQ(kavrel3BtreeFactory(db, auxPath.c_str(), 0, 10, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB, &aux),
              KAVREL_OK);
    {
      ExtraEntry extra(db, aux);
      Btree *files[2] = {db->dbs[0].btree, aux};
      // Both files hold table 2 with the same rows.
      for (Btree *f : files) {
        if (round == 0) {
          int root;
          ASSERT_EQ(kavrel3BtreeBeginTrans(f, 1), KAVREL_OK);
          ASSERT_EQ(kavrel3BtreeCreateTable(f, &root, BTREE_INTKEY), KAVREL_OK);
          ASSERT_EQ(root, 2);
          ASSERT_EQ(kavrel3BtreeCommit(f), KAVREL_OK);
        }
        auto t = dumpTable(f, 2);
        ASSERT_EQ(static_cast<int>(t.size()), rows);
        EXPECT_EQ(integrity(f, {1, 2}), "");
      }
      int add = 1 + static_cast<int>(rng() % 40);
      for (Btree *f : files) {
        ASSERT_EQ(kavrel3BtreeBeginTrans(f, 1), KAVREL_OK);
        Cursor c;
        ASSERT_EQ(c.open(f, 2, true), KAVREL_OK);
        for (int k = rows + 1; k <= rows + add; k++) ASSERT_EQ(insertRow(c.get(), k, 200), KAVREL_OK);
      }
      static const VfsOp ops[] = {VfsOp::Write, VfsOp::Sync, VfsOp::Delete, VfsOp::Truncate};
      tv.failNth(ops[rng() % 4], 1 + static_cast<int>(rng() % 12), true);
      int rc = kavrel3BtreeCommitDatabases(db);
      CrashOptions crash;
      crash.keepProbability = (rng() % 2) ? 0.5 : 0.0;
      crash.seed = static_cast<u64>(round) + 7;
      tv.crash(crash);
      if (rc == KAVREL_OK) {
        rows += add;
        newCommits++;
      }
    }
    EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
    tv.reset();

    // Recovery: both files agree on the row count, old or new.
    FakeConn conn(tv.vfs());
    Btree *m, *x;
    ASSERT_EQ(openBtree(conn, mainPath, &m), KAVREL_OK);
    ASSERT_EQ(openBtree(conn, auxPath, &x), KAVREL_OK);
    size_t inMain = dumpTable(m, 2).size(), inAux = dumpTable(x, 2).size();
    EXPECT_EQ(inMain, inAux);
    if (static_cast<int>(inMain) != rows) {
      ASSERT_GT(static_cast<int>(inMain), rows); // a failed commit may still have passed its commit point
      rows = static_cast<int>(inMain);
    } else {
      oldKept++;
    }
    EXPECT_EQ(integrity(m, {1, 2}), "");
    EXPECT_EQ(integrity(x, {1, 2}), "");
    kavrel3BtreeClose(m);
    kavrel3BtreeClose(x);
    if (HasFailure()) return;
  }
  // Both outcomes were met.
  EXPECT_GT(newCommits, 0);
  EXPECT_GT(oldKept, 0);
}

}  // namespace
