// Stand-in for the front end until the parser and code generator are in the
// tree: it finds where the first statement of a text ends, knows white space,
// comments and bad tokens, and compiles the transaction statements (BEGIN,
// COMMIT/END, ROLLBACK, each optionally under EXPLAIN). Every other statement
// fails with "<keyword> is not supported yet". The real front end replaces
// this file.
#include <cstring>

#include "main/compile.h"
#include "parse/tokenize.h"
#include "util/printf.h"
#include "vdbe/schema.h"
#include "vdbe/vdbe.h"

namespace {

struct Tok {
  const char *z;
  int n;
  int kind;
};

// The statement's tokens up to (not including) its semicolon, white space and
// comments dropped; *pTail is set just past the semicolon or at the end.
// Returns false (with the message) for an unrecognised token.
bool scanStatement(kavrel3 *db, const char *zSql, Tok *toks, int cap, int *pCount,
                   const char **pTail, char **pzErr) {
  const auto *z = reinterpret_cast<const unsigned char *>(zSql);
  int count = 0;
  while (*z) {
    int kind;
    const int n = kavrel3GetToken(z, &kind);
    const char *start = reinterpret_cast<const char *>(z);
    z += n;
    if (kind == TK_SPACE || kind == TK_COMMENT) continue;
    if (kind == TK_ILLEGAL) {
      *pzErr = kavrel3MPrintf(db, "unrecognized token: \"%.*s\"", n, start);
      *pTail = reinterpret_cast<const char *>(z);
      return false;
    }
    if (kind == TK_SEMICOLON) {
      if (count == 0) continue;  // an empty statement
      break;
    }
    if (count < cap) toks[count] = Tok{start, n, kind};
    count++;
  }
  *pCount = count;
  *pTail = reinterpret_cast<const char *>(z);
  return true;
}

}  // namespace

void kavrel3CompileFirst(kavrel3 *db, const char *zSql, CompileOutcome *out) {
  *out = CompileOutcome{};
  Tok toks[8];
  int count = 0;
  if (!scanStatement(db, zSql, toks, 8, &count, &out->tail, &out->errorMessage)) {
    out->rc = KAVREL_ERROR;
    return;
  }
  if (count == 0) return;
  if (db->interrupted && db->activeStatementCount == 0) db->interrupted = 0;
  int i = 0;
  int explain = 0;
  if (toks[0].kind == TK_EXPLAIN) {
    explain = 1;
    i = 1;
    if (count > 2 && toks[1].kind == TK_QUERY && toks[2].kind == TK_PLAN) {
      explain = 2;
      i = 3;
    }
  }
  const int lead = i < count && i < 8 ? toks[i].kind : TK_END_OF_INPUT;
  const int words = count - i;
  int beginType = -1;  // 0 deferred, 1 immediate, 2 exclusive
  int autoCommit = -1, rollback = 0;
  if (lead == TK_BEGIN && words <= 3) {
    beginType = 0;
    int j = i + 1;
    if (j < count && toks[j].kind == TK_DEFERRED) j++;
    else if (j < count && toks[j].kind == TK_IMMEDIATE) beginType = 1, j++;
    else if (j < count && toks[j].kind == TK_EXCLUSIVE) beginType = 2, j++;
    if (j < count && toks[j].kind == TK_TRANSACTION) j++;
    if (j != count) beginType = -1;
  } else if ((lead == TK_COMMIT || lead == TK_END || lead == TK_ROLLBACK) && words <= 2 &&
             (words == 1 || toks[i + 1].kind == TK_TRANSACTION)) {
    autoCommit = 1;
    rollback = lead == TK_ROLLBACK;
  }
  if (beginType < 0 && autoCommit < 0) {
    const Tok &t = toks[i < count && i < 8 ? i : 0];
    out->errorMessage = kavrel3MPrintf(db, "%.*s is not supported yet", t.n, t.z);
    out->rc = KAVREL_ERROR;
    return;
  }
  Vdbe *v = kavrel3VdbeCreate(db);
  if (!v) return;
  if (beginType >= 0) {
    if (beginType > 0) {
      for (int d = 0; d < db->dbCount; d++) {
        if (!db->dbs[d].btree) continue;
        kavrel3VdbeAddOp2(v, OP_Transaction, d, beginType);
        kavrel3VdbeUsesBtree(v, d);
      }
    }
    kavrel3VdbeAddOp2(v, OP_AutoCommit, 0, 0);
  } else {
    kavrel3VdbeAddOp2(v, OP_AutoCommit, 1, rollback);
  }
  kavrel3VdbeAddOp0(v, OP_Halt);
  kavrel3VdbeMakeReady(v, 0, 1, 0, explain);
  out->program = v;
  out->rc = KAVREL_DONE;
}

void kavrel3CompileResetSchemas(kavrel3 *db) {
  for (int i = 0; i < db->dbCount; i++) {
    if (Schema *schema = db->dbs[i].schema) schema->flags &= static_cast<u16>(~SCHEMA_LOADED);
  }
}
