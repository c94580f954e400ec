// The test layer behind os/testvfs.h: forwards every call to the wrapped
// implementation, counting it, failing it on demand, and remembering the
// durable state of each file so that crash() can bring it back.
#include "os/testvfs.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "os/os.h"

namespace kavrel3test {

struct TestFile;

namespace {

constexpr int kDefaultSector = 512;
constexpr int kOps = static_cast<int>(VfsOp::Count_);
using Counts = std::array<int, kOps>;
using Bytes = std::vector<unsigned char>;

// What the layer knows about one path. Invariant: a sector not in `orig`
// holds the same bytes now as in the durable state, so the durable state is
// the current content with `orig` laid over it, cut at `durableSize`.
struct PathState {
  std::string dir;
  bool exists = true;
  // Whether the path's existence (or absence) would survive a crash. When
  // not, a crash restores `revertImage` (hasRevertImage) or removes the path.
  bool dirDurable = true;
  bool hasRevertImage = false;
  Bytes revertImage;
  kavrel3_int64 durableSize = 0;
  // Sector number -> its durable bytes (fewer than a sector at the durable
  // end of the file, none for a sector that lay beyond it).
  std::map<kavrel3_int64, Bytes> orig;
  // Bumped on each creation: handles to an older incarnation (unlinked but
  // still open) no longer touch this state.
  int generation = 0;
};

struct Handle {
  std::string path;
  int flags = 0;
  bool tracked = false;  // false for delete-on-close files
  bool created = false;  // this open made the file
  bool dirSynced = false;
  bool dead = false;     // killed by crash(): the base file is closed
  int generation = 0;
  kavrel3_file *base = nullptr;
  TestFile *record = nullptr;
};

struct FaultState {
  VfsFault fault;
  int seen = 0;
  int hits = 0;
};

int defaultCode(VfsOp op) {
  switch (op) {
    case VfsOp::Read: return KAVREL_IOERR_READ;
    case VfsOp::Write: return KAVREL_FULL;
    case VfsOp::Sync: return KAVREL_IOERR;
    case VfsOp::Truncate: return KAVREL_IOERR_TRUNCATE;
    case VfsOp::FileSize: return KAVREL_IOERR_FSTAT;
    case VfsOp::Lock: return KAVREL_BUSY;
    case VfsOp::Unlock: return KAVREL_IOERR_UNLOCK;
    case VfsOp::Open: return KAVREL_CANTOPEN;
    case VfsOp::Delete: return KAVREL_IOERR_DELETE;
    case VfsOp::Access: return KAVREL_NOMEM;
    default: return 0;
  }
}

std::string dirOf(const std::string &path) {
  size_t i = path.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

}  // namespace

// The open-file record, laid out in the caller's memory; the wrapped
// implementation's record follows at kBaseOffset.
struct TestFile {
  const kavrel3_io_methods *methods;
  TestVfs::Impl *owner;
  Handle *handle;
};
static constexpr int kBaseOffset = (sizeof(TestFile) + 15) & ~15;

struct TestVfs::Impl {
  kavrel3_vfs vfs{};
  kavrel3_vfs *base = nullptr;
  std::string name;
  bool clockFixed = false;
  double clockJd = 0.0;
  bool registered = false;
  mutable std::recursive_mutex mu;
  std::map<std::string, PathState> paths;
  std::map<std::string, Counts> counts;
  Counts totals{};
  std::vector<FaultState> faults;
  std::set<Handle *> handles;
  bool poweredOff = false;
  int sector = kDefaultSector;

  std::string fullPath(const char *zPath) {
    std::vector<char> buf(static_cast<size_t>(base->maxPathname) + 1);
    if (zPath && base->xFullPathname(base, zPath, static_cast<int>(buf.size()), buf.data()) == KAVREL_OK) {
      return buf.data();
    }
    return zPath ? zPath : "";
  }

  void count(const std::string &path, VfsOp op) {
    counts[path][static_cast<int>(op)]++;
    totals[static_cast<int>(op)]++;
  }

  // The code the next call of op on a file opened with `flags` must fail
  // with, or 0. Delete and Access pass flags -1 (no open flags).
  // *pPartial (when given) tells whether the failing fault asks for a
  // partial effect first.
  int fault(VfsOp op, int flags, bool *pPartial = nullptr) {
    int rc = 0;
    if (pPartial) *pPartial = false;
    for (auto &f : faults) {
      if (f.fault.op != op) continue;
      if (f.fault.fileKinds != 0 && (flags < 0 || (flags & f.fault.fileKinds) == 0)) continue;
      f.seen++;
      if (f.seen == f.fault.nth || (f.fault.persistent && f.seen > f.fault.nth)) {
        f.hits++;
        if (!rc) {
          rc = f.fault.rc ? f.fault.rc : defaultCode(op);
          if (pPartial) *pPartial = f.fault.partial;
        }
      }
    }
    return rc;
  }

  // The state a live handle writes to, or null when its writes need no
  // tracking (delete-on-close, or an unlinked earlier incarnation).
  PathState *stateOf(Handle *h) {
    if (!h->tracked) return nullptr;
    auto it = paths.find(h->path);
    if (it == paths.end() || !it->second.exists || it->second.generation != h->generation) return nullptr;
    return &it->second;
  }

  // Records the durable bytes of every sector overlapping [from, to) that
  // is not recorded yet, before the caller changes them through h.
  void capture(PathState &s, Handle *h, kavrel3_int64 from, kavrel3_int64 to) {
    if (to <= from) return;
    kavrel3_int64 size = 0;
    if (h->base->methods->xFileSize(h->base, &size) != KAVREL_OK) size = 0;
    for (kavrel3_int64 k = from / sector; k <= (to - 1) / sector; k++) {
      if (s.orig.count(k)) continue;
      kavrel3_int64 start = k * sector;
      kavrel3_int64 len = std::clamp<kavrel3_int64>(size - start, 0, sector);
      Bytes b(static_cast<size_t>(len));
      if (len > 0) h->base->methods->xRead(h->base, b.data(), static_cast<int>(len), start);
      s.orig.emplace(k, std::move(b));
    }
  }

  // The directory was synced: every name in it is durable as it stands.
  void dirEvent(const std::string &dir) {
    for (auto it = paths.begin(); it != paths.end();) {
      PathState &s = it->second;
      if (s.dir == dir) {
        s.dirDurable = true;
        s.hasRevertImage = false;
        s.revertImage.clear();
      }
      ++it;
    }
  }

  // A file record of the wrapped implementation for the layer's own short
  // reads and rewrites of whole files.
  struct ScratchFile {
    std::vector<std::max_align_t> mem;
    explicit ScratchFile(kavrel3_vfs *v)
        : mem(static_cast<size_t>(v->fileRecordSize) / sizeof(std::max_align_t) + 1) {
      get()->methods = nullptr;
    }
    kavrel3_file *get() { return reinterpret_cast<kavrel3_file *>(mem.data()); }
  };

  bool readWhole(const std::string &path, Bytes *out) {
    ScratchFile scratch(base);
    kavrel3_file *f = scratch.get();
    out->clear();
    if (base->xOpen(base, path.c_str(), f, KAVREL_OPEN_READONLY, nullptr) != KAVREL_OK) return false;
    kavrel3_int64 size = 0;
    f->methods->xFileSize(f, &size);
    out->resize(static_cast<size_t>(size));
    if (size > 0) f->methods->xRead(f, out->data(), static_cast<int>(size), 0);
    f->methods->xClose(f);
    return true;
  }

  void writeWhole(const std::string &path, const Bytes &data) {
    ScratchFile scratch(base);
    kavrel3_file *f = scratch.get();
    if (base->xOpen(base, path.c_str(), f, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, nullptr) != KAVREL_OK) return;
    if (!data.empty()) f->methods->xWrite(f, data.data(), static_cast<int>(data.size()), 0);
    f->methods->xTruncate(f, static_cast<kavrel3_int64>(data.size()));
    f->methods->xClose(f);
  }

  // What the file looks like after a crash: each recorded sector k with n
  // current bytes is kept as it is now when newBytes(k, n) is negative, and
  // otherwise takes that many of its current bytes over the rest of its
  // durable ones (0: brought back; more: torn).
  template <class NewBytes, class Gap>
  Bytes buildImage(const PathState &s, const Bytes &current, NewBytes newBytes, Gap gapByte) const {
    kavrel3_int64 cur = static_cast<kavrel3_int64>(current.size());
    kavrel3_int64 n = std::max(cur, s.durableSize);
    Bytes out;
    for (kavrel3_int64 k = 0; k * sector < n; k++) {
      kavrel3_int64 start = k * sector;
      const unsigned char *now = current.data() + std::min(start, cur);
      size_t nowLen = static_cast<size_t>(std::clamp<kavrel3_int64>(cur - start, 0, sector));
      Bytes piece(now, now + nowLen);
      auto it = s.orig.find(k);
      if (it != s.orig.end()) {
        const Bytes &old = it->second;
        const long pick = newBytes(k, nowLen);
        if (pick >= 0) {
          size_t take = std::min(static_cast<size_t>(pick), nowLen);
          piece.assign(now, now + take);
          if (old.size() > take) piece.insert(piece.end(), old.begin() + static_cast<long>(take), old.end());
        }
      }
      if (piece.empty()) continue;
      size_t at = static_cast<size_t>(start);
      while (out.size() < at) out.push_back(gapByte());
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }

  Bytes durableImage(const PathState &s, const std::string &path) {
    Bytes current;
    readWhole(path, &current);
    return buildImage(s, current, [](kavrel3_int64, size_t) { return 0L; },
                      [] { return static_cast<unsigned char>(0); });
  }

  // Finds or starts the state of a path the layer has not seen change.
  PathState &stateFor(const std::string &path) {
    auto it = paths.find(path);
    if (it != paths.end()) return it->second;
    PathState &s = paths[path];
    s.dir = dirOf(path);
    return s;
  }
};

namespace {

TestVfs::Impl *implOf(kavrel3_vfs *p) { return static_cast<TestVfs::Impl *>(p->appData); }
TestFile *testFile(kavrel3_file *f) { return reinterpret_cast<TestFile *>(f); }

// ---- File methods -------------------------------------------------------------

// Enters the layer for one call on an open file: counts it, and yields the
// fault code (or a dead handle's refusal) in *pRc.
struct Call {
  TestVfs::Impl *impl;
  Handle *h;
  std::lock_guard<std::recursive_mutex> guard;
  int rc = 0;
  bool partial = false;  // the failing fault takes part of the effect first
  Call(kavrel3_file *f, VfsOp op, int deadRc)
      : impl(testFile(f)->owner), h(testFile(f)->handle), guard(impl->mu) {
    impl->count(h->path, op);
    if (h->dead) {
      rc = deadRc;
    } else {
      rc = impl->fault(op, h->flags, &partial);
    }
  }
};

int tvClose(kavrel3_file *f) {
  TestVfs::Impl *impl = testFile(f)->owner;
  std::lock_guard<std::recursive_mutex> guard(impl->mu);
  Handle *h = testFile(f)->handle;
  impl->count(h->path, VfsOp::Close);
  int rc = KAVREL_OK;
  if (!h->dead) rc = kavrel3OsClose(h->base);
  impl->handles.erase(h);
  delete h;
  testFile(f)->handle = nullptr;
  return rc;
}

int tvRead(kavrel3_file *f, void *buf, int amt, kavrel3_int64 off) {
  Call c(f, VfsOp::Read, KAVREL_IOERR_READ);
  if (c.rc) return c.rc;
  return c.h->base->methods->xRead(c.h->base, buf, amt, off);
}

int tvWrite(kavrel3_file *f, const void *buf, int amt, kavrel3_int64 off) {
  Call c(f, VfsOp::Write, KAVREL_IOERR);
  if (c.rc && !c.partial) return c.rc;
  // A short write: the first half reached the file before the failure.
  const int n = c.rc ? std::max(1, amt / 2) : amt;
  if (PathState *s = c.impl->stateOf(c.h)) {
    kavrel3_int64 size = 0;
    c.h->base->methods->xFileSize(c.h->base, &size);
    // Writing past the end also changes the gap between the old end and
    // the write.
    c.impl->capture(*s, c.h, std::min(off, size), off + n);
  }
  int rc = c.h->base->methods->xWrite(c.h->base, buf, n, off);
  return c.rc ? c.rc : rc;
}

int tvTruncate(kavrel3_file *f, kavrel3_int64 size) {
  Call c(f, VfsOp::Truncate, KAVREL_IOERR);
  if (c.rc && !c.partial) return c.rc;
  kavrel3_int64 cur = 0;
  c.h->base->methods->xFileSize(c.h->base, &cur);
  // A truncate that did not finish moved the size half way.
  if (c.rc) size = cur + (size - cur) / 2;
  if (PathState *s = c.impl->stateOf(c.h)) c.impl->capture(*s, c.h, std::min(size, cur), std::max(size, cur));
  int rc = c.h->base->methods->xTruncate(c.h->base, size);
  return c.rc ? c.rc : rc;
}

int tvSync(kavrel3_file *f, int flags) {
  Call c(f, VfsOp::Sync, KAVREL_IOERR);
  if (c.rc && c.partial) {
    // The system gave up on the unsynced data: the file is back at its
    // durable content, and that is all a later sync can make durable.
    if (PathState *s = c.impl->stateOf(c.h)) {
      Bytes image = c.impl->durableImage(*s, c.h->path);
      c.impl->writeWhole(c.h->path, image);
      s->durableSize = static_cast<kavrel3_int64>(image.size());
      s->orig.clear();
    }
  }
  if (c.rc) return c.rc;
  int rc = c.h->base->methods->xSync(c.h->base, flags);
  if (rc != KAVREL_OK) return rc;
  if (PathState *s = c.impl->stateOf(c.h)) {
    kavrel3_int64 size = 0;
    c.h->base->methods->xFileSize(c.h->base, &size);
    s->durableSize = size;
    s->orig.clear();
    // The built-in implementation syncs the directory on the first sync of
    // a file it created; model the same.
    if (c.h->created && !c.h->dirSynced) {
      c.h->dirSynced = true;
      c.impl->dirEvent(s->dir);
    }
  }
  return rc;
}

int tvFileSize(kavrel3_file *f, kavrel3_int64 *pSize) {
  Call c(f, VfsOp::FileSize, KAVREL_IOERR_FSTAT);
  if (c.rc) {
    *pSize = 0;
    return c.rc;
  }
  return c.h->base->methods->xFileSize(c.h->base, pSize);
}

int tvLock(kavrel3_file *f, int level) {
  Call c(f, VfsOp::Lock, KAVREL_IOERR);
  if (c.rc) return c.rc;
  return c.h->base->methods->xLock(c.h->base, level);
}

int tvUnlock(kavrel3_file *f, int level) {
  Call c(f, VfsOp::Unlock, KAVREL_IOERR);
  if (c.h->dead) return c.rc;
  // The locks are dropped even when the call is made to fail, as when the
  // read lock cannot be taken back.
  int rc = c.h->base->methods->xUnlock(c.h->base, level);
  return c.rc ? c.rc : rc;
}

int tvCheckReservedLock(kavrel3_file *f) {
  Call c(f, VfsOp::CheckReservedLock, 0);
  if (c.h->dead) return 0;
  return c.h->base->methods->xCheckReservedLock(c.h->base);
}

int tvFileControl(kavrel3_file *f, int op, void *pArg) {
  Call c(f, VfsOp::FileControl, KAVREL_IOERR);
  if (c.h->dead) return c.rc;
  return c.h->base->methods->xFileControl(c.h->base, op, pArg);
}

int tvSectorSize(kavrel3_file *f) {
  // The sector of the simulated disk, not of the real one below: the power
  // cut keeps or loses whole simulated sectors, and the engine must journal
  // by the same unit for the cut to mean what the tests expect.
  Call c(f, VfsOp::SectorSize, 0);
  return c.impl->sector;
}

int tvDeviceCharacteristics(kavrel3_file *f) {
  Call c(f, VfsOp::DeviceCharacteristics, 0);
  if (c.h->dead) return 0;
  return c.h->base->methods->xDeviceCharacteristics(c.h->base);
}

constexpr kavrel3_io_methods tvIoMethods = {
    1,         tvClose,           tvRead,       tvWrite,         tvTruncate,
    tvSync,    tvFileSize,        tvLock,       tvUnlock,        tvCheckReservedLock,
    tvFileControl, tvSectorSize, tvDeviceCharacteristics,
};

// ---- Implementation methods ---------------------------------------------------

int tvOpen(kavrel3_vfs *pVfs, const char *zPath, kavrel3_file *f, int flags, int *pOutFlags) {
  TestVfs::Impl *impl = implOf(pVfs);
  std::lock_guard<std::recursive_mutex> guard(impl->mu);
  TestFile *t = testFile(f);
  t->methods = nullptr;
  std::string path = impl->fullPath(zPath);
  impl->count(path, VfsOp::Open);
  if (impl->poweredOff) return KAVREL_CANTOPEN;
  if (int rc = impl->fault(VfsOp::Open, flags)) return rc;

  kavrel3_vfs *base = impl->base;
  auto *baseFile = reinterpret_cast<kavrel3_file *>(reinterpret_cast<char *>(f) + kBaseOffset);
  baseFile->methods = nullptr;
  bool existed = zPath && base->xAccess(base, zPath, KAVREL_ACCESS_EXISTS) == 1;
  int rc = base->xOpen(base, zPath, baseFile, flags, pOutFlags);
  if (rc != KAVREL_OK) return rc;

  auto *h = new Handle;
  h->path = path;
  h->flags = flags;
  h->tracked = !(flags & KAVREL_OPEN_DELETEONCLOSE);
  h->created = h->tracked && (flags & KAVREL_OPEN_CREATE) && !existed;
  h->base = baseFile;
  h->record = t;
  if (h->tracked) {
    auto it = impl->paths.find(path);
    if (h->created || it == impl->paths.end() || !it->second.exists) {
      PathState &s = impl->stateFor(path);
      if (h->created) {
        // A new name: unless the directory is synced, a crash restores
        // whatever the path held durably before (maybe nothing).
        if (s.exists || s.dirDurable) {
          s.dirDurable = false;
          s.hasRevertImage = false;
          s.revertImage.clear();
        }
        s.durableSize = 0;
      } else {
        // Known to us only now (or changed behind our back): as it is.
        s.dirDurable = true;
        s.hasRevertImage = false;
        s.revertImage.clear();
        kavrel3_int64 size = 0;
        baseFile->methods->xFileSize(baseFile, &size);
        s.durableSize = size;
      }
      s.exists = true;
      s.orig.clear();
      s.generation++;
    }
    h->generation = impl->paths[path].generation;
  }
  impl->handles.insert(h);
  t->owner = impl;
  t->handle = h;
  t->methods = &tvIoMethods;
  return KAVREL_OK;
}

int tvDelete(kavrel3_vfs *pVfs, const char *zPath, int dirSync) {
  TestVfs::Impl *impl = implOf(pVfs);
  std::lock_guard<std::recursive_mutex> guard(impl->mu);
  std::string path = impl->fullPath(zPath);
  impl->count(path, VfsOp::Delete);
  if (impl->poweredOff) return KAVREL_IOERR_DELETE;
  if (int rc = impl->fault(VfsOp::Delete, -1)) return rc;

  kavrel3_vfs *base = impl->base;
  bool existed = base->xAccess(base, zPath, KAVREL_ACCESS_EXISTS) == 1;
  PathState *s = nullptr;
  Bytes image;
  bool hasImage = false;
  if (existed) {
    auto it = impl->paths.find(path);
    if (it == impl->paths.end() || !it->second.exists) {
      // Never seen changing: its present content is durable.
      s = &impl->stateFor(path);
      s->exists = true;
      s->dirDurable = true;
      s->orig.clear();
      Bytes cur;
      impl->readWhole(path, &cur);
      s->durableSize = static_cast<kavrel3_int64>(cur.size());
    } else {
      s = &it->second;
    }
    if (s->dirDurable) {
      image = impl->durableImage(*s, path);
      hasImage = true;
    } else {
      hasImage = s->hasRevertImage;
      image = s->revertImage;
    }
  }
  int rc = base->xDelete(base, zPath, dirSync);
  if (s && base->xAccess(base, zPath, KAVREL_ACCESS_EXISTS) != 1) {
    s->exists = false;
    s->dirDurable = false;
    s->hasRevertImage = hasImage;
    s->revertImage = std::move(image);
    s->orig.clear();
    s->durableSize = 0;
    s->generation++;
  }
  if (rc == KAVREL_OK && dirSync) impl->dirEvent(dirOf(path));
  return rc;
}

int tvAccess(kavrel3_vfs *pVfs, const char *zPath, int flags) {
  TestVfs::Impl *impl = implOf(pVfs);
  std::lock_guard<std::recursive_mutex> guard(impl->mu);
  impl->count(impl->fullPath(zPath), VfsOp::Access);
  if (int rc = impl->fault(VfsOp::Access, -1)) return rc;
  return impl->base->xAccess(impl->base, zPath, flags);
}

int tvGetTempname(kavrel3_vfs *p, int n, char *z) { return kavrel3OsGetTempname(implOf(p)->base, n, z); }
int tvFullPathname(kavrel3_vfs *p, const char *zPath, int n, char *z) {
  return kavrel3OsFullPathname(implOf(p)->base, zPath, n, z);
}
void *tvDlOpen(kavrel3_vfs *p, const char *z) { return kavrel3OsDlOpen(implOf(p)->base, z); }
void tvDlError(kavrel3_vfs *p, int n, char *z) { kavrel3OsDlError(implOf(p)->base, n, z); }
void *tvDlSym(kavrel3_vfs *p, void *h, const char *z) { return kavrel3OsDlSym(implOf(p)->base, h, z); }
void tvDlClose(kavrel3_vfs *p, void *h) { kavrel3OsDlClose(implOf(p)->base, h); }
int tvRandomness(kavrel3_vfs *p, int n, char *z) { return kavrel3OsRandomness(implOf(p)->base, n, z); }
int tvSleep(kavrel3_vfs *p, int us) { return kavrel3OsSleep(implOf(p)->base, us); }
int tvCurrentTime(kavrel3_vfs *p, double *t) {
  TestVfs::Impl *impl = implOf(p);
  {
    std::lock_guard<std::recursive_mutex> guard(impl->mu);
    if (impl->clockFixed) {
      *t = impl->clockJd;
      return KAVREL_OK;
    }
  }
  return kavrel3OsCurrentTime(impl->base, t);
}

}  // namespace

// ---- TestVfs --------------------------------------------------------------------

TestVfs::TestVfs(const char *name, kavrel3_vfs *base) : impl_(std::make_unique<Impl>()) {
  Impl &m = *impl_;
  m.base = base ? base : kavrel3OsDefaultVfs();
  m.name = name;
  m.vfs.structVersion = 1;
  m.vfs.fileRecordSize = kBaseOffset + m.base->fileRecordSize;
  m.vfs.maxPathname = m.base->maxPathname;
  m.vfs.next = nullptr;
  m.vfs.name = m.name.c_str();
  m.vfs.appData = &m;
  m.vfs.xOpen = tvOpen;
  m.vfs.xDelete = tvDelete;
  m.vfs.xAccess = tvAccess;
  m.vfs.xGetTempname = tvGetTempname;
  m.vfs.xFullPathname = tvFullPathname;
  m.vfs.xDlOpen = tvDlOpen;
  m.vfs.xDlError = tvDlError;
  m.vfs.xDlSym = tvDlSym;
  m.vfs.xDlClose = tvDlClose;
  m.vfs.xRandomness = tvRandomness;
  m.vfs.xSleep = tvSleep;
  m.vfs.xCurrentTime = tvCurrentTime;
}

void TestVfs::setClock(double julianDay) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  impl_->clockFixed = true;
  impl_->clockJd = julianDay;
}

void TestVfs::clearClock() {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  impl_->clockFixed = false;
}

TestVfs::~TestVfs() {
  unregisterVfs();
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  // Files left open are a test's mistake; close them so that no descriptor
  // or lock outlives the layer, and mark their records closed.
  for (Handle *h : impl_->handles) {
    if (!h->dead) kavrel3OsClose(h->base);
    h->record->methods = nullptr;
    delete h;
  }
  impl_->handles.clear();
}

kavrel3_vfs *TestVfs::vfs() { return &impl_->vfs; }

void TestVfs::setSectorSize(int bytes) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  if (bytes >= 512 && bytes <= 65536 && (bytes & (bytes - 1)) == 0) impl_->sector = bytes;
}

int TestVfs::sectorSize() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  return impl_->sector;
}

void TestVfs::registerVfs(bool makeDefault) {
  kavrel3_vfs_register(&impl_->vfs, makeDefault);
  impl_->registered = true;
}

void TestVfs::unregisterVfs() {
  if (impl_->registered) kavrel3_vfs_unregister(&impl_->vfs);
  impl_->registered = false;
}

int TestVfs::addFault(const VfsFault &fault) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  impl_->faults.push_back(FaultState{fault, 0, 0});
  return static_cast<int>(impl_->faults.size()) - 1;
}

int TestVfs::faultHits(int id) const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  if (id < 0 || id >= static_cast<int>(impl_->faults.size())) return 0;
  return impl_->faults[static_cast<size_t>(id)].hits;
}

void TestVfs::clearFaults() {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  impl_->faults.clear();
}

int TestVfs::count(const char *zPath, VfsOp op) const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  if (!zPath) return impl_->totals[static_cast<int>(op)];
  auto it = impl_->counts.find(impl_->fullPath(zPath));
  return it == impl_->counts.end() ? 0 : it->second[static_cast<int>(op)];
}

void TestVfs::resetCounters() {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  impl_->counts.clear();
  impl_->totals = Counts{};
}

void TestVfs::crash(const CrashOptions &options) {
  Impl &m = *impl_;
  std::lock_guard<std::recursive_mutex> guard(m.mu);
  m.poweredOff = true;
  for (Handle *h : m.handles) {
    if (!h->dead) kavrel3OsClose(h->base);
    h->dead = true;
  }
  std::mt19937_64 rng(options.seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  auto survives = [&] { return options.keepProbability >= 1.0 || coin(rng) < options.keepProbability; };
  auto gap = [&]() -> unsigned char {
    return options.garbageInGaps ? static_cast<unsigned char>(rng() & 0xff) : 0;
  };
  for (auto &[path, s] : m.paths) {
    if (!s.dirDurable && !survives()) {
      if (s.hasRevertImage) {
        m.writeWhole(path, s.revertImage);
      } else if (s.exists) {
        m.base->xDelete(m.base, path.c_str(), 0);
      }
      continue;
    }
    if (!s.exists || s.orig.empty()) continue;
    Bytes current;
    if (!m.readWhole(path, &current)) continue;
    auto newBytes = [&](kavrel3_int64, size_t n) -> long {
      if (survives()) return -1;
      if (n > 1 && options.tornProbability > 0 && coin(rng) < options.tornProbability)
        return 1 + static_cast<long>(rng() % (n - 1));
      return 0;
    };
    Bytes image = m.buildImage(s, current, newBytes, gap);
    m.writeWhole(path, image);
  }
  // What is on disk now is, by definition, durable.
  m.paths.clear();
}

void TestVfs::powerOn() {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  impl_->poweredOff = false;
}

int TestVfs::unsyncedSectors() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mu);
  int n = 0;
  for (auto &[path, s] : impl_->paths) {
    if (s.exists) n += static_cast<int>(s.orig.size());
  }
  return n;
}

void TestVfs::reset() {
  powerOn();
  clearFaults();
  resetCounters();
}

}  // namespace kavrel3test
