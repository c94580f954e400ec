// Running prepared statements: step, with the transparent recompilation of
// statements with saved SQL after a schema change, reset and finalize.
#include "main/stmt.h"
#include "util/util.h"
#include "vdbe/vdbe.h"

namespace {

constexpr int kMaxRecompiles = 5;

}  // namespace

int kavrel3_step(kavrel3_stmt *p) {
  if (!p) return KAVREL_MISUSE;
  kavrel3 *db = kavrel3VdbeDb(p);
  MutexGuard guard(db->mutex);
  int rc;
  int recompiles = 0;
  while ((rc = kavrel3VdbeStepOnce(p)) == KAVREL_SCHEMA && recompiles++ < kMaxRecompiles) {
    if (!kavrel3Reprepare(p)) break;
    kavrel3_reset(p);
    kavrel3VdbeClearExpired(p);
  }
  if (rc == KAVREL_SCHEMA) kavrel3VdbeKeepCompileError(p);
  return kavrel3ApiExit(db, rc);
}

int kavrel3_reset(kavrel3_stmt *p) {
  if (!p) return KAVREL_OK;
  kavrel3 *db = kavrel3VdbeDb(p);
  MutexGuard guard(db->mutex);
  const int rc = kavrel3VdbeReset(p, 0);
  kavrel3VdbeMakeReady(p, -1, 0, 0, 0);
  return kavrel3ApiExit(db, rc);
}

int kavrel3_finalize(kavrel3_stmt *p) {
  if (!p) return KAVREL_OK;
  kavrel3 *db = kavrel3VdbeDb(p);
  MutexGuard guard(db->mutex);
  const int rc = kavrel3VdbeFinalize(p);
  return kavrel3ApiExit(db, rc);
}
