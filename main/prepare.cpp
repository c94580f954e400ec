// Compiling SQL text into statements: the prepare calls (UTF-8 and UTF-16,
// with and without a saved copy of the SQL), the byte-count and tail rules,
// the EXPLAIN result columns, and recompiling a statement with saved SQL in
// place after the schema changed.
#include <cassert>
#include <cstring>

#include "btree/btree.h"
#include "main/compile.h"
#include "main/stmt.h"
#include "util/util.h"
#include "codegen/schema.h"
#include "vdbe/vdbe.h"

CompileHook kavrel3CompileTestHook = nullptr;

namespace {

constexpr const char *kExplainNames[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
constexpr const char *kQueryPlanNames[] = {"order", "from", "detail"};

void compile(kavrel3 *db, const char *zSql, CompileOutcome *out) {
  if (kavrel3CompileTestHook && kavrel3CompileTestHook(db, zSql, out)) return;
  kavrel3CompileFirst(db, zSql, out);
}

// True when every loaded schema still carries the cookie of the file. A
// database whose cookie cannot be read counts as current: the statement will
// meet the failure itself.
bool schemasAreCurrent(kavrel3 *db) {
  for (int i = 0; i < db->dbCount; i++) {
    Btree *bt = db->dbs[i].btree;
    Schema *schema = db->dbs[i].schema;
    if (!bt || !schema || !(schema->flags & SCHEMA_LOADED)) continue;
    const bool opened = !kavrel3BtreeIsInReadTrans(bt);
    if (opened && kavrel3BtreeBeginTrans(bt, 0) != KAVREL_OK) continue;
    u32 cookie = 0;
    const int rc = kavrel3BtreeGetMeta(bt, 1, &cookie);
    if (opened) kavrel3BtreeCommit(bt);
    if (rc == KAVREL_OK && static_cast<int>(cookie) != schema->schemaCookie) return false;
  }
  return true;
}

}  // namespace

int kavrel3Prepare(kavrel3 *db, const char *zSql, int nBytes, int saveSql, Vdbe **ppStmt,
                   const char **pzTail) {
  assert(kavrel3_mutex_held(db->mutex));
  *ppStmt = nullptr;
  for (int i = 0; i < db->dbCount; i++) {
    Btree *bt = db->dbs[i].btree;
    if (bt && kavrel3BtreeSchemaLocked(bt)) {
      kavrel3Error(db, KAVREL_LOCKED, "database schema is locked: %s", db->dbs[i].name);
      return kavrel3ApiExit(db, KAVREL_LOCKED);
    }
  }

  CompileOutcome out;
  const char *zTail = zSql;
  if (nBytes >= 0 && (nBytes == 0 || zSql[nBytes - 1] != 0)) {
    if (nBytes > db->limits[KAVREL_LIMIT_SQL_LENGTH]) {
      kavrel3Error(db, KAVREL_TOOBIG, "statement too long");
      return kavrel3ApiExit(db, KAVREL_TOOBIG);
    }
    // The parser wants a terminated text: compile a copy and carry the tail
    // back to the same offset in the caller's bytes.
    char *copy = kavrel3DbStrNDup(db, nBytes ? zSql : "", nBytes);
    if (copy) {
      compile(db, copy, &out);
      zTail = zSql + (out.tail ? out.tail - copy : nBytes);
      kavrel3_free(copy);
    } else {
      zTail = zSql + nBytes;
    }
  } else {
    compile(db, zSql, &out);
    zTail = out.tail ? out.tail : zSql + std::strlen(zSql);
  }

  int rc = out.rc;
  if (db->mallocFailed) rc = KAVREL_NOMEM;
  if (rc == KAVREL_DONE) rc = KAVREL_OK;
  if (out.schemaRecheck && !schemasAreCurrent(db)) rc = KAVREL_SCHEMA;
  if (rc == KAVREL_SCHEMA) kavrel3CompileResetSchemas(db);
  if (db->mallocFailed) rc = KAVREL_NOMEM;
  if (pzTail) *pzTail = zTail;

  Vdbe *v = out.program;
  const int explain = v ? kavrel3VdbeExplainMode(v) : 0;
  if (rc == KAVREL_OK && explain) {
    const bool plan = explain == 2;
    const int n = plan ? 3 : 8;
    kavrel3VdbeSetNumCols(v, n);
    for (int i = 0; i < n; i++) {
      kavrel3VdbeSetColName(v, i, 0, plan ? kQueryPlanNames[i] : kExplainNames[i], -2);
    }
  }
  if (saveSql && v) kavrel3VdbeSetSql(v, zSql, static_cast<int>(zTail - zSql));
  if (rc != KAVREL_OK || db->mallocFailed) {
    if (v) kavrel3VdbeFinalize(v);
  } else {
    *ppStmt = v;
  }

  if (out.errorMessage) {
    kavrel3Error(db, rc, "%s", out.errorMessage);
    kavrel3_free(out.errorMessage);
  } else {
    kavrel3Error(db, rc, nullptr);
  }
  return kavrel3ApiExit(db, rc);
}

int kavrel3LockAndPrepare(kavrel3 *db, const char *zSql, int nBytes, int saveSql, Vdbe **ppStmt,
                          const char **pzTail) {
  if (!kavrel3SafetyCheckOk(db)) return KAVREL_MISUSE;
  MutexGuard guard(db->mutex);
  kavrel3BtreeEnterAll(db);
  const int rc = kavrel3Prepare(db, zSql, nBytes, saveSql, ppStmt, pzTail);
  kavrel3BtreeLeaveAll(db);
  return rc;
}

int kavrel3Reprepare(Vdbe *p) {
  kavrel3 *db = kavrel3VdbeDb(p);
  assert(kavrel3_mutex_held(db->mutex));
  Vdbe *fresh = nullptr;
  const int rc = kavrel3LockAndPrepare(db, kavrel3_sql(p), -1, 0, &fresh, nullptr);
  if (rc != KAVREL_OK || !fresh) {
    if (rc == KAVREL_NOMEM) db->mallocFailed = 1;
    return 0;
  }
  // The application's handle keeps its place and takes the new program; the
  // superseded program leaves in the fresh record.
  kavrel3VdbeSwap(fresh, p);
  kavrel3_transfer_bindings(fresh, p);
  kavrel3VdbeResetStepResult(fresh);
  kavrel3VdbeFinalize(fresh);
  return 1;
}

int kavrel3_prepare(kavrel3 *db, const char *zSql, int nBytes, kavrel3_stmt **ppStmt,
                    const char **pzTail) {
  return kavrel3LockAndPrepare(db, zSql, nBytes, 0, ppStmt, pzTail);
}

int kavrel3_prepare_v2(kavrel3 *db, const char *zSql, int nBytes, kavrel3_stmt **ppStmt,
                       const char **pzTail) {
  return kavrel3LockAndPrepare(db, zSql, nBytes, 1, ppStmt, pzTail);
}

namespace {

int prepare16(kavrel3 *db, const void *zSql, int nBytes, int saveSql, kavrel3_stmt **ppStmt,
              const void **pzTail) {
  if (!kavrel3SafetyCheckOk(db)) return KAVREL_MISUSE;
  MutexGuard guard(db->mutex);
  *ppStmt = nullptr;
  int rc = KAVREL_NOMEM;
  char *zSql8 = kavrel3Utf16to8(db, zSql, nBytes);
  if (zSql8) {
    const char *zTail8 = nullptr;
    rc = kavrel3LockAndPrepare(db, zSql8, -1, saveSql, ppStmt, &zTail8);
    if (zTail8 && pzTail) {
      // Characters before the tail are the same in both encodings.
      const int chars = kavrel3Utf8CharLen(zSql8, static_cast<int>(zTail8 - zSql8));
      *pzTail = static_cast<const u8 *>(zSql) + kavrel3Utf16ByteLen(zSql, chars);
    }
    kavrel3_free(zSql8);
  }
  return kavrel3ApiExit(db, rc);
}

}  // namespace

int kavrel3_prepare16(kavrel3 *db, const void *zSql, int nBytes, kavrel3_stmt **ppStmt,
                      const void **pzTail) {
  return prepare16(db, zSql, nBytes, 0, ppStmt, pzTail);
}

int kavrel3_prepare16_v2(kavrel3 *db, const void *zSql, int nBytes, kavrel3_stmt **ppStmt,
                         const void **pzTail) {
  return prepare16(db, zSql, nBytes, 1, ppStmt, pzTail);
}
