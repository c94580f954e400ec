// The function registry: FunctionDef chains by name, registration with its
// refusal rules, the lookup that scores every definition of a name against
// a call, and the placeholder that a virtual table later overloads.
#include <cassert>
#include <cstring>

#include "main/registry.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

namespace {

constexpr int kMaxFunctionArgs = 127;
constexpr int kMaxFunctionName = 255;

bool isEmpty(const FunctionDef *def) { return !def->scalarFunc && !def->stepFunc; }

// How well def serves a call with nArg arguments (-1: any) in encoding enc:
// 0 not at all; 4 for the right count and 1 for a variable count, plus 2 for
// the same encoding or 1 for the other UTF-16 byte order. 6 is exact.
int matchScore(const FunctionDef *def, int nArg, u8 enc) {
  if (nArg >= 0 && def->argCount != nArg && def->argCount != -1) return 0;
  int score = (def->argCount == nArg || nArg == -1) ? 4 : 1;
  if (def->preferredEncoding == enc) {
    score += 2;
  } else if ((def->preferredEncoding == KAVREL_UTF16LE && enc == KAVREL_UTF16BE) ||
             (def->preferredEncoding == KAVREL_UTF16BE && enc == KAVREL_UTF16LE)) {
    score += 1;
  }
  return score;
}

// The definition of exactly this count and encoding in the chain, or none.
// A wanted count of -1 scores 6 against any count, so exactness is checked on
// the fields themselves: re-registering f(-1) must not take over f(2).
FunctionDef *exactDefinition(FunctionDef *head, int nArg, u8 enc) {
  for (FunctionDef *p = head; p; p = p->next) {
    if (p->argCount == nArg && p->preferredEncoding == enc) return p;
  }
  return nullptr;
}

// A new empty definition at the head of the chain for the name.
FunctionDef *newDefinition(kavrel3 *db, FunctionDef *head, const char *zName, int nName, int nArg,
                           u8 enc) {
  auto *def = static_cast<FunctionDef *>(
      kavrel3DbMallocZero(db, static_cast<int>(sizeof(FunctionDef)) + nName + 1));
  if (!def) return nullptr;
  def->argCount = static_cast<i16>(nArg);
  def->preferredEncoding = enc;
  def->name = reinterpret_cast<char *>(&def[1]);
  std::memcpy(def->name, zName, static_cast<size_t>(nName));
  def->name[nName] = 0;
  def->next = head;
  // The hash keeps no copy of the key: it points at the head's own name.
  if (kavrel3HashInsert(&db->functions, def->name, nName, def) == def) {
    db->mallocFailed = 1;
    kavrel3_free(def);
    return nullptr;
  }
  return def;
}

}  // namespace

FunctionDef *kavrel3FindFunction(kavrel3 *db, const char *zName, int nName, int nArg, u8 enc,
                                 int createFlag) {
  if (nArg < -1) nArg = -1;
  if (nName < 0) nName = static_cast<int>(std::strlen(zName));
  auto *head = static_cast<FunctionDef *>(kavrel3HashFind(&db->functions, zName, nName));
  if (createFlag) {
    if (FunctionDef *exact = exactDefinition(head, nArg, enc)) return exact;
    return newDefinition(db, head, zName, nName, nArg, enc);
  }
  FunctionDef *best = nullptr;
  int bestScore = 0;
  for (FunctionDef *p = head; p; p = p->next) {
    if (isEmpty(p)) continue;
    // Only a strictly better score displaces an earlier (newer) definition.
    const int score = matchScore(p, nArg, enc);
    if (score > bestScore) {
      best = p;
      bestScore = score;
    }
  }
  return best;
}

int kavrel3CreateFunc(kavrel3 *db, const char *zName, int nArg, int enc, void *userData,
                      FuncScalar xFunc, FuncStep xStep, FuncFinal xFinal) {
  assert(kavrel3_mutex_held(db->mutex));
  // Allowed shapes: a scalar alone, step and final together, or nothing
  // (which empties the definition).
  const bool shapeOk = xFunc ? (!xStep && !xFinal) : (!xStep == !xFinal);
  const int nName = zName ? static_cast<int>(std::strlen(zName)) : 0;
  if (!zName || !shapeOk || nArg < -1 || nArg > kMaxFunctionArgs || nName > kMaxFunctionName) {
    kavrel3Error(db, KAVREL_ERROR, "bad parameters");
    return KAVREL_ERROR;
  }

  if (enc == KAVREL_UTF16) {
    enc = KAVREL_UTF16NATIVE;
  } else if (enc == KAVREL_ANY) {
    int rc = kavrel3CreateFunc(db, zName, nArg, KAVREL_UTF8, userData, xFunc, xStep, xFinal);
    if (rc == KAVREL_OK) {
      rc = kavrel3CreateFunc(db, zName, nArg, KAVREL_UTF16LE, userData, xFunc, xStep, xFinal);
    }
    if (rc != KAVREL_OK) return rc;
    enc = KAVREL_UTF16BE;
  }
  const u8 enc8 = static_cast<u8>(enc);

  // A statement compiled against the old routines may be running: it must
  // finish first, and every prepared one must recompile afterwards.
  auto *head = static_cast<FunctionDef *>(kavrel3HashFind(&db->functions, zName, nName));
  FunctionDef *old = exactDefinition(head, nArg, enc8);
  if (old && !isEmpty(old)) {
    if (db->activeStatementCount) {
      kavrel3Error(db, KAVREL_BUSY,
                   "Unable to delete/modify user-function due to active statements");
      return KAVREL_BUSY;
    }
    kavrel3ExpirePreparedStatements(db);
  }

  FunctionDef *def = kavrel3FindFunction(db, zName, nName, nArg, enc8, 1);
  if (!def) return KAVREL_NOMEM;
  def->funcFlags = 0;
  def->scalarFunc = xFunc;
  def->stepFunc = xStep;
  def->finalFunc = xFinal;
  def->userData = userData;
  def->argCount = static_cast<i16>(nArg);
  return KAVREL_OK;
}

void kavrel3FunctionsFree(kavrel3 *db) {
  for (HashElem *e = kavrel3HashFirst(&db->functions); e; e = kavrel3HashNext(e)) {
    auto *def = static_cast<FunctionDef *>(kavrel3HashData(e));
    while (def) {
      FunctionDef *next = def->next;
      kavrel3_free(def);
      def = next;
    }
  }
  kavrel3HashClear(&db->functions);
}

void kavrel3InvalidFunction(kavrel3_context *ctx, int, kavrel3_value **) {
  char *zErr =
      kavrel3_mprintf("unable to use function %s in the requested context", ctx->func->name);
  if (zErr) {
    kavrel3_result_error(ctx, zErr, -1);
  } else {
    kavrel3_result_error_nomem(ctx);
  }
  kavrel3_free(zErr);
}

// ---- Public calls --------------------------------------------------------------

int kavrel3_create_function(kavrel3 *db, const char *zName, int nArg, int enc, void *userData,
                            FuncScalar xFunc, FuncStep xStep, FuncFinal xFinal) {
  MutexGuard guard(db->mutex);
  const int rc = kavrel3CreateFunc(db, zName, nArg, enc, userData, xFunc, xStep, xFinal);
  return kavrel3ApiExit(db, rc);
}

int kavrel3_create_function16(kavrel3 *db, const void *zName, int nArg, int enc, void *userData,
                              FuncScalar xFunc, FuncStep xStep, FuncFinal xFinal) {
  MutexGuard guard(db->mutex);
  // A failed conversion leaves no name: "bad parameters", which the exit
  // filter turns into KAVREL_NOMEM.
  char *zName8 = zName ? kavrel3Utf16to8(db, zName, -1) : nullptr;
  const int rc = kavrel3CreateFunc(db, zName8, nArg, enc, userData, xFunc, xStep, xFinal);
  kavrel3_free(zName8);
  return kavrel3ApiExit(db, rc);
}

int kavrel3_overload_function(kavrel3 *db, const char *zName, int nArg) {
  MutexGuard guard(db->mutex);
  int rc = KAVREL_OK;
  if (!zName ||
      !kavrel3FindFunction(db, zName, static_cast<int>(std::strlen(zName)), nArg, KAVREL_UTF8, 0)) {
    rc = kavrel3CreateFunc(db, zName, nArg, KAVREL_UTF8, nullptr, kavrel3InvalidFunction, nullptr,
                           nullptr);
  }
  return kavrel3ApiExit(db, rc);
}
