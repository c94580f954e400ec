// The connection record and the calls the layers above the B-tree use on it:
// error recording, the exit filter of public calls, the safety checks. The
// interpreter and the compiler read the record; util/, the pager and the
// B-tree never see it and reach what they need through conn_access.cpp.
#ifndef KAVREL_MAIN_CONN_H
#define KAVREL_MAIN_CONN_H

#include "pager/pager.h"
#include "util/hash.h"
#include "util/mem.h"

struct Btree;
struct Schema;
struct Mem;
struct Vdbe;
struct CollSeq;

// One attached database: "main", "temp" or an ATTACHed file.
struct DbEntry {
  char *name;      // not owned for "main" and "temp"
  Btree *btree;    // null when the file is not open
  u8 inTrans;      // 0 none; set by the code generator, cleared by rollback
  u8 safetyLevel;  // synchronous level: main starts at 3, temp at 1
  Schema *schema;
};

// Flag bits of kavrel3::flags.
#define KAVREL_InternChanges 0x00000010
#define KAVREL_FullColNames 0x00000020
#define KAVREL_ShortColNames 0x00000040
#define KAVREL_CountRows 0x00000080
#define KAVREL_NullCallback 0x00000100
#define KAVREL_WriteSchema 0x00000800
#define KAVREL_NoReadlock 0x00001000
#define KAVREL_IgnoreChecks 0x00002000
#define KAVREL_ReadUncommitted 0x00004000
#define KAVREL_LegacyFileFmt 0x00008000
#define KAVREL_FullFSync 0x00010000
#define KAVREL_LoadExtension 0x00020000
#define KAVREL_RecoveryMode 0x00040000
#define KAVREL_SharedCache 0x00080000

// Fields are grouped by who writes them and what guards them. Every field
// not marked otherwise is guarded by `mutex`: the public calls take it on
// entry, and the layers below touch the record only from inside such a call.
struct kavrel3 {
  // ---- Constant after openDatabase returns --------------------------------
  kavrel3_vfs *vfs;
  int openFlags;
  kavrel3_mutex *mutex;   // recursive; freed by the close
  DbEntry builtinDbs[2];  // storage of "main" and "temp" until an ATTACH
  u8 defaultLockingMode;

  // ---- Life cycle: openDatabase and close, under the mutex ----------------
  u32 stateMarker;  // KAVREL_MAGIC_*; read unguarded by the safety checks

  // ---- The databases: ATTACH/DETACH, pragmas, transactions ----------------
  int dbCount;
  DbEntry *dbs;
  int flags;  // KAVREL_* flag bits; the B-tree reads ReadUncommitted through conn_access.cpp
  u8 autoCommit;
  u8 tempStore;
  i8 nextAutovacuum;
  int nextPageSize;
  int database;     // schema loading: index of the database being loaded
  int newRootPage;  // schema loading: root page of the object being replayed
  u8 busy;          // set while schemas are loaded

  // ---- Errors and the out-of-memory flag ----------------------------------
  // mallocFailed is set by the allocator of util/ (through
  // kavrel3DbMallocFailedFlag) and cleared by kavrel3ApiExit.
  int errCode;
  int errMask;
  u8 mallocFailed;
  // Text of the most recent error message, or NULL; created on the first
  // error that has a message.
  Mem *errorValue;
  // The limits (KAVREL_LIMIT_*); util/ reads them through kavrel3DbLimit.
  int limits[KAVREL_N_LIMIT];

  // ---- Statements and their counters: the statement interface -------------
  Vdbe *statements;
  int activeStatementCount;
  i64 lastRowid;
  i64 priorRowid;
  int changeCount;
  int totalChangeCount;

  // ---- Registries: functions, collations, modules, extensions -------------
  Hash functions;
  Hash collations;
  CollSeq *defaultCollation;
  void (*collationNeeded)(void *, kavrel3 *, int eTextRep, const char *);
  void (*collationNeeded16)(void *, kavrel3 *, int eTextRep, const void *);
  void *collationNeededArg;
  Hash modules;
  int extensionCount;
  void **extensions;

  // ---- Virtual tables in the current transaction ---------------------------
  void *vtabBeingCreated;
  void **vtabTransactions;
  int vtabTransactionCount;

  // ---- Application callbacks: set by the public calls, run under the mutex --
  void (*traceCallback)(void *, const char *);
  void *traceArg;
  void (*profileCallback)(void *, const char *, kavrel3_uint64);
  void *profileArg;
  void *commitArg;
  int (*commitCallback)(void *);
  void *rollbackArg;
  void (*rollbackCallback)(void *);
  void *updateArg;
  void (*updateCallback)(void *, int, const char *, const char *, kavrel3_int64);
  int (*authCallback)(void *, int, const char *, const char *, const char *, const char *);
  void *authArg;
  int (*progressCallback)(void *);
  void *progressArg;
  int progressOps;
  BusyHandler busyHandler;  // handed to every pager of the connection
  int busyTimeout;

  // ---- Written without the mutex ------------------------------------------
  // Set by kavrel3_interrupt from any thread; the running program reads it.
  volatile int interrupted;
};

// State markers of kavrel3::stateMarker.
#define KAVREL_MAGIC_OPEN 0x6b3e91d2u
#define KAVREL_MAGIC_CLOSED 0x1c57a0e9u
#define KAVREL_MAGIC_SICK 0x8d2f4b63u
#define KAVREL_MAGIC_BUSY 0x3a94c7f1u
#define KAVREL_MAGIC_ERROR 0xe06d1b58u

// Text of a result code; only the low 8 bits are looked at.
const char *kavrel3ErrStr(int rc);
// Records an error on the connection (no-op without one): sets errCode and
// the message, formatted with kavrel3VMPrintf; zFormat null means no message.
// KAVREL_OK with no format clears the error. When the message cannot be
// built, db->mallocFailed is set and only the code is recorded.
// REQUIRES: the connection mutex is held.
void kavrel3Error(kavrel3 *db, int rc, const char *zFormat, ...);
// Exit filter of every public call: turns a pending allocation failure into
// KAVREL_NOMEM and masks the code with the connection's errMask.
int kavrel3ApiExit(kavrel3 *db, int rc);
// Frees the message cell (closing only). REQUIRES: the connection mutex is
// held.
void kavrel3ErrorValueFree(kavrel3 *db);
// True when db exists and is open or busy (SickOrOk: also sick).
int kavrel3SafetyCheckOk(kavrel3 *db);
int kavrel3SafetyCheckSickOrOk(kavrel3 *db);
// Rolls back every database of the connection.
void kavrel3RollbackAll(kavrel3 *db);
// Opens a database file for the connection: omitJournal adds the no-journal
// B-tree flag, the connection's omit_readlock flag the no-read-lock one; no
// name with temp_store 2 means ":memory:"; a main database without a name
// becomes a temporary one. On success the cache holds nCache pages.
// Results: those of kavrel3BtreeOpen (*ppBtree null on failure).
int kavrel3BtreeFactory(kavrel3 *db, const char *zFilename, int omitJournal, int nCache, int vfsFlags,
                        Btree **ppBtree);

#endif
