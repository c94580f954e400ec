// Cost of the engine allocator (size header, accounting under the memory
// mutex, fault-injector check) against the bare C heap, for allocate/free
// pairs and for batches that keep many blocks live at once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "util/mem.h"

namespace {

void BM_EnginePair(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    void *p = kavrel3_malloc(n);
    benchmark::DoNotOptimize(p);
    static_cast<char *>(p)[0] = 1;
    kavrel3_free(p);
  }
}

void BM_SystemPair(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = std::malloc(n);
    benchmark::DoNotOptimize(p);
    static_cast<char *>(p)[0] = 1;
    std::free(p);
  }
}

constexpr int kBatch = 256;

void BM_EngineBatch(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<void *> blocks(kBatch);
  for (auto _ : state) {
    for (auto &p : blocks) {
      p = kavrel3_malloc(n);
      benchmark::DoNotOptimize(p);
    }
    for (auto p : blocks) kavrel3_free(p);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SystemBatch(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<void *> blocks(kBatch);
  for (auto _ : state) {
    for (auto &p : blocks) {
      p = std::malloc(n);
      benchmark::DoNotOptimize(p);
    }
    for (auto p : blocks) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_EnginePair)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(BM_SystemPair)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(BM_EngineBatch)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(BM_SystemBatch)->RangeMultiplier(4)->Range(16, 4096);
