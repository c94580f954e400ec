// What the statement interface asks of the compiler: compile the first
// statement of a text into a program that is ready to run, and forget the
// in-memory schema when a compile found it out of date. One file implements it
// over the front end; tests may put a compiler of their own in front of it.
#ifndef KAVREL_MAIN_COMPILE_H
#define KAVREL_MAIN_COMPILE_H

#include "main/conn.h"

struct Vdbe;

// Outcome of compiling the first statement of a text.
struct CompileOutcome {
  Vdbe *program = nullptr;        // made ready; null for no statement or an error
  const char *tail = nullptr;     // just after the statement compiled
  int rc = 0;                     // KAVREL_OK, KAVREL_DONE, or an error code
  char *errorMessage = nullptr;   // heap text (kavrel3_free) or null
  bool schemaRecheck = false;     // a name lookup failed: the schema may be stale
};

// Compiles the first statement of the zero-terminated text zSql. Text holding
// only white space and comments gives no program, KAVREL_OK and the tail at
// its end. REQUIRES: the connection mutex and all its B-tree mutexes are held.
void kavrel3CompileFirst(kavrel3 *db, const char *zSql, CompileOutcome *out);

// Drops the in-memory schema of every database, so the next compile reads it
// again. REQUIRES: the connection mutex is held.
void kavrel3CompileResetSchemas(kavrel3 *db);

// A compiler that tests put in front of the real one: when set, it is asked
// first and compiles the text itself by returning true.
using CompileHook = bool (*)(kavrel3 *db, const char *zSql, CompileOutcome *out);
extern CompileHook kavrel3CompileTestHook;

#endif
