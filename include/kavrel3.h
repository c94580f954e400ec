/*
** kavrel3.h: the public C interface of the kavrel3 database engine.
** Everything an application, a loadable extension or a virtual-table module
** may rely on is declared here; nothing else in the tree is public.
*/
#ifndef KAVREL3_H
#define KAVREL3_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The engine is built with hidden symbols; the calls declared here are the
** ones its shared library exports. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#define KAVREL_VERSION "3.5.8"
#define KAVREL_VERSION_NUMBER 3005008

typedef long long kavrel3_int64;
typedef unsigned long long kavrel3_uint64;

/* Opaque records. */
typedef struct kavrel3 kavrel3;
typedef struct Vdbe kavrel3_stmt;
typedef struct Mem kavrel3_value;
typedef struct kavrel3_context kavrel3_context;
typedef struct kavrel3_mutex kavrel3_mutex;

/* ------------------------------------------------------------------ */
/* Result codes. Extended codes keep the primary code in the low byte. */
#define KAVREL_OK 0
#define KAVREL_ERROR 1
#define KAVREL_INTERNAL 2
#define KAVREL_PERM 3
#define KAVREL_ABORT 4
#define KAVREL_BUSY 5
#define KAVREL_LOCKED 6
#define KAVREL_NOMEM 7
#define KAVREL_READONLY 8
#define KAVREL_INTERRUPT 9
#define KAVREL_IOERR 10
#define KAVREL_CORRUPT 11
#define KAVREL_NOTFOUND 12
#define KAVREL_FULL 13
#define KAVREL_CANTOPEN 14
#define KAVREL_PROTOCOL 15
#define KAVREL_EMPTY 16
#define KAVREL_SCHEMA 17
#define KAVREL_TOOBIG 18
#define KAVREL_CONSTRAINT 19
#define KAVREL_MISMATCH 20
#define KAVREL_MISUSE 21
#define KAVREL_NOLFS 22
#define KAVREL_AUTH 23
#define KAVREL_FORMAT 24
#define KAVREL_RANGE 25
#define KAVREL_NOTADB 26
#define KAVREL_ROW 100
#define KAVREL_DONE 101

/* Extended I/O error codes. */
#define KAVREL_IOERR_READ (KAVREL_IOERR | (1 << 8))
#define KAVREL_IOERR_SHORT_READ (KAVREL_IOERR | (2 << 8))
#define KAVREL_IOERR_WRITE (KAVREL_IOERR | (3 << 8))
#define KAVREL_IOERR_FSYNC (KAVREL_IOERR | (4 << 8))
#define KAVREL_IOERR_DIR_FSYNC (KAVREL_IOERR | (5 << 8))
#define KAVREL_IOERR_TRUNCATE (KAVREL_IOERR | (6 << 8))
#define KAVREL_IOERR_FSTAT (KAVREL_IOERR | (7 << 8))
#define KAVREL_IOERR_UNLOCK (KAVREL_IOERR | (8 << 8))
#define KAVREL_IOERR_RDLOCK (KAVREL_IOERR | (9 << 8))
#define KAVREL_IOERR_DELETE (KAVREL_IOERR | (10 << 8))
#define KAVREL_IOERR_BLOCKED (KAVREL_IOERR | (11 << 8))
#define KAVREL_IOERR_NOMEM (KAVREL_IOERR | (12 << 8))

/* ------------------------------------------------------------------ */
/* Limits (kavrel3_limit). */
#define KAVREL_LIMIT_LENGTH 0
#define KAVREL_LIMIT_SQL_LENGTH 1
#define KAVREL_LIMIT_COLUMN 2
#define KAVREL_LIMIT_EXPR_DEPTH 3
#define KAVREL_LIMIT_COMPOUND_SELECT 4
#define KAVREL_LIMIT_VDBE_OP 5
#define KAVREL_LIMIT_FUNCTION_ARG 6
#define KAVREL_LIMIT_ATTACHED 7
#define KAVREL_LIMIT_LIKE_PATTERN_LENGTH 8
#define KAVREL_LIMIT_VARIABLE_NUMBER 9
#define KAVREL_N_LIMIT 10

/* kavrel3_test_control operations. */
#define KAVREL_TESTCTRL_FAULT_CONFIG 1
#define KAVREL_TESTCTRL_FAULT_FAILURES 2
#define KAVREL_TESTCTRL_FAULT_BENIGN_FAILURES 3
#define KAVREL_TESTCTRL_FAULT_PENDING 4
#define KAVREL_TESTCTRL_PRNG_SAVE 5
#define KAVREL_TESTCTRL_PRNG_RESTORE 6
#define KAVREL_TESTCTRL_PRNG_RESET 7
#define KAVREL_TESTCTRL_BITVEC_TEST 8

/* ------------------------------------------------------------------ */
/* Connections. */
int kavrel3_open(const char *filename, kavrel3 **ppDb);
int kavrel3_open16(const void *filename, kavrel3 **ppDb);
int kavrel3_open_v2(const char *filename, kavrel3 **ppDb, int flags, const char *zVfs);
int kavrel3_close(kavrel3 *);
int kavrel3_errcode(kavrel3 *db);
const char *kavrel3_errmsg(kavrel3 *);
const void *kavrel3_errmsg16(kavrel3 *);
int kavrel3_extended_result_codes(kavrel3 *, int onoff);
kavrel3_int64 kavrel3_last_insert_rowid(kavrel3 *);
int kavrel3_changes(kavrel3 *);
int kavrel3_total_changes(kavrel3 *);
int kavrel3_busy_handler(kavrel3 *, int (*)(void *, int), void *);
int kavrel3_busy_timeout(kavrel3 *, int ms);
void kavrel3_progress_handler(kavrel3 *, int, int (*)(void *), void *);
void kavrel3_interrupt(kavrel3 *);
void *kavrel3_trace(kavrel3 *, void (*xTrace)(void *, const char *), void *);
void *kavrel3_profile(kavrel3 *, void (*xProfile)(void *, const char *, kavrel3_uint64), void *);
void *kavrel3_commit_hook(kavrel3 *, int (*)(void *), void *);
void *kavrel3_rollback_hook(kavrel3 *, void (*)(void *), void *);
void *kavrel3_update_hook(kavrel3 *, void (*)(void *, int, char const *, char const *, kavrel3_int64), void *);

/* Authorizer actions (the second argument of the authorizer callback); the
** update hook is called with KAVREL_INSERT, KAVREL_UPDATE or KAVREL_DELETE. */
#define KAVREL_COPY 0
#define KAVREL_CREATE_INDEX 1
#define KAVREL_CREATE_TABLE 2
#define KAVREL_CREATE_TEMP_INDEX 3
#define KAVREL_CREATE_TEMP_TABLE 4
#define KAVREL_CREATE_TEMP_TRIGGER 5
#define KAVREL_CREATE_TEMP_VIEW 6
#define KAVREL_CREATE_TRIGGER 7
#define KAVREL_CREATE_VIEW 8
#define KAVREL_DELETE 9
#define KAVREL_DROP_INDEX 10
#define KAVREL_DROP_TABLE 11
#define KAVREL_DROP_TEMP_INDEX 12
#define KAVREL_DROP_TEMP_TABLE 13
#define KAVREL_DROP_TEMP_TRIGGER 14
#define KAVREL_DROP_TEMP_VIEW 15
#define KAVREL_DROP_TRIGGER 16
#define KAVREL_DROP_VIEW 17
#define KAVREL_INSERT 18
#define KAVREL_PRAGMA 19
#define KAVREL_READ 20
#define KAVREL_SELECT 21
#define KAVREL_TRANSACTION 22
#define KAVREL_UPDATE 23
#define KAVREL_ATTACH 24
#define KAVREL_DETACH 25
#define KAVREL_ALTER_TABLE 26
#define KAVREL_REINDEX 27
#define KAVREL_ANALYZE 28
#define KAVREL_CREATE_VTABLE 29
#define KAVREL_DROP_VTABLE 30
#define KAVREL_FUNCTION 31
/* Authorizer answers besides KAVREL_OK. */
#define KAVREL_DENY 1
#define KAVREL_IGNORE 2
int kavrel3_limit(kavrel3 *, int id, int newVal);
int kavrel3_get_autocommit(kavrel3 *);
int kavrel3_file_control(kavrel3 *, const char *zDbName, int op, void *);
int kavrel3_sleep(int ms);
const char *kavrel3_libversion(void);
int kavrel3_libversion_number(void);
int kavrel3_threadsafe(void);
/* Connections opened from now on share one page cache per file (0: off). */
int kavrel3_enable_shared_cache(int enable);
int kavrel3_global_recover(void);
void kavrel3_thread_cleanup(void);
int kavrel3_test_control(int op, ...);

/* ------------------------------------------------------------------ */
/* Formatted text. Results of the m-printf calls are freed with kavrel3_free. */
char *kavrel3_mprintf(const char *, ...);
char *kavrel3_vmprintf(const char *, va_list);
char *kavrel3_snprintf(int, char *, const char *, ...);

/* ------------------------------------------------------------------ */
/* Memory. */
void *kavrel3_malloc(int);
void *kavrel3_realloc(void *, int);
void kavrel3_free(void *);
kavrel3_int64 kavrel3_memory_used(void);
kavrel3_int64 kavrel3_memory_highwater(int resetFlag);
int kavrel3_memory_alarm(void (*xCallback)(void *pArg, kavrel3_int64 used, int N), void *pArg,
                         kavrel3_int64 iThreshold);
void kavrel3_soft_heap_limit(int);
int kavrel3_release_memory(int);

/* Mutexes. */
#define KAVREL_MUTEX_FAST 0
#define KAVREL_MUTEX_RECURSIVE 1
#define KAVREL_MUTEX_STATIC_MASTER 2
#define KAVREL_MUTEX_STATIC_MEM 3
#define KAVREL_MUTEX_STATIC_MEM2 4
#define KAVREL_MUTEX_STATIC_PRNG 5
#define KAVREL_MUTEX_STATIC_LRU 6
#define KAVREL_MUTEX_STATIC_LRU2 7
kavrel3_mutex *kavrel3_mutex_alloc(int);
void kavrel3_mutex_free(kavrel3_mutex *);
void kavrel3_mutex_enter(kavrel3_mutex *);
int kavrel3_mutex_try(kavrel3_mutex *);
void kavrel3_mutex_leave(kavrel3_mutex *);
int kavrel3_mutex_held(kavrel3_mutex *);
int kavrel3_mutex_notheld(kavrel3_mutex *);

/* Random numbers. */
void kavrel3_randomness(int N, void *P);

/* ------------------------------------------------------------------ */
/* Operating-system interface. */
typedef struct kavrel3_file kavrel3_file;
typedef struct kavrel3_io_methods kavrel3_io_methods;
typedef struct kavrel3_vfs kavrel3_vfs;

struct kavrel3_file {
  const struct kavrel3_io_methods *methods; /* null: the file is not open */
};

struct kavrel3_io_methods {
  int structVersion; /* 1 */
  int (*xClose)(kavrel3_file *);
  int (*xRead)(kavrel3_file *, void *, int iAmt, kavrel3_int64 iOfst);
  int (*xWrite)(kavrel3_file *, const void *, int iAmt, kavrel3_int64 iOfst);
  int (*xTruncate)(kavrel3_file *, kavrel3_int64 size);
  int (*xSync)(kavrel3_file *, int flags);
  int (*xFileSize)(kavrel3_file *, kavrel3_int64 *pSize);
  int (*xLock)(kavrel3_file *, int);
  int (*xUnlock)(kavrel3_file *, int);
  int (*xCheckReservedLock)(kavrel3_file *);
  int (*xFileControl)(kavrel3_file *, int op, void *pArg);
  int (*xSectorSize)(kavrel3_file *);
  int (*xDeviceCharacteristics)(kavrel3_file *);
};

struct kavrel3_vfs {
  int structVersion;  /* layout version: 1 */
  int fileRecordSize; /* bytes a caller provides for one open-file record */
  int maxPathname;    /* longest full path produced; buffers take one more byte */
  kavrel3_vfs *next;  /* owned by the registry */
  const char *name;   /* registry name, compared exactly */
  void *appData;
  int (*xOpen)(kavrel3_vfs *, const char *zName, kavrel3_file *, int flags, int *pOutFlags);
  int (*xDelete)(kavrel3_vfs *, const char *zName, int syncDir);
  int (*xAccess)(kavrel3_vfs *, const char *zName, int flags);
  int (*xGetTempname)(kavrel3_vfs *, int nOut, char *zOut);
  int (*xFullPathname)(kavrel3_vfs *, const char *zName, int nOut, char *zOut);
  void *(*xDlOpen)(kavrel3_vfs *, const char *zFilename);
  void (*xDlError)(kavrel3_vfs *, int nByte, char *zErrMsg);
  void *(*xDlSym)(kavrel3_vfs *, void *, const char *zSymbol);
  void (*xDlClose)(kavrel3_vfs *, void *);
  int (*xRandomness)(kavrel3_vfs *, int nByte, char *zOut);
  int (*xSleep)(kavrel3_vfs *, int microseconds);
  int (*xCurrentTime)(kavrel3_vfs *, double *);
};

#define KAVREL_OPEN_READONLY 0x00000001
#define KAVREL_OPEN_READWRITE 0x00000002
#define KAVREL_OPEN_CREATE 0x00000004
#define KAVREL_OPEN_DELETEONCLOSE 0x00000008
#define KAVREL_OPEN_EXCLUSIVE 0x00000010
#define KAVREL_OPEN_MAIN_DB 0x00000100
#define KAVREL_OPEN_TEMP_DB 0x00000200
#define KAVREL_OPEN_TRANSIENT_DB 0x00000400
#define KAVREL_OPEN_MAIN_JOURNAL 0x00000800
#define KAVREL_OPEN_TEMP_JOURNAL 0x00001000
#define KAVREL_OPEN_SUBJOURNAL 0x00002000
#define KAVREL_OPEN_MASTER_JOURNAL 0x00004000

#define KAVREL_ACCESS_EXISTS 0
#define KAVREL_ACCESS_READWRITE 1
#define KAVREL_ACCESS_READ 2

#define KAVREL_LOCK_NONE 0
#define KAVREL_LOCK_SHARED 1
#define KAVREL_LOCK_RESERVED 2
#define KAVREL_LOCK_PENDING 3
#define KAVREL_LOCK_EXCLUSIVE 4

#define KAVREL_SYNC_NORMAL 0x00002
#define KAVREL_SYNC_FULL 0x00003
#define KAVREL_SYNC_DATAONLY 0x00010

#define KAVREL_IOCAP_ATOMIC 0x00000001
#define KAVREL_IOCAP_SAFE_APPEND 0x00000200
#define KAVREL_IOCAP_SEQUENTIAL 0x00000400

#define KAVREL_FCNTL_LOCKSTATE 1

kavrel3_vfs *kavrel3_vfs_find(const char *zVfsName);
int kavrel3_vfs_register(kavrel3_vfs *, int makeDflt);
int kavrel3_vfs_unregister(kavrel3_vfs *);

/* Directory for temporary files; null means the environment's default. */
extern char *kavrel3_temp_directory;

/* ------------------------------------------------------------------ */
/* Fundamental datatypes and text encodings. */
#define KAVREL_INTEGER 1
#define KAVREL_FLOAT 2
#define KAVREL_TEXT 3
#define KAVREL_BLOB 4
#define KAVREL_NULL 5

#define KAVREL_UTF8 1
#define KAVREL_UTF16LE 2
#define KAVREL_UTF16BE 3
#define KAVREL_UTF16 4
#define KAVREL_ANY 5
#define KAVREL_UTF16_ALIGNED 8

/* Destructor arguments of text and blob values. */
typedef void (*kavrel3_destructor_type)(void *);
#define KAVREL_STATIC ((kavrel3_destructor_type)0)
#define KAVREL_TRANSIENT ((kavrel3_destructor_type)-1)

/* ------------------------------------------------------------------ */
/* Statement completeness. */
int kavrel3_complete(const char *sql);
int kavrel3_complete16(const void *sql);

/* ------------------------------------------------------------------ */
/* Values and function results (kavrel3_value_*, kavrel3_result_*). */
/* Values: column values and function arguments. Text and blob pointers stay
** valid until the value changes or is converted again. */
const void *kavrel3_value_blob(kavrel3_value *);
int kavrel3_value_bytes(kavrel3_value *);
int kavrel3_value_bytes16(kavrel3_value *);
double kavrel3_value_double(kavrel3_value *);
int kavrel3_value_int(kavrel3_value *);
kavrel3_int64 kavrel3_value_int64(kavrel3_value *);
const unsigned char *kavrel3_value_text(kavrel3_value *);
const void *kavrel3_value_text16(kavrel3_value *);
const void *kavrel3_value_text16le(kavrel3_value *);
const void *kavrel3_value_text16be(kavrel3_value *);
int kavrel3_value_type(kavrel3_value *);
int kavrel3_value_numeric_type(kavrel3_value *);
/* Results of SQL functions, set through the call context. Text and blob
** bytes follow the destructor rule: KAVREL_STATIC used in place,
** KAVREL_TRANSIENT copied at once, any other routine called on the bytes
** once the engine is done with them. A negative byte count of text means up
** to its terminator. */
void kavrel3_result_blob(kavrel3_context *, const void *, int, void (*)(void *));
void kavrel3_result_double(kavrel3_context *, double);
void kavrel3_result_error(kavrel3_context *, const char *, int);
void kavrel3_result_error16(kavrel3_context *, const void *, int);
void kavrel3_result_error_code(kavrel3_context *, int);
void kavrel3_result_error_toobig(kavrel3_context *);
void kavrel3_result_error_nomem(kavrel3_context *);
void kavrel3_result_int(kavrel3_context *, int);
void kavrel3_result_int64(kavrel3_context *, kavrel3_int64);
void kavrel3_result_null(kavrel3_context *);
void kavrel3_result_text(kavrel3_context *, const char *, int, void (*)(void *));
void kavrel3_result_text16(kavrel3_context *, const void *, int, void (*)(void *));
void kavrel3_result_text16le(kavrel3_context *, const void *, int, void (*)(void *));
void kavrel3_result_text16be(kavrel3_context *, const void *, int, void (*)(void *));
void kavrel3_result_value(kavrel3_context *, kavrel3_value *);
void kavrel3_result_zeroblob(kavrel3_context *, int n);

/* The call context. The aggregate context is a zero-filled buffer kept for
** the current group (none for a first request of 0 bytes or when memory ran
** out); auxiliary data is kept per argument of one call site while that
** argument stays constant, and its destructor runs when it is dropped. */
void *kavrel3_user_data(kavrel3_context *);
kavrel3 *kavrel3_context_db_handle(kavrel3_context *);
void *kavrel3_aggregate_context(kavrel3_context *, int nBytes);
int kavrel3_aggregate_count(kavrel3_context *);
void *kavrel3_get_auxdata(kavrel3_context *, int N);
void kavrel3_set_auxdata(kavrel3_context *, int N, void *, void (*)(void *));

/* The SQL text a statement was prepared from, when it keeps one. */
const char *kavrel3_sql(kavrel3_stmt *pStmt);

/* ------------------------------------------------------------------ */
/* Statements (prepare, step, bind, column). */
/* Compiling: the first statement of zSql (nByte < 0: up to its terminator)
** becomes *ppStmt, none for text holding no statement or on error; *pzTail
** (when given) points just after it. The _v2 forms keep the SQL so that the
** statement recompiles itself after a schema change. */
int kavrel3_prepare(kavrel3 *db, const char *zSql, int nByte, kavrel3_stmt **ppStmt,
                    const char **pzTail);
int kavrel3_prepare_v2(kavrel3 *db, const char *zSql, int nByte, kavrel3_stmt **ppStmt,
                       const char **pzTail);
int kavrel3_prepare16(kavrel3 *db, const void *zSql, int nByte, kavrel3_stmt **ppStmt,
                      const void **pzTail);
int kavrel3_prepare16_v2(kavrel3 *db, const void *zSql, int nByte, kavrel3_stmt **ppStmt,
                         const void **pzTail);
/* Running: KAVREL_ROW while rows come, KAVREL_DONE at the end, or an error.
** A finished or failed statement must be reset before it runs again. */
int kavrel3_step(kavrel3_stmt *);
int kavrel3_reset(kavrel3_stmt *pStmt);
int kavrel3_finalize(kavrel3_stmt *pStmt);
int kavrel3_expired(kavrel3_stmt *);
int kavrel3_transfer_bindings(kavrel3_stmt *, kavrel3_stmt *);
kavrel3 *kavrel3_db_handle(kavrel3_stmt *);
/* Binding, from index 1, only before the first step (or after a reset). */
int kavrel3_bind_blob(kavrel3_stmt *, int, const void *, int n, void (*)(void *));
int kavrel3_bind_double(kavrel3_stmt *, int, double);
int kavrel3_bind_int(kavrel3_stmt *, int, int);
int kavrel3_bind_int64(kavrel3_stmt *, int, kavrel3_int64);
int kavrel3_bind_null(kavrel3_stmt *, int);
int kavrel3_bind_text(kavrel3_stmt *, int, const char *, int n, void (*)(void *));
int kavrel3_bind_text16(kavrel3_stmt *, int, const void *, int, void (*)(void *));
int kavrel3_bind_value(kavrel3_stmt *, int, const kavrel3_value *);
int kavrel3_bind_zeroblob(kavrel3_stmt *, int, int n);
int kavrel3_bind_parameter_count(kavrel3_stmt *);
const char *kavrel3_bind_parameter_name(kavrel3_stmt *, int);
int kavrel3_bind_parameter_index(kavrel3_stmt *, const char *zName);
int kavrel3_clear_bindings(kavrel3_stmt *);
/* Result columns, from index 0, of the row the last step delivered. */
int kavrel3_column_count(kavrel3_stmt *pStmt);
int kavrel3_data_count(kavrel3_stmt *pStmt);
const char *kavrel3_column_name(kavrel3_stmt *, int N);
const void *kavrel3_column_name16(kavrel3_stmt *, int N);
const char *kavrel3_column_decltype(kavrel3_stmt *, int);
const void *kavrel3_column_decltype16(kavrel3_stmt *, int);
const void *kavrel3_column_blob(kavrel3_stmt *, int iCol);
int kavrel3_column_bytes(kavrel3_stmt *, int iCol);
int kavrel3_column_bytes16(kavrel3_stmt *, int iCol);
double kavrel3_column_double(kavrel3_stmt *, int iCol);
int kavrel3_column_int(kavrel3_stmt *, int iCol);
kavrel3_int64 kavrel3_column_int64(kavrel3_stmt *, int iCol);
const unsigned char *kavrel3_column_text(kavrel3_stmt *, int iCol);
const void *kavrel3_column_text16(kavrel3_stmt *, int iCol);
int kavrel3_column_type(kavrel3_stmt *, int iCol);
kavrel3_value *kavrel3_column_value(kavrel3_stmt *, int iCol);

/* Convenience. kavrel3_exec runs every statement of sql, calling the
** callback (when given) per row with the row's texts and the column names;
** a non-zero answer stops everything with KAVREL_ABORT. *errmsg (when given)
** receives a kavrel3_malloc copy of the error message, or none. */
typedef int (*kavrel3_callback)(void *, int, char **, char **);
int kavrel3_exec(kavrel3 *, const char *sql, kavrel3_callback, void *, char **errmsg);
/* The names and then the rows as one array of (rows + 1) x columns texts,
** NULL values as none; freed with kavrel3_free_table. */
int kavrel3_get_table(kavrel3 *, const char *sql, char ***pResult, int *nrow, int *ncolumn,
                      char **errmsg);
void kavrel3_free_table(char **result);

/* ------------------------------------------------------------------ */
/* Functions, collations, extensions. */
/* SQL functions. nArg is -1 for any number of arguments, else 0 to 127;
** eTextRep is the encoding the implementation wants its text in
** (KAVREL_UTF8, KAVREL_UTF16LE, KAVREL_UTF16BE, KAVREL_UTF16 for native order,
** KAVREL_ANY for all three). Give xFunc for a scalar function, xStep and
** xFinal for an aggregate, or none of them to remove the function. */
int kavrel3_create_function(kavrel3 *, const char *zFunctionName, int nArg, int eTextRep,
                            void *pUserData,
                            void (*xFunc)(kavrel3_context *, int, kavrel3_value **),
                            void (*xStep)(kavrel3_context *, int, kavrel3_value **),
                            void (*xFinal)(kavrel3_context *));
int kavrel3_create_function16(kavrel3 *, const void *zFunctionName, int nArg, int eTextRep,
                              void *pUserData,
                              void (*xFunc)(kavrel3_context *, int, kavrel3_value **),
                              void (*xStep)(kavrel3_context *, int, kavrel3_value **),
                              void (*xFinal)(kavrel3_context *));
/* Makes sure a function of that name and argument count exists, so that a
** virtual table can overload it; the placeholder fails every call. */
int kavrel3_overload_function(kavrel3 *, const char *zFuncName, int nArg);

/* Collating sequences. xCompare gets the user data and two texts with their
** byte lengths in the registered encoding and returns a negative, zero or
** positive number. xDestroy, when given, is called on the user data when the
** sequence is replaced or the connection closes. */
int kavrel3_create_collation(kavrel3 *, const char *zName, int eTextRep, void *pArg,
                             int (*xCompare)(void *, int, const void *, int, const void *));
int kavrel3_create_collation_v2(kavrel3 *, const char *zName, int eTextRep, void *pArg,
                                int (*xCompare)(void *, int, const void *, int, const void *),
                                void (*xDestroy)(void *));
int kavrel3_create_collation16(kavrel3 *, const void *zName, int eTextRep, void *pArg,
                               int (*xCompare)(void *, int, const void *, int, const void *));
/* Called when a statement needs a collating sequence that is not registered
** (or not in the encoding it needs), with the database's text encoding and
** the name; the callback may register it. Each call replaces the other. */
int kavrel3_collation_needed(kavrel3 *, void *,
                             void (*)(void *, kavrel3 *, int eTextRep, const char *));
int kavrel3_collation_needed16(kavrel3 *, void *,
                               void (*)(void *, kavrel3 *, int eTextRep, const void *));

/* Extensions. Loading is off until enabled per connection. The entry point
** (default "kavrel3_extension_init") is called as
**   int entry(kavrel3 *db, char **pzErrMsg, const kavrel3_api_routines *api)
** (see kavrel3ext.h) and returns 0 on success; on failure it may leave a
** message from kavrel3_malloc in *pzErrMsg. Messages handed back in
** *pzErrMsg are freed with kavrel3_free. */
int kavrel3_load_extension(kavrel3 *db, const char *zFile, const char *zProc, char **pzErrMsg);
int kavrel3_enable_load_extension(kavrel3 *db, int onoff);
/* Entry points run on every connection opened from now on, in the order
** registered; registering one twice keeps one entry. */
int kavrel3_auto_extension(void (*xEntryPoint)(void));
void kavrel3_reset_auto_extension(void);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* KAVREL3_H */
