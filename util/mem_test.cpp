// Allocator accounting and the fault injector.
#include <gtest/gtest.h>

#include <cstring>

#include "util/mem.h"

TEST(Malloc, NonPositiveSizesGiveNone) {
  EXPECT_EQ(kavrel3_malloc(0), nullptr);
  EXPECT_EQ(kavrel3_malloc(-1), nullptr);
}

TEST(Malloc, AccountingReturnsToStart) {
  i64 before = kavrel3_memory_used();
  void *a = kavrel3_malloc(100);
  void *b = kavrel3_malloc(37);
  EXPECT_EQ(kavrel3MallocSize(a), 100);
  EXPECT_EQ(kavrel3_memory_used(), before + 137);
  b = kavrel3_realloc(b, 1000);
  EXPECT_EQ(kavrel3_memory_used(), before + 1100);
  EXPECT_EQ(kavrel3_realloc(b, 0), nullptr);
  kavrel3_free(a);
  EXPECT_EQ(kavrel3_memory_used(), before);
}

TEST(Malloc, FaultDelayTwoRepeatOne) {
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 2, 1);
  void *a = kavrel3_malloc(8), *b = kavrel3_malloc(8), *c = kavrel3_malloc(8),
       *d = kavrel3_malloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(kavrel3FaultPending(KAVREL_FAULTINJECTOR_MALLOC), -1);
  EXPECT_EQ(kavrel3FaultFailures(KAVREL_FAULTINJECTOR_MALLOC), 1);
  kavrel3_free(a);
  kavrel3_free(b);
  kavrel3_free(d);
}

TEST(Malloc, HighwaterWithReset) {
  void *a = kavrel3_malloc(5000);
  const i64 peak = kavrel3_memory_used();
  kavrel3_free(a);
  const i64 now = kavrel3_memory_used();
  EXPECT_GE(kavrel3_memory_highwater(1), peak);
  EXPECT_EQ(kavrel3_memory_highwater(0), now);
}

// The alarm sees the bytes in use and the request that would reach the
// threshold; growth by realloc counts only the difference.
TEST(Malloc, AlarmBeforeReachingTheThreshold) {
  struct Seen {
    int calls = 0;
    i64 used = 0;
    int request = 0;
  };
  static Seen seen;
  seen = Seen{};
  const i64 base = kavrel3_memory_used();
  kavrel3_memory_alarm(
      [](void *, kavrel3_int64 used, int n) {
        seen.calls++;
        seen.used = used;
        seen.request = n;
      },
      nullptr, base + 100);
  void *a = kavrel3_malloc(50);
  EXPECT_EQ(seen.calls, 0);
  a = kavrel3_realloc(a, 80);
  EXPECT_EQ(seen.calls, 0);
  void *b = kavrel3_malloc(20);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.used, base + 80);
  EXPECT_EQ(seen.request, 20);
  EXPECT_EQ(kavrel3_memory_used(), base + 100);
  kavrel3_memory_alarm(nullptr, nullptr, 0);
  void *c = kavrel3_malloc(1000);
  EXPECT_EQ(seen.calls, 1);
  kavrel3_free(a);
  kavrel3_free(b);
  kavrel3_free(c);
  EXPECT_EQ(kavrel3_memory_used(), base);
}

TEST(Malloc, FailedReallocKeepsTheBlock) {
  const i64 base = kavrel3_memory_used();
  auto *p = static_cast<char *>(kavrel3_malloc(10));
  std::memcpy(p, "123456789", 10);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  EXPECT_EQ(kavrel3_realloc(p, 5000), nullptr);
  EXPECT_STREQ(p, "123456789");
  EXPECT_EQ(kavrel3MallocSize(p), 10);
  EXPECT_EQ(kavrel3_memory_used(), base + 10);
  // The connection-aware form frees it instead, and says so.
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  EXPECT_EQ(kavrel3DbReallocOrFree(nullptr, p, 5000), nullptr);
  EXPECT_EQ(kavrel3_memory_used(), base);
}

TEST(Malloc, BenignScopesNest) {
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 2);
  {
    BenignMallocScope outer;
    { BenignMallocScope inner; }
    EXPECT_EQ(kavrel3_malloc(8), nullptr);  // still benign after the inner scope
  }
  EXPECT_EQ(kavrel3_malloc(8), nullptr);  // not benign any more
  EXPECT_EQ(kavrel3FaultFailures(KAVREL_FAULTINJECTOR_MALLOC), 2);
  EXPECT_EQ(kavrel3FaultBenignFailures(KAVREL_FAULTINJECTOR_MALLOC), 1);
}
