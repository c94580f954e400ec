// Tests of the test layer itself: injected faults report the codes of the
// real failures, counters count per file, and a simulated power cut loses
// exactly what was not synced.
#include "os/testvfs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/os.h"

namespace kt = kavrel3test;
using kt::VfsOp;

namespace {

using Bytes = std::vector<unsigned char>;

// The MAIN_DB and MAIN_JOURNAL bits are what VfsFault::fileKinds matches. unixOpen ignores them
// and looks only at the read-write, create and delete-on-close bits.
constexpr int kDb = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_DB;
constexpr int kJournal = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_MAIN_JOURNAL;

// Byte i is (seed + 7 * i) modulo 256, so patterns whose seeds differ modulo 256 differ at every
// offset. The crash tests rely on this: no byte of a new sector can pass for its old version.
Bytes pattern(size_t n, unsigned char seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(seed + i * 7);
  return b;
}

// Whole content of a file read straight through the built-in layer, or
// nullptr-like empty optional when the file does not exist.
bool readDirect(const std::string &path, Bytes *out) {
  kavrel3_file *f = nullptr;
  out->clear();
  // Going through the built-in layer keeps this read out of the counters and the faults, and lets
  // it work while the test layer refuses work after crash().
  if (kavrel3OsOpenMalloc(kavrel3OsDefaultVfs(), path.c_str(), &f, KAVREL_OPEN_READONLY, nullptr) != KAVREL_OK) {
    return false;
  }
  kavrel3_int64 size = 0;
  kavrel3OsFileSize(f, &size);
  out->resize(static_cast<size_t>(size));
  // An empty file skips the read, as an empty vector has no buffer to offer.
  if (size) kavrel3OsRead(f, out->data(), static_cast<int>(size), 0);
  kavrel3OsCloseFree(f);
  return true;
}

// Each test gets a fresh directory and its own layer, which tests reach by pointer through
// vfs_->vfs() and so need not register. Handles opened through open() belong to files_; the raw
// pointers that tests hold are only borrowed.
class TestVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kavrel_tvfs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    vfs_ = std::make_unique<kt::TestVfs>("testvfs");
  }
  void TearDown() override {
    // The handles go first: ~TestVfs requires that no file opened through it is still open.
    files_.clear();
    vfs_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string path(const char *name) const { return dir_ + "/" + name; }

  // Opens through the test layer; the file is closed at the end of the test.
  kavrel3_file *open(const char *name, int flags = kDb, int *pRc = nullptr) {
    kavrel3_file *f = nullptr;
    int rc = kavrel3OsOpenMalloc(vfs_->vfs(), path(name).c_str(), &f, flags, nullptr);
    if (pRc) *pRc = rc;
    if (f) files_.emplace_back(f);
    return f;
  }
  // Resetting the entry leaves an empty pointer in files_, so TearDown does not close the file a
  // second time. The caller's raw pointer must not be used afterwards.
  void close(kavrel3_file *f) {
    for (auto &p : files_) {
      if (p.get() == f) p.reset();
    }
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on with
  // the failure recorded.
  static void write(kavrel3_file *f, const Bytes &b, kavrel3_int64 off) {
    ASSERT_EQ(kavrel3OsWrite(f, b.data(), static_cast<int>(b.size()), off), KAVREL_OK);
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. A missing file
  // fails the test and yields an empty vector.
  Bytes content(const char *name) {
    Bytes b;
    EXPECT_TRUE(readDirect(path(name), &b)) << name << " is missing";
    return b;
  }
  // Asks the system directly, so neither an Access fault nor a power cut changes the answer.
  bool exists(const char *name) { return access(path(name).c_str(), F_OK) == 0; }

  struct Closer {
    void operator()(kavrel3_file *f) const { kavrel3OsCloseFree(f); }
  };
  std::string dir_;
  std::unique_ptr<kt::TestVfs> vfs_;
  // Declared after vfs_ so that it is also destroyed before it, should TearDown not have emptied
  // it.
  std::vector<std::unique_ptr<kavrel3_file, Closer>> files_;
};

// ---- Registration ---------------------------------------------------------------

TEST_F(TestVfsTest, RegistersUnderItsName) {
  EXPECT_EQ(kavrel3_vfs_find("testvfs"), nullptr);
  vfs_->registerVfs();
  EXPECT_EQ(kavrel3_vfs_find("testvfs"), vfs_->vfs());
  EXPECT_EQ(kavrel3_vfs_find(nullptr), kavrel3OsDefaultVfs());
  // Registering a record that is already registered is allowed, and here turns it into the
  // default.
  vfs_->registerVfs(true);
  EXPECT_EQ(kavrel3_vfs_find(nullptr), vfs_->vfs());
  vfs_->unregisterVfs();
  EXPECT_EQ(kavrel3_vfs_find("testvfs"), nullptr);
  EXPECT_EQ(kavrel3_vfs_find(nullptr), kavrel3OsDefaultVfs());
  // Destruction unregisters too.
  vfs_->registerVfs();
  vfs_.reset();
  EXPECT_EQ(kavrel3_vfs_find("testvfs"), nullptr);
}

// ---- Faults -------------------------------------------------------------------

TEST_F(TestVfsTest, FailedWriteReportsItsCodeAndWritesNothing) {
  kavrel3_file *f = open("db");
  ASSERT_NE(f, nullptr);
  int id = vfs_->failNth(VfsOp::Write, 2);
  Bytes a = pattern(512, 1), b = pattern(512, 2);
  write(f, a, 0);
  EXPECT_EQ(kavrel3OsWrite(f, b.data(), 512, 512), KAVREL_FULL);
  write(f, b, 1024);  // only the second call fails
  EXPECT_EQ(vfs_->faultHits(id), 1);
  // The refused write leaves a hole at 512..1023, which reads as zeros once the third write
  // extends the file to 1536 bytes.
  Bytes want = a;
  want.resize(1024, 0);
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(content("db"), want);
}

TEST_F(TestVfsTest, EachSlotFailsWithItsOwnCode) {
  struct Case {
    VfsOp op;
    int rc;  // 0: the default
    int expect;
  } cases[] = {
      {VfsOp::Read, 0, KAVREL_IOERR_READ},     {VfsOp::Write, 0, KAVREL_FULL},
      {VfsOp::Sync, 0, KAVREL_IOERR},          {VfsOp::Truncate, 0, KAVREL_IOERR_TRUNCATE},
      {VfsOp::Lock, 0, KAVREL_BUSY},           {VfsOp::FileSize, 0, KAVREL_IOERR_FSTAT},
      {VfsOp::Write, KAVREL_IOERR_WRITE, KAVREL_IOERR_WRITE},
  };
  kavrel3_file *f = open("db");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  for (const Case &c : cases) {
    // Each case starts without faults, so nth = 1 means the very next call, and a fault left from
    // one case cannot hit another.
    vfs_->clearFaults();
    vfs_->failNth(c.op, 1, false, c.rc);
    kavrel3_int64 size;
    int rc = -1;
    switch (c.op) {
      case VfsOp::Read: rc = kavrel3OsRead(f, buf, 16, 0); break;
      case VfsOp::Write: rc = kavrel3OsWrite(f, buf, 16, 0); break;
      case VfsOp::Sync: rc = kavrel3OsSync(f, KAVREL_SYNC_NORMAL); break;
      case VfsOp::Truncate: rc = kavrel3OsTruncate(f, 0); break;
      case VfsOp::Lock: rc = kavrel3OsLock(f, KAVREL_LOCK_SHARED); break;
      case VfsOp::FileSize: rc = kavrel3OsFileSize(f, &size); break;
      default: break;
    }
    EXPECT_EQ(rc, c.expect) << static_cast<int>(c.op);
  }
  // A refused lock really was not taken.
  int level = -1;
  // LOCKSTATE reports the level the handle itself has recorded, which must still be NONE after the
  // refused SHARED request.
  kavrel3OsFileControl(f, KAVREL_FCNTL_LOCKSTATE, &level);
  EXPECT_EQ(level, KAVREL_LOCK_NONE);

  vfs_->clearFaults();
  vfs_->failNth(VfsOp::Open, 1);
  int rc = 0;
  EXPECT_EQ(open("other", kDb, &rc), nullptr);
  EXPECT_EQ(rc, KAVREL_CANTOPEN);
  EXPECT_FALSE(exists("other"));
  // No clearFaults() is needed here: the Open fault is not persistent and has already had its one
  // hit.
  vfs_->failNth(VfsOp::Delete, 1);
  EXPECT_EQ(kavrel3OsDelete(vfs_->vfs(), path("db").c_str(), 0), KAVREL_IOERR_DELETE);
  EXPECT_TRUE(exists("db"));
  vfs_->failNth(VfsOp::Access, 1);
  int a = kavrel3OsAccess(vfs_->vfs(), path("db").c_str(), KAVREL_ACCESS_EXISTS);
  // 0 and 1 are the two regular answers of Access, so a failure has to show as some other value.
  EXPECT_TRUE(a != 0 && a != 1);
}

TEST_F(TestVfsTest, PersistentFaultFailsEveryLaterCallOfMatchingFilesOnly) {
  kavrel3_file *db = open("db");
  kavrel3_file *jrnl = open("db-journal", kJournal);
  ASSERT_TRUE(db && jrnl);
  kt::VfsFault fault;
  fault.op = VfsOp::Sync;
  fault.nth = 2;
  fault.persistent = true;
  // Limits the fault to journals, so the db syncs below neither fail nor advance its count. The
  // first journal sync is call 1 and passes; the three in the loop are calls 2 to 4 and fail.
  fault.fileKinds = KAVREL_OPEN_MAIN_JOURNAL;
  int id = vfs_->addFault(fault);
  EXPECT_EQ(kavrel3OsSync(jrnl, KAVREL_SYNC_NORMAL), KAVREL_OK);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(kavrel3OsSync(db, KAVREL_SYNC_NORMAL), KAVREL_OK);
    EXPECT_EQ(kavrel3OsSync(jrnl, KAVREL_SYNC_NORMAL), KAVREL_IOERR);
  }
  EXPECT_EQ(vfs_->faultHits(id), 3);
  vfs_->clearFaults();
  EXPECT_EQ(kavrel3OsSync(jrnl, KAVREL_SYNC_NORMAL), KAVREL_OK);
}

// ---- Counters -------------------------------------------------------------------

TEST_F(TestVfsTest, CountsCallsPerFile) {
  kavrel3_file *a = open("a");
  kavrel3_file *b = open("b");
  ASSERT_TRUE(a && b);
  Bytes x = pattern(10, 3);
  for (int i = 0; i < 3; i++) write(a, x, i * 10);
  write(b, x, 0);
  char buf[10];
  kavrel3OsRead(b, buf, 10, 0);
  // The fault counts from here, so it hits the next write although four came before. The totals
  // become 3 for a, 2 for b and 5 for all files.
  vfs_->failNth(VfsOp::Write, 1);
  kavrel3OsWrite(b, x.data(), 10, 0);  // failed calls count too
  EXPECT_EQ(vfs_->count(path("a").c_str(), VfsOp::Write), 3);
  EXPECT_EQ(vfs_->count(path("b").c_str(), VfsOp::Write), 2);
  EXPECT_EQ(vfs_->count(path("b").c_str(), VfsOp::Read), 1);
  EXPECT_EQ(vfs_->count(path("a").c_str(), VfsOp::Open), 1);
  EXPECT_EQ(vfs_->count(nullptr, VfsOp::Write), 5);
  close(a);
  // Counters go by path rather than by handle, so they can still be read once the handle is gone.
  EXPECT_EQ(vfs_->count(path("a").c_str(), VfsOp::Close), 1);
  // Relative and absolute spellings name one file.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(vfs_->count("./b", VfsOp::Write), 2);
  // The working directory belongs to the whole process, so it is put back before anything else
  // runs.
  ASSERT_EQ(chdir(cwd), 0);
  vfs_->resetCounters();
  EXPECT_EQ(vfs_->count(nullptr, VfsOp::Write), 0);
  EXPECT_EQ(vfs_->count(path("b").c_str(), VfsOp::Write), 0);
}

// ---- Power cut ------------------------------------------------------------------

// A synced base of 8 sectors, then unsynced overwrites, an extension and a
// truncation: each crash variant below checks what is left.
class CrashTest : public TestVfsTest {
 protected:
  void SetUp() override {
    TestVfsTest::SetUp();
    f_ = open("db");
    ASSERT_NE(f_, nullptr);
    // 4196 bytes: sectors 0 to 7 are full and sector 8 holds only 100 bytes, so the tests also
    // cover a file end that is not on a sector boundary.
    synced_ = pattern(8 * 512 + 100, 11);  // ends inside a sector
    write(f_, synced_, 0);
    ASSERT_EQ(kavrel3OsSync(f_, KAVREL_SYNC_NORMAL), KAVREL_OK);
    EXPECT_EQ(vfs_->unsyncedSectors(), 0);
  }
  // Borrowed from files_, which closes it in TearDown unless a test closes it earlier.
  kavrel3_file *f_ = nullptr;
  Bytes synced_;
};

TEST_F(CrashTest, LosesExactlyTheUnsyncedWrites) {
  Bytes over = pattern(512, 99);
  write(f_, over, 512);          // sector 1 overwritten
  // Writes bytes 6144..6655 while the synced content ends at 4196, so the cut has to undo the
  // growth in size as well as the data.
  write(f_, over, 12 * 512);     // extension with a hole before it
  Bytes now = content("db");
  // Shows that the unsynced writes did reach the real file; otherwise the comparison after the
  // crash would hold even if crash() did nothing.
  ASSERT_NE(now, synced_);
  vfs_->crash();
  EXPECT_EQ(content("db"), synced_);
  EXPECT_EQ(vfs_->unsyncedSectors(), 0);
}

TEST_F(CrashTest, SyncedWritesSurvive) {
  Bytes over = pattern(512, 99);
  write(f_, over, 512);
  ASSERT_EQ(kavrel3OsSync(f_, KAVREL_SYNC_FULL | KAVREL_SYNC_DATAONLY), KAVREL_OK);
  // Taken between the sync and the next write, so it is exactly the durable content, the
  // overwritten sector 1 included.
  Bytes durable = content("db");
  write(f_, pattern(512, 5), 1024);  // this one is lost
  vfs_->crash();
  EXPECT_EQ(content("db"), durable);
}

TEST_F(CrashTest, UnsyncedTruncateAndExtensionAreUndone) {
  // 700 lies inside sector 1, so the cut has to bring back part of that sector and everything
  // behind it up to 4196.
  ASSERT_EQ(kavrel3OsTruncate(f_, 700), KAVREL_OK);
  vfs_->crash();
  EXPECT_EQ(content("db"), synced_);
  vfs_->powerOn();

  // f_ stays dead after powerOn(), so work goes on through a new handle.
  kavrel3_file *g = open("db");
  ASSERT_NE(g, nullptr);
  // Grows the file from 4196 to 32768 bytes without writing any data: a pure size change must be
  // undone too.
  ASSERT_EQ(kavrel3OsTruncate(g, 64 * 512), KAVREL_OK);
  vfs_->crash();
  EXPECT_EQ(content("db"), synced_);
}

TEST_F(CrashTest, KeepAllLeavesTheCurrentContent) {
  // Covers bytes 300..999, parts of sectors 0 and 1. The truncation to 3000 then ends inside
  // sector 5, so keeping everything must preserve partial sectors and the new size.
  write(f_, pattern(700, 42), 300);
  ASSERT_EQ(kavrel3OsTruncate(f_, 3000), KAVREL_OK);
  Bytes now = content("db");
  kt::CrashOptions keep;
  keep.keepProbability = 1.0;
  vfs_->crash(keep);
  EXPECT_EQ(content("db"), now);
}

TEST_F(CrashTest, RandomSubsetKeepsWholeSectorsOfEitherVersion) {
  Bytes fresh = pattern(20 * 512, 200);
  write(f_, fresh, 0);  // rewrites every sector and extends to 20
  Bytes now = content("db");
  kt::CrashOptions opt;
  opt.keepProbability = 0.5;
  opt.seed = 7;
  vfs_->crash(opt);
  Bytes after = content("db");
  int kept = 0, lost = 0;
  // The size after the cut may lie below the 10240 bytes of fresh, so the loop follows what is
  // left. Seeds 200 and 11 differ at every offset, so a sector cannot match both versions.
  for (size_t s = 0; s * 512 < after.size(); s++) {
    size_t start = s * 512, end = std::min(after.size(), start + 512);
    Bytes got(after.begin() + start, after.begin() + end);
    Bytes asNow(now.begin() + start, now.begin() + std::min(now.size(), start + 512));
    Bytes asSynced;
    if (start < synced_.size()) {
      asSynced.assign(synced_.begin() + start, synced_.begin() + std::min(synced_.size(), start + 512));
    }
    if (got == asNow) {
      // Sector 9 starts at 4608, past the old end at 4196, so it has no durable version. Its gap
      // reads as zeros because garbageInGaps is off. Sector 8 straddles the old end and is handled
      // below.
      kept++;
    } else if (s >= 9 && got == Bytes(got.size(), 0)) {
      lost++;  // an appended sector that did not survive, inside the new size
    } else {
      // The durable version; at the old end it may be followed by zeros.
      ASSERT_GE(got.size(), asSynced.size()) << s;
      ASSERT_TRUE(std::equal(asSynced.begin(), asSynced.end(), got.begin())) << "sector " << s;
      lost++;
    }
  }
  // Both outcomes must occur, or a cut that keeps or loses everything would pass the loop above.
  EXPECT_GT(kept, 0);
  EXPECT_GT(lost, 0);
  // The same seed gives the same subset.
  vfs_->powerOn();
  kavrel3_file *g = open("db");
  ASSERT_NE(g, nullptr);
  // Rebuilds the same starting point: the old content is written back, the truncation removes what
  // the first cut left beyond 4196, and the sync makes it durable. Only then do the same write and
  // seed meet the same state.
  write(g, synced_, 0);
  ASSERT_EQ(kavrel3OsTruncate(g, static_cast<kavrel3_int64>(synced_.size())), KAVREL_OK);
  ASSERT_EQ(kavrel3OsSync(g, KAVREL_SYNC_NORMAL), KAVREL_OK);
  write(g, fresh, 0);
  vfs_->crash(opt);
  EXPECT_EQ(content("db"), after);
}

// A torn sector is a prefix of its new bytes over the rest of its old ones.
TEST_F(CrashTest, TornSectorsMixNewPrefixAndOldTail) {
  // Ends at 4096, so the last 100 bytes stay untouched and the size does not change.
  Bytes fresh = pattern(8 * 512, 77);
  write(f_, fresh, 0);
  kt::CrashOptions opt;
  // keepProbability stays 0, so no sector survives whole, and with probability 1 each changed one
  // is torn.
  opt.tornProbability = 1.0;
  opt.seed = 3;
  vfs_->crash(opt);
  Bytes after = content("db");
  ASSERT_EQ(after.size(), synced_.size());
  for (size_t s = 0; s < 8; s++) {
    const size_t start = s * 512;
    size_t prefix = 0;
    while (prefix < 512 && after[start + prefix] == fresh[start + prefix]) prefix++;
    // Seeds 77 and 11 differ at every offset, so the count stops exactly at the tear. A torn
    // sector has 1 to 511 new bytes, never none or all.
    EXPECT_GT(prefix, 0u) << "sector " << s;
    EXPECT_LT(prefix, 512u) << "sector " << s;
    EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(start + prefix), after.begin() + static_cast<long>(start + 512),
                           synced_.begin() + static_cast<long>(start + prefix)))
        << "sector " << s << " torn at " << prefix;
  }
}

// A larger simulated sector is reported, and a cut loses or keeps it whole:
// an unsynced one-byte write takes the whole 4096-byte unit with it.
TEST_F(TestVfsTest, LargerSectorsAreReportedAndCutWhole) {
  // Has to come before the first write, since the size may not change while anything is unsynced.
  vfs_->setSectorSize(4096);
  kavrel3_file *f = open("db");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kavrel3OsSectorSize(f), 4096);
  Bytes base = pattern(3 * 4096, 5);
  write(f, base, 0);
  ASSERT_EQ(kavrel3OsSync(f, KAVREL_SYNC_NORMAL), KAVREL_OK);
  // Both writes fall into unit 1 (4096..8191), at 4196 and 8096, so they count as one unsynced
  // sector. The new byte is 9 where the base holds 193 and 101, so either change can be
  // recognised.
  write(f, pattern(1, 9), 4096 + 100);
  write(f, pattern(1, 9), 4096 + 4000);
  EXPECT_EQ(vfs_->unsyncedSectors(), 1);
  kt::CrashOptions opt;
  opt.tornProbability = 1.0;
  vfs_->crash(opt);
  Bytes after = content("db");
  ASSERT_EQ(after.size(), base.size());
  // Torn inside the unit: the first change (at 100) may survive, the second
  // only with everything before it.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 4096 + 100, base.begin()));
  // A tear keeps a prefix, so if offset 4000 of the unit is new, the prefix also covers offset
  // 100.
  if (after[4096 + 4000] != base[4096 + 4000]) {
    EXPECT_NE(after[4096 + 100], base[4096 + 100]);
  }
  EXPECT_TRUE(std::equal(after.begin() + 2 * 4096, after.end(), base.begin() + 2 * 4096));
}

// Calls that fail after taking part of their effect: a short write, a
// truncate half way, and a sync that drops every unsynced change.
TEST_F(CrashTest, PartialFailuresLeaveTheirPart) {
  kt::VfsFault w;
  w.op = VfsOp::Write;
  // nth keeps its default of 1, so the next write fails after storing 256 of its 512 bytes.
  w.partial = true;
  vfs_->addFault(w);
  Bytes over = pattern(512, 99);
  EXPECT_EQ(kavrel3OsWrite(f_, over.data(), 512, 0), KAVREL_FULL);
  Bytes now = content("db");
  EXPECT_TRUE(std::equal(over.begin(), over.begin() + 256, now.begin()));
  EXPECT_TRUE(std::equal(now.begin() + 256, now.end(), synced_.begin() + 256));

  vfs_->clearFaults();
  kt::VfsFault t;
  t.op = VfsOp::Truncate;
  t.partial = true;
  vfs_->addFault(t);
  EXPECT_EQ(kavrel3OsTruncate(f_, 1000), KAVREL_IOERR_TRUNCATE);
  // The truncation goes half of the way from 4196 to 1000: 3196 / 2 = 1598 bytes are cut, which
  // leaves 2598.
  EXPECT_EQ(content("db").size(), synced_.size() - (synced_.size() - 1000) / 2);

  vfs_->clearFaults();
  kt::VfsFault sy;
  sy.op = VfsOp::Sync;
  sy.partial = true;
  vfs_->addFault(sy);
  EXPECT_EQ(kavrel3OsSync(f_, KAVREL_SYNC_NORMAL), KAVREL_IOERR);
  // Both earlier leftovers, the 256 written bytes and the shortened size, are undone without a
  // crash.
  EXPECT_EQ(content("db"), synced_) << "the unsynced changes are gone at once";
  EXPECT_EQ(vfs_->unsyncedSectors(), 0);
  // The fault is spent, so this sync succeeds, but it has nothing left to make durable. The crash
  // that follows must therefore find the old content again.
  EXPECT_EQ(kavrel3OsSync(f_, KAVREL_SYNC_NORMAL), KAVREL_OK);
  vfs_->crash();
  EXPECT_EQ(content("db"), synced_);
}

TEST_F(CrashTest, DeadHandlesReleaseTheirLocksAndRefuseWork) {
  ASSERT_EQ(kavrel3OsLock(f_, KAVREL_LOCK_SHARED), KAVREL_OK);
  ASSERT_EQ(kavrel3OsLock(f_, KAVREL_LOCK_RESERVED), KAVREL_OK);
  // From RESERVED, unixLock takes the pending byte and turns the shared range into a write lock,
  // so a lock left behind would block every later reader.
  ASSERT_EQ(kavrel3OsLock(f_, KAVREL_LOCK_EXCLUSIVE), KAVREL_OK);
  vfs_->crash();
  Bytes x = pattern(512, 1);
  EXPECT_EQ(kavrel3OsWrite(f_, x.data(), 512, 0), KAVREL_IOERR);
  EXPECT_EQ(kavrel3OsSync(f_, KAVREL_SYNC_NORMAL), KAVREL_IOERR);
  int rc = 0;
  EXPECT_EQ(open("db", kDb, &rc), nullptr);
  EXPECT_EQ(rc, KAVREL_CANTOPEN);
  EXPECT_EQ(kavrel3OsDelete(vfs_->vfs(), path("db").c_str(), 0), KAVREL_IOERR_DELETE);
  // Checked past the layer: the refused delete must not have touched the real file.
  EXPECT_TRUE(exists("db"));
  close(f_);

  vfs_->powerOn();
  kavrel3_file *g = open("db");
  ASSERT_NE(g, nullptr);
  // Open-file-description locks conflict between two handles even within one process, so g can
  // climb to EXCLUSIVE only if nothing of f_'s locks remains.
  EXPECT_EQ(kavrel3OsLock(g, KAVREL_LOCK_SHARED), KAVREL_OK);
  EXPECT_EQ(kavrel3OsLock(g, KAVREL_LOCK_RESERVED), KAVREL_OK);
  EXPECT_EQ(kavrel3OsLock(g, KAVREL_LOCK_EXCLUSIVE), KAVREL_OK);
  EXPECT_EQ(content("db"), synced_);
}

// ---- Names: creation and deletion -----------------------------------------------

TEST_F(TestVfsTest, NewFileNeverSyncedVanishes) {
  kavrel3_file *j = open("db-journal", kJournal);
  ASSERT_NE(j, nullptr);
  write(j, pattern(1000, 1), 0);
  // The default options keep nothing, and the file's creation was itself an unsynced change, so
  // the name goes along with the content.
  vfs_->crash();
  EXPECT_FALSE(exists("db-journal"));
}

TEST_F(TestVfsTest, FirstSyncOfANewFileMakesItsNameDurable) {
  kavrel3_file *j = open("db-journal", kJournal);
  kavrel3_file *other = open("other", kJournal);  // same directory, never synced
  ASSERT_TRUE(j && other);
  Bytes head = pattern(512, 1);
  write(other, head, 0);
  write(j, head, 0);
  // The first sync through a handle that created its file also syncs the directory, and that makes
  // the names in it durable, not just this one.
  ASSERT_EQ(kavrel3OsSync(j, KAVREL_SYNC_NORMAL), KAVREL_OK);
  write(j, pattern(512, 2), 512);
  vfs_->crash();
  EXPECT_EQ(content("db-journal"), head);
  // The directory sync kept the sibling's name too, but not its content.
  EXPECT_EQ(content("other"), Bytes());
}

TEST_F(TestVfsTest, DeleteWithoutDirectorySyncIsUndoneByACrash) {
  kavrel3_file *j = open("db-journal", kJournal);
  ASSERT_NE(j, nullptr);
  Bytes durable = pattern(1024, 5);
  write(j, durable, 0);
  ASSERT_EQ(kavrel3OsSync(j, KAVREL_SYNC_NORMAL), KAVREL_OK);
  write(j, pattern(512, 6), 0);  // unsynced: not part of what comes back
  close(j);
  // With dirSync 0 the name is gone at once, but its removal is not yet durable.
  ASSERT_EQ(kavrel3OsDelete(vfs_->vfs(), path("db-journal").c_str(), 0), KAVREL_OK);
  EXPECT_FALSE(exists("db-journal"));
  // A new journal under the same name, never synced, changes nothing.
  kavrel3_file *j2 = open("db-journal", kJournal);
  ASSERT_NE(j2, nullptr);
  write(j2, pattern(300, 9), 0);
  vfs_->crash();
  // Neither the deletion nor the new file's name was synced, so the name leads back to the first
  // file's 1024 synced bytes, without the later overwrite or the 300 new bytes.
  EXPECT_EQ(content("db-journal"), durable);
}

TEST_F(TestVfsTest, DeleteWithDirectorySyncIsFinal) {
  kavrel3_file *j = open("db-journal", kJournal);
  ASSERT_NE(j, nullptr);
  write(j, pattern(1024, 5), 0);
  ASSERT_EQ(kavrel3OsSync(j, KAVREL_SYNC_NORMAL), KAVREL_OK);
  close(j);
  // dirSync 1 syncs the directory after the unlink, so the removal is durable and the cut has
  // nothing to restore.
  ASSERT_EQ(kavrel3OsDelete(vfs_->vfs(), path("db-journal").c_str(), 1), KAVREL_OK);
  vfs_->crash();
  EXPECT_FALSE(exists("db-journal"));
}

TEST_F(TestVfsTest, FileThatExistedBeforeIsDurableAsFound) {
  Bytes before = pattern(700, 3);
  {
    kavrel3_file *f = nullptr;
    // Created behind the test layer's back. The layer first meets the file in the delete below,
    // and has to take the content it finds there as durable.
    ASSERT_EQ(kavrel3OsOpenMalloc(kavrel3OsDefaultVfs(), path("old").c_str(), &f, kDb, nullptr), KAVREL_OK);
    kavrel3OsWrite(f, before.data(), 700, 0);
    kavrel3OsCloseFree(f);
  }
  ASSERT_EQ(kavrel3OsDelete(vfs_->vfs(), path("old").c_str(), 0), KAVREL_OK);
  vfs_->crash();
  EXPECT_EQ(content("old"), before);
}

TEST_F(TestVfsTest, DeleteOnCloseFilesAreNotTracked) {
  // unixOpen unlinks such a file as soon as it is open, so there is no name that a cut could bring
  // back.
  kavrel3_file *t = open("tmp", kDb | KAVREL_OPEN_DELETEONCLOSE);
  ASSERT_NE(t, nullptr);
  write(t, pattern(2048, 1), 0);
  // For a tracked file, these 2048 bytes would count as four unsynced sectors.
  EXPECT_EQ(vfs_->unsyncedSectors(), 0);
  vfs_->crash();
  EXPECT_FALSE(exists("tmp"));
}

}  // namespace
