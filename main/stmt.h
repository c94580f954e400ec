// Internal calls of the statement interface shared between its files.
#ifndef KAVREL_MAIN_STMT_H
#define KAVREL_MAIN_STMT_H

#include "main/conn.h"

struct Vdbe;

// Compiles the first statement of zSql (nBytes < 0: up to its terminator)
// into *ppStmt (null for no statement or on error) and sets *pzTail (when
// given) just after it. With saveSql the statement keeps its text and can
// recompile itself. Records the outcome on the connection and returns it
// through kavrel3ApiExit. REQUIRES: the connection mutex is held.
int kavrel3Prepare(kavrel3 *db, const char *zSql, int nBytes, int saveSql, Vdbe **ppStmt,
                   const char **pzTail);
// kavrel3Prepare under the connection and B-tree mutexes; KAVREL_MISUSE for a
// connection that is not open (nothing is touched then).
int kavrel3LockAndPrepare(kavrel3 *db, const char *zSql, int nBytes, int saveSql, Vdbe **ppStmt,
                          const char **pzTail);
// Recompiles a statement with saved SQL in place, moving its bindings into
// the new program. 1 on success; 0 on failure (the old program stays, and an
// allocation failure sets mallocFailed). REQUIRES: the connection mutex.
int kavrel3Reprepare(Vdbe *p);

#endif
