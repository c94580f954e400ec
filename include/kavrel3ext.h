/*
** kavrel3ext.h: what a loadable extension is written against. An extension
** is a shared library with an entry point
**
**   KAVREL_EXTENSION_EXPORT int kavrel3_extension_init(
**       kavrel3 *db, char **pzErrMsg, const kavrel3_api_routines *pApi);
**
** that reaches the engine only through pApi: the library is not linked
** against the engine, so it calls pApi->create_function(...) and the like.
** The table's layout is fixed: 150 routine addresses, each at its position
** for good. A slot is null when this build has no such routine; slots 23,
** 24, 32 to 35, 63 and 95 are always empty.
*/
#ifndef KAVREL3EXT_H
#define KAVREL3EXT_H

#include "kavrel3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives a loadable extension a table of engine routine addresses, so that its code can use the
   engine without linking against it. The entry point receives the table as its third argument, and
   whatever code in the extension needs the engine later has to reach that same pointer, so an
   extension usually keeps it in a variable of its own. Both sides find a routine purely by its
   offset in the struct, which makes member order and member size a binary contract. The two
   structs named first stay incomplete here because the table handles them only through pointers. */
struct kavrel3_module;
struct kavrel3_blob;

typedef struct kavrel3_api_routines kavrel3_api_routines;
/* The compiler turns pApi->step into a fixed offset, so an extension built earlier calls whatever
   address now sits there. Inserting, removing or swapping members therefore makes existing
   libraries call the wrong routine without any build error. With 8-byte pointers slot n starts at
   byte 8 * n: step is slot 94, at byte 752. Changing a parameter list in place is just as harmful,
   since the caller's compiled code still passes the old arguments. */
struct kavrel3_api_routines {
  void *(*aggregate_context)(kavrel3_context *, int nBytes);
  int (*aggregate_count)(kavrel3_context *);
  int (*bind_blob)(kavrel3_stmt *, int, const void *, int n, void (*)(void *));
  int (*bind_double)(kavrel3_stmt *, int, double);
  int (*bind_int)(kavrel3_stmt *, int, int);
  int (*bind_int64)(kavrel3_stmt *, int, kavrel3_int64);
  int (*bind_null)(kavrel3_stmt *, int);
  int (*bind_parameter_count)(kavrel3_stmt *);
  int (*bind_parameter_index)(kavrel3_stmt *, const char *zName);
  const char *(*bind_parameter_name)(kavrel3_stmt *, int);
  int (*bind_text)(kavrel3_stmt *, int, const char *, int n, void (*)(void *));
  int (*bind_text16)(kavrel3_stmt *, int, const void *, int, void (*)(void *));
  int (*bind_value)(kavrel3_stmt *, int, const kavrel3_value *);
  int (*busy_handler)(kavrel3 *, int (*)(void *, int), void *);
  int (*busy_timeout)(kavrel3 *, int ms);
  int (*changes)(kavrel3 *);
  int (*close)(kavrel3 *);
  int (*collation_needed)(kavrel3 *, void *,
                          void (*)(void *, kavrel3 *, int eTextRep, const char *));
  int (*collation_needed16)(kavrel3 *, void *,
                            void (*)(void *, kavrel3 *, int eTextRep, const void *));
  const void *(*column_blob)(kavrel3_stmt *, int iCol);
  int (*column_bytes)(kavrel3_stmt *, int iCol);
  int (*column_bytes16)(kavrel3_stmt *, int iCol);
  int (*column_count)(kavrel3_stmt *);
  /* The number in a reserved name is its zero-based slot. These two keep column_decltype at slot
     25; without them it would move to slot 23 and everything after it would shift too. */
  void *reserved23;
  void *reserved24;
  const char *(*column_decltype)(kavrel3_stmt *, int);
  const void *(*column_decltype16)(kavrel3_stmt *, int);
  double (*column_double)(kavrel3_stmt *, int iCol);
  int (*column_int)(kavrel3_stmt *, int iCol);
  kavrel3_int64 (*column_int64)(kavrel3_stmt *, int iCol);
  const char *(*column_name)(kavrel3_stmt *, int);
  const void *(*column_name16)(kavrel3_stmt *, int);
  /* Four placeholders fill slots 32 to 35, so that column_text lands on slot 36. */
  void *reserved32;
  void *reserved33;
  void *reserved34;
  void *reserved35;
  const unsigned char *(*column_text)(kavrel3_stmt *, int iCol);
  const void *(*column_text16)(kavrel3_stmt *, int iCol);
  int (*column_type)(kavrel3_stmt *, int iCol);
  kavrel3_value *(*column_value)(kavrel3_stmt *, int iCol);
  void *(*commit_hook)(kavrel3 *, int (*)(void *), void *);
  int (*complete)(const char *sql);
  int (*complete16)(const void *sql);
  int (*create_collation)(kavrel3 *, const char *, int, void *,
                          int (*)(void *, int, const void *, int, const void *));
  int (*create_collation16)(kavrel3 *, const void *, int, void *,
                            int (*)(void *, int, const void *, int, const void *));
  int (*create_function)(kavrel3 *, const char *, int, int, void *,
                         void (*xFunc)(kavrel3_context *, int, kavrel3_value **),
                         void (*xStep)(kavrel3_context *, int, kavrel3_value **),
                         void (*xFinal)(kavrel3_context *));
  int (*create_function16)(kavrel3 *, const void *, int, int, void *,
                           void (*xFunc)(kavrel3_context *, int, kavrel3_value **),
                           void (*xStep)(kavrel3_context *, int, kavrel3_value **),
                           void (*xFinal)(kavrel3_context *));
  /* kavrel3.h declares no public call of this name, so test the slot for null before calling
     through it. The same goes for declare_vtab, set_authorizer, create_module_v2 and the blob
     routines. */
  int (*create_module)(kavrel3 *, const char *, const struct kavrel3_module *, void *);
  int (*data_count)(kavrel3_stmt *);
  kavrel3 *(*db_handle)(kavrel3_stmt *);
  int (*declare_vtab)(kavrel3 *, const char *);
  int (*enable_shared_cache)(int);
  int (*errcode)(kavrel3 *db);
  const char *(*errmsg)(kavrel3 *);
  const void *(*errmsg16)(kavrel3 *);
  int (*exec)(kavrel3 *, const char *, int (*)(void *, int, char **, char **), void *, char **);
  int (*expired)(kavrel3_stmt *);
  int (*finalize)(kavrel3_stmt *);
  /* Releases what the malloc, realloc, mprintf and vmprintf slots return. The C library's free
     must not be used on those pointers, nor this one on memory from the C library's malloc. An
     error message left by the entry point has to come from this family as well, because its
     receiver releases it with kavrel3_free. */
  void (*free)(void *);
  void (*free_table)(char **);
  int (*get_autocommit)(kavrel3 *);
  void *(*get_auxdata)(kavrel3_context *, int);
  /* The texts lie in one flat array with the column names first. For 2 rows of 3 columns it holds
     (2 + 1) * 3 = 9 entries: names at 0 to 2, the first row at 3 to 5, the second at 6 to 8.
     Release it with free_table, not free. */
  int (*get_table)(kavrel3 *, const char *, char ***, int *, int *, char **);
  void *reserved63;
  void (*interrupt)(kavrel3 *);
  kavrel3_int64 (*last_insert_rowid)(kavrel3 *);
  const char *(*libversion)(void);
  int (*libversion_number)(void);
  void *(*malloc)(int);
  char *(*mprintf)(const char *, ...);
  int (*open)(const char *, kavrel3 **);
  int (*open16)(const void *, kavrel3 **);
  int (*prepare)(kavrel3 *, const char *, int, kavrel3_stmt **, const char **);
  int (*prepare16)(kavrel3 *, const void *, int, kavrel3_stmt **, const void **);
  void *(*profile)(kavrel3 *, void (*)(void *, const char *, kavrel3_uint64), void *);
  void (*progress_handler)(kavrel3 *, int, int (*)(void *), void *);
  void *(*realloc)(void *, int);
  int (*reset)(kavrel3_stmt *pStmt);
  void (*result_blob)(kavrel3_context *, const void *, int, void (*)(void *));
  void (*result_double)(kavrel3_context *, double);
  void (*result_error)(kavrel3_context *, const char *, int);
  void (*result_error16)(kavrel3_context *, const void *, int);
  void (*result_int)(kavrel3_context *, int);
  void (*result_int64)(kavrel3_context *, kavrel3_int64);
  void (*result_null)(kavrel3_context *);
  void (*result_text)(kavrel3_context *, const char *, int, void (*)(void *));
  void (*result_text16)(kavrel3_context *, const void *, int, void (*)(void *));
  void (*result_text16be)(kavrel3_context *, const void *, int, void (*)(void *));
  void (*result_text16le)(kavrel3_context *, const void *, int, void (*)(void *));
  void (*result_value)(kavrel3_context *, kavrel3_value *);
  void *(*rollback_hook)(kavrel3 *, void (*)(void *), void *);
  /* The callback's int is one of the action codes from KAVREL_COPY to KAVREL_FUNCTION, and it
     answers KAVREL_OK, KAVREL_DENY or KAVREL_IGNORE. */
  int (*set_authorizer)(kavrel3 *,
                        int (*)(void *, int, const char *, const char *, const char *,
                                const char *),
                        void *);
  void (*set_auxdata)(kavrel3_context *, int, void *, void (*)(void *));
  /* The size comes before the buffer and the result is a char pointer, the reverse order and a
     different return type from the C library's snprintf. */
  char *(*snprintf)(int, char *, const char *, ...);
  int (*step)(kavrel3_stmt *);
  /* Holds slot 95, so that thread_cleanup stays at slot 96. */
  void *reserved95;
  void (*thread_cleanup)(void);
  int (*total_changes)(kavrel3 *);
  void *(*trace)(kavrel3 *, void (*xTrace)(void *, const char *), void *);
  int (*transfer_bindings)(kavrel3_stmt *, kavrel3_stmt *);
  void *(*update_hook)(kavrel3 *, void (*)(void *, int, char const *, char const *, kavrel3_int64),
                       void *);
  void *(*user_data)(kavrel3_context *);
  const void *(*value_blob)(kavrel3_value *);
  int (*value_bytes)(kavrel3_value *);
  int (*value_bytes16)(kavrel3_value *);
  double (*value_double)(kavrel3_value *);
  int (*value_int)(kavrel3_value *);
  kavrel3_int64 (*value_int64)(kavrel3_value *);
  int (*value_numeric_type)(kavrel3_value *);
  const unsigned char *(*value_text)(kavrel3_value *);
  const void *(*value_text16)(kavrel3_value *);
  const void *(*value_text16be)(kavrel3_value *);
  const void *(*value_text16le)(kavrel3_value *);
  int (*value_type)(kavrel3_value *);
  /* Lets an extension's own variadic helper pass its arguments on; the helper does the va_start
     and va_end around the call. */
  char *(*vmprintf)(const char *, va_list);
  /* Up to vmprintf, slot 114, the names run alphabetically; from here they do not. Sorting these
     into the list above would renumber the slots behind them. */
  int (*overload_function)(kavrel3 *, const char *zFuncName, int nArg);
  int (*prepare_v2)(kavrel3 *, const char *, int, kavrel3_stmt **, const char **);
  int (*prepare16_v2)(kavrel3 *, const void *, int, kavrel3_stmt **, const void **);
  int (*clear_bindings)(kavrel3_stmt *);
  int (*create_module_v2)(kavrel3 *, const char *, const struct kavrel3_module *, void *,
                          void (*xDestroy)(void *));
  int (*bind_zeroblob)(kavrel3_stmt *, int, int);
  int (*blob_bytes)(struct kavrel3_blob *);
  int (*blob_close)(struct kavrel3_blob *);
  /* The handle comes back through the last parameter, and the other blob slots take it as their
     first argument. */
  int (*blob_open)(kavrel3 *, const char *, const char *, const char *, kavrel3_int64, int,
                   struct kavrel3_blob **);
  int (*blob_read)(struct kavrel3_blob *, void *, int, int);
  int (*blob_write)(struct kavrel3_blob *, const void *, int, int);
  int (*create_collation_v2)(kavrel3 *, const char *, int, void *,
                             int (*)(void *, int, const void *, int, const void *),
                             void (*)(void *));
  int (*file_control)(kavrel3 *, const char *, int, void *);
  kavrel3_int64 (*memory_highwater)(int);
  kavrel3_int64 (*memory_used)(void);
  kavrel3_mutex *(*mutex_alloc)(int);
  void (*mutex_enter)(kavrel3_mutex *);
  void (*mutex_free)(kavrel3_mutex *);
  void (*mutex_leave)(kavrel3_mutex *);
  int (*mutex_try)(kavrel3_mutex *);
  int (*open_v2)(const char *, kavrel3 **, int, const char *);
  int (*release_memory)(int);
  void (*result_error_nomem)(kavrel3_context *);
  void (*result_error_toobig)(kavrel3_context *);
  int (*sleep)(int);
  void (*soft_heap_limit)(int);
  kavrel3_vfs *(*vfs_find)(const char *);
  int (*vfs_register)(kavrel3_vfs *, int);
  int (*vfs_unregister)(kavrel3_vfs *);
  int (*threadsafe)(void);
  void (*result_zeroblob)(kavrel3_context *, int);
  void (*result_error_code)(kavrel3_context *, int);
  /* Takes a KAVREL_TESTCTRL_ code first. The compiler cannot check the arguments after it, so
     their types must match exactly what the operation reads. */
  int (*test_control)(int, ...);
  void (*randomness)(int, void *);
  /* Slot 149, the last of the 150 counted from 0. */
  kavrel3 *(*context_db_handle)(kavrel3_context *);
};

/* Marks the entry point as visible outside the library. */
#if defined(_WIN32)
#define KAVREL_EXTENSION_EXPORT __declspec(dllexport)
#else
/* Keeps the entry point exported even when the extension is built with hidden visibility, since
   the engine looks it up by name at run time. An entry point written in C++ also needs extern "C",
   or its mangled name will not match. */
#define KAVREL_EXTENSION_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
}
#endif

#endif /* KAVREL3EXT_H */
