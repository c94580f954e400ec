// The subcommands that run SQL from Tcl (eval, onecolumn, exists,
// transaction) and the per-database cache of prepared statements they share
// (cache flush, cache size). Tcl variables named in the SQL are bound to its
// parameters by their Tcl type, and result columns come back as Tcl values.
#include <cstring>

#include "tcl/tcldb.h"

namespace {

constexpr int kStmtCacheLimit = 100;
constexpr int kBoundOnStack = 10;

enum class EvalMode { Eval, Onecolumn, Exists };

// ---- The statement cache -----------------------------------------------------

void unlinkEntry(TclDatabase *pDb, CachedStatement *p) {
  if (p->prev) p->prev->next = p->next;
  else pDb->stmtCacheHead = p->next;
  if (p->next) p->next->prev = p->prev;
  else pDb->stmtCacheTail = p->prev;
  p->next = p->prev = nullptr;
  pDb->stmtCacheCount--;
}

// The most recently used entry whose text is the start of zSql (nSql bytes
// remain) and ends either with the text or with a semicolon. It leaves the
// cache while it runs, so a script that evaluates the same text compiles a
// statement of its own.
CachedStatement *takeCached(TclDatabase *pDb, const char *zSql, int nSql) {
  for (CachedStatement *p = pDb->stmtCacheHead; p; p = p->next) {
    const int n = p->sqlLength;
    if (n <= 0 || n > nSql || !p->sql || std::memcmp(p->sql, zSql, static_cast<size_t>(n)) != 0) {
      continue;
    }
    if (n != nSql && zSql[n - 1] != ';') continue;
    unlinkEntry(pDb, p);
    return p;
  }
  return nullptr;
}

// Puts a statement that ran cleanly back at the head of the cache (entry is
// its old entry, or null for one compiled in this evaluation), then trims
// the least recently used statements beyond the capacity. Returns false when
// no entry could be allocated; the statement is finalized then.
bool returnToCache(TclDatabase *pDb, kavrel3_stmt *stmt, CachedStatement *entry, int sqlLength) {
  if (pDb->stmtCacheMax <= 0) {
    kavrel3_finalize(stmt);
    if (entry) Tcl_Free(reinterpret_cast<char *>(entry));
    return true;
  }
  if (!entry) {
    entry = reinterpret_cast<CachedStatement *>(Tcl_AttemptAlloc(sizeof(CachedStatement)));
    if (!entry) {
      kavrel3_finalize(stmt);
      return false;
    }
    entry->stmt = stmt;
    entry->sqlLength = sqlLength;
    entry->sql = kavrel3_sql(stmt);
  }
  entry->prev = nullptr;
  entry->next = pDb->stmtCacheHead;
  if (entry->next) entry->next->prev = entry;
  pDb->stmtCacheHead = entry;
  if (!pDb->stmtCacheTail) pDb->stmtCacheTail = entry;
  pDb->stmtCacheCount++;
  while (pDb->stmtCacheCount > pDb->stmtCacheMax) {
    CachedStatement *tail = pDb->stmtCacheTail;
    unlinkEntry(pDb, tail);
    kavrel3_finalize(tail->stmt);
    Tcl_Free(reinterpret_cast<char *>(tail));
  }
  return true;
}

// ---- Binding and reading values ------------------------------------------------

// The Tcl values bound in place to the running statement, each with a
// reference held until its rows have all been read; room for 10 on the stack.
class BoundValues {
 public:
  BoundValues() = default;
  ~BoundValues() {
    release();
    if (heap_) Tcl_Free(reinterpret_cast<char *>(heap_));
  }
  BoundValues(const BoundValues &) = delete;
  BoundValues &operator=(const BoundValues &) = delete;

  // Room for n values; false when the heap array cannot be had.
  bool reserve(int n) {
    if (n <= capacity_) return true;
    auto *grown =
        reinterpret_cast<Tcl_Obj **>(Tcl_AttemptAlloc(static_cast<unsigned>(n) * sizeof(Tcl_Obj *)));
    if (!grown) return false;
    if (heap_) Tcl_Free(reinterpret_cast<char *>(heap_));
    heap_ = values_ = grown;
    capacity_ = n;
    return true;
  }
  void hold(Tcl_Obj *p) {
    Tcl_IncrRefCount(p);
    values_[count_++] = p;
  }
  void release() {
    for (int i = 0; i < count_; i++) Tcl_DecrRefCount(values_[i]);
    count_ = 0;
  }

 private:
  Tcl_Obj *onStack_[kBoundOnStack] = {};
  Tcl_Obj **values_ = onStack_;
  Tcl_Obj **heap_ = nullptr;
  int capacity_ = kBoundOnStack;
  int count_ = 0;
};

bool hasType(Tcl_Obj *p, const char *zType) {
  return p->typePtr && std::strcmp(p->typePtr->name, zType) == 0;
}

// Binds every parameter named $x, :x or @x from the Tcl variable x; others,
// and variables that do not exist, stay NULL. False when the list of held
// values cannot be allocated.
bool bindVariables(Tcl_Interp *interp, kavrel3_stmt *stmt, BoundValues *bound) {
  const int n = kavrel3_bind_parameter_count(stmt);
  if (!bound->reserve(n)) return false;
  for (int i = 1; i <= n; i++) {
    const char *zName = kavrel3_bind_parameter_name(stmt, i);
    if (!zName || (zName[0] != '$' && zName[0] != ':' && zName[0] != '@')) continue;
    Tcl_Obj *value = Tcl_GetVar2Ex(interp, &zName[1], nullptr, 0);
    if (!value) {
      kavrel3_bind_null(stmt, i);
      continue;
    }
    if (zName[0] == '@' || (hasType(value, "bytearray") && value->bytes == nullptr)) {
      // A copy: the row script may shimmer the value and free its byte array
      // while the statement still reads it.
      int nBytes = 0;
      const unsigned char *z = Tcl_GetByteArrayFromObj(value, &nBytes);
      kavrel3_bind_blob(stmt, i, z, nBytes, KAVREL_TRANSIENT);
    } else if (hasType(value, "boolean") || hasType(value, "booleanString")) {
      // Tcl 8.5 and later name the type of a boolean word "booleanString".
      int v = 0;
      if (Tcl_GetIntFromObj(nullptr, value, &v) != TCL_OK) {
        // A boolean word such as "true" has no integer form: bind its truth.
        if (Tcl_GetBooleanFromObj(nullptr, value, &v) != TCL_OK) v = 0;
      }
      kavrel3_bind_int(stmt, i, v);
    } else if (hasType(value, "double")) {
      double v = 0.0;
      Tcl_GetDoubleFromObj(nullptr, value, &v);
      kavrel3_bind_double(stmt, i, v);
    } else if (hasType(value, "wideInt") || hasType(value, "int")) {
      Tcl_WideInt v = 0;
      Tcl_GetWideIntFromObj(nullptr, value, &v);
      kavrel3_bind_int64(stmt, i, v);
    } else {
      int nBytes = 0;
      const char *z = Tcl_GetStringFromObj(value, &nBytes);
      bound->hold(value);
      kavrel3_bind_text(stmt, i, z, nBytes, KAVREL_STATIC);
    }
  }
  return true;
}

Tcl_Obj *columnValue(TclDatabase *pDb, kavrel3_stmt *stmt, int i) {
  switch (kavrel3_column_type(stmt, i)) {
    case KAVREL_INTEGER: {
      const kavrel3_int64 v = kavrel3_column_int64(stmt, i);
      if (v >= -2147483647 && v <= 2147483647) return Tcl_NewIntObj(static_cast<int>(v));
      return Tcl_NewWideIntObj(v);
    }
    case KAVREL_FLOAT:
      return Tcl_NewDoubleObj(kavrel3_column_double(stmt, i));
    case KAVREL_BLOB: {
      const int n = kavrel3_column_bytes(stmt, i);
      const void *z = kavrel3_column_blob(stmt, i);
      return Tcl_NewByteArrayObj(n > 0 ? static_cast<const unsigned char *>(z) : nullptr, n > 0 ? n : 0);
    }
    case KAVREL_NULL:
      return Tcl_NewStringObj(pDb->nullText ? pDb->nullText : "", -1);
    default: {
      const unsigned char *z = kavrel3_column_text(stmt, i);
      return Tcl_NewStringObj(z ? reinterpret_cast<const char *>(z) : "", -1);
    }
  }
}

// The column names of a statement as Tcl strings, one reference held on each.
class ColumnNames {
 public:
  ColumnNames() = default;
  ~ColumnNames() { drop(); }
  ColumnNames(const ColumnNames &) = delete;
  ColumnNames &operator=(const ColumnNames &) = delete;

  bool ready() const { return names_ != nullptr; }
  int count() const { return count_; }
  Tcl_Obj *operator[](int i) const { return names_[i]; }

  // With an array name, its element "*" becomes the list of names.
  void compute(Tcl_Interp *interp, kavrel3_stmt *stmt, Tcl_Obj *arrayName) {
    count_ = kavrel3_column_count(stmt);
    names_ = reinterpret_cast<Tcl_Obj **>(
        Tcl_Alloc(static_cast<unsigned>(count_ > 0 ? count_ : 1) * sizeof(Tcl_Obj *)));
    for (int i = 0; i < count_; i++) {
      const char *z = kavrel3_column_name(stmt, i);
      names_[i] = Tcl_NewStringObj(z ? z : "", -1);
      Tcl_IncrRefCount(names_[i]);
    }
    if (arrayName) {
      Tcl_Obj *list = Tcl_NewListObj(count_, names_);
      Tcl_Obj *star = Tcl_NewStringObj("*", -1);
      Tcl_IncrRefCount(star);
      Tcl_ObjSetVar2(interp, arrayName, star, list, 0);
      Tcl_DecrRefCount(star);
    }
  }
  void drop() {
    for (int i = 0; i < count_; i++) Tcl_DecrRefCount(names_[i]);
    if (names_) Tcl_Free(reinterpret_cast<char *>(names_));
    names_ = nullptr;
    count_ = 0;
  }

 private:
  Tcl_Obj **names_ = nullptr;
  int count_ = 0;
};

int failWithMessage(Tcl_Interp *interp, kavrel3 *db) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(kavrel3_errmsg(db), -1));
  return TCL_ERROR;
}

// Runs every statement of sqlObj for eval, onecolumn and exists. With a
// script (eval only) each row is stored into variables, or into elements of
// arrayName, and the script runs.
int evalSql(TclDatabase *pDb, Tcl_Interp *interp, EvalMode mode, Tcl_Obj *sqlObj, Tcl_Obj *arrayName,
            Tcl_Obj *script) {
  kavrel3 *db = pDb->db;
  Tcl_Obj *result = nullptr;
  if (mode == EvalMode::Eval) result = Tcl_NewObj();
  else if (mode == EvalMode::Exists) result = Tcl_NewBooleanObj(0);
  if (result) Tcl_IncrRefCount(result);
  // The script may change the variable that held the text; keep the text.
  Tcl_IncrRefCount(sqlObj);
  int nSql = 0;
  const char *zSql = Tcl_GetStringFromObj(sqlObj, &nSql);
  const char *zEnd = zSql + nSql;
  int rc = TCL_OK;
  BoundValues bound;

  while ((rc == TCL_OK) && zSql < zEnd && zSql[0]) {
    kavrel3_stmt *stmt = nullptr;
    const char *zLeft = nullptr;
    CachedStatement *entry = takeCached(pDb, zSql, static_cast<int>(zEnd - zSql));
    if (entry) {
      stmt = entry->stmt;
      zLeft = zSql + entry->sqlLength;
    } else {
      if (kavrel3_prepare_v2(db, zSql, -1, &stmt, &zLeft) != KAVREL_OK) {
        rc = failWithMessage(interp, db);
        break;
      }
      if (!stmt) {
        if (kavrel3_errcode(db) != KAVREL_OK) {
          rc = failWithMessage(interp, db);
          break;
        }
        zSql = zLeft;
        continue;
      }
    }

    if (!bindVariables(interp, stmt, &bound)) {
      kavrel3_finalize(stmt);
      if (entry) Tcl_Free(reinterpret_cast<char *>(entry));
      Tcl_ResetResult(interp);
      rc = TCL_ERROR;
      break;
    }

    ColumnNames names;
    int columns = -1;
    while (rc == TCL_OK && kavrel3_step(stmt) == KAVREL_ROW) {
      if (columns < 0) {
        columns = kavrel3_column_count(stmt);
        if (script) names.compute(interp, stmt, arrayName);
      }
      if (script) {
        for (int i = 0; i < columns; i++) {
          Tcl_Obj *value = columnValue(pDb, stmt, i);
          if (arrayName) Tcl_ObjSetVar2(interp, arrayName, names[i], value, 0);
          else Tcl_ObjSetVar2(interp, names[i], nullptr, value, 0);
        }
        rc = Tcl_EvalObjEx(interp, script, 0);
        if (rc == TCL_CONTINUE) rc = TCL_OK;
      } else if (mode == EvalMode::Onecolumn) {
        if (!result && columns > 0) {
          result = columnValue(pDb, stmt, 0);
          Tcl_IncrRefCount(result);
        }
        rc = TCL_BREAK;
      } else if (mode == EvalMode::Exists) {
        Tcl_DecrRefCount(result);
        result = Tcl_NewBooleanObj(1);
        Tcl_IncrRefCount(result);
        rc = TCL_BREAK;
      } else {
        for (int i = 0; i < columns; i++) {
          Tcl_ListObjAppendElement(interp, result, columnValue(pDb, stmt, i));
        }
      }
    }
    // A break ends the rows of this statement only; the next ones still run.
    if (rc == TCL_BREAK) rc = TCL_OK;
    if (script && arrayName && !names.ready()) names.compute(interp, stmt, arrayName);
    names.drop();
    bound.release();

    if (kavrel3_reset(stmt) != KAVREL_OK) {
      // The message belongs to the statement's run and goes with it.
      if (rc != TCL_ERROR) failWithMessage(interp, db);
      kavrel3_finalize(stmt);
      if (entry) Tcl_Free(reinterpret_cast<char *>(entry));
      rc = TCL_ERROR;
      break;
    }
    if (!returnToCache(pDb, stmt, entry, static_cast<int>(zLeft - zSql))) {
      if (rc == TCL_OK) Tcl_ResetResult(interp);
      rc = TCL_ERROR;
      break;
    }
    zSql = zLeft;
  }

  Tcl_DecrRefCount(sqlObj);
  if (rc == TCL_OK) {
    if (result) Tcl_SetObjResult(interp, result);
    else Tcl_ResetResult(interp);
  }
  if (result) Tcl_DecrRefCount(result);
  return rc;
}

int wrongArgs(Tcl_Interp *interp, Tcl_Obj *const objv[], const char *zUsage) {
  Tcl_WrongNumArgs(interp, 2, objv, zUsage);
  return TCL_ERROR;
}

// Runs one statement of the transaction subcommand; its code.
int execQuiet(kavrel3 *db, const char *zSql) { return kavrel3_exec(db, zSql, nullptr, nullptr, nullptr); }

}  // namespace

void flushStmtCache(TclDatabase *pDb) {
  for (CachedStatement *p = pDb->stmtCacheHead, *next; p; p = next) {
    next = p->next;
    kavrel3_finalize(p->stmt);
    Tcl_Free(reinterpret_cast<char *>(p));
  }
  pDb->stmtCacheHead = pDb->stmtCacheTail = nullptr;
  pDb->stmtCacheCount = 0;
}

int DbEvalCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc < 3 || objc > 5) return wrongArgs(interp, objv, "SQL ?ARRAY-NAME? ?SCRIPT?");
  Tcl_Obj *script = objc >= 4 ? objv[objc - 1] : nullptr;
  Tcl_Obj *arrayName = nullptr;
  if (objc == 5) {
    int n = 0;
    Tcl_GetStringFromObj(objv[3], &n);
    if (n > 0) arrayName = objv[3];
  }
  return evalSql(pDb, interp, EvalMode::Eval, objv[2], arrayName, script);
}

int DbOnecolumnCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SQL");
  return evalSql(pDb, interp, EvalMode::Onecolumn, objv[2], nullptr, nullptr);
}

int DbExistsCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SQL");
  return evalSql(pDb, interp, EvalMode::Exists, objv[2], nullptr, nullptr);
}

int DbTransactionCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  static const char *const TTYPE_strs[] = {"deferred", "exclusive", "immediate", nullptr};
  static const char *const kBegin[] = {"BEGIN", "BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"};
  if (objc != 3 && objc != 4) return wrongArgs(interp, objv, "[TYPE] SCRIPT");
  int type = 0;
  const char *zBegin = "BEGIN";
  if (objc == 4) {
    if (Tcl_GetIndexFromObj(interp, objv[2], TTYPE_strs, "transaction type", 0, &type) != TCL_OK) {
      return TCL_ERROR;
    }
    zBegin = kBegin[type];
  }
  kavrel3 *db = pDb->db;
  const bool opened = kavrel3_get_autocommit(db) != 0;
  if (opened) execQuiet(db, zBegin);
  int rc = Tcl_EvalObjEx(interp, objv[objc - 1], 0);
  // Only a transaction begun here is ended here, and only while it is still
  // open: a script may have ended it itself.
  if (!opened || kavrel3_get_autocommit(db)) return rc;
  if (rc == TCL_ERROR) {
    execQuiet(db, "ROLLBACK");
    return rc;
  }
  if (execQuiet(db, "COMMIT") == KAVREL_OK) return rc;
  // The caller must not believe the work was saved: report the failed
  // COMMIT, after undoing what is still pending.
  Tcl_Obj *message = Tcl_NewStringObj(kavrel3_errmsg(db), -1);
  pDb->heldErrorCode = kavrel3_errcode(db);
  if (!kavrel3_get_autocommit(db)) execQuiet(db, "ROLLBACK");
  Tcl_SetObjResult(interp, message);
  return TCL_ERROR;
}

int DbCacheCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc < 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "cache option ?arg?");
    return TCL_ERROR;
  }
  const char *zOpt = Tcl_GetString(objv[2]);
  if (std::strcmp(zOpt, "flush") == 0) {
    if (objc != 3) return wrongArgs(interp, objv, "flush");
    flushStmtCache(pDb);
    return TCL_OK;
  }
  if (std::strcmp(zOpt, "size") == 0) {
    if (objc != 4) return wrongArgs(interp, objv, "size n");
    int n = 0;
    if (Tcl_GetIntFromObj(interp, objv[3], &n) != TCL_OK) {
      Tcl_AppendResult(interp, "cannot convert \"", Tcl_GetString(objv[3]), "\" to integer",
                       static_cast<char *>(nullptr));
      return TCL_ERROR;
    }
    if (n < 0) {
      flushStmtCache(pDb);
      n = 0;
    } else if (n > kStmtCacheLimit) {
      n = kStmtCacheLimit;
    }
    pDb->stmtCacheMax = n;
    return TCL_OK;
  }
  Tcl_AppendResult(interp, "bad option \"", zOpt, "\": must be flush or size", static_cast<char *>(nullptr));
  return TCL_ERROR;
}
