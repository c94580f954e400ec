// Randomized model test of B-tree changes: seeded inserts, deletes and
// replacements of every size in a table and an index tree, checked against
// std::map after every batch and by the integrity check after every commit
// and rollback; then the same work under power cuts, I/O errors and
// allocation failures, after which the file must hold the last committed
// model. KAVREL_MODEL_SCALE=N multiplies the amount of work;
// KAVREL_MODEL_SEED=N changes the workloads; KAVREL_MODEL_CHECK_EACH_STEP=1
// compares after every single change.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "btree/change_testutil.h"
#include "os/testvfs.h"
#include "pager/pager_testutil.h"
#include "tests/support/test_scale.h"

namespace {

using namespace changetest;
using kavrel3test::CrashOptions;
using kavrel3test::TestVfs;
using kavrel3test::VfsFault;
using kavrel3test::VfsOp;

struct Model {
  std::map<i64, Bytes> table;
  std::set<std::pair<Bytes, i64>> index; // (blob, row id), in index-key order
  bool operator==(const Model &) const = default;
};

// The trees the workload uses, in a file of its own.
struct Trees {
  int table = 0;
  int index = 0;
};

std::string describeDiff(const std::map<i64, Bytes> &got, const std::map<i64, Bytes> &want) {
  std::ostringstream s;
  s << "tree has " << got.size() << " rows, model " << want.size();
  for (auto &[k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      s << "; first missing key " << k;
      break;
    }
    if (it->second != v) {
      s << "; first differing key " << k << " (" << it->second.size() << " vs " << v.size() << " bytes)";
      break;
    }
  }
  for (auto &[k, v] : got) {
    if (!want.count(k)) {
      s << "; first extra key " << k;
      break;
    }
  }
  return s.str();
}

// Compares the file with the model; returns "" when they agree.
std::string compareWithModel(Btree *bt, const Trees &t, KeyInfo *keyInfo, const Model &m, bool backwards = false) {
  auto rows = dumpTable(bt, t.table, backwards);
  if (rows != m.table) return describeDiff(rows, m.table);
  auto keys = dumpIndex(bt, t.index, keyInfo);
  std::vector<Bytes> want;
  for (auto &[blob, rowid] : m.index) want.push_back(indexKey(blob, rowid));
  if (keys != want) {
    std::ostringstream s;
    s << "index has " << keys.size() << " keys, model " << want.size();
    return s.str();
  }
  return "";
}

// Random operations on both trees. Sizes run from empty to several overflow
// pages; keys repeat (replacements), run past the end (appends, the quick
// balance) and come in ranges that are deleted at once (shrinking trees).
class Workload {
 public:
  explicit Workload(u64 seed) : rng_(seed) {}

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  Bytes payload(int n) {
    Bytes b(n, '\0');
    for (auto &c : b) c = static_cast<char>(rng_());
    return b;
  }
  int tableDataSize() {
    int r = pick(1, 100);
    if (r <= 8) return 0;
    if (r <= 50) return pick(1, 60);
    if (r <= 75) return pick(60, 480);
    if (r <= 90) return pick(480, 1400);
    return pick(1400, 3000); // several overflow pages on 512-byte pages
  }
  int indexBlobSize() {
    int r = pick(1, 100);
    if (r <= 10) return 0;
    if (r <= 60) return pick(1, 24);
    if (r <= 88) return pick(24, 120);
    return pick(120, 1200); // beyond the local limit of index cells
  }

  // One batch on open write cursors. Stops at the first error and returns
  // it; the model then describes the batch only up to the failing step.
  // When set (KAVREL_MODEL_CHECK_EACH_STEP), called after every change to
  // find the first one that goes wrong; false stops the batch.
  std::function<bool(const Model &)> checkEachStep;

  int batch(BtreeCursor *tc, BtreeCursor *ic, Model &m, int nOps) {
    for (int op = 0; op < nOps; op++) {
      int rc = step(tc, ic, m);
      if (rc != KAVREL_OK) return rc;
      if (checkEachStep && !checkEachStep(m)) return KAVREL_INTERNAL;
    }
    return KAVREL_OK;
  }

 private:
  int step(BtreeCursor *tc, BtreeCursor *ic, Model &m) {
    int r = pick(1, 2000);
    if (r <= 560) return insertRow(tc, m, randomKey(m));
    if (r <= 760) return insertRow(tc, m, m.table.empty() ? 1 : m.table.rbegin()->first + pick(1, 3));
    if (r <= 940) return m.table.empty() ? KAVREL_OK : insertRow(tc, m, existingKey(m));
    if (r <= 1140) return deleteRow(tc, m);
    if (r <= 1170) return deleteRange(tc, m, 12);
    if (r <= 1171) return deleteRange(tc, m, static_cast<int>(m.table.size())); // the tree shrinks by levels
    if (r <= 1700) return insertIndex(ic, m);
    if (r <= 1970) return deleteIndex(ic, m);
    if (r <= 1999) return deleteIndexRange(ic, m, 12);
    return deleteIndexRange(ic, m, static_cast<int>(m.index.size()));
  }

  i64 randomKey(Model &) { return pick(-50, 4000); }
  i64 existingKey(Model &m) {
    auto it = m.table.begin();
    std::advance(it, pick(0, static_cast<int>(m.table.size()) - 1));
    return it->first;
  }

  int insertRow(BtreeCursor *tc, Model &m, i64 key) {
    Bytes data = payload(tableDataSize());
    bool append = !m.table.empty() && key > m.table.rbegin()->first;
    int rc = kavrel3BtreeInsert(tc, nullptr, key, data.data(), static_cast<int>(data.size()), 0, append);
    if (rc == KAVREL_OK) m.table[key] = data;
    return rc;
  }

  int deleteKey(BtreeCursor *tc, i64 key) {
    int res;
    int rc = kavrel3BtreeMoveto(tc, nullptr, nullptr, key, 0, &res);
    if (rc != KAVREL_OK) return rc;
    EXPECT_EQ(res, 0) << "key " << key << " not found";
    if (res != 0) return KAVREL_INTERNAL;
    return kavrel3BtreeDelete(tc);
  }

  int deleteRow(BtreeCursor *tc, Model &m) {
    if (m.table.empty()) return KAVREL_OK;
    i64 key = existingKey(m);
    int rc = deleteKey(tc, key);
    if (rc == KAVREL_OK) m.table.erase(key);
    return rc;
  }

  int deleteRange(BtreeCursor *tc, Model &m, int most) {
    if (m.table.empty()) return KAVREL_OK;
    i64 from = existingKey(m);
    int n = pick(1, std::max(1, most));
    for (auto it = m.table.find(from); n-- > 0 && it != m.table.end();) {
      int rc = deleteKey(tc, it->first);
      if (rc != KAVREL_OK) return rc;
      it = m.table.erase(it);
      if (checkEachStep && !checkEachStep(m)) return KAVREL_INTERNAL;
    }
    return KAVREL_OK;
  }

  int insertIndex(BtreeCursor *ic, Model &m) {
    Bytes blob = payload(indexBlobSize());
    // Small alphabets make equal blobs common, so the row id decides.
    if (chance(50)) {
      for (auto &c : blob) c = static_cast<char>('a' + (static_cast<unsigned char>(c) % 3));
    }
    i64 rowid = pick(0, 100000);
    Bytes key = indexKey(blob, rowid);
    int rc = kavrel3BtreeInsert(ic, key.data(), static_cast<i64>(key.size()), nullptr, 0, 0, 0);
    if (rc == KAVREL_OK) m.index.insert({blob, rowid});
    return rc;
  }

  int deleteIndexKey(BtreeCursor *ic, const std::pair<Bytes, i64> &entry) {
    Bytes key = indexKey(entry.first, entry.second);
    int res;
    int rc = kavrel3BtreeMoveto(ic, key.data(), nullptr, static_cast<i64>(key.size()), 0, &res);
    if (rc != KAVREL_OK) return rc;
    EXPECT_EQ(res, 0) << "index key not found";
    if (res != 0) return KAVREL_INTERNAL;
    return kavrel3BtreeDelete(ic);
  }

  int deleteIndex(BtreeCursor *ic, Model &m) {
    if (m.index.empty()) return KAVREL_OK;
    auto it = m.index.begin();
    std::advance(it, pick(0, static_cast<int>(m.index.size()) - 1));
    int rc = deleteIndexKey(ic, *it);
    if (rc == KAVREL_OK) m.index.erase(it);
    return rc;
  }

  int deleteIndexRange(BtreeCursor *ic, Model &m, int most) {
    if (m.index.empty()) return KAVREL_OK;
    auto it = m.index.begin();
    std::advance(it, pick(0, static_cast<int>(m.index.size()) - 1));
    for (int n = pick(1, std::max(1, most)); n-- > 0 && it != m.index.end();) {
      int rc = deleteIndexKey(ic, *it);
      if (rc != KAVREL_OK) return rc;
      it = m.index.erase(it);
    }
    return KAVREL_OK;
  }

  std::mt19937_64 rng_;
};



int scale() { return static_cast<int>(envNumber("KAVREL_MODEL_SCALE", 1)) * kavrelTestScale(); }
// Added to every seed: KAVREL_MODEL_SEED=N runs other workloads.
u64 seedOffset() { return static_cast<u64>(envNumber("KAVREL_MODEL_SEED", 0)); }

// Creates the two trees in a new file and commits.
Trees createTrees(Btree *bt) {
  Trees t;
  EXPECT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeCreateTable(bt, &t.table, BTREE_INTKEY), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeCreateTable(bt, &t.index, BTREE_ZERODATA), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
  return t;
}

// ---- Plain runs -------------------------------------------------------------------

struct ModelParam {
  const char *name;
  int autoVacuum; // BTREE_AUTOVACUUM_*
  u64 seed;
};

class ModelTest : public ::testing::TestWithParam<ModelParam> {};

TEST_P(ModelTest, MatchesModelAfterEveryBatchCommitAndRollback) {
  const ModelParam &param = GetParam();
  TempDir dir;
  FakeConn conn;
  Btree *bt;
  ASSERT_EQ(openBtree(conn, dir.file("model.db"), &bt, 512, param.autoVacuum), KAVREL_OK);
  // A small cache makes big transactions spill pages before they commit.
  kavrel3BtreeSetCacheSize(bt, 20);
  Trees t = createTrees(bt);
  TwoFieldKeyInfo ki;
  Workload w(param.seed + seedOffset());
  if (envNumber("KAVREL_MODEL_CHECK_EACH_STEP", 0)) {
    w.checkEachStep = [&](const Model &m) {
      EXPECT_EQ(compareWithModel(bt, t, ki.get(), m), "");
      EXPECT_EQ(integrity(bt, {1, t.table, t.index}), "");
      return !::testing::Test::HasFailure();
    };
  }
  Model committed;
  const int batches = 100 * scale();
  for (int b = 0; b < batches; b++) {
    SCOPED_TRACE(testing::Message() << "batch " << b);
    Model m = committed;
    ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
    bool useStmt = w.chance(30);
    {
      Cursor tc, ic;
      ASSERT_EQ(tc.open(bt, t.table, true), KAVREL_OK);
      ASSERT_EQ(ic.open(bt, t.index, true, ki.get()), KAVREL_OK);
      ASSERT_EQ(w.batch(tc.get(), ic.get(), m, w.pick(20, 150)), KAVREL_OK);
      if (useStmt) {
        // A statement whose changes are undone leaves the batch as it was.
        ASSERT_EQ(kavrel3BtreeBeginStmt(bt), KAVREL_OK);
        Model scratch = m;
        ASSERT_EQ(w.batch(tc.get(), ic.get(), scratch, w.pick(5, 60)), KAVREL_OK);
        if (w.chance(50)) {
          ASSERT_EQ(kavrel3BtreeRollbackStmt(bt), KAVREL_OK);
        } else {
          ASSERT_EQ(kavrel3BtreeCommitStmt(bt), KAVREL_OK);
          m = scratch;
        }
      }
    }
    ASSERT_EQ(compareWithModel(bt, t, ki.get(), m, w.chance(30)), "");
    if (param.autoVacuum == BTREE_AUTOVACUUM_INCR && w.chance(50)) {
      int steps = w.pick(1, 20);
      int rc = KAVREL_OK;
      while (steps-- > 0 && (rc = kavrel3BtreeIncrVacuum(bt)) == KAVREL_OK) {
      }
      ASSERT_TRUE(rc == KAVREL_OK || rc == KAVREL_DONE) << rc;
    }
    if (w.chance(20)) {
      ASSERT_EQ(kavrel3BtreeRollback(bt), KAVREL_OK);
    } else {
      ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
      committed = m;
    }
    ASSERT_EQ(integrity(bt, {1, t.table, t.index}), "");
    ASSERT_EQ(compareWithModel(bt, t, ki.get(), committed), "");
    if (param.autoVacuum == BTREE_AUTOVACUUM_FULL) {
      // A committed auto-vacuum file keeps no free pages.
      ASSERT_EQ(meta(bt, 0), 0u);
    }
  }
  // Everything once more through a fresh handle (nothing lived only in the
  // cache).
  kavrel3BtreeClose(bt);
  ASSERT_EQ(openBtree(conn, dir.file("model.db"), &bt), KAVREL_OK);
  EXPECT_EQ(compareWithModel(bt, t, ki.get(), committed), "");
  EXPECT_EQ(integrity(bt, {1, t.table, t.index}), "");
  kavrel3BtreeClose(bt);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModelTest,
                         ::testing::Values(ModelParam{"Plain", BTREE_AUTOVACUUM_NONE, 11},
                                           ModelParam{"AutoVacuum", BTREE_AUTOVACUUM_FULL, 22},
                                           ModelParam{"IncrementalVacuum", BTREE_AUTOVACUUM_INCR, 33}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Faults -------------------------------------------------------------------------

// Shared frame of the fault runs: a file built up by committed batches,
// then one more batch under a fault, then recovery and comparison. The work
// may come from one or two connections (each a pager of its own over the
// same file), with or without a third that only reads.
class FaultRun {
 public:
  explicit FaultRun(kavrel3_vfs *vfs, int autoVacuum, u64 seed, int connections = 1, bool reader = false)
      : conn_{FakeConn(vfs), FakeConn(vfs)}, readerConn_(vfs), w_(seed), autoVacuum_(autoVacuum),
        connections_(connections), withReader_(reader) {}
  ~FaultRun() { close(); }

  int open() {
    for (int i = 0; i < connections_; i++) {
      int rc = openBtree(conn_[i], path(), &bts_[i], 512, autoVacuum_);
      if (rc != KAVREL_OK) return rc;
    }
    return withReader_ ? openBtree(readerConn_, path(), &reader_) : KAVREL_OK;
  }
  void close() {
    for (Btree **pp : {&bts_[0], &bts_[1], &reader_}) {
      if (*pp) kavrel3BtreeClose(*pp);
      *pp = nullptr;
    }
  }
  // The connection the next batches write through.
  void use(int connection) { active_ = connection % connections_; }
  Btree *bt() { return bts_[active_]; }
  Btree *idle() { return connections_ > 1 ? bts_[1 - active_] : nullptr; }
  Btree *reader() { return reader_; }
  void setCacheSize(int pages) {
    for (int i = 0; i < connections_; i++) kavrel3BtreeSetCacheSize(bts_[i], pages);
  }
  const std::string path() const { return dir_.file("fault.db"); }

  void setUp(int batches) {
    ASSERT_EQ(open(), KAVREL_OK);
    trees_ = createTrees(bt());
    for (int b = 0; b < batches; b++) {
      ASSERT_EQ(runBatch(committed_, 80), KAVREL_OK);
      ASSERT_EQ(kavrel3BtreeCommit(bt()), KAVREL_OK);
    }
  }

  // Begins a transaction and runs one batch into m; cursors are closed at
  // the end whatever happens.
  // When set, midway runs after the first midwayAt operations.
  int runBatch(Model &m, int nOps, const std::function<void()> &midway = nullptr, int midwayAt = 0) {
    int rc = kavrel3BtreeBeginTrans(bt(), 1);
    if (rc != KAVREL_OK) return rc;
    Cursor tc, ic;
    rc = tc.open(bt(), trees_.table, true);
    if (rc == KAVREL_OK) rc = ic.open(bt(), trees_.index, true, ki_.get());
    const int first = midway ? std::min(midwayAt, nOps) : nOps;
    if (rc == KAVREL_OK) rc = w_.batch(tc.get(), ic.get(), m, first);
    if (rc == KAVREL_OK && midway) {
      midway();
      rc = w_.batch(tc.get(), ic.get(), m, nOps - first);
    }
    return rc;
  }

  // The file must hold one of the given states, and be sound.
  void expectOneOf(const std::vector<const Model *> &states) {
    std::string why;
    for (const Model *s : states) {
      why = compareWithModel(bt(), trees_, ki_.get(), *s);
      if (why.empty()) break;
    }
    EXPECT_EQ(why, "");
    EXPECT_EQ(integrity(bt(), {1, trees_.table, trees_.index}), "");
  }

  static constexpr int kCannotRead = -2;
  // Which of the states connection bt sees in a read transaction of its
  // own: its index, -1 for none of them (a mix), or kCannotRead when the
  // transaction could not begin (a writer holds the file, or the power is
  // gone).
  int sees(Btree *bt, const std::vector<const Model *> &states) {
    if (kavrel3BtreeBeginTrans(bt, 0) != KAVREL_OK) {
      kavrel3BtreeRollback(bt);
      return kCannotRead;
    }
    int found = -1;
    for (size_t i = 0; i < states.size() && found < 0; i++) {
      if (compareWithModel(bt, trees_, ki_.get(), *states[i]).empty()) found = static_cast<int>(i);
    }
    EXPECT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
    return found;
  }

  Workload &workload() { return w_; }
  Model &committed() { return committed_; }
  const Trees &trees() const { return trees_; }
  KeyInfo *keyInfo() { return ki_.get(); }

 private:
  TempDir dir_;
  FakeConn conn_[2];
  FakeConn readerConn_;
  Workload w_;
  int autoVacuum_;
  int connections_;
  bool withReader_;
  int active_ = 0;
  Btree *bts_[2] = {nullptr, nullptr};
  Btree *reader_ = nullptr;
  Trees trees_;
  Model committed_;
  TwoFieldKeyInfo ki_;
};

// A power cut at a random moment of a transaction or of its commit: the
// I/O stops there (the call and all later ones fail without effect), then
// unsynced data is lost, partly or wholly. After recovery the file is the
// last committed state, or the new one when the commit had completed.
TEST(ModelFaults, PowerCutsLeaveTheLastCommittedState) {
  for (int av : {BTREE_AUTOVACUUM_NONE, BTREE_AUTOVACUUM_FULL}) {
    SCOPED_TRACE(testing::Message() << "auto-vacuum " << av);
    TestVfs tv("model_crash");
    FaultRun run(tv.vfs(), av, 1000 + av + seedOffset());
    run.setUp(4);
    kavrel3BtreeSetCacheSize(run.bt(), 12);
    const int rounds = 25 * scale();
    for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      Workload &w = run.workload();
      Model next = run.committed();
      static const VfsOp ops[] = {VfsOp::Write, VfsOp::Sync, VfsOp::Truncate, VfsOp::Delete};
      VfsOp op = ops[w.pick(0, 3)];
      tv.failNth(op, w.pick(1, op == VfsOp::Write ? 60 : 4), true);
      int rc = run.runBatch(next, w.pick(20, 120));
      if (rc == KAVREL_OK) rc = kavrel3BtreeCommit(run.bt());
      bool committed = rc == KAVREL_OK;
      CrashOptions crash;
      crash.keepProbability = w.chance(50) ? 0.0 : 0.5;
      crash.seed = static_cast<u64>(round + 1);
      crash.garbageInGaps = w.chance(50);
      tv.crash(crash);
      run.close();
      tv.reset();
      ASSERT_EQ(run.open(), KAVREL_OK);
      if (committed) {
        run.expectOneOf({&next});
        run.committed() = next;
      } else {
        // The cut came before the commit point, or (a failure after it) the
        // commit stands: either whole state is acceptable, nothing else.
        run.expectOneOf({&run.committed(), &next});
        if (compareWithModel(run.bt(), run.trees(), run.keyInfo(), next).empty()) run.committed() = next;
      }
      if (HasFailure()) return;
    }
  }
}

// A power cut at any write, sync, truncate or delete of a batch and its
// commit, chosen uniformly (a first run of the same batch on a copy of the
// file counts them), or right after the commit; half the time a second cut
// at any call of the journal's playback, then a third recovery. Each
// variant adds a disk fault: sectors torn inside, sectors larger than the
// pages, a call that fails after part of its effect before the cut, or a
// failed sync that drops the unsynced data. With two
// connections the batches alternate between them, and the one that does
// not write reads before the batch and after its commit (it must notice
// the other's commit); a reader reads before each batch, while it is open
// and first after the recovery, and must see one whole state, never a mix.
TEST(ModelFaults, PowerCutAtAnyCallWithDiskFaults) {
  struct Variant {
    const char *name;
    int sectorSize;
    double torn;
    VfsOp partialOp;  // VfsOp::Count_: none
    int connections;
    bool reader;
  };
  const Variant variants[] = {
      {"torn sectors", 512, 0.5, VfsOp::Count_, 1, false},
      {"4096-byte sectors", 4096, 0.5, VfsOp::Count_, 1, false},
      {"short write before the cut", 512, 0.5, VfsOp::Write, 1, false},
      {"unfinished truncate before the cut", 512, 0.0, VfsOp::Truncate, 1, false},
      {"failed sync drops unsynced data", 512, 0.0, VfsOp::Sync, 1, false},
      {"two connections and a reader, torn sectors", 512, 0.5, VfsOp::Count_, 2, true},
      {"two connections and a reader, failed sync drops unsynced data", 512, 0.0, VfsOp::Sync, 2, true},
  };
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    TestVfs tv("model_cut");
    tv.setSectorSize(v.sectorSize);
    pagertest::HookVfs hook(tv.vfs());
    int changes = 0, cutAt = 0;
    bool cut = false;
    hook.beforeChange = [&] {
      if (++changes == cutAt) cut = true;
      return !cut;
    };
    FaultRun run(hook.vfs(), BTREE_AUTOVACUUM_FULL, 4000 + seedOffset(), v.connections, v.reader);
    // A connection of its own that reads, and so plays back a hot journal.
    auto recover = [&] {
      FakeConn conn(hook.vfs());
      Btree *bt = nullptr;
      if (openBtree(conn, run.path(), &bt) != KAVREL_OK) return;
      if (kavrel3BtreeBeginTrans(bt, 0) == KAVREL_OK) {
        kavrel3BtreeCommit(bt);
      } else {
        kavrel3BtreeRollback(bt);
      }
      kavrel3BtreeClose(bt);
    };
    int inBatch = 0, afterCommit = 0, inRecovery = 0;
    run.setUp(3);
    const int rounds = 12 * scale();
    for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      run.use(round);
      // Both runs start from a cold cache, so they make the same calls.
      run.close();
      ASSERT_EQ(run.open(), KAVREL_OK);
      run.setCacheSize(12);
      const Workload saved = run.workload();
      const Bytes image = readFile(run.path());
      const int nOps = run.workload().pick(20, 120);
      const int nth = run.workload().pick(1, v.partialOp == VfsOp::Write ? 40 : 3);
      // The other connections only read, so both runs make the same changes.
      auto batch = [&](Model &m) {
        if (v.partialOp != VfsOp::Count_) {
          VfsFault f;
          f.op = v.partialOp;
          f.nth = nth;
          f.partial = true;
          tv.addFault(f);
        }
        if (run.reader()) {
          EXPECT_EQ(run.sees(run.reader(), {&run.committed()}), 0) << "reader before the batch";
        }
        if (run.idle()) {
          EXPECT_EQ(run.sees(run.idle(), {&run.committed()}), 0) << "other connection before the batch";
        }
        // Early in the batch (before the cache spills and the writer holds
        // the file) and after it, a reader sees the last commit.
        auto readInside = [&] {
          const int seen = run.sees(run.reader(), {&run.committed()});
          EXPECT_TRUE(seen == 0 || seen == FaultRun::kCannotRead) << "reader inside the batch saw " << seen;
        };
        int rc = run.runBatch(m, nOps, run.reader() ? std::function<void()>(readInside) : nullptr, 4);
        if (rc == KAVREL_OK && run.reader()) readInside();
        if (rc == KAVREL_OK) rc = kavrel3BtreeCommit(run.bt());
        if (rc != KAVREL_OK) {
          kavrel3BtreeRollback(run.bt());
        } else if (run.idle() && !cut) {
          EXPECT_EQ(run.sees(run.idle(), {&m}), 0) << "other connection after the commit";
        }
        tv.clearFaults();
        return rc;
      };
      // The counting run, undone: the file goes back to its image.
      Model scratch = run.committed();
      changes = 0;
      cutAt = 0;
      batch(scratch);
      const int total = changes;
      run.close();
      CrashOptions keep;
      keep.keepProbability = 1.0;
      tv.crash(keep);
      tv.reset();
      std::remove((run.path() + "-journal").c_str());
      writeFile(run.path(), image);
      ASSERT_EQ(run.open(), KAVREL_OK);
      run.setCacheSize(12);
      run.workload() = saved;
      run.workload().pick(20, 120);
      run.workload().pick(1, v.partialOp == VfsOp::Write ? 40 : 3);

      // The same batch, cut at one of its calls.
      Model next = run.committed();
      changes = 0;
      cut = false;
      // Not from the workload's generator: the batch must draw what it drew.
      // One round in four cuts right after the commit, which must then
      // survive whole; the others at any of the batch's calls.
      const u64 draw = std::mt19937_64(static_cast<u64>(round) * 7919 + seedOffset())();
      cutAt = draw % 4 == 0 ? total + 1 : 1 + static_cast<int>((draw >> 2) % static_cast<u64>(total > 0 ? total : 1));
      CrashOptions crash;
      crash.keepProbability = 0.5;
      crash.tornProbability = v.torn;
      crash.seed = static_cast<u64>(round + 1);
      const bool committed = batch(next) == KAVREL_OK && !cut;
      (cutAt > total ? afterCommit : inBatch)++;
      tv.crash(crash);
      run.close();
      tv.reset();
      cut = false;
      cutAt = 0;
      // Half the rounds that leave a journal cut the power again inside its
      // playback, at any of its calls (counted first on a copy of the files).
      const std::string journal = run.path() + "-journal";
      if (std::mt19937_64(draw)() % 2 == 0 && fileExists(journal)) {
        const Bytes dbImage = readFile(run.path()), journalImage = readFile(journal);
        changes = 0;
        recover();
        const int n = changes;
        CrashOptions keep;
        keep.keepProbability = 1.0;
        tv.crash(keep);
        tv.reset();
        writeFile(run.path(), dbImage);
        writeFile(journal, journalImage);
        if (n > 0) {
          changes = 0;
          cutAt = 1 + static_cast<int>(std::mt19937_64(draw + 1)() % static_cast<u64>(n));
          recover();
          crash.seed += 0x9E3779B9;
          tv.crash(crash);
          tv.reset();
          cut = false;
          cutAt = 0;
          inRecovery++;
        }
      }
      ASSERT_EQ(run.open(), KAVREL_OK);
      run.setCacheSize(12);
      std::vector<const Model *> allowed{&next};
      if (!committed) allowed.insert(allowed.begin(), &run.committed());
      if (run.reader()) {
        // First after the cut, the reader is the one that plays back a hot
        // journal; the writers must then see what it saw.
        const int seen = run.sees(run.reader(), allowed);
        ASSERT_GE(seen, 0) << "reader after the recovery";
        EXPECT_EQ(integrity(run.reader(), {1, run.trees().table, run.trees().index}), "");
        allowed = {allowed[static_cast<size_t>(seen)]};
      }
      for (int c = 0; c < v.connections; c++) {
        run.use(round + c);
        run.expectOneOf(allowed);
      }
      run.use(round);
      if (compareWithModel(run.bt(), run.trees(), run.keyInfo(), next).empty()) run.committed() = next;
      if (HasFailure()) return;
    }
    std::printf("%-64s cuts: %d in a batch or its commit, %d after the commit, %d in recovery\n", v.name, inBatch,
                afterCommit, inRecovery);
  }
}

// An I/O error anywhere in a batch or its commit: the transaction is rolled
// back and the file holds the last committed state.
TEST(ModelFaults, IoErrorsRollBackToTheLastCommittedState) {
  for (int av : {BTREE_AUTOVACUUM_NONE, BTREE_AUTOVACUUM_FULL}) {
    SCOPED_TRACE(testing::Message() << "auto-vacuum " << av);
    TestVfs tv("model_ioerr");
    FaultRun run(tv.vfs(), av, 77 + av + seedOffset());
    run.setUp(4);
    kavrel3BtreeSetCacheSize(run.bt(), 12);
    const int rounds = 40 * scale();
    for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      Workload &w = run.workload();
      static const VfsOp ops[] = {VfsOp::Write, VfsOp::Read, VfsOp::Sync, VfsOp::Truncate, VfsOp::FileSize};
      VfsOp op = ops[w.pick(0, 4)];
      bool persistent = w.chance(30);
      tv.failNth(op, w.pick(1, op == VfsOp::Read ? 30 : 40), persistent);
      Model next = run.committed();
      int rc = run.runBatch(next, w.pick(20, 120));
      if (rc == KAVREL_OK) rc = kavrel3BtreeCommit(run.bt());
      tv.clearFaults();
      if (rc == KAVREL_OK) {
        run.committed() = next;
      } else {
        // Whatever failed, rolling back restores the committed state.
        kavrel3BtreeRollback(run.bt());
      }
      run.expectOneOf({&run.committed()});
      if (HasFailure()) return;
    }
  }
}

// Allocation failures at every allocation of a batch and its commit: each
// failing run is rolled back (or recovered from its journal when even the
// rollback ran out of memory) and leaves the committed state, gives back
// all its memory, and a run without failure commits.
class AllocationFaults : public ::testing::TestWithParam<int> {};

TEST_P(AllocationFaults, LeaveTheCommittedState) {
  const int av = GetParam();
  TempDir dir;
  const std::string path = dir.file("oom.db");
  Trees trees;
  Model base;
  const u64 seed = 5150 + av + seedOffset();
  {
    FakeConn conn;
    Btree *bt;
    ASSERT_EQ(openBtree(conn, path, &bt, 512, av), KAVREL_OK);
    trees = createTrees(bt);
    Workload w(seed);
    Cursor tc, ic;
    TwoFieldKeyInfo ki;
    ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
    ASSERT_EQ(tc.open(bt, trees.table, true), KAVREL_OK);
    ASSERT_EQ(ic.open(bt, trees.index, true, ki.get()), KAVREL_OK);
    ASSERT_EQ(w.batch(tc.get(), ic.get(), base, 150), KAVREL_OK);
    tc.close();
    ic.close();
    ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
    kavrel3BtreeClose(bt);
  }
  const Bytes image = readFile(path);
  TwoFieldKeyInfo ki;

  for (int pass = 0; pass < 2; pass++) {
    bool completed = false;
    for (int n = 0; !completed && n < 100000; n++) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << " failing allocation " << n);
      writeFile(path, image);
      std::filesystem::remove(path + "-journal");
      const kavrel3_int64 before = kavrel3_memory_used();
      FakeConn conn;
      Btree *bt = nullptr;
      Model next = base;
      Workload w(seed + 1); // the same batch every run
      kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, n, pass == 0 ? 1 : 1 << 30);
      int rc = openBtree(conn, path, &bt);
      if (rc == KAVREL_OK) {
        rc = kavrel3BtreeBeginTrans(bt, 1);
        Cursor tc, ic;
        if (rc == KAVREL_OK) rc = tc.open(bt, trees.table, true);
        if (rc == KAVREL_OK) rc = ic.open(bt, trees.index, true, ki.get());
        if (rc == KAVREL_OK) rc = w.batch(tc.get(), ic.get(), next, 40);
        tc.close();
        ic.close();
        if (rc == KAVREL_OK) rc = kavrel3BtreeCommit(bt);
        if (rc != KAVREL_OK) kavrel3BtreeRollback(bt);
      }
      const int injected = kavrel3FaultFailures(KAVREL_FAULTINJECTOR_MALLOC);
      kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
      if (bt) kavrel3BtreeClose(bt);
      EXPECT_TRUE(rc == KAVREL_OK || rc == KAVREL_NOMEM) << "result " << rc;
      EXPECT_EQ(kavrel3_memory_used(), before) << "bytes not given back";
      if (injected == 0) {
        EXPECT_EQ(rc, KAVREL_OK);
        completed = true;
      }
      // Reopened without faults (a journal left behind is played back).
      conn.db.mallocFailed = 0;
      ASSERT_EQ(openBtree(conn, path, &bt), KAVREL_OK);
      std::string why = compareWithModel(bt, trees, ki.get(), rc == KAVREL_OK ? next : base);
      EXPECT_EQ(why, "");
      EXPECT_EQ(integrity(bt, {1, trees.table, trees.index}), "");
      kavrel3BtreeClose(bt);
      if (HasFailure()) return;
    }
    EXPECT_TRUE(completed);
  }
}

INSTANTIATE_TEST_SUITE_P(ModelFaults, AllocationFaults,
                         ::testing::Values(BTREE_AUTOVACUUM_NONE, BTREE_AUTOVACUUM_FULL),
                         [](const auto &info) { return info.param ? std::string("AutoVacuum") : std::string("Plain"); });

}  // namespace
