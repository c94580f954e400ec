// Opening and closing connections, and the small per-connection calls: busy
// handling and its back-off, the progress handler, interruption, limits, the
// hook setters, change counts, test control, sleeping and version queries.
#include <cassert>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "btree/btree.h"
#include "codegen/schema.h"
#include "func/func.h"
#include "main/conn.h"
#include "main/registry.h"
#include "os/os.h"
#include "util/util.h"

namespace {

// The hard limits, which are also every connection's limits at open.
// kavrel3_limit may lower a limit but never raise it above these.
constexpr int aHardLimit[KAVREL_N_LIMIT] = {
    1000000000,  // KAVREL_LIMIT_LENGTH
    1000000000,  // KAVREL_LIMIT_SQL_LENGTH
    2000,        // KAVREL_LIMIT_COLUMN
    1000,        // KAVREL_LIMIT_EXPR_DEPTH
    500,         // KAVREL_LIMIT_COMPOUND_SELECT
    25000,       // KAVREL_LIMIT_VDBE_OP
    100,         // KAVREL_LIMIT_FUNCTION_ARG
    10,          // KAVREL_LIMIT_ATTACHED
    50000,       // KAVREL_LIMIT_LIKE_PATTERN_LENGTH
    999,         // KAVREL_LIMIT_VARIABLE_NUMBER
};

// Open flags that name the kind of file (and delete-on-close): the engine
// sets them itself on each file it opens, so a caller's copy is dropped.
constexpr int kFileKindFlags = KAVREL_OPEN_DELETEONCLOSE | KAVREL_OPEN_MAIN_DB |
                               KAVREL_OPEN_TEMP_DB | KAVREL_OPEN_TRANSIENT_DB |
                               KAVREL_OPEN_MAIN_JOURNAL | KAVREL_OPEN_TEMP_JOURNAL |
                               KAVREL_OPEN_SUBJOURNAL | KAVREL_OPEN_MASTER_JOURNAL;
static_assert(kFileKindFlags == 0x7f08);

// Back-off of the built-in busy handler, in milliseconds: delays[i] is the
// wait before retry i, totals[i] the sum of the waits before it. Past the end
// of the table every wait is the last delay.
constexpr u8 delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr u8 totals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kDelayCount = static_cast<int>(sizeof delays);
static_assert(sizeof delays == sizeof totals);
constexpr bool totalsAreRunningSums() {
  int sum = 0;
  for (int i = 0; i < kDelayCount; i++) {
    if (totals[i] != sum) return false;
    sum += delays[i];
  }
  return true;
}
static_assert(totalsAreRunningSums());

// Installed by kavrel3_busy_timeout: waits along the back-off table until the
// connection's busyTimeout is used up, shortening the last wait to fit.
// Returns 1 to retry, 0 to give up.
int kavrelDefaultBusyCallback(void *ptr, int count) {
  auto *db = static_cast<kavrel3 *>(ptr);
  const i64 timeout = db->busyTimeout;
  i64 delay, prior;
  if (count < kDelayCount) {
    delay = delays[count];
    prior = totals[count];
  } else {
    delay = delays[kDelayCount - 1];
    prior = totals[kDelayCount - 1] + delay * (count - (kDelayCount - 1));
  }
  if (prior + delay > timeout) {
    delay = timeout - prior;
    if (delay <= 0) return 0;
  }
  kavrel3OsSleep(db->vfs, static_cast<int>(delay * 1000));
  return 1;
}

// Opens a connection: the shared body of the kavrel3_open family. *ppDb
// receives the connection, possibly sick (opening failed but the message can
// be read; it must still be closed), or none when memory ran out.
int openDatabase(const char *zFilename, kavrel3 **ppDb, unsigned flags, const char *zVfs) {
  kavrel3 *db = nullptr;
  int rc;

  // 1. The file-kind bits are the engine's to set, file by file.
  flags &= ~static_cast<unsigned>(kFileKindFlags);

  // 2. The record and its mutex.
  db = static_cast<kavrel3 *>(kavrel3MallocZero(sizeof(kavrel3)));
  if (!db) goto opendb_out;
  db->mutex = kavrel3_mutex_alloc(KAVREL_MUTEX_RECURSIVE);
  if (!db->mutex) {
    kavrel3_free(db);
    db = nullptr;
    goto opendb_out;
  }
  kavrel3_mutex_enter(db->mutex);

  // 3. Defaults.
  db->errMask = 0xff;
  db->priorRowid = 0;
  db->dbCount = 2;
  db->stateMarker = KAVREL_MAGIC_BUSY;
  db->dbs = db->builtinDbs;
  std::memcpy(db->limits, aHardLimit, sizeof db->limits);
  db->autoCommit = 1;
  db->nextAutovacuum = -1;
  db->nextPageSize = 0;
  db->flags |= KAVREL_ShortColNames | KAVREL_LegacyFileFmt;
  kavrel3HashInit(&db->functions, KAVREL_HASH_STRING, 0);
  kavrel3HashInit(&db->collations, KAVREL_HASH_STRING, 0);
  kavrel3HashInit(&db->modules, KAVREL_HASH_STRING, 0);

  // 4. The OS interface.
  db->vfs = kavrel3_vfs_find(zVfs);
  if (!db->vfs) {
    db->stateMarker = KAVREL_MAGIC_SICK;
    kavrel3Error(db, KAVREL_ERROR, "no such vfs: %s", zVfs);
    goto opendb_out;
  }

  // 5-6. Built-in collations; a failed registration makes the connection sick.
  kavrel3RegisterBuiltinCollations(db);
  if (db->mallocFailed) {
    db->stateMarker = KAVREL_MAGIC_SICK;
    goto opendb_out;
  }

  // 7. Main database file.
  db->openFlags = static_cast<int>(flags);
  rc = kavrel3BtreeFactory(db, zFilename, 0, 2000, static_cast<int>(flags) | KAVREL_OPEN_MAIN_DB, &db->dbs[0].btree);
  if (rc != KAVREL_OK) {
    kavrel3Error(db, rc, nullptr);
    db->stateMarker = KAVREL_MAGIC_SICK;
    goto opendb_out;
  }

  // 8. Schemas of "main" (from its B-tree) and "temp" (fresh).
  db->dbs[0].schema = kavrel3SchemaGet(db, db->dbs[0].btree);
  db->dbs[1].schema = kavrel3SchemaGet(db, nullptr);
  db->dbs[0].name = const_cast<char *>("main");
  db->dbs[0].safetyLevel = 3;
  db->dbs[1].name = const_cast<char *>("temp");
  db->dbs[1].safetyLevel = 1;
  db->stateMarker = KAVREL_MAGIC_OPEN;

  // 9. Built-in SQL functions, then the automatic extensions; an
  // extension's error code ends the open with the connection open.
  kavrel3RegisterBuiltinFunctions(db);
  if (db->mallocFailed) goto opendb_out;
  kavrel3Error(db, KAVREL_OK, nullptr);
  if (kavrel3AutoLoadExtensions(db) != KAVREL_OK) goto opendb_out;

  // 10. The full-text module is registered here (its code recorded with no
  // message) when no allocation has failed.

opendb_out:
  // 11.
  if (db) {
    assert(db->mutex);
    kavrel3_mutex_leave(db->mutex);
  }
  rc = kavrel3_errcode(db);
  if (rc == KAVREL_NOMEM) {
    kavrel3_close(db);
    db = nullptr;
  }
  *ppDb = db;
  return kavrel3ApiExit(nullptr, rc);
}

}  // namespace

// ---- Opening and closing ------------------------------------------------------

int kavrel3_open(const char *filename, kavrel3 **ppDb) {
  return openDatabase(filename, ppDb, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, nullptr);
}

int kavrel3_open_v2(const char *filename, kavrel3 **ppDb, int flags, const char *zVfs) {
  return openDatabase(filename, ppDb, static_cast<unsigned>(flags), zVfs);
}

int kavrel3_open16(const void *zFilename, kavrel3 **ppDb) {
  *ppDb = nullptr;
  int rc = KAVREL_NOMEM;
  char *zFilename8 = nullptr;
  // A null name keeps its meaning (a private temporary database).
  if (zFilename) zFilename8 = kavrel3Utf16to8(nullptr, zFilename, -1);
  if (zFilename8 || !zFilename) {
    rc = openDatabase(zFilename8, ppDb, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, nullptr);
    // A new file takes UTF-16 from its first CREATE; an existing one keeps
    // what it has once its schema loads.
    Schema *schema = rc == KAVREL_OK ? (*ppDb)->dbs[0].schema : nullptr;
    if (schema && !(schema->flags & SCHEMA_LOADED)) schema->textEncoding = KAVREL_UTF16LE;
  }
  kavrel3_free(zFilename8);
  return kavrel3ApiExit(nullptr, rc);
}

int kavrel3_close(kavrel3 *db) {
  if (!db) return KAVREL_OK;
  if (!kavrel3SafetyCheckSickOrOk(db)) return KAVREL_MISUSE;

  kavrel3_mutex_enter(db->mutex);
  kavrel3ResetInternalSchema(db, 0);
  // The virtual-table layer rolls back its open transactions here.

  if (db->statements) {
    kavrel3Error(db, KAVREL_BUSY, "Unable to close due to unfinalised statements");
    int rc = kavrel3ApiExit(db, KAVREL_BUSY);
    kavrel3_mutex_leave(db->mutex);
    return rc;
  }

  for (int i = 0; i < db->dbCount; i++) {
    DbEntry *entry = &db->dbs[i];
    if (entry->btree) kavrel3BtreeClose(entry->btree);
    entry->btree = nullptr;
    if (i != 1) entry->schema = nullptr;
  }
  kavrel3ResetInternalSchema(db, 0);

  kavrel3FunctionsFree(db);
  kavrel3CollationsFree(db);
  // The virtual-table layer calls each module's destructor on its client
  // data for db->modules here.
  kavrel3HashClear(&db->modules);

  kavrel3Error(db, KAVREL_OK, nullptr);
  kavrel3ErrorValueFree(db);
  kavrel3CloseExtensions(db);

  db->stateMarker = KAVREL_MAGIC_ERROR;
  if (db->dbs[1].schema) {
    kavrel3SchemaFree(db->dbs[1].schema);
    kavrel3_free(db->dbs[1].schema);
  }
  kavrel3_mutex_leave(db->mutex);
  db->stateMarker = KAVREL_MAGIC_CLOSED;
  kavrel3_mutex_free(db->mutex);
  kavrel3_free(db);
  return KAVREL_OK;
}

int kavrel3BtreeFactory(kavrel3 *db, const char *zFilename, int omitJournal, int nCache, int vfsFlags,
                        Btree **ppBtree) {
  int btFlags = 0;
  if (omitJournal) btFlags |= BTREE_FLAG_NO_JOURNAL;
  if (db->flags & KAVREL_NoReadlock) btFlags |= BTREE_FLAG_NO_READ_LOCK;
  if (!zFilename && db->tempStore == 2) zFilename = ":memory:";
  if ((vfsFlags & KAVREL_OPEN_MAIN_DB) && (!zFilename || !zFilename[0])) {
    vfsFlags = (vfsFlags & ~KAVREL_OPEN_MAIN_DB) | KAVREL_OPEN_TEMP_DB;
  }
  int rc = kavrel3BtreeOpen(zFilename, db, ppBtree, btFlags, vfsFlags);
  if (rc == KAVREL_OK) kavrel3BtreeSetCacheSize(*ppBtree, nCache);
  return rc;
}

void kavrel3RollbackAll(kavrel3 *db) {
  assert(kavrel3_mutex_held(db->mutex));
  bool inTrans = false;
  {
    // A failed allocation while undoing only costs memory; the rollback
    // itself must go on.
    BenignMallocScope benign;
    for (int i = 0; i < db->dbCount; i++) {
      DbEntry *entry = &db->dbs[i];
      if (entry->btree) {
        if (kavrel3BtreeIsInTrans(entry->btree)) inTrans = true;
        kavrel3BtreeRollback(entry->btree);
        entry->inTrans = 0;
      }
    }
    // The virtual-table layer rolls back its transactions here.
  }
  if (db->flags & KAVREL_InternChanges) {
    // The statement layer expires every prepared statement and the schema
    // layer resets the in-memory schema here.
  }
  if (db->rollbackCallback && (inTrans || !db->autoCommit)) db->rollbackCallback(db->rollbackArg);
}

// ---- Busy handling, progress, interruption ---------------------------------

int kavrel3_busy_handler(kavrel3 *db, int (*xBusy)(void *, int), void *pArg) {
  MutexGuard guard(db->mutex);
  db->busyHandler.callback = xBusy;
  db->busyHandler.arg = pArg;
  db->busyHandler.retries = 0;
  return KAVREL_OK;
}

int kavrel3_busy_timeout(kavrel3 *db, int ms) {
  MutexGuard guard(db->mutex);
  if (ms > 0) {
    db->busyTimeout = ms;
    kavrel3_busy_handler(db, kavrelDefaultBusyCallback, db);
  } else {
    kavrel3_busy_handler(db, nullptr, nullptr);
  }
  return KAVREL_OK;
}

void kavrel3_progress_handler(kavrel3 *db, int nOps, int (*xProgress)(void *), void *pArg) {
  if (!kavrel3SafetyCheckOk(db)) return;
  MutexGuard guard(db->mutex);
  if (nOps > 0) {
    db->progressCallback = xProgress;
    db->progressOps = nOps;
    db->progressArg = pArg;
  } else {
    db->progressCallback = nullptr;
    db->progressOps = 0;
    db->progressArg = nullptr;
  }
}

// No mutex: another thread calls this while a statement runs, and the
// interpreter only polls the flag.
void kavrel3_interrupt(kavrel3 *db) {
  if (kavrel3SafetyCheckOk(db)) db->interrupted = 1;
}

// ---- Hooks ---------------------------------------------------------------------

void *kavrel3_trace(kavrel3 *db, void (*xTrace)(void *, const char *), void *pArg) {
  MutexGuard guard(db->mutex);
  void *old = db->traceArg;
  db->traceCallback = xTrace;
  db->traceArg = pArg;
  return old;
}

void *kavrel3_profile(kavrel3 *db, void (*xProfile)(void *, const char *, kavrel3_uint64),
                      void *pArg) {
  MutexGuard guard(db->mutex);
  void *old = db->profileArg;
  db->profileCallback = xProfile;
  db->profileArg = pArg;
  return old;
}

void *kavrel3_commit_hook(kavrel3 *db, int (*xCallback)(void *), void *pArg) {
  MutexGuard guard(db->mutex);
  void *old = db->commitArg;
  db->commitCallback = xCallback;
  db->commitArg = pArg;
  return old;
}

void *kavrel3_rollback_hook(kavrel3 *db, void (*xCallback)(void *), void *pArg) {
  MutexGuard guard(db->mutex);
  void *old = db->rollbackArg;
  db->rollbackCallback = xCallback;
  db->rollbackArg = pArg;
  return old;
}

void *kavrel3_update_hook(kavrel3 *db,
                          void (*xCallback)(void *, int, char const *, char const *, kavrel3_int64),
                          void *pArg) {
  MutexGuard guard(db->mutex);
  void *old = db->updateArg;
  db->updateCallback = xCallback;
  db->updateArg = pArg;
  return old;
}

// ---- Limits, counters, file control ----------------------------------------------

int kavrel3_limit(kavrel3 *db, int id, int newVal) {
  if (id < 0 || id >= KAVREL_N_LIMIT) return -1;
  // Under the mutex: threads sharing the connection may set limits at once.
  MutexGuard guard(db->mutex);
  int old = db->limits[id];
  if (newVal >= 0) db->limits[id] = newVal > aHardLimit[id] ? aHardLimit[id] : newVal;
  return old;
}

kavrel3_int64 kavrel3_last_insert_rowid(kavrel3 *db) { return db->lastRowid; }
int kavrel3_changes(kavrel3 *db) { return db->changeCount; }
int kavrel3_total_changes(kavrel3 *db) { return db->totalChangeCount; }
int kavrel3_get_autocommit(kavrel3 *db) { return db->autoCommit; }

int kavrel3_file_control(kavrel3 *db, const char *zDbName, int op, void *pArg) {
  MutexGuard guard(db->mutex);
  int rc = KAVREL_ERROR;
  for (int i = 0; i < db->dbCount; i++) {
    DbEntry *entry = &db->dbs[i];
    if (zDbName ? (entry->name && std::strcmp(zDbName, entry->name) == 0) : i == 0) {
      if (entry->btree) {
        kavrel3BtreeEnter(entry->btree);
        kavrel3_file *file = kavrel3PagerFile(kavrel3BtreePager(entry->btree));
        if (file->methods) rc = kavrel3OsFileControl(file, op, pArg);
        kavrel3BtreeLeave(entry->btree);
      }
      break;
    }
  }
  return rc;
}

// ---- Process-wide calls ---------------------------------------------------------

int kavrel3_sleep(int ms) {
  kavrel3_vfs *vfs = kavrel3_vfs_find(nullptr);
  if (!vfs) return 0;
  // Past about 35 minutes ms * 1000 no longer fits the OS call's int: ask for
  // the longest sleep it can express rather than overflow.
  const i64 micro = static_cast<i64>(ms) * 1000;
  const int nMicro = micro > INT_MAX   ? INT_MAX
                     : micro < INT_MIN ? INT_MIN
                                       : static_cast<int>(micro);
  return kavrel3OsSleep(vfs, nMicro) / 1000;
}

const char *kavrel3_libversion(void) { return KAVREL_VERSION; }
int kavrel3_libversion_number(void) { return KAVREL_VERSION_NUMBER; }
int kavrel3_threadsafe(void) { return 1; }
int kavrel3_global_recover(void) { return KAVREL_OK; }
void kavrel3_thread_cleanup(void) {}

int kavrel3_test_control(int op, ...) {
  va_list ap;
  int rc = 0;
  va_start(ap, op);
  switch (op) {
    case KAVREL_TESTCTRL_FAULT_CONFIG: {
      int id = va_arg(ap, int);
      int nDelay = va_arg(ap, int);
      int nRepeat = va_arg(ap, int);
      kavrel3FaultConfig(id, nDelay, nRepeat);
      break;
    }
    case KAVREL_TESTCTRL_FAULT_FAILURES:
      rc = kavrel3FaultFailures(va_arg(ap, int));
      break;
    case KAVREL_TESTCTRL_FAULT_BENIGN_FAILURES:
      rc = kavrel3FaultBenignFailures(va_arg(ap, int));
      break;
    case KAVREL_TESTCTRL_FAULT_PENDING:
      rc = kavrel3FaultPending(va_arg(ap, int));
      break;
    case KAVREL_TESTCTRL_PRNG_SAVE:
      kavrel3PrngSaveState();
      break;
    case KAVREL_TESTCTRL_PRNG_RESTORE:
      kavrel3PrngRestoreState();
      break;
    case KAVREL_TESTCTRL_PRNG_RESET:
      kavrel3PrngResetState();
      break;
    case KAVREL_TESTCTRL_BITVEC_TEST: {
      // Arguments: the bit-vector size and a 0-terminated int array of
      // operations, which the self test updates in place.
      int size = va_arg(ap, int);
      int *aOp = va_arg(ap, int *);
      rc = kavrel3BitvecBuiltinTest(size, aOp);
      break;
    }
    default:
      break;
  }
  va_end(ap);
  return rc;
}
