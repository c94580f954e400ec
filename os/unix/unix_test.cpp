// Tests of the built-in "unix" implementation: files, the lock protocol
// between handles of one process and of two processes, names, paths,
// libraries, randomness, sleep and clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "os/os.h"

namespace {

// These tests drive the default VFS through the kavrel3Os* wrappers and check the results against
// the real file system. Tests that need files work in a TempDir of their own and hold handles as
// FilePtr, declared after the directory, so handles are closed before the directory is removed.
// The lock tests pit a fixture handle against Peer objects, which forward the same calls either to
// a second handle here or over pipes to a forked child. The later tests change process-wide state
// such as TMPDIR and restore it, or call the VFS without opening a file.
kavrel3_vfs *unixVfs() { return kavrel3OsDefaultVfs(); }

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kavrel_os_XXXXXX";
    const char *z = mkdtemp(tmpl);
    EXPECT_NE(z, nullptr);
    path_ = z ? z : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const char *name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// An open file of the built-in implementation, closed and freed on scope exit.
struct FileCloser {
  // unique_ptr skips its deleter for a null pointer, so a FilePtr left empty by a failed open
  // closes nothing.
  void operator()(kavrel3_file *f) const { kavrel3OsCloseFree(f); }
};
using FilePtr = std::unique_ptr<kavrel3_file, FileCloser>;

// Ownership of the opened file passes to the returned FilePtr. A failed open gives an empty one,
// which callers test before use; pRc and pOut may be null when the result code or the granted
// flags are of no interest.
FilePtr openFile(const std::string &path, int flags, int *pRc = nullptr, int *pOut = nullptr) {
  kavrel3_file *f = nullptr;
  int rc = kavrel3OsOpenMalloc(unixVfs(), path.c_str(), &f, flags, pOut);
  if (pRc) *pRc = rc;
  return FilePtr(f);
}

constexpr int kRwCreate = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB;

int lockState(kavrel3_file *f) {
  // The level starts at -1, so a control call that reports success without storing anything is
  // still visible in the returned value.
  int level = -1;
  EXPECT_EQ(kavrel3OsFileControl(f, KAVREL_FCNTL_LOCKSTATE, &level), KAVREL_OK);
  return level;
}

// ---- Files ------------------------------------------------------------------

TEST(UnixFile, ShortReadZeroFillsTheRest) {
  TempDir dir;
  FilePtr f = openFile(dir.file("db"), kRwCreate);
  ASSERT_TRUE(f);
  std::vector<unsigned char> data(100, 0xAB);
  ASSERT_EQ(kavrel3OsWrite(f.get(), data.data(), 100, 0), KAVREL_OK);
  // The buffer is filled with 0xFF first, so the zeros found at 100..1023 must have been written
  // by the read itself and are not left over from initialisation.
  std::vector<unsigned char> buf(1024, 0xFF);
  EXPECT_EQ(kavrel3OsRead(f.get(), buf.data(), 1024, 0), KAVREL_IOERR_SHORT_READ);
  for (int i = 0; i < 100; i++) ASSERT_EQ(buf[i], 0xAB) << i;
  for (int i = 100; i < 1024; i++) ASSERT_EQ(buf[i], 0) << i;
  // Entirely beyond the end: all zero, same code.
  std::fill(buf.begin(), buf.end(), 0xFF);
  EXPECT_EQ(kavrel3OsRead(f.get(), buf.data(), 512, 4096), KAVREL_IOERR_SHORT_READ);
  for (int i = 0; i < 512; i++) ASSERT_EQ(buf[i], 0) << i;
}

TEST(UnixFile, SixtyFourBitOffsetsSizeAndTruncate) {
  TempDir dir;
  FilePtr f = openFile(dir.file("db"), kRwCreate);
  ASSERT_TRUE(f);
  const kavrel3_int64 far = 5000000000LL;  // beyond 32 bits; sparse on disk
  // An offset cut to 32 bits would be 5000000000 - 4294967296 = 705032704, and the size check
  // below would then see 705032708 in place of 5000000004.
  ASSERT_EQ(kavrel3OsWrite(f.get(), "tail", 4, far), KAVREL_OK);
  kavrel3_int64 size = 0;
  ASSERT_EQ(kavrel3OsFileSize(f.get(), &size), KAVREL_OK);
  EXPECT_EQ(size, far + 4);
  char buf[4];
  ASSERT_EQ(kavrel3OsRead(f.get(), buf, 4, far), KAVREL_OK);
  EXPECT_EQ(std::memcmp(buf, "tail", 4), 0);

  ASSERT_EQ(kavrel3OsTruncate(f.get(), 100), KAVREL_OK);
  ASSERT_EQ(kavrel3OsFileSize(f.get(), &size), KAVREL_OK);
  EXPECT_EQ(size, 100);
  // Truncate also works upwards: the file has 100 bytes at this point and is extended to 8192.
  ASSERT_EQ(kavrel3OsTruncate(f.get(), 8192), KAVREL_OK);
  ASSERT_EQ(kavrel3OsFileSize(f.get(), &size), KAVREL_OK);
  EXPECT_EQ(size, 8192);
  ASSERT_EQ(kavrel3OsSync(f.get(), KAVREL_SYNC_NORMAL), KAVREL_OK);
  ASSERT_EQ(kavrel3OsSync(f.get(), KAVREL_SYNC_FULL | KAVREL_SYNC_DATAONLY), KAVREL_OK);
}

TEST(UnixFile, FileControlSectorSizeAndCharacteristics) {
  TempDir dir;
  FilePtr f = openFile(dir.file("db"), kRwCreate);
  ASSERT_TRUE(f);
  EXPECT_EQ(lockState(f.get()), KAVREL_LOCK_NONE);
  int dummy = 0;
  EXPECT_EQ(kavrel3OsFileControl(f.get(), 99, &dummy), KAVREL_ERROR);
  EXPECT_EQ(kavrel3OsDeviceCharacteristics(f.get()), 0);
}

// The sector size is the physical block size of the disk under the file
// (here: whatever the test machine's temporary directory sits on), bounded
// to 512..65536; file systems without a block device give 512.
TEST(UnixFile, SectorSizeIsTheDevicePhysicalBlock) {
  TempDir dir;
  FilePtr f = openFile(dir.file("db"), kRwCreate);
  ASSERT_TRUE(f);
  const int sector = kavrel3OsSectorSize(f.get());
  EXPECT_GE(sector, 512);
  EXPECT_LE(sector, 65536);
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 3000 & 2999 is
  // 2992.
  EXPECT_EQ(sector & (sector - 1), 0) << sector;

  struct stat st;
  ASSERT_EQ(stat(dir.file("db").c_str(), &st), 0);
  long device = -1;
  // In sysfs a whole disk has its own queue directory, but a partition has none. Its device link
  // leads to a directory inside that of the disk, so "../queue" finds the values of the parent.
  for (const char *queue : {"queue", "../queue"}) {
    std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                     std::to_string(minor(st.st_dev)) + "/" + queue + "/physical_block_size");
    if (in >> device) break;
  }
  // Major number 0 marks a file system without a block device of its own, such as tmpfs. A device
  // value of 0 or below means that neither sysfs file gave a usable number.
  if (major(st.st_dev) == 0 || device <= 0) {
    EXPECT_EQ(sector, 512);
  } else {
    // The bounds carry the L suffix because std::clamp needs all three arguments to have one type.
    // A 4096-byte block is expected unchanged, a 131072-byte one as 65536.
    EXPECT_EQ(sector, std::clamp(device, 512L, 65536L));
  }
}

TEST(UnixOpen, MissingFileWithoutCreateCannotOpen) {
  TempDir dir;
  // The pointer starts out non-null so that the null check below proves the failed open cleared
  // it. It is a raw pointer because a FilePtr would try to close this dummy value.
  kavrel3_file *f = reinterpret_cast<kavrel3_file *>(1);
  EXPECT_EQ(kavrel3OsOpenMalloc(unixVfs(), dir.file("absent").c_str(), &f, KAVREL_OPEN_READWRITE, nullptr),
            KAVREL_CANTOPEN);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(kavrel3OsAccess(unixVfs(), dir.file("absent").c_str(), KAVREL_ACCESS_EXISTS), 0);
}

TEST(UnixOpen, DirectoryIsNoFile) {
  TempDir dir;
  int rc = 0;
  FilePtr f = openFile(dir.path(), KAVREL_OPEN_READWRITE, &rc);
  EXPECT_FALSE(f);
  EXPECT_EQ(rc, KAVREL_CANTOPEN);
}

TEST(UnixOpen, CreateReportsReadWrite) {
  TempDir dir;
  int out = 0;
  FilePtr f = openFile(dir.file("db"), kRwCreate, nullptr, &out);
  ASSERT_TRUE(f);
  // The output flags carry just the access mode granted; the CREATE and MAIN_DB bits passed in do
  // not come back.
  EXPECT_EQ(out, KAVREL_OPEN_READWRITE);
  // Access answers with 1 or 0, not with a KAVREL_ result code.
  EXPECT_EQ(kavrel3OsAccess(unixVfs(), dir.file("db").c_str(), KAVREL_ACCESS_EXISTS), 1);
  EXPECT_EQ(kavrel3OsAccess(unixVfs(), dir.file("db").c_str(), KAVREL_ACCESS_READ), 1);
  EXPECT_EQ(kavrel3OsAccess(unixVfs(), dir.file("db").c_str(), KAVREL_ACCESS_READWRITE), 1);
}

TEST(UnixOpen, DeleteOnCloseLeavesNoName) {
  TempDir dir;
  std::string path = dir.file("tmp");
  FilePtr f = openFile(path, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_DELETEONCLOSE |
                                 KAVREL_OPEN_EXCLUSIVE | KAVREL_OPEN_TEMP_DB);
  ASSERT_TRUE(f);
  // The name is already gone while the handle is open. Unix keeps an unlinked file's data until
  // its last descriptor is closed, which is why the write and read below still work.
  EXPECT_EQ(kavrel3OsAccess(unixVfs(), path.c_str(), KAVREL_ACCESS_EXISTS), 0);
  ASSERT_EQ(kavrel3OsWrite(f.get(), "abc", 3, 0), KAVREL_OK);
  char buf[3];
  ASSERT_EQ(kavrel3OsRead(f.get(), buf, 3, 0), KAVREL_OK);
  EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
}

TEST(UnixOpen, TemporaryFileNeverReusesAnExistingName) {
  TempDir dir;
  std::string path = dir.file("planted");
  FilePtr planted = openFile(path, kRwCreate);
  ASSERT_TRUE(planted);
  int rc = 0;
  // KAVREL_OPEN_EXCLUSIVE is left out on purpose here: CREATE together with DELETEONCLOSE must
  // refuse an existing name even so. Opening it would unlink a file that belongs to someone else,
  // hence the final check that the planted file survives.
  FilePtr f = openFile(path, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_DELETEONCLOSE, &rc);
  EXPECT_FALSE(f);
  EXPECT_EQ(rc, KAVREL_CANTOPEN);
  EXPECT_EQ(kavrel3OsAccess(unixVfs(), path.c_str(), KAVREL_ACCESS_EXISTS), 1);
}

// Permission bits do not stop root, so the check runs in a child that gives
// up root first (when the test runs as root), or in this process otherwise.
TEST(UnixOpen, ReadWriteOpenOfReadOnlyFileFallsBackToReadOnly) {
  TempDir dir;
  // mkdtemp creates the directory with mode 0700, which would keep the unprivileged child from
  // reaching the file at all.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string path = dir.file("ro");
  {
    // The inner scope closes this writable handle before the mode changes, so the check has to
    // open the file afresh.
    FilePtr f = openFile(path, kRwCreate);
    ASSERT_TRUE(f);
    ASSERT_EQ(kavrel3OsWrite(f.get(), "data", 4, 0), KAVREL_OK);
  }
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);

  // Exit codes: 0 pass, 1..6 which check failed, 77 could not drop root.
  auto check = [&]() -> int {
    // Failures are reported as return values instead of gtest assertions, because an assertion
    // that fails in the forked child would not be recorded in the parent.
    int out = 0, rc = 0;
    FilePtr f = openFile(path, KAVREL_OPEN_READWRITE | KAVREL_OPEN_MAIN_DB, &rc, &out);
    if (rc != KAVREL_OK || !f) return 1;
    if (out != KAVREL_OPEN_READONLY) return 2;
    char buf[4];
    if (kavrel3OsRead(f.get(), buf, 4, 0) != KAVREL_OK || std::memcmp(buf, "data", 4) != 0) return 3;
    // The handle really is read-only: a write does not complete.
    if (kavrel3OsWrite(f.get(), "xxxx", 4, 0) != KAVREL_FULL) return 4;
    if (kavrel3OsAccess(unixVfs(), path.c_str(), KAVREL_ACCESS_READWRITE) != 0) return 5;
    if (kavrel3OsAccess(unixVfs(), path.c_str(), KAVREL_ACCESS_READ) != 1) return 6;
    return 0;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to go first: once setuid has given up root, the process may no longer change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    // _exit ends the child without unwinding the test. A normal return would run the TempDir
    // destructor in the child and carry on with the remaining tests there.
    _exit(check());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UnixDelete, MissingFileCountsAsDeleted) {
  TempDir dir;
  std::string path = dir.file("j");
  { ASSERT_TRUE(openFile(path, kRwCreate)); }
  EXPECT_EQ(kavrel3OsDelete(unixVfs(), path.c_str(), 1), KAVREL_OK);
  EXPECT_EQ(kavrel3OsAccess(unixVfs(), path.c_str(), KAVREL_ACCESS_EXISTS), 0);
  EXPECT_EQ(kavrel3OsDelete(unixVfs(), path.c_str(), 0), KAVREL_OK);
  // A missing parent directory counts as deleted too, not just a missing last component.
  EXPECT_EQ(kavrel3OsDelete(unixVfs(), (dir.path() + "/nodir/j").c_str(), 1), KAVREL_OK);
}

TEST(UnixDelete, UndeletableFileReportsDeleteError) {
  TempDir dir;
  // A non-empty directory cannot be unlinked, not even by root.
  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  { ASSERT_TRUE(openFile(sub + "/x", kRwCreate)); }
  EXPECT_EQ(kavrel3OsDelete(unixVfs(), sub.c_str(), 0), KAVREL_IOERR_DELETE);
}

// ---- Locks --------------------------------------------------------------------

// A handle on the database file, either in this process or in a forked child
// that runs each call it is sent, so that every scenario below runs once
// between two handles of one process and once between two processes.
class Peer {
 public:
  // Tests own peers through std::unique_ptr<Peer> and reset them in mid-test to close the handle,
  // so the derived destructor must run through the base pointer.
  virtual ~Peer() = default;
  virtual int lock(int level) = 0;
  virtual int unlock(int level) = 0;
  virtual int checkReserved() = 0;
  virtual int level() = 0;
};

// Covers conflicts between two handles of one process. POSIX record locks alone never report
// these, since a process does not conflict with itself.
class LocalPeer : public Peer {
 public:
  explicit LocalPeer(const std::string &path) : f_(openFile(path, kRwCreate)) { EXPECT_TRUE(f_); }
  int lock(int level) override { return kavrel3OsLock(f_.get(), level); }
  int unlock(int level) override { return kavrel3OsUnlock(f_.get(), level); }
  int checkReserved() override { return kavrel3OsCheckReservedLock(f_.get()); }
  int level() override { return lockState(f_.get()); }

 private:
  FilePtr f_;
};

// Works in strict request and reply: the parent writes two ints, operation and argument, and
// blocks until the child returns one int. Calls therefore take effect in the order the test makes
// them, with no need for sleeps.
class ChildPeer : public Peer {
 public:
  explicit ChildPeer(const std::string &path) {
    int toChild[2], toParent[2];
    EXPECT_EQ(pipe(toChild), 0);
    EXPECT_EQ(pipe(toParent), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child must close its copy of the write end, or its own read would never see end of
      // file. The parent drops its copy of the reply pipe's write end likewise, so a read from a
      // dead child returns 0 instead of blocking.
      close(toChild[1]);
      close(toParent[0]);
      serve(path, toChild[0], toParent[1]);
      // Leaving here with _exit keeps the child from returning into the fixture, whose destructors
      // would delete the directory the parent is still using.
      _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    out_ = toChild[1];
    in_ = toParent[0];
  }
  // The quit message is needed because a child forked later inherits out_, so closing it here need
  // not produce end of file. The reply to kQuit arrives before the child closes its handle;
  // waitpid is what guarantees that the child's locks are gone when this destructor returns.
  ~ChildPeer() override {
    call(kQuit, 0);
    close(out_);
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int lock(int level) override { return call(kLock, level); }
  int unlock(int level) override { return call(kUnlock, level); }
  int checkReserved() override { return call(kCheck, 0); }
  int level() override { return call(kLevel, 0); }

 private:
  enum : int { kQuit, kLock, kUnlock, kCheck, kLevel };

  // Runs in the child, which opens its own handle after the fork. If that open fails the loop
  // still answers, with -1 for each request, so the parent sees wrong results and does not hang.
  // The loop ends on kQuit, end of file or a failed transfer.
  static void serve(const std::string &path, int in, int out) {
    kavrel3_file *f = nullptr;
    int rc = kavrel3OsOpenMalloc(kavrel3OsDefaultVfs(), path.c_str(), &f, kRwCreate, nullptr);
    int msg[2];
    while (read(in, msg, sizeof msg) == sizeof msg) {
      int result = -1;
      if (rc == KAVREL_OK) {
        switch (msg[0]) {
          case kLock: result = kavrel3OsLock(f, msg[1]); break;
          case kUnlock: result = kavrel3OsUnlock(f, msg[1]); break;
          case kCheck: result = kavrel3OsCheckReservedLock(f); break;
          // lockState is not used here because its EXPECT would fail unnoticed inside the child; a
          // failed control call leaves -1 as the answer.
          case kLevel: kavrel3OsFileControl(f, KAVREL_FCNTL_LOCKSTATE, &result); break;
          default: break;
        }
      }
      if (write(out, &result, sizeof result) != sizeof result) break;
      if (msg[0] == kQuit) break;
    }
    if (f) kavrel3OsCloseFree(f);
  }

  // Returns the child's answer, or -2 when the pipe fails, which keeps a broken connection apart
  // from the -1 the child sends itself.
  int call(int op, int arg) {
    int msg[2] = {op, arg};
    int result = -2;
    if (write(out_, msg, sizeof msg) != sizeof msg) return -2;
    if (read(in_, &result, sizeof result) != sizeof result) return -2;
    return result;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

enum class PeerKind { SameProcess, OtherProcess };

class LockTest : public ::testing::TestWithParam<PeerKind> {
 protected:
  void SetUp() override {
    path_ = dir_.file("db");
    a_ = openFile(path_, kRwCreate);
    ASSERT_TRUE(a_);
    // The rest of the array is zero, so the first 8 bytes are the seven letters and a terminator,
    // just what aCanRead compares.
    char page[512] = "content";
    ASSERT_EQ(kavrel3OsWrite(a_.get(), page, sizeof page, 0), KAVREL_OK);
  }
  // Each call makes a new independent peer, so one test can hold several. In the two-process case
  // each of them is a separate child.
  std::unique_ptr<Peer> peer() {
    if (GetParam() == PeerKind::SameProcess) return std::make_unique<LocalPeer>(path_);
    return std::make_unique<ChildPeer>(path_);
  }
  kavrel3_file *a() { return a_.get(); }
  bool aCanRead() {
    char buf[8];
    return kavrel3OsRead(a(), buf, 8, 0) == KAVREL_OK && std::memcmp(buf, "content", 8) == 0;
  }

  // Members are destroyed in reverse order, so a_ is closed before dir_ removes the files; keep a_
  // below dir_.
  TempDir dir_;
  std::string path_;
  FilePtr a_;
};

TEST_P(LockTest, SharedBesideShared) {
  auto b = peer();
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(b->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(b->level(), KAVREL_LOCK_SHARED);
  EXPECT_EQ(kavrel3OsCheckReservedLock(a()), 0);
  EXPECT_EQ(b->checkReserved(), 0);
  // Asking again for a level already held changes nothing.
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(lockState(a()), KAVREL_LOCK_SHARED);
}

TEST_P(LockTest, SecondReservedIsRefusedButReadersStillEnter) {
  auto b = peer();
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_RESERVED), KAVREL_OK);
  // The check reports a reserved lock whoever holds it, so the holder itself gets 1 as well.
  EXPECT_EQ(kavrel3OsCheckReservedLock(a()), 1);
  EXPECT_EQ(b->checkReserved(), 1);
  EXPECT_EQ(b->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(b->lock(KAVREL_LOCK_RESERVED), KAVREL_BUSY);
  // A refused upgrade costs nothing: B keeps the read lock it had before asking.
  EXPECT_EQ(b->level(), KAVREL_LOCK_SHARED);
  // Once the writer steps back, the reserved byte is free for the other.
  ASSERT_EQ(kavrel3OsUnlock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(b->checkReserved(), 0);
  EXPECT_EQ(b->lock(KAVREL_LOCK_RESERVED), KAVREL_OK);
  EXPECT_EQ(kavrel3OsCheckReservedLock(a()), 1);
}

TEST_P(LockTest, PendingKeepsNewReadersOutUntilExclusiveIsGranted) {
  auto reader = peer();
  auto latecomer = peer();
  ASSERT_EQ(reader->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_RESERVED), KAVREL_OK);

  // Coming from RESERVED, the request first secures PENDING and then fails on the reader's lock. A
  // stays at PENDING instead of falling back, which shuts out new readers while existing ones
  // drain, so the repeated request below can succeed.
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_EXCLUSIVE), KAVREL_BUSY);
  EXPECT_EQ(lockState(a()), KAVREL_LOCK_PENDING);
  EXPECT_EQ(latecomer->lock(KAVREL_LOCK_SHARED), KAVREL_BUSY);
  EXPECT_EQ(latecomer->level(), KAVREL_LOCK_NONE);
  EXPECT_TRUE(aCanRead());

  ASSERT_EQ(reader->unlock(KAVREL_LOCK_NONE), KAVREL_OK);
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_EXCLUSIVE), KAVREL_OK);
  EXPECT_EQ(lockState(a()), KAVREL_LOCK_EXCLUSIVE);
  EXPECT_EQ(latecomer->lock(KAVREL_LOCK_SHARED), KAVREL_BUSY);
  // Levels above RESERVED also count as reserved for the check.
  EXPECT_EQ(latecomer->checkReserved(), 1);

  ASSERT_EQ(kavrel3OsUnlock(a(), KAVREL_LOCK_NONE), KAVREL_OK);
  EXPECT_EQ(lockState(a()), KAVREL_LOCK_NONE);
  EXPECT_EQ(latecomer->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(latecomer->lock(KAVREL_LOCK_RESERVED), KAVREL_OK);
}

TEST_P(LockTest, UnlockFromExclusiveToSharedKeepsReading) {
  auto b = peer();
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_RESERVED), KAVREL_OK);
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_EXCLUSIVE), KAVREL_OK);
  EXPECT_EQ(b->lock(KAVREL_LOCK_SHARED), KAVREL_BUSY);

  ASSERT_EQ(kavrel3OsUnlock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(lockState(a()), KAVREL_LOCK_SHARED);
  EXPECT_TRUE(aCanRead());
  // Going down to SHARED has to release the pending and reserved locks as well as the exclusive
  // one, or B would be refused here or see a reserved lock on the next line.
  EXPECT_EQ(b->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(b->checkReserved(), 0);
  // The read lock A kept is a real one: B cannot go exclusive over it.
  ASSERT_EQ(b->lock(KAVREL_LOCK_RESERVED), KAVREL_OK);
  EXPECT_EQ(b->lock(KAVREL_LOCK_EXCLUSIVE), KAVREL_BUSY);
  EXPECT_EQ(b->level(), KAVREL_LOCK_PENDING);
}

// The hot-journal path asks for EXCLUSIVE straight from SHARED: a refusal
// leaves PENDING without the pending byte, so readers are not held off.
TEST_P(LockTest, ExclusiveStraightFromSharedTakesNoPendingByte) {
  auto b = peer();
  auto c = peer();
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(b->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_EXCLUSIVE), KAVREL_BUSY);
  EXPECT_EQ(lockState(a()), KAVREL_LOCK_PENDING);
  // A reports PENDING here just as in the test that goes through RESERVED, yet a new reader gets
  // in. The reported level alone thus does not tell whether readers are blocked; the way it was
  // reached matters.
  EXPECT_EQ(c->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(c->unlock(KAVREL_LOCK_NONE), KAVREL_OK);
  ASSERT_EQ(b->unlock(KAVREL_LOCK_NONE), KAVREL_OK);
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_EXCLUSIVE), KAVREL_OK);
  EXPECT_EQ(c->lock(KAVREL_LOCK_SHARED), KAVREL_BUSY);
}

// POSIX drops all record locks a process holds on a file as soon as it closes any descriptor of
// that file. The implementation has to prevent this when a second handle is closed, or A would
// lose its locks without noticing.
TEST_P(LockTest, ClosingOneHandleNeverDropsAnothersLocks) {
  auto b = peer();
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_RESERVED), KAVREL_OK);
  {
    // A second handle of A's own process, with locks of its own, comes and
    // goes.
    FilePtr other = openFile(path_, kRwCreate);
    ASSERT_TRUE(other);
    ASSERT_EQ(kavrel3OsLock(other.get(), KAVREL_LOCK_SHARED), KAVREL_OK);
    EXPECT_EQ(kavrel3OsLock(other.get(), KAVREL_LOCK_RESERVED), KAVREL_BUSY);
  }
  EXPECT_EQ(b->checkReserved(), 1);
  ASSERT_EQ(b->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(b->lock(KAVREL_LOCK_RESERVED), KAVREL_BUSY);
  // And A still holds its read lock: B cannot take the whole range.
  b.reset();
  // B is gone by now, so the read locks left are those of A and of C itself. The BUSY at the end
  // can then come only from A's lock having survived the close.
  auto c = peer();
  ASSERT_EQ(c->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(kavrel3OsUnlock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(c->lock(KAVREL_LOCK_RESERVED), KAVREL_OK);
  EXPECT_EQ(c->lock(KAVREL_LOCK_EXCLUSIVE), KAVREL_BUSY);
}

TEST_P(LockTest, ClosingAHandleReleasesItsLocks) {
  auto b = peer();
  ASSERT_EQ(b->lock(KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(b->lock(KAVREL_LOCK_RESERVED), KAVREL_OK);
  ASSERT_EQ(b->lock(KAVREL_LOCK_EXCLUSIVE), KAVREL_OK);
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_SHARED), KAVREL_BUSY);
  b.reset();
  // Climbing all the way to EXCLUSIVE shows that the closed handle left neither a read lock nor a
  // reserved or pending one behind.
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_RESERVED), KAVREL_OK);
  EXPECT_EQ(kavrel3OsLock(a(), KAVREL_LOCK_EXCLUSIVE), KAVREL_OK);
}

// Runs each LockTest case twice, under names such as
// Peers/LockTest.SharedBesideShared/SameProcess.
INSTANTIATE_TEST_SUITE_P(Peers, LockTest, ::testing::Values(PeerKind::SameProcess, PeerKind::OtherProcess),
                         [](const auto &info) {
                           return info.param == PeerKind::SameProcess ? "SameProcess" : "OtherProcess";
                         });

// ---- Names and paths ----------------------------------------------------------

constexpr const char kZChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Restores kavrel3_temp_directory and TMPDIR after a test changes them.
class TempnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kavrel3_temp_directory;
    // The text is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer from getenv. hadTmpdir_ is kept apart so that an empty variable is restored as empty
    // and not removed.
    const char *z = getenv("TMPDIR");
    hadTmpdir_ = z != nullptr;
    if (z) tmpdir_ = z;
  }
  void TearDown() override {
    kavrel3_temp_directory = saved_;
    if (hadTmpdir_) {
      setenv("TMPDIR", tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // A name is the directory, "/lervak_" and 20 characters from kZChars; for "/var/kv" that makes 7
  // + 8 + 20 = 35. A failed ASSERT leaves this helper only, and the calling test goes on.
  static void expectName(const std::string &name, const std::string &dir) {
    std::string prefix = dir + "/lervak_";
    ASSERT_EQ(name.size(), prefix.size() + 20) << name;
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    for (size_t i = prefix.size(); i < name.size(); i++) {
      EXPECT_NE(std::strchr(kZChars, name[i]), nullptr) << name;
    }
  }
  char *saved_ = nullptr;
  bool hadTmpdir_ = false;
  std::string tmpdir_;
};

TEST_F(TempnameTest, DirectoryChoiceAndForm) {
  char buf[512];
  struct Case {
    const char *setting;  // kavrel3_temp_directory
    const char *tmpdir;   // $TMPDIR, null: unset
    const char *dir;      // expected directory part
  } cases[] = {
      {"/var/kv//", "/ignored", "/var/kv"},
      {"/var/kv", nullptr, "/var/kv"},
      {nullptr, "/env/tmp/", "/env/tmp"},
      {nullptr, nullptr, "/tmp"},
      {"/", nullptr, ""},
  };
  // The cases show that the setting wins over TMPDIR, that /tmp serves when neither is given, and
  // that trailing slashes are dropped. The setting "/" thus shrinks to an empty directory part,
  // and the name starts with "/lervak_" and not with two slashes.
  for (const Case &c : cases) {
    kavrel3_temp_directory = const_cast<char *>(c.setting);
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    ASSERT_EQ(kavrel3OsGetTempname(unixVfs(), sizeof buf, buf), KAVREL_OK);
    expectName(buf, c.dir);
  }
  char other[512];
  ASSERT_EQ(kavrel3OsGetTempname(unixVfs(), sizeof other, other), KAVREL_OK);
  EXPECT_STRNE(buf, other);
}

TEST_F(TempnameTest, PrefixMustFitInBufferLessThirty) {
  kavrel3_temp_directory = const_cast<char *>("/0123456789");  // prefix "/0123456789/lervak_": 19 bytes
  char buf[128];
  // 19 bytes and a terminator fit in 50 - 30 = 20 bytes.
  ASSERT_EQ(kavrel3OsGetTempname(unixVfs(), 50, buf), KAVREL_OK);
  expectName(buf, "/0123456789");
  // 49 - 30 leaves 19 bytes, one short of the prefix with its terminator. A size of 10 makes the
  // difference negative, which must be refused as well and not wrap to a huge unsigned limit.
  EXPECT_EQ(kavrel3OsGetTempname(unixVfs(), 49, buf), KAVREL_CANTOPEN);
  EXPECT_EQ(kavrel3OsGetTempname(unixVfs(), 10, buf), KAVREL_CANTOPEN);
}

TEST(UnixFullPathname, AbsoluteAndNormalised) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  // Covers "." and "..", doubled and trailing slashes, and ".." above the root, which stays at the
  // root. Relative names are joined to the working directory; when that is "/" itself, no second
  // slash may appear.
  struct Case {
    const char *in;
    std::string out;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/../..", "/"},
      {"/", "/"},
      {"x.db", here == "/" ? "/x.db" : here + "/x.db"},
      {"./sub/../x.db", here == "/" ? "/x.db" : here + "/x.db"},
  };
  // Room for the longest path the VFS allows, 4096 bytes, and the terminator.
  char buf[4097];
  for (const Case &c : cases) {
    ASSERT_EQ(kavrel3OsFullPathname(unixVfs(), c.in, sizeof buf, buf), KAVREL_OK) << c.in;
    EXPECT_EQ(std::string(buf), c.out) << c.in;
  }
  EXPECT_EQ(unixVfs()->maxPathname, 4096);
}

TEST(UnixFullPathname, PathThatDoesNotFitIsRefusedNotCut) {
  char buf[16];
  // 14 characters and the terminator take 15 of the 16 bytes. The next path has 16 characters and
  // would need 17, so it is refused and the buffer is left as an empty string, not a shortened
  // path that could name another file.
  EXPECT_EQ(kavrel3OsFullPathname(unixVfs(), "/exactly/14chr", sizeof buf, buf), KAVREL_OK);
  EXPECT_STREQ(buf, "/exactly/14chr");
  EXPECT_EQ(kavrel3OsFullPathname(unixVfs(), "/exactly/16chars", sizeof buf, buf), KAVREL_CANTOPEN);
  EXPECT_STREQ(buf, "");
  // This path has 5001 characters and would fit the 8192-byte buffer, so the refusal comes from
  // the path limit and not from the buffer size.
  std::string huge(5000, 'a');
  std::vector<char> big(8192);
  EXPECT_EQ(kavrel3OsFullPathname(unixVfs(), ("/" + huge).c_str(), static_cast<int>(big.size()), big.data()),
            KAVREL_CANTOPEN);
}

// ---- Libraries, randomness, sleep, clock -------------------------------------

TEST(UnixDl, OpenSymbolErrorClose) {
  void *h = kavrel3OsDlOpen(unixVfs(), "libm.so.6");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(kavrel3OsDlSym(unixVfs(), h, "cos"), nullptr);
  EXPECT_EQ(kavrel3OsDlSym(unixVfs(), h, "no_such_symbol_here"), nullptr);
  kavrel3OsDlClose(unixVfs(), h);

  EXPECT_EQ(kavrel3OsDlOpen(unixVfs(), "/no/such/library.so"), nullptr);
  char msg[256];
  kavrel3OsDlError(unixVfs(), sizeof msg, msg);
  EXPECT_NE(std::strstr(msg, "/no/such/library.so"), nullptr) << msg;
  char tiny[4] = "xyz";
  // dlerror hands out an error once and then clears it, so the open has to fail again before the
  // message is fetched a second time.
  kavrel3OsDlOpen(unixVfs(), "/no/such/library.so");
  kavrel3OsDlError(unixVfs(), sizeof tiny, tiny);
  // A length of 3 means the terminator lies inside the four bytes given.
  EXPECT_EQ(std::strlen(tiny), 3u);
}

TEST(UnixRandomness, FillsWhatIsAsked) {
  char a[64] = {}, b[64] = {};
  EXPECT_EQ(kavrel3OsRandomness(unixVfs(), 64, a), 64);
  EXPECT_EQ(kavrel3OsRandomness(unixVfs(), 64, b), 64);
  // Two independent 64-byte fills agree with a chance of 1 in 2^512, so equal buffers mean the
  // bytes are not random.
  EXPECT_NE(std::memcmp(a, b, 64), 0);
  EXPECT_EQ(kavrel3OsRandomness(unixVfs(), 0, a), 0);
}

// The argument and the result are in microseconds, and the result is the rounded time: 1500
// becomes 2000. Zero and negative requests give 0.
TEST(UnixSleep, RoundsUpToWholeMilliseconds) {
  struct {
    int in, out;
  } cases[] = {{1, 1000}, {1500, 2000}, {1000, 1000}, {0, 0}, {-5, 0}};
  for (auto c : cases) EXPECT_EQ(kavrel3OsSleep(unixVfs(), c.in), c.out) << c.in;
}

TEST(UnixCurrentTime, JulianDayOfNow) {
  double jd = 0;
  time_t before = time(nullptr);
  ASSERT_EQ(kavrel3OsCurrentTime(unixVfs(), &jd), KAVREL_OK);
  time_t after = time(nullptr);
  // 2440587.5 is the Julian day of the Unix epoch and a day has 86400 seconds. The upper bound
  // adds one second because time() drops the fraction, so the clock may already be almost a second
  // past the value in after.
  double lo = static_cast<double>(before) / 86400.0 + 2440587.5;
  double hi = static_cast<double>(after + 1) / 86400.0 + 2440587.5;
  EXPECT_GE(jd, lo);
  EXPECT_LE(jd, hi);
  // Guards against an error in the epoch that both bounds would share: 2458849.5 - 2440587.5 =
  // 18262 days, which is 1577836800 seconds after the epoch.
  EXPECT_GT(jd, 2458849.5);  // after 2020-01-01
}

}  // namespace
