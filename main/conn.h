// The connection record and the calls that every layer uses on it: error
// recording, the exit filter of public calls, the safety checks and the busy
// handler. The record is a shared type: lower layers read the few fields that
// the out-of-memory convention, limits and callbacks need.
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

struct kavrel3 {
  kavrel3_vfs *vfs;
  int dbCount;
  DbEntry *dbs;
  int flags;
  int openFlags;
  int errCode;
  int errMask;
  u8 autoCommit;
  u8 tempStore;
  u8 mallocFailed;
  i8 nextAutovacuum;
  int nextPageSize;
  CollSeq *defaultCollation;
  i64 lastRowid;
  i64 priorRowid;
  u32 stateMarker;
  int changeCount;
  int totalChangeCount;
  kavrel3_mutex *mutex;
  int limits[KAVREL_N_LIMIT];
  int database;     // schema loading: index of the database being loaded
  int newRootPage;  // schema loading: root page of the object being replayed
  u8 busy;          // set while schemas are loaded
  int extensionCount;
  void **extensions;
  Vdbe *statements;
  int activeStatementCount;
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
  void (*collationNeeded)(void *, kavrel3 *, int eTextRep, const char *);
  void (*collationNeeded16)(void *, kavrel3 *, int eTextRep, const void *);
  void *collationNeededArg;
  // Text of the most recent error message, or NULL; created on the first
  // error that has a message.
  Mem *errorValue;
  volatile int interrupted;
  int (*authCallback)(void *, int, const char *, const char *, const char *, const char *);
  void *authArg;
  int (*progressCallback)(void *);
  void *progressArg;
  int progressOps;
  Hash modules;
  void *vtabBeingCreated;
  void **vtabTransactions;
  int vtabTransactionCount;
  Hash functions;
  Hash collations;
  BusyHandler busyHandler;
  int busyTimeout;
  DbEntry builtinDbs[2];
  u8 defaultLockingMode;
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
