// Result codes and their texts, the error state of a connection (recording,
// reading in UTF-8 and UTF-16, masking of extended codes), the exit filter of
// every public call, and the state-marker checks.
#include <cassert>
#include <cstdarg>
#include <cstring>

#include "main/conn.h"
#include "util/printf.h"
#include "util/util.h"

// The message cell behind kavrel3::errorValue: UTF-8 text, owned unless it
// is one of the static code texts, and its UTF-16 form made on demand.
// Everything that touches its inside is in this file, so that it can become
// a value cell of the values layer with a local change.
struct ErrorText {
  char *text;     // null: no message
  bool textOwned; // text came from the allocator (else a static string)
  unsigned char *text16; // native UTF-16 of text, cached; owned
};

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

void errTextReset(ErrorText *e) {
  if (e->textOwned) kavrel3_free(e->text);
  kavrel3_free(e->text16);
  e->text = nullptr;
  e->textOwned = false;
  e->text16 = nullptr;
}

// Takes ownership of z (from the allocator), or, with owned false, refers to
// a static string. z may be null: no message.
void errTextSet(ErrorText *e, char *z, bool owned) {
  errTextReset(e);
  e->text = z;
  e->textOwned = owned && z;
}

// The message in native UTF-16, converted on first request; null when there
// is no message or the conversion ran out of memory (db->mallocFailed set).
const void *errText16(kavrel3 *db, ErrorText *e) {
  if (!e->text) return nullptr;
  if (!e->text16) {
    int n = 0;
    e->text16 = kavrel3UtfTranslate(db, reinterpret_cast<const unsigned char *>(e->text),
                                    static_cast<int>(std::strlen(e->text)), KAVREL_UTF8,
                                    KAVREL_UTF16NATIVE, &n);
  }
  return e->text16;
}

ErrorText *errorValueFor(kavrel3 *db) {
  if (!db->errorValue) db->errorValue = static_cast<ErrorText *>(kavrel3DbMallocZero(db, sizeof(ErrorText)));
  return db->errorValue;
}

} // namespace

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
    ErrorText *e = errorValueFor(db);
    va_list ap;
    va_start(ap, zFormat);
    char *z = kavrel3VMPrintf(db, zFormat, ap);
    va_end(ap);
    if (e) {
      errTextSet(e, z, true);
    } else {
      kavrel3_free(z);
    }
  } else if (db->errorValue) {
    errTextSet(db->errorValue, nullptr, false);
  }
}

void kavrel3ErrorValueFree(kavrel3 *db) {
  assert(kavrel3_mutex_held(db->mutex));
  if (db->errorValue) {
    errTextReset(db->errorValue);
    kavrel3_free(db->errorValue);
    db->errorValue = nullptr;
  }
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
  if (!kavrel3SafetyCheckSickOrOk(db) || db->errCode == KAVREL_MISUSE) return kavrel3ErrStr(KAVREL_MISUSE);
  MutexGuard guard(db->mutex);
  const char *z = db->errorValue ? db->errorValue->text : nullptr;
  return z ? z : kavrel3ErrStr(db->errCode);
}

const void *kavrel3_errmsg16(kavrel3 *db) {
  if (!db) return outOfMem16;
  if (!kavrel3SafetyCheckSickOrOk(db) || db->errCode == KAVREL_MISUSE) return misuse16;
  MutexGuard guard(db->mutex);
  // A failure to build the UTF-16 text is answered by the fixed "out of
  // memory" text; it must not leave the connection's flag set behind this
  // query.
  const u8 mallocFailed = db->mallocFailed;
  const void *z = nullptr;
  if (ErrorText *e = errorValueFor(db)) {
    z = errText16(db, e);
    if (!z && !e->text) {
      errTextSet(e, const_cast<char *>(kavrel3ErrStr(db->errCode)), false);
      z = errText16(db, e);
    }
  }
  db->mallocFailed = mallocFailed;
  return z ? z : outOfMem16;
}

int kavrel3_extended_result_codes(kavrel3 *db, int onoff) {
  MutexGuard guard(db->mutex);
  db->errMask = onoff ? static_cast<int>(0xffffffffu) : 0xff;
  return KAVREL_OK;
}
