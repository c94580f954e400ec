// Atomicity under power loss. A seeded workload runs write transactions of
// random page changes (changed pages, new pages, truncations, statements
// undone, transactions rolled back) through the power-cut test layer, cuts
// the power at a random change to a file (unsynced sectors dropped or kept
// at random, gaps filled with garbage), sometimes cuts it again during the
// recovery, and checks that the file then holds exactly one committed
// state: the last one, or, when the cut came inside a commit, possibly the
// one being committed.
//
// KAVREL_CRASH_ITERATIONS raises the number of crash points (default 600).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "os/testvfs.h"
#include "pager/pager_testutil.h"

using namespace pagertest;
using kavrel3test::CrashOptions;
using kavrel3test::TestVfs;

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
};

class PowerCut {
 public:
  PowerCut(uint64_t seed, const Options &opt, const std::string &path)
      : rng_(seed), opt_(opt), path_(path), tv_("crashvfs"), hook_(tv_.vfs()) {
    hook_.beforeChange = [this] {
      if (++changes_ == crashAt_) {
        tv_.crash(cut_);
        crashed_ = true;
      }
      return !crashed_;
    };
  }

  // Runs the workload with a cut at a random change and checks the result.
  void run() {
    cut_ = opt_.crash;
    cut_.seed = rng_();
    crashAt_ = 1 + static_cast<int>(rng_() % 400);
    workload();
    if (!crashed_) {
      tv_.crash(cut_);  // after the last commit: it must survive whole
      crashed_ = true;
    }
    tv_.powerOn();
    // Sometimes the power goes again while the hot journal is played back.
    if (rng_() % 2 == 0) {
      changes_ = 0;
      crashed_ = false;
      cut_.seed = rng_();
      crashAt_ = 1 + static_cast<int>(rng_() % 6);
      readAll(hook_.vfs(), nullptr);
      // Or right after it: what recovery restored must already be durable.
      if (!crashed_) tv_.crash(cut_);
      tv_.powerOn();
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
  // Reads the whole database through a fresh pager (recovering it first).
  // False when the pager could not read it (the power went meanwhile).
  bool readAll(kavrel3_vfs *vfs, State *out) {
    Pager *p = nullptr;
    if (kavrel3PagerOpen(vfs, &p, path_.c_str(), 0, 0, kMainDb) != KAVREL_OK) return false;
    bool ok = true;
    PagerPage *pg1 = nullptr;
    if (kavrel3PagerAcquire(p, 1, &pg1, 0) != KAVREL_OK) {
      ok = false;
    } else {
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
    }
    kavrel3PagerClose(p);
    return ok;
  }

  // Random transactions until one fails (the power went) or 8 are done.
  void workload() {
    committed_.assign(1, State{});
    Pager *p = nullptr;
    if (kavrel3PagerOpen(hook_.vfs(), &p, path_.c_str(), 0, 0, kMainDb) != KAVREL_OK) return;
    kavrel3PagerSetCachesize(p, 10);
    kavrel3PagerSetSafetyLevel(p, opt_.safetyLevel, 0);
    if (opt_.exclusive) kavrel3PagerLockingMode(p, PAGER_LOCKINGMODE_EXCLUSIVE);
    for (uint32_t txn = 1; txn <= 8 && !crashed_; txn++) {
      if (transaction(p, txn) != KAVREL_OK) break;
    }
    kavrel3PagerClose(p);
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
        inCommit_ = false;
        committed_.push_back(s);
      }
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
  std::vector<State> committed_;
  State pending_;
};

int iterations() {
  const char *z = std::getenv("KAVREL_CRASH_ITERATIONS");
  int n = z ? std::atoi(z) : 0;
  return n > 0 ? n : 600;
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
  v.push_back({"full safety, torn sectors with garbage", full});
  Options fullZero = full;
  fullZero.crash.garbageInGaps = false;
  v.push_back({"full safety, torn sectors with zeros", fullZero});
  Options excl = full;
  excl.exclusive = true;
  v.push_back({"full safety, exclusive locking", excl});
  // Normal safety syncs the journal once, after its record count is
  // written, so a cut during that sync can keep the count and lose some of
  // the records it counts; the checksums catch that in all but rare layouts
  // (see pager/README.md). Whole-or-nothing loss is always safe.
  Options normalTorn = full;
  normalTorn.safetyLevel = 2;
  v.push_back({"normal safety, torn sectors with garbage", normalTorn});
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
  ScratchDir dir;
  unsigned char warm[4];
  kavrel3_randomness(sizeof warm, warm);
  const int n = iterations();
  auto vs = variants();
  for (size_t vi = 0; vi < vs.size(); vi++) {
    SCOPED_TRACE(vs[vi].name);
    for (int i = 0; i < n / static_cast<int>(vs.size()) + 1; i++) {
      SCOPED_TRACE(testing::Message() << "seed " << i);
      std::string path = dir.file("cut" + std::to_string(vi) + "-" + std::to_string(i) + ".db");
      PowerCut cut(static_cast<uint64_t>(i) * 7919 + vi, vs[vi].opt, path);
      cut.run();
      if (HasFailure()) return;
    }
  }
}

}  // namespace
