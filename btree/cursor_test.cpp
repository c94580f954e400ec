// Tests of B-tree cursors over hand-built multi-level table and index trees:
// walks in both directions, seeks with and without bias, payload reads that
// cross overflow pages, blob cursors, saved positions and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "btree/btree_testutil.h"
#include "vdbe/value.h"

using namespace btreetest;

namespace {

// Payload sizes chosen so that three rows always fit a 1024-byte leaf while
// covering: empty, local, and chains of 1, 2 and 5 overflow pages that keep
// only minLocal (103) bytes on the page.
constexpr int kRowSizes[] = {0, 7, 200, 1003, 2023, 5083, 300};

// Keys are the even numbers from 2 up, so an odd target is missing from the tree by construction.
// Row i takes size kRowSizes[i % 7]: key 2 has an empty payload, key 12 has 5083 bytes, and key 16
// starts the cycle again with an empty one.
std::vector<TableRow> makeRows(int n) {
  std::vector<TableRow> rows;
  for (int i = 0; i < n; i++) {
    i64 key = 2 * (i + 1);
    rows.push_back({key, pattern(key, kRowSizes[i % 7])});
  }
  return rows;
}

// Index keys (k, blob) with k = 2, 4, ...; some blobs spill, on leaves and on
// interior pages alike.
constexpr int kKeyBlobSizes[] = {10, 40, 300, 900, 2500};

// The blob size follows from k / 2 % 5: k = 2 gives index 1 and 40 bytes, k = 8 gives index 4 and
// 2500 bytes, k = 10 wraps to index 0 and 10 bytes. The blob's content also depends on k, so a
// mix-up between two keys shows in a byte comparison.
Bytes indexKey(i64 k) {
  return makeRecord({intField(k), blobField(pattern(k, kKeyBlobSizes[k / 2 % 5]))});
}

// Owns one scratch database and the cursors opened through cursor(). Tests build a tree inside
// inWriteTransaction(), open cursors on its root and leave closing to TearDown, which also turns a
// leaked library allocation into a test failure.
class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(file_.open(&p_), KAVREL_OK); }
  void TearDown() override {
    // The order matters: cursors are closed while their Btree still exists, their storage is
    // released next, and the handle goes last. The memory comparison comes after all three, so
    // what they held is no longer counted.
    for (BtreeCursor *c : open_) kavrel3BtreeCloseCursor(c);
    // The storage came from new char[], so it has to go back as a char array and not as a
    // BtreeCursor.
    for (BtreeCursor *c : open_) delete[] reinterpret_cast<char *>(c);
    kavrel3BtreeClose(p_);
    EXPECT_EQ(kavrel3_memory_used(), memAtStart_);
  }
  // The ASSERTs here return from this helper and not from the calling test. If the transaction
  // cannot begin, build never runs, and a root that the caller set to 0 stays 0.
  template <class F>
  void inWriteTransaction(F build) {
    ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
    build();
    ASSERT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);
  }
  // Opens a cursor in raw storage of the size the library reports. EXPECT is used because a fatal
  // assertion cannot return from a function with a result. The cursor joins open_ even when the
  // open failed, so TearDown also closes such a cursor.
  BtreeCursor *cursor(Pgno root, KeyInfo *ki = nullptr, int wr = 0) {
    auto *c = reinterpret_cast<BtreeCursor *>(new char[kavrel3BtreeCursorSize()]);
    int rc = kavrel3BtreeCursor(p_, static_cast<int>(root), wr, ki, &kavrel3VdbeKeyCompare, c);
    EXPECT_EQ(rc, KAVREL_OK);
    open_.push_back(c);
    return c;
  }
  // Builds a zeroed KeyInfo followed by room for one collation pointer per field; those pointers
  // stay null. The result points into keyInfoSpace_, so a second call in the same test would
  // overwrite or move the first one. The tests here call it at most once.
  KeyInfo *keyInfo(int fields) {
    keyInfoSpace_.assign(sizeof(KeyInfo) + sizeof(CollSeq *) * fields, 0);
    auto *ki = reinterpret_cast<KeyInfo *>(keyInfoSpace_.data());
    ki->connection = file_.db();
    ki->encoding = KAVREL_UTF8;
    ki->fieldCount = fields;
    return ki;
  }

  // Declared before file_ and therefore initialised first: what the library allocates while file_
  // is constructed counts as growth against this mark.
  i64 memAtStart_ = kavrel3_memory_used();
  ScratchDb file_;
  Btree *p_ = nullptr;
  std::vector<BtreeCursor *> open_;
  std::vector<char> keyInfoSpace_;
};

// For a table cursor the key "size" is the integer key itself, so no separate key read is needed.
i64 keyOf(BtreeCursor *c) {
  i64 k = -1;
  EXPECT_EQ(kavrel3BtreeKeySize(c, &k), KAVREL_OK);
  return k;
}

// Asks for the payload size first and then reads the whole payload from offset 0 in one call,
// which follows the overflow chain when there is one.
Bytes dataOf(BtreeCursor *c) {
  u32 n = 0;
  EXPECT_EQ(kavrel3BtreeDataSize(c, &n), KAVREL_OK);
  Bytes out(n);
  EXPECT_EQ(kavrel3BtreeData(c, 0, n, out.data()), KAVREL_OK);
  return out;
}

// On an index the same size call yields a byte count, not a key value, and the bytes then need a
// read of their own. Keys that continue on overflow pages come back whole.
Bytes keyBytesOf(BtreeCursor *c) {
  i64 n = 0;
  EXPECT_EQ(kavrel3BtreeKeySize(c, &n), KAVREL_OK);
  Bytes out(static_cast<size_t>(n));
  EXPECT_EQ(kavrel3BtreeKey(c, 0, static_cast<u32>(n), out.data()), KAVREL_OK);
  return out;
}

// Integer keys met walking the whole tree in one direction.
std::vector<i64> walkKeys(BtreeCursor *c, bool forward) {
  std::vector<i64> keys;
  int atEnd = 0;
  // The positioning call sets atEnd itself, so an empty tree skips the loop and gives an empty
  // list.
  EXPECT_EQ(forward ? kavrel3BtreeFirst(c, &atEnd) : kavrel3BtreeLast(c, &atEnd), KAVREL_OK);
  while (!atEnd) {
    keys.push_back(keyOf(c));
    EXPECT_EQ(forward ? kavrel3BtreeNext(c, &atEnd) : kavrel3BtreePrevious(c, &atEnd), KAVREL_OK);
  }
  // Running off either end has to leave the cursor at end of file, whichever direction was walked.
  EXPECT_TRUE(kavrel3BtreeEof(c));
  return keys;
}

// Where a seek may legally leave the cursor, given the sorted keys and the
// index it stopped at: equal, or the neighbour on the side its result names.
void expectSeekLanding(const std::vector<i64> &keys, i64 target, i64 landed, int res) {
  // The keys must be sorted and free of duplicates, since the neighbours of this position are
  // taken as the next smaller and next larger key.
  auto it = std::find(keys.begin(), keys.end(), landed);
  ASSERT_NE(it, keys.end()) << "landed on a key that is not in the tree: " << landed;
  if (res == 0) {
    EXPECT_EQ(landed, target);
  } else if (res < 0) {
    EXPECT_LT(landed, target);
    // With keys 2, 4, 6 and target 5, landing on 4 passes because 6 > 5, while landing on 2 fails
    // because 4 is not above 5. The strict comparison also rejects a miss reported for a key that
    // exists: target 4 landing on 2 finds 4 > 4 false.
    if (it + 1 != keys.end()) {
      EXPECT_GT(*(it + 1), target);
    }
  } else {
    EXPECT_GT(landed, target);
    if (it != keys.begin()) {
      EXPECT_LT(*(it - 1), target);
    }
  }
}

}  // namespace

// ---- Table trees ---------------------------------------------------------------------------

TEST_F(CursorTest, EmptyTableReportsEmptyAndEnd) {
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, {}, Shape{}); });
  BtreeCursor *c = cursor(root);
  int res = 0;
  EXPECT_EQ(kavrel3BtreeFirst(c, &res), KAVREL_OK);
  EXPECT_EQ(res, 1);
  EXPECT_EQ(c->state, CURSOR_STATE_INVALID);
  // Stepping a cursor that has no position is not an error; it reports the end again.
  EXPECT_EQ(kavrel3BtreeNext(c, &res), KAVREL_OK);
  EXPECT_EQ(res, 1);
  EXPECT_EQ(kavrel3BtreeLast(c, &res), KAVREL_OK);
  EXPECT_EQ(res, 1);
  // A seek in an empty tree succeeds with -1, the same result as landing on a smaller key. The Eof
  // check is what tells the two apart.
  EXPECT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 5, 0, &res), KAVREL_OK);
  EXPECT_EQ(res, -1);
  EXPECT_TRUE(kavrel3BtreeEof(c));
  // Starts at 9 so that the 0 expected below proves the call wrote its output. Size and flags can
  // both be asked for without a current row.
  i64 k = 9;
  EXPECT_EQ(kavrel3BtreeKeySize(c, &k), KAVREL_OK);
  EXPECT_EQ(k, 0);
  EXPECT_EQ(kavrel3BtreeFlags(c), 0x0D);
}

TEST_F(CursorTest, MultiLevelTableWalksBothWaysWithPayloads) {
  auto rows = makeRows(150);
  Pgno root = 0;
  // The first Shape number is the rows per leaf, so 150 rows spread over 50 leaves and the walk
  // has to climb and descend between pages many times.
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{3, 3}); });
  BtreeCursor *c = cursor(root);
  std::vector<i64> expect;
  for (auto &r : rows) expect.push_back(r.key);

  EXPECT_EQ(walkKeys(c, true), expect);
  std::vector<i64> back = walkKeys(c, false);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, expect);

  int atEnd = 0;
  ASSERT_EQ(kavrel3BtreeFirst(c, &atEnd), KAVREL_OK);
  EXPECT_GE(c->depth, 3) << "the tree is not deep enough to test anything";
  for (const TableRow &r : rows) {
    // Checked before each read, so a walk that ends early stops the test here instead of reading
    // from a cursor without a row.
    ASSERT_FALSE(atEnd);
    EXPECT_EQ(keyOf(c), r.key);
    EXPECT_EQ(dataOf(c), r.data) << "row " << r.key;
    ASSERT_EQ(kavrel3BtreeNext(c, &atEnd), KAVREL_OK);
  }
  EXPECT_TRUE(atEnd);
  // Stepping on at an end stays there.
  EXPECT_EQ(kavrel3BtreeNext(c, &atEnd), KAVREL_OK);
  EXPECT_EQ(atEnd, 1);
  // The same rule at the other end: stepping back from the first row reports the end and gives up
  // the position, it does not stay on that row.
  ASSERT_EQ(kavrel3BtreeFirst(c, &atEnd), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreePrevious(c, &atEnd), KAVREL_OK);
  EXPECT_EQ(atEnd, 1);
  EXPECT_EQ(c->state, CURSOR_STATE_INVALID);
}

TEST_F(CursorTest, TableSeeksLandBesideTheKeyWithEveryBias) {
  auto rows = makeRows(60);
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{3, 3}); });
  std::vector<i64> keys;
  for (auto &r : rows) keys.push_back(r.key);
  BtreeCursor *c = cursor(root);
  for (int bias = 0; bias <= 1; bias++) {
    // The keys are 2 to 120, so the targets -1 to 122 cover each key, each gap and both sides
    // beyond the ends. Bias may change the path of the search but not what counts as a legal
    // landing.
    for (i64 target = -1; target <= keys.back() + 2; target++) {
      SCOPED_TRACE(testing::Message() << "target " << target << " bias " << bias);
      // A nonzero start value keeps an unset result from passing as an exact hit.
      int res = 99;
      ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, target, bias, &res), KAVREL_OK);
      ASSERT_FALSE(kavrel3BtreeEof(c));
      expectSeekLanding(keys, target, keyOf(c), res);
      // Even targets in range exist and must be hit exactly. Key 2 * (i + 1) belongs to row i, so
      // target 40 maps to index 40 / 2 - 1 = 19.
      if (target % 2 == 0 && target >= 2 && target <= keys.back()) {
        EXPECT_EQ(res, 0);
        EXPECT_EQ(dataOf(c), rows[static_cast<size_t>(target / 2 - 1)].data);
      }
    }
  }
}

TEST_F(CursorTest, OnePageSeeksAndTheAppendShortcut) {
  std::vector<TableRow> rows = {{1, {1}}, {3, {3}}, {7, {7}}};
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{8, 3}); });
  BtreeCursor *c = cursor(root);
  struct Case {
    i64 target;
    i64 landed;
    int sign;
  };
  // These pin the landing itself, which is stricter than expectSeekLanding: 5 lies between 3 and
  // 7, and either neighbour would be legal there, but the seek has to stop on 7 with a positive
  // result.
  const Case cases[] = {{5, 7, 1}, {3, 3, 0}, {9, 7, -1}, {0, 1, 1}, {1, 1, 0}};
  for (const Case &k : cases) {
    int res = 0;
    ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, k.target, 0, &res), KAVREL_OK);
    EXPECT_EQ(keyOf(c), k.landed) << "seek " << k.target;
    // Reduces the result to -1, 0 or 1, because its sign carries the meaning and not its size.
    EXPECT_EQ((res > 0) - (res < 0), k.sign) << "seek " << k.target;
  }

  int atEnd;
  ASSERT_EQ(kavrel3BtreeLast(c, &atEnd), KAVREL_OK);
  EXPECT_TRUE(c->atLast);
  // The page pointer and the pager's reference count are taken before the seek. Seeing both
  // unchanged afterwards shows that the cursor stayed where it was: key 100 lies beyond the last
  // key 7, which is cell 2.
  BtreePage *page = c->page;
  int refs = kavrel3PagerRefcount(kavrel3BtreePager(p_));
  int res = 0;
  ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 100, 1, &res), KAVREL_OK);
  EXPECT_EQ(res, -1);
  EXPECT_EQ(c->page, page);
  EXPECT_EQ(c->cellIndex, 2);
  EXPECT_EQ(kavrel3PagerRefcount(kavrel3BtreePager(p_)), refs);
  ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 7, 1, &res), KAVREL_OK);
  EXPECT_EQ(res, 0);
  // Previous clears the shortcut: a later seek searches again.
  ASSERT_EQ(kavrel3BtreePrevious(c, &atEnd), KAVREL_OK);
  EXPECT_FALSE(c->atLast);
  // The cursor now stands on 3. A shortcut still in force would compare 100 with 3, find it larger
  // and stay there, so landing on 7 proves that a real search was made.
  ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 100, 0, &res), KAVREL_OK);
  EXPECT_LT(res, 0);
  EXPECT_EQ(keyOf(c), 7);
}

TEST_F(CursorTest, PayloadReadsAtEveryOffsetAcrossOverflowPages) {
  // One row per leaf so the long rows keep their largest local parts.
  std::vector<TableRow> rows = {
      {1, pattern(1, 2000)}, {2, pattern(2, 5083)}, {3, pattern(3, 989)}, {4, pattern(4, 990)}};
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{1, 4}); });
  BtreeCursor *c = cursor(root);

  // 2000 bytes on 1024-byte pages: 980 local, 1020 on one overflow page.
  int res;
  ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 1, 0, &res), KAVREL_OK);
  int avail = 0;
  // The fetch gives a direct pointer to the bytes held on the leaf and sets avail to their number.
  // Anything past that has to be read with kavrel3BtreeData.
  const u8 *local = static_cast<const u8 *>(kavrel3BtreeDataFetch(c, &avail));
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(avail, 980);
  EXPECT_TRUE(std::equal(local, local + 980, rows[0].data.begin()));
  EXPECT_EQ(kavrel3BtreeKeyFetch(c, &avail) != nullptr, true);
  EXPECT_EQ(avail, 0);  // no key bytes on a table
  u8 buf[20];
  // Bytes 970 to 989 straddle the boundary at 980: ten come from the leaf and ten from the start
  // of the overflow page.
  ASSERT_EQ(kavrel3BtreeData(c, 970, 20, buf), KAVREL_OK);
  EXPECT_TRUE(std::equal(buf, buf + 20, rows[0].data.begin() + 970));

  for (const TableRow &r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << r.key);
    ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, r.key, 0, &res), KAVREL_OK);
    ASSERT_EQ(res, 0);
    const u32 n = static_cast<u32>(r.data.size());
    Bytes got(n);
    for (u32 off = 0; off <= n; off++) {
      // An overflow page here carries 1020 payload bytes, so the lengths 1019, 1020 and 1021 end
      // just before, on and just after a page boundary as the offset moves. The last length reads
      // to the end of the payload; at off == n it is zero, which is still a valid read.
      for (u32 len : {0u, 1u, 5u, 1019u, 1020u, 1021u, n - off}) {
        if (off + len > n) continue;
        ASSERT_EQ(kavrel3BtreeData(c, off, len, got.data()), KAVREL_OK) << off << "+" << len;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + len, r.data.begin() + off))
            << off << "+" << len;
      }
    }
    // The bounds are exact: one byte past the end is refused, whether through the offset or
    // through the length. A key read on a table row fails with a different code, since such a row
    // has no key bytes.
    EXPECT_EQ(kavrel3BtreeData(c, n, 1, got.data()), KAVREL_ERROR);
    EXPECT_EQ(kavrel3BtreeData(c, 0, n + 1, got.data()), KAVREL_ERROR);
    EXPECT_EQ(kavrel3BtreeKey(c, 0, 1, got.data()), KAVREL_CORRUPT);
  }
}

TEST_F(CursorTest, TreeUnderAnEmptyPageOne) {
  // Page 1 left empty above a single child: the child acts as the root.
  auto rows = makeRows(30);
  inWriteTransaction([&] {
    Pgno child = buildTable(p_, rows, Shape{3, 3});
    Bytes img(1024, 0);
    // On page 1 the B-tree header begins at byte 100. The cell count stays zero, the content start
    // of 1024 is the page end, and the child pointer at header offset 8 is the sole way down.
    // Cursors must pass through to the child in both directions and in seeks.
    img[100] = 0x05;
    put2byte(img.data() + 105, 1024);
    kavrel3Put4byte(img.data() + 108, child);
    writePage(p_, 1, img);
  });
  BtreeCursor *c = cursor(1);
  std::vector<i64> expect;
  for (auto &r : rows) expect.push_back(r.key);
  EXPECT_EQ(walkKeys(c, true), expect);
  std::vector<i64> back = walkKeys(c, false);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, expect);
  int res;
  ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 31, 0, &res), KAVREL_OK);
  expectSeekLanding(expect, 31, keyOf(c), res);
}

// ---- Index trees ------------------------------------------------------------------------------

TEST_F(CursorTest, MultiLevelIndexWalksAndSeeks) {
  std::vector<Bytes> keys;
  std::vector<i64> ints;
  for (i64 k = 2; k <= 160; k += 2) {
    keys.push_back(indexKey(k));
    ints.push_back(k);
  }
  Pgno root = 0;
  inWriteTransaction([&] { root = buildIndex(p_, keys, Shape{3, 3}); });
  KeyInfo *ki = keyInfo(2);
  BtreeCursor *c = cursor(root, ki);

  // Forward and backward, every key in full (some lie on interior pages and
  // spill to overflow pages).
  int atEnd = 0;
  ASSERT_EQ(kavrel3BtreeFirst(c, &atEnd), KAVREL_OK);
  for (const Bytes &k : keys) {
    ASSERT_FALSE(atEnd);
    EXPECT_EQ(keyBytesOf(c), k);
    ASSERT_EQ(kavrel3BtreeNext(c, &atEnd), KAVREL_OK);
  }
  EXPECT_TRUE(atEnd);
  ASSERT_EQ(kavrel3BtreeLast(c, &atEnd), KAVREL_OK);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    ASSERT_FALSE(atEnd);
    EXPECT_EQ(keyBytesOf(c), *it);
    ASSERT_EQ(kavrel3BtreePrevious(c, &atEnd), KAVREL_OK);
  }
  EXPECT_TRUE(atEnd);

  // Prefix keys (k): an entry (k, blob) sorts after them, so a present k
  // lands on it with a positive result or on its predecessor.
  alignas(8) char space[512];
  for (int bias = 0; bias <= 1; bias++) {
    for (i64 t = 0; t <= 163; t++) {
      SCOPED_TRACE(testing::Message() << "prefix " << t << " bias " << bias);
      // One field is packed where the entries have two. The unpacked form is placed in the shared
      // buffer, so it has to be released before the next round uses that buffer again.
      Bytes rec = makeRecord({intField(t)});
      UnpackedRecord *u = kavrel3VdbeRecordUnpack(ki, static_cast<int>(rec.size()), rec.data(),
                                                  space, sizeof(space));
      ASSERT_NE(u, nullptr);
      int res = 0;
      ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, u, 0, bias, &res), KAVREL_OK);
      Bytes cur = keyBytesOf(c);
      // cur[0] is the length of the record header, and the integer follows it. Its last four
      // bytes, at offset 4 within the field, hold the whole value because the keys stay at or
      // below 160.
      i64 landed = static_cast<i64>(kavrel3Get4byte(cur.data() + cur[0] + 4));
      ASSERT_NE(res, 0);
      // Translate to the integer order: "(k, blob) > (t)" iff k >= t.
      if (res > 0) {
        EXPECT_GE(landed, t);
        auto it = std::find(ints.begin(), ints.end(), landed);
        if (it != ints.begin()) {
          EXPECT_LT(*(it - 1), t);
        }
      } else {
        EXPECT_LT(landed, t);
        auto it = std::find(ints.begin(), ints.end(), landed);
        if (it + 1 != ints.end()) {
          EXPECT_GE(*(it + 1), t);
        }
      }
      kavrel3VdbeDeleteUnpackedRecord(u);
    }
  }
  // Whole keys as bytes, unpacked by the cursor: exact hits.
  for (size_t i = 0; i < keys.size(); i++) {
    int res = 9;
    ASSERT_EQ(
        kavrel3BtreeMoveto(c, keys[i].data(), nullptr, static_cast<i64>(keys[i].size()), 0, &res),
        KAVREL_OK);
    EXPECT_EQ(res, 0) << "key " << ints[i];
    EXPECT_EQ(keyBytesOf(c), keys[i]);
    int avail = 0;
    const u8 *local = static_cast<const u8 *>(kavrel3BtreeKeyFetch(c, &avail));
    // Of a key that spills, the fetch exposes just the part on the page, so avail is the smaller
    // of the key size and the cell's local bytes.
    EXPECT_EQ(avail, std::min<int>(static_cast<int>(keys[i].size()), c->cell.localBytes));
    EXPECT_TRUE(std::equal(local, local + avail, keys[i].begin()));
  }
}

// Raw key bytes have to be unpacked before they can be compared, and that needs a KeyInfo. Without
// one the seek fails and leaves the cursor without a position.
TEST_F(CursorTest, IndexCursorWithoutKeyDescriptionCannotSeek) {
  Pgno root = 0;
  inWriteTransaction([&] { root = buildIndex(p_, {indexKey(2), indexKey(4)}, Shape{3, 3}); });
  BtreeCursor *c = cursor(root);
  Bytes k = indexKey(2);
  int res;
  EXPECT_EQ(kavrel3BtreeMoveto(c, k.data(), nullptr, static_cast<i64>(k.size()), 0, &res),
            KAVREL_CORRUPT);
  EXPECT_TRUE(kavrel3BtreeEof(c));
}

// ---- Saved positions, temporary copies, faults, blob cursors
// --------------------------------------

TEST_F(CursorTest, SavedPositionsSurviveARemovedRow) {
  auto rows = makeRows(40);
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{3, 3}); });
  BtreeCursor *fwd = cursor(root);
  BtreeCursor *bwd = cursor(root);
  int res;
  ASSERT_EQ(kavrel3BtreeMoveto(fwd, nullptr, nullptr, 40, 0, &res), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeMoveto(bwd, nullptr, nullptr, 40, 0, &res), KAVREL_OK);
  // Saving replaces the page position with the key and lets go of the page, so the tree can be
  // rewritten underneath. The next use of the cursor seeks to the saved key again.
  ASSERT_EQ(saveAllCursors(p_->shared, root, nullptr), KAVREL_OK);
  EXPECT_EQ(fwd->state, CURSOR_STATE_NEEDS_SEEK);
  EXPECT_EQ(fwd->page, nullptr);

  // The row under both cursors goes away (the tree is rewritten without it).
  auto without = rows;
  // Index 19 holds key 40, the row that both cursors stand on.
  without.erase(without.begin() + 19);
  inWriteTransaction([&] { buildTable(p_, without, Shape{3, 3}, root); });

  int atEnd;
  // The restore runs inside the step. Key 40 is gone, so it lands on 38 or 42; if it lands on 42,
  // that already is the next row and the step must not move past it to 44. The same holds for 38
  // when stepping back.
  ASSERT_EQ(kavrel3BtreeNext(fwd, &atEnd), KAVREL_OK);
  EXPECT_EQ(keyOf(fwd), 42);
  ASSERT_EQ(kavrel3BtreePrevious(bwd, &atEnd), KAVREL_OK);
  EXPECT_EQ(keyOf(bwd), 38);
  // The second step is an ordinary one, with nothing left to skip.
  ASSERT_EQ(kavrel3BtreeNext(fwd, &atEnd), KAVREL_OK);
  EXPECT_EQ(keyOf(fwd), 44);
}

// A re-seek that lands beside a vanished row leaves one step to skip; it
// belongs to the very next step only, not to one after a fresh positioning.
TEST_F(CursorTest, RepositioningForgetsTheStepARestoreLeft) {
  auto rows = makeRows(40);
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{3, 3}); });
  auto without = rows;
  without.erase(without.begin() + 19);  // key 40
  // Expected key after the step; 0: the neighbour of the landed key in the
  // direction that the pending skip would have swallowed.
  struct Case {
    const char *name;
    // The lambdas capture nothing, so they convert to plain function pointers. The landed key is
    // passed in because it is known only after the restore.
    int (*reposition)(BtreeCursor *, i64 landed);
    bool forward;
    i64 expectAfterStep;
  };
  const Case cases[] = {
      {"First+Next", [](BtreeCursor *c, i64) { int r; return kavrel3BtreeFirst(c, &r); }, true, 4},
      {"Last+Previous", [](BtreeCursor *c, i64) { int r; return kavrel3BtreeLast(c, &r); }, false,
       78},
      {"Moveto+Next",
       [](BtreeCursor *c, i64) { int r; return kavrel3BtreeMoveto(c, nullptr, nullptr, 10, 0, &r); },
       true, 12},
      {"Moveto+Previous",
       [](BtreeCursor *c, i64) { int r; return kavrel3BtreeMoveto(c, nullptr, nullptr, 10, 0, &r); },
       false, 8},
      // The seek that finds the cursor already on the wanted key.
      {"Moveto landed key",
       [](BtreeCursor *c, i64 k) { int r; return kavrel3BtreeMoveto(c, nullptr, nullptr, k, 0, &r); },
       true, 0},
  };
  for (const Case &t : cases) {
    // The previous case left the tree without key 40, so it is rebuilt in full on the same root
    // before the cursor is placed there.
    inWriteTransaction([&] { buildTable(p_, rows, Shape{3, 3}, root); });
    BtreeCursor *c = cursor(root);
    int res;
    ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 40, 0, &res), KAVREL_OK);
    ASSERT_EQ(saveCursorPosition(c), KAVREL_OK);
    inWriteTransaction([&] { buildTable(p_, without, Shape{3, 3}, root); });
    i64 landed;
    ASSERT_EQ(kavrel3BtreeKeySize(c, &landed), KAVREL_OK);  // the restore
    // Confirms that the restore did leave a step to skip; otherwise the case would pass without
    // testing anything.
    ASSERT_NE(c->skipStep, 0) << t.name;
    bool forward = t.forward;
    i64 expect = t.expectAfterStep;
    if (expect == 0) {
      // A positive skipStep means the cursor landed after the lost row. With landed = 42 the next
      // step forward must reach 44; a skip that outlived the seek to 42 would leave the cursor on
      // 42.
      forward = c->skipStep > 0;
      expect = forward ? landed + 2 : landed - 2;
    }
    ASSERT_EQ(t.reposition(c, landed), KAVREL_OK) << t.name;
    int atEnd;
    ASSERT_EQ(forward ? kavrel3BtreeNext(c, &atEnd) : kavrel3BtreePrevious(c, &atEnd), KAVREL_OK);
    EXPECT_EQ(keyOf(c), expect) << t.name;
  }
}

TEST_F(CursorTest, SavedIndexPositionKeepsTheWholeKey) {
  std::vector<Bytes> keys;
  for (i64 k = 2; k <= 40; k += 2) keys.push_back(indexKey(k));
  Pgno root = 0;
  inWriteTransaction([&] { root = buildIndex(p_, keys, Shape{3, 3}); });
  BtreeCursor *c = cursor(root, keyInfo(2));
  int res;
  // keys[7] is k = 16 with a 900-byte blob, so the saved copy has to include far more than the
  // integer. The step after the restore must reach keys[8], and the saved copy is given up once
  // the position is back.
  ASSERT_EQ(
      kavrel3BtreeMoveto(c, keys[7].data(), nullptr, static_cast<i64>(keys[7].size()), 0, &res),
      KAVREL_OK);
  ASSERT_EQ(saveCursorPosition(c), KAVREL_OK);
  EXPECT_EQ(c->savedKeyLength, static_cast<i64>(keys[7].size()));
  ASSERT_NE(c->savedKey, nullptr);
  EXPECT_TRUE(std::equal(keys[7].begin(), keys[7].end(), static_cast<u8 *>(c->savedKey)));
  int atEnd;
  ASSERT_EQ(kavrel3BtreeNext(c, &atEnd), KAVREL_OK);
  EXPECT_EQ(keyBytesOf(c), keys[8]);
  EXPECT_EQ(c->savedKey, nullptr);
}

// A re-seek that fails (here: a damaged root) must not keep the saved key
// around to be overwritten by the next save. The fixture checks the memory.
TEST_F(CursorTest, FailedRestoreDropsTheSavedKey) {
  std::vector<Bytes> keys;
  for (i64 k = 2; k <= 40; k += 2) keys.push_back(indexKey(k));
  Pgno root = 0;
  inWriteTransaction([&] { root = buildIndex(p_, keys, Shape{3, 3}); });
  BtreeCursor *c = cursor(root, keyInfo(2));
  int res;
  ASSERT_EQ(kavrel3BtreeFirst(c, &res), KAVREL_OK);
  ASSERT_EQ(saveCursorPosition(c), KAVREL_OK);
  // A page with valid index leaf flags but a cell count of 0xff00, or 65280, which the restoring
  // seek has to reject.
  Bytes damaged(p_->shared->pageBytes, 0);
  damaged[0] = PAGEFLAG_NO_DATA | PAGEFLAG_LEAF;
  damaged[3] = 0xff;  // more cells than fit
  inWriteTransaction([&] { writePage(p_, root, damaged); });
  i64 k;
  EXPECT_EQ(kavrel3BtreeKeySize(c, &k), KAVREL_CORRUPT);
  EXPECT_TRUE(kavrel3BtreeEof(c));
  EXPECT_EQ(c->savedKey, nullptr);

  // Repairing the same root shows that the cursor is usable again after its failure: it can be
  // placed, saved and restored once more.
  inWriteTransaction([&] { buildIndex(p_, keys, Shape{3, 3}, root); });
  ASSERT_EQ(kavrel3BtreeFirst(c, &res), KAVREL_OK);
  ASSERT_EQ(saveCursorPosition(c), KAVREL_OK);
  EXPECT_EQ(keyBytesOf(c), keys[0]);
}

TEST_F(CursorTest, TemporaryCopyMovesAlone) {
  auto rows = makeRows(20);
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{3, 3}); });
  BtreeCursor *c = cursor(root);
  int atEnd;
  ASSERT_EQ(kavrel3BtreeFirst(c, &atEnd), KAVREL_OK);
  int refs = kavrel3PagerRefcount(kavrel3BtreePager(p_));
  // The copy lives in the test's own memory and is not in open_, so TearDown does not close it. It
  // has to be released here, and the equal reference count shows that it returned the page
  // references it took.
  std::vector<char> mem(kavrel3BtreeCursorSize());
  auto *temp = reinterpret_cast<BtreeCursor *>(mem.data());
  kavrel3BtreeGetTempCursor(c, temp);
  // Ten steps from key 2 reach 2 + 10 * 2 = 22, while the original cursor stays on 2.
  for (int i = 0; i < 10; i++) ASSERT_EQ(kavrel3BtreeNext(temp, &atEnd), KAVREL_OK);
  EXPECT_EQ(keyOf(temp), 22);
  EXPECT_EQ(keyOf(c), 2);
  kavrel3BtreeReleaseTempCursor(temp);
  EXPECT_EQ(kavrel3PagerRefcount(kavrel3BtreePager(p_)), refs);
}

TEST_F(CursorTest, TrippedCursorsReportTheirFault) {
  auto rows = makeRows(10);
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{3, 3}); });
  BtreeCursor *c = cursor(root);
  int res;
  ASSERT_EQ(kavrel3BtreeFirst(c, &res), KAVREL_OK);
  // The fault replaces the position the cursor had. The calls below, including those that would
  // place it afresh, hand back this code instead of doing their work.
  kavrel3BtreeTripAllCursors(p_, KAVREL_ABORT);
  i64 k;
  u8 b;
  EXPECT_EQ(kavrel3BtreeFirst(c, &res), KAVREL_ABORT);
  EXPECT_EQ(kavrel3BtreeLast(c, &res), KAVREL_ABORT);
  EXPECT_EQ(kavrel3BtreeNext(c, &res), KAVREL_ABORT);
  EXPECT_EQ(kavrel3BtreePrevious(c, &res), KAVREL_ABORT);
  EXPECT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 4, 0, &res), KAVREL_ABORT);
  EXPECT_EQ(kavrel3BtreeKeySize(c, &k), KAVREL_ABORT);
  EXPECT_EQ(kavrel3BtreeData(c, 0, 1, &b), KAVREL_ABORT);
  EXPECT_TRUE(kavrel3BtreeEof(c));
}

TEST_F(CursorTest, BlobCursorCachesTheChainAndWritesInPlace) {
  std::vector<TableRow> rows = {{1, pattern(1, 300)}, {2, pattern(2, 5083)}, {3, pattern(3, 10)}};
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{3, 3}); });
  // Begun by hand because the write cursor is used across many statements before the commit.
  ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
  BtreeCursor *c = cursor(root, nullptr, 1);
  int res;
  ASSERT_EQ(kavrel3BtreeMoveto(c, nullptr, nullptr, 2, 0, &res), KAVREL_OK);
  kavrel3BtreeCacheOverflow(c);
  Bytes expect = rows[1].data;
  // Random-order reads fill the cache lazily; writes go through it too.
  const u32 offsets[] = {4000, 50, 2100, 1100, 5000, 0, 3050, 1123};
  for (u32 off : offsets) {
    u8 got[83];
    ASSERT_EQ(kavrel3BtreeData(c, off, 83, got), KAVREL_OK) << off;
    EXPECT_TRUE(std::equal(got, got + 83, expect.begin() + off)) << off;
    Bytes put = pattern(off, 40);
    ASSERT_EQ(kavrel3BtreePutData(c, off, 40, put.data()), KAVREL_OK);
    // The expected copy follows each write, so later reads check earlier writes: the read at 0
    // covers bytes written at 50, and the read at 1123 covers the tail of the write at 1100.
    std::copy(put.begin(), put.end(), expect.begin() + off);
  }
  ASSERT_NE(c->overflowPageCache, nullptr);
  EXPECT_EQ(c->overflowCacheCount, 5);
  EXPECT_EQ(dataOf(c), expect);
  // 5080 + 4 is one byte past the payload. Writing in place cannot lengthen a row, so this is
  // refused.
  EXPECT_EQ(kavrel3BtreePutData(c, 5080, 4, expect.data()), KAVREL_ERROR);
  ASSERT_EQ(kavrel3BtreeCommit(p_), KAVREL_OK);

  // A second, plain cursor reads the row after the commit, so the result does not rest on the
  // first cursor's cache. Being opened without write access, it may not change data.
  BtreeCursor *reader = cursor(root);
  ASSERT_EQ(kavrel3BtreeMoveto(reader, nullptr, nullptr, 2, 0, &res), KAVREL_OK);
  EXPECT_EQ(dataOf(reader), expect);
  EXPECT_EQ(kavrel3BtreePutData(reader, 0, 1, expect.data()), KAVREL_READONLY);

  // A blob cursor whose position had to be saved is never re-seeked.
  ASSERT_EQ(saveAllCursors(p_->shared, 0, nullptr), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreePutData(c, 0, 1, expect.data()), KAVREL_ABORT);
  u8 b;
  EXPECT_EQ(kavrel3BtreeData(c, 0, 1, &b), KAVREL_ABORT);
}

TEST_F(CursorTest, WriteCursorIsBlockedByAReaderWithoutConnection) {
  auto rows = makeRows(5);
  Pgno root = 0;
  inWriteTransaction([&] { root = buildTable(p_, rows, Shape{3, 3}); });
  // Readers of the same connection do not block a writer.
  BtreeCursor *reader = cursor(root);
  int res;
  ASSERT_EQ(kavrel3BtreeFirst(reader, &res), KAVREL_OK);
  BtreeCursor *writer = cursor(root, nullptr, 1);
  EXPECT_EQ(writer->isWritable, 1);

  // A reader whose handle has no connection does.
  Btree *q = nullptr;
  ASSERT_EQ(kavrel3BtreeOpen(file_.path().c_str(), nullptr, &q, 0,
                             KAVREL_OPEN_READWRITE | KAVREL_OPEN_MAIN_DB),
            KAVREL_OK);
  std::vector<char> m1(kavrel3BtreeCursorSize()), m2(kavrel3BtreeCursorSize());
  auto *r2 = reinterpret_cast<BtreeCursor *>(m1.data());
  auto *w2 = reinterpret_cast<BtreeCursor *>(m2.data());
  ASSERT_EQ(kavrel3BtreeCursor(q, static_cast<int>(root), 0, nullptr, nullptr, r2), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeFirst(r2, &res), KAVREL_OK);
  // Both cursors belong to the same handle q and the same root; the open reader alone is what
  // makes the write cursor fail.
  EXPECT_EQ(kavrel3BtreeCursor(q, static_cast<int>(root), 1, nullptr, nullptr, w2), KAVREL_LOCKED);
  kavrel3BtreeCloseCursor(w2);  // harmless after a failed open
  // These cursors and this handle are unknown to the fixture, so they are closed here, cursors
  // before their handle.
  kavrel3BtreeCloseCursor(r2);
  kavrel3BtreeClose(q);
}
