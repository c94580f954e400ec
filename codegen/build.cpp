// Schema statements. So far the transaction statements BEGIN, COMMIT and
// ROLLBACK, which need only the program builder: each is one AutoCommit
// instruction, and BEGIN IMMEDIATE/EXCLUSIVE takes its locks up front.
#include "codegen/build.h"

#include "codegen/parse_context.h"
#include "vdbe/vdbe.h"

namespace {

// The program a transaction statement goes into, or null when the statement
// is refused quietly: after an error, when out of memory, or when the
// connection has no main database to run it on. The authorizer's
// transaction check joins here when the authorizer lands.
Vdbe *transactionProgram(Parse *parse) {
  kavrel3 *db = parse->connection;
  if (!db || db->dbCount < 1 || !db->dbs[0].btree) return nullptr;
  if (parse->errorCount > 0 || db->mallocFailed) return nullptr;
  return kavrel3GetVdbe(parse);
}

}  // namespace

void kavrel3BeginTransaction(Parse *parse, int type) {
  Vdbe *v = transactionProgram(parse);
  if (!v) return;
  if (type != TK_DEFERRED) {
    // Transaction P2: 1 takes a RESERVED lock, 2 an EXCLUSIVE one.
    kavrel3 *db = parse->connection;
    for (int i = 0; i < db->dbCount; i++) {
      kavrel3VdbeAddOp2(v, OP_Transaction, i, type == TK_EXCLUSIVE ? 2 : 1);
      kavrel3VdbeUsesBtree(v, i);
    }
  }
  kavrel3VdbeAddOp2(v, OP_AutoCommit, 0, 0);
}

void kavrel3CommitTransaction(Parse *parse) {
  if (Vdbe *v = transactionProgram(parse)) kavrel3VdbeAddOp2(v, OP_AutoCommit, 1, 0);
}

void kavrel3RollbackTransaction(Parse *parse) {
  if (Vdbe *v = transactionProgram(parse)) kavrel3VdbeAddOp2(v, OP_AutoCommit, 1, 1);
}
