// The collation registry: one CollSeq per encoding for every name, kept as a
// triple; registration with its destroy rules, lookup, the collation-needed
// callbacks, borrowing a compare routine from another encoding, and the
// built-in sequences every connection starts with.
#include <cassert>
#include <cstring>

#include "codegen/parse_context.h"
#include "main/registry.h"
#include "util/printf.h"
#include "util/util.h"
#include "vdbe/value.h"
#include "vdbe/vdbe.h"

namespace {

using CompareFunc = int (*)(void *, int, const void *, int, const void *);

// The triple for the name, made (zero-filled, encodings 1..3, the name
// behind it) when asked; none when unknown or out of memory.
CollSeq *findCollSeqEntry(kavrel3 *db, const char *zName, int nName, int create) {
  if (nName < 0) nName = static_cast<int>(std::strlen(zName));
  auto *triple = static_cast<CollSeq *>(kavrel3HashFind(&db->collations, zName, nName));
  if (triple || !create) return triple;
  triple = static_cast<CollSeq *>(
      kavrel3DbMallocZero(db, 3 * static_cast<int>(sizeof(CollSeq)) + nName + 1));
  if (!triple) return nullptr;
  char *name = reinterpret_cast<char *>(&triple[3]);
  std::memcpy(name, zName, static_cast<size_t>(nName));
  name[nName] = 0;
  for (int i = 0; i < 3; i++) {
    triple[i].name = name;
    triple[i].encoding = static_cast<u8>(KAVREL_UTF8 + i);
  }
  if (kavrel3HashInsert(&db->collations, name, nName, triple) == triple) {
    db->mallocFailed = 1;
    kavrel3_free(triple);
    return nullptr;
  }
  return triple;
}

int createCollation(kavrel3 *db, const char *zName, int enc, void *userData, CompareFunc xCompare,
                    void (*xDestroy)(void *)) {
  assert(kavrel3_mutex_held(db->mutex));
  if (!zName) return KAVREL_MISUSE;
  int enc2 = enc & ~KAVREL_UTF16_ALIGNED;
  if (enc2 == KAVREL_UTF16) enc2 = KAVREL_UTF16NATIVE;
  if (enc2 < KAVREL_UTF8 || enc2 > KAVREL_UTF16BE) {
    kavrel3Error(db, KAVREL_ERROR, "unknown encoding");
    return KAVREL_ERROR;
  }
  const u8 e = static_cast<u8>(enc2);

  CollSeq *coll = kavrel3FindCollSeq(db, e, zName, -1, 0);
  if (coll && coll->compare) {
    if (db->activeStatementCount) {
      kavrel3Error(db, KAVREL_BUSY,
                   "Unable to delete/modify collation sequence due to active statements");
      return KAVREL_BUSY;
    }
    kavrel3ExpirePreparedStatements(db);
    // Replacing the sequence of this very encoding ends its user data: every
    // record of the triple holding that registration (the original and any
    // borrowed copy, whose destroy was cleared) lets go of it.
    if ((coll->encoding & ~KAVREL_UTF16_ALIGNED) == e) {
      CollSeq *triple = findCollSeqEntry(db, zName, -1, 0);
      const u8 held = coll->encoding;
      for (int i = 0; i < 3; i++) {
        CollSeq *p = &triple[i];
        if (p->encoding == held) {
          if (p->destroy) p->destroy(p->userData);
          p->compare = nullptr;
        }
      }
    }
  }

  coll = kavrel3FindCollSeq(db, e, zName, -1, 1);
  if (coll) {
    coll->compare = xCompare;
    coll->userData = userData;
    coll->destroy = xDestroy;
    coll->encoding = static_cast<u8>(enc2 | (enc & KAVREL_UTF16_ALIGNED));
  }
  kavrel3Error(db, KAVREL_OK, nullptr);
  return KAVREL_OK;
}

// Asks the application's collation-needed callback for the name.
void callCollNeeded(kavrel3 *db, const char *zName, int nName) {
  assert(!db->collationNeeded || !db->collationNeeded16);
  if (nName < 0) nName = static_cast<int>(std::strlen(zName));
  const int enc = kavrel3VdbeEncoding(db);
  if (db->collationNeeded) {
    char *zExternal = kavrel3DbStrNDup(db, zName, nName);
    if (!zExternal) return;
    db->collationNeeded(db->collationNeededArg, db, enc, zExternal);
    kavrel3_free(zExternal);
  }
  if (db->collationNeeded16) {
    kavrel3_value *tmp = kavrel3ValueNew(db);
    if (!tmp) return;
    kavrel3ValueSetStr(tmp, nName, zName, KAVREL_UTF8, KAVREL_STATIC);
    if (const void *zExternal = kavrel3ValueText(tmp, KAVREL_UTF16NATIVE)) {
      db->collationNeeded16(db->collationNeededArg, db, enc, zExternal);
    }
    kavrel3ValueFree(tmp);
  }
}

// Gives coll the compare routine of another encoding of its name (UTF-16BE,
// then UTF-16LE, then UTF-8): the whole record is copied, so text is turned
// into the lender's encoding before comparing, but not its destroy routine,
// which stays with the lender. False when no encoding has one.
bool synthCollSeq(kavrel3 *db, CollSeq *coll) {
  static constexpr u8 lenders[] = {KAVREL_UTF16BE, KAVREL_UTF16LE, KAVREL_UTF8};
  for (u8 enc : lenders) {
    CollSeq *lender = kavrel3FindCollSeq(db, enc, coll->name, -1, 0);
    if (lender && lender->compare) {
      *coll = *lender;
      coll->destroy = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

CollSeq *kavrel3FindCollSeq(kavrel3 *db, u8 enc, const char *zName, int nName, int createFlag) {
  assert(enc >= KAVREL_UTF8 && enc <= KAVREL_UTF16BE);
  CollSeq *triple = zName ? findCollSeqEntry(db, zName, nName, createFlag) : db->defaultCollation;
  return triple ? triple + (enc - 1) : nullptr;
}

CollSeq *kavrel3GetCollSeq(kavrel3 *db, CollSeq *coll, const char *zName, int nName) {
  const u8 enc = kavrel3VdbeEncoding(db);
  if (!zName && coll) zName = coll->name;
  CollSeq *p = coll ? coll : kavrel3FindCollSeq(db, enc, zName, nName, 0);
  if ((!p || !p->compare) && zName) {
    callCollNeeded(db, zName, nName);
    p = kavrel3FindCollSeq(db, enc, zName, nName, 0);
  }
  if (p && !p->compare && !synthCollSeq(db, p)) p = nullptr;
  assert(!p || p->compare);
  return p;
}

int kavrel3CollSeqMissing(kavrel3 *db, CollSeq *coll, char **pzMsg) {
  *pzMsg = nullptr;
  if (!coll || kavrel3GetCollSeq(db, coll, coll->name, -1)) return KAVREL_OK;
  *pzMsg = kavrel3MPrintf(db, "no such collation sequence: %s", coll->name);
  return KAVREL_ERROR;
}

int kavrel3CheckCollSeq(Parse *parse, CollSeq *coll) {
  char *zMsg = nullptr;
  if (kavrel3CollSeqMissing(parse->connection, coll, &zMsg) == KAVREL_OK) return KAVREL_OK;
  // The first error is the one the user sees; a later one only counts.
  if (parse->errorCount == 0 && !parse->errorMessage) {
    parse->errorMessage = zMsg;
  } else {
    kavrel3_free(zMsg);
  }
  parse->errorCount++;
  return KAVREL_ERROR;
}

void kavrel3RegisterBuiltinCollations(kavrel3 *db) {
  createCollation(db, "BINARY", KAVREL_UTF8, nullptr, binCollFunc, nullptr);
  createCollation(db, "BINARY", KAVREL_UTF16BE, nullptr, binCollFunc, nullptr);
  createCollation(db, "BINARY", KAVREL_UTF16LE, nullptr, binCollFunc, nullptr);
  // Any non-null user data switches on the pad rule.
  static int padFlag = 1;
  createCollation(db, "RTRIM", KAVREL_UTF8, &padFlag, binCollFunc, nullptr);
  if (db->mallocFailed) return;
  // The triple of "BINARY" (its UTF-8 element is the triple's first).
  db->defaultCollation = kavrel3FindCollSeq(db, KAVREL_UTF8, "BINARY", 6, 0);
  createCollation(db, "NOCASE", KAVREL_UTF8, nullptr, nocaseCollatingFunc, nullptr);
  if (db->defaultCollation) db->defaultCollation->kind = KAVREL_COLL_BINARY;
  if (CollSeq *nocase = kavrel3FindCollSeq(db, KAVREL_UTF8, "NOCASE", 6, 0)) {
    nocase->kind = KAVREL_COLL_NOCASE;
  }
}

void kavrel3CollationsFree(kavrel3 *db) {
  for (HashElem *e = kavrel3HashFirst(&db->collations); e; e = kavrel3HashNext(e)) {
    auto *triple = static_cast<CollSeq *>(kavrel3HashData(e));
    for (int i = 0; i < 3; i++) {
      if (triple[i].destroy) triple[i].destroy(triple[i].userData);
    }
    kavrel3_free(triple);
  }
  kavrel3HashClear(&db->collations);
}

// ---- Public calls --------------------------------------------------------------

int kavrel3_create_collation(kavrel3 *db, const char *zName, int enc, void *userData,
                             CompareFunc xCompare) {
  return kavrel3_create_collation_v2(db, zName, enc, userData, xCompare, nullptr);
}

int kavrel3_create_collation_v2(kavrel3 *db, const char *zName, int enc, void *userData,
                                CompareFunc xCompare, void (*xDestroy)(void *)) {
  MutexGuard guard(db->mutex);
  const int rc = createCollation(db, zName, enc, userData, xCompare, xDestroy);
  return kavrel3ApiExit(db, rc);
}

int kavrel3_create_collation16(kavrel3 *db, const void *zName, int enc, void *userData,
                               CompareFunc xCompare) {
  MutexGuard guard(db->mutex);
  int rc = KAVREL_OK;
  // A name that cannot be converted registers nothing.
  if (char *zName8 = zName ? kavrel3Utf16to8(db, zName, -1) : nullptr) {
    rc = createCollation(db, zName8, enc, userData, xCompare, nullptr);
    kavrel3_free(zName8);
  }
  return kavrel3ApiExit(db, rc);
}

int kavrel3_collation_needed(kavrel3 *db, void *arg,
                             void (*xNeeded)(void *, kavrel3 *, int, const char *)) {
  MutexGuard guard(db->mutex);
  db->collationNeeded = xNeeded;
  db->collationNeeded16 = nullptr;
  db->collationNeededArg = arg;
  return kavrel3ApiExit(db, KAVREL_OK);
}

int kavrel3_collation_needed16(kavrel3 *db, void *arg,
                               void (*xNeeded16)(void *, kavrel3 *, int, const void *)) {
  MutexGuard guard(db->mutex);
  db->collationNeeded = nullptr;
  db->collationNeeded16 = xNeeded16;
  db->collationNeededArg = arg;
  return kavrel3ApiExit(db, KAVREL_OK);
}
