// kavrel3_get_table: collects every row of a text of statements into one
// array of strings, column names first.
#include <cstring>

#include "main/conn.h"
#include "util/printf.h"
#include "util/util.h"

namespace {

// The array under construction; slot 0 of `slots` is reserved for the count.
struct TableResult {
  char **slots;
  char *errorMessage;  // set by the callback when it stops
  int rows;
  int columns;
  int used;
  int allocated;
  int rc;
};

int collect(void *arg, int nCol, char **values, char **names) {
  auto *t = static_cast<TableResult *>(arg);
  // The first row needs space for names and values. With 10 columns, 1 + 20 reaches the initial 20
  // slots, and the array grows to 2 * 20 + 20 + 1 = 61.
  const int need = t->rows == 0 && values ? 2 * nCol : nCol;
  if (t->used + need >= t->allocated) {
    const int grown = 2 * t->allocated + need + 1;
    auto *slots = static_cast<char **>(
        kavrel3_realloc(t->slots, grown * static_cast<int>(sizeof(char *))));
    if (!slots) {
      t->rc = KAVREL_NOMEM;
      return 1;
    }
    t->slots = slots;
    t->allocated = grown;
  }
  // Runs on the first call, with or without a row; later calls must bring the same number of
  // columns.
  if (t->rows == 0 && t->columns == 0) {
    t->columns = nCol;
    for (int i = 0; i < nCol; i++) {
      char *z = kavrel3_mprintf("%s", names[i]);
      if (!z) {
        t->rc = KAVREL_NOMEM;
        return 1;
      }
      // used advances with each stored pointer, so after a failure halfway the cleanup frees
      // exactly what was stored.
      t->slots[t->used++] = z;
    }
  } else if (t->columns != nCol) {
    kavrel3_free(t->errorMessage);
    t->errorMessage =
        kavrel3_mprintf("kavrel3_get_table() called with two or more incompatible queries");
    // kavrel3_exec reports any stop by the callback as KAVREL_ABORT, so the real reason travels in
    // rc.
    t->rc = KAVREL_ERROR;
    return 1;
  }
  if (values) {
    for (int i = 0; i < nCol; i++) {
      char *z = nullptr;
      if (values[i]) {
        const int n = static_cast<int>(std::strlen(values[i])) + 1;
        z = static_cast<char *>(kavrel3_malloc(n));
        if (!z) {
          t->rc = KAVREL_NOMEM;
          return 1;
        }
        std::memcpy(z, values[i], static_cast<size_t>(n));
      }
      t->slots[t->used++] = z;
    }
    t->rows++;
  }
  return 0;
}

}  // namespace

int kavrel3_get_table(kavrel3 *db, const char *zSql, char ***pazResult, int *pnRow, int *pnColumn,
                      char **pzErrMsg) {
  *pazResult = nullptr;
  if (pnColumn) *pnColumn = 0;
  if (pnRow) *pnRow = 0;
  TableResult t{};
  t.allocated = 20;
  // Slot 0 is counted as used from the start, so strings begin at slot 1.
  t.used = 1;
  t.rc = KAVREL_OK;
  t.slots = static_cast<char **>(kavrel3_malloc(t.allocated * static_cast<int>(sizeof(char *))));
  if (!t.slots) {
    MutexGuard guard(db->mutex);
    kavrel3Error(db, KAVREL_NOMEM, nullptr);
    return KAVREL_NOMEM;
  }
  t.slots[0] = nullptr;
  int rc = kavrel3_exec(db, zSql, collect, &t, pzErrMsg);
  // Must come after the exec, which may have moved the array, and before any kavrel3_free_table,
  // which reads its loop bound here. Two columns and two rows give 1 + 2 + 4 = 7.
  t.slots[0] = reinterpret_cast<char *>(static_cast<intptr_t>(t.used));
  if ((rc & 0xff) == KAVREL_ABORT) {
    kavrel3_free_table(&t.slots[1]);
    if (t.errorMessage) {
      if (pzErrMsg) {
        kavrel3_free(*pzErrMsg);
        *pzErrMsg = kavrel3_mprintf("%s", t.errorMessage);
      }
      kavrel3_free(t.errorMessage);
    }
    MutexGuard guard(db->mutex);
    kavrel3Error(db, t.rc, nullptr);
    return t.rc;
  }
  kavrel3_free(t.errorMessage);
  if (rc != KAVREL_OK) {
    kavrel3_free_table(&t.slots[1]);
    return rc;
  }
  if (t.allocated > t.used) {
    auto *slots = static_cast<char **>(
        kavrel3_realloc(t.slots, (t.used + 1) * static_cast<int>(sizeof(char *))));
    // The old block is still owned after a failed realloc, so it is released through t.slots.
    if (!slots) {
      kavrel3_free_table(&t.slots[1]);
      MutexGuard guard(db->mutex);
      kavrel3Error(db, KAVREL_NOMEM, nullptr);
      return KAVREL_NOMEM;
    }
    t.slots = slots;
  }
  *pazResult = &t.slots[1];
  if (pnColumn) *pnColumn = t.columns;
  if (pnRow) *pnRow = t.rows;
  return rc;
}

void kavrel3_free_table(char **azResult) {
  if (!azResult) return;
  // Callers hold the address of slot 1; the allocation starts one slot earlier, and that is the
  // pointer to free.
  char **slots = azResult - 1;
  const int n = static_cast<int>(reinterpret_cast<intptr_t>(slots[0]));
  // Starts at 1 because slot 0 holds a number, not a string.
  for (int i = 1; i < n; i++) kavrel3_free(slots[i]);
  kavrel3_free(slots);
}
