// The connection record: opening and closing, result codes and messages,
// limits, the busy handler's back-off, hooks and the state checks.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main/conn.h"
#include "tests/support/oom_harness.h"

namespace {

std::u16string utf16(const void *z) {
  std::u16string out;
  for (auto *p = static_cast<const char16_t *>(z); *p; p++) out.push_back(*p);
  return out;
}

// An OS interface that records the sleeps asked of it instead of sleeping.
struct SleepRecorder {
  static inline std::vector<int> sleeps;
  static int xSleep(kavrel3_vfs *, int micro) {
    sleeps.push_back(micro);
    return micro;
  }
};

class Conn : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = *kavrel3_vfs_find(nullptr);
    recorder_.name = "sleep-recorder";
    recorder_.next = nullptr;
    recorder_.xSleep = SleepRecorder::xSleep;
    kavrel3_vfs_register(&recorder_, 0);
    SleepRecorder::sleeps.clear();
    before_ = kavrel3_memory_used();
    ASSERT_EQ(kavrel3_open_v2("test.db", &db_, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE,
                              "sleep-recorder"),
              KAVREL_OK);
  }
  void TearDown() override {
    EXPECT_EQ(kavrel3_close(db_), KAVREL_OK);
    EXPECT_EQ(kavrel3_memory_used(), before_);
    kavrel3_vfs_unregister(&recorder_);
  }
  // Records an error the way an internal layer would.
  void recordError(int rc, const char *zMsg = nullptr) {
    MutexGuard guard(db_->mutex);
    if (zMsg) {
      kavrel3Error(db_, rc, "%s", zMsg);
    } else {
      kavrel3Error(db_, rc, nullptr);
    }
  }
  // The waits of the built-in busy handler, in milliseconds, until it gives up.
  std::vector<int> busyWaits(int timeoutMs) {
    EXPECT_EQ(kavrel3_busy_timeout(db_, timeoutMs), KAVREL_OK);
    SleepRecorder::sleeps.clear();
    db_->busyHandler.retries = 0;  // what the pager does before it waits for a lock
    int calls = 0;
    while (kavrel3InvokeBusyHandler(&db_->busyHandler) && ++calls < 1000) {
    }
    std::vector<int> ms;
    for (int micro : SleepRecorder::sleeps) ms.push_back(micro / 1000);
    return ms;
  }

  kavrel3 *db_ = nullptr;
  kavrel3_vfs recorder_{};
  kavrel3_int64 before_ = 0;
};

// ---- Result codes -----------------------------------------------------------

TEST(ResultCodes, TextOfEveryCode) {
  struct Case {
    int rc;
    const char *text;
  } cases[] = {
      {KAVREL_OK, "not an error"},
      {KAVREL_ERROR, "SQL logic error or missing database"},
      {KAVREL_INTERNAL, "unknown error"},
      {KAVREL_PERM, "access permission denied"},
      {KAVREL_ABORT, "callback requested query abort"},
      {KAVREL_BUSY, "database is locked"},
      {KAVREL_LOCKED, "database table is locked"},
      {KAVREL_NOMEM, "out of memory"},
      {KAVREL_READONLY, "attempt to write a readonly database"},
      {KAVREL_INTERRUPT, "interrupted"},
      {KAVREL_IOERR, "disk I/O error"},
      {KAVREL_CORRUPT, "database disk image is malformed"},
      {KAVREL_NOTFOUND, "unknown error"},
      {KAVREL_FULL, "database or disk is full"},
      {KAVREL_CANTOPEN, "unable to open database file"},
      {KAVREL_PROTOCOL, "unknown error"},
      {KAVREL_EMPTY, "table contains no data"},
      {KAVREL_SCHEMA, "database schema has changed"},
      {KAVREL_TOOBIG, "String or BLOB exceeded size limit"},
      {KAVREL_CONSTRAINT, "constraint failed"},
      {KAVREL_MISMATCH, "datatype mismatch"},
      {KAVREL_MISUSE, "library routine called out of sequence"},
      {KAVREL_NOLFS, "kernel lacks large file support"},
      {KAVREL_AUTH, "authorization denied"},
      {KAVREL_FORMAT, "auxiliary database format error"},
      {KAVREL_RANGE, "bind or column index out of range"},
      {KAVREL_NOTADB, "file is encrypted or is not a database"},
      {27, "unknown error"},
      {99, "unknown error"},
      {KAVREL_ROW, "not an error"},
      {KAVREL_DONE, "not an error"},
      {102, "unknown error"},
      {255, "unknown error"},
      {-1, "unknown error"},
      // Only the low 8 bits count: extended codes read as their primary code.
      {KAVREL_IOERR_SHORT_READ, "disk I/O error"},
      {0x100 | KAVREL_BUSY, "database is locked"},
      {0x100 | KAVREL_ROW, "not an error"},
  };
  for (const Case &c : cases) EXPECT_STREQ(kavrel3ErrStr(c.rc), c.text) << "code " << c.rc;
}

TEST(ResultCodes, NoConnection) {
  EXPECT_EQ(kavrel3_errcode(nullptr), KAVREL_NOMEM);
  EXPECT_STREQ(kavrel3_errmsg(nullptr), "out of memory");
  EXPECT_EQ(utf16(kavrel3_errmsg16(nullptr)), u"out of memory");
  EXPECT_EQ(kavrel3ApiExit(nullptr, KAVREL_IOERR_READ), KAVREL_IOERR);
  EXPECT_EQ(kavrel3_close(nullptr), KAVREL_OK);
  kavrel3Error(nullptr, KAVREL_ERROR, "ignored");  // no-op, no crash
}

// ---- Opening ------------------------------------------------------------------

TEST_F(Conn, FreshConnection) {
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_OK);
  EXPECT_STREQ(kavrel3_errmsg(db_), "not an error");
  EXPECT_EQ(utf16(kavrel3_errmsg16(db_)), u"not an error");
  EXPECT_EQ(db_->stateMarker, KAVREL_MAGIC_OPEN);
  EXPECT_EQ(db_->vfs, &recorder_);
  EXPECT_EQ(db_->flags, KAVREL_ShortColNames | KAVREL_LegacyFileFmt);
  EXPECT_EQ(db_->openFlags, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE);
  EXPECT_EQ(kavrel3_get_autocommit(db_), 1);
  EXPECT_EQ(db_->nextAutovacuum, -1);
  EXPECT_EQ(db_->errMask, 0xff);
  ASSERT_EQ(db_->dbCount, 2);
  EXPECT_EQ(db_->dbs, db_->builtinDbs);
  EXPECT_STREQ(db_->dbs[0].name, "main");
  EXPECT_EQ(db_->dbs[0].safetyLevel, 3);
  EXPECT_STREQ(db_->dbs[1].name, "temp");
  EXPECT_EQ(db_->dbs[1].safetyLevel, 1);
  EXPECT_EQ(kavrel3_last_insert_rowid(db_), 0);
  EXPECT_EQ(kavrel3_changes(db_), 0);
  EXPECT_EQ(kavrel3_total_changes(db_), 0);
}

TEST(Open, FileKindBitsAreDropped) {
  kavrel3 *db = nullptr;
  // A read-only open needs the file to exist.
  if (std::FILE *f = std::fopen("x.db", "ab")) std::fclose(f);
  ASSERT_EQ(kavrel3_open_v2("x.db", &db, KAVREL_OPEN_READONLY | 0x7f08, nullptr), KAVREL_OK);
  EXPECT_EQ(db->openFlags, KAVREL_OPEN_READONLY);
  EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
}

TEST(Open, Utf16Name) {
  kavrel3 *db = reinterpret_cast<kavrel3 *>(1);
  EXPECT_EQ(kavrel3_open16(u"n\u00e4me.db", &db), KAVREL_OK);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->openFlags, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE);
  EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
}

// An unknown OS interface gives a sick connection that can report why and be
// closed, and refuses everything that needs an open one.
TEST(Open, UnknownVfs) {
  kavrel3 *db = nullptr;
  EXPECT_EQ(kavrel3_open_v2("x.db", &db, KAVREL_OPEN_READWRITE, "no-such-thing"), KAVREL_ERROR);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->stateMarker, KAVREL_MAGIC_SICK);
  EXPECT_EQ(kavrel3_errcode(db), KAVREL_ERROR);
  EXPECT_STREQ(kavrel3_errmsg(db), "no such vfs: no-such-thing");
  EXPECT_EQ(utf16(kavrel3_errmsg16(db)), u"no such vfs: no-such-thing");
  EXPECT_FALSE(kavrel3SafetyCheckOk(db));
  EXPECT_TRUE(kavrel3SafetyCheckSickOrOk(db));
  kavrel3_interrupt(db);
  EXPECT_EQ(db->interrupted, 0);
  kavrel3_progress_handler(
      db, 10, [](void *) { return 0; }, nullptr);
  EXPECT_EQ(db->progressCallback, nullptr);
  EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
}

// Every allocation of open and close may fail: the open then reports
// KAVREL_NOMEM with no connection, and nothing leaks.
TEST(Open, OutOfMemory) {
  for (const char *vfs : {static_cast<const char *>(nullptr), "no-such-thing"}) {
    SCOPED_TRACE(vfs ? vfs : "default vfs");
    // The only failures an open may survive are benign ones: the function
    // table's bucket array that cannot grow leaves longer chains, nothing lost.
    int benignRecoveries = 0;
    OomReport report = kavrelRunWithOom([vfs, &benignRecoveries] {
      kavrel3 *db = reinterpret_cast<kavrel3 *>(1);
      int rc = kavrel3_open_v2("x.db", &db, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, vfs);
      const int failures = kavrel3FaultFailures(KAVREL_FAULTINJECTOR_MALLOC);
      if (rc != KAVREL_NOMEM && failures > 0) {
        EXPECT_EQ(failures, kavrel3FaultBenignFailures(KAVREL_FAULTINJECTOR_MALLOC));
        benignRecoveries++;
      }
      if (rc == KAVREL_NOMEM) {
        EXPECT_EQ(db, nullptr);
        return rc;
      }
      EXPECT_NE(db, nullptr);
      if (vfs) {
        EXPECT_EQ(rc, KAVREL_ERROR);
        EXPECT_STREQ(kavrel3_errmsg(db), "no such vfs: no-such-thing");
        rc = KAVREL_OK;
      }
      EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
      return rc;
    });
    EXPECT_GE(report.allocations, 2);  // the record and its mutex at least
    EXPECT_EQ(report.recoveredRuns, benignRecoveries);
  }
}

// ---- Closing and the state markers ---------------------------------------------

TEST_F(Conn, CloseRefusedWhileStatementsExist) {
  // Stand-in for a prepared statement: close only looks at the list head.
  db_->statements = reinterpret_cast<Vdbe *>(db_);
  EXPECT_EQ(kavrel3_close(db_), KAVREL_BUSY);
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_BUSY);
  EXPECT_STREQ(kavrel3_errmsg(db_), "Unable to close due to unfinalised statements");
  EXPECT_TRUE(kavrel3SafetyCheckOk(db_));
  db_->statements = nullptr;  // finalized: TearDown's close now succeeds
}

TEST(StateMarkers, BadConnectionIsMisuse) {
  for (u32 marker : {0u, KAVREL_MAGIC_CLOSED, KAVREL_MAGIC_ERROR, 0xdeadbeefu}) {
    kavrel3 fake{};
    fake.stateMarker = marker;
    EXPECT_EQ(kavrel3_close(&fake), KAVREL_MISUSE);
    EXPECT_EQ(kavrel3_errcode(&fake), KAVREL_MISUSE);
    EXPECT_STREQ(kavrel3_errmsg(&fake), "library routine called out of sequence");
    EXPECT_EQ(utf16(kavrel3_errmsg16(&fake)), u"library routine called out of sequence");
    EXPECT_FALSE(kavrel3SafetyCheckSickOrOk(&fake));
    kavrel3_interrupt(&fake);
    EXPECT_EQ(fake.interrupted, 0);
  }
}

TEST_F(Conn, MisuseCodeReadsAsMisuseText) {
  recordError(KAVREL_MISUSE, "a message that is not shown");
  EXPECT_STREQ(kavrel3_errmsg(db_), "library routine called out of sequence");
  EXPECT_EQ(utf16(kavrel3_errmsg16(db_)), u"library routine called out of sequence");
}

// ---- Errors -------------------------------------------------------------------------

TEST_F(Conn, ErrorMessagesAndClearing) {
  recordError(KAVREL_CONSTRAINT, "column x is not unique");
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_CONSTRAINT);
  EXPECT_STREQ(kavrel3_errmsg(db_), "column x is not unique");
  EXPECT_EQ(utf16(kavrel3_errmsg16(db_)), u"column x is not unique");
  // A code without a message reads as the code's text, in both encodings.
  recordError(KAVREL_FULL);
  EXPECT_STREQ(kavrel3_errmsg(db_), "database or disk is full");
  EXPECT_EQ(utf16(kavrel3_errmsg16(db_)), u"database or disk is full");
  EXPECT_STREQ(kavrel3_errmsg(db_), "database or disk is full");
  recordError(KAVREL_OK);
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_OK);
  EXPECT_STREQ(kavrel3_errmsg(db_), "not an error");
}

TEST_F(Conn, ExtendedCodesAreMaskedUntilEnabled) {
  recordError(KAVREL_IOERR_SHORT_READ);
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_IOERR);
  EXPECT_EQ(kavrel3ApiExit(db_, KAVREL_IOERR_SHORT_READ), KAVREL_IOERR);
  EXPECT_STREQ(kavrel3_errmsg(db_), "disk I/O error");
  EXPECT_EQ(kavrel3_extended_result_codes(db_, 1), KAVREL_OK);
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_IOERR_SHORT_READ);
  EXPECT_EQ(kavrel3ApiExit(db_, KAVREL_IOERR_SHORT_READ), KAVREL_IOERR_SHORT_READ);
  EXPECT_EQ(kavrel3_extended_result_codes(db_, 0), KAVREL_OK);
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_IOERR);
}

TEST_F(Conn, PendingAllocationFailureSurfacesAtExit) {
  recordError(KAVREL_ERROR, "old message");
  db_->mallocFailed = 1;
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_NOMEM);
  EXPECT_EQ(kavrel3ApiExit(db_, KAVREL_OK), KAVREL_NOMEM);
  EXPECT_EQ(db_->mallocFailed, 0);
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_NOMEM);
  EXPECT_STREQ(kavrel3_errmsg(db_), "out of memory");
  EXPECT_EQ(kavrel3ApiExit(db_, KAVREL_DONE), KAVREL_DONE);
}

// The message cell is created lazily; when it or the formatted text cannot be
// allocated, the code is still recorded and the failure surfaces as
// KAVREL_NOMEM at the end of the call.
TEST_F(Conn, ErrorRecordingUnderOutOfMemory) {
  OomReport report = kavrelRunWithOom([this] {
    recordError(KAVREL_CONSTRAINT, "some detail");
    int rc = kavrel3ApiExit(db_, KAVREL_CONSTRAINT);
    if (rc == KAVREL_CONSTRAINT) {
      EXPECT_STREQ(kavrel3_errmsg(db_), "some detail");
      rc = KAVREL_OK;
    } else {
      EXPECT_EQ(kavrel3_errcode(db_), KAVREL_NOMEM);
    }
    // Leave the connection as it started so every run allocates the same.
    MutexGuard guard(db_->mutex);
    kavrel3Error(db_, KAVREL_OK, nullptr);
    kavrel3ErrorValueFree(db_);
    return rc;
  });
  EXPECT_GE(report.nomemRuns, 2);
}

// The message is converted between encodings on demand; a failed conversion
// answers with a fallback text, keeps the message, and does not leave the
// connection's allocation-failure flag set.
TEST_F(Conn, Utf16MessageUnderOutOfMemory) {
  recordError(KAVREL_ERROR, "no such table: t1");
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  EXPECT_EQ(utf16(kavrel3_errmsg16(db_)), u"out of memory");
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
  EXPECT_EQ(db_->mallocFailed, 0);
  EXPECT_EQ(utf16(kavrel3_errmsg16(db_)), u"no such table: t1");
  // The cell now holds UTF-16; reading UTF-8 converts back, and a failure
  // there falls back to the code's text without losing the message.
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  const char *z = kavrel3_errmsg(db_);
  const bool converted = kavrel3FaultFailures(KAVREL_FAULTINJECTOR_MALLOC) == 0;
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
  EXPECT_STREQ(z, converted ? "no such table: t1" : "SQL logic error or missing database");
  EXPECT_EQ(db_->mallocFailed, 0);
  EXPECT_STREQ(kavrel3_errmsg(db_), "no such table: t1");
}

// ---- Limits -----------------------------------------------------------------------

TEST_F(Conn, LimitsStartAtTheHardValues) {
  const int hard[KAVREL_N_LIMIT] = {1000000000, 1000000000, 2000, 1000,  500,
                                    25000,      100,        10,   50000, 999};
  for (int id = 0; id < KAVREL_N_LIMIT; id++) {
    EXPECT_EQ(kavrel3_limit(db_, id, -1), hard[id]) << "limit " << id;
    // Never raised above the hard value, but lowered freely (0 included).
    EXPECT_EQ(kavrel3_limit(db_, id, 0x7fffffff), hard[id]);
    EXPECT_EQ(kavrel3_limit(db_, id, 0), hard[id]);
    EXPECT_EQ(kavrel3_limit(db_, id, -5), 0);
  }
}

TEST_F(Conn, LimitEdgeCases) {
  EXPECT_EQ(kavrel3_limit(db_, KAVREL_N_LIMIT, 5), -1);
  EXPECT_EQ(kavrel3_limit(db_, -1, 5), -1);
  EXPECT_EQ(kavrel3_limit(db_, KAVREL_LIMIT_COLUMN, 2001), 2000);
  EXPECT_EQ(kavrel3_limit(db_, KAVREL_LIMIT_COLUMN, -1), 2000);
  EXPECT_EQ(kavrel3_limit(db_, KAVREL_LIMIT_COLUMN, 5), 2000);
  EXPECT_EQ(kavrel3_limit(db_, KAVREL_LIMIT_COLUMN, -1), 5);
  EXPECT_EQ(db_->limits[KAVREL_LIMIT_COLUMN], 5);
}

// ---- Busy handling ------------------------------------------------------------------

TEST_F(Conn, BusyTimeoutBackOff) {
  EXPECT_EQ(busyWaits(100), (std::vector<int>{1, 2, 5, 10, 15, 20, 25, 22}));

  std::vector<int> waits = busyWaits(2000);
  std::vector<int> head(waits.begin(), waits.begin() + 14);
  EXPECT_EQ(head, (std::vector<int>{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100, 100, 100}));
  int total = 0;
  for (int w : waits) total += w;
  EXPECT_EQ(total, 2000);
  EXPECT_EQ(waits.back(), 72);   // 228 + 17 * 100 = 1928 before it
  EXPECT_EQ(waits.size(), 29u);  // 12 from the table, 16 more of 100 ms, the shortened one
  // Once declined, the handler is not asked again for this lock.
  EXPECT_EQ(db_->busyHandler.retries, -1);
  SleepRecorder::sleeps.clear();
  EXPECT_EQ(kavrel3InvokeBusyHandler(&db_->busyHandler), 0);
  EXPECT_TRUE(SleepRecorder::sleeps.empty());

  EXPECT_EQ(busyWaits(1), (std::vector<int>{1}));
}

TEST_F(Conn, BusyHandlerAndItsRemoval) {
  static std::vector<int> counts;
  counts.clear();
  auto handler = [](void *arg, int n) {
    counts.push_back(n);
    return n < *static_cast<int *>(arg) ? 1 : 0;
  };
  int retries = 3;
  EXPECT_EQ(kavrel3_busy_handler(db_, handler, &retries), KAVREL_OK);
  while (kavrel3InvokeBusyHandler(&db_->busyHandler)) {
  }
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 3}));

  for (int ms : {0, -10}) {
    kavrel3_busy_handler(db_, handler, &retries);
    EXPECT_EQ(kavrel3_busy_timeout(db_, ms), KAVREL_OK);
    EXPECT_EQ(db_->busyHandler.callback, nullptr);
    EXPECT_EQ(kavrel3InvokeBusyHandler(&db_->busyHandler), 0);
  }
  EXPECT_EQ(kavrel3InvokeBusyHandler(nullptr), 0);
}

// ---- Progress, interruption, hooks ---------------------------------------------------

TEST_F(Conn, ProgressHandlerInstallAndRemove) {
  int arg = 0;
  auto cb = [](void *) { return 0; };
  kavrel3_progress_handler(db_, 7, cb, &arg);
  EXPECT_EQ(db_->progressCallback, +cb);
  EXPECT_EQ(db_->progressArg, &arg);
  EXPECT_EQ(db_->progressOps, 7);
  kavrel3_progress_handler(db_, 0, cb, &arg);
  EXPECT_EQ(db_->progressCallback, nullptr);
  EXPECT_EQ(db_->progressArg, nullptr);
  EXPECT_EQ(db_->progressOps, 0);
}

TEST_F(Conn, Interrupt) {
  kavrel3_interrupt(db_);
  EXPECT_EQ(db_->interrupted, 1);
}

TEST_F(Conn, HooksReturnTheArgumentTheyReplace) {
  int a = 0, b = 0;
  EXPECT_EQ(kavrel3_trace(
                db_, [](void *, const char *) {}, &a),
            nullptr);
  EXPECT_EQ(kavrel3_trace(db_, nullptr, &b), &a);
  EXPECT_EQ(db_->traceArg, &b);
  EXPECT_EQ(kavrel3_profile(
                db_, [](void *, const char *, kavrel3_uint64) {}, &a),
            nullptr);
  EXPECT_EQ(kavrel3_profile(db_, nullptr, nullptr), &a);
  EXPECT_EQ(kavrel3_commit_hook(
                db_, [](void *) { return 0; }, &a),
            nullptr);
  EXPECT_EQ(kavrel3_commit_hook(db_, nullptr, &b), &a);
  EXPECT_EQ(db_->commitCallback, nullptr);
  EXPECT_EQ(kavrel3_rollback_hook(
                db_, [](void *) {}, &a),
            nullptr);
  EXPECT_EQ(kavrel3_rollback_hook(db_, nullptr, nullptr), &a);
  EXPECT_EQ(kavrel3_update_hook(
                db_, [](void *, int, const char *, const char *, kavrel3_int64) {}, &b),
            nullptr);
  EXPECT_EQ(kavrel3_update_hook(db_, nullptr, nullptr), &b);
}

// The rollback hook runs when a transaction was open, which without B-trees
// only an explicit transaction (autoCommit 0) can say.
TEST_F(Conn, RollbackAllCallsTheHookOnlyInsideATransaction) {
  static int calls = 0;
  calls = 0;
  kavrel3_rollback_hook(
      db_, [](void *p) { ++*static_cast<int *>(p); }, &calls);
  MutexGuard guard(db_->mutex);
  kavrel3RollbackAll(db_);
  EXPECT_EQ(calls, 0);
  db_->autoCommit = 0;
  kavrel3RollbackAll(db_);
  EXPECT_EQ(calls, 1);
  db_->autoCommit = 1;
}

// The name must match an entry exactly (none means "main") and the entry must
// have an open file; the answer is then the OS interface's own.
TEST_F(Conn, FileControlReachesTheMainFile) {
  struct Case {
    const char *name;
    int op;
    int rc;
  } cases[] = {
      {nullptr, KAVREL_FCNTL_LOCKSTATE, KAVREL_OK},
      {"main", KAVREL_FCNTL_LOCKSTATE, KAVREL_OK},
      {"main", 9999, KAVREL_ERROR},                    // an op the file does not know
      {"temp", KAVREL_FCNTL_LOCKSTATE, KAVREL_ERROR},  // no B-tree
      {"MAIN", KAVREL_FCNTL_LOCKSTATE, KAVREL_ERROR},
      {"aux", KAVREL_FCNTL_LOCKSTATE, KAVREL_ERROR},
  };
  for (const Case &c : cases) {
    int lockState = -1;
    EXPECT_EQ(kavrel3_file_control(db_, c.name, c.op, &lockState), c.rc)
        << (c.name ? c.name : "(none)");
    if (c.rc == KAVREL_OK) {
      EXPECT_EQ(lockState, 0);  // no lock held between calls
    }
  }
}

// ---- Process-wide calls ----------------------------------------------------------------

TEST(Process, VersionAndTrivia) {
  EXPECT_STREQ(kavrel3_libversion(), "3.5.8");
  EXPECT_EQ(kavrel3_libversion_number(), 3005008);
  EXPECT_EQ(kavrel3_threadsafe(), 1);
  EXPECT_EQ(kavrel3_global_recover(), KAVREL_OK);
  kavrel3_thread_cleanup();
  EXPECT_GE(kavrel3_sleep(1), 1);
}

// The milliseconds are handed on as microseconds; a count too large for the
// OS call is capped instead of overflowing.
TEST(Process, SleepConvertsToMicroseconds) {
  kavrel3_vfs recorder = *kavrel3_vfs_find(nullptr);
  recorder.name = "sleep-recorder-default";
  recorder.next = nullptr;
  recorder.xSleep = SleepRecorder::xSleep;
  kavrel3_vfs_register(&recorder, 1);
  SleepRecorder::sleeps.clear();
  EXPECT_EQ(kavrel3_sleep(7), 7);
  EXPECT_EQ(kavrel3_sleep(3000000), INT_MAX / 1000);
  EXPECT_EQ(kavrel3_sleep(-3000000), INT_MIN / 1000);
  kavrel3_vfs_unregister(&recorder);
  EXPECT_EQ(SleepRecorder::sleeps, (std::vector<int>{7000, INT_MAX, INT_MIN}));
}

TEST(Process, TestControl) {
  EXPECT_EQ(kavrel3_test_control(KAVREL_TESTCTRL_FAULT_CONFIG, KAVREL_FAULTINJECTOR_MALLOC, 1, 1),
            0);
  EXPECT_EQ(kavrel3_test_control(KAVREL_TESTCTRL_FAULT_PENDING, KAVREL_FAULTINJECTOR_MALLOC), 1);
  void *a = kavrel3_malloc(4);
  void *b = kavrel3_malloc(4);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(kavrel3_test_control(KAVREL_TESTCTRL_FAULT_FAILURES, KAVREL_FAULTINJECTOR_MALLOC), 1);
  EXPECT_EQ(
      kavrel3_test_control(KAVREL_TESTCTRL_FAULT_BENIGN_FAILURES, KAVREL_FAULTINJECTOR_MALLOC), 0);
  EXPECT_EQ(kavrel3_test_control(KAVREL_TESTCTRL_FAULT_PENDING, KAVREL_FAULTINJECTOR_MALLOC), -1);
  kavrel3_free(a);
  // Unknown fault points and operations answer 0 (or -1 pending) and touch nothing.
  EXPECT_EQ(kavrel3_test_control(KAVREL_TESTCTRL_FAULT_FAILURES, 7), 0);
  EXPECT_EQ(kavrel3_test_control(KAVREL_TESTCTRL_FAULT_PENDING, -3), -1);
  EXPECT_EQ(kavrel3_test_control(KAVREL_TESTCTRL_FAULT_CONFIG, 9, 0, 1), 0);
  EXPECT_EQ(kavrel3_test_control(KAVREL_TESTCTRL_FAULT_PENDING, KAVREL_FAULTINJECTOR_MALLOC), -1);
  EXPECT_EQ(kavrel3_test_control(999), 0);
}

// Operation 8 runs the bit-vector self test: 0 when the set and the plain
// bitmap agree, else the first value where they differ.
TEST(Process, TestControlRunsTheBitvecSelfTest) {
  struct Case {
    int size;
    std::vector<int> program;
    int result;
  } cases[] = {
      {400, {1, 400, 1, 1, 0}, 0},                // every value set in both
      {4001, {1, 100, 1, 1, 2, 50, 1, 2, 0}, 0},  // hashed, split, then cleared
      {4001, {3, 500, 4, 300, 0}, 0},             // random sets and clears
      {100, {1, 10, 1, 1, 5, 1, 7, 1, 0}, 0},     // 7 already set in both
      {100, {5, 1, 42, 1, 0}, 42},                // 42 only in the plain bitmap
  };
  for (Case &c : cases) {
    EXPECT_EQ(kavrel3_test_control(KAVREL_TESTCTRL_BITVEC_TEST, c.size, c.program.data()), c.result)
        << "size " << c.size;
  }
}

}  // namespace
