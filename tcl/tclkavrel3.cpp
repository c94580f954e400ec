// The Tcl package: its eight entry points, the open command `kavrel3` (also
// named `kavrel`), the database object command it creates with the dispatch
// over the thirty subcommands and the simplest of them, and the orderly
// release of everything the object owns when its command goes away.
#include <array>
#include <cstring>

#include "tcl/tcldb.h"

#define KAVREL_TCL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char *kOpenUsage = "HANDLE FILENAME ?-vfs VFSNAME? ?-readonly BOOLEAN? ?-create BOOLEAN?";

// ---- The simple subcommands -------------------------------------------------

// The interpreter's result object, emptied and unshared, ready for Tcl_Set*Obj.
Tcl_Obj *freshResult(Tcl_Interp *interp) {
  Tcl_ResetResult(interp);
  return Tcl_GetObjResult(interp);
}

int DbChangesCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 2, objv, "");
    return TCL_ERROR;
  }
  Tcl_SetIntObj(freshResult(interp), kavrel3_changes(pDb->db));
  return TCL_OK;
}

int DbTotalChangesCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 2, objv, "");
    return TCL_ERROR;
  }
  Tcl_SetIntObj(freshResult(interp), kavrel3_total_changes(pDb->db));
  return TCL_OK;
}

int DbLastInsertRowidCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 2, objv, "");
    return TCL_ERROR;
  }
  Tcl_SetWideIntObj(freshResult(interp), static_cast<Tcl_WideInt>(kavrel3_last_insert_rowid(pDb->db)));
  return TCL_OK;
}

int DbErrorcodeCmd(TclDatabase *pDb, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
  const int code = pDb->heldErrorCode ? pDb->heldErrorCode : kavrel3_errcode(pDb->db);
  Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
  return TCL_OK;
}

int DbCompleteCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "SQL");
    return TCL_ERROR;
  }
  int isComplete = kavrel3_complete(Tcl_GetString(objv[2]));
  Tcl_SetBooleanObj(freshResult(interp), isComplete);
  return TCL_OK;
}

int DbInterruptCmd(TclDatabase *pDb, Tcl_Interp *, int, Tcl_Obj *const[]) {
  kavrel3_interrupt(pDb->db);
  return TCL_OK;
}

int DbTimeoutCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "MILLISECONDS");
    return TCL_ERROR;
  }
  int ms;
  if (Tcl_GetIntFromObj(interp, objv[2], &ms) != TCL_OK) return TCL_ERROR;
  kavrel3_busy_timeout(pDb->db, ms);
  return TCL_OK;
}

int DbNullvalueCmd(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "NULLVALUE");
    return TCL_ERROR;
  }
  if (objc == 3) {
    int len;
    const char *z = Tcl_GetStringFromObj(objv[2], &len);
    if (pDb->nullText) {
      Tcl_Free(pDb->nullText);
      pDb->nullText = nullptr;
    }
    if (len > 0) {
      pDb->nullText = Tcl_Alloc(static_cast<unsigned>(len) + 1);
      std::memcpy(pDb->nullText, z, static_cast<size_t>(len));
      pDb->nullText[len] = 0;
    }
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj(pDb->nullText ? pDb->nullText : "", -1));
  return TCL_OK;
}

int DbVersionCmd(TclDatabase *, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
  Tcl_SetResult(interp, const_cast<char *>(kavrel3_libversion()), TCL_STATIC);
  return TCL_OK;
}

int DbRekeyCmd(TclDatabase *, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "KEY");
    return TCL_ERROR;
  }
  // There is no codec: the key is read as bytes and dropped.
  int nKey;
  (void)Tcl_GetByteArrayFromObj(objv[2], &nKey);
  return TCL_OK;
}

int DbCloseCmd(TclDatabase *, Tcl_Interp *interp, int, Tcl_Obj *const objv[]) {
  // Tcl runs DbDeleteCmd; the record itself outlives this call because the
  // dispatch holds it.
  Tcl_DeleteCommand(interp, Tcl_GetString(objv[0]));
  return TCL_OK;
}

// ---- Dispatch ---------------------------------------------------------------

struct DbSubcommand {
  const char *name;
  DbSubcommandProc *proc;
};

// The one list of subcommands; its order is the index space of the dispatch
// and the order Tcl lists the names in when a word matches none of them.
constexpr DbSubcommand kSubcommands[] = {
    {"authorizer", DbAuthorizerCmd},
    {"busy", DbBusyCmd},
    {"cache", DbCacheCmd},
    {"changes", DbChangesCmd},
    {"close", DbCloseCmd},
    {"collate", DbCollateCmd},
    {"collation_needed", DbCollationNeededCmd},
    {"commit_hook", DbCommitHookCmd},
    {"complete", DbCompleteCmd},
    {"copy", DbCopyCmd},
    {"enable_load_extension", DbEnableLoadExtensionCmd},
    {"errorcode", DbErrorcodeCmd},
    {"eval", DbEvalCmd},
    {"exists", DbExistsCmd},
    {"function", DbFunctionCmd},
    {"incrblob", DbIncrblobCmd},
    {"interrupt", DbInterruptCmd},
    {"last_insert_rowid", DbLastInsertRowidCmd},
    {"nullvalue", DbNullvalueCmd},
    {"onecolumn", DbOnecolumnCmd},
    {"profile", DbProfileCmd},
    {"progress", DbProgressCmd},
    {"rekey", DbRekeyCmd},
    {"rollback_hook", DbRollbackHookCmd},
    {"timeout", DbTimeoutCmd},
    {"total_changes", DbTotalChangesCmd},
    {"trace", DbTraceCmd},
    {"transaction", DbTransactionCmd},
    {"update_hook", DbUpdateHookCmd},
    {"version", DbVersionCmd},
};
constexpr size_t kSubcommandCount = sizeof(kSubcommands) / sizeof(kSubcommands[0]);
static_assert(kSubcommandCount == 30);

// The name table Tcl_GetIndexFromObj walks: the names above, null-terminated.
constexpr auto DB_strs = [] {
  std::array<const char *, kSubcommandCount + 1> names{};
  for (size_t i = 0; i < kSubcommandCount; i++) names[i] = kSubcommands[i].name;
  return names;
}();

int DbObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *pDb = static_cast<TclDatabase *>(clientData);
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "SUBCOMMAND ...");
    return TCL_ERROR;
  }
  int choice;
  if (Tcl_GetIndexFromObj(interp, objv[1], DB_strs.data(), "option", 0, &choice) != TCL_OK) {
    return TCL_ERROR;
  }
  DbPreserve hold(pDb);
  // A code held for errorcode lasts until the next subcommand.
  if (kSubcommands[choice].proc != DbErrorcodeCmd) pDb->heldErrorCode = 0;
  return kSubcommands[choice].proc(pDb, interp, objc, objv);
}

// ---- Deletion ---------------------------------------------------------------

void freeScript(char *&z) {
  if (z) Tcl_Free(z);
  z = nullptr;
}

void dropObj(Tcl_Obj *&p) {
  if (p) Tcl_DecrRefCount(p);
  p = nullptr;
}

// Runs once nothing holds the record any more: what depends on the connection
// goes first, because the engine refuses to close under live statements.
void DbFreeRecord(char *block) {
  auto *pDb = reinterpret_cast<TclDatabase *>(block);
  flushStmtCache(pDb);
  closeIncrblobChannels(pDb);
  kavrel3_close(pDb->db);
  pDb->db = nullptr;
  for (TclFunction *p = pDb->functions, *next; p; p = next) {
    next = p->next;
    dropObj(p->script);
    Tcl_Free(reinterpret_cast<char *>(p));
  }
  for (TclCollation *p = pDb->collations, *next; p; p = next) {
    next = p->next;
    Tcl_Free(reinterpret_cast<char *>(p));
  }
  freeScript(pDb->busyScript);
  freeScript(pDb->commitScript);
  freeScript(pDb->traceScript);
  freeScript(pDb->profileScript);
  freeScript(pDb->progressScript);
  freeScript(pDb->authScript);
  freeScript(pDb->nullText);
  dropObj(pDb->updateHook);
  dropObj(pDb->rollbackHook);
  dropObj(pDb->collationNeeded);
  Tcl_Free(block);
}

// Deletion routine of the object command (close, rename to {}, replacement by
// a new open of the same name, interpreter deletion). When a subcommand of
// this object is still running, the release waits until it returns.
void DbDeleteCmd(ClientData clientData) {
  Tcl_EventuallyFree(clientData, DbFreeRecord);
}

// ---- The open command -------------------------------------------------------

int DbMain(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc == 2) {
    const char *zArg = Tcl_GetString(objv[1]);
    if (std::strcmp(zArg, "-version") == 0) {
      Tcl_AppendResult(interp, kavrel3_libversion(), static_cast<char *>(nullptr));
      return TCL_OK;
    }
    if (std::strcmp(zArg, "-has-codec") == 0) {
      Tcl_AppendResult(interp, "0", static_cast<char *>(nullptr));
      return TCL_OK;
    }
  }

  // Options are applied left to right before the words are counted, so an
  // unknown option is reported ahead of a missing value.
  int flags = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE;
  const char *zVfs = nullptr;
  for (int i = 3; i + 1 < objc; i += 2) {
    const char *zArg = Tcl_GetString(objv[i]);
    if (std::strcmp(zArg, "-key") == 0) {
      int nKey;
      (void)Tcl_GetByteArrayFromObj(objv[i + 1], &nKey); // no codec: ignored
    } else if (std::strcmp(zArg, "-vfs") == 0) {
      zVfs = Tcl_GetString(objv[i + 1]);
    } else if (std::strcmp(zArg, "-readonly") == 0) {
      int b;
      if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &b) != TCL_OK) return TCL_ERROR;
      if (b) {
        flags &= ~(KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE);
        flags |= KAVREL_OPEN_READONLY;
      } else {
        flags &= ~KAVREL_OPEN_READONLY;
        flags |= KAVREL_OPEN_READWRITE;
      }
    } else if (std::strcmp(zArg, "-create") == 0) {
      int b;
      if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &b) != TCL_OK) return TCL_ERROR;
      if (b && (flags & KAVREL_OPEN_READONLY) == 0) {
        flags |= KAVREL_OPEN_CREATE;
      } else {
        flags &= ~KAVREL_OPEN_CREATE;
      }
    } else {
      Tcl_AppendResult(interp, "unknown option: ", zArg, static_cast<char *>(nullptr));
      return TCL_ERROR;
    }
  }
  if (objc < 3 || (objc & 1) == 0) {
    Tcl_WrongNumArgs(interp, 1, objv, kOpenUsage);
    return TCL_ERROR;
  }

  auto *p = reinterpret_cast<TclDatabase *>(Tcl_AttemptAlloc(sizeof(TclDatabase)));
  if (p == nullptr) {
    Tcl_SetResult(interp, const_cast<char *>("malloc failed"), TCL_STATIC);
    return TCL_ERROR;
  }
  std::memset(p, 0, sizeof(*p));

  Tcl_DString translated;
  Tcl_DStringInit(&translated);
  const char *zFile = Tcl_TranslateFileName(interp, Tcl_GetString(objv[2]), &translated);
  if (zFile == nullptr) {
    // Tcl's own message (for example a tilde name of an unknown user).
    Tcl_Free(reinterpret_cast<char *>(p));
    return TCL_ERROR;
  }
  kavrel3_open_v2(zFile, &p->db, flags, zVfs);
  Tcl_DStringFree(&translated);

  char *zErrMsg = nullptr;
  if (kavrel3_errcode(p->db) != KAVREL_OK) {
    zErrMsg = kavrel3_mprintf("%s", kavrel3_errmsg(p->db));
    kavrel3_close(p->db);
    p->db = nullptr;
  }
  if (p->db == nullptr) {
    Tcl_SetResult(interp, zErrMsg ? zErrMsg : const_cast<char *>(""), TCL_VOLATILE);
    Tcl_Free(reinterpret_cast<char *>(p));
    kavrel3_free(zErrMsg);
    return TCL_ERROR;
  }

  p->stmtCacheMax = 10;
  p->interp = interp;
  const char *zHandle = Tcl_GetString(objv[1]);
  if (Tcl_CreateObjCommand(interp, zHandle, DbObjCmd, p, DbDeleteCmd) == nullptr) {
    // Tcl creates no command in an interpreter that is being deleted and
    // never calls the deletion routine, so the connection would otherwise
    // stay open with no way to reach it.
    kavrel3_close(p->db);
    Tcl_Free(reinterpret_cast<char *>(p));
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "can't create command \"", zHandle, "\"", static_cast<char *>(nullptr));
    return TCL_ERROR;
  }
  return TCL_OK;
}

} // namespace

// ---- Package entry points ---------------------------------------------------

// Loads the package into interp: the commands kavrel3 and kavrel and the
// packages of the same names. Returns TCL_ERROR, with Tcl's stubs message as
// the result and no command created, when the interpreter offers no
// compatible stubs table (older than 8.4 or another mechanism).
KAVREL_TCL_EXPORT int Kavrel3_Init(Tcl_Interp *interp) {
  if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "kavrel3", DbMain, nullptr, nullptr);
  Tcl_PkgProvide(interp, "kavrel3", KAVREL_VERSION);
  Tcl_CreateObjCommand(interp, "kavrel", DbMain, nullptr, nullptr);
  Tcl_PkgProvide(interp, "kavrel", KAVREL_VERSION);
  return TCL_OK;
}

KAVREL_TCL_EXPORT int Tclkavrel3_Init(Tcl_Interp *interp) { return Kavrel3_Init(interp); }
KAVREL_TCL_EXPORT int Kavrel_Init(Tcl_Interp *interp) { return Kavrel3_Init(interp); }
KAVREL_TCL_EXPORT int Tclkavrel_Init(Tcl_Interp *interp) { return Kavrel3_Init(interp); }

// A safe interpreter gets no commands: opening files is not safe.
KAVREL_TCL_EXPORT int Kavrel3_SafeInit(Tcl_Interp *) { return TCL_OK; }
KAVREL_TCL_EXPORT int Tclkavrel3_SafeInit(Tcl_Interp *) { return TCL_OK; }
KAVREL_TCL_EXPORT int Kavrel_SafeInit(Tcl_Interp *) { return TCL_OK; }
KAVREL_TCL_EXPORT int Tclkavrel_SafeInit(Tcl_Interp *) { return TCL_OK; }
