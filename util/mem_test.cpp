// Allocator accounting and the fault injector.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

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

// Resets racing with allocations of other threads must never leave the mark
// below the use: each thread ends holding its blocks while the resets go on,
// and once all is quiet the mark has to cover every byte still held.
TEST(Malloc, HighwaterResetRacingAllocationsStaysAboveUse) {
  constexpr int kThreads = 4, kRounds = 200, kBlocks = 64;
  std::atomic<int> running{kThreads};
  std::vector<std::vector<void *>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        for (void *p : held[t]) kavrel3_free(p);
        held[t].clear();
        for (int i = 0; i < kBlocks; i++) held[t].push_back(kavrel3_malloc(16 + i));
        // Benign switching from any thread shares the injector's state.
        BenignMallocScope benign;
      }
      running--;
    });
  }
  while (running > 0) kavrel3_memory_highwater(1);
  for (auto &th : threads) th.join();
  EXPECT_GE(kavrel3_memory_highwater(0), kavrel3_memory_used());
  for (auto &blocks : held) {
    for (void *p : blocks) kavrel3_free(p);
  }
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

// ---- Mutexes ----------------------------------------------------------------

TEST(Mutex, TryIsAlwaysBusyAndHeldTracksTheOwningThread) {
  kavrel3_mutex *m = kavrel3_mutex_alloc(KAVREL_MUTEX_RECURSIVE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(kavrel3_mutex_try(m), KAVREL_BUSY);  // even when free
  EXPECT_TRUE(kavrel3_mutex_notheld(m));
  EXPECT_FALSE(kavrel3_mutex_held(m));
  kavrel3_mutex_enter(m);
  kavrel3_mutex_enter(m);  // recursive
  EXPECT_TRUE(kavrel3_mutex_held(m));
  bool heldElsewhere = true, notheldElsewhere = false;
  std::thread([&] {
    heldElsewhere = kavrel3_mutex_held(m);
    notheldElsewhere = kavrel3_mutex_notheld(m);
  }).join();
  EXPECT_FALSE(heldElsewhere);
  EXPECT_TRUE(notheldElsewhere);
  kavrel3_mutex_leave(m);
  EXPECT_TRUE(kavrel3_mutex_held(m));  // one entry still not left
  kavrel3_mutex_leave(m);
  EXPECT_TRUE(kavrel3_mutex_notheld(m));
  kavrel3_mutex_free(m);
  // None counts as held and as not held.
  EXPECT_TRUE(kavrel3_mutex_held(nullptr));
  EXPECT_TRUE(kavrel3_mutex_notheld(nullptr));
}

TEST(Mutex, StaticKindsAreOneRecordEachAndRecursive) {
  kavrel3_mutex *master = kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MASTER);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MASTER), master);
  EXPECT_NE(kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MEM), master);
  kavrel3_mutex_enter(master);
  kavrel3_mutex_enter(master);
  kavrel3_mutex_leave(master);
  kavrel3_mutex_leave(master);
  kavrel3_mutex_free(master);  // a no-op for static records
  EXPECT_EQ(kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MASTER), master);
  EXPECT_EQ(kavrel3_mutex_alloc(99), nullptr);
}
