// libFuzzer target that writes: the input is a script and a database image.
// Bytes 0..1 give the script's length L; the next L bytes are the script,
// the rest is the image (none: a new file, its format taken from the first
// script bytes). The script inserts and deletes rows and index keys of
// fuzzed sizes, creates, clears and drops trees, runs incremental vacuum
// steps, statements, commits and rollbacks, and the integrity check.
//
// Any crash, hang, leak or sanitizer report is a finding. On a new file the
// trees are known, so there is more: every change that reported success
// must leave a file whose integrity check is clean.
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

constexpr size_t kMaxInput = 1 << 18;
constexpr int kMaxOps = 200;
constexpr int kMaxRoots = 32;

const std::string &scratchPath() {
  static std::string path = [] {
    // Every commit syncs: on a memory file system that costs nothing.
    char shm[] = "/dev/shm/kavrel_fuzz_write_XXXXXX";
    char tmp[] = "/tmp/kavrel_fuzz_write_XXXXXX";
    char *dir = mkdtemp(shm);
    if (!dir) dir = mkdtemp(tmp);
    if (!dir) std::abort();
    static std::string scratchDir = dir;
    std::atexit([] {
      std::remove((scratchDir + "/fuzz.db").c_str());
      std::remove((scratchDir + "/fuzz.db-journal").c_str());
      rmdir(scratchDir.c_str());
    });
    return scratchDir + "/fuzz.db";
  }();
  return path;
}

bool writeImage(const uint8_t *data, size_t size) {
  std::remove((scratchPath() + "-journal").c_str());
  FILE *f = std::fopen(scratchPath().c_str(), "wb");
  if (!f) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Reads the script a byte at a time; past its end every byte is 0.
struct Script {
  const uint8_t *p;
  size_t n, at = 0;
  bool more() const { return at < n; }
  unsigned byte() { return at < n ? p[at++] : 0; }
  unsigned word() {
    unsigned hi = byte();
    return hi << 8 | byte();
  }
};

// KAVREL_FUZZ_TRACE=1 replays a finding with every step listed, and checks
// a new file after every step and every row, so that the first change that
// breaks it is the last one listed.
bool tracing() {
  static const bool trace = std::getenv("KAVREL_FUZZ_TRACE") != nullptr;
  return trace;
}

// A record of one blob field and an integer, the shape of an index entry.
std::vector<u8> indexKey(unsigned blobBytes, unsigned seed, i64 rowid) {
  std::vector<u8> out;
  u8 buf[9];
  std::vector<u8> types;
  int n = kavrel3PutVarint(buf, 12 + 2 * static_cast<u64>(blobBytes));
  types.insert(types.end(), buf, buf + n);
  types.push_back(6);
  int hdr = static_cast<int>(types.size()) + 1;
  if (hdr > 127) hdr++;
  n = kavrel3PutVarint(buf, static_cast<u64>(hdr));
  out.insert(out.end(), buf, buf + n);
  out.insert(out.end(), types.begin(), types.end());
  for (unsigned i = 0; i < blobBytes; i++) out.push_back(static_cast<u8>(seed + i * 7));
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<u8>(static_cast<u64>(rowid) >> (8 * i)));
  return out;
}

struct Run {
  Btree *p = nullptr;
  KeyInfo *keyInfo = nullptr;
  bool fresh = false;           // a new file: `roots` is every tree in it
  std::vector<int> roots{1};    // trees to work on (all of them when fresh)
  std::vector<int> rootsAtBegin, rootsAtStmt;  // what a rollback brings back
  bool inTrans = false;
  bool broken = false;          // a change failed: only a rollback may follow

  int pickRoot(Script &s) const { return roots[s.byte() % roots.size()]; }

  int begin() {
    if (inTrans) return KAVREL_OK;
    int rc = kavrel3BtreeBeginTrans(p, 1);
    inTrans = rc == KAVREL_OK;
    rootsAtBegin = roots;
    return rc;
  }
  void rollback() {
    kavrel3BtreeRollback(p);
    if (inTrans) roots = rootsAtBegin;
    inTrans = broken = false;
  }
  // A failed change leaves the cache inconsistent: the transaction goes.
  void note(int rc) {
    if (rc != KAVREL_OK) broken = true;
  }

  // Opens a write cursor on root; index roots get the key description.
  bool openCursor(int root, std::vector<char> &mem, BtreeCursor **pc) {
    mem.assign(static_cast<size_t>(kavrel3BtreeCursorSize()), 0);
    *pc = reinterpret_cast<BtreeCursor *>(mem.data());
    int rc = kavrel3BtreeCursor(p, root, 1, keyInfo, &kavrel3VdbeKeyCompare, *pc);
    if (rc != KAVREL_OK) {
      note(rc);
      return false;
    }
    int atEnd;
    rc = kavrel3BtreeFirst(*pc, &atEnd);
    if (rc == KAVREL_OK && (*pc)->page && (*pc)->page->hasIntKeys) (*pc)->keyInfo = nullptr;
    if (rc != KAVREL_OK) {
      note(rc);
      kavrel3BtreeCloseCursor(*pc);
      return false;
    }
    return true;
  }

  void changeRows(Script &s, bool insert) {
    int root = pickRoot(s);
    std::vector<char> mem;
    BtreeCursor *c;
    if (!openCursor(root, mem, &c)) return;
    const bool isIndex = c->keyInfo != nullptr;
    unsigned count = 1 + s.byte() % 16;
    unsigned sizeSeed = s.word();
    i64 key = static_cast<i16>(s.word());
    int rc = KAVREL_OK;
    for (unsigned i = 0; i < count && rc == KAVREL_OK; i++, key += 1 + (sizeSeed & 7)) {
      // Sizes: mostly small, now and then enough for an overflow chain.
      unsigned size = (sizeSeed >> (i % 8)) % 64;
      if (sizeSeed & 0x8000) size = size * 97 + (i * 31) % 50;
      int res = 0;
      if (isIndex) {
        std::vector<u8> k = indexKey(size, sizeSeed + i, key);
        if (insert) {
          rc = kavrel3BtreeInsert(c, k.data(), static_cast<i64>(k.size()), nullptr, 0, 0, sizeSeed & 1);
        } else {
          rc = kavrel3BtreeMoveto(c, k.data(), nullptr, static_cast<i64>(k.size()), 0, &res);
          if (rc == KAVREL_OK && !kavrel3BtreeEof(c)) rc = kavrel3BtreeDelete(c);
        }
      } else if (insert) {
        std::vector<u8> d(size, static_cast<u8>(key));
        int nZero = (sizeSeed & 0x4000) ? static_cast<int>(i * 13) : 0;
        rc = kavrel3BtreeInsert(c, nullptr, key, d.data(), static_cast<int>(d.size()), nZero, sizeSeed & 1);
      } else {
        rc = kavrel3BtreeMoveto(c, nullptr, nullptr, key, 0, &res);
        if (rc == KAVREL_OK && !kavrel3BtreeEof(c)) rc = kavrel3BtreeDelete(c);
      }
      if (tracing() && rc == KAVREL_OK) checkClean();
    }
    note(rc);
    kavrel3BtreeCloseCursor(c);
  }

  void step(Script &s) {
    unsigned op = s.byte() % 12;
    if (broken && op != 9) op = 10;
    if (tracing()) {
      std::fprintf(stderr, "op %u at %zu, roots", op, s.at);
      for (int r : roots) std::fprintf(stderr, " %d", r);
      std::fprintf(stderr, "; end %u%s\n", p->shared->vacuumEnd, broken ? " (broken)" : "");
    }
    if (op != 9 && op != 10 && begin() != KAVREL_OK) return;
    switch (op) {
      case 0:
      case 1:
      case 2:
        changeRows(s, true);
        break;
      case 3:
        changeRows(s, false);
        break;
      case 4: {
        if (roots.size() >= kMaxRoots) break;
        int root = 0;
        int rc = kavrel3BtreeCreateTable(p, &root, (s.byte() & 1) ? BTREE_INTKEY : BTREE_ZERODATA);
        note(rc);
        if (rc == KAVREL_OK) roots.push_back(root);
        break;
      }
      case 5:
        note(kavrel3BtreeClearTable(p, pickRoot(s)));
        break;
      case 6: {
        size_t i = s.byte() % roots.size();
        if (roots[i] == 1) break;
        int moved = 0;
        int rc = kavrel3BtreeDropTable(p, roots[i], &moved);
        note(rc);
        if (rc != KAVREL_OK) break;
        // Auto-vacuum moves the last root into the dropped one's place.
        int dropped = roots[i];
        roots.erase(roots.begin() + static_cast<long>(i));
        for (int &r : roots)
          if (moved && r == moved) r = dropped;
        break;
      }
      case 7: {
        int rc = KAVREL_OK;
        for (unsigned n = 1 + s.byte() % 8; n > 0 && rc == KAVREL_OK; n--) rc = kavrel3BtreeIncrVacuum(p);
        if (rc != KAVREL_DONE) note(rc);
        break;
      }
      case 8:
        if (!kavrel3BtreeIsInStmt(p)) {
          note(kavrel3BtreeBeginStmt(p));
          rootsAtStmt = roots;
        } else if (s.byte() & 1) {
          note(kavrel3BtreeCommitStmt(p));
        } else {
          int rc = kavrel3BtreeRollbackStmt(p);
          note(rc);
          if (rc == KAVREL_OK) roots = rootsAtStmt;
        }
        break;
      case 9:
        if (!inTrans) break;
        if (!broken && (s.byte() & 1)) {
          int rc = kavrel3BtreeCommit(p);
          if (rc == KAVREL_OK) {
            inTrans = false;
            checkClean();
          } else {
            rollback();
          }
        } else {
          rollback();
        }
        break;
      default:
        if (broken) rollback();
        else checkClean();
        break;
    }
  }

  // On a new file every success keeps it sound.
  void checkClean() {
    int nErr = 0;
    char *z = kavrel3BtreeIntegrityCheck(p, roots.data(), static_cast<int>(roots.size()), 10, &nErr);
    if (fresh && nErr > 0) {
      std::fprintf(stderr, "integrity check after successful changes: %s\n", z ? z : "(no text)");
      std::abort();
    }
    kavrel3_free(z);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  size_t scriptBytes = (static_cast<size_t>(data[0]) << 8 | data[1]);
  if (scriptBytes > size - 2) scriptBytes = size - 2;
  Script s{data + 2, scriptBytes};
  const uint8_t *image = data + 2 + scriptBytes;
  size_t imageBytes = size - 2 - scriptBytes;
  if (!writeImage(image, imageBytes)) return 0;

  kavrel3 db;
  std::memset(&db, 0, sizeof(db));
  db.vfs = kavrel3_vfs_find(nullptr);
  Run run;
  run.fresh = imageBytes == 0;
  if (kavrel3BtreeOpen(scratchPath().c_str(), &db, &run.p, 0,
                       KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB) != KAVREL_OK) {
    return 0;
  }
  if (run.fresh) {
    unsigned format = s.byte();
    kavrel3BtreeSetPageSize(run.p, 512 << (format & 3), -1);
    kavrel3BtreeSetAutoVacuum(run.p, static_cast<int>((format >> 2) % 3));
  } else {
    // Pages of the image taken as roots: whatever they hold.
    int nPage = 0;
    if (kavrel3BtreeBeginTrans(run.p, 0) == KAVREL_OK) nPage = kavrel3PagerPagecount(kavrel3BtreePager(run.p));
    kavrel3BtreeRollback(run.p);
    for (int r = 2; r <= nPage && r <= 8; r++) run.roots.push_back(r);
  }
  std::vector<char> kiSpace(sizeof(KeyInfo) + 3 * sizeof(CollSeq *), 0);
  run.keyInfo = reinterpret_cast<KeyInfo *>(kiSpace.data());
  run.keyInfo->encoding = KAVREL_UTF8;
  run.keyInfo->fieldCount = 2;

  for (int i = 0; i < kMaxOps && s.more(); i++) {
    run.step(s);
    if (tracing() && !run.broken) run.checkClean();
  }
  if (run.inTrans) {
    if (!run.broken && kavrel3BtreeCommit(run.p) == KAVREL_OK) {
      run.inTrans = false;
      run.checkClean();
    } else {
      run.rollback();
    }
  }
  kavrel3BtreeClose(run.p);
  return 0;
}
