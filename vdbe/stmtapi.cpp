// The statement interface over the program record: one step under the step
// rules, binding host parameters and their names, reading result columns and
// their names. The recompilation loop around a step and the prepare calls
// live with the compiler's caller (main/stmt.cpp, main/prepare.cpp).
#include <cassert>
#include <cstring>

#include "os/os.h"
#include "util/util.h"
#include "vdbe/vdbe_int.h"

namespace {

// This is 86,400 seconds times 10^9, or 86,400,000,000,000, which does not fit in 32 bits; the LL
// suffixes keep the arithmetic 64-bit.
constexpr i64 kNanosPerDay = 24LL * 3600 * 1000000000LL;

// Nanoseconds since the start of the current day (profile timing).
i64 nanosOfDay(kavrel3 *db) {
  double days = 0.0;
  kavrel3OsCurrentTime(db->vfs, &days);
  // The cast cuts off the whole days and the remaining fraction is scaled to nanoseconds: 2.25
  // days gives 0.25 * 86,400e9 = 21,600,000,000,000. The result drops back to 0 when the day
  // number changes, so a difference of two readings can be negative.
  return static_cast<i64>((days - static_cast<double>(static_cast<i64>(days))) * 3600.0 * 24.0 *
                          1e9);
}

// ---- Binding -------------------------------------------------------------------

// Makes parameter i (1-based) NULL, ready for a new value. KAVREL_MISUSE once
// the run has started (reset first), KAVREL_RANGE for an index out of range.
int vdbeUnbind(Vdbe *p, int i) {
  kavrel3 *db = p->connection;
  // pc is negative until the first step of a run sets it to 0 in kavrel3VdbeStepOnce, so pc >= 0
  // means the program may already have read its parameters.
  if (p->magic != VDBE_MAGIC_RUN || p->pc >= 0) {
    kavrel3Error(db, KAVREL_MISUSE, nullptr);
    return KAVREL_MISUSE;
  }
  if (i < 1 || i > p->variableCount) {
    kavrel3Error(db, KAVREL_RANGE, nullptr);
    return KAVREL_RANGE;
  }
  Mem *var = &p->variables[i - 1];
  // The buffer stays with the cell for the next value.
  kavrel3VdbeMemReleaseExternal(var);
  // Releasing external bytes leaves the stale pointer in place, so it is cleared here. Assigning
  // the whole flags word, not just the type bits, also drops VAL_DYNAMIC; otherwise a later
  // release would treat the old bytes as still held.
  var->bytes = nullptr;
  var->destructor = nullptr;
  var->flags = VAL_NULL;
  var->type = KAVREL_NULL;
  kavrel3Error(db, KAVREL_OK, nullptr);
  return KAVREL_OK;
}

// The bytes' owner handed them over; a bind that never took them still owes
// them their destructor.
void dropUnbound(const void *z, void (*xDel)(void *)) {
  // KAVREL_STATIC and KAVREL_TRANSIENT are markers, not functions, and must not be called.
  if (z && xDel != KAVREL_STATIC && xDel != KAVREL_TRANSIENT) xDel(const_cast<void *>(z));
}

// Shared by the blob and text binds; enc 0 means blob. Ownership of z decides the shape: the exits
// before kavrel3VdbeMemSetStr run the destructor through dropUnbound, but once that call is made
// the cell has the bytes, even on failure, and dropping them again would release them twice. A
// null z leaves the parameter NULL, as vdbeUnbind made it.
int bindText(kavrel3_stmt *p, int i, const void *z, int n, void (*xDel)(void *), u8 enc) {
  if (!p) {
    dropUnbound(z, xDel);
    return KAVREL_MISUSE;
  }
  kavrel3 *db = p->connection;
  MutexGuard guard(db->mutex);
  int rc = vdbeUnbind(p, i);
  if (rc != KAVREL_OK) {
    dropUnbound(z, xDel);
    return rc;
  }
  if (z) {
    Mem *var = &p->variables[i - 1];
    rc = kavrel3VdbeMemSetStr(var, static_cast<const char *>(z), n, enc, xDel);
    if (rc == KAVREL_OK && enc != 0) rc = kavrel3VdbeChangeEncoding(var, kavrel3VdbeEncoding(db));
    // Refreshed on failure too: vdbeUnbind set the type to NULL, and the calls above may have
    // stored a value or left the cell NULL.
    storeTypeInfo(var);
    kavrel3Error(db, rc, nullptr);
    rc = kavrel3ApiExit(db, rc);
  }
  return rc;
}

// Binds a value that needs no destructor. The setter runs with the connection mutex held, on a
// cell vdbeUnbind has just made NULL, and is skipped when the index or the statement's state was
// refused.
template <typename Set>
int bindScalar(kavrel3_stmt *p, int i, Set set) {
  if (!p) return KAVREL_MISUSE;
  MutexGuard guard(p->connection->mutex);
  const int rc = vdbeUnbind(p, i);
  if (rc == KAVREL_OK) {
    Mem *var = &p->variables[i - 1];
    set(var);
    storeTypeInfo(var);
  }
  return rc;
}

// Fills the parameter-name array from the Variable instructions once.
void createVarMap(Vdbe *p) {
  if (p->variableNamesReady) return;
  MutexGuard guard(p->connection->mutex);
  for (int j = 0; j < p->opCount; j++) {
    const VdbeOp *op = &p->ops[j];
    if (op->opcode != OP_Variable || op->p1 < 1 || op->p1 > p->variableCount) continue;
    // The array borrows the string held by the instruction. An OPND_INT32 operand is a number, not
    // a pointer, so that parameter counts as nameless. If several instructions refer to one
    // parameter, the last one decides its name.
    p->variableNames[op->p1 - 1] = op->p4Kind != OPND_INT32 ? op->p4.z : nullptr;
  }
  p->variableNamesReady = 1;
}

// ---- Columns -------------------------------------------------------------------

// The value read when there is no such column: NULL, never written.
Mem *nullCell() {
  static Mem cell = [] {
    Mem m;
    kavrel3VdbeMemInit(&m, nullptr);
    return m;
  }();
  kavrel3VdbeMemInit(&cell, nullptr);
  return &cell;
}

// Finds column i of the current row and enters the connection mutex (when
// there is a connection); columnDone leaves it.
Mem *columnMem(kavrel3_stmt *p, int i) {
  if (!p) return nullCell();
  kavrel3_mutex_enter(p->connection->mutex);
  if (p->resultRow && i >= 0 && i < p->resultColumnCount) return &p->resultRow[i];
  // The mutex stays held on this path as well, because columnDone leaves it for any non-null
  // statement. Returning without it would unbalance the pair.
  kavrel3Error(p->connection, KAVREL_RANGE, nullptr);
  return nullCell();
}

// An allocation failure during the conversion becomes the statement's
// KAVREL_NOMEM.
void columnDone(kavrel3_stmt *p) {
  if (!p) return;
  p->resultCode = kavrel3ApiExit(p->connection, p->resultCode);
  kavrel3_mutex_leave(p->connection->mutex);
}

// The read must come before columnDone: it may convert the cell, which needs the mutex, and a
// failed allocation has to be seen by the exit step. A pointer result still refers to the cell's
// bytes after the mutex is left.
template <typename Read>
auto readColumn(kavrel3_stmt *p, int i, Read read) {
  auto value = read(columnMem(p, i));
  columnDone(p);
  return value;
}

const void *columnName(kavrel3_stmt *p, int n, int which, bool utf16) {
  if (!p || n < 0 || n >= p->resultColumnCount || !p->columnNames) return nullptr;
  kavrel3 *db = p->connection;
  MutexGuard guard(db->mutex);
  // The cells lie in blocks of resultColumnCount: names first (which 0), then declared types
  // (which 1). With 3 columns, the declared type of column 2 is cell 2 + 1 * 3 = 5.
  Mem *cell = &p->columnNames[n + which * p->resultColumnCount];
  const void *z = utf16 ? kavrel3_value_text16(cell) : kavrel3_value_text(cell);
  if (db->mallocFailed) {
    // A failed conversion shows only as a null result; clearing the flag keeps it from being
    // blamed on a later call.
    db->mallocFailed = 0;
    z = nullptr;
  }
  return z;
}

}  // namespace

int kavrel3VdbeStepOnce(Vdbe *p) {
  kavrel3 *db = p->connection;
  if (p->magic != VDBE_MAGIC_RUN) return KAVREL_MISUSE;
  if (p->aborted) return KAVREL_ABORT;
  int rc;
  // Expiry is checked only before the program has advanced, so a run already under way goes on.
  // Here rc is the general KAVREL_ERROR while resultCode holds KAVREL_SCHEMA, unless an earlier
  // error is recorded; which one the caller gets depends on the saved SQL test at the end.
  if (p->pc <= 0 && p->expired) {
    if (p->resultCode == KAVREL_OK) p->resultCode = KAVREL_SCHEMA;
    rc = KAVREL_ERROR;
  } else {
    if (p->pc < 0) {
      // An interrupt is forgotten only when no other statement is active, since it may still have
      // to stop those. The test must precede the increment below, which counts this statement.
      if (db->activeStatementCount == 0) db->interrupted = 0;
      if (db->profileCallback && !db->busy) p->startTime = nanosOfDay(db);
      db->activeStatementCount++;
      p->pc = 0;
    }
    rc = p->explain ? kavrel3VdbeList(p) : kavrel3VdbeExec(p);
    // Profiling reports once the run ends, not at each row, so the time includes what the caller
    // spent between steps. The SQL text comes from the leading OP_Trace instruction; without it
    // nothing is reported.
    if (rc != KAVREL_ROW && db->profileCallback && !db->busy && p->opCount > 0 &&
        p->ops[0].opcode == OP_Trace && p->ops[0].p4Kind != OPND_INT32 && p->ops[0].p4.z) {
      i64 elapsed = nanosOfDay(db) - p->startTime;
      // A run that crossed midnight measures from the previous day.
      if (elapsed < 0) elapsed += kNanosPerDay;
      // Example of the wrap: a start at 86,399 s and an end at 1 s give -86,398 s, and adding a
      // day gives 2 s.
      db->profileCallback(db->profileArg, p->ops[0].p4.z, static_cast<kavrel3_uint64>(elapsed));
    }
    kavrel3Error(db, rc, nullptr);
    p->resultCode = kavrel3ApiExit(db, p->resultCode);
  }
  // Statements with saved SQL report the specific code from the step itself.
  if (p->sql && (rc & 0xff) < KAVREL_ROW) {
    // The mask reduces an extended code to its low byte, so extended errors land here too.
    // KAVREL_ROW and the codes above it are returned as rc.
    kavrel3Error(db, p->resultCode, nullptr);
    return p->resultCode;
  }
  return rc;
}

void kavrel3VdbeKeepCompileError(Vdbe *p) {
  kavrel3 *db = p->connection;
  if (!p->sql || !db->errorValue) return;
  // Keep the compiler's message on the statement, for reset and finalize.
  const char *z = static_cast<const char *>(kavrel3ValueText(db->errorValue, KAVREL_UTF8));
  kavrel3_free(p->errorMessage);
  // Cleared at once so that no freed pointer remains if the new message cannot be copied.
  p->errorMessage = nullptr;
  if (z && !db->mallocFailed) {
    p->errorMessage = kavrel3DbStrDup(db, z);
  } else {
    p->resultCode = KAVREL_NOMEM;
  }
}

// Until this is cleared, a statement at its start answers a step with the schema error instead of
// running.
void kavrel3VdbeClearExpired(Vdbe *p) { p->expired = 0; }

int kavrel3VdbeExplainMode(Vdbe *p) { return p->explain; }

// Goes through kavrel3_bind_null, so a started statement is refused with KAVREL_MISUSE at
// parameter 1. A null statement has a count of 0 and gives KAVREL_OK.
int kavrel3_clear_bindings(kavrel3_stmt *p) {
  const int n = kavrel3_bind_parameter_count(p);
  for (int i = 1; i <= n; i++) {
    const int rc = kavrel3_bind_null(p, i);
    if (rc != KAVREL_OK) return rc;
  }
  return KAVREL_OK;
}

int kavrel3_expired(kavrel3_stmt *p) { return !p || p->expired; }

// Moves the values rather than copying them: from's parameters are NULL afterwards. Unlike
// binding, this accepts halted statements. Both must share a connection, as one mutex guards the
// whole loop.
int kavrel3_transfer_bindings(kavrel3_stmt *from, kavrel3_stmt *to) {
  auto usable = [](const Vdbe *v) {
    return v && (v->magic == VDBE_MAGIC_RUN || v->magic == VDBE_MAGIC_HALT);
  };
  if (!usable(from) || !usable(to) || from->connection != to->connection) return KAVREL_MISUSE;
  if (from->variableCount != to->variableCount) return KAVREL_ERROR;
  MutexGuard guard(to->connection->mutex);
  for (int i = 0; i < from->variableCount; i++) {
    kavrel3VdbeMemMove(&to->variables[i], &from->variables[i]);
  }
  return KAVREL_OK;
}

kavrel3 *kavrel3_db_handle(kavrel3_stmt *p) { return p ? p->connection : nullptr; }

// ---- Binding -------------------------------------------------------------------

int kavrel3_bind_blob(kavrel3_stmt *p, int i, const void *z, int n, void (*xDel)(void *)) {
  return bindText(p, i, z, n, xDel, 0);
}

int kavrel3_bind_text(kavrel3_stmt *p, int i, const char *z, int n, void (*xDel)(void *)) {
  return bindText(p, i, z, n, xDel, KAVREL_UTF8);
}

int kavrel3_bind_text16(kavrel3_stmt *p, int i, const void *z, int n, void (*xDel)(void *)) {
  return bindText(p, i, z, n, xDel, KAVREL_UTF16NATIVE);
}

int kavrel3_bind_double(kavrel3_stmt *p, int i, double value) {
  return bindScalar(p, i, [value](Mem *m) { kavrel3VdbeMemSetDouble(m, value); });
}

int kavrel3_bind_int(kavrel3_stmt *p, int i, int value) { return kavrel3_bind_int64(p, i, value); }

int kavrel3_bind_int64(kavrel3_stmt *p, int i, kavrel3_int64 value) {
  return bindScalar(p, i, [value](Mem *m) { kavrel3VdbeMemSetInt64(m, value); });
}

int kavrel3_bind_null(kavrel3_stmt *p, int i) {
  // The setter is empty because vdbeUnbind has already made the parameter NULL.
  return bindScalar(p, i, [](Mem *) {});
}

int kavrel3_bind_zeroblob(kavrel3_stmt *p, int i, int n) {
  // Only the count is stored: n = 1000 allocates no 1000 bytes here, and a negative n counts as 0.
  return bindScalar(p, i, [n](Mem *m) { kavrel3VdbeMemSetZeroBlob(m, n); });
}

int kavrel3_bind_value(kavrel3_stmt *p, int i, const kavrel3_value *value) {
  if (!p) return KAVREL_MISUSE;
  kavrel3 *db = p->connection;
  MutexGuard guard(db->mutex);
  int rc = vdbeUnbind(p, i);
  if (rc == KAVREL_OK) {
    Mem *var = &p->variables[i - 1];
    // The parameter gets a private copy, so the caller may change or free value afterwards; static
    // bytes are the exception and stay shared.
    rc = kavrel3VdbeMemCopy(var, value);
    if (rc == KAVREL_OK && (var->flags & VAL_TEXT)) {
      rc = kavrel3VdbeChangeEncoding(var, kavrel3VdbeEncoding(db));
    }
    storeTypeInfo(var);
    kavrel3Error(db, rc, nullptr);
    rc = kavrel3ApiExit(db, rc);
  }
  return rc;
}

int kavrel3_bind_parameter_count(kavrel3_stmt *p) { return p ? p->variableCount : 0; }

const char *kavrel3_bind_parameter_name(kavrel3_stmt *p, int i) {
  // An index out of range and a nameless parameter both give null.
  if (!p || i < 1 || i > p->variableCount) return nullptr;
  createVarMap(p);
  return p->variableNames[i - 1];
}

int kavrel3_bind_parameter_index(kavrel3_stmt *p, const char *zName) {
  if (!p || !zName) return 0;
  createVarMap(p);
  for (int i = 0; i < p->variableCount; i++) {
    const char *z = p->variableNames[i];
    if (z && std::strcmp(z, zName) == 0) return i + 1;
  }
  // Indexes start at 1, so 0 is free to mean that no name matched exactly.
  return 0;
}

// ---- Columns -------------------------------------------------------------------

int kavrel3_column_count(kavrel3_stmt *p) { return p ? p->resultColumnCount : 0; }

// Unlike kavrel3_column_count, this is 0 while no row is available to read.
int kavrel3_data_count(kavrel3_stmt *p) { return p && p->resultRow ? p->resultColumnCount : 0; }

const void *kavrel3_column_blob(kavrel3_stmt *p, int i) {
  return readColumn(p, i, [](Mem *m) { return kavrel3_value_blob(m); });
}
int kavrel3_column_bytes(kavrel3_stmt *p, int i) {
  return readColumn(p, i, [](Mem *m) { return kavrel3_value_bytes(m); });
}
int kavrel3_column_bytes16(kavrel3_stmt *p, int i) {
  return readColumn(p, i, [](Mem *m) { return kavrel3_value_bytes16(m); });
}
double kavrel3_column_double(kavrel3_stmt *p, int i) {
  return readColumn(p, i, [](Mem *m) { return kavrel3_value_double(m); });
}
int kavrel3_column_int(kavrel3_stmt *p, int i) {
  return readColumn(p, i, [](Mem *m) { return kavrel3_value_int(m); });
}
kavrel3_int64 kavrel3_column_int64(kavrel3_stmt *p, int i) {
  return readColumn(p, i, [](Mem *m) { return kavrel3_value_int64(m); });
}
const unsigned char *kavrel3_column_text(kavrel3_stmt *p, int i) {
  return readColumn(p, i, [](Mem *m) { return kavrel3_value_text(m); });
}
const void *kavrel3_column_text16(kavrel3_stmt *p, int i) {
  return readColumn(p, i, [](Mem *m) { return kavrel3_value_text16(m); });
}
int kavrel3_column_type(kavrel3_stmt *p, int i) {
  return readColumn(p, i, [](Mem *m) { return kavrel3_value_type(m); });
}
kavrel3_value *kavrel3_column_value(kavrel3_stmt *p, int i) {
  // Hands out the cell itself, not a copy, so it holds this value only while the row's cells are
  // unchanged.
  return readColumn(p, i, [](Mem *m) { return m; });
}

const char *kavrel3_column_name(kavrel3_stmt *p, int i) {
  return static_cast<const char *>(columnName(p, i, 0, false));
}
const void *kavrel3_column_name16(kavrel3_stmt *p, int i) { return columnName(p, i, 0, true); }
const char *kavrel3_column_decltype(kavrel3_stmt *p, int i) {
  return static_cast<const char *>(columnName(p, i, 1, false));
}
const void *kavrel3_column_decltype16(kavrel3_stmt *p, int i) { return columnName(p, i, 1, true); }
