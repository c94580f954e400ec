// The generic hash table: key classes, insert/replace/remove, growth, and
// what an allocation failure leaves behind.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/oom_harness.h"
#include "util/hash.h"

namespace {

int D1, D2, D3;  // addresses used as data

class HashTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = kavrel3_memory_used(); }
  void TearDown() override {
    kavrel3HashClear(&text_);
    kavrel3HashClear(&bin_);
    EXPECT_EQ(kavrel3_memory_used(), before_);
  }
  // The element list must hold exactly count elements, correctly back-linked,
  // and every bucket's run of elements must hash into that bucket.
  static void checkInvariants(const Hash &h) {
    int n = 0;
    const HashElem *prev = nullptr;
    for (const HashElem *e = h.first; e; prev = e, e = e->next) {
      EXPECT_EQ(e->prev, prev);
      n++;
    }
    EXPECT_EQ(n, h.count);
    int inBuckets = 0;
    for (int b = 0; b < h.bucketCount; b++) {
      const HashElem *e = h.buckets[b].chain;
      for (int k = 0; k < h.buckets[b].count; k++, e = e->next) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(kavrel3HashFindElem(&h, e->key, e->keyLength), e);
        inBuckets++;
      }
    }
    EXPECT_EQ(inBuckets, h.count);
  }

  Hash text_{};
  Hash bin_{};
  i64 before_ = 0;
};

TEST_F(HashTest, TextKeysFoldAsciiCaseOnly) {
  kavrel3HashInit(&text_, KAVREL_HASH_STRING, 1);
  EXPECT_EQ(kavrel3HashInsert(&text_, "Main", 4, &D1), nullptr);
  EXPECT_EQ(kavrel3HashFind(&text_, "MAIN", 4), &D1);
  EXPECT_EQ(kavrel3HashFind(&text_, "main", 0), &D1);  // 0: the text's own length
  EXPECT_EQ(kavrel3HashFind(&text_, "mai", 3), nullptr);
  // Bytes above 0x7f are not letters to the folding.
  EXPECT_EQ(kavrel3HashInsert(&text_, "\xc3\x89t\xc3\xa9", 6, &D2), nullptr);
  EXPECT_EQ(kavrel3HashFind(&text_, "\xc3\xa9t\xc3\xa9", 6), nullptr);
  // Replacing keeps one element and returns the old data.
  EXPECT_EQ(kavrel3HashInsert(&text_, "MAIN", 4, &D3), &D1);
  EXPECT_EQ(text_.count, 2);
  EXPECT_EQ(kavrel3HashFind(&text_, "main", 4), &D3);
  // Copied keys keep the spelling of the first insert.
  EXPECT_STREQ(kavrel3HashKey(kavrel3HashFindElem(&text_, "main", 4)), "Main");
}

TEST_F(HashTest, BinaryKeysAreExact) {
  kavrel3HashInit(&bin_, KAVREL_HASH_BINARY, 0);
  const char k1[] = {'A', 0, 'b'};
  const char k2[] = {'a', 0, 'b'};
  EXPECT_EQ(kavrel3HashInsert(&bin_, k1, 3, &D1), nullptr);
  EXPECT_EQ(kavrel3HashFind(&bin_, k2, 3), nullptr);
  EXPECT_EQ(kavrel3HashFind(&bin_, k1, 2), nullptr);
  EXPECT_EQ(kavrel3HashFind(&bin_, k1, 3), &D1);
  // Without key copies the table points at the caller's key.
  EXPECT_EQ(kavrel3HashFindElem(&bin_, k1, 3)->key, k1);
}

TEST_F(HashTest, ReplaceWithoutCopyTakesTheNewKeyPointer) {
  kavrel3HashInit(&text_, KAVREL_HASH_STRING, 0);
  std::string a = "abc", b = "ABC";
  kavrel3HashInsert(&text_, a.c_str(), 3, &D1);
  EXPECT_EQ(kavrel3HashInsert(&text_, b.c_str(), 3, &D2), &D1);
  EXPECT_EQ(kavrel3HashFindElem(&text_, "abc", 3)->key, b.c_str());
}

TEST_F(HashTest, SeventeenthKeyDoublesTheBuckets) {
  kavrel3HashInit(&text_, KAVREL_HASH_STRING, 1);
  EXPECT_EQ(text_.bucketCount, 0);
  std::vector<std::string> keys;
  for (int i = 0; i < 17; i++) keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < 16; i++) kavrel3HashInsert(&text_, keys[i].c_str(), 0, &D1);
  EXPECT_EQ(text_.bucketCount, 16);
  kavrel3HashInsert(&text_, keys[16].c_str(), 0, &D1);
  EXPECT_EQ(text_.bucketCount, 32);
  checkInvariants(text_);
  for (auto &k : keys) EXPECT_EQ(kavrel3HashFind(&text_, k.c_str(), 0), &D1) << k;
}

TEST_F(HashTest, RemovingEveryKeyFreesTheBuckets) {
  kavrel3HashInit(&text_, KAVREL_HASH_STRING, 1);
  std::vector<std::string> keys;
  for (int i = 0; i < 100; i++) keys.push_back("k" + std::to_string(i * 7919));
  for (auto &k : keys) kavrel3HashInsert(&text_, k.c_str(), 0, &D1);
  EXPECT_EQ(text_.bucketCount, 128);
  // Remove in an order unrelated to insertion so heads, tails and middles of
  // bucket runs are all unlinked at some point.
  for (size_t step = 0; step < keys.size(); step++) {
    const std::string &k = keys[(step * 37) % keys.size()];
    EXPECT_EQ(kavrel3HashInsert(&text_, k.c_str(), 0, nullptr), &D1) << k;
    EXPECT_EQ(kavrel3HashFind(&text_, k.c_str(), 0), nullptr);
    if (text_.count) checkInvariants(text_);
  }
  EXPECT_EQ(text_.count, 0);
  EXPECT_EQ(text_.buckets, nullptr);
  EXPECT_EQ(text_.bucketCount, 0);
  EXPECT_EQ(text_.first, nullptr);
  // Removing a missing key is a no-op that answers none.
  EXPECT_EQ(kavrel3HashInsert(&text_, "gone", 4, nullptr), nullptr);
}

TEST_F(HashTest, IterationVisitsEveryElementOnce) {
  kavrel3HashInit(&text_, KAVREL_HASH_STRING, 1);
  std::set<std::string> want;
  for (int i = 0; i < 40; i++) {
    want.insert("name" + std::to_string(i));
    kavrel3HashInsert(&text_, ("name" + std::to_string(i)).c_str(), 0, &D2);
  }
  std::set<std::string> seen;
  for (HashElem *e = kavrel3HashFirst(&text_); e; e = kavrel3HashNext(e)) {
    EXPECT_TRUE(seen.insert(kavrel3HashKey(e)).second);
    EXPECT_EQ(kavrel3HashData(e), &D2);
  }
  EXPECT_EQ(seen, want);
}

// A failed growth leaves a working table of the old size; a failed first
// insert returns the data and leaves the table empty and without buckets.
TEST_F(HashTest, AllocationFailures) {
  kavrel3HashInit(&text_, KAVREL_HASH_STRING, 1);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 1, 1);  // element ok, key copy fails
  EXPECT_EQ(kavrel3HashInsert(&text_, "a", 1, &D1), &D1);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 2, 1);  // bucket array fails
  EXPECT_EQ(kavrel3HashInsert(&text_, "a", 1, &D1), &D1);
  EXPECT_EQ(text_.count, 0);
  EXPECT_EQ(text_.buckets, nullptr);

  std::vector<std::string> keys;
  for (int i = 0; i < 17; i++) keys.push_back("x" + std::to_string(i));
  for (int i = 0; i < 16; i++) kavrel3HashInsert(&text_, keys[i].c_str(), 0, &D1);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 2, 1);  // the doubling fails
  EXPECT_EQ(kavrel3HashInsert(&text_, keys[16].c_str(), 0, &D1), nullptr);
  EXPECT_EQ(kavrel3FaultFailures(KAVREL_FAULTINJECTOR_MALLOC), 1);
  EXPECT_EQ(kavrel3FaultBenignFailures(KAVREL_FAULTINJECTOR_MALLOC), 1);
  EXPECT_EQ(text_.bucketCount, 16);
  checkInvariants(text_);
  for (auto &k : keys) EXPECT_EQ(kavrel3HashFind(&text_, k.c_str(), 0), &D1);
}

// Every insert either stores its data or hands it back, and never leaks.
TEST_F(HashTest, InsertUnderOutOfMemory) {
  auto report = kavrelRunWithOom([] {
    Hash h;
    kavrel3HashInit(&h, KAVREL_HASH_STRING, 1);
    int rc = KAVREL_OK;
    for (int i = 0; i < 20 && rc == KAVREL_OK; i++) {
      std::string k = "key" + std::to_string(i);
      if (kavrel3HashInsert(&h, k.c_str(), 0, &D1) == &D1) {
        EXPECT_EQ(kavrel3HashFind(&h, k.c_str(), 0), nullptr);
        rc = KAVREL_NOMEM;
      }
    }
    kavrel3HashClear(&h);
    return rc;
  });
  EXPECT_GT(report.runs, 20);
}

}  // namespace
