// Costs of the OS layer that the pager pays on every transaction: a lock
// cycle (NONE -> SHARED -> NONE, and the full climb to EXCLUSIVE) and page
// writes and reads, through the built-in "unix" implementation and through
// the test layer that wraps it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "os/os.h"
#include "os/testvfs.h"

namespace {

struct BenchFile {
  std::string dir;
  kavrel3_file *f = nullptr;
  explicit BenchFile(kavrel3_vfs *vfs) {
    char tmpl[] = "/tmp/kavrel_osbench_XXXXXX";
    dir = mkdtemp(tmpl);
    kavrel3OsOpenMalloc(vfs, (dir + "/db").c_str(), &f,
                        KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB, nullptr);
  }
  ~BenchFile() {
    if (f) kavrel3OsCloseFree(f);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

void BM_LockShared(benchmark::State &state) {
  BenchFile b(kavrel3OsDefaultVfs());
  for (auto _ : state) {
    kavrel3OsLock(b.f, KAVREL_LOCK_SHARED);
    kavrel3OsUnlock(b.f, KAVREL_LOCK_NONE);
  }
}
BENCHMARK(BM_LockShared);

void BM_LockToExclusive(benchmark::State &state) {
  BenchFile b(kavrel3OsDefaultVfs());
  for (auto _ : state) {
    kavrel3OsLock(b.f, KAVREL_LOCK_SHARED);
    kavrel3OsLock(b.f, KAVREL_LOCK_RESERVED);
    kavrel3OsLock(b.f, KAVREL_LOCK_EXCLUSIVE);
    kavrel3OsUnlock(b.f, KAVREL_LOCK_NONE);
  }
}
BENCHMARK(BM_LockToExclusive);

template <bool kTestLayer>
void BM_PageWriteRead(benchmark::State &state) {
  kavrel3test::TestVfs tv("bench");
  BenchFile b(kTestLayer ? tv.vfs() : kavrel3OsDefaultVfs());
  std::vector<char> page(4096, 'x');
  const int nPages = 256;
  int i = 0;
  for (auto _ : state) {
    kavrel3_int64 off = static_cast<kavrel3_int64>(i++ % nPages) * 4096;
    kavrel3OsWrite(b.f, page.data(), 4096, off);
    kavrel3OsRead(b.f, page.data(), 4096, off);
  }
  state.SetBytesProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_PageWriteRead<false>)->Name("BM_PageWriteRead/unix");
BENCHMARK(BM_PageWriteRead<true>)->Name("BM_PageWriteRead/testvfs");

}  // namespace
