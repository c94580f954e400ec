// The formatter against the C library's snprintf on the formats the engine
// uses most: integers, text and fixed-point numbers into a caller's buffer,
// plus the heap-returning form that builds messages.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "kavrel3.h"

namespace {

constexpr const char *kMixed = "%d %s %.3f";
constexpr const char *kWide = "row %5d of %-10s: %08.2f (%x)";

void BM_EngineMixed(benchmark::State &state) {
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    kavrel3_snprintf(sizeof buf, buf, kMixed, i, "column", 3.14159 * i);
    i++;
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_EngineMixed);

void BM_LibcMixed(benchmark::State &state) {
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, kMixed, i, "column", 3.14159 * i);
    i++;
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_LibcMixed);

void BM_EngineWide(benchmark::State &state) {
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    kavrel3_snprintf(sizeof buf, buf, kWide, i, "name", 2.5 * i, i);
    i++;
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_EngineWide);

void BM_LibcWide(benchmark::State &state) {
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, kWide, i, "name", 2.5 * i, i);
    i++;
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_LibcWide);

void BM_EngineIntegersOnly(benchmark::State &state) {
  char buf[128];
  long long i = 1;
  for (auto _ : state) {
    kavrel3_snprintf(sizeof buf, buf, "%lld,%d", i * 7919, static_cast<int>(i));
    i++;
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_EngineIntegersOnly);

void BM_LibcIntegersOnly(benchmark::State &state) {
  char buf[128];
  long long i = 1;
  for (auto _ : state) {
    std::snprintf(buf, sizeof buf, "%lld,%d", i * 7919, static_cast<int>(i));
    i++;
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_LibcIntegersOnly);

// The message-building path: format, then one heap copy out of the stack.
void BM_EngineMprintfQuoted(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    char *z = kavrel3_mprintf("UPDATE t SET name=%Q WHERE rowid=%d", "O'Brien", i++);
    benchmark::DoNotOptimize(z);
    kavrel3_free(z);
  }
}
BENCHMARK(BM_EngineMprintfQuoted);

} // namespace
