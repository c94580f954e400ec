// Bitvec: the three node forms (bitmap, hash, split) against a plain set, the
// boundaries between them, clearing inside a hash node, the self-test
// program of the test-control entry, and out-of-memory during a split.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "pager/pager.h"
#include "tests/support/oom_harness.h"

namespace {

// Applies a list of (set?, value) steps to a Bitvec and a std::set and
// compares every value 0..size+1 afterwards.
void checkAgainstSet(u32 size, const std::vector<std::pair<bool, u32>> &steps) {
  Bitvec *bv = kavrel3BitvecCreate(size);
  ASSERT_NE(bv, nullptr);
  std::set<u32> ref;
  for (auto [set, v] : steps) {
    if (set) {
      ASSERT_EQ(kavrel3BitvecSet(bv, v), KAVREL_OK);
      ref.insert(v);
    } else {
      kavrel3BitvecClear(bv, v);
      ref.erase(v);
    }
  }
  for (u32 i = 0; i <= size + 1; i++) {
    ASSERT_EQ(kavrel3BitvecTest(bv, i), (i >= 1 && i <= size && ref.count(i)) ? 1 : 0)
        << "size " << size << " value " << i;
  }
  kavrel3BitvecDestroy(bv);
}

TEST(Bitvec, NullSetAndOutOfRangeValuesAreAbsent) {
  EXPECT_EQ(kavrel3BitvecTest(nullptr, 1), 0);
  Bitvec *bv = kavrel3BitvecCreate(10);
  ASSERT_EQ(kavrel3BitvecSet(bv, 10), KAVREL_OK);
  EXPECT_EQ(kavrel3BitvecTest(bv, 0), 0);
  EXPECT_EQ(kavrel3BitvecTest(bv, 11), 0);
  EXPECT_EQ(kavrel3BitvecTest(bv, 10), 1);
  kavrel3BitvecClear(bv, 0);   // ignored
  kavrel3BitvecClear(bv, 11);  // ignored
  kavrel3BitvecDestroy(bv);
  kavrel3BitvecDestroy(nullptr);
}

TEST(Bitvec, EachFormAgreesWithAPlainSet) {
  struct Case {
    const char *what;
    u32 size;
    std::vector<std::pair<bool, u32>> steps;
  };
  std::vector<Case> cases;
  // Bitmap form up to 4000, including both ends.
  cases.push_back(
      {"bitmap edges", 4000, {{true, 1}, {true, 4000}, {true, 8}, {true, 9}, {false, 8}}});
  // 4001: hash form; 61 distinct values stay hashed (with duplicates and
  // colliding values), the 62nd splits the node.
  {
    Case c{"hash then split", 10001, {}};
    for (u32 i = 0; i < 61; i++) c.steps.push_back({true, 1 + i * 125});  // all hash to one slot
    c.steps.push_back({true, 1});                                         // duplicate: no split
    c.steps.push_back({true, 10001});                                     // 62nd distinct: split
    c.steps.push_back({false, 126});
    cases.push_back(c);
  }
  // Clearing inside a hash node keeps the values behind it in the probe chain.
  cases.push_back({"hash clear keeps chain",
                   100000,
                   {{true, 125}, {true, 250}, {true, 375}, {false, 125}, {true, 500}}});
  // Large dense set: split nodes of split nodes.
  {
    Case c{"deep split", 2000000, {}};
    for (u32 i = 1; i <= 2000000; i += 997) c.steps.push_back({true, i});
    for (u32 i = 1; i <= 2000000; i += 997 * 3) c.steps.push_back({false, i});
    cases.push_back(c);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    checkAgainstSet(c.size, c.steps);
  }
}

// The test-control program: (op, count, start, step) for ops 1, 2, 5;
// (op, count) for random ops 3, 4. 0 means the two sets agree.
TEST(Bitvec, BuiltinTestPrograms) {
  struct Case {
    int size;
    std::vector<int> program;
    int expected;
  };
  std::vector<Case> cases = {
      {400, {1, 400, 1, 1, 0}, 0},
      {4000, {1, 4000, 1, 1, 2, 4000, 1, 1, 0}, 0},
      {5000, {1, 60, 1, 1, 0}, 0},    // stays hashed
      {5000, {1, 62, 1, 1, 0}, 0},    // splits
      {50000, {3, 60, 4, 60, 0}, 0},  // random sets then random clears
      {50000, {1, 17, 1, 3000, 2, 5, 1, 3000, 3, 200, 0}, 0},
      {4000, {5, 1, 77, 1, 0}, 77},  // op 5 sets only the plain map
      {90000, {1, 100, 1, 5, 5, 1, 34, 1, 0}, 34},
  };
  for (auto &c : cases) {
    std::vector<int> prog = c.program;
    EXPECT_EQ(kavrel3BitvecBuiltinTest(c.size, prog.data()), c.expected) << "size " << c.size;
  }
}

// A split that cannot allocate its children reports KAVREL_NOMEM and
// leaves the set exactly as it was.
TEST(Bitvec, SplitUnderOutOfMemoryLeavesTheSetUnchanged) {
  kavrelRunWithOom([] {
    Bitvec *bv = kavrel3BitvecCreate(100000);
    if (!bv) return KAVREL_NOMEM;
    int rc = KAVREL_OK;
    u32 stored = 0;
    for (u32 i = 1; i <= 80 && rc == KAVREL_OK; i++) {
      rc = kavrel3BitvecSet(bv, i * 1000);
      if (rc == KAVREL_OK) stored = i;
    }
    for (u32 i = 1; i <= 80; i++) {
      EXPECT_EQ(kavrel3BitvecTest(bv, i * 1000), i <= stored ? 1 : 0) << i;
    }
    kavrel3BitvecDestroy(bv);
    return rc;
  });
}

}  // namespace
