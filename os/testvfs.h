// Test-only OS-interface implementation that wraps another one (the built-in
// "unix" by default) and can fail chosen calls, count the calls of every slot
// per file, and simulate a power cut that loses whatever was not yet synced.
// Linked into kavrel3_testsupport only; never registered by the engine.
#ifndef KAVREL_OS_TESTVFS_H
#define KAVREL_OS_TESTVFS_H

#include <cstdint>
#include <memory>
#include <string>

#include "kavrel3.h"

namespace kavrel3test {

// Every slot the layer can count or fail. File slots first, then the
// implementation slots that touch files.
enum class VfsOp : int {
  Close,
  Read,
  Write,
  Truncate,
  Sync,
  FileSize,
  Lock,
  Unlock,
  CheckReservedLock,
  FileControl,
  SectorSize,
  DeviceCharacteristics,
  Open,
  Delete,
  Access,
  Count_  // number of kinds; not an operation
};

// What a fault does. The nth call (1-based, counted from when the fault was
// set) of `op` on a matching file fails; with `persistent` every later
// matching call fails too. A failed call changes nothing on disk.
struct VfsFault {
  VfsOp op = VfsOp::Write;
  int nth = 1;
  bool persistent = false;
  // 0: the code that slot reports for a real failure: Read KAVREL_IOERR_READ,
  // Write KAVREL_FULL, Sync KAVREL_IOERR, Truncate KAVREL_IOERR_TRUNCATE,
  // FileSize KAVREL_IOERR_FSTAT, Lock KAVREL_BUSY, Unlock KAVREL_IOERR_UNLOCK,
  // Open KAVREL_CANTOPEN, Delete KAVREL_IOERR_DELETE, Access KAVREL_NOMEM.
  // Slots without a failure code (Close, CheckReservedLock, ...) cannot fail.
  int rc = 0;
  // The failed call takes part of its effect first: a Write writes the
  // first half of its bytes (at least one), a Truncate moves the size only
  // half way, and a Sync drops the file's unsynced changes (the file is
  // back at its durable content, which later syncs do not change).
  bool partial = false;
  // Only files opened with one of these KAVREL_OPEN_* kind bits count
  // (KAVREL_OPEN_MAIN_DB, KAVREL_OPEN_MAIN_JOURNAL, ...); 0 means every file.
  // Delete and Access have no open flags: they match only when this is 0.
  int fileKinds = 0;
};

// How a simulated power cut treats writes that were not synced.
struct CrashOptions {
  // Probability that one unsynced change survives the cut: each 512-byte
  // sector written (or cut off, or added by a size change) since the file's
  // last sync, and each creation or deletion of a name whose directory was
  // not synced since. 0 loses every unsynced change (the durable state comes
  // back exactly); 1 keeps them all.
  double keepProbability = 0.0;
  std::uint64_t seed = 1;
  // Parts of a file that end up inside its size but whose sector was lost
  // (an extended file whose tail sectors did not all survive) hold random
  // bytes when true, zeros when false.
  bool garbageInGaps = false;
  // Probability that a changed sector that does not survive whole is torn
  // instead: a prefix of its new bytes (at least one byte, not all) over
  // the rest of its durable bytes.
  double tornProbability = 0.0;
};

class TestVfs {
 public:
  // Wraps `base`, or the built-in implementation when null. The record is
  // not registered until registerVfs(); `name` is copied.
  explicit TestVfs(const char *name, kavrel3_vfs *base = nullptr);
  // Unregisters the record. REQUIRES: no file opened through it is open.
  ~TestVfs();
  TestVfs(const TestVfs &) = delete;
  TestVfs &operator=(const TestVfs &) = delete;

  // The record to hand to the engine (kavrel3OsOpen, or by name through
  // kavrel3_open_v2 once registered). Lives as long as this object.
  kavrel3_vfs *vfs();
  void registerVfs(bool makeDefault = false);
  void unregisterVfs();

  // The simulated sector (a power of two, 512..65536; default 512): what
  // SectorSize reports and the unit a power cut keeps, loses or tears.
  // REQUIRES: no change is unsynced (set it before the work starts).
  void setSectorSize(int bytes);
  int sectorSize() const;

  // ---- Faults ----
  // Adds a fault; several may be active at once. Returns its id.
  int addFault(const VfsFault &fault);
  // Shorthand: fail the nth call of op (and all after it when persistent).
  int failNth(VfsOp op, int nth, bool persistent = false, int rc = 0) {
    VfsFault f;
    f.op = op;
    f.nth = nth;
    f.persistent = persistent;
    f.rc = rc;
    return addFault(f);
  }
  // Number of calls fault `id` has failed so far.
  int faultHits(int id) const;
  void clearFaults();

  // ---- Counters ----
  // Calls of `op` made on the file with this path (resolved to a full path
  // through the wrapped implementation); null counts every file. Failed
  // calls are counted.
  int count(const char *zPath, VfsOp op) const;
  void resetCounters();

  // ---- Power cut ----
  // Cuts the power: every file goes back to what a crash would leave (see
  // CrashOptions and os/README.md), handles still open become dead (their
  // system handles, and so their locks, are released; every later call on
  // them fails with KAVREL_IOERR, and Close succeeds), and the whole
  // implementation refuses all work (opens fail with KAVREL_CANTOPEN,
  // deletes with KAVREL_IOERR_DELETE) until powerOn(). The typical test:
  // work; crash(); close the old connections; powerOn(); reopen and check.
  void crash(const CrashOptions &options = CrashOptions());
  // Lets the implementation work again after crash().
  void powerOn();
  // Number of unsynced sectors the layer tracks right now (all files).
  int unsyncedSectors() const;
  // powerOn(), clearFaults() and resetCounters() together.
  void reset();

  // ---- Clock ----
  // Fixes the time the layer reports (a Julian day, UTC) until clearClock();
  // by default the wrapped implementation's clock is read.
  void setClock(double julianDay);
  void clearClock();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel3test

#endif
