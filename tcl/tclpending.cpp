// Stand-ins for the subcommands whose engine layers have not landed yet
// (callbacks and hooks, bulk copy and blob channels).
// Each already counts its words and answers a wrong count with its usage text;
// a well-formed call fails with "<subcommand>: not available yet". Each
// routine moves out of this file when its real implementation arrives.
#include <cassert>
#include <cstring>

#include "tcl/tcldb.h"

namespace {

// Clears the result first, because Tcl_AppendResult adds to whatever text is already there.
// Returning TCL_ERROR lets callers pass this straight back as their own status.
int notAvailable(Tcl_Interp *interp, const char *zSubcommand) {
  Tcl_ResetResult(interp);
  Tcl_AppendResult(interp, zSubcommand, ": not available yet", static_cast<char *>(nullptr));
  return TCL_ERROR;
}

// The 2 keeps the handle and the subcommand word at the front of the message, so `db collate x`
// reports `db collate NAME SCRIPT` as the expected form.
int wrongArgs(Tcl_Interp *interp, Tcl_Obj *const objv[], const char *zUsage) {
  Tcl_WrongNumArgs(interp, 2, objv, zUsage);
  return TCL_ERROR;
}

} // namespace

// ---- Callbacks and hooks ----------------------------------------------------

int DbAuthorizerCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  // objc counts the handle and the subcommand too, so up to 3 words means no callback or one. The
  // dispatch has already refused fewer than 2.
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  return notAvailable(interp, "authorizer");
}

int DbBusyCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "CALLBACK");
  return notAvailable(interp, "busy");
}

int DbCollateCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 4) return wrongArgs(interp, objv, "NAME SCRIPT");
  return notAvailable(interp, "collate");
}

int DbCollationNeededCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  // The argument is required here: a bare `db collation_needed` is 2 words and gets the usage
  // text.
  if (objc != 3) return wrongArgs(interp, objv, "SCRIPT");
  return notAvailable(interp, "collation_needed");
}

int DbCommitHookCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  return notAvailable(interp, "commit_hook");
}

int DbEnableLoadExtensionCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "BOOLEAN");
  return notAvailable(interp, "enable_load_extension");
}

int DbFunctionCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 4) return wrongArgs(interp, objv, "NAME SCRIPT");
  return notAvailable(interp, "function");
}

int DbProfileCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  return notAvailable(interp, "profile");
}

int DbProgressCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  // Takes both arguments or neither; N without a callback makes 3 words and is refused.
  if (objc != 2 && objc != 4) return wrongArgs(interp, objv, "N CALLBACK");
  return notAvailable(interp, "progress");
}

int DbRollbackHookCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?SCRIPT?");
  return notAvailable(interp, "rollback_hook");
}

int DbTraceCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  return notAvailable(interp, "trace");
}

int DbUpdateHookCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?SCRIPT?");
  return notAvailable(interp, "update_hook");
}

// ---- Bulk copy and blob channels --------------------------------------------

int DbCopyCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  // Three arguments are required, giving 5 words; the separator and null indicator raise that to 6
  // or 7.
  if (objc < 5 || objc > 7) {
    return wrongArgs(interp, objv, "CONFLICT-ALGORITHM TABLE FILENAME ?SEPARATOR? ?NULLINDICATOR?");
  }
  return notAvailable(interp, "copy");
}

int DbIncrblobCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  // The count is tested first so that objv[2] is read only when it exists.
  bool isReadonly = objc >= 4 && std::strcmp(Tcl_GetString(objv[2]), "-readonly") == 0;
  // lo is the word count without the optional DB, which may add one more. `db incrblob -readonly
  // main t c 1` has 7 words: lo is 6, so 7 is accepted, while the same call without the flag has 6
  // against a lo of 5.
  int lo = isReadonly ? 6 : 5;
  if (objc < lo || objc > lo + 1) return wrongArgs(interp, objv, "?-readonly? ?DB? TABLE COLUMN ROWID");
  return notAvailable(interp, "incrblob");
}

// DbFreeRecord calls this before kavrel3_close, while the connection that the blobs belong to is
// still open. An empty list is fine.
void closeIncrblobChannels(TclDatabase *pDb) {
  // next is saved first because p must not be read once its channel has been unregistered.
  for (BlobChannel *p = pDb->blobChannels, *next; p; p = next) {
    next = p->next;
    // The channel's close procedure closes the blob and unlinks p.
    Tcl_UnregisterChannel(pDb->interp, p->channel);
  }
  pDb->blobChannels = nullptr;
}
