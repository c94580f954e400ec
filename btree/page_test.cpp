// Tests of one B-tree page: cell parsing and local-payload limits, page
// decoding and the damage it refuses, space allocation, freeing and
// compaction, and the pointer-map arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "btree/btree_testutil.h"

using namespace btreetest;

namespace {

// A write transaction on a fresh 1024-byte-page file and one writable page.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(file_.open(&p_), KAVREL_OK);
    ASSERT_EQ(kavrel3BtreeBeginTrans(p_, 1), KAVREL_OK);
    bt_ = p_->shared;
  }
  void TearDown() override {
    releasePage(page_);
    kavrel3BtreeRollback(p_);
    kavrel3BtreeClose(p_);
  }
  BtreePage *freshPage(int flags) {
    Pgno n = appendPage(p_);
    EXPECT_EQ(kavrel3BtreeGetPage(bt_, n, &page_, 0), KAVREL_OK);
    EXPECT_EQ(kavrel3PagerWrite(page_->pagerPage), KAVREL_OK);
    zeroPage(page_, flags);
    return page_;
  }
  // Mini insertion for the tests: space, then a pointer at index i.
  int placeCell(int i, const Bytes &cell) {
    int off = 0;
    EXPECT_EQ(allocateSpace(page_, static_cast<int>(cell.size()), &off), KAVREL_OK);
    if (off == 0) return 0;
    std::memcpy(page_->data + off, cell.data(), cell.size());
    u8 *array = page_->data + page_->cellPointerOffset;
    std::memmove(array + 2 * i + 2, array + 2 * i, 2 * (page_->cellCount - i));
    put2byte(array + 2 * i, off);
    page_->cellCount++;
    put2byte(page_->data + page_->headerOffset + 3, page_->cellCount);
    page_->freeBytes -= 2;
    return off;
  }
  void dropCell(int i) {
    u8 *array = page_->data + page_->cellPointerOffset;
    int off = get2byte(array + 2 * i);
    ASSERT_EQ(freeSpace(page_, off, cellSizePtr(page_, page_->data + off)), KAVREL_OK);
    std::memmove(array + 2 * i, array + 2 * i + 2, 2 * (page_->cellCount - i - 1));
    page_->cellCount--;
    put2byte(page_->data + page_->headerOffset + 3, page_->cellCount);
    page_->freeBytes += 2;
  }

  ScratchDb file_;
  Btree *p_ = nullptr;
  BtreeShared *bt_ = nullptr;
  BtreePage *page_ = nullptr;
};

// A table-leaf cell of exactly n bytes (n in 4..127, key below 128): data
// size, key, data.
Bytes leafCell(int n, u8 key) {
  Bytes c(static_cast<size_t>(n), key);
  c[0] = static_cast<u8>(n - 2);
  c[1] = key;
  return c;
}

// Independent check of the page layout: cells and free blocks do not
// overlap, stay inside the content area, and what they leave uncovered is
// exactly the fragment count; the decoded free space agrees with a fresh
// decode.
void expectConsistentAt(BtreePage *page) {
  u8 *data = page->data;
  int hdr = page->headerOffset;
  int u = page->shared->usableBytes;
  int top = get2byte(data + hdr + 5);
  int arrayEnd = page->cellPointerOffset + 2 * page->cellCount;
  ASSERT_LE(arrayEnd, top);
  std::vector<int> used(static_cast<size_t>(u), 0);
  auto mark = [&](int from, int n) {
    ASSERT_GE(from, top);
    ASSERT_LE(from + n, u);
    for (int i = from; i < from + n; i++) {
      ASSERT_EQ(used[static_cast<size_t>(i)], 0) << "byte " << i << " used twice";
      used[static_cast<size_t>(i)] = 1;
    }
  };
  for (int i = 0; i < page->cellCount; i++) {
    int pc = get2byte(data + page->cellPointerOffset + 2 * i);
    mark(pc, cellSizePtr(page, data + pc));
  }
  int freeBlocks = 0;
  for (int pc = get2byte(data + hdr + 1); pc; pc = get2byte(data + pc)) {
    int size = get2byte(data + pc + 2);
    ASSERT_GE(size, 4);
    mark(pc, size);
    freeBlocks += size;
  }
  int unmarked = 0;
  for (int i = top; i < u; i++) unmarked += used[static_cast<size_t>(i)] == 0;
  EXPECT_EQ(unmarked, data[hdr + 7]);
  EXPECT_EQ(page->freeBytes, (top - arrayEnd) + freeBlocks + data[hdr + 7]);
  int freeBytes = page->freeBytes;
  page->isInitialized = 0;
  ASSERT_EQ(kavrel3BtreeInitPage(page, page->parent), KAVREL_OK);
  EXPECT_EQ(page->freeBytes, freeBytes);
}

}  // namespace

#define expectConsistent(page)    \
  do {                            \
    SCOPED_TRACE("layout check"); \
    expectConsistentAt(page);     \
  } while (0)

// ---- Local-payload limits and the cell parse ----------------------------------------

TEST_F(PageTest, DefaultLimitsOnKibPages) {
  EXPECT_EQ(bt_->pageBytes, 1024);
  EXPECT_EQ(bt_->maxLocalPayload, 230);
  EXPECT_EQ(bt_->minLocalPayload, 103);
  EXPECT_EQ(bt_->maxLeafPayload, 989);
  EXPECT_EQ(bt_->minLeafPayload, 103);
  EXPECT_EQ(maxTrunkLeaves(bt_), 248);
  EXPECT_EQ(maxCellCount(bt_), 169);
}

TEST_F(PageTest, CellParseForEveryPageKind) {
  struct Case {
    const char *what;
    int flags;
    Bytes header;  // the cell's fields before its payload
    u32 payload;   // bytes of payload that follow
    i64 key;
    u32 dataBytes;
    u16 local, cellBytes, ovflOffset;
  };
  const Case cases[] = {
      // 2000-byte record: surplus 103 + 1897 % 1020 = 980 stays local.
      {"table leaf, spills", 0x0D, {0x8f, 0x50, 0x07}, 2000, 7, 2000, 980, 3 + 980 + 4, 3 + 980},
      {"table leaf, local", 0x0D, {0x05, 0x2a}, 5, 42, 5, 5, 7, 0},
      {"table leaf, empty row", 0x0D, {0x00, 0x01}, 0, 1, 0, 0, 4, 0},
      {"table interior", 0x05, {0, 0, 0, 9, 0x81, 0x00}, 0, 128, 0, 0, 6, 0},
      // 500-byte key: surplus 103 + 397 % 1020 = 500 > 230, so L = minLocal.
      {"index leaf, spills", 0x0A, {0x83, 0x74}, 500, 500, 0, 103, 2 + 103 + 4, 2 + 103},
      {"index interior", 0x02, {0, 0, 0, 3, 0x0a}, 10, 10, 0, 10, 15, 0},
      {"int key, no leaf data", 0x09, {0x03, 0x05}, 3, 5, 3, 3, 5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    BtreePage *page = freshPage(c.flags);
    Bytes cell = c.header;
    cell.resize(cell.size() + 2100, 0xab);
    ParsedCell info;
    kavrel3BtreeParseCellPtr(page, cell.data(), &info);
    EXPECT_EQ(info.key, c.key);
    EXPECT_EQ(info.dataBytes, c.dataBytes);
    EXPECT_EQ(info.payloadBytes, c.payload);
    EXPECT_EQ(info.headerBytes, c.header.size());
    EXPECT_EQ(info.localBytes, c.local);
    EXPECT_EQ(info.cellBytes, c.cellBytes);
    EXPECT_EQ(info.overflowPointerOffset, c.ovflOffset);
    EXPECT_EQ(info.cellStart, cell.data());
    releasePage(page_);
    page_ = nullptr;
  }
}

TEST_F(PageTest, CheckedParseRefusesCellsOutsideThePage) {
  BtreePage *page = freshPage(0x0D);
  int off = placeCell(0, leafCell(10, 1));
  ASSERT_GT(off, 0);
  ParsedCell info;
  EXPECT_EQ(kavrel3BtreeParseCell(page, 0, &info), KAVREL_OK);
  EXPECT_EQ(info.cellBytes, 10);

  u8 *ptr = page->data + page->cellPointerOffset;
  struct Damage {
    const char *what;
    int pointer;
    Bytes cellBytes;
    bool asIndexPage;  // read the cell as (data size, key size, key)
  };
  const Damage cases[] = {
      {"pointer zero", 0, {}, false},
      {"pointer past the usable end", 1022, {}, false},
      {"payload runs past the end", 1014, {0x20, 0x01}, false},
      {"header runs off the page", 1020, {0xff, 0xff, 0xff, 0xff}, false},
      {"key size beyond 31 bits", 900, {0x00, 0x90, 0x80, 0x80, 0x80, 0x00}, true},
  };
  for (const Damage &d : cases) {
    SCOPED_TRACE(d.what);
    put2byte(ptr, d.pointer);
    if (!d.cellBytes.empty())
      std::memcpy(page->data + d.pointer, d.cellBytes.data(), d.cellBytes.size());
    if (d.asIndexPage) {
      page->hasIntKeys = 0;
      page->cellHasData = 1;
    }
    EXPECT_EQ(kavrel3BtreeParseCell(page, 0, &info), KAVREL_CORRUPT);
    EXPECT_EQ(info.cellBytes, 0);
  }
}

// ---- Decoding ------------------------------------------------------------------------------

TEST_F(PageTest, DecodingRefusesDamagedHeaders) {
  struct Damage {
    const char *what;
    int offset;
    Bytes bytes;
  };
  // Page offsets on a table leaf with one 10-byte cell at 1014.
  const Damage cases[] = {
      {"cell count above the page maximum", 3, {0x00, 170}},
      {"free block past U - 4", 1, {0x03, 0xfd}},
      {"free blocks touching", 1, {0x03, 0x00}},  // block at 768 -> 772, size 4
      {"free space at least U", 7, {255}},        // 255 fragments + 1004 gap
  };
  for (const Damage &d : cases) {
    SCOPED_TRACE(d.what);
    BtreePage *page = freshPage(0x0D);
    placeCell(0, leafCell(10, 1));
    // A chain for the "touching" case: block 768 (size 4) naming 772 next.
    put2byte(page->data + 768, 772);
    put2byte(page->data + 770, 4);
    put2byte(page->data + 772, 0);
    put2byte(page->data + 774, 4);
    std::memcpy(page->data + d.offset, d.bytes.data(), d.bytes.size());
    page->isInitialized = 0;
    EXPECT_EQ(kavrel3BtreeInitPage(page, nullptr), KAVREL_CORRUPT);
    releasePage(page_);
    page_ = nullptr;
  }
}

TEST_F(PageTest, PageHasOneParent) {
  BtreePage *a = freshPage(0x05);
  page_ = nullptr;
  BtreePage *b = freshPage(0x05);
  page_ = nullptr;
  BtreePage *child = freshPage(0x0D);
  placeCell(0, leafCell(8, 1));
  child->isInitialized = 0;
  ASSERT_EQ(kavrel3BtreeInitPage(child, a), KAVREL_OK);
  EXPECT_EQ(kavrel3BtreeInitPage(child, a), KAVREL_OK);  // again under the same parent
  EXPECT_EQ(kavrel3BtreeInitPage(child, b), KAVREL_CORRUPT);
  EXPECT_EQ(kavrel3BtreeInitPage(child, nullptr), KAVREL_CORRUPT);
  releasePage(a);
  releasePage(b);
  // Dropping the last reference forgets the decode and the parent.
  releasePage(child);
  page_ = nullptr;
  EXPECT_FALSE(child->isInitialized);
  EXPECT_EQ(child->parent, nullptr);
}

TEST_F(PageTest, EmptyPagesOnlyAsRootsOrUnderPageOne) {
  BtreePage *parent = freshPage(0x05);
  page_ = nullptr;
  BtreePage *underInterior = freshPage(0x0D);
  page_ = nullptr;
  underInterior->isInitialized = 0;
  EXPECT_EQ(kavrel3BtreeInitPage(underInterior, parent), KAVREL_CORRUPT);
  BtreePage *underPage1 = freshPage(0x0D);
  underPage1->isInitialized = 0;
  EXPECT_EQ(kavrel3BtreeInitPage(underPage1, bt_->firstPage), KAVREL_OK);
  releasePage(underInterior);
  releasePage(parent);
}

// ---- Space inside a page --------------------------------------------------------------------

TEST_F(PageTest, AllocationTakesFromTheTopAndRoundsUp) {
  BtreePage *page = freshPage(0x0D);
  EXPECT_EQ(page->freeBytes, 1024 - 8);
  int off;
  ASSERT_EQ(allocateSpace(page, 100, &off), KAVREL_OK);
  EXPECT_EQ(off, 924);
  ASSERT_EQ(allocateSpace(page, 3, &off), KAVREL_OK);
  EXPECT_EQ(off, 920);
  EXPECT_EQ(page->freeBytes, 1016 - 104);
  ASSERT_EQ(allocateSpace(page, 2000, &off), KAVREL_OK);
  EXPECT_EQ(off, 0);
  EXPECT_EQ(page->freeBytes, 1016 - 104);
}

TEST_F(PageTest, FreeingMergesAndGivesBackTheContentStart) {
  BtreePage *page = freshPage(0x0D);
  placeCell(0, leafCell(100, 1));  // 924
  placeCell(1, leafCell(50, 2));   // 874
  placeCell(2, leafCell(60, 3));   // 814
  expectConsistent(page);

  dropCell(1);  // 874 becomes a free block
  expectConsistent(page);
  EXPECT_EQ(get2byte(page->data + 1), 874);
  dropCell(0);  // 924 joins it: one block of 150
  expectConsistent(page);
  EXPECT_EQ(get2byte(page->data + 1), 874);
  EXPECT_EQ(get2byte(page->data + 874 + 2), 150);
  EXPECT_EQ(get2byte(page->data + 874), 0);

  dropCell(0);  // 814 is at the content start: no block remains
  expectConsistent(page);
  EXPECT_EQ(get2byte(page->data + 1), 0);
  EXPECT_EQ(get2byte(page->data + 5), 1024);
  EXPECT_EQ(page->freeBytes, 1016);
}

TEST_F(PageTest, NearFitsBecomeFragmentsAndGapsMerge) {
  BtreePage *page = freshPage(0x0D);
  placeCell(0, leafCell(20, 1));  // 1004
  placeCell(1, leafCell(50, 2));  // 954
  placeCell(2, leafCell(20, 3));  // 934
  dropCell(1);                    // block 954, size 50
  int off;
  ASSERT_EQ(allocateSpace(page, 48, &off), KAVREL_OK);
  EXPECT_EQ(off, 954);  // whole block taken; 2 bytes become fragments
  EXPECT_EQ(page->data[7], 2);
  std::memcpy(page->data + 954, leafCell(48, 9).data(), 48);
  u8 *array = page->data + page->cellPointerOffset;
  std::memmove(array + 4, array + 2, 2);
  put2byte(array + 2, 954);
  page->cellCount = 3;
  put2byte(page->data + 3, 3);
  page->freeBytes -= 2;
  expectConsistent(page);

  // Freeing the 48-byte cell leaves a block 2 bytes short of its neighbour
  // at 1004; freeing that neighbour absorbs the gap.
  dropCell(1);
  expectConsistent(page);
  dropCell(0);
  expectConsistent(page);
  EXPECT_EQ(page->data[7], 0);
  EXPECT_EQ(get2byte(page->data + get2byte(page->data + 1) + 2), 70);
}

TEST_F(PageTest, SixtyFragmentsMakeAllocationCompact) {
  BtreePage *page = freshPage(0x0D);
  for (int i = 0; i < 40; i++) ASSERT_GT(placeCell(i, leafCell(10, static_cast<u8>(i))), 0);
  // Every other cell freed: twenty 10-byte blocks, filled by 7-byte cells
  // that leave 3 fragment bytes each.
  for (int i = 38; i >= 0; i -= 2) dropCell(i);
  expectConsistent(page);
  for (int i = 0; i < 20; i++) ASSERT_GT(placeCell(0, leafCell(7, 100)), 0);
  EXPECT_EQ(page->data[7], 60);
  expectConsistent(page);

  std::multiset<Bytes> before;
  for (int i = 0; i < page->cellCount; i++) {
    u8 *c = kavrel3BtreeFindCell(page, i);
    before.insert(Bytes(c, c + cellSizePtr(page, c)));
  }
  ASSERT_GT(placeCell(0, leafCell(12, 120)), 0);
  EXPECT_EQ(page->data[7], 0);
  EXPECT_EQ(get2byte(page->data + 1), 0);
  expectConsistent(page);
  std::multiset<Bytes> after;
  for (int i = 1; i < page->cellCount; i++) {
    u8 *c = kavrel3BtreeFindCell(page, i);
    after.insert(Bytes(c, c + cellSizePtr(page, c)));
  }
  EXPECT_EQ(before, after);
}

TEST_F(PageTest, DefragmentPacksCellsInPointerOrder) {
  BtreePage *page = freshPage(0x0D);
  for (int i = 0; i < 6; i++) placeCell(i, leafCell(20 + i, static_cast<u8>(i)));
  dropCell(1);
  dropCell(3);
  ASSERT_EQ(defragmentPage(page), KAVREL_OK);
  expectConsistent(page);
  int expectTop = 1024;
  const int sizes[] = {20, 22, 23, 25};
  for (int i = 0; i < 4; i++) {
    expectTop -= sizes[i];
    EXPECT_EQ(kavrel3BtreeFindCell(page, i) - page->data, expectTop) << "cell " << i;
    EXPECT_EQ(cellSizePtr(page, kavrel3BtreeFindCell(page, i)), sizes[i]);
  }
  // A cell pointer into the pointer array is damage, not a cell to move.
  put2byte(page->data + page->cellPointerOffset, 4);
  EXPECT_EQ(defragmentPage(page), KAVREL_CORRUPT);
}

TEST_F(PageTest, FreeingDamagedRangesIsRefused) {
  BtreePage *page = freshPage(0x0D);
  placeCell(0, leafCell(20, 1));
  placeCell(1, leafCell(20, 2));
  dropCell(0);
  EXPECT_EQ(freeSpace(page, 1010, 10), KAVREL_CORRUPT);  // overlaps the free block at 1004
  EXPECT_EQ(freeSpace(page, 1020, 10), KAVREL_CORRUPT);  // runs past U
  EXPECT_EQ(freeSpace(page, 4, 10), KAVREL_CORRUPT);     // inside the header
}

TEST_F(PageTest, FindOverflowCellCountsPendingCells) {
  BtreePage *page = freshPage(0x0D);
  for (int i = 0; i < 3; i++) placeCell(i, leafCell(10, static_cast<u8>(i)));
  u8 pending[10] = {8, 99};
  page->overflowCells[0] = {pending, 1};
  page->overflowCount = 1;
  EXPECT_EQ(findOverflowCell(page, 0), kavrel3BtreeFindCell(page, 0));
  EXPECT_EQ(findOverflowCell(page, 1), pending);
  EXPECT_EQ(findOverflowCell(page, 2), kavrel3BtreeFindCell(page, 1));
  EXPECT_EQ(findOverflowCell(page, 3), kavrel3BtreeFindCell(page, 2));
  int off;
  ASSERT_EQ(allocateSpace(page, 10, &off), KAVREL_OK);
  EXPECT_EQ(off, 0);  // no space is handed out while cells wait
  page->overflowCount = 0;
}

// ---- Pointer map and page numbering ----------------------------------------------------------

TEST_F(PageTest, PointerMapPageNumbers) {
  const std::pair<Pgno, Pgno> cases[] = {{1, 0},     {2, 2},     {3, 2},    {206, 2},
                                         {207, 207}, {208, 207}, {412, 412}};
  for (auto [page, map] : cases) EXPECT_EQ(ptrmapPageno(bt_, page), map) << "page " << page;
  EXPECT_EQ(lockBytePage(bt_), 1048577u);
}

TEST_F(PageTest, PointerMapEntriesRoundTrip) {
  // Page 2 is the first map page; give the file enough pages.
  for (int i = 0; i < 4; i++) appendPage(p_);
  ASSERT_EQ(ptrmapPut(bt_, 3, PTRMAP_CHILD, 4), KAVREL_OK);
  ASSERT_EQ(ptrmapPut(bt_, 5, PTRMAP_OVERFLOW_NEXT, 3), KAVREL_OK);
  u8 type;
  Pgno parent;
  ASSERT_EQ(ptrmapGet(bt_, 3, &type, &parent), KAVREL_OK);
  EXPECT_EQ(type, PTRMAP_CHILD);
  EXPECT_EQ(parent, 4u);
  ASSERT_EQ(ptrmapGet(bt_, 5, &type, &parent), KAVREL_OK);
  EXPECT_EQ(type, PTRMAP_OVERFLOW_NEXT);
  EXPECT_EQ(parent, 3u);
  // Page 4 has no entry yet: type 0 is not a type.
  EXPECT_EQ(ptrmapGet(bt_, 4, &type, &parent), KAVREL_CORRUPT);
  EXPECT_EQ(ptrmapPut(bt_, 0, PTRMAP_ROOT, 0), KAVREL_CORRUPT);
  EXPECT_EQ(ptrmapPut(bt_, 2, PTRMAP_ROOT, 0), KAVREL_CORRUPT);  // the map page itself
  EXPECT_EQ(ptrmapGet(bt_, 1, &type, &parent), KAVREL_CORRUPT);
}

TEST_F(PageTest, OverflowPointerEntriesNameTheCellsPage) {
  for (int i = 0; i < 4; i++) appendPage(p_);
  BtreePage *page = freshPage(0x0D);  // page 6
  // A 1200-byte row spills: its overflow pointer follows the local part.
  Bytes cell = {0x89, 0x30, 0x01};
  ParsedCell info;
  cell.resize(3 + 1200);
  kavrel3BtreeParseCellPtr(page, cell.data(), &info);
  ASSERT_NE(info.overflowPointerOffset, 0);
  kavrel3Put4byte(cell.data() + info.overflowPointerOffset, 4);
  cell.resize(info.cellBytes);
  placeCell(0, cell);
  ASSERT_EQ(ptrmapPutOvfl(page, 0), KAVREL_OK);
  u8 type;
  Pgno parent;
  ASSERT_EQ(ptrmapGet(bt_, 4, &type, &parent), KAVREL_OK);
  EXPECT_EQ(type, PTRMAP_OVERFLOW_FIRST);
  EXPECT_EQ(parent, page->pageNumber);
}
