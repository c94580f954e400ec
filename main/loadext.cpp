// Loading extension libraries, the process-wide list of automatic
// extensions run on every new connection, and the routine table through
// which an extension reaches the engine.
#include <cassert>
#include <cstddef>
#include <cstring>

#include "kavrel3ext.h"
#include "main/registry.h"
#include "os/os.h"
#include "util/printf.h"
#include "vdbe/vdbe.h"

namespace {

using EntryPoint = int (*)(kavrel3 *, char **, const kavrel3_api_routines *);

// The automatic extensions, guarded by the static master mutex.
struct AutoExtensions {
  // Number of used slots in entries. kavrel3AutoLoadExtensions reads it afresh on each pass, so a
  // change made during a run takes effect at once.
  int count = 0;
  // Heap array grown by one slot per new entry and freed by kavrel3_reset_auto_extension; null
  // while the list is empty. The pointers are stored without their real signature and cast back to
  // EntryPoint before the call.
  void (**entries)(void) = nullptr;
};
AutoExtensions autoExt;

// Asks for the shared static mutex by its identifier on each use, so nothing here has to create it
// beforehand or free it.
kavrel3_mutex *masterMutex() { return kavrel3_mutex_alloc(KAVREL_MUTEX_STATIC_MASTER); }

// The library's own words for the failure replace ours when the OS layer
// has them; the text is a heap copy for the caller. Messages come from the
// connection's allocator so that a failed one surfaces as KAVREL_NOMEM.
char *libraryError(kavrel3 *db, const char *zFormat, const char *a, const char *b) {
  // Holds at most 255 bytes of text and the terminator; a message with a long path is cut there.
  char zErr[256];
  // Our text goes in first, so it is what remains if the OS layer leaves the buffer alone. A
  // format with one placeholder simply ignores b.
  kavrel3_snprintf(sizeof zErr, zErr, zFormat, a, b);
  kavrel3OsDlError(db->vfs, sizeof zErr - 1, zErr);
  return kavrel3DbStrDup(db, zErr);
}

}  // namespace

// The slots of routines not built yet (virtual-table modules, the
// authorizer, incremental blobs) are null until then.
const kavrel3_api_routines kavrel3Apis = {
    .aggregate_context = kavrel3_aggregate_context,
    .aggregate_count = kavrel3_aggregate_count,
    .bind_blob = kavrel3_bind_blob,
    .bind_double = kavrel3_bind_double,
    .bind_int = kavrel3_bind_int,
    .bind_int64 = kavrel3_bind_int64,
    .bind_null = kavrel3_bind_null,
    .bind_parameter_count = kavrel3_bind_parameter_count,
    .bind_parameter_index = kavrel3_bind_parameter_index,
    .bind_parameter_name = kavrel3_bind_parameter_name,
    .bind_text = kavrel3_bind_text,
    .bind_text16 = kavrel3_bind_text16,
    .bind_value = kavrel3_bind_value,
    .busy_handler = kavrel3_busy_handler,
    .busy_timeout = kavrel3_busy_timeout,
    .changes = kavrel3_changes,
    .close = kavrel3_close,
    .collation_needed = kavrel3_collation_needed,
    .collation_needed16 = kavrel3_collation_needed16,
    .column_blob = kavrel3_column_blob,
    .column_bytes = kavrel3_column_bytes,
    .column_bytes16 = kavrel3_column_bytes16,
    .column_count = kavrel3_column_count,
    .reserved23 = nullptr,
    .reserved24 = nullptr,
    .column_decltype = kavrel3_column_decltype,
    .column_decltype16 = kavrel3_column_decltype16,
    .column_double = kavrel3_column_double,
    .column_int = kavrel3_column_int,
    .column_int64 = kavrel3_column_int64,
    .column_name = kavrel3_column_name,
    .column_name16 = kavrel3_column_name16,
    .reserved32 = nullptr,
    .reserved33 = nullptr,
    .reserved34 = nullptr,
    .reserved35 = nullptr,
    .column_text = kavrel3_column_text,
    .column_text16 = kavrel3_column_text16,
    .column_type = kavrel3_column_type,
    .column_value = kavrel3_column_value,
    .commit_hook = kavrel3_commit_hook,
    .complete = kavrel3_complete,
    .complete16 = kavrel3_complete16,
    .create_collation = kavrel3_create_collation,
    .create_collation16 = kavrel3_create_collation16,
    .create_function = kavrel3_create_function,
    .create_function16 = kavrel3_create_function16,
    .create_module = nullptr,
    .data_count = kavrel3_data_count,
    .db_handle = kavrel3_db_handle,
    .declare_vtab = nullptr,
    .enable_shared_cache = kavrel3_enable_shared_cache,
    .errcode = kavrel3_errcode,
    .errmsg = kavrel3_errmsg,
    .errmsg16 = kavrel3_errmsg16,
    .exec = kavrel3_exec,
    .expired = kavrel3_expired,
    .finalize = kavrel3_finalize,
    .free = kavrel3_free,
    .free_table = kavrel3_free_table,
    .get_autocommit = kavrel3_get_autocommit,
    .get_auxdata = kavrel3_get_auxdata,
    .get_table = kavrel3_get_table,
    .reserved63 = nullptr,
    .interrupt = kavrel3_interrupt,
    .last_insert_rowid = kavrel3_last_insert_rowid,
    .libversion = kavrel3_libversion,
    .libversion_number = kavrel3_libversion_number,
    .malloc = kavrel3_malloc,
    .mprintf = kavrel3_mprintf,
    .open = kavrel3_open,
    .open16 = kavrel3_open16,
    .prepare = kavrel3_prepare,
    .prepare16 = kavrel3_prepare16,
    .profile = kavrel3_profile,
    .progress_handler = kavrel3_progress_handler,
    .realloc = kavrel3_realloc,
    .reset = kavrel3_reset,
    .result_blob = kavrel3_result_blob,
    .result_double = kavrel3_result_double,
    .result_error = kavrel3_result_error,
    .result_error16 = kavrel3_result_error16,
    .result_int = kavrel3_result_int,
    .result_int64 = kavrel3_result_int64,
    .result_null = kavrel3_result_null,
    .result_text = kavrel3_result_text,
    .result_text16 = kavrel3_result_text16,
    .result_text16be = kavrel3_result_text16be,
    .result_text16le = kavrel3_result_text16le,
    .result_value = kavrel3_result_value,
    .rollback_hook = kavrel3_rollback_hook,
    .set_authorizer = nullptr,
    .set_auxdata = kavrel3_set_auxdata,
    .snprintf = kavrel3_snprintf,
    .step = kavrel3_step,
    .reserved95 = nullptr,
    .thread_cleanup = kavrel3_thread_cleanup,
    .total_changes = kavrel3_total_changes,
    .trace = kavrel3_trace,
    .transfer_bindings = kavrel3_transfer_bindings,
    .update_hook = kavrel3_update_hook,
    .user_data = kavrel3_user_data,
    .value_blob = kavrel3_value_blob,
    .value_bytes = kavrel3_value_bytes,
    .value_bytes16 = kavrel3_value_bytes16,
    .value_double = kavrel3_value_double,
    .value_int = kavrel3_value_int,
    .value_int64 = kavrel3_value_int64,
    .value_numeric_type = kavrel3_value_numeric_type,
    .value_text = kavrel3_value_text,
    .value_text16 = kavrel3_value_text16,
    .value_text16be = kavrel3_value_text16be,
    .value_text16le = kavrel3_value_text16le,
    .value_type = kavrel3_value_type,
    .vmprintf = kavrel3_vmprintf,
    .overload_function = kavrel3_overload_function,
    .prepare_v2 = kavrel3_prepare_v2,
    .prepare16_v2 = kavrel3_prepare16_v2,
    .clear_bindings = kavrel3_clear_bindings,
    .create_module_v2 = nullptr,
    .bind_zeroblob = kavrel3_bind_zeroblob,
    .blob_bytes = nullptr,
    .blob_close = nullptr,
    .blob_open = nullptr,
    .blob_read = nullptr,
    .blob_write = nullptr,
    .create_collation_v2 = kavrel3_create_collation_v2,
    .file_control = kavrel3_file_control,
    .memory_highwater = kavrel3_memory_highwater,
    .memory_used = kavrel3_memory_used,
    .mutex_alloc = kavrel3_mutex_alloc,
    .mutex_enter = kavrel3_mutex_enter,
    .mutex_free = kavrel3_mutex_free,
    .mutex_leave = kavrel3_mutex_leave,
    .mutex_try = kavrel3_mutex_try,
    .open_v2 = kavrel3_open_v2,
    .release_memory = kavrel3_release_memory,
    .result_error_nomem = kavrel3_result_error_nomem,
    .result_error_toobig = kavrel3_result_error_toobig,
    .sleep = kavrel3_sleep,
    .soft_heap_limit = kavrel3_soft_heap_limit,
    .vfs_find = kavrel3_vfs_find,
    .vfs_register = kavrel3_vfs_register,
    .vfs_unregister = kavrel3_vfs_unregister,
    .threadsafe = kavrel3_threadsafe,
    .result_zeroblob = kavrel3_result_zeroblob,
    .result_error_code = kavrel3_result_error_code,
    .test_control = kavrel3_test_control,
    .randomness = kavrel3_randomness,
    .context_db_handle = kavrel3_context_db_handle,
};

// Positions are the extension's contract: a slot that moves breaks every
// library built against the table.
static_assert(sizeof(kavrel3_api_routines) == 150 * sizeof(void *));
// The checks sit around the reserved slots, where a dropped or added member would shift what
// follows. Slots 23 and 24 are reserved, so column_decltype must land on 25.
static_assert(offsetof(kavrel3_api_routines, reserved23) == 23 * sizeof(void *));
static_assert(offsetof(kavrel3_api_routines, column_decltype) == 25 * sizeof(void *));
static_assert(offsetof(kavrel3_api_routines, reserved32) == 32 * sizeof(void *));
// Four reserved slots, 32 to 35, come before this one.
static_assert(offsetof(kavrel3_api_routines, column_text) == 36 * sizeof(void *));
static_assert(offsetof(kavrel3_api_routines, create_function) == 45 * sizeof(void *));
static_assert(offsetof(kavrel3_api_routines, reserved63) == 63 * sizeof(void *));
static_assert(offsetof(kavrel3_api_routines, interrupt) == 64 * sizeof(void *));
static_assert(offsetof(kavrel3_api_routines, reserved95) == 95 * sizeof(void *));
static_assert(offsetof(kavrel3_api_routines, thread_cleanup) == 96 * sizeof(void *));
static_assert(offsetof(kavrel3_api_routines, overload_function) == 115 * sizeof(void *));
static_assert(offsetof(kavrel3_api_routines, create_collation_v2) == 126 * sizeof(void *));
// The last slot: index 149 in a table of 150 pointers. A new routine would have to go after it,
// and the size check above would need to change with it.
static_assert(offsetof(kavrel3_api_routines, context_db_handle) == 149 * sizeof(void *));

// Opens the library, finds the entry point, makes room for the handle, runs the entry point and
// then stores the handle in db->extensions. A failure after the open closes the library again and
// leaves the stored handles as they were. The caller holds the connection's mutex. pzErrMsg may be
// null; otherwise it receives null or a heap text that the caller frees.
int kavrel3LoadExtension(kavrel3 *db, const char *zFile, const char *zProc, char **pzErrMsg) {
  assert(kavrel3_mutex_held(db->mutex));
  if (pzErrMsg) *pzErrMsg = nullptr;
  // Checked before the file is touched, so a refused call runs no code from the library. The flag
  // is switched by kavrel3_enable_load_extension.
  if (!(db->flags & KAVREL_LoadExtension)) {
    if (pzErrMsg) *pzErrMsg = kavrel3DbStrDup(db, "not authorized");
    return KAVREL_ERROR;
  }
  // The entry point looked up when the caller names none.
  if (!zProc) zProc = "kavrel3_extension_init";

  void *handle = kavrel3OsDlOpen(db->vfs, zFile);
  if (!handle) {
    if (pzErrMsg) {
      *pzErrMsg = libraryError(db, "unable to open shared library [%s]", zFile, nullptr);
    }
    return KAVREL_ERROR;
  }
  // The symbol comes back untyped; the library has to define it with exactly the EntryPoint
  // signature, since nothing here can check that.
  auto xInit = reinterpret_cast<EntryPoint>(kavrel3OsDlSym(db->vfs, handle, zProc));
  if (!xInit) {
    if (pzErrMsg) {
      *pzErrMsg = libraryError(db, "no entry point [%s] in shared library [%s]", zProc, zFile);
    }
    // Done after the message is built, because closing the library first could replace the
    // system's description of the failed lookup.
    kavrel3OsDlClose(db->vfs, handle);
    return KAVREL_ERROR;
  }

  // Room for the handle is made before the entry point runs: once it has
  // registered routines that live in the library, the library cannot be
  // closed again, so nothing may fail after it.
  auto **handles = static_cast<void **>(
      kavrel3DbMallocZero(db, static_cast<int>(sizeof(void *)) * (db->extensionCount + 1)));
  // The entry point has not run yet, so nothing can refer to the library and it can still be
  // closed. No message is given; the code alone tells the caller.
  if (!handles) {
    kavrel3OsDlClose(db->vfs, handle);
    return KAVREL_NOMEM;
  }

  char *zErrmsg = nullptr;
  // The library reaches the engine through the table passed here and need not link against it. A
  // nonzero return means that it refused to start.
  if (xInit(db, &zErrmsg, &kavrel3Apis)) {
    // The entry point's text is copied into ours before it is freed. If it left none, the message
    // ends in "(NULL)".
    if (pzErrMsg) *pzErrMsg = kavrel3MPrintf(db, "error during initialization: %s", zErrmsg);
    // The entry point hands over its message, which must therefore come from the engine's
    // allocator, for instance through the table's mprintf slot.
    kavrel3_free(zErrmsg);
    kavrel3_free(handles);
    kavrel3OsDlClose(db->vfs, handle);
    return KAVREL_ERROR;
  }
  // A message left by an entry point that succeeded is dropped; the caller sees a null *pzErrMsg.
  kavrel3_free(zErrmsg);

  // On the first load there is no old array to copy from, and memcpy must not be given a null
  // source even for zero bytes.
  if (db->extensionCount > 0) {
    std::memcpy(handles, db->extensions, sizeof(void *) * static_cast<size_t>(db->extensionCount));
  }
  // The old array goes after its handles have been copied. With two libraries loaded, the new
  // array has three slots: two are copied, the new handle goes into index 2 and the count becomes
  // 3.
  kavrel3_free(db->extensions);
  db->extensions = handles;
  db->extensions[db->extensionCount++] = handle;
  return KAVREL_OK;
}

// Closes the handles in the order they were loaded and leaves the list empty, so a second call
// does nothing. Routines that a library registered point into its code, so they must not be called
// after this. The caller holds the connection's mutex.
void kavrel3CloseExtensions(kavrel3 *db) {
  assert(kavrel3_mutex_held(db->mutex));
  for (int i = 0; i < db->extensionCount; i++) kavrel3OsDlClose(db->vfs, db->extensions[i]);
  kavrel3_free(db->extensions);
  db->extensions = nullptr;
  db->extensionCount = 0;
}

// Runs the entries in the order they were registered and stops at the first that fails. The
// failure is recorded on the connection as KAVREL_ERROR with the entry's message; what earlier
// entries registered is not undone here.
int kavrel3AutoLoadExtensions(kavrel3 *db) {
  int rc = KAVREL_OK;
  // The list is read one entry at a time and the mutex is not held while an
  // entry runs: an entry may open connections or add entries of its own,
  // which then run on this connection too.
  for (int i = 0;; i++) {
    // Stays null when i has reached the end of the list, which is what ends the loop.
    void (*entry)(void) = nullptr;
    {
      // Held just long enough to copy one pointer. The array may be moved by a realloc or freed as
      // soon as the guard is gone, so no pointer into it is kept.
      MutexGuard guard(masterMutex());
      if (i < autoExt.count) entry = autoExt.entries[i];
    }
    if (!entry) break;
    char *zErrmsg = nullptr;
    // The cast restores the signature that was dropped when the entry was registered.
    if (reinterpret_cast<EntryPoint>(entry)(db, &zErrmsg, &kavrel3Apis)) {
      // The text is formatted into the connection's error before the entry's own copy is freed.
      kavrel3Error(db, KAVREL_ERROR, "automatic extension loading failed: %s", zErrmsg);
      kavrel3_free(zErrmsg);
      rc = KAVREL_ERROR;
      break;
    }
    kavrel3_free(zErrmsg);
  }
  return rc;
}

// ---- Public calls --------------------------------------------------------------

int kavrel3_load_extension(kavrel3 *db, const char *zFile, const char *zProc, char **pzErrMsg) {
  // The mutex is held through kavrel3ApiExit as well, since that call works on the connection's
  // error state.
  MutexGuard guard(db->mutex);
  const int rc = kavrel3LoadExtension(db, zFile, zProc, pzErrMsg);
  // An allocation failure noted on the connection overrides the loader's code: if the copy of "not
  // authorized" cannot be made, the caller gets KAVREL_NOMEM and not KAVREL_ERROR.
  return kavrel3ApiExit(db, rc);
}

// Any nonzero onoff permits loading and zero forbids it. Just the one flag bit changes, and
// libraries already loaded stay loaded.
int kavrel3_enable_load_extension(kavrel3 *db, int onoff) {
  MutexGuard guard(db->mutex);
  if (onoff) {
    db->flags |= KAVREL_LoadExtension;
  } else {
    db->flags &= ~KAVREL_LoadExtension;
  }
  return KAVREL_OK;
}

// Adds an entry for connections opened later; it is not run here. An entry already in the list is
// left in its place and reported as success, so a repeated registration does not make it run
// twice.
int kavrel3_auto_extension(void (*xEntryPoint)(void)) {
  MutexGuard guard(masterMutex());
  for (int i = 0; i < autoExt.count; i++) {
    if (autoExt.entries[i] == xEntryPoint) return KAVREL_OK;
  }
  // Grows by one slot: with two entries and 8-byte pointers, 24 bytes are asked for. The result
  // goes to a separate variable because a failed realloc leaves the old block valid, and the list
  // must still point to it.
  auto **grown = static_cast<void (**)(void)>(kavrel3_realloc(
      autoExt.entries, static_cast<int>(sizeof(xEntryPoint)) * (autoExt.count + 1)));
  if (!grown) return KAVREL_NOMEM;
  autoExt.entries = grown;
  // The count rises once the slot exists, and the entry goes in at the old count, which keeps
  // registration order.
  autoExt.entries[autoExt.count++] = xEntryPoint;
  return KAVREL_OK;
}

// Empties the list for connections opened later. A run in progress on another thread ends at its
// next pass, when it finds the count at zero. What the entries registered on open connections
// stays.
void kavrel3_reset_auto_extension(void) {
  MutexGuard guard(masterMutex());
  kavrel3_free(autoExt.entries);
  // Has to be null again, as the next registration passes it to realloc, which then makes a new
  // block.
  autoExt.entries = nullptr;
  autoExt.count = 0;
}
