// The compilation context: error reporting, the start and end of a
// statement's program with its verification block, nested compilation of
// generated SQL, table locks and the temporary-register pool.
#include <cstdarg>
#include <cstring>

#include "codegen/parse_context.h"
#include "codegen/schema.h"
#include "util/printf.h"
#include "vdbe/vdbe.h"

#if __has_include("parse/parser.h")
#include "parse/parser.h"
// Decides whether kavrel3NestedParse can run the parser or only reports an error.
#define KAVREL_HAVE_PARSER 1
#endif

namespace {

// The register allocators ask this before reusing a register: one that still holds a cached column
// value must not be overwritten.
bool columnCacheHolds(const Parse *parse, int reg) {
  for (int i = 0; i < parse->columnCacheCount && i < KAVREL_COLUMN_CACHE_SIZE; i++) {
    if (parse->columnCache[i].reg == reg) return true;
  }
  return false;
}

void resetCounters(Parse *parse) {
  parse->cursorCount = 0;
  parse->registerCount = 0;
  parse->variableCount = 0;
  parse->verifyMask = 0;
  parse->verifyJumpAddr = 0;
}

// Appends the block the opening Goto jumps to: a transaction and a cookie
// check per verified database, the table locks, and the jump back.
void codeVerificationBlock(Parse *parse, Vdbe *v) {
  kavrel3 *db = parse->connection;
  // verifyJumpAddr is one past the opening Goto, so minus one names the Goto itself. With Trace at
  // 0 and the Goto at 1 it holds 2: instruction 1 is patched to jump here, and the last Goto of
  // this block returns to 2.
  kavrel3VdbeJumpHere(v, parse->verifyJumpAddr - 1);
  for (int i = 0; i < db->dbCount && i < KAVREL_MAX_DB; i++) {
    if (!(parse->verifyMask & (1u << i))) continue;
    kavrel3VdbeUsesBtree(v, i);
    // P2 is 1 only for databases in writeMask. With verifyMask 3 and writeMask 1, database 0 gets
    // a write transaction and database 1 a read one.
    kavrel3VdbeAddOp2(v, OP_Transaction, i, (parse->writeMask & (1u << i)) != 0);
    kavrel3VdbeAddOp2(v, OP_VerifyCookie, i, parse->cookieValues[i]);
  }
  // A virtual table's VBegin (virtualLock) is coded here once virtual tables
  // exist; nothing sets virtualLock before then.
  for (int i = 0; i < parse->tableLockCount; i++) {
    const TableLockEntry &lock = parse->tableLocks[i];
    const char *name = lock.tableName;
    kavrel3VdbeAddOp4(v, OP_TableLock, lock.database, lock.rootPage, lock.exclusive, name,
                      name ? static_cast<int>(std::strlen(name)) : OPND_NONE);
  }
  kavrel3VdbeAddOp2(v, OP_Goto, 0, parse->verifyJumpAddr);
}

}  // namespace

// ---- Errors --------------------------------------------------------------------

void kavrel3ErrorMsg(Parse *parse, const char *format, ...) {
  // The latest message replaces the earlier one, while errorCount keeps counting. The old text is
  // freed before the new one is formatted, so no argument may point into it.
  parse->errorCount++;
  kavrel3_free(parse->errorMessage);
  va_list ap;
  va_start(ap, format);
  parse->errorMessage = kavrel3VMPrintf(parse->connection, format, ap);
  va_end(ap);
  // A more specific code that is already set survives.
  if (parse->resultCode == KAVREL_OK) parse->resultCode = KAVREL_ERROR;
}

void kavrel3ErrorClear(Parse *parse) {
  kavrel3_free(parse->errorMessage);
  parse->errorMessage = nullptr;
  parse->errorCount = 0;
}

// ---- Statements ------------------------------------------------------------------

void kavrel3BeginParse(Parse *parse, int explainMode) {
  parse->explainMode = static_cast<u8>(explainMode);
  parse->variableCount = 0;
}

// Ends the outermost statement: closes the program, appends the verification block and makes it
// ready to run. A nested statement returns at once, because its instructions belong to the program
// of the statement around it. KAVREL_DONE in resultCode marks success.
void kavrel3FinishCoding(Parse *parse) {
  kavrel3 *db = parse->connection;
  if (db->mallocFailed || parse->nestingDepth > 0 || parse->errorCount > 0) return;
  if (parse->pendingStatement) {
    kavrel3ErrorMsg(parse, "%s is not supported yet", parse->pendingStatement);
    parse->pendingStatement = nullptr;
    resetCounters(parse);
    return;
  }
  if (Vdbe *v = parse->program) {
    // Halt must come before the verification block, which is reached only through the opening
    // Goto; without it the body would run on into the block.
    kavrel3VdbeAddOp0(v, OP_Halt);
    if (parse->verifyJumpAddr > 0) codeVerificationBlock(parse, v);
    if (!db->busy) {
      // kavrel3GetVdbe puts Trace at address 0; here it receives the statement's text, which ends
      // at tailText.
      VdbeOp *first = kavrel3VdbeGetOp(v, 0);
      if (first && first->opcode == OP_Trace && parse->sqlText && parse->tailText > parse->sqlText) {
        kavrel3VdbeChangeP4(v, 0, parse->sqlText, static_cast<int>(parse->tailText - parse->sqlText));
      }
    }
    // Checked again because coding the block above may itself have run out of memory.
    if (!db->mallocFailed && parse->errorCount == 0) {
      // Reads the final counts, so it has to run before resetCounters clears them.
      kavrel3VdbeMakeReady(v, parse->variableCount, parse->registerCount + 3, parse->cursorCount + 3,
                           parse->explainMode);
      parse->resultCode = KAVREL_DONE;
      parse->columnNamesSet = 0;
    } else if (parse->resultCode == KAVREL_OK) {
      parse->resultCode = KAVREL_ERROR;
    }
  } else if (parse->resultCode == KAVREL_OK && !db->busy) {
    // A CREATE replayed while a schema loads links its object and codes
    // nothing: no program is its success.
    parse->resultCode = KAVREL_ERROR;
  }
  resetCounters(parse);
}

// Sees the generated SQL before it is parsed. The text is freed when the nested parse ends, so a
// hook that keeps it must copy it.
void (*kavrel3NestedParseTestHook)(Parse *parse, const char *sql) = nullptr;

// Formats the SQL and runs the parser on the same Parse, so the instructions join the current
// program. Does nothing once an error is recorded.
void kavrel3NestedParse(Parse *parse, const char *format, ...) {
  if (parse->errorCount > 0) return;
  kavrel3 *db = parse->connection;
  va_list ap;
  va_start(ap, format);
  char *sql = kavrel3VMPrintf(db, format, ap);
  va_end(ap);
  if (!sql) {
    db->mallocFailed = 1;
    return;
  }
  if (kavrel3NestedParseTestHook) kavrel3NestedParseTestHook(parse, sql);
  // Raised before parsing so that kavrel3FinishCoding leaves the shared program open.
  parse->nestingDepth++;
  constexpr size_t kTailSize = sizeof(Parse) - KAVREL_PARSE_TAIL;
  unsigned char saved[kTailSize];
  unsigned char *tail = reinterpret_cast<unsigned char *>(parse) + KAVREL_PARSE_TAIL;
  // The fields from KAVREL_PARSE_TAIL on are set aside and zeroed, giving the nested parse a fresh
  // state; those before it stay shared. They are copied back even when the nested parse fails.
  std::memcpy(saved, tail, kTailSize);
  std::memset(tail, 0, kTailSize);
#ifdef KAVREL_HAVE_PARSER
  char *message = nullptr;
  kavrel3RunParser(parse, sql, &message);
  // The parser hands the message out; keep it here so the statement that
  // generated this SQL reports it rather than a bare result code.
  if (message && !parse->errorMessage) {
    parse->errorMessage = message;
  } else {
    kavrel3_free(message);
  }
#else
  kavrel3ErrorMsg(parse, "nested statements need the parser");
#endif
  kavrel3_free(sql);
  std::memcpy(tail, saved, kTailSize);
  parse->nestingDepth--;
}

// Creates the program on first use and may return null. Since Trace takes address 0, the
// verification Goto never lands there, and a verifyJumpAddr of 0 can mean that none is coded yet.
Vdbe *kavrel3GetVdbe(Parse *parse) {
  if (!parse->program) {
    parse->program = kavrel3VdbeCreate(parse->connection);
    if (parse->program) kavrel3VdbeAddOp0(parse->program, OP_Trace);
  }
  return parse->program;
}

// Records a lock for the verification block, one entry per table. The name is kept as a pointer,
// so it must outlive kavrel3FinishCoding.
void kavrel3TableLock(Parse *parse, int database, int rootPage, u8 exclusive, const char *tableName) {
  if (database < 0) return;
  for (int i = 0; i < parse->tableLockCount; i++) {
    TableLockEntry &lock = parse->tableLocks[i];
    if (lock.database == database && lock.rootPage == rootPage) {
      // Or-ing means a later read request cannot downgrade a write lock.
      lock.exclusive = static_cast<u8>(lock.exclusive | exclusive);
      return;
    }
  }
  auto *grown = static_cast<TableLockEntry *>(kavrel3DbReallocOrFree(
      parse->connection, parse->tableLocks, (parse->tableLockCount + 1) * static_cast<int>(sizeof(TableLockEntry))));
  parse->tableLocks = grown;
  if (!grown) {
    // The old array is gone after a failed reallocation, so the count must drop to zero with it.
    parse->tableLockCount = 0;
    parse->connection->mallocFailed = 1;
    return;
  }
  grown[parse->tableLockCount++] = TableLockEntry{database, rootPage, exclusive, tableName};
}

void kavrel3CodeVerifySchema(Parse *parse, int database) {
  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  kavrel3 *db = parse->connection;
  // The Goto is coded once, by the first call, even if the database number is then rejected.
  if (parse->verifyJumpAddr == 0) parse->verifyJumpAddr = kavrel3VdbeAddOp0(v, OP_Goto) + 1;
  if (database < 0 || database >= KAVREL_MAX_DB || database >= db->dbCount) return;
  u32 bit = 1u << database;
  if (parse->verifyMask & bit) return;
  // The bit is set only after the temporary database is open, so a failure leaves it unverified.
  if (database == 1 && kavrel3OpenTempDatabase(parse)) return;
  parse->verifyMask |= bit;
  const Schema *schema = db->dbs[database].schema;
  parse->cookieValues[database] = schema ? schema->schemaCookie : 0;
}

// Returns 0 when the database is open or only an explanation is wanted, and 1 after reporting an
// error.
int kavrel3OpenTempDatabase(Parse *parse) {
  kavrel3 *db = parse->connection;
  if (db->dbs[1].btree || parse->explainMode) return 0;
  constexpr int kFlags = KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_EXCLUSIVE |
                         KAVREL_OPEN_DELETEONCLOSE | KAVREL_OPEN_TEMP_DB;
  const int rc = kavrel3BtreeFactory(db, nullptr, 0, 2000, kFlags, &db->dbs[1].btree);
  if (rc != KAVREL_OK) {
    kavrel3ErrorMsg(parse, "unable to open a temporary database file for storing temporary tables");
    // Replaces the general code from kavrel3ErrorMsg with the precise one.
    parse->resultCode = rc;
    return 1;
  }
  return 0;
}

void kavrel3BeginWriteOperation(Parse *parse, int needStatement, int database) {
  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  kavrel3CodeVerifySchema(parse, database);
  if (database < 0 || database >= KAVREL_MAX_DB) return;
  parse->writeMask |= 1u << database;
  if (needStatement && parse->nestingDepth == 0) kavrel3VdbeAddOp1(v, OP_Statement, database);
  kavrel3 *db = parse->connection;
  // The temporary database, if open, joins the write. The recursion stops there, as database 1
  // fails this test.
  if (database != 1 && db->dbCount > 1 && db->dbs[1].btree) kavrel3BeginWriteOperation(parse, needStatement, 1);
}

// ---- Registers -------------------------------------------------------------------

int kavrel3GetTempReg(Parse *parse) {
  // Takes the first pooled register that the column cache does not hold. With pool 5, 7, 9 and 5
  // cached, it returns 7 and leaves 5, 9.
  for (int i = 0; i < parse->tempRegCount; i++) {
    int reg = parse->tempRegs[i];
    if (columnCacheHolds(parse, reg)) continue;
    std::memmove(&parse->tempRegs[i], &parse->tempRegs[i + 1], (parse->tempRegCount - i - 1) * sizeof(int));
    parse->tempRegCount--;
    return reg;
  }
  return ++parse->registerCount;
}

void kavrel3ReleaseTempReg(Parse *parse, int reg) {
  // Register 0 means none. When the pool is full the register is simply not reused.
  if (reg != 0 && parse->tempRegCount < KAVREL_TEMP_REG_POOL) parse->tempRegs[parse->tempRegCount++] = reg;
}

int kavrel3GetTempRange(Parse *parse, int n) {
  // Carves from the front of the one spare range, provided no register in it is cached. From start
  // 10 and size 5, a request for 3 returns 10 and leaves 13 and 14.
  if (n <= parse->tempRangeSize) {
    bool free = true;
    for (int r = parse->tempRangeStart; free && r < parse->tempRangeStart + parse->tempRangeSize; r++) {
      free = !columnCacheHolds(parse, r);
    }
    if (free) {
      int first = parse->tempRangeStart;
      parse->tempRangeStart += n;
      parse->tempRangeSize -= n;
      return first;
    }
  }
  int first = parse->registerCount + 1;
  parse->registerCount += n;
  return first;
}

void kavrel3ReleaseTempRange(Parse *parse, int first, int n) {
  // Only one spare range is remembered, so a released range replaces it only when larger; the
  // smaller one is forgotten.
  if (n > parse->tempRangeSize) {
    parse->tempRangeSize = n;
    parse->tempRangeStart = first;
  }
}
