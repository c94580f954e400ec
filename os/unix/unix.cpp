// The built-in OS-interface implementation over POSIX (Linux), registered as
// "unix": files through pread/pwrite, byte-range locks through open-file-
// description locks so that they belong to the handle, not to the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/os.h"

namespace {

// The open-file record. Its layout is private: callers only reserve
// fileRecordSize bytes and read the methods pointer.
struct UnixFile {
  const kavrel3_io_methods *methods;  // unixIoMethods while open
  int fd;
  u8 lockLevel;  // KAVREL_LOCK_*
  // Directory of a file this handle created, kept open until the file's
  // first successful sync, which syncs it too: only then is the new name
  // itself durable. -1 when there is nothing to sync.
  int dirFd;
  // The device's physical block size, read once at open: a power cut may
  // tear or lose a whole block, so the pager journals every page sharing
  // one with a changed page.
  int sectorSize;
};

constexpr char zChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kTempRandomChars = 20;
constexpr const char kTempPrefix[] = "lervak_";
constexpr int kMaxSectorSize = 65536;

// ---- Small helpers ------------------------------------------------------------

// fsync that ignores the refusal some file systems give for directories.
bool syncDirectoryFd(int fd) {
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return errno == EINVAL;
  }
  return true;
}

// Opens the directory holding zPath (read-only, close-on-exec); -1 on failure.
int openParentDirectory(const char *zPath) {
  char zDir[PATH_MAX + 1];
  const char *zSlash = strrchr(zPath, '/');
  if (!zSlash) {
    strcpy(zDir, ".");
  } else if (zSlash == zPath) {
    strcpy(zDir, "/");
  } else {
    size_t n = static_cast<size_t>(zSlash - zPath);
    if (n > PATH_MAX) return -1;
    memcpy(zDir, zPath, n);
    zDir[n] = 0;
  }
  int fd;
  do {
    fd = open(zDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads a small decimal number from a sysfs file; -1 when there is none.
long readSysfsNumber(const char *zPath) {
  int fd;
  do {
    fd = open(zPath, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  char buf[32];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof(buf) - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char *end;
  errno = 0;
  long v = strtol(buf, &end, 10);
  if (errno != 0 || end == buf || (*end != 0 && *end != '\n')) return -1;
  return v;
}

// The physical block size of the block device holding the file (st_dev),
// as Linux tells it in sysfs: the device's own queue, or for a partition its
// disk's. Anything else (no block device behind the file system, as on
// tmpfs, or a value that is no power of two) gives the default; the result
// lies in 512..65536.
int deviceSectorSize(const struct stat &st) {
  const unsigned maj = major(st.st_dev), min = minor(st.st_dev);
  if (maj == 0) return KAVREL_DEFAULT_SECTOR_SIZE;  // anonymous: no device
  static const char *const kQueues[] = {"/sys/dev/block/%u:%u/queue/physical_block_size",
                                        "/sys/dev/block/%u:%u/../queue/physical_block_size"};
  for (const char *zFormat : kQueues) {
    char zPath[96];
    snprintf(zPath, sizeof(zPath), zFormat, maj, min);
    long v = readSysfsNumber(zPath);
    if (v <= 0) continue;
    if ((v & (v - 1)) != 0) return KAVREL_DEFAULT_SECTOR_SIZE;
    if (v < KAVREL_DEFAULT_SECTOR_SIZE) return KAVREL_DEFAULT_SECTOR_SIZE;
    return v > kMaxSectorSize ? kMaxSectorSize : static_cast<int>(v);
  }
  return KAVREL_DEFAULT_SECTOR_SIZE;
}

// Opens zPath with oflags, retrying on EINTR. With O_CREAT, *pCreated tells
// whether this call made the file (needed to know when the directory entry
// must be synced); a file that exists is opened as it is, unless mustCreate.
int openFile(const char *zPath, int oflags, bool mustCreate, bool *pCreated) {
  *pCreated = false;
  mode_t mode = mustCreate ? 0600 : 0644;
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd;
    if (oflags & O_CREAT) {
      do {
        fd = open(zPath, oflags | O_EXCL, mode);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        *pCreated = true;
        return fd;
      }
      if (errno != EEXIST || mustCreate) return -1;
    }
    do {
      fd = open(zPath, oflags & ~O_CREAT, 0644);
    } while (fd < 0 && errno == EINTR);
    // A file that vanished between the two calls is created on the next turn.
    if (fd >= 0 || !(oflags & O_CREAT) || errno != ENOENT) return fd;
  }
  return -1;
}

// One open-file-description lock request that never waits. type is
// F_RDLCK, F_WRLCK or F_UNLCK. True when granted.
bool setLock(int fd, short type, kavrel3_int64 start, kavrel3_int64 len) {
  struct flock lk;
  memset(&lk, 0, sizeof lk);  // F_OFD_* insist on l_pid == 0
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = static_cast<off_t>(start);
  lk.l_len = static_cast<off_t>(len);
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &lk);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Takes the pending byte, tried three times with a 1 ms pause. Readers take it
// shared (it only guards their entry, so two readers need not exclude each
// other); a writer on its way to EXCLUSIVE takes it exclusively.
bool lockPendingByte(int fd, short type) {
  for (int i = 0; i < 3; i++) {
    if (setLock(fd, type, LOCK_PENDING_BYTE, 1)) return true;
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

bool getReadLock(int fd) { return setLock(fd, F_RDLCK, LOCK_SHARED_FIRST, LOCK_SHARED_SIZE); }

// ---- File methods -------------------------------------------------------------

int unixClose(kavrel3_file *id) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  if (p->dirFd >= 0) {
    close(p->dirFd);
    p->dirFd = -1;
  }
  // No retry: on Linux the descriptor is gone even when close reports an
  // error, and a second close could hit a descriptor another thread opened.
  int rc = close(p->fd) == 0 || errno == EINTR ? KAVREL_OK : KAVREL_IOERR;
  p->fd = -1;
  p->lockLevel = KAVREL_LOCK_NONE;
  return rc;
}

int unixRead(kavrel3_file *id, void *pBuf, int amt, kavrel3_int64 offset) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  assert(amt >= 0);
  auto *z = static_cast<char *>(pBuf);
  int got = 0;
  while (got < amt) {
    ssize_t n = pread(p->fd, z + got, static_cast<size_t>(amt - got), static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return KAVREL_IOERR_READ;
    }
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got < amt) {
    memset(z + got, 0, static_cast<size_t>(amt - got));
    return KAVREL_IOERR_SHORT_READ;
  }
  return KAVREL_OK;
}

int unixWrite(kavrel3_file *id, const void *pBuf, int amt, kavrel3_int64 offset) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  assert(amt >= 0);
  auto *z = static_cast<const char *>(pBuf);
  int done = 0;
  while (done < amt) {
    ssize_t n = pwrite(p->fd, z + done, static_cast<size_t>(amt - done), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KAVREL_FULL;
    done += static_cast<int>(n);
  }
  return KAVREL_OK;
}

int unixTruncate(kavrel3_file *id, kavrel3_int64 size) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  int rc;
  do {
    rc = ftruncate(p->fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? KAVREL_OK : KAVREL_IOERR_TRUNCATE;
}

int unixSync(kavrel3_file *id, int flags) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  int rc;
  do {
    rc = (flags & KAVREL_SYNC_DATAONLY) ? fdatasync(p->fd) : fsync(p->fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return KAVREL_IOERR;
  if (p->dirFd >= 0) {
    // The content is safe now, but a crash could still lose the name that
    // leads to it until the directory is synced too.
    if (!syncDirectoryFd(p->dirFd)) return KAVREL_IOERR_DIR_FSYNC;
    close(p->dirFd);
    p->dirFd = -1;
  }
  return KAVREL_OK;
}

int unixFileSize(kavrel3_file *id, kavrel3_int64 *pSize) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  struct stat st;
  if (fstat(p->fd, &st) != 0) {
    *pSize = 0;
    return KAVREL_IOERR_FSTAT;
  }
  *pSize = st.st_size;
  return KAVREL_OK;
}

// Raises the lock to `level`; the algorithm and its consequences are in
// os/README.md (a failed EXCLUSIVE leaves PENDING, and so on).
int unixLock(kavrel3_file *id, int level) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  assert(level != KAVREL_LOCK_PENDING);
  if (p->lockLevel >= level) return KAVREL_OK;

  int newLevel = p->lockLevel;
  bool ok = true;
  bool gotPending = false;

  if (p->lockLevel == KAVREL_LOCK_NONE ||
      (level == KAVREL_LOCK_EXCLUSIVE && p->lockLevel == KAVREL_LOCK_RESERVED)) {
    short type = level == KAVREL_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    ok = gotPending = lockPendingByte(p->fd, type);
  }

  if (level == KAVREL_LOCK_SHARED && ok) {
    ok = getReadLock(p->fd);
    if (ok) newLevel = KAVREL_LOCK_SHARED;
  }

  if (level == KAVREL_LOCK_RESERVED && ok) {
    ok = setLock(p->fd, F_WRLCK, LOCK_RESERVED_BYTE, 1);
    if (ok) newLevel = KAVREL_LOCK_RESERVED;
  }

  if (level == KAVREL_LOCK_EXCLUSIVE && ok) {
    // The pending byte (when taken) is held on from here.
    newLevel = KAVREL_LOCK_PENDING;
    gotPending = false;
    // Converting the read lock in place either succeeds whole or leaves the
    // read lock untouched, so a refusal keeps the reader's lock without a
    // window in which it is dropped and must be taken again.
    ok = setLock(p->fd, F_WRLCK, LOCK_SHARED_FIRST, LOCK_SHARED_SIZE);
    if (ok) newLevel = KAVREL_LOCK_EXCLUSIVE;
  }

  if (gotPending && level == KAVREL_LOCK_SHARED) {
    setLock(p->fd, F_UNLCK, LOCK_PENDING_BYTE, 1);
  }

  p->lockLevel = static_cast<u8>(newLevel);
  return ok ? KAVREL_OK : KAVREL_BUSY;
}

int unixUnlock(kavrel3_file *id, int level) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  assert(level == KAVREL_LOCK_NONE || level == KAVREL_LOCK_SHARED);
  int current = p->lockLevel;
  int rc = KAVREL_OK;
  if (current >= KAVREL_LOCK_EXCLUSIVE && level == KAVREL_LOCK_SHARED) {
    // Downgrading in place cannot conflict with anyone.
    if (!getReadLock(p->fd)) rc = KAVREL_IOERR_UNLOCK;
  }
  if (current >= KAVREL_LOCK_RESERVED) setLock(p->fd, F_UNLCK, LOCK_RESERVED_BYTE, 1);
  if (level == KAVREL_LOCK_NONE && current >= KAVREL_LOCK_SHARED) {
    setLock(p->fd, F_UNLCK, LOCK_SHARED_FIRST, LOCK_SHARED_SIZE);
  }
  if (current >= KAVREL_LOCK_PENDING) setLock(p->fd, F_UNLCK, LOCK_PENDING_BYTE, 1);
  p->lockLevel = static_cast<u8>(level < current ? level : current);
  return rc;
}

int unixCheckReservedLock(kavrel3_file *id) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  if (p->lockLevel >= KAVREL_LOCK_RESERVED) return 1;
  // Asking instead of locking and unlocking leaves no trace, and an
  // open-file-description query ignores this handle's own locks.
  struct flock lk;
  memset(&lk, 0, sizeof lk);
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = LOCK_RESERVED_BYTE;
  lk.l_len = 1;
  if (fcntl(p->fd, F_OFD_GETLK, &lk) != 0) return 0;
  return lk.l_type != F_UNLCK;
}

int unixFileControl(kavrel3_file *id, int op, void *pArg) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  if (op == KAVREL_FCNTL_LOCKSTATE) {
    *static_cast<int *>(pArg) = p->lockLevel;
    return KAVREL_OK;
  }
  return KAVREL_ERROR;
}

int unixSectorSize(kavrel3_file *id) { return reinterpret_cast<UnixFile *>(id)->sectorSize; }

int unixDeviceCharacteristics(kavrel3_file *) { return 0; }

constexpr kavrel3_io_methods unixIoMethods = {
    1,
    unixClose,
    unixRead,
    unixWrite,
    unixTruncate,
    unixSync,
    unixFileSize,
    unixLock,
    unixUnlock,
    unixCheckReservedLock,
    unixFileControl,
    unixSectorSize,
    unixDeviceCharacteristics,
};

// ---- Implementation methods ---------------------------------------------------

int unixOpen(kavrel3_vfs *pVfs, const char *zPath, kavrel3_file *id, int flags, int *pOutFlags) {
  auto *p = reinterpret_cast<UnixFile *>(id);
  p->methods = nullptr;
  if (!zPath || !zPath[0]) return KAVREL_CANTOPEN;

  int oflags = O_CLOEXEC | O_NOCTTY | ((flags & KAVREL_OPEN_READWRITE) ? O_RDWR : O_RDONLY);
  if (flags & KAVREL_OPEN_CREATE) oflags |= O_CREAT;
  // A temporary file must be ours alone: never one that someone placed (or
  // linked) under the name beforehand.
  bool mustCreate = (flags & KAVREL_OPEN_DELETEONCLOSE) && (flags & KAVREL_OPEN_CREATE);
  bool created = false;
  int fd = openFile(zPath, oflags, mustCreate, &created);
  if (fd < 0) {
    if (flags & KAVREL_OPEN_READWRITE) {
      return unixOpen(pVfs, zPath, id, (flags & ~KAVREL_OPEN_READWRITE) | KAVREL_OPEN_READONLY, pOutFlags);
    }
    return KAVREL_CANTOPEN;
  }
  // A directory opens read-only on Linux but is no file to us.
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return KAVREL_CANTOPEN;
  }

  p->fd = fd;
  p->lockLevel = KAVREL_LOCK_NONE;
  p->dirFd = -1;
  p->sectorSize = deviceSectorSize(st);
  if (flags & KAVREL_OPEN_DELETEONCLOSE) {
    // The descriptor keeps the content alive until it is closed; nothing can
    // leave the file behind, not even a crash.
    unlink(zPath);
  } else if (created) {
    p->dirFd = openParentDirectory(zPath);
  }
  if (pOutFlags) {
    *pOutFlags = (flags & KAVREL_OPEN_READWRITE) ? KAVREL_OPEN_READWRITE : KAVREL_OPEN_READONLY;
  }
  p->methods = &unixIoMethods;
  return KAVREL_OK;
}

int unixDelete(kavrel3_vfs *, const char *zPath, int dirSync) {
  if (unlink(zPath) != 0) {
    // A file that was not there counts as deleted, and left nothing to sync.
    return errno == ENOENT ? KAVREL_OK : KAVREL_IOERR_DELETE;
  }
  if (dirSync) {
    int fd = openParentDirectory(zPath);
    if (fd < 0) return KAVREL_IOERR_DIR_FSYNC;
    bool ok = syncDirectoryFd(fd);
    close(fd);
    if (!ok) return KAVREL_IOERR_DIR_FSYNC;
  }
  return KAVREL_OK;
}

int unixAccess(kavrel3_vfs *, const char *zPath, int flags) {
  int mode;
  switch (flags) {
    case KAVREL_ACCESS_READWRITE:
      mode = R_OK | W_OK;
      break;
    case KAVREL_ACCESS_READ:
      mode = R_OK;
      break;
    default:
      mode = F_OK;
      break;
  }
  return access(zPath, mode) == 0 ? 1 : 0;
}

int unixGetTempname(kavrel3_vfs *, int nBuf, char *zBuf) {
  const char *zDir = kavrel3_temp_directory;
  if (!zDir || !zDir[0]) zDir = getenv("TMPDIR");
  if (!zDir || !zDir[0]) zDir = "/tmp";
  size_t nDir = strlen(zDir);
  while (nDir > 0 && zDir[nDir - 1] == '/') nDir--;

  // The directory, "/" and the prefix must fit in nBuf - 30 bytes with a
  // terminator. A name cut short would point into some other directory, so a
  // directory that does not fit is refused rather than truncated.
  size_t nPrefix = nDir + 1 + strlen(kTempPrefix);
  if (nBuf < 31 || nPrefix + 1 > static_cast<size_t>(nBuf - 30)) {
    if (nBuf > 0) zBuf[0] = 0;
    return KAVREL_CANTOPEN;
  }
  memcpy(zBuf, zDir, nDir);
  zBuf[nDir] = '/';
  memcpy(zBuf + nDir + 1, kTempPrefix, strlen(kTempPrefix));

  unsigned char aRand[kTempRandomChars];
  kavrel3_randomness(kTempRandomChars, aRand);
  for (int i = 0; i < kTempRandomChars; i++) {
    zBuf[nPrefix + i] = zChars[aRand[i] % (sizeof(zChars) - 1)];
  }
  zBuf[nPrefix + kTempRandomChars] = 0;
  return KAVREL_OK;
}

// Appends the components of zPath to the absolute path held in zOut (length
// *pn, no trailing '/' except for the root), resolving "." and ".." by name.
// False when the result would not fit in nOut bytes with its terminator.
bool appendComponents(char *zOut, size_t *pn, size_t nOut, const char *zPath) {
  size_t n = *pn;
  const char *z = zPath;
  while (*z) {
    while (*z == '/') z++;
    if (!*z) break;
    const char *zEnd = z;
    while (*zEnd && *zEnd != '/') zEnd++;
    size_t len = static_cast<size_t>(zEnd - z);
    if (len == 1 && z[0] == '.') {
      // stays
    } else if (len == 2 && z[0] == '.' && z[1] == '.') {
      while (n > 1 && zOut[n - 1] != '/') n--;
      if (n > 1) n--;  // drop the separator too, but keep the root
    } else {
      size_t need = n + (n > 1 ? 1 : 0) + len;
      if (need + 1 > nOut) return false;
      if (n > 1) zOut[n++] = '/';
      memcpy(zOut + n, z, len);
      n += len;
    }
    z = zEnd;
  }
  zOut[n] = 0;
  *pn = n;
  return true;
}

int unixFullPathname(kavrel3_vfs *pVfs, const char *zPath, int nOut, char *zOut) {
  // One byte of the caller's buffer stays for the terminator; a cut path
  // would name another file, so a path that does not fit is refused.
  size_t nMax = static_cast<size_t>(nOut < pVfs->maxPathname + 1 ? nOut : pVfs->maxPathname + 1);
  if (nMax < 2) return KAVREL_CANTOPEN;
  char *zWork = static_cast<char *>(kavrel3_malloc(static_cast<int>(nMax)));
  if (!zWork) return KAVREL_NOMEM;
  int rc = KAVREL_OK;
  size_t n = 1;
  zWork[0] = '/';
  zWork[1] = 0;
  if (zPath[0] != '/') {
    char *zCwd = static_cast<char *>(kavrel3_malloc(PATH_MAX + 1));
    if (!zCwd) {
      kavrel3_free(zWork);
      return KAVREL_NOMEM;
    }
    if (!getcwd(zCwd, PATH_MAX + 1)) {
      rc = KAVREL_CANTOPEN;
    } else if (!appendComponents(zWork, &n, nMax, zCwd)) {
      rc = KAVREL_CANTOPEN;
    }
    kavrel3_free(zCwd);
  }
  if (rc == KAVREL_OK && !appendComponents(zWork, &n, nMax, zPath)) rc = KAVREL_CANTOPEN;
  if (rc == KAVREL_OK) {
    memcpy(zOut, zWork, n + 1);
  } else if (nOut > 0) {
    zOut[0] = 0;
  }
  kavrel3_free(zWork);
  return rc;
}

void *unixDlOpen(kavrel3_vfs *, const char *zPath) { return dlopen(zPath, RTLD_NOW | RTLD_LOCAL); }

void unixDlError(kavrel3_vfs *, int nByte, char *zBuf) {
  if (nByte <= 0) return;
  const char *zErr = dlerror();
  if (!zErr) zErr = "no error";
  size_t n = strlen(zErr);
  if (n > static_cast<size_t>(nByte - 1)) n = static_cast<size_t>(nByte - 1);
  memcpy(zBuf, zErr, n);
  zBuf[n] = 0;
}

void *unixDlSym(kavrel3_vfs *, void *pHandle, const char *zSymbol) { return dlsym(pHandle, zSymbol); }

void unixDlClose(kavrel3_vfs *, void *pHandle) { dlclose(pHandle); }

int unixRandomness(kavrel3_vfs *, int nByte, char *zBuf) {
  int got = 0;
  while (got < nByte) {
    ssize_t n = getrandom(zBuf + got, static_cast<size_t>(nByte - got), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<int>(n);
  }
  if (got < nByte) {
    // Kernels without getrandom: fall back on the device.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < nByte) {
        ssize_t n = read(fd, zBuf + got, static_cast<size_t>(nByte - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<int>(n);
      }
      close(fd);
    }
  }
  return got;
}

int unixSleep(kavrel3_vfs *, int nMicro) {
  long long ms = nMicro > 0 ? (static_cast<long long>(nMicro) + 999) / 1000 : 0;
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  long long slept = ms * 1000;
  return slept > INT_MAX ? INT_MAX : static_cast<int>(slept);
}

int unixCurrentTime(kavrel3_vfs *, double *pTime) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return KAVREL_ERROR;
  // 2440587.5 is the Julian day number of 1970-01-01 00:00 UTC.
  *pTime = (static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9) / 86400.0 + 2440587.5;
  return KAVREL_OK;
}

kavrel3_vfs unixVfs = {
    1,
    static_cast<int>(sizeof(UnixFile)),
    PATH_MAX,
    nullptr,
    "unix",
    nullptr,
    unixOpen,
    unixDelete,
    unixAccess,
    unixGetTempname,
    unixFullPathname,
    unixDlOpen,
    unixDlError,
    unixDlSym,
    unixDlClose,
    unixRandomness,
    unixSleep,
    unixCurrentTime,
};

}  // namespace

kavrel3_vfs *kavrel3OsDefaultVfs(void) { return &unixVfs; }
