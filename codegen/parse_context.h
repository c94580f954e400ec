// The compilation context of one statement (Parse) and the calls every code
// generator makes on it: starting and ending a statement, nested compilation
// of generated SQL, the program, schema verification and write intent,
// shared-cache table locks, temporary registers and error reporting.
#ifndef KAVREL_CODEGEN_PARSE_CONTEXT_H
#define KAVREL_CODEGEN_PARSE_CONTEXT_H

#include <cstddef>

#include "codegen/tree.h"
#include "main/conn.h"
#include "util/mem.h"
#include "util/token.h"

struct Table;
struct Trigger;
struct TriggerStack;
struct Vdbe;

// Databases a statement can touch: main, temp and the attached ones.
#define KAVREL_MAX_DB 12
#define KAVREL_TEMP_REG_POOL 8
#define KAVREL_COLUMN_CACHE_SIZE 10

// A shared-cache table lock to take before the statement runs.
struct TableLockEntry {
  int database;
  int rootPage;
  u8 exclusive;           // write lock
  const char *tableName;  // not owned
};

// One column-cache entry: register holds column of cursor's current row.
struct ColumnCacheEntry {
  int cursor;
  int column;
  u8 affinityChanged;  // an affinity has been applied to the register since
  int reg;
};

struct Parse {
  kavrel3 *connection;
  int resultCode;       // 0, KAVREL_DONE after coding, or an error code
  char *errorMessage;   // owned: the last error reported
  Vdbe *program;        // created on first demand by kavrel3GetVdbe
  u8 columnNamesSet;
  u8 schemaRecheck;     // a name lookup failed: the caller re-checks the cookie
  u8 nestingDepth;      // enclosing kavrel3NestedParse calls
  u8 parseError;        // the parser reported a syntax error
  u8 tempRegCount;
  int tempRegs[KAVREL_TEMP_REG_POOL];
  int tempRangeSize;
  int tempRangeStart;
  int errorCount;
  int cursorCount;    // next cursor number
  int registerCount;  // highest register used (numbers start at 1)
  int checkBaseRegister;
  int columnCacheDisabled;
  int columnCacheCount;
  int columnCacheNext;
  ColumnCacheEntry columnCache[KAVREL_COLUMN_CACHE_SIZE];
  u32 writeMask;       // bit i: database i is written
  u32 verifyMask;      // bit i: database i's cookie is verified
  int verifyJumpAddr;  // 1 + address of the opening Goto; 0 until a database is verified
  int cookieValues[KAVREL_MAX_DB];
  int tableLockCount;
  TableLockEntry *tableLocks;
  int newRowidRegister;
  int newRootRegister;
  // Name of a statement whose code generator has not landed yet (set by its
  // placeholder entry point); kavrel3FinishCoding reports it. Outside the
  // tail so that a placeholder reached through a nested parse surfaces too.
  const char *pendingStatement;

  // ---- Per-parse tail: kavrel3NestedParse saves it, zeroes it and restores it.
  int variableCount;  // highest parameter number so far
  int namedVarCount;
  int namedVarCapacity;
  Expr **namedVars;   // named parameters seen, for reuse of their numbers
  u8 explainMode;     // 0, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  Token nameToken;    // unqualified name of the object being created
  Token lastToken;    // token being parsed
  const char *sqlText;   // start of the statement text
  const char *tailText;  // text after the last complete statement
  Table *newTable;       // table or view under construction
  Trigger *newTrigger;   // trigger under construction
  TriggerStack *triggerStack;  // innermost trigger being coded
  const char *authContext;     // trigger or view being coded, for the authorizer
  Token moduleArg;       // text of a virtual-table module argument
  u8 declaringVtab;      // compiling a virtual table's declared CREATE TABLE
  Table *virtualLock;    // virtual table whose transaction begins first
  int outerHeight;       // expression heights of the enclosing queries
};

// Where the tail starts; everything from here to the end is per parse.
#define KAVREL_PARSE_TAIL offsetof(Parse, variableCount)

// ---- Errors --------------------------------------------------------------------
// Records a compile error: errorCount + 1, the formatted message replaces the
// previous one, resultCode becomes KAVREL_ERROR if it was KAVREL_OK.
void kavrel3ErrorMsg(Parse *parse, const char *format, ...);
// Frees the message and sets errorCount to 0.
void kavrel3ErrorClear(Parse *parse);

// ---- Statements ------------------------------------------------------------------
void kavrel3BeginParse(Parse *parse, int explainMode);
// Ends the program of a statement: Halt, then the verification block (the
// opening Goto jumps to it and it jumps back), then makes the program ready.
// Without a program (unless a schema is being loaded, when CREATE codes
// nothing) or after an error, resultCode ends as KAVREL_ERROR (or
// the code already set). Always resets the counters and masks.
void kavrel3FinishCoding(Parse *parse);
// Compiles generated SQL, formatted with the engine's formatter, into the
// current program; "#N" tokens read register N. Nothing after an error.
void kavrel3NestedParse(Parse *parse, const char *format, ...);
// Tests only: sees each generated statement before it is compiled.
extern void (*kavrel3NestedParseTestHook)(Parse *parse, const char *sql);
// The program, created on first use with a Trace at address 0; null when out
// of memory.
Vdbe *kavrel3GetVdbe(Parse *parse);
// Records a table lock; a second lock on the same table ORs exclusive.
void kavrel3TableLock(Parse *parse, int database, int rootPage, u8 exclusive, const char *tableName);
// The statement reads database (or, with database < 0, only needs the opening
// Goto): its cookie is verified in the block at the end.
void kavrel3CodeVerifySchema(Parse *parse, int database);
// Opens the temp database's file on first use (not under EXPLAIN); 1 after
// "unable to open a temporary database file for storing temporary tables".
int kavrel3OpenTempDatabase(Parse *parse);
// The statement writes database (and the open temp database with it);
// needStatement adds a statement journal outside nested parses.
void kavrel3BeginWriteOperation(Parse *parse, int needStatement, int database);

// ---- Registers -------------------------------------------------------------------
int kavrel3GetTempReg(Parse *parse);
void kavrel3ReleaseTempReg(Parse *parse, int reg);
int kavrel3GetTempRange(Parse *parse, int n);
void kavrel3ReleaseTempRange(Parse *parse, int first, int n);

// ---- Literals as values ----------------------------------------------------------
// The value of a literal tree (a number, text, blob, or a negated number)
// with affinity applied in encoding, in *out, owned by the caller
// (kavrel3ValueFree); *out is null for any other tree, NULL included.
// Returns KAVREL_OK, or KAVREL_NOMEM with *out null and db->mallocFailed set.
int kavrel3ValueFromExpr(kavrel3 *db, Expr *expr, u8 encoding, u8 affinity, kavrel3_value **out);

#endif
