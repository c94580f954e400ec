// libFuzzer target for recovery: the input is a database image and a hot
// journal beside it. Bytes 0..3 give the image's length N (big-endian), the
// next N bytes are the image, the rest is the journal. Both are written to
// scratch files; the first read plays the journal back (or refuses it),
// then the integrity check walks the result and one write transaction
// inserts a row and commits.
//
// Any crash, hang, leak or sanitizer report is a finding; result codes are
// not (a damaged journal or image may be refused in many ways).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "btree/btree_int.h"
#include "main/conn.h"

namespace {

constexpr size_t kMaxInput = 1 << 18;

struct Scratch {
  std::string dir, db, journal;
  Scratch() {
    // Recovery syncs: on a memory file system that costs nothing.
    char shm[] = "/dev/shm/kavrel_fuzz_journal_XXXXXX";
    char tmp[] = "/tmp/kavrel_fuzz_journal_XXXXXX";
    char *d = mkdtemp(shm);
    if (!d) d = mkdtemp(tmp);
    if (!d) std::abort();
    dir = d;
    db = dir + "/fuzz.db";
    journal = db + "-journal";
  }
  ~Scratch() {
    std::remove(db.c_str());
    std::remove(journal.c_str());
    rmdir(dir.c_str());
  }
};

const Scratch &scratch() {
  static Scratch s;
  return s;
}

bool writeFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size > kMaxInput) return 0;
  size_t imageBytes = static_cast<size_t>(data[0]) << 24 | static_cast<size_t>(data[1]) << 16 |
                      static_cast<size_t>(data[2]) << 8 | data[3];
  if (imageBytes > size - 4) imageBytes = size - 4;
  const Scratch &s = scratch();
  if (!writeFile(s.db, data + 4, imageBytes)) return 0;
  if (!writeFile(s.journal, data + 4 + imageBytes, size - 4 - imageBytes)) return 0;

  kavrel3 db;
  std::memset(&db, 0, sizeof(db));
  db.vfs = kavrel3_vfs_find(nullptr);
  Btree *p = nullptr;
  if (kavrel3BtreeOpen(s.db.c_str(), &db, &p, 0, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB) !=
      KAVREL_OK) {
    return 0;
  }
  if (kavrel3BtreeBeginTrans(p, 0) == KAVREL_OK) {
    int nPage = kavrel3PagerPagecount(kavrel3BtreePager(p));
    std::vector<int> roots{1};
    for (int r = 2; r <= nPage && r <= 8; r++) roots.push_back(r);
    int nErr = 0;
    kavrel3_free(kavrel3BtreeIntegrityCheck(p, roots.data(), static_cast<int>(roots.size()), 10, &nErr));
  }
  kavrel3BtreeRollback(p);
  if (kavrel3BtreeBeginTrans(p, 1) == KAVREL_OK) {
    std::vector<char> mem(static_cast<size_t>(kavrel3BtreeCursorSize()), 0);
    auto *c = reinterpret_cast<BtreeCursor *>(mem.data());
    int rc = kavrel3BtreeCursor(p, 1, 1, nullptr, nullptr, c);
    if (rc == KAVREL_OK) {
      int atEnd;
      rc = kavrel3BtreeLast(c, &atEnd);
      const u8 row[16] = {1, 2, 3};
      if (rc == KAVREL_OK && c->page && c->page->hasIntKeys) rc = kavrel3BtreeInsert(c, nullptr, 1 << 20, row, 16, 0, 1);
      kavrel3BtreeCloseCursor(c);
    }
    if (rc == KAVREL_OK) rc = kavrel3BtreeCommit(p);
    if (rc != KAVREL_OK) kavrel3BtreeRollback(p);
  }
  kavrel3BtreeClose(p);
  return 0;
}
