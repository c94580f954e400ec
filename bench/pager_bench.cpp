// Pager benchmarks: cached page acquire/release pairs, sync calls per small
// write transaction at each safety level (counted through the test OS
// layer), and the wall time of a one-page commit next to the same number of
// plain write + fsync calls on the same disk, the physical limit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/testvfs.h"
#include "pager/pager_testutil.h"

using namespace pagertest;
using kavrel3test::TestVfs;
using kavrel3test::VfsOp;

namespace {

constexpr int kMainDb = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB;

// Benchmarks write where the tests do: $TMPDIR or /tmp, i.e. this disk.
ScratchDir &scratch() {
  static ScratchDir dir;
  return dir;
}

Pager *openPager(const std::string &path, kavrel3_vfs *vfs) {
  Pager *p = nullptr;
  kavrel3PagerOpen(vfs ? vfs : kavrel3OsDefaultVfs(), &p, path.c_str(), 0, 0, kMainDb);
  return p;
}


// Acquire + release of a page already in the cache, the lock held.
void BM_CachedAcquireRelease(benchmark::State &state) {
  std::string path = scratch().file("acquire.db");
  Pager *p = openPager(path, nullptr);
  std::vector<uint32_t> pages;
  for (uint32_t n = 1; n <= 100; n++) pages.push_back(n);
  PagerPage *pg1 = nullptr;
  kavrel3PagerAcquire(p, 1, &pg1, 0);
  for (uint32_t n = 2; n <= 100; n++) {
    PagerPage *pg;
    kavrel3PagerAcquire(p, n, &pg, 0);
    kavrel3PagerUnref(pg);
  }
  uint32_t n = 2;
  for (auto _ : state) {
    PagerPage *pg;
    kavrel3PagerAcquire(p, n, &pg, 0);
    benchmark::DoNotOptimize(kavrel3PagerGetData(pg));
    kavrel3PagerUnref(pg);
    if (++n > 100) n = 2;
  }
  state.SetItemsProcessed(state.iterations());
  kavrel3PagerUnref(pg1);
  kavrel3PagerClose(p);
}
BENCHMARK(BM_CachedAcquireRelease);

// Sync calls of a transaction that changes one page (plus the change
// counter on page 1), by safety level 1 off, 2 normal, 3 full.
void BM_SyncsPerTransaction(benchmark::State &state) {
  const int level = static_cast<int>(state.range(0));
  std::string path = scratch().file("syncs" + std::to_string(level) + ".db");
  TestVfs tv("bench-syncs");
  Pager *p = openPager(path, tv.vfs());
  kavrel3PagerSetSafetyLevel(p, level, 0);
  commitStamped(p, {1, 2, 3}, 1);
  tv.resetCounters();
  uint32_t txn = 2;
  for (auto _ : state) commitStamped(p, {2}, txn++);
  std::string journal = path + "-journal";
  double n = static_cast<double>(state.iterations());
  state.counters["journal_syncs"] = tv.count(journal.c_str(), VfsOp::Sync) / n;
  state.counters["db_syncs"] = tv.count(path.c_str(), VfsOp::Sync) / n;
  state.counters["all_syncs"] = tv.count(nullptr, VfsOp::Sync) / n;
  kavrel3PagerClose(p);
}
BENCHMARK(BM_SyncsPerTransaction)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

// Wall time of one committed one-page transaction on the real disk; the
// second argument 1 selects exclusive locking mode (the journal is kept
// and truncated instead of created and deleted).
void BM_OnePageCommit(benchmark::State &state) {
  const int level = static_cast<int>(state.range(0));
  const bool exclusive = state.range(1) != 0;
  std::string path =
      scratch().file("commit" + std::to_string(level) + (exclusive ? "x" : "") + ".db");
  Pager *p = openPager(path, nullptr);
  kavrel3PagerSetSafetyLevel(p, level, 0);
  if (exclusive) kavrel3PagerLockingMode(p, PAGER_LOCKINGMODE_EXCLUSIVE);
  commitStamped(p, {1, 2, 3}, 1);
  uint32_t txn = 2;
  for (auto _ : state) commitStamped(p, {2}, txn++);
  kavrel3PagerClose(p);
}
BENCHMARK(BM_OnePageCommit)
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Unit(benchmark::kMicrosecond);

// The physical limit: N plain 1024-byte pwrite + fsync pairs per iteration
// (N = the syncs a commit needs), on a file of the same directory.
void BM_PlainWriteFsync(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::string path = scratch().file("plain.dat");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  unsigned char buf[1024] = {1};
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      benchmark::DoNotOptimize(::pwrite(fd, buf, sizeof buf, 1024 * i));
      ::fsync(fd);
    }
  }
  ::close(fd);
}
BENCHMARK(BM_PlainWriteFsync)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

// What creating, syncing and deleting a journal costs by itself: create a
// file, write 2 KiB, fsync it and its directory, unlink it.
void BM_CreateSyncUnlink(benchmark::State &state) {
  std::string path = scratch().file("scratch-journal");
  int dirFd = ::open(scratch().path().c_str(), O_RDONLY | O_DIRECTORY);
  unsigned char buf[2048] = {1};
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    benchmark::DoNotOptimize(::pwrite(fd, buf, sizeof buf, 0));
    ::fsync(fd);
    ::fsync(dirFd);
    ::close(fd);
    ::unlink(path.c_str());
  }
  ::close(dirFd);
}
BENCHMARK(BM_CreateSyncUnlink)->Unit(benchmark::kMicrosecond);

}  // namespace
