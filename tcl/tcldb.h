// The records behind one Tcl database object command and the routines the
// Tcl layer's files share: every subcommand routine of the dispatch table, the
// clean-up helpers that deletion calls, and a guard that defers the record's
// release while it is in use. Only the Tcl layer includes this header.
#ifndef KAVREL_TCL_TCLDB_H
#define KAVREL_TCL_TCLDB_H

#include <tcl.h>

#include "kavrel3.h"

struct kavrel3_blob; // the incremental-blob handle
struct TclDatabase;

// One SQL function implemented by a Tcl script. Allocated with Tcl_Alloc
// together with its lower-cased name, which `name` points at, right behind
// the record.
struct TclFunction {
  Tcl_Interp *interp;
  Tcl_Obj *script; // one reference held
  int useObjv;     // 1: the script may be run as a plain word list
  char *name;
  TclFunction *next;
};

// One collation implemented by a Tcl script; the script text lives in the
// same Tcl_Alloc block right behind the record.
struct TclCollation {
  Tcl_Interp *interp;
  char *script;
  TclCollation *next;
};

// One prepared statement waiting in the statement cache.
struct CachedStatement {
  CachedStatement *next; // towards less recently used
  CachedStatement *prev; // towards more recently used
  kavrel3_stmt *stmt;
  int sqlLength;   // bytes of SQL text the statement was compiled from
  const char *sql; // the statement's own copy of that text
};

// One open incremental-blob channel.
struct BlobChannel {
  kavrel3_blob *blob;
  TclDatabase *db; // owner
  int offset;
  Tcl_Channel channel;
  BlobChannel *next;
  BlobChannel *prev;
};

// The record behind one database object command: its client data, allocated
// zero-filled with Tcl_Alloc by the open command. Script texts are private
// Tcl_Alloc copies; an empty script is never stored. The Tcl_Obj fields hold
// one reference each. Released through Tcl_EventuallyFree, so whoever uses the
// record across a call that may run a script holds it with DbPreserve.
struct TclDatabase {
  kavrel3 *db;
  Tcl_Interp *interp; // interpreter callbacks run in
  char *busyScript;
  char *commitScript;
  char *traceScript;
  char *profileScript;
  char *progressScript;
  char *authScript;
  char *nullText; // absent: NULL reads as an empty string
  TclFunction *functions;
  Tcl_Obj *updateHook;
  Tcl_Obj *rollbackHook;
  TclCollation *collations;
  Tcl_Obj *collationNeeded;
  CachedStatement *stmtCacheHead; // most recently used
  CachedStatement *stmtCacheTail; // least recently used
  int stmtCacheMax;               // 0..100
  int stmtCacheCount;
  BlobChannel *blobChannels;
  // The code of a failed closing COMMIT of `transaction`, which the ROLLBACK
  // after it cleared on the connection; errorcode reports it until the next
  // subcommand runs. 0 when none.
  int heldErrorCode;
};

// Keeps a TclDatabase alive for the scope: deleting the object command inside
// the scope (a `close` from a script or callback) only marks it, and the
// record and its connection are released when the last guard goes.
class DbPreserve {
 public:
  explicit DbPreserve(TclDatabase *p) : p_(p) { Tcl_Preserve(p_); }
  ~DbPreserve() { Tcl_Release(p_); }
  DbPreserve(const DbPreserve &) = delete;
  DbPreserve &operator=(const DbPreserve &) = delete;

 private:
  TclDatabase *p_;
};

// A subcommand: objv[0] is the handle, objv[1] the subcommand word. Each
// routine counts its own words and returns a Tcl completion code with its
// result (or message) in interp. REQUIRES: the caller holds a DbPreserve.
using DbSubcommandProc = int(TclDatabase *pDb, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

// Statement evaluation and the statement cache.
DbSubcommandProc DbCacheCmd, DbEvalCmd, DbExistsCmd, DbOnecolumnCmd, DbTransactionCmd;
// Callbacks and hooks.
DbSubcommandProc DbAuthorizerCmd, DbBusyCmd, DbCollateCmd, DbCollationNeededCmd, DbCommitHookCmd,
    DbEnableLoadExtensionCmd, DbFunctionCmd, DbProfileCmd, DbProgressCmd, DbRollbackHookCmd,
    DbTraceCmd, DbUpdateHookCmd;
// Bulk copy and blob channels.
DbSubcommandProc DbCopyCmd, DbIncrblobCmd;

// Finalizes every cached statement and frees its entry; the cache is empty
// afterwards (head, tail and count cleared, capacity unchanged).
void flushStmtCache(TclDatabase *pDb);

// Unregisters every open blob channel of pDb from pDb->interp, which closes
// its blob handle and unlinks it; blobChannels is empty afterwards.
void closeIncrblobChannels(TclDatabase *pDb);

#endif
