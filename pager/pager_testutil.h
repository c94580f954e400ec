// Test helpers shared by the pager's unit tests and benchmark: a scratch
// directory, an OS-interface wrapper that can pose as a device with another
// sector size or call a hook before every change to a file, and page content
// that carries its own identity so that a test can tell which transaction
// wrote it.
#ifndef KAVREL_PAGER_PAGER_TESTUTIL_H
#define KAVREL_PAGER_PAGER_TESTUTIL_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/os.h"
#include "pager/pager.h"

namespace pagertest {

// A fresh directory under the system temporary directory, removed (with
// everything in it) on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavrel-pager-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      int rc = std::system(cmd.c_str());
      (void)rc;
    }
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool fileExists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline long long fileSize(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

inline std::vector<unsigned char> readFile(const std::string &path) {
  std::vector<unsigned char> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

inline void writeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline void put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline uint32_t get32(const unsigned char *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// ---- Page content ---------------------------------------------------------
// A page stamped by transaction `txn`: bytes 0..3 page number, 4..7 txn, then
// pseudo-random bytes derived from both, and a 4-byte sum at the end. Page 1
// keeps bytes 16..47 zero: 24..39 belong to the pager (change counter).

// Sum over the page but its last 4 bytes (and, on page 1, the pager's bytes).
inline uint32_t stampSum(const unsigned char *data, int pageSize, uint32_t pgno) {
  uint32_t sum = 0;
  for (int i = 0; i < pageSize - 4; i++) {
    if (pgno == 1 && i >= 16 && i < 48) continue;
    sum = sum * 31 + data[i];
  }
  return sum;
}

inline void fillPage(unsigned char *data, int pageSize, uint32_t pgno, uint32_t txn) {
  uint64_t x = (uint64_t(pgno) << 32) ^ txn ^ 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < pageSize; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<unsigned char>(x | 1);  // never zero: damage shows
  }
  put32(data, pgno);
  put32(data + 4, txn);
  if (pgno == 1) std::memset(data + 16, 0, 32);
  put32(data + pageSize - 4, stampSum(data, pageSize, pgno));
}

// The transaction that stamped the page, or -1 when the page is not a whole
// stamped page of that number (torn, mixed or zero).
inline long pageStamp(const unsigned char *data, int pageSize, uint32_t pgno) {
  if (get32(data) != pgno) return -1;
  uint32_t txn = get32(data + 4);
  std::vector<unsigned char> want(static_cast<size_t>(pageSize));
  fillPage(want.data(), pageSize, pgno, txn);
  if (pgno == 1) std::memcpy(want.data() + 24, data + 24, 16);
  return std::memcmp(want.data(), data, static_cast<size_t>(pageSize)) == 0 ? long(txn) : -1;
}

// ---- Hooking OS interface ---------------------------------------------------
// Wraps another implementation. Each file record holds a pointer to the
// wrapped record; every call is forwarded, except that the sector size and
// device characteristics can be overridden and `beforeChange` runs before
// every Write, Sync, Truncate and Delete: when it returns false the call
// fails with KAVREL_IOERR without reaching the wrapped implementation.
class HookVfs {
 public:
  explicit HookVfs(kavrel3_vfs *base) : base_(base) {
    vfs_.structVersion = 1;
    vfs_.fileRecordSize = sizeof(HookFile);
    vfs_.maxPathname = base->maxPathname;
    vfs_.name = "pagerhook";
    vfs_.appData = this;
    vfs_.xOpen = xOpen;
    vfs_.xDelete = xDelete;
    vfs_.xAccess = [](kavrel3_vfs *v, const char *z, int f) {
      return self(v)->base_->xAccess(self(v)->base_, z, f);
    };
    vfs_.xGetTempname = [](kavrel3_vfs *v, int n, char *z) {
      return self(v)->base_->xGetTempname(self(v)->base_, n, z);
    };
    vfs_.xFullPathname = [](kavrel3_vfs *v, const char *z, int n, char *o) {
      return self(v)->base_->xFullPathname(self(v)->base_, z, n, o);
    };
    vfs_.xDlOpen = [](kavrel3_vfs *v, const char *z) {
      return self(v)->base_->xDlOpen(self(v)->base_, z);
    };
    vfs_.xDlError = [](kavrel3_vfs *v, int n, char *z) {
      self(v)->base_->xDlError(self(v)->base_, n, z);
    };
    vfs_.xDlSym = [](kavrel3_vfs *v, void *h, const char *z) {
      return self(v)->base_->xDlSym(self(v)->base_, h, z);
    };
    vfs_.xDlClose = [](kavrel3_vfs *v, void *h) { self(v)->base_->xDlClose(self(v)->base_, h); };
    vfs_.xRandomness = [](kavrel3_vfs *v, int n, char *z) {
      return self(v)->base_->xRandomness(self(v)->base_, n, z);
    };
    vfs_.xSleep = [](kavrel3_vfs *v, int us) { return self(v)->base_->xSleep(self(v)->base_, us); };
    vfs_.xCurrentTime = [](kavrel3_vfs *v, double *t) {
      return self(v)->base_->xCurrentTime(self(v)->base_, t);
    };
    methods_.structVersion = 1;
    methods_.xClose = xClose;
    methods_.xRead = [](kavrel3_file *f, void *b, int n, kavrel3_int64 o) {
      return kavrel3OsRead(in(f), b, n, o);
    };
    methods_.xWrite = [](kavrel3_file *f, const void *b, int n, kavrel3_int64 o) {
      return hook(f)->allow() ? kavrel3OsWrite(in(f), b, n, o) : KAVREL_IOERR;
    };
    methods_.xTruncate = [](kavrel3_file *f, kavrel3_int64 s) {
      return hook(f)->allow() ? kavrel3OsTruncate(in(f), s) : KAVREL_IOERR;
    };
    methods_.xSync = [](kavrel3_file *f, int fl) {
      return hook(f)->allow() ? kavrel3OsSync(in(f), fl) : KAVREL_IOERR;
    };
    methods_.xFileSize = [](kavrel3_file *f, kavrel3_int64 *s) {
      return kavrel3OsFileSize(in(f), s);
    };
    methods_.xLock = [](kavrel3_file *f, int l) { return kavrel3OsLock(in(f), l); };
    methods_.xUnlock = [](kavrel3_file *f, int l) { return kavrel3OsUnlock(in(f), l); };
    methods_.xCheckReservedLock = [](kavrel3_file *f) { return kavrel3OsCheckReservedLock(in(f)); };
    methods_.xFileControl = [](kavrel3_file *f, int op, void *a) {
      return kavrel3OsFileControl(in(f), op, a);
    };
    methods_.xSectorSize = [](kavrel3_file *f) {
      HookVfs *h = hook(f);
      return h->sectorSize ? h->sectorSize : kavrel3OsSectorSize(in(f));
    };
    methods_.xDeviceCharacteristics = [](kavrel3_file *f) {
      HookVfs *h = hook(f);
      return h->deviceCharacteristics >= 0 ? h->deviceCharacteristics
                                           : kavrel3OsDeviceCharacteristics(in(f));
    };
  }
  HookVfs(const HookVfs &) = delete;
  HookVfs &operator=(const HookVfs &) = delete;

  kavrel3_vfs *vfs() { return &vfs_; }

  int sectorSize = 0;              // 0: the wrapped file's
  int deviceCharacteristics = -1;  // -1: the wrapped file's
  std::function<bool()> beforeChange;
  int changes = 0;  // Write, Sync, Truncate and Delete calls seen

 private:
  struct HookFile {
    const kavrel3_io_methods *methods;
    kavrel3_file *inner;
    HookVfs *owner;
  };
  static HookVfs *self(kavrel3_vfs *v) { return static_cast<HookVfs *>(v->appData); }
  static HookFile *rec(kavrel3_file *f) { return reinterpret_cast<HookFile *>(f); }
  static kavrel3_file *in(kavrel3_file *f) { return rec(f)->inner; }
  static HookVfs *hook(kavrel3_file *f) { return rec(f)->owner; }
  bool allow() {
    changes++;
    return !beforeChange || beforeChange();
  }
  static int xOpen(kavrel3_vfs *v, const char *z, kavrel3_file *f, int flags, int *out) {
    HookVfs *h = self(v);
    auto *inner =
        static_cast<kavrel3_file *>(std::calloc(1, static_cast<size_t>(h->base_->fileRecordSize)));
    int rc = h->base_->xOpen(h->base_, z, inner, flags, out);
    if (rc != KAVREL_OK) {
      std::free(inner);
      rec(f)->methods = nullptr;
      return rc;
    }
    rec(f)->inner = inner;
    rec(f)->owner = h;
    rec(f)->methods = &h->methods_;
    return KAVREL_OK;
  }
  static int xClose(kavrel3_file *f) {
    int rc = kavrel3OsClose(in(f));
    std::free(in(f));
    return rc;
  }
  static int xDelete(kavrel3_vfs *v, const char *z, int dirSync) {
    HookVfs *h = self(v);
    if (!h->allow()) return KAVREL_IOERR_DELETE;
    return h->base_->xDelete(h->base_, z, dirSync);
  }

  kavrel3_vfs *base_;
  kavrel3_vfs vfs_{};
  kavrel3_io_methods methods_{};
};

// ---- Pager helpers ------------------------------------------------------------

// Writes `txn`'s stamp into page pgno (acquiring and making it writable).
inline int stampPage(Pager *p, uint32_t pgno, uint32_t txn) {
  PagerPage *pg = nullptr;
  int rc = kavrel3PagerAcquire(p, pgno, &pg, 0);
  if (rc != KAVREL_OK) return rc;
  rc = kavrel3PagerWrite(pg);
  if (rc == KAVREL_OK) {
    auto *d = static_cast<unsigned char *>(kavrel3PagerGetData(pg));
    unsigned char keep[16];
    std::memcpy(keep, d + 24, 16);
    fillPage(d, 1024, pgno, txn);
    if (pgno == 1) std::memcpy(d + 24, keep, 16);
  }
  kavrel3PagerUnref(pg);
  return rc;
}

// One whole write transaction that stamps `pages` with txn, holding page 1
// the way the B-tree does; phase one truncates to nTrunc pages when non-zero.
// Rolled back on failure.
inline int commitStamped(Pager *p, const std::vector<uint32_t> &pages, uint32_t txn, Pgno nTrunc = 0) {
  PagerPage *pg1 = nullptr;
  int rc = kavrel3PagerAcquire(p, 1, &pg1, 0);
  if (rc != KAVREL_OK) return rc;
  rc = kavrel3PagerBegin(pg1, 0);
  for (uint32_t n : pages) {
    if (rc == KAVREL_OK) rc = stampPage(p, n, txn);
  }
  if (rc == KAVREL_OK) rc = kavrel3PagerCommitPhaseOne(p, nullptr, nTrunc, 0);
  if (rc == KAVREL_OK) rc = kavrel3PagerCommitPhaseTwo(p);
  if (rc != KAVREL_OK) kavrel3PagerRollback(p);
  kavrel3PagerUnref(pg1);
  return rc;
}

// The stamp of page pgno as the pager sees it (-1: not a whole stamp).
inline long readStamp(Pager *p, uint32_t pgno, int *pRc = nullptr) {
  PagerPage *pg = nullptr;
  int rc = kavrel3PagerAcquire(p, pgno, &pg, 0);
  if (pRc) *pRc = rc;
  if (rc != KAVREL_OK) return -2;
  long s = pageStamp(static_cast<unsigned char *>(kavrel3PagerGetData(pg)), 1024, pgno);
  kavrel3PagerUnref(pg);
  return s;
}

// The change counter at file offset 24 as the pager sees it.
inline uint32_t changeCounter(Pager *p) {
  PagerPage *pg = nullptr;
  if (kavrel3PagerAcquire(p, 1, &pg, 0) != KAVREL_OK) return 0xffffffffu;
  uint32_t c = get32(static_cast<unsigned char *>(kavrel3PagerGetData(pg)) + 24);
  kavrel3PagerUnref(pg);
  return c;
}

// A busy handler that counts its calls, runs onCall each time, and retries
// until it has been called giveUpAfter times.
struct Busy {
  BusyHandler record{};
  int calls = 0;
  int giveUpAfter = 0;
  std::function<void()> onCall;
  Busy() {
    record.callback = [](void *arg, int) {
      auto *b = static_cast<Busy *>(arg);
      b->calls++;
      if (b->onCall) b->onCall();
      return b->calls <= b->giveUpAfter ? 1 : 0;
    };
    record.arg = this;
  }
};

}  // namespace pagertest

#endif
