// kavrel3_exec: runs every statement of a text in turn, handing each row to a
// callback as texts.
#include <cstring>

#include "main/conn.h"
#include "util/util.h"
#include "vdbe/value.h"

namespace {

// Used to skip the gap after a finished statement, so that trailing white space ends the loop in
// kavrel3_exec without another prepare.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

}  // namespace

// A null text counts as success. A nonzero return from the callback stops the run with
// KAVREL_ABORT, and the statements after it do not run.
int kavrel3_exec(kavrel3 *db, const char *zSql, kavrel3_callback xCallback, void *pArg,
                 char **pzErrMsg) {
  if (pzErrMsg) *pzErrMsg = nullptr;
  if (!zSql) return KAVREL_OK;
  MutexGuard guard(db->mutex);
  int rc = KAVREL_OK;
  int retries = 0;
  kavrel3_stmt *stmt = nullptr;
  char **names = nullptr;
  // A schema error gets one more try of the same statement: the first raises retries to 1 and the
  // loop goes on, a second in a row raises it to 2 and ends it.
  while ((rc == KAVREL_OK || (rc == KAVREL_SCHEMA && ++retries < 2)) && zSql[0]) {
    const char *zTail = nullptr;
    stmt = nullptr;
    rc = kavrel3_prepare(db, zSql, -1, &stmt, &zTail);
    if (rc != KAVREL_OK) continue;
    if (!stmt) {
      // White space or a comment.
      zSql = zTail;
      continue;
    }
    bool calledBack = false;
    const int columns = kavrel3_column_count(stmt);
    for (;;) {
      rc = kavrel3_step(stmt);
      const bool row = rc == KAVREL_ROW;
      // With KAVREL_NullCallback set, a statement that gives no rows still calls back once, with
      // the column names and a null values array.
      const bool emptyResult = rc == KAVREL_DONE && !calledBack && (db->flags & KAVREL_NullCallback);
      if (xCallback && (row || emptyResult)) {
        if (!names) {
          // One block holds both arrays: with 3 columns, slots 0 to 2 are names and 3 to 5 are
          // values. The extra byte keeps the size above zero when there are no columns.
          names = static_cast<char **>(
              kavrel3DbMallocZero(db, 2 * columns * static_cast<int>(sizeof(char *)) + 1));
          if (!names) {
            rc = KAVREL_NOMEM;
            goto exec_out;
          }
          for (int i = 0; i < columns; i++) {
            names[i] = const_cast<char *>(kavrel3_column_name(stmt, i));
            if (!names[i]) {
              rc = KAVREL_NOMEM;
              goto exec_out;
            }
          }
        }
        char **values = nullptr;
        if (row) {
          values = &names[columns];
          for (int i = 0; i < columns; i++) {
            values[i] = const_cast<char *>(reinterpret_cast<const char *>(kavrel3_column_text(stmt, i)));
            // A null text is right for an SQL NULL; for another type it means the conversion ran
            // out of memory.
            if (!values[i] && kavrel3_column_type(stmt, i) != KAVREL_NULL) {
              rc = KAVREL_NOMEM;
              goto exec_out;
            }
          }
        }
        calledBack = true;
        if (xCallback(pArg, columns, values, names)) {
          rc = KAVREL_ABORT;
          goto exec_out;
        }
      }
      if (!row) break;
    }
    // The result of finalize replaces that of step and decides whether to retry, go on or stop.
    rc = kavrel3_finalize(stmt);
    stmt = nullptr;
    if (rc != KAVREL_SCHEMA) {
      retries = 0;
      zSql = zTail;
      while (isSpace(zSql[0])) zSql++;
    }
    // The next statement may have another column count, so the arrays are built afresh for it.
    kavrel3_free(names);
    names = nullptr;
  }

exec_out:
  // Reached with a live statement from the gotos above; the result of finalize is dropped so that
  // rc keeps the code that caused the jump.
  if (stmt) kavrel3_finalize(stmt);
  kavrel3_free(names);
  // The column calls and the finalize above each turn an allocation failure
  // into a recorded code and clear the flag; raise it again for the exit.
  if (rc == KAVREL_NOMEM) db->mallocFailed = 1;
  rc = kavrel3ApiExit(db, rc);
  // The message is copied only if the connection's recorded error is the one being returned. If
  // the copy cannot be allocated, *pzErrMsg stays null and rc is unchanged.
  if (pzErrMsg && rc != KAVREL_OK && rc == kavrel3_errcode(db)) {
    const char *z = kavrel3_errmsg(db);
    const int n = static_cast<int>(std::strlen(z)) + 1;
    *pzErrMsg = static_cast<char *>(kavrel3_malloc(n));
    if (*pzErrMsg) std::memcpy(*pzErrMsg, z, static_cast<size_t>(n));
  }
  return rc;
}
