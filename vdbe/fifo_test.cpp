// The row-id FIFO: order across pages, the page growth that bounds its
// allocations, interleaved use, and a clean failure when memory runs out.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/oom_harness.h"
#include "vdbe/fifo.h"
#include "vdbe/vdbe_int.h"

namespace {

// A FIFO that is cleared however the test ends.
struct Fifo {
  // Held by value, with its pages owned through raw pointers; a copy of the wrapper would free the
  // same pages a second time.
  RowidFifo f;
  Fifo() { kavrel3VdbeFifoInit(&f); }
  ~Fifo() { kavrel3VdbeFifoClear(&f); }
};

// Lists the pages still linked, from the read end to the write end; drained pages are already gone
// from the chain.
std::vector<int> pageCapacities(const RowidFifo &f) {
  std::vector<int> caps;
  for (FifoPage *p = f.first; p; p = p->next) caps.push_back(p->capacity);
  return caps;
}

TEST(RowidFifo, EmptyPopsDone) {
  Fifo fifo;
  i64 v = 42;
  EXPECT_EQ(kavrel3VdbeFifoPop(&fifo.f, &v), KAVREL_DONE);
  EXPECT_EQ(v, 42);
}

TEST(RowidFifo, FifteenRowidsUseTwoPagesOfFourteen) {
  Fifo fifo;
  for (i64 i = 1; i <= 15; i++) ASSERT_EQ(kavrel3VdbeFifoPush(&fifo.f, i * 10), KAVREL_OK);
  // The 15th push finds the first page full and asks for a page as large as the current entry
  // count, which is 14.
  EXPECT_EQ(pageCapacities(fifo.f), (std::vector<int>{14, 14}));
  EXPECT_EQ(fifo.f.entryCount, 15);
  for (i64 i = 1; i <= 15; i++) {
    i64 v = 0;
    ASSERT_EQ(kavrel3VdbeFifoPop(&fifo.f, &v), KAVREL_OK);
    EXPECT_EQ(v, i * 10);
  }
  i64 v;
  EXPECT_EQ(kavrel3VdbeFifoPop(&fifo.f, &v), KAVREL_DONE);
  EXPECT_EQ(fifo.f.first, nullptr);
  // The write end must be reset along with the read end, or the next push would write into a freed
  // page.
  EXPECT_EQ(fifo.f.last, nullptr);
}

TEST(RowidFifo, PagesDoubleUpToTheCap) {
  Fifo fifo;
  // Nothing is popped, so each new page equals the total pushed so far: 28 entries bring a page of
  // 28, 56 bring 56, and the final + 1 is the 113th push, which brings the page of 112.
  for (int i = 0; i < 14 + 14 + 28 + 56 + 1; i++)
    ASSERT_EQ(kavrel3VdbeFifoPush(&fifo.f, i), KAVREL_OK);
  EXPECT_EQ(pageCapacities(fifo.f), (std::vector<int>{14, 14, 28, 56, 112}));
  for (int i = 112 + 1; i < 40000; i++) ASSERT_EQ(kavrel3VdbeFifoPush(&fifo.f, i), KAVREL_OK);
  for (int cap : pageCapacities(fifo.f)) EXPECT_LE(cap, 32766);
}

TEST(RowidFifo, MillionsInOrderAndMemoryComesBack) {
  const kavrel3_int64 before = kavrel3_memory_used();
  constexpr i64 kCount = 3000000;
  {
    Fifo fifo;
    // Values across the whole 64-bit range, so no truncation goes unseen.
    auto value = [](i64 i) {
      // The product is taken unsigned, where wrapping is defined; signed overflow would not be.
      // The odd multiplier keeps the values distinct.
      return static_cast<i64>(static_cast<u64>(i) * 0x9E3779B97F4A7C15ull);
    };
    // Pages double until 57344 entries are queued; from then on each new page is held at the cap
    // of 32766 slots.
    for (i64 i = 0; i < kCount; i++) ASSERT_EQ(kavrel3VdbeFifoPush(&fifo.f, value(i)), KAVREL_OK);
    EXPECT_EQ(fifo.f.entryCount, kCount);
    // The row ids alone take 8 bytes each, 24000000 in all.
    EXPECT_GT(kavrel3_memory_used(), before + kCount * 8 - 1);
    for (i64 i = 0; i < kCount; i++) {
      i64 v = 0;
      ASSERT_EQ(kavrel3VdbeFifoPop(&fifo.f, &v), KAVREL_OK);
      ASSERT_EQ(v, value(i)) << "entry " << i;
    }
    i64 v;
    // Measured while fifo is still alive, so the memory was returned by the pops and not by the
    // destructor.
    EXPECT_EQ(kavrel3VdbeFifoPop(&fifo.f, &v), KAVREL_DONE);
    // Drained pages are given back as the reader passes them.
    EXPECT_EQ(kavrel3_memory_used(), before);
  }
  EXPECT_EQ(kavrel3_memory_used(), before);
}

TEST(RowidFifo, InterleavedPushAndPopKeepOrder) {
  Fifo fifo;
  // nextIn is the next value to push and nextOut the next one due back, so their difference is the
  // expected entry count.
  i64 nextIn = 0, nextOut = 0;
  for (int round = 0; round < 200; round++) {
    // The push and pop counts repeat together only after 37 * 23 = 851 rounds, so these 200 rounds
    // meet page ends at varied read and write positions.
    for (int i = 0; i < round % 37 + 1; i++)
      ASSERT_EQ(kavrel3VdbeFifoPush(&fifo.f, nextIn++), KAVREL_OK);
    for (int i = 0; i < round % 23; i++) {
      i64 v;
      int rc = kavrel3VdbeFifoPop(&fifo.f, &v);
      if (nextOut == nextIn) {
        ASSERT_EQ(rc, KAVREL_DONE);
        break;
      }
      ASSERT_EQ(rc, KAVREL_OK);
      ASSERT_EQ(v, nextOut++);
    }
    ASSERT_EQ(fifo.f.entryCount, nextIn - nextOut);
  }
  i64 v;
  while (kavrel3VdbeFifoPop(&fifo.f, &v) == KAVREL_OK) ASSERT_EQ(v, nextOut++);
  EXPECT_EQ(nextOut, nextIn);
}

TEST(RowidFifo, ClearFreesEverything) {
  const kavrel3_int64 before = kavrel3_memory_used();
  // A bare RowidFifo, because the clear is called explicitly and memory is measured before the
  // scope ends.
  RowidFifo f;
  kavrel3VdbeFifoInit(&f);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(kavrel3VdbeFifoPush(&f, i), KAVREL_OK);
  i64 v;
  // One pop leaves the first page partly read, so the clear has to free a page whose readIndex is
  // not 0.
  ASSERT_EQ(kavrel3VdbeFifoPop(&f, &v), KAVREL_OK);
  kavrel3VdbeFifoClear(&f);
  EXPECT_EQ(kavrel3_memory_used(), before);
  EXPECT_EQ(f.entryCount, 0);
  EXPECT_EQ(kavrel3VdbeFifoPop(&f, &v), KAVREL_DONE);
  // A cleared FIFO is usable again.
  ASSERT_EQ(kavrel3VdbeFifoPush(&f, 7), KAVREL_OK);
  ASSERT_EQ(kavrel3VdbeFifoPop(&f, &v), KAVREL_OK);
  EXPECT_EQ(v, 7);
}

// A failed push leaves the FIFO as it was: everything pushed before still
// comes back, in order, and nothing leaks.
TEST(RowidFifo, OutOfMemoryLeavesFifoUnchanged) {
  kavrelRunWithOom([] {
    RowidFifo f;
    kavrel3VdbeFifoInit(&f);
    int rc = KAVREL_OK;
    i64 pushed = 0;
    // 200 entries need five pages (14, 14, 28, 56 and 112), so a push can fail at five points.
    // pushed counts only the successes.
    for (; pushed < 200; pushed++) {
      rc = kavrel3VdbeFifoPush(&f, pushed);
      if (rc != KAVREL_OK) break;
    }
    EXPECT_EQ(f.entryCount, pushed);
    for (i64 i = 0; i < pushed; i++) {
      i64 v = -1;
      // EXPECT is used because a failing ASSERT returns without a value, which a lambda returning
      // int does not allow.
      EXPECT_EQ(kavrel3VdbeFifoPop(&f, &v), KAVREL_OK);
      EXPECT_EQ(v, i);
    }
    i64 v;
    EXPECT_EQ(kavrel3VdbeFifoPop(&f, &v), KAVREL_DONE);
    kavrel3VdbeFifoClear(&f);
    return rc;
  });
}

}  // namespace
