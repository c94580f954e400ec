// libFuzzer target: the input is a database image. It is written to a
// scratch file, opened, and every tree in it is read: the tree rooted at page
// 1 and every other page taken as a possible root, walked both ways with
// every key and payload read (some positions saved and sought again), plus
// a few seeks through a blob cursor's chain cache. Any crash, hang, leak or
// sanitizer report is a finding; result codes are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "main/conn.h"
#include "vdbe/value.h"

namespace {

// Bounds that keep one input fast whatever it claims.
constexpr size_t kMaxInput = 1 << 18;
constexpr int kMaxRoots = 64;
constexpr int kMaxSteps = 2000;

const std::string &scratchPath() {
  static std::string path = [] {
    char tmpl[] = "/tmp/kavrel_fuzz_btree_XXXXXX";
    char *dir = mkdtemp(tmpl);
    if (!dir) std::abort();
    return std::string(dir) + "/fuzz.db";
  }();
  return path;
}

bool writeImage(const uint8_t *data, size_t size) {
  std::remove((scratchPath() + "-journal").c_str());
  FILE *f = std::fopen(scratchPath().c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

void readEntry(BtreeCursor *c, std::vector<u8> &buf) {
  i64 nKey = 0;
  u32 nData = 0;
  if (kavrel3BtreeKeySize(c, &nKey) != KAVREL_OK) return;
  if (kavrel3BtreeDataSize(c, &nData) != KAVREL_OK) return;
  int avail;
  kavrel3BtreeKeyFetch(c, &avail);
  kavrel3BtreeDataFetch(c, &avail);
  buf.resize(nData);
  kavrel3BtreeData(c, 0, nData, buf.data());
  // A few reads at odd places too, where overflow pages are skipped.
  if (nData > 3) kavrel3BtreeData(c, nData / 2, nData - nData / 2, buf.data());
  if (!(kavrel3BtreeFlags(c) & PAGEFLAG_INTEGER_KEY) && nKey > 0 && nKey < (1 << 24)) {
    buf.resize(static_cast<size_t>(nKey));
    kavrel3BtreeKey(c, 0, static_cast<u32>(nKey), buf.data());
  }
}

void walkTree(Btree *p, Pgno root, KeyInfo *ki) {
  std::vector<char> mem(static_cast<size_t>(kavrel3BtreeCursorSize()));
  auto *c = reinterpret_cast<BtreeCursor *>(mem.data());
  if (kavrel3BtreeCursor(p, static_cast<int>(root), 0, ki, &kavrel3VdbeKeyCompare, c) != KAVREL_OK) return;
  // Index roots get the key description; table roots do without.
  bool isIndex = c->page && !c->page->hasIntKeys;
  if (!isIndex) c->keyInfo = nullptr;
  std::vector<u8> buf, firstKey;
  for (int forward = 1; forward >= 0; forward--) {
    int atEnd = 1;
    int rc = forward ? kavrel3BtreeFirst(c, &atEnd) : kavrel3BtreeLast(c, &atEnd);
    for (int steps = 0; rc == KAVREL_OK && !atEnd && steps < kMaxSteps; steps++) {
      readEntry(c, buf);
      if (isIndex && firstKey.empty()) firstKey = buf;
      // Now and then the position is saved as a key and sought again.
      if (steps % 7 == 3) saveAllCursors(p->shared, root, nullptr);
      rc = forward ? kavrel3BtreeNext(c, &atEnd) : kavrel3BtreePrevious(c, &atEnd);
    }
  }
  // The seeks below read through the overflow-chain cache of blob cursors.
  if (!isIndex) kavrel3BtreeCacheOverflow(c);
  int res;
  if (isIndex) {
    if (!firstKey.empty()) {
      kavrel3BtreeMoveto(c, firstKey.data(), nullptr, static_cast<i64>(firstKey.size()), 0, &res);
      kavrel3BtreeMoveto(c, firstKey.data(), nullptr, static_cast<i64>(firstKey.size()), 1, &res);
    }
  } else {
    for (i64 k : {static_cast<i64>(-1), static_cast<i64>(1), static_cast<i64>(100), INT64_MAX}) {
      if (kavrel3BtreeMoveto(c, nullptr, nullptr, k, k & 1, &res) == KAVREL_OK &&
          !kavrel3BtreeEof(c)) {
        readEntry(c, buf);
        int atEnd;
        kavrel3BtreeNext(c, &atEnd);
      }
    }
  }
  kavrel3BtreeCloseCursor(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput || !writeImage(data, size)) return 0;
  kavrel3 db;
  std::memset(&db, 0, sizeof(db));
  db.vfs = kavrel3_vfs_find(nullptr);
  Btree *p = nullptr;
  if (kavrel3BtreeOpen(scratchPath().c_str(), &db, &p, 0,
                       KAVREL_OPEN_READWRITE | KAVREL_OPEN_MAIN_DB) != KAVREL_OK) {
    return 0;
  }
  // A key description for index trees: four fields, binary collation.
  std::vector<char> kiSpace(sizeof(KeyInfo) + 3 * sizeof(CollSeq *), 0);
  auto *ki = reinterpret_cast<KeyInfo *>(kiSpace.data());
  ki->encoding = KAVREL_UTF8;
  ki->fieldCount = 4;
  if (kavrel3BtreeBeginTrans(p, 0) == KAVREL_OK) {
    u32 meta;
    for (int i = 0; i < 16; i++) kavrel3BtreeGetMeta(p, i, &meta);
    int nPage = kavrel3PagerPagecount(kavrel3BtreePager(p));
    for (int root = 1; root <= nPage && root <= kMaxRoots; root++)
      walkTree(p, static_cast<Pgno>(root), ki);
  }
  kavrel3BtreeClose(p);
  return 0;
}
