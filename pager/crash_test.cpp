// Atomicity under power loss. A seeded workload runs write transactions of
// random page changes (changed pages, new pages, truncations, statements
// undone, transactions rolled back) through the power-cut test layer. The
// cut lands on one of the workload's writes, syncs, truncates and deletes,
// chosen uniformly (an uncut run of the same workload counts them first);
// half the time the power goes again at a uniformly chosen call of the
// recovery that follows (counted the same way on a copy of the files), and
// a third recovery reads the result. The file must then hold exactly one
// committed state: the last one, or, when the cut came inside a commit,
// possibly the one being committed. The disk may tear sectors, have
// sectors larger than pages, fail calls after part of their effect and
// drop unsynced data on a failed sync; the work may come from two
// connections, with a reader between transactions.
//
// KAVREL_CRASH_ITERATIONS sets the number of crash points (default 600);
// KAVREL_TEST_SCALE multiplies it. The test prints how many cuts landed in
// each phase.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "os/testvfs.h"
#include "pager/pager_testutil.h"
#include "tests/support/test_scale.h"

using namespace pagertest;
using kavrel3test::CrashOptions;
using kavrel3test::TestVfs;
using kavrel3test::VfsFault;
using kavrel3test::VfsOp;

namespace {

constexpr int kPage = 1024;
constexpr int kMainDb = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB;

// One committed state: the stamp of every page, and the change counter.
struct State {
  std::vector<uint32_t> stamps;  // stamps[i] is page i+1's
  uint32_t counter = 0;
  bool operator==(const State &o) const { return stamps == o.stamps && counter == o.counter; }
};

std::string describe(const State &s) {
  std::string out = "counter " + std::to_string(s.counter) + " pages";
  for (uint32_t v : s.stamps) out += " " + std::to_string(v);
  return out;
}

struct Options {
  int safetyLevel = 3;
  bool exclusive = false;
  CrashOptions crash;
  int sectorSize = 512;
  // One call of the workload fails after part of its effect: a short write
  // or an unfinished truncate (partialFault), or a sync that drops the
  // file's unsynced data (failedSyncDrops). Later calls succeed.
  bool partialFault = false;
  bool failedSyncDrops = false;
  bool twoConnections = false;  // transactions alternate between two pagers
  bool readerBetween = false;   // a third pager reads between transactions
};

// Where the cuts landed.
struct PhaseCounts {
  int inCommit = 0, inTransaction = 0, betweenTransactions = 0, inRecovery = 0;
};

enum class Phase { Between, Transaction, Commit };

std::vector<unsigned char> slurp(const std::string &path, bool *exists) {
  std::ifstream in(path, std::ios::binary);
  *exists = static_cast<bool>(in);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::string &path, bool exists, const std::vector<unsigned char> &bytes) {
  if (!exists) {
    std::remove(path.c_str());
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class PowerCut {
 public:
  PowerCut(uint64_t seed, const Options &opt, const std::string &path)
      : rng_(seed), opt_(opt), path_(path), tv_("crashvfs"), hook_(tv_.vfs()) {
    tv_.setSectorSize(opt.sectorSize);
    hook_.beforeChange = [this] {
      const bool firstOfTransaction = txnChanges_++ == 0;
      if (++changes_ == crashAt_) {
        tv_.crash(cut_);
        crashed_ = true;
        // A cut before a transaction's first change reached any file lands
        // between transactions, like one after the work.
        cutPhase_ = inCommit_ ? Phase::Commit
                    : inTransaction_ && !firstOfTransaction ? Phase::Transaction
                                                            : Phase::Between;
      }
      return !crashed_;
    };
  }

  // The uncut workload: how many changes it makes.
  int countChanges() {
    prepare();
    workload();
    return changes_;
  }

  // Runs the workload with a cut at its change number cutAt and checks
  // the result; counts the cuts.
  void run(int cutAt, PhaseCounts *counts) {
    prepare();
    crashAt_ = cutAt;
    workload();
    tv_.clearFaults();  // the injected fault belongs to the work only
    if (!crashed_) {
      tv_.crash(cut_);  // after the last commit: it must survive whole
      crashed_ = true;
      cutPhase_ = Phase::Between;
    }
    switch (cutPhase_) {
      case Phase::Commit: counts->inCommit++; break;
      case Phase::Transaction: counts->inTransaction++; break;
      case Phase::Between: counts->betweenTransactions++; break;
    }
    tv_.powerOn();
    // Half the time the power goes again during the recovery, at any of
    // its changes; a copy of the files counts them first.
    if (rng_() % 2 == 0) {
      int n = recoveryChanges();
      if (n > 0) {
        changes_ = 0;
        crashed_ = false;
        cut_.seed = rng_();
        crashAt_ = 1 + static_cast<int>(rng_() % static_cast<uint64_t>(n));
        readAll(hook_.vfs(), nullptr);
        if (crashed_) counts->inRecovery++;
        else tv_.crash(cut_);  // right after it: what it restored must be durable
        tv_.powerOn();
      }
    }
    crashAt_ = 0;
    State got;
    ASSERT_TRUE(readAll(tv_.vfs(), &got));
    bool ok = got == committed_.back();
    if (!ok && inCommit_) ok = got == pending_;
    // Normal safety does not sync the directory when the journal goes, so
    // a cut right after a commit may bring that journal back.
    if (!ok && opt_.safetyLevel < 3 && committed_.size() > 1)
      ok = got == committed_[committed_.size() - 2];
    std::string history;
    for (const State &st : committed_) history += "\n  " + describe(st);
    EXPECT_TRUE(ok) << "found " << describe(got) << "\ncommitted, oldest first:" << history
                    << (inCommit_ ? "\nbeing committed " + describe(pending_) : std::string());
    EXPECT_FALSE(fileExists(path_ + "-journal") && fileSize(path_ + "-journal") > 0);
  }

 private:
  // What both runs draw from the generator before the work, in the same
  // order, so that the counted run and the cut run do the same calls.
  void prepare() {
    cut_ = opt_.crash;
    cut_.seed = rng_();
    changes_ = 0;
    crashed_ = false;
    tv_.clearFaults();
    if (opt_.partialFault || opt_.failedSyncDrops) {
      VfsFault f;
      f.partial = true;
      f.op = opt_.failedSyncDrops ? VfsOp::Sync : (rng_() % 3 == 0 ? VfsOp::Truncate : VfsOp::Write);
      f.nth = 1 + static_cast<int>(rng_() % (f.op == VfsOp::Write ? 60 : 6));
      tv_.addFault(f);
    }
  }

  // The changes a recovery of the files as they are now makes, counted on
  // the files themselves and then put back.
  int recoveryChanges() {
    bool dbExists, journalExists;
    auto db = slurp(path_, &dbExists);
    auto journal = slurp(path_ + "-journal", &journalExists);
    changes_ = 0;
    crashed_ = false;
    crashAt_ = 0;
    readAll(hook_.vfs(), nullptr);
    const int n = changes_;
    CrashOptions keep;
    keep.keepProbability = 1.0;
    tv_.crash(keep);  // forgets what it tracked; the files are put back below
    tv_.powerOn();
    spill(path_, dbExists, db);
    spill(path_ + "-journal", journalExists, journal);
    return n;
  }

  Pager *openPager(kavrel3_vfs *vfs) {
    Pager *p = nullptr;
    if (kavrel3PagerOpen(vfs, &p, path_.c_str(), 0, 0, kMainDb) != KAVREL_OK) return nullptr;
    u16 size = kPage;
    kavrel3PagerSetPagesize(p, &size);
    return p;
  }

  // Reads the whole database through a fresh pager (recovering it first).
  // False when the pager could not read it (the power went meanwhile).
  bool readAll(kavrel3_vfs *vfs, State *out) {
    Pager *p = openPager(vfs);
    if (!p) return false;
    bool ok = readWith(p, out);
    kavrel3PagerClose(p);
    return ok;
  }

  bool readWith(Pager *p, State *out) {
    bool ok = true;
    PagerPage *pg1 = nullptr;
    if (kavrel3PagerAcquire(p, 1, &pg1, 0) != KAVREL_OK) return false;
    int n = kavrel3PagerPagecount(p);
    State s;
    s.counter = get32(static_cast<unsigned char *>(kavrel3PagerGetData(pg1)) + 24);
    for (int i = 1; i <= n && ok; i++) {
      int rc;
      long stamp = readStamp(p, static_cast<uint32_t>(i), &rc);
      if (rc != KAVREL_OK) ok = false;
      s.stamps.push_back(static_cast<uint32_t>(stamp));  // -1 shows as 4294967295
    }
    kavrel3PagerUnref(pg1);
    if (out) *out = s;
    return ok;
  }

  // Random transactions until the power goes or 8 are done; a transaction
  // that fails (an injected fault) is rolled back and the work goes on.
  void workload() {
    committed_.assign(1, State{});
    inCommit_ = inTransaction_ = false;
    Pager *pagers[2] = {openPager(hook_.vfs()), nullptr};
    if (opt_.twoConnections) pagers[1] = openPager(hook_.vfs());
    Pager *reader = opt_.readerBetween ? openPager(hook_.vfs()) : nullptr;
    for (Pager *p : pagers) {
      if (!p) continue;
      kavrel3PagerSetCachesize(p, 10);
      kavrel3PagerSetSafetyLevel(p, opt_.safetyLevel, 0);
      if (opt_.exclusive) kavrel3PagerLockingMode(p, PAGER_LOCKINGMODE_EXCLUSIVE);
    }
    if (pagers[0] && (!opt_.twoConnections || pagers[1])) {
      for (uint32_t txn = 1; txn <= 8 && !crashed_; txn++) {
        Pager *p = pagers[opt_.twoConnections ? txn % 2 : 0];
        inTransaction_ = true;
        txnChanges_ = 0;
        transaction(p, txn);
        inTransaction_ = false;
        if (reader && !crashed_) {
          State seen;
          // A reader between transactions sees the last commit, whole.
          if (readWith(reader, &seen)) {
            EXPECT_EQ(describe(seen), describe(committed_.back()));
          }
        }
      }
    }
    for (Pager *p : {pagers[0], pagers[1], reader}) {
      if (p) kavrel3PagerClose(p);
    }
  }

  int transaction(Pager *p, uint32_t txn) {
    PagerPage *pg1 = nullptr;
    int rc = kavrel3PagerAcquire(p, 1, &pg1, 0);
    if (rc != KAVREL_OK) return rc;
    rc = kavrel3PagerBegin(pg1, 0);
    State s = committed_.back();
    auto stamp = [&](State &st, uint32_t n) {
      int r = stampPage(p, n, txn);
      if (r == KAVREL_OK) {
        if (st.stamps.size() < n) st.stamps.resize(n, 0);
        st.stamps[n - 1] = txn;
      }
      return r;
    };
    if (rc == KAVREL_OK) rc = stamp(s, 1);
    const uint32_t n = static_cast<uint32_t>(s.stamps.size());
    int changes = 1 + static_cast<int>(rng_() % 24);
    for (int i = 0; i < changes && rc == KAVREL_OK; i++)
      rc = stamp(s, 1 + static_cast<uint32_t>(rng_() % n));
    int grow = static_cast<int>(rng_() % 6);
    for (int i = 0; i < grow && rc == KAVREL_OK; i++)
      rc = stamp(s, static_cast<uint32_t>(s.stamps.size()) + 1);
    // A statement that is undone, or kept.
    if (rc == KAVREL_OK && rng_() % 4 == 0) {
      State before = s;
      rc = kavrel3PagerStmtBegin(p);
      int k = 1 + static_cast<int>(rng_() % 12);
      for (int i = 0; i < k && rc == KAVREL_OK; i++) {
        uint32_t target = 1 + static_cast<uint32_t>(rng_() % (s.stamps.size() + 2));
        if (target > s.stamps.size()) target = static_cast<uint32_t>(s.stamps.size()) + 1;
        rc = stamp(s, target);
      }
      if (rc == KAVREL_OK) {
        if (rng_() % 2) {
          rc = kavrel3PagerStmtRollback(p);
          s = before;
        } else {
          rc = kavrel3PagerStmtCommit(p);
        }
      }
    }
    Pgno nTrunc = 0;
    if (rc == KAVREL_OK && rng_() % 6 == 0 && s.stamps.size() > 3) {
      nTrunc = 2 + static_cast<Pgno>(rng_() % (s.stamps.size() - 2));
      s.stamps.resize(nTrunc);
    }
    s.counter = committed_.back().counter + 1;
    if (rc == KAVREL_OK && rng_() % 10 == 0) {
      rc = kavrel3PagerRollback(p);
      kavrel3PagerUnref(pg1);
      return rc;
    }
    if (rc == KAVREL_OK) {
      pending_ = s;
      inCommit_ = true;
      rc = kavrel3PagerCommitPhaseOne(p, nullptr, nTrunc, 0);
      if (rc == KAVREL_OK) rc = kavrel3PagerCommitPhaseTwo(p);
      if (rc == KAVREL_OK) {
        committed_.push_back(s);
      }
      // A commit that failed before the cut is not "being committed" when
      // the power goes later: it was rolled back.
      if (rc == KAVREL_OK || !crashed_) inCommit_ = false;
    }
    if (rc != KAVREL_OK) kavrel3PagerRollback(p);
    kavrel3PagerUnref(pg1);
    return rc;
  }

  std::mt19937_64 rng_;
  Options opt_;
  std::string path_;
  TestVfs tv_;
  HookVfs hook_;
  CrashOptions cut_;
  int changes_ = 0;
  int crashAt_ = 0;
  bool crashed_ = false;
  bool inCommit_ = false;
  bool inTransaction_ = false;
  int txnChanges_ = 0;  // changes made by the current transaction so far
  Phase cutPhase_ = Phase::Between;
  std::vector<State> committed_;
  State pending_;
};

int iterations() {
  const char *z = std::getenv("KAVREL_CRASH_ITERATIONS");
  int n = z ? std::atoi(z) : 0;
  return (n > 0 ? n : 600) * kavrelTestScale();
}

struct Variant {
  const char *name;
  Options opt;
};

std::vector<Variant> variants() {
  std::vector<Variant> v;
  Options full;
  full.crash.keepProbability = 0.5;
  full.crash.garbageInGaps = true;
  v.push_back({"full safety, lost sectors with garbage", full});
  Options fullZero = full;
  fullZero.crash.garbageInGaps = false;
  v.push_back({"full safety, lost sectors with zeros", fullZero});
  Options excl = full;
  excl.exclusive = true;
  v.push_back({"full safety, exclusive locking", excl});
  Options torn = full;
  torn.crash.tornProbability = 0.5;
  v.push_back({"full safety, sectors torn inside", torn});
  for (int sector : {4096, 65536}) {
    Options big = torn;
    big.sectorSize = sector;
    v.push_back({sector == 4096 ? "full safety, 4096-byte sectors over 1024-byte pages"
                                : "full safety, 65536-byte sectors over 1024-byte pages",
                 big});
  }
  Options partial = torn;
  partial.partialFault = true;
  v.push_back({"full safety, a call fails after part of its effect", partial});
  Options syncDrop = torn;
  syncDrop.failedSyncDrops = true;
  v.push_back({"full safety, a failed sync drops the unsynced data", syncDrop});
  Options two = torn;
  two.twoConnections = true;
  two.readerBetween = true;
  v.push_back({"full safety, two connections and a reader between transactions", two});
  // Normal safety syncs the journal once, after its record count is
  // written, so a cut during that sync can keep the count and lose some of
  // the records it counts; the checksums catch that in all but rare layouts
  // (see pager/README.md). Whole-or-nothing loss is always safe.
  Options normalTorn = full;
  normalTorn.safetyLevel = 2;
  v.push_back({"normal safety, lost sectors with garbage", normalTorn});
  Options normalLost;
  normalLost.safetyLevel = 2;
  normalLost.crash.keepProbability = 0.0;
  v.push_back({"normal safety, unsynced writes lost", normalLost});
  Options normalKept = normalLost;
  normalKept.crash.keepProbability = 1.0;
  v.push_back({"normal safety, unsynced writes kept", normalKept});
  return v;
}

TEST(PagerPowerCut, EveryCutLeavesOneCommittedState) {
  // The test layer decides what a cut keeps; real syncs only cost time, and
  // on a memory file system they cost none.
  if (!std::getenv("TMPDIR") && access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 0);
  ScratchDir dir;
  unsigned char warm[4];
  kavrel3_randomness(sizeof warm, warm);
  const int n = iterations();
  auto vs = variants();
  PhaseCounts all;
  for (size_t vi = 0; vi < vs.size(); vi++) {
    SCOPED_TRACE(vs[vi].name);
    PhaseCounts counts;
    for (int i = 0; i < n / static_cast<int>(vs.size()) + 1; i++) {
      SCOPED_TRACE(testing::Message() << "seed " << i);
      const uint64_t seed = static_cast<uint64_t>(i) * 7919 + vi;
      const std::string name = "cut" + std::to_string(vi) + "-" + std::to_string(i);
      int total = PowerCut(seed, vs[vi].opt, dir.file(name + "-count.db")).countChanges();
      ASSERT_GT(total, 0);
      // total + 1: the cut comes after the work, which must survive whole.
      const int cutAt = 1 + static_cast<int>((seed * 0x9E3779B97F4A7C15ull >> 17) % static_cast<uint64_t>(total + 1));
      PowerCut(seed, vs[vi].opt, dir.file(name + ".db")).run(cutAt, &counts);
      if (HasFailure()) return;
    }
    std::printf("%-70s cuts: %d in a commit, %d in a transaction, %d between transactions, %d in recovery\n",
                vs[vi].name, counts.inCommit, counts.inTransaction, counts.betweenTransactions, counts.inRecovery);
    all.inCommit += counts.inCommit;
    all.inTransaction += counts.inTransaction;
    all.betweenTransactions += counts.betweenTransactions;
    all.inRecovery += counts.inRecovery;
  }
  std::printf("all variants: %d in a commit, %d in a transaction, %d between transactions, %d in recovery\n",
              all.inCommit, all.inTransaction, all.betweenTransactions, all.inRecovery);
}

}  // namespace
