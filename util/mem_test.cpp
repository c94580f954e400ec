// Allocator accounting and the fault injector.
#include <gtest/gtest.h>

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
  void *a = kavrel3_malloc(8), *b = kavrel3_malloc(8), *c = kavrel3_malloc(8), *d = kavrel3_malloc(8);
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
