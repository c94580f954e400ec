/*
** A loadable extension used by the extension-loading tests. It is built from
** the public headers alone and not linked against the engine, so everything
** it does goes through the routine table it is handed.
*/
#include "kavrel3ext.h"

static const kavrel3_api_routines *api;
static const char twiceTag[] = "from the extension";

/* twice(x): 2 * x as an integer, or an error when the call does not come
** with the registered user data and the calling connection (slots from the
** far end of the table, so a shifted layout shows). */
static void twiceFunc(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  (void)argc;
  if (api->user_data(ctx) != (void *)twiceTag || !api->context_db_handle(ctx)) {
    api->result_error(ctx, "twice: wrong context", -1);
    return;
  }
  api->result_int64(ctx, 2 * api->value_int64(argv[0]));
}

/* The default entry point: registers twice(). */
KAVREL_EXTENSION_EXPORT int kavrel3_extension_init(kavrel3 *db, char **pzErrMsg,
                                                   const kavrel3_api_routines *pApi) {
  int rc;
  api = pApi;
  if (api->libversion_number() != KAVREL_VERSION_NUMBER) {
    *pzErrMsg =
        api->mprintf("built for %d, loaded by %d", KAVREL_VERSION_NUMBER, api->libversion_number());
    return 1;
  }
  rc = api->create_function(db, "twice", 1, KAVREL_UTF8, (void *)twiceTag, twiceFunc, 0, 0);
  if (rc != KAVREL_OK) *pzErrMsg = api->mprintf("create_function gave %d", rc);
  return rc;
}

/* An entry point that refuses, leaving a message from the engine's heap. */
KAVREL_EXTENSION_EXPORT int ext_refuse_init(kavrel3 *db, char **pzErrMsg,
                                            const kavrel3_api_routines *pApi) {
  (void)db;
  *pzErrMsg = pApi->mprintf("refused by %s", "ext_refuse_init");
  return 1;
}

/* An entry point that opens a transaction with a statement of its own,
** prepared, stepped and finalized through the table's statement slots. */
KAVREL_EXTENSION_EXPORT int ext_begin_init(kavrel3 *db, char **pzErrMsg,
                                           const kavrel3_api_routines *pApi) {
  kavrel3_stmt *stmt = 0;
  int rc = pApi->prepare_v2(db, "BEGIN", -1, &stmt, 0);
  if (rc != KAVREL_OK) {
    *pzErrMsg = pApi->mprintf("prepare gave %d", rc);
    return rc;
  }
  if (pApi->db_handle(stmt) != db || pApi->column_count(stmt) != 0) {
    pApi->finalize(stmt);
    *pzErrMsg = pApi->mprintf("wrong statement");
    return KAVREL_ERROR;
  }
  rc = pApi->step(stmt);
  if (rc != KAVREL_DONE) {
    pApi->finalize(stmt);
    *pzErrMsg = pApi->mprintf("step gave %d", rc);
    return rc;
  }
  return pApi->finalize(stmt);
}
