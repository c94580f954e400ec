// Result codes and their texts, the error state of a connection (recording,
// reading in UTF-8 and UTF-16, masking of extended codes), the exit filter of
// every public call, and the state-marker checks.
#include <cassert>
#include <cstdarg>
#include <cstring>

#include "main/conn.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/value.h"

namespace {

// The source of truth for the code texts, indexed by primary code.
constexpr const char *aMsg[] = {
    /* KAVREL_OK          */ "not an error",
    /* KAVREL_ERROR       */ "SQL logic error or missing database",
    /* KAVREL_INTERNAL    */ nullptr,
    /* KAVREL_PERM        */ "access permission denied",
    /* KAVREL_ABORT       */ "callback requested query abort",
    /* KAVREL_BUSY        */ "database is locked",
    /* KAVREL_LOCKED      */ "database table is locked",
    /* KAVREL_NOMEM       */ "out of memory",
    /* KAVREL_READONLY    */ "attempt to write a readonly database",
    /* KAVREL_INTERRUPT   */ "interrupted",
    /* KAVREL_IOERR       */ "disk I/O error",
    /* KAVREL_CORRUPT     */ "database disk image is malformed",
    /* KAVREL_NOTFOUND    */ nullptr,
    /* KAVREL_FULL        */ "database or disk is full",
    /* KAVREL_CANTOPEN    */ "unable to open database file",
    /* KAVREL_PROTOCOL    */ nullptr,
    /* KAVREL_EMPTY       */ "table contains no data",
    /* KAVREL_SCHEMA      */ "database schema has changed",
    /* KAVREL_TOOBIG      */ "String or BLOB exceeded size limit",
    /* KAVREL_CONSTRAINT  */ "constraint failed",
    /* KAVREL_MISMATCH    */ "datatype mismatch",
    /* KAVREL_MISUSE      */ "library routine called out of sequence",
    /* KAVREL_NOLFS       */ "kernel lacks large file support",
    /* KAVREL_AUTH        */ "authorization denied",
    /* KAVREL_FORMAT      */ "auxiliary database format error",
    /* KAVREL_RANGE       */ "bind or column index out of range",
    /* KAVREL_NOTADB      */ "file is encrypted or is not a database",
};
static_assert(sizeof aMsg / sizeof aMsg[0] == KAVREL_NOTADB + 1);

// The two fixed UTF-16 answers, in native order. They are kept as aligned
// 16-bit units rather than as big-endian bytes read from their second byte:
// that shifted address is odd, and callers read the answer as 16-bit units.
constexpr char16_t outOfMem16[] = u"out of memory";
constexpr char16_t misuse16[] = u"library routine called out of sequence";

// ---- The message cell --------------------------------------------------------

Mem *errorValueFor(kavrel3 *db) {
  if (!db->errorValue) db->errorValue = kavrel3ValueNew(db);
  return db->errorValue;
}

// Reading the message may convert the cell between encodings, which can run
// out of memory. Such a failure is answered by the caller's fallback text; it
// must not leave the connection's flag set behind a mere query.
class KeepMallocFailed {
 public:
  explicit KeepMallocFailed(kavrel3 *db) : db_(db), saved_(db->mallocFailed) {}
  ~KeepMallocFailed() { db_->mallocFailed = saved_; }
  KeepMallocFailed(const KeepMallocFailed &) = delete;
  KeepMallocFailed &operator=(const KeepMallocFailed &) = delete;

 private:
  kavrel3 *db_;
  u8 saved_;
};

}  // namespace

const char *kavrel3ErrStr(int rc) {
  rc &= 0xff;
  if (rc == KAVREL_ROW || rc == KAVREL_DONE) return aMsg[KAVREL_OK];
  if (rc <= KAVREL_NOTADB && aMsg[rc]) return aMsg[rc];
  return "unknown error";
}

void kavrel3Error(kavrel3 *db, int rc, const char *zFormat, ...) {
  if (!db) return;
  assert(kavrel3_mutex_held(db->mutex));
  // The code is recorded even when no message cell can be had, so that
  // kavrel3_errcode never reports a stale code after an allocation failure.
  db->errCode = rc;
  if (zFormat) {
    Mem *e = errorValueFor(db);
    va_list ap;
    va_start(ap, zFormat);
    char *z = kavrel3VMPrintf(db, zFormat, ap);
    va_end(ap);
    if (e) {
      // The cell owns the text from here on (a null text makes it NULL).
      kavrel3ValueSetStr(e, -1, z, KAVREL_UTF8, kavrel3_free);
    } else {
      kavrel3_free(z);
    }
  } else if (db->errorValue) {
    kavrel3VdbeMemSetNull(db->errorValue);
  }
}

void kavrel3ErrorValueFree(kavrel3 *db) {
  assert(kavrel3_mutex_held(db->mutex));
  kavrel3ValueFree(db->errorValue);
  db->errorValue = nullptr;
}

int kavrel3ApiExit(kavrel3 *db, int rc) {
  if (db && db->mallocFailed) {
    kavrel3Error(db, KAVREL_NOMEM, nullptr);
    db->mallocFailed = 0;
    rc = KAVREL_NOMEM;
  }
  return rc & (db ? db->errMask : 0xff);
}

int kavrel3SafetyCheckOk(kavrel3 *db) {
  return db && (db->stateMarker == KAVREL_MAGIC_OPEN || db->stateMarker == KAVREL_MAGIC_BUSY);
}

int kavrel3SafetyCheckSickOrOk(kavrel3 *db) {
  return db && (db->stateMarker == KAVREL_MAGIC_OPEN || db->stateMarker == KAVREL_MAGIC_BUSY ||
                db->stateMarker == KAVREL_MAGIC_SICK);
}

// ---- Reading the error state ----------------------------------------------------

int kavrel3_errcode(kavrel3 *db) {
  if (!db) return KAVREL_NOMEM;
  if (!kavrel3SafetyCheckSickOrOk(db)) return KAVREL_MISUSE;
  if (db->mallocFailed) return KAVREL_NOMEM;
  return db->errCode & db->errMask;
}

const char *kavrel3_errmsg(kavrel3 *db) {
  if (!db) return kavrel3ErrStr(KAVREL_NOMEM);
  if (!kavrel3SafetyCheckSickOrOk(db) || db->errCode == KAVREL_MISUSE)
    return kavrel3ErrStr(KAVREL_MISUSE);
  MutexGuard guard(db->mutex);
  KeepMallocFailed keep(db);
  auto *z = static_cast<const char *>(kavrel3ValueText(db->errorValue, KAVREL_UTF8));
  return z ? z : kavrel3ErrStr(db->errCode);
}

const void *kavrel3_errmsg16(kavrel3 *db) {
  if (!db) return outOfMem16;
  if (!kavrel3SafetyCheckSickOrOk(db) || db->errCode == KAVREL_MISUSE) return misuse16;
  MutexGuard guard(db->mutex);
  KeepMallocFailed keep(db);
  // Callers read the answer as 16-bit units: ask for an even address.
  constexpr u8 enc = KAVREL_UTF16NATIVE | KAVREL_UTF16_ALIGNED;
  const void *z = nullptr;
  if (Mem *e = errorValueFor(db)) {
    z = kavrel3ValueText(e, enc);
    // No message: the code's text stands in. (A message whose conversion
    // failed is kept for a later call.)
    if (!z && (e->flags & VAL_NULL)) {
      kavrel3ValueSetStr(e, -1, kavrel3ErrStr(db->errCode), KAVREL_UTF8, KAVREL_STATIC);
      z = kavrel3ValueText(e, enc);
    }
  }
  return z ? z : outOfMem16;
}

int kavrel3_extended_result_codes(kavrel3 *db, int onoff) {
  MutexGuard guard(db->mutex);
  db->errMask = onoff ? static_cast<int>(0xffffffffu) : 0xff;
  return KAVREL_OK;
}
