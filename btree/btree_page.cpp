// B-tree pages: getting and decoding them, parsing cells, managing the space
// inside a page (free blocks, fragments, compaction) and the pointer map.
// Everything here trusts nothing in a page image beyond what it checks.
#include <cstring>

#include "btree/btree_int.h"

// The 15 characters and the terminating zero fill the 16 bytes exactly, so the zero is part of the
// array's contents.
const char zMagicHeader[16] = "Kavrel format 3";

// ---- Pages ---------------------------------------------------------------------

int kavrel3BtreeGetPage(BtreeShared *bt, Pgno pgno, BtreePage **ppPage, int noContent) {
  PagerPage *pp = nullptr;
  *ppPage = nullptr;
  int rc = kavrel3PagerAcquire(bt->pager, pgno, &pp, noContent);
  if (rc != KAVREL_OK) return rc;
  // The BtreePage lives in the extra space the pager keeps with the page. These four fields are
  // set on every acquire, but isInitialized, parent and the decoded fields are left as found, so a
  // page may still need kavrel3BtreeInitPage. The caller owes one releasePage on success.
  auto *page = static_cast<BtreePage *>(kavrel3PagerGetExtra(pp));
  page->data = static_cast<u8 *>(kavrel3PagerGetData(pp));
  page->pagerPage = pp;
  page->shared = bt;
  page->pageNumber = pgno;
  // Page 1 begins with the file header, so its B-tree header starts later. Cell and free-block
  // offsets still count from the start of the image, on page 1 too.
  page->headerOffset = pgno == 1 ? BTREE_HEADER_SIZE : 0;
  *ppPage = page;
  return KAVREL_OK;
}

void releasePage(BtreePage *page) {
  if (page) kavrel3PagerUnref(page->pagerPage);
}

// Gives back the parent reference taken by kavrel3BtreeInitPage. The link is cleared before the
// release, so this page no longer names a parent that may lose its last reference here.
void pageDestructor(PagerPage *pp, int) {
  auto *page = static_cast<BtreePage *>(kavrel3PagerGetExtra(pp));
  BtreePage *parent = page->parent;
  page->parent = nullptr;
  page->isInitialized = 0;
  releasePage(parent);
}

void pageReinit(PagerPage *pp, int) {
  auto *page = static_cast<BtreePage *>(kavrel3PagerGetExtra(pp));
  if (page->isInitialized) {
    // With the flag still set, kavrel3BtreeInitPage would return at once and keep the old decode.
    // Passing the page's own parent satisfies the one-parent check and takes no second reference.
    page->isInitialized = 0;
    // A page that no longer decodes stays undecoded; its next user reports it.
    kavrel3BtreeInitPage(page, page->parent);
  }
}

int kavrel3BtreePagecount(BtreeShared *bt, int *pCount) {
  int n = kavrel3PagerPagecount(bt->pager);
  *pCount = n < 0 ? 0 : n;
  return n < 0 ? KAVREL_IOERR : KAVREL_OK;
}

namespace {

// Derives the page kind and its payload limits from the flag byte. Loading a page and zeroing one
// both come through here, so they get the same settings.
void decodeFlags(BtreePage *page, int flags) {
  BtreeShared *bt = page->shared;
  page->isLeaf = (flags & PAGEFLAG_LEAF) != 0;
  page->hasIntKeys = (flags & (PAGEFLAG_INTEGER_KEY | PAGEFLAG_DATA_ON_LEAVES)) != 0;
  page->keysOnly = (flags & PAGEFLAG_NO_DATA) != 0;
  page->dataOnLeaves = (flags & PAGEFLAG_DATA_ON_LEAVES) != 0;
  page->childPointerSize = page->isLeaf ? 0 : 4;
  // When data sits on the leaves, an interior cell holds just a child pointer and a key, so the
  // parser must not expect a data size there.
  page->cellHasData = !page->keysOnly && (page->isLeaf || !page->dataOnLeaves);
  if (page->dataOnLeaves) {
    page->maxLocal = static_cast<u16>(bt->maxLeafPayload);
    page->minLocal = static_cast<u16>(bt->minLeafPayload);
  } else {
    page->maxLocal = static_cast<u16>(bt->maxLocalPayload);
    page->minLocal = static_cast<u16>(bt->minLocalPayload);
  }
}

}  // namespace

// Decodes the page header and adds up the free space, leaving isInitialized unset until every
// check has passed. Calling it again with the same parent is cheap and changes nothing.
int kavrel3BtreeInitPage(BtreePage *page, BtreePage *parent) {
  BtreeShared *bt = page->shared;
  // A page has exactly one parent: meeting it under a second one means two
  // trees (or two cells) share it, or the tree cycles.
  if (page->parent != parent && (page->parent != nullptr || page->isInitialized))
    return KAVREL_CORRUPT;
  if (page->isInitialized) return KAVREL_OK;
  // The child holds a reference on its parent for as long as the link exists; pageDestructor drops
  // it. It is taken before the image is checked, so it also stays with a page that fails to
  // decode.
  if (page->parent == nullptr && parent != nullptr) {
    page->parent = parent;
    kavrel3PagerRef(parent->pagerPage);
  }

  u8 *data = page->data;
  int hdr = page->headerOffset;
  int usable = bt->usableBytes;
  decodeFlags(page, data[hdr]);
  page->overflowCount = 0;
  page->cellIndexShifted = 0;
  // The header takes 8 bytes on a leaf and 12 on an interior page, which adds the 4-byte right
  // child pointer.
  page->cellPointerOffset = static_cast<u16>(hdr + (page->isLeaf ? 8 : 12));
  int top = get2byte(data + hdr + 5);
  int nCell = get2byte(data + hdr + 3);
  if (nCell > maxCellCount(bt)) return KAVREL_CORRUPT;
  // Only a root, or the single child of an emptied page 1, may be empty.
  if (nCell == 0 && parent != nullptr && parent->pageNumber != 1) return KAVREL_CORRUPT;
  page->cellCount = static_cast<u16>(nCell);

  // Free space is the fragment count plus the gap between cell array and content, then the free
  // blocks. A leaf with 2 cells, content at 1000 and no fragments starts with 1000 - (8 + 4) =
  // 988.
  int nFree = data[hdr + 7] + top - (page->cellPointerOffset + 2 * nCell);
  int pc = get2byte(data + hdr + 1);
  while (pc > 0) {
    // A free block opens with a 2-byte link and a 2-byte size, so its first 4 bytes must lie in
    // the usable area before they are read.
    if (pc > usable - 4) return KAVREL_CORRUPT;
    int next = get2byte(data + pc);
    int size = get2byte(data + pc + 2);
    nFree += size;
    // Blocks ascend without touching, which also bounds the walk.
    if (next > 0 && next <= pc + size + 3) return KAVREL_CORRUPT;
    pc = next;
  }
  if (nFree >= usable) return KAVREL_CORRUPT;
  page->freeBytes = nFree;
  page->isInitialized = 1;
  return KAVREL_OK;
}

// Refuses page 0 and numbers past the end before asking the pager, since child pointers come from
// the image. On failure the reference is already dropped and *ppPage is null, so the caller has
// nothing to release.
int getAndInitPage(BtreeShared *bt, Pgno pgno, BtreePage **ppPage, BtreePage *parent) {
  *ppPage = nullptr;
  if (pgno == 0) return KAVREL_CORRUPT;
  int nPage;
  int rc = kavrel3BtreePagecount(bt, &nPage);
  if (rc != KAVREL_OK) return rc;
  if (pgno > static_cast<Pgno>(nPage)) return KAVREL_CORRUPT;
  BtreePage *page;
  rc = kavrel3BtreeGetPage(bt, pgno, &page, 0);
  if (rc != KAVREL_OK) return rc;
  rc = kavrel3BtreeInitPage(page, parent);
  if (rc != KAVREL_OK) {
    releasePage(page);
    return rc;
  }
  *ppPage = page;
  return KAVREL_OK;
}

// Turns the page into an empty one of the given kind, in the image and in the decoded fields
// alike. It does not call kavrel3PagerWrite, which is left to the caller. Clearing starts at the
// header offset, so the file header on page 1 survives, and the parent link is untouched.
void zeroPage(BtreePage *page, int flags) {
  BtreeShared *bt = page->shared;
  u8 *data = page->data;
  int hdr = page->headerOffset;
  std::memset(data + hdr, 0, bt->usableBytes - hdr);
  data[hdr] = static_cast<u8>(flags);
  int first = hdr + ((flags & PAGEFLAG_LEAF) ? 8 : 12);
  // An empty page has its content start at the end of the usable area; the zeros left by memset
  // mean no cells, free blocks or fragments.
  put2byte(data + hdr + 5, bt->usableBytes);
  page->freeBytes = bt->usableBytes - first;
  decodeFlags(page, flags);
  page->cellPointerOffset = static_cast<u16>(first);
  page->overflowCount = 0;
  page->cellIndexShifted = 0;
  page->cellCount = 0;
  page->isInitialized = 1;
}

// ---- Cells -----------------------------------------------------------------------

namespace {

// The parse proper. REQUIRES: BTREE_MAX_CELL_HEADER bytes readable at cell.
void parseCellBytes(BtreePage *page, const u8 *cell, ParsedCell *info) {
  BtreeShared *bt = page->shared;
  // A cell is laid out as child pointer (interior pages), data size (if cellHasData), key, local
  // payload, then a 4-byte overflow page number if the payload spills.
  int n = page->childPointerSize;
  u32 dataBytes = 0;
  if (page->cellHasData) n += kavrel3GetVarint32(cell + n, &dataBytes);
  u64 key;
  n += kavrel3GetVarint(cell + n, &key);
  info->key = static_cast<i64>(key);
  info->dataBytes = dataBytes;
  // Payload sizes of damaged cells may wrap here; the checked parse and the
  // payload reads bound them before they are used for memory.
  u32 payload = dataBytes;
  // Without integer keys, the key field is the length of a key stored in the payload, so it counts
  // towards the payload size.
  if (!page->hasIntKeys) payload += static_cast<u32>(key);
  info->payloadBytes = payload;
  info->headerBytes = static_cast<u16>(n);
  int maxLocal = page->maxLocal;
  if (payload <= static_cast<u32>(maxLocal)) {
    info->localBytes = static_cast<u16>(payload);
    info->overflowPointerOffset = 0;
    int size = n + static_cast<int>(payload);
    // Freeing a cell turns it into a free block, which needs 4 bytes, so no cell counts as
    // smaller.
    info->cellBytes = static_cast<u16>(size < 4 ? 4 : size);
  } else {
    int minLocal = page->minLocal;
    // The local part is picked so that the rest fills whole overflow pages, if that fits. With
    // 1024 usable bytes, minLocal 103 and maxLocal 989, a payload of 2000 gives 103 + 1897 % 1020
    // = 980 local bytes and one full page of 1020. For 2100 the sum is 1080, too many, so 103 stay
    // local and 1997 spill.
    int surplus = minLocal + static_cast<int>((payload - minLocal) % (bt->usableBytes - 4));
    int local = surplus <= maxLocal ? surplus : minLocal;
    info->localBytes = static_cast<u16>(local);
    info->overflowPointerOffset = static_cast<u16>(n + local);
    info->cellBytes = static_cast<u16>(n + local + 4);
  }
}

}  // namespace

// Takes the image base apart from the page because defragmentPage parses cells out of a copy. pc
// must not be negative.
void kavrel3BtreeParseCellAt(BtreePage *page, const u8 *base, int pc, ParsedCell *info) {
  int avail = page->shared->pageBytes - pc;
  if (avail >= BTREE_MAX_CELL_HEADER) {
    parseCellBytes(page, base + pc, info);
  } else {
    // Near the end of the image: parse a zero-padded copy, so that a header
    // that runs off the page reads zeros instead of the next allocation.
    u8 tail[BTREE_MAX_CELL_HEADER] = {};
    if (avail > 0) std::memcpy(tail, base + pc, avail);
    parseCellBytes(page, tail, info);
    // The header ran off the page, so the cell gets a size that reaches past the usable area, and
    // the callers' test of pc plus cellBytes rejects it.
    if (info->headerBytes > avail)
      info->cellBytes = static_cast<u16>(avail + 1 + page->shared->usableBytes);
  }
  info->cellStart = const_cast<u8 *>(base) + pc;
}

// Checks no bounds, so it suits cells already known to be whole, including those held outside the
// page image.
void kavrel3BtreeParseCellPtr(BtreePage *page, u8 *pCell, ParsedCell *pInfo) {
  parseCellBytes(page, pCell, pInfo);
  pInfo->cellStart = pCell;
}

u16 cellSizePtr(BtreePage *page, u8 *pCell) {
  ParsedCell info;
  kavrel3BtreeParseCellPtr(page, pCell, &info);
  return info.cellBytes;
}

// The index is not compared with cellCount; the caller must keep it in range. The upper limit
// leaves 4 bytes at the offset, enough for the child pointer that kavrel3BtreeChildPageChecked
// reads.
int kavrel3BtreeCellOffsetChecked(BtreePage *page, int i, int *pOffset) {
  int pc = get2byte(page->data + page->cellPointerOffset + 2 * i);
  *pOffset = pc;
  if (pc == 0 || pc > page->shared->usableBytes - 4) return KAVREL_CORRUPT;
  return KAVREL_OK;
}

// For interior pages, whose cells start with the child number. The rightmost child is in the page
// header and is not reached by an index here. A failure leaves 0, which getAndInitPage refuses.
int kavrel3BtreeChildPageChecked(BtreePage *page, int i, Pgno *pChild) {
  int pc;
  *pChild = 0;
  int rc = kavrel3BtreeCellOffsetChecked(page, i, &pc);
  if (rc == KAVREL_OK) *pChild = kavrel3Get4byte(page->data + pc);
  return rc;
}

int kavrel3BtreeParseCell(BtreePage *page, int iCell, ParsedCell *pInfo) {
  int pc;
  int rc = kavrel3BtreeCellOffsetChecked(page, iCell, &pc);
  if (rc == KAVREL_OK) {
    kavrel3BtreeParseCellAt(page, page->data, pc, pInfo);
    // Sizes beyond what a 32-bit signed count holds cannot have been written
    // by this engine; refusing them keeps every later sum in range.
    u64 total = pInfo->dataBytes + (page->hasIntKeys ? 0 : static_cast<u64>(pInfo->key));
    // The key length is tested alone as well as in the sum, because a huge one could wrap even the
    // 64-bit total: 2^64 - 1 plus 2 data bytes would come out as 1.
    if (pc + pInfo->cellBytes > page->shared->usableBytes)
      rc = KAVREL_CORRUPT;
    else if (!page->hasIntKeys && static_cast<u64>(pInfo->key) > 0x7fffffffu)
      rc = KAVREL_CORRUPT;
    else if (total > 0x7fffffffu)
      rc = KAVREL_CORRUPT;
  }
  if (rc != KAVREL_OK) std::memset(pInfo, 0, sizeof(*pInfo));
  return rc;
}

// Finds a cell by its logical index, counting the cells that did not fit on the page. Walking from
// the last entry back, each one below the index shifts it down by one. With overflow entries at 2
// and 4, index 5 becomes 4, then 3, and cell 3 of the page is returned.
u8 *findOverflowCell(BtreePage *page, int index) {
  for (int i = page->overflowCount - 1; i >= 0; i--) {
    int k = page->overflowCells[i].index;
    if (k <= index) {
      if (k == index) return page->overflowCells[i].cell;
      index--;
    }
  }
  return kavrel3BtreeFindCell(page, index);
}

// ---- Space inside a page -----------------------------------------------------------

int allocateSpace(BtreePage *page, int n, int *pOffset) {
  // Finding no room is not an error: the result is KAVREL_OK with *pOffset 0, so callers must test
  // the offset too. While overflow cells are pending nothing is handed out.
  BtreeShared *bt = page->shared;
  u8 *data = page->data;
  int hdr = page->headerOffset;
  int usable = bt->usableBytes;
  *pOffset = 0;
  if (n < 4) n = 4;
  if (page->freeBytes < n || page->overflowCount > 0) return KAVREL_OK;
  page->freeBytes -= n;

  int nFrag = data[hdr + 7];
  // A page with too many fragments skips the free list and is compacted below, which turns the
  // fragments back into usable space.
  if (nFrag < BTREE_MAX_FRAGMENTS) {
    // First fit among the free blocks.
    int addr = hdr + 1;
    int pc;
    while ((pc = get2byte(data + addr)) > 0) {
      // Links must ascend, or a damaged list could loop for ever.
      if (pc <= addr || pc > usable - 4) return KAVREL_CORRUPT;
      int size = get2byte(data + pc + 2);
      if (pc + size > usable) return KAVREL_CORRUPT;
      if (size >= n) {
        if (size < n + 4) {
          // The rest could not hold a free block: it becomes fragments.
          std::memcpy(data + addr, data + pc, 2);
          data[hdr + 7] = static_cast<u8>(nFrag + size - n);
          *pOffset = pc;
        } else {
          // The tail of the block is handed out, so its link and address stay valid. A block of 40
          // asked for 28 shrinks to 12, and the result is pc + 12.
          put2byte(data + pc + 2, size - n);
          *pOffset = pc + size - n;
        }
        return KAVREL_OK;
      }
      addr = pc;
    }
  }

  // No block was taken, so the space comes from the gap below the content start. The 2 bytes a new
  // cell pointer needs are not counted here.
  int top = get2byte(data + hdr + 5);
  int arrayEnd = page->cellPointerOffset + 2 * page->cellCount;
  if (nFrag >= BTREE_MAX_FRAGMENTS || top - n < arrayEnd) {
    int rc = defragmentPage(page);
    if (rc != KAVREL_OK) return rc;
    top = get2byte(data + hdr + 5);
  }
  if (top - n < arrayEnd) return KAVREL_CORRUPT;  // freeBytes promised room that is not there
  top -= n;
  put2byte(data + hdr + 5, top);
  *pOffset = top;
  return KAVREL_OK;
}

// Links the range into the free list by address, then merges. The range may not touch the cell
// pointer array or overlap an existing block; either is reported as corruption before the page
// changes.
int freeSpace(BtreePage *page, int start, int size) {
  BtreeShared *bt = page->shared;
  u8 *data = page->data;
  int hdr = page->headerOffset;
  int usable = bt->usableBytes;
  if (size < 4) size = 4;
  if (start < page->cellPointerOffset + 2 * page->cellCount || start + size > usable)
    return KAVREL_CORRUPT;

  // Insert in address order.
  int addr = hdr + 1;
  int pbegin;
  while ((pbegin = get2byte(data + addr)) > 0 && pbegin < start) {
    if (pbegin <= addr || pbegin > usable - 4) return KAVREL_CORRUPT;
    if (pbegin + get2byte(data + pbegin + 2) > start)
      return KAVREL_CORRUPT;  // overlaps the freed range
    addr = pbegin;
  }
  if (pbegin > usable - 4 || (pbegin > 0 && pbegin < start + size)) return KAVREL_CORRUPT;
  put2byte(data + addr, start);
  put2byte(data + start, pbegin);
  put2byte(data + start + 2, size);
  page->freeBytes += size;

  // Merge neighbours separated by at most 3 bytes; the gap was counted as
  // fragments and joins the block.
  addr = hdr + 1;
  while ((pbegin = get2byte(data + addr)) > 0) {
    if (pbegin <= addr || pbegin > usable - 4) return KAVREL_CORRUPT;
    int pnext = get2byte(data + pbegin);
    int psize = get2byte(data + pbegin + 2);
    // After a merge addr stays put, so the grown block is compared with its next neighbour too.
    // Blocks at 500 (size 20) and 522 (size 10) have a gap of 2: the fragment count drops by 2 and
    // the block becomes 522 + 10 - 500 = 32 bytes.
    if (pnext > 0 && pbegin + psize + 3 >= pnext) {
      int frag = pnext - (pbegin + psize);
      if (frag < 0 || frag > data[hdr + 7] || pnext > usable - 4) return KAVREL_CORRUPT;
      data[hdr + 7] = static_cast<u8>(data[hdr + 7] - frag);
      std::memcpy(data + pbegin, data + pnext, 2);
      int merged = pnext + get2byte(data + pnext + 2) - pbegin;
      if (pbegin + merged > usable) return KAVREL_CORRUPT;
      put2byte(data + pbegin + 2, merged);
    } else {
      addr = pbegin;
    }
  }

  // A block at the content start gives its space back to the gap.
  if (data[hdr + 1] == data[hdr + 5] && data[hdr + 2] == data[hdr + 6]) {
    // The list ascends, so testing its first block is enough. freeBytes stays as it is, since gap
    // and blocks both count as free.
    pbegin = get2byte(data + hdr + 1);
    std::memcpy(data + hdr + 1, data + pbegin, 2);
    int top = get2byte(data + hdr + 5);
    put2byte(data + hdr + 5, top + get2byte(data + pbegin + 2));
  }
  return KAVREL_OK;
}

// Packs the cells against the end of the usable area in index order, leaving one gap. freeBytes
// does not change, because blocks and fragments merely become part of the gap.
int defragmentPage(BtreePage *page) {
  BtreeShared *bt = page->shared;
  u8 *data = page->data;
  int hdr = page->headerOffset;
  int usable = bt->usableBytes;
  int nCell = page->cellCount;
  int cellOffset = page->cellPointerOffset;
  int arrayEnd = cellOffset + 2 * nCell;
  auto *temp = static_cast<u8 *>(kavrel3PagerTempSpace(bt->pager));
  // Cells are read from this copy, since a moved cell may land on one that has not been moved yet.
  std::memcpy(temp, data, usable);

  int cbrk = usable;
  for (int i = 0; i < nCell; i++) {
    u8 *pAddr = data + cellOffset + 2 * i;
    int pc = get2byte(pAddr);
    if (pc < arrayEnd || pc > usable - 4) return KAVREL_CORRUPT;
    ParsedCell info;
    kavrel3BtreeParseCellAt(page, temp, pc, &info);
    int size = info.cellBytes;
    cbrk -= size;
    // Cells that overlap or are listed twice can add up to more than the page holds; this stops
    // them from running into the pointer array.
    if (cbrk < arrayEnd || pc + size > usable) return KAVREL_CORRUPT;
    std::memcpy(data + cbrk, temp + pc, size);
    put2byte(pAddr, cbrk);
  }
  put2byte(data + hdr + 5, cbrk);
  data[hdr + 1] = 0;
  data[hdr + 2] = 0;
  data[hdr + 7] = 0;
  std::memset(data + arrayEnd, 0, cbrk - arrayEnd);
  return KAVREL_OK;
}

// ---- Pointer map -----------------------------------------------------------------

Pgno ptrmapPageno(BtreeShared *bt, Pgno pgno) {
  if (pgno < 2) return 0;
  Pgno perMap = bt->usableBytes / 5 + 1;
  Pgno mapPage = (pgno - 2) / perMap * perMap + 2;
  if (mapPage == lockBytePage(bt)) mapPage++;
  return mapPage;
}

namespace {

int ptrmapLocate(BtreeShared *bt, Pgno key, Pgno *pMap, int *pOffset) {
  if (key < 2) return KAVREL_CORRUPT;
  Pgno map = ptrmapPageno(bt, key);
  if (map >= key)
    return KAVREL_CORRUPT;  // key is a pointer-map page (or the lock-byte page after one)
  // Entries are 5 bytes, a type and a 4-byte parent, starting with the page after the map page.
  // For map page 2, page 3 is at offset 0 and page 206 at 1015.
  int offset = 5 * static_cast<int>(key - map - 1);
  if (offset + 5 > bt->usableBytes) return KAVREL_CORRUPT;
  *pMap = map;
  *pOffset = offset;
  return KAVREL_OK;
}

}  // namespace

int ptrmapPut(BtreeShared *bt, Pgno key, u8 eType, Pgno parent) {
  Pgno map;
  int offset;
  int rc = ptrmapLocate(bt, key, &map, &offset);
  if (rc != KAVREL_OK) return rc;
  PagerPage *pp;
  rc = kavrel3PagerAcquire(bt->pager, map, &pp, 0);
  if (rc != KAVREL_OK) return rc;
  auto *data = static_cast<u8 *>(kavrel3PagerGetData(pp));
  // An unchanged entry is left alone, which spares the pager a write. Otherwise kavrel3PagerWrite
  // must succeed before the bytes change.
  if (data[offset] != eType || kavrel3Get4byte(data + offset + 1) != parent) {
    rc = kavrel3PagerWrite(pp);
    if (rc == KAVREL_OK) {
      data[offset] = eType;
      kavrel3Put4byte(data + offset + 1, parent);
    }
  }
  kavrel3PagerUnref(pp);
  return rc;
}

int ptrmapGet(BtreeShared *bt, Pgno key, u8 *pEType, Pgno *pParent) {
  Pgno map;
  int offset;
  int rc = ptrmapLocate(bt, key, &map, &offset);
  if (rc != KAVREL_OK) return rc;
  PagerPage *pp;
  rc = kavrel3PagerAcquire(bt->pager, map, &pp, 0);
  if (rc != KAVREL_OK) return rc;
  auto *data = static_cast<u8 *>(kavrel3PagerGetData(pp));
  // Both values are copied out before the reference goes, as the image belongs to the pager.
  u8 eType = data[offset];
  Pgno parent = kavrel3Get4byte(data + offset + 1);
  kavrel3PagerUnref(pp);
  if (eType < PTRMAP_ROOT || eType > PTRMAP_CHILD) return KAVREL_CORRUPT;
  *pEType = eType;
  if (pParent) *pParent = parent;
  return KAVREL_OK;
}

// Records this page as the owner of the cell's first overflow page, and does nothing for a cell
// without one. Needed when a cell comes to a different page; later pages in the chain name their
// predecessor instead, so they need no update.
int ptrmapPutOvflPtr(BtreePage *page, u8 *pCell) {
  ParsedCell info;
  kavrel3BtreeParseCellPtr(page, pCell, &info);
  if (info.overflowPointerOffset == 0) return KAVREL_OK;
  Pgno ovfl = kavrel3Get4byte(pCell + info.overflowPointerOffset);
  return ptrmapPut(page->shared, ovfl, PTRMAP_OVERFLOW_FIRST, page->pageNumber);
}

// The index is logical, as in findOverflowCell, so cells waiting outside the page are covered.
int ptrmapPutOvfl(BtreePage *page, int index) {
  return ptrmapPutOvflPtr(page, findOverflowCell(page, index));
}
