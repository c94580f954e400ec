// Test-only helpers of the B-tree unit tests: scratch files, records, and a
// builder of multi-level trees written page by page (see btree_testutil.h).
#include "btree/btree_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace btreetest {

// ---- Scratch files ----------------------------------------------------------------

ScratchDb::ScratchDb() {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal. Each
  // ScratchDb gets a directory of its own, which keeps tests apart.
  char tmpl[] = "/tmp/kavrel_btree_XXXXXX";
  char *d = mkdtemp(tmpl);
  if (!d) std::abort();
  dir_ = d;
  path_ = dir_ + "/test.db";
  std::memset(&db_, 0, sizeof(db_));
  db_.vfs = kavrel3_vfs_find(nullptr);
}

ScratchDb::~ScratchDb() {
  // rmdir works on an empty directory, so the files go first. A file that does not exist just
  // makes remove fail, and that result is ignored.
  std::remove(path_.c_str());
  std::remove((path_ + "-journal").c_str());
  rmdir(dir_.c_str());
}

int ScratchDb::open(Btree **pp, int vfsFlags) {
  // Zero stands for the usual case: read-write, created if missing, main database.
  if (vfsFlags == 0) vfsFlags = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB;
  return kavrel3BtreeOpen(path_.c_str(), &db_, pp, 0, vfsFlags);
}

// Reads what is on disk, so changes the pager has not yet written to the file do not show. A file
// that cannot be opened gives an empty result.
Bytes ScratchDb::readFile() const {
  std::ifstream in(path_, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ScratchDb::writeFile(const Bytes &bytes) const {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void ScratchDb::patch(long offset, const Bytes &bytes) const {
  // Opening for both input and output keeps the existing contents and requires the file to exist;
  // writeFile, in contrast, truncates.
  std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Repeatable filler bytes: the same seed gives the same sequence, and a shorter request is a
// prefix of a longer one. Just the low 32 bits of the seed count, and n must not be negative.
Bytes pattern(i64 seed, int n) {
  Bytes out(static_cast<size_t>(n));
  u32 x = static_cast<u32>(seed) * 2654435761u + 12345u;
  for (int i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so a higher byte is used.
    out[static_cast<size_t>(i)] = static_cast<u8>(x >> 16);
  }
  return out;
}

// ---- Records -----------------------------------------------------------------------

namespace {

void putVarint(Bytes &out, u64 v) {
  u8 buf[10];
  int n = kavrel3PutVarint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

}  // namespace

// Builds header size, type codes, then the values. Type 6 is an 8-byte big-endian integer and 12 +
// 2 * n a blob of n bytes. An integer and a 3-byte blob give a header of 3, 6, 18 and a body of 11
// bytes, 14 in all.
Bytes makeRecord(const std::vector<Field> &fields) {
  Bytes types, body;
  for (const Field &f : fields) {
    if (f.isInt) {
      putVarint(types, 6);
      for (int i = 7; i >= 0; i--)
        body.push_back(static_cast<u8>(static_cast<u64>(f.intValue) >> (8 * i)));
    } else {
      putVarint(types, 12 + 2 * f.blob.size());
      body.insert(body.end(), f.blob.begin(), f.blob.end());
    }
  }
  // The header size counts itself; one byte suffices for these tests.
  Bytes out;
  putVarint(out, types.size() + 1);
  out.insert(out.end(), types.begin(), types.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ---- Pages -------------------------------------------------------------------------------

void writePage(Btree *p, Pgno pgno, const Bytes &image) {
  Pager *pager = kavrel3BtreePager(p);
  PagerPage *pp = nullptr;
  int rc = kavrel3PagerAcquire(pager, pgno, &pp, 0);
  ASSERT_EQ(rc, KAVREL_OK) << "acquire page " << pgno;
  rc = kavrel3PagerWrite(pp);
  ASSERT_EQ(rc, KAVREL_OK) << "write page " << pgno;
  auto *data = static_cast<u8 *>(kavrel3PagerGetData(pp));
  int from = pgno == 1 ? BTREE_HEADER_SIZE : 0;
  std::memcpy(data + from, image.data() + from, image.size() - from);
  kavrel3PagerUnref(pp);
}

Pgno appendPage(Btree *p) {
  BtreeShared *bt = p->shared;
  // Candidates start just past the end; the lock-byte page and pointer-map pages are passed over.
  // With auto-vacuum and 1024 usable bytes, a candidate of 207 is a map page, so 208 is taken.
  Pgno n = static_cast<Pgno>(kavrel3PagerPagecount(bt->pager)) + 1;
  while (n == lockBytePage(bt) || (bt->autoVacuumOn && ptrmapPageno(bt, n) == n)) n++;
  // Writing the page claims its number at once.
  writePage(p, n, Bytes(bt->pageBytes, 0));
  return n;
}

namespace {

// A pointer-map entry queued while the tree is built; Builder::finish writes it, or drops it when
// auto-vacuum is off.
struct PtrmapEntry {
  Pgno page;
  u8 type;
  Pgno parent;
};

// Writes trees of one kind. Pages are numbered in creation order: a parent
// before its children, overflow pages after the page of their cell.
class Builder {
 public:
  Builder(Btree *p, Shape shape, bool table) : p_(p), bt_(p->shared), shape_(shape), table_(table) {
    // These limits have to match those the engine uses to parse the page, or it would look for
    // overflow pointers in the wrong place. With 1024 usable bytes, tables get 989 and 103,
    // indexes 230 and 103. Index limits serve interior cells too.
    int u = bt_->usableBytes;
    if (table) {
      maxLocalLeaf_ = u - 35;
      minLocalLeaf_ = (u - 12) * 32 / 255 - 23;
    } else {
      maxLocalLeaf_ = (u - 12) * 64 / 255 - 23;
      minLocalLeaf_ = (u - 12) * 32 / 255 - 23;
    }
  }

  Pgno table(const std::vector<TableRow> &rows, size_t lo, size_t hi, Pgno pgno, Pgno parent);
  Pgno index(const std::vector<Bytes> &keys, size_t lo, size_t hi, Pgno pgno, Pgno parent);
  void finish(Pgno root);

 private:
  // One cell: header bytes then payload, spilling to overflow pages.
  Bytes cell(Pgno page, Pgno leftChild, bool hasData, u64 dataSize, u64 key, const Bytes &payload);
  void writeTreePage(Pgno pgno, int flags, const std::vector<Bytes> &cells, Pgno rightChild);
  Pgno newPage(Pgno parent, u8 type) {
    Pgno n = appendPage(p_);
    // A root has no parent and is not queued; finish records it.
    if (parent) ptrmap_.push_back({n, type, parent});
    return n;
  }

  Btree *p_;
  BtreeShared *bt_;
  Shape shape_;
  bool table_;
  int maxLocalLeaf_, minLocalLeaf_;
  std::vector<PtrmapEntry> ptrmap_;
};

// Returns the finished cell and writes its overflow pages on the way. A leftChild of 0 makes a
// leaf cell without a child pointer, and dataSize is ignored unless hasData is set.
Bytes Builder::cell(Pgno page, Pgno leftChild, bool hasData, u64 dataSize, u64 key,
                    const Bytes &payload) {
  Bytes out;
  if (leftChild) {
    out.resize(4);
    kavrel3Put4byte(out.data(), leftChild);
  }
  if (hasData) putVarint(out, dataSize);
  putVarint(out, key);
  int u = bt_->usableBytes;
  int nPayload = static_cast<int>(payload.size());
  int local = nPayload;
  if (nPayload > maxLocalLeaf_) {
    // The same split as in parseCellBytes. On an index page with 1024 usable bytes, a payload of
    // 1500 gives 103 + 1397 % 1020 = 480, above 230, so 103 bytes stay local and 1397 go to two
    // overflow pages.
    int surplus = minLocalLeaf_ + (nPayload - minLocalLeaf_) % (u - 4);
    local = surplus <= maxLocalLeaf_ ? surplus : minLocalLeaf_;
  }
  out.insert(out.end(), payload.begin(), payload.begin() + local);
  if (local < nPayload) {
    size_t slot = out.size();
    out.resize(slot + 4);
    Pgno prev = 0;
    int at = local;
    // This pointer stays valid because out does not grow again until the chain is complete.
    u8 *ptr = out.data() + slot;
    std::vector<std::pair<Pgno, Bytes>> chain;
    while (at < nPayload) {
      // The first overflow page names the page of the cell as its parent, later ones the overflow
      // page before them.
      Pgno ov = newPage(prev ? prev : page, prev ? PTRMAP_OVERFLOW_NEXT : PTRMAP_OVERFLOW_FIRST);
      if (prev == 0)
        kavrel3Put4byte(ptr, ov);
      else
        kavrel3Put4byte(chain.back().second.data(), ov);
      Bytes img(bt_->pageBytes, 0);
      int n = std::min(nPayload - at, u - 4);
      std::memcpy(img.data() + 4, payload.data() + at, static_cast<size_t>(n));
      // Images wait here because the first 4 bytes of each hold the next page's number, which is
      // known one round later. The last keeps 0, the end of the chain.
      chain.push_back({ov, img});
      at += n;
      prev = ov;
    }
    for (auto &[pg, img] : chain) writePage(p_, pg, img);
  }
  if (out.size() < 4) out.resize(4, 0);
  return out;
}

void Builder::writeTreePage(Pgno pgno, int flags, const std::vector<Bytes> &cells,
                            Pgno rightChild) {
  int hdr = pgno == 1 ? BTREE_HEADER_SIZE : 0;
  int u = bt_->usableBytes;
  bool leaf = (flags & PAGEFLAG_LEAF) != 0;
  int arrayStart = hdr + (leaf ? 8 : 12);
  Bytes img(bt_->pageBytes, 0);
  int top = u;
  for (size_t i = 0; i < cells.size(); i++) {
    // Cells fill the page from the end downwards, so cell 0 has the highest address, as after
    // defragmentPage. No free blocks or fragments arise, and their header fields stay 0.
    top -= static_cast<int>(cells[i].size());
    std::memcpy(img.data() + top, cells[i].data(), cells[i].size());
    put2byte(img.data() + arrayStart + 2 * i, top);
  }
  ASSERT_GE(top, arrayStart + 2 * static_cast<int>(cells.size()))
      << "cells do not fit on page " << pgno;
  img[hdr] = static_cast<u8>(flags);
  put2byte(img.data() + hdr + 3, static_cast<int>(cells.size()));
  put2byte(img.data() + hdr + 5, top);
  // An interior page has one child more than it has cells; the last one goes in the header.
  if (!leaf) kavrel3Put4byte(img.data() + hdr + 8, rightChild);
  writePage(p_, pgno, img);
}

// Builds the subtree for rows lo up to but not including hi. The rows must be sorted by key and
// perLeaf at least 1. The page number is claimed before the children are built, since they record
// it as their parent.
Pgno Builder::table(const std::vector<TableRow> &rows, size_t lo, size_t hi, Pgno pgno,
                    Pgno parent) {
  if (!pgno) pgno = newPage(parent, parent ? PTRMAP_CHILD : PTRMAP_ROOT);
  size_t n = hi - lo;
  std::vector<Bytes> cells;
  if (n <= static_cast<size_t>(shape_.perLeaf)) {
    for (size_t i = lo; i < hi; i++) {
      cells.push_back(
          cell(pgno, 0, true, rows[i].data.size(), static_cast<u64>(rows[i].key), rows[i].data));
    }
    writeTreePage(pgno, 0x0D, cells, 0);
    return pgno;
  }
  size_t f =
      std::min(static_cast<size_t>(shape_.fanout), (n + shape_.perLeaf - 1) / shape_.perLeaf);
  // With a single child the recursion would get the same range again and not end.
  if (f < 2) f = 2;
  Pgno right = 0;
  size_t at = lo;
  for (size_t g = 0; g < f; g++) {
    // Rows are spread evenly, the first n % f children taking one extra. Ten rows with perLeaf 3
    // and fanout 4 become leaves of 3, 3, 2 and 2.
    size_t size = n / f + (g < n % f ? 1 : 0);
    Pgno child = table(rows, at, at + size, 0, pgno);
    if (g + 1 < f)
      cells.push_back(cell(pgno, child, false, 0, static_cast<u64>(rows[at + size - 1].key), {}));
    else
      right = child;
    at += size;
  }
  writeTreePage(pgno, 0x05, cells, right);
  return pgno;
}

// Like table, but a divider is a real entry that appears just in the interior page, whereas a
// table's divider repeats the last key of its left child. The keys must be sorted.
Pgno Builder::index(const std::vector<Bytes> &keys, size_t lo, size_t hi, Pgno pgno, Pgno parent) {
  if (!pgno) pgno = newPage(parent, parent ? PTRMAP_CHILD : PTRMAP_ROOT);
  size_t n = hi - lo;
  std::vector<Bytes> cells;
  if (n <= static_cast<size_t>(shape_.perLeaf)) {
    for (size_t i = lo; i < hi; i++)
      cells.push_back(cell(pgno, 0, false, 0, keys[i].size(), keys[i]));
    writeTreePage(pgno, 0x0A, cells, 0);
    return pgno;
  }
  // f children need f - 1 dividers between them.
  size_t f = std::min(static_cast<size_t>(shape_.fanout), (n + 1) / 2);
  if (f < 2) f = 2;
  // Dividers are set aside before the rest is shared out. Ten keys with perLeaf 3 and fanout 4
  // leave 7 for the children, as 2, 2, 2 and 1, and keys 2, 5 and 8 become dividers.
  size_t m = n - (f - 1);
  Pgno right = 0;
  size_t at = lo;
  for (size_t g = 0; g < f; g++) {
    size_t size = m / f + (g < m % f ? 1 : 0);
    Pgno child = index(keys, at, at + size, 0, pgno);
    at += size;
    if (g + 1 < f) {
      cells.push_back(cell(pgno, child, false, 0, keys[at].size(), keys[at]));
      at++;
    } else {
      right = child;
    }
  }
  writeTreePage(pgno, 0x02, cells, right);
  return pgno;
}

void Builder::finish(Pgno root) {
  if (!bt_->autoVacuumOn) return;
  for (const PtrmapEntry &e : ptrmap_) {
    ASSERT_EQ(ptrmapPut(bt_, e.page, e.type, e.parent), KAVREL_OK);
  }
  // Page 1 has no pointer-map entry, and ptrmapPut would refuse it. For other roots, meta value 4
  // is raised to the largest root number and is not lowered.
  if (root > 1) {
    ASSERT_EQ(ptrmapPut(bt_, root, PTRMAP_ROOT, 0), KAVREL_OK);
    u32 largest = 0;
    ASSERT_EQ(kavrel3BtreeGetMeta(p_, 4, &largest), KAVREL_OK);
    if (root > largest) {
      ASSERT_EQ(kavrel3BtreeUpdateMeta(p_, 4, root), KAVREL_OK);
    }
  }
}

}  // namespace

// A root of 0 appends a new page; any other number names a page whose contents are replaced.
// Returns the root's page number.
Pgno buildTable(Btree *p, const std::vector<TableRow> &rows, Shape shape, Pgno root) {
  Builder b(p, shape, true);
  Pgno r = b.table(rows, 0, rows.size(), root, 0);
  b.finish(r);
  return r;
}

Pgno buildIndex(Btree *p, const std::vector<Bytes> &keys, Shape shape, Pgno root) {
  Builder b(p, shape, false);
  Pgno r = b.index(keys, 0, keys.size(), root, 0);
  b.finish(r);
  return r;
}

}  // namespace btreetest
