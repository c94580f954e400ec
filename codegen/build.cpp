// Schema statements: CREATE TABLE with its column and constraint builders,
// CREATE VIEW, CREATE and DROP INDEX, DROP TABLE/VIEW, REINDEX and the
// transaction statements. A compiled CREATE or DROP only writes master rows
// and bumps the schema cookie; the in-memory schema changes when the program
// replays the new rows (ParseSchema) or drops the object (DropTable,
// DropIndex). The builders link objects into a Schema only while the
// connection loads one.
#include "codegen/build.h"

#include <cstring>

#include "codegen/parse_context.h"
#include "codegen/schema.h"
#include "codegen/select.h"
#include "util/printf.h"
#include "util/util.h"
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

// A deferred BEGIN takes no locks and emits just AutoCommit. Other types first open a transaction
// on every database: BEGIN EXCLUSIVE with two databases gives Transaction 0,2, then Transaction
// 1,2, then AutoCommit 0,0.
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
  // P1 is the autocommit mode to switch to: 0 here, 1 for both COMMIT and ROLLBACK, where P2 = 1
  // marks the rollback. It comes last so that it is reached only once the locks above are held.
  kavrel3VdbeAddOp2(v, OP_AutoCommit, 0, 0);
}

void kavrel3CommitTransaction(Parse *parse) {
  if (Vdbe *v = transactionProgram(parse)) kavrel3VdbeAddOp2(v, OP_AutoCommit, 1, 0);
}

void kavrel3RollbackTransaction(Parse *parse) {
  if (Vdbe *v = transactionProgram(parse)) kavrel3VdbeAddOp2(v, OP_AutoCommit, 1, 1);
}

// ---- Helpers for the coders ------------------------------------------------------

namespace {

int databaseOf(kavrel3 *db, const Table *table) { return kavrel3SchemaToIndex(db, table->schema); }

const char *databaseName(kavrel3 *db, int database) { return db->dbs[database].name; }

// IF EXISTS found nothing: the statement does nothing, as long as the schemas
// it looked in are unchanged when it runs.
void verifyNamedSchemas(Parse *parse, const char *name) {
  kavrel3 *db = parse->connection;
  for (int i = 0; i < db->dbCount; i++) {
    // A database without an open B-tree has no stored schema to verify. A null name matches each
    // open one: DROP TABLE IF EXISTS t depends on all of them, aux.t on aux alone.
    if (!db->dbs[i].btree) continue;
    if (!name || (db->dbs[i].name && kavrel3StrICmp(name, db->dbs[i].name) == 0)) kavrel3CodeVerifySchema(parse, i);
  }
}

}  // namespace

// Uses the fixed cursor 0, not one from cursorCount, so code that writes through it, as
// kavrel3StartTable does, must be finished with it before cursor 0 is opened for something else.
// The 5 is the master table's column count: type, name, tbl_name, rootpage and sql.
void kavrel3OpenMasterTable(Parse *parse, int database) {
  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  kavrel3TableLock(parse, database, MASTER_ROOT, 1, SCHEMA_TABLE(database));
  kavrel3VdbeAddOp2(v, OP_SetNumColumns, 0, 5);
  kavrel3VdbeAddOp3(v, OP_OpenWrite, 0, MASTER_ROOT, database);
}

// The new value is worked out when the statement is compiled: with a loaded cookie of 7 the
// program stores 8, and programs compiled against 7 can tell that their schema is out of date.
// CREATE and DROP need this; REINDEX leaves the schema alone and does not call it.
void kavrel3ChangeCookie(Parse *parse, int database) {
  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  const int reg = kavrel3GetTempReg(parse);
  kavrel3VdbeAddOp2(v, OP_Integer, parse->connection->dbs[database].schema->schemaCookie + 1, reg);
  kavrel3VdbeAddOp3(v, OP_SetCookie, database, 0, reg);
  kavrel3ReleaseTempReg(parse, reg);
}

// Raises the stored file format, cookie 1, and never lowers it. The test is made at run time
// because the file may have changed since compiling.
void kavrel3MinimumFileFormat(Parse *parse, int database, int format) {
  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  const int current = kavrel3GetTempReg(parse);
  const int wanted = kavrel3GetTempReg(parse);
  kavrel3VdbeAddOp3(v, OP_ReadCookie, database, current, 1);
  kavrel3VdbeAddOp2(v, OP_Integer, format, wanted);
  // Jumps past the SetCookie when the current format is at least the wanted one. Asked for 2, a
  // file at 4 jumps and stays at 4, while a file at 1 falls through and becomes 2.
  const int skip = kavrel3VdbeAddOp3(v, OP_Ge, wanted, 0, current);
  kavrel3VdbeAddOp3(v, OP_SetCookie, database, 1, wanted);
  kavrel3VdbeJumpHere(v, skip);
  kavrel3ReleaseTempReg(parse, current);
  kavrel3ReleaseTempReg(parse, wanted);
}

// Virtual tables have no B-tree to open, so nothing is emitted for them. The table lock is
// recorded as a write lock only for OP_OpenWrite; any other opcode asks for a read lock.
void kavrel3OpenTable(Parse *parse, int cursor, int database, Table *table, int opcode) {
  if (table->isVirtual) return;
  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  kavrel3TableLock(parse, database, table->rootPage, opcode == OP_OpenWrite, table->name);
  kavrel3VdbeAddOp2(v, OP_SetNumColumns, 0, table->columnCount);
  kavrel3VdbeAddOp3(v, opcode, cursor, table->rootPage, database);
}

namespace {

// Sets P4 of the last instruction to a copy of the n-byte affinity string
// built into *cache on first use by fill.
template <typename Fill>
void setAffinityString(Vdbe *v, char **cache, int n, Fill fill) {
  // The string is built once and kept by the index or table that owns the cache. The extra zeroed
  // byte terminates it. If the allocation fails, the cache stays null and P4 is left unset, so a
  // later call tries again.
  if (!*cache) {
    auto *text = static_cast<char *>(kavrel3DbMallocZero(kavrel3VdbeDb(v), n + 1));
    if (!text) return;
    fill(text);
    *cache = text;
  }
  kavrel3VdbeChangeP4(v, -1, *cache, n);
}

}  // namespace

// Call it directly after emitting the MakeRecord it belongs to, since it changes the last
// instruction. The string has one letter per key column in index order and one for the rowid at
// the end of every key: an index on two columns gets three letters.
void kavrel3IndexAffinityStr(Vdbe *v, Index *index) {
  const int n = index->columnCount;
  setAffinityString(v, &index->columnAffinities, n + 1, [index, n](char *text) {
    for (int i = 0; i < n; i++) text[i] = index->table->columns[index->columnIndexes[i]].affinity;
    text[n] = AFFINITY_NONE;  // the rowid
  });
}

// Like the index version, but with one letter per table column in table order and no entry for the
// rowid. It also changes the last instruction, so nothing may be emitted in between.
void kavrel3TableAffinityStr(Vdbe *v, Table *table) {
  setAffinityString(v, &table->columnAffinities, table->columnCount, [table](char *text) {
    for (int i = 0; i < table->columnCount; i++) text[i] = table->columns[i].affinity;
  });
}

// Attaches the column's default to the OP_Column just emitted. Rows written before ALTER TABLE
// added a column hold fewer fields, and reading the absent field then yields this value. Views
// store no rows and need none; a default that gives no value leaves P4 unset.
void kavrel3ColumnDefault(Vdbe *v, Table *table, int column) {
  if (!table || table->viewSelect) return;
  kavrel3 *db = kavrel3VdbeDb(v);
  const Column &c = table->columns[column];
  kavrel3_value *value = nullptr;
  // Defaults are converted to the main database's text encoding, with UTF-8 as the fallback while
  // its schema is not there.
  const u8 encoding = db->dbs[0].schema ? db->dbs[0].schema->textEncoding : static_cast<u8>(KAVREL_UTF8);
  kavrel3ValueFromExpr(db, c.defaultExpr, encoding, static_cast<u8>(c.affinity), &value);
  if (value) kavrel3VdbeChangeP4(v, -1, reinterpret_cast<const char *>(value), OPND_MEM);
}

// Builds the key for the row under cursor in n + 1 consecutive registers: the columns in base to
// base + n - 1, the rowid in base + n. For an index on two columns with base 10, the columns go to
// 10 and 11 and the rowid to 12. With makeRecord set, they are also packed into regOut.
int kavrel3GenerateIndexKey(Parse *parse, Index *index, int cursor, int regOut, int makeRecord) {
  Vdbe *v = kavrel3GetVdbe(parse);
  const int n = index->columnCount;
  const int base = kavrel3GetTempRange(parse, n + 1);
  if (!v) return base;
  Table *table = index->table;
  kavrel3VdbeAddOp2(v, OP_Rowid, cursor, base + n);
  for (int j = 0; j < n; j++) {
    const int column = index->columnIndexes[j];
    // The column that stands for the rowid is copied from the rowid register loaded above, not
    // read from the row. That is why OP_Rowid has to come before this loop.
    if (column == table->rowidColumn) {
      kavrel3VdbeAddOp2(v, OP_SCopy, base + n, base + j);
    } else {
      kavrel3VdbeAddOp3(v, OP_Column, cursor, column, base + j);
      kavrel3ColumnDefault(v, table, column);
    }
  }
  if (makeRecord) {
    kavrel3VdbeAddOp3(v, OP_MakeRecord, base, n + 1, regOut);
    kavrel3IndexAffinityStr(v, index);
  }
  // The range is released although base is returned. The values stay usable only until the caller
  // takes another temporary register, so they must be read straight away, as kavrel3RefillIndex
  // does.
  kavrel3ReleaseTempRange(parse, base, n + 1);
  return base;
}

// Scans the table and inserts one key per row. A rootRegister of 0 or more names the register that
// will hold the root page of an index just created; -1 means an existing index, which is emptied
// and filled again.
void kavrel3RefillIndex(Parse *parse, Index *index, int rootRegister) {
  kavrel3 *db = parse->connection;
  Table *table = index->table;
  const int database = kavrel3SchemaToIndex(db, index->schema);
  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  kavrel3TableLock(parse, database, table->rootPage, 1, table->name);
  const int tableCursor = parse->cursorCount++;
  const int indexCursor = parse->cursorCount++;
  int root = index->rootPage;
  if (rootRegister >= 0) {
    root = rootRegister;
  } else {
    // Without clearing first, the refill would add every key to those already in the tree.
    kavrel3VdbeAddOp2(v, OP_Clear, index->rootPage, database);
  }
  KeyInfo *key = kavrel3IndexKeyinfo(parse, index);
  // The key description is handed to the program, which then owns it; it must not be freed here.
  kavrel3VdbeAddOp4(v, OP_OpenWrite, indexCursor, root, database, reinterpret_cast<const char *>(key),
                    OPND_KEYINFO_HANDOFF);
  // P5 = 1 tells OpenWrite that root is a register number and not a page number: the page of a new
  // index is known only once CreateIndex has run.
  if (rootRegister >= 0) kavrel3VdbeChangeP5(v, 1);
  kavrel3OpenTable(parse, tableCursor, database, table, OP_OpenRead);
  const int loop = kavrel3VdbeAddOp2(v, OP_Rewind, tableCursor, 0);
  const int record = kavrel3GetTempReg(parse);
  const int base = kavrel3GenerateIndexKey(parse, index, tableCursor, record, 1);
  if (index->onError != CONFLICT_NONE) {
    // Rows with a NULL in the key never clash.
    const int skipNull = kavrel3VdbeAddOp3(v, OP_IsNull, base, 0, index->columnCount);
    // The register holding the packed key travels as an integer in P4, while P3 names the rowid
    // register. Both this jump and the NULL test land on IdxInsert below; only a real duplicate
    // falls into the Halt.
    const int unique = kavrel3VdbeAddOp4(v, OP_IsUnique, indexCursor, 0, base + index->columnCount,
                                         reinterpret_cast<const char *>(static_cast<intptr_t>(record)), OPND_INT32);
    kavrel3VdbeAddOp4(v, OP_Halt, KAVREL_CONSTRAINT, CONFLICT_ABORT, 0, "indexed columns are not unique",
                      OPND_STATIC);
    kavrel3VdbeJumpHere(v, skipNull);
    kavrel3VdbeJumpHere(v, unique);
  }
  kavrel3VdbeAddOp2(v, OP_IdxInsert, indexCursor, record);
  kavrel3ReleaseTempReg(parse, record);
  // The loop restarts at the instruction after Rewind. Rewind's own jump, patched on the next
  // line, skips the whole body when the table is empty.
  kavrel3VdbeAddOp2(v, OP_Next, tableCursor, loop + 1);
  kavrel3VdbeJumpHere(v, loop);
  kavrel3VdbeAddOp1(v, OP_Close, tableCursor);
  kavrel3VdbeAddOp1(v, OP_Close, indexCursor);
}

// ---- CREATE TABLE ----------------------------------------------------------------

void kavrel3StartTable(Parse *parse, const Token *name1, const Token *name2, int isTemp, int isView,
                       int isVirtual, int ifNotExists) {
  (void)isView;
  kavrel3 *db = parse->connection;
  const Token *nameToken = nullptr;
  int database = kavrel3TwoPartName(parse, name1, name2, &nameToken);
  if (database < 0) return;
  if (isTemp && database > 1) {
    kavrel3ErrorMsg(parse, "temporary table name must be unqualified");
    return;
  }
  // Database 1 holds temporary objects; kavrel3CreateIndex relies on the same number.
  if (isTemp) database = 1;
  // Remembers where the name begins in the statement. kavrel3EndTable cuts the stored text from
  // here and linkTable measures offsets from it, so the source text must last until the statement
  // ends.
  parse->nameToken = *nameToken;
  parse->nameToken.owned = 0;
  char *name = kavrel3NameFromToken(db, nameToken);
  if (!name) return;
  if (kavrel3CheckObjectName(parse, name)) {
    kavrel3_free(name);
    return;
  }
  if (!isVirtual) {
    if (kavrel3ReadSchema(parse) != KAVREL_OK) {
      kavrel3_free(name);
      return;
    }
    if (kavrel3FindTable(db, name, databaseName(db, database))) {
      if (!ifNotExists) {
        kavrel3ErrorMsg(parse, "table %T already exists", nameToken);
      } else {
        // Nothing to do, but only while the schema stays as it was read.
        kavrel3CodeVerifySchema(parse, database);
      }
      kavrel3_free(name);
      return;
    }
    // The index lookup is not limited to one database. While a schema is being loaded, a clash is
    // therefore refused only for the main database, so that a file whose table shares its name
    // with an index elsewhere can still be read.
    if (kavrel3FindIndex(db, name, nullptr) && (database == 0 || !db->busy)) {
      kavrel3ErrorMsg(parse, "there is already an index named %s", name);
      kavrel3_free(name);
      return;
    }
  }
  auto *table = static_cast<Table *>(kavrel3DbMallocZero(db, sizeof(Table)));
  if (!table) {
    kavrel3_free(name);
    parse->resultCode = KAVREL_NOMEM;
    parse->errorCount++;
    return;
  }
  // The table owns the name from here on, so the returns below no longer free it.
  table->name = name;
  // -1 means that no column stands for the rowid; kavrel3AddPrimaryKey changes it for an INTEGER
  // PRIMARY KEY.
  table->rowidColumn = -1;
  table->refCount = 1;
  table->schema = db->dbs[database].schema;
  // Drops any table still held by this parse. The column and constraint builders that follow find
  // the new one through parse->newTable and do nothing when it is null.
  kavrel3DeleteTable(parse->newTable);
  parse->newTable = table;
  if (parse->nestingDepth == 0 && std::strcmp(name, "kavrel_sequence") == 0) table->schema->sequenceTable = table;
  // While a schema is loading, only the object in memory is wanted; everything below generates
  // code to change the file.
  if (db->busy) return;

  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  // With a statement journal: a failure later in this statement (inside an
  // explicit transaction) must not leave the reserved row of NULLs behind,
  // or the schema would not load once the transaction commits.
  kavrel3BeginWriteOperation(parse, 1, database);
  if (isVirtual) kavrel3VdbeAddOp0(v, OP_VBegin);
  // These are lasting registers, not temporaries, because kavrel3EndTable refers to both by number
  // in its UPDATE after the column builders have run.
  parse->newRowidRegister = ++parse->registerCount;
  parse->newRootRegister = ++parse->registerCount;
  const int scratch = ++parse->registerCount;
  kavrel3VdbeAddOp3(v, OP_ReadCookie, database, scratch, 1);
  // A nonzero format means the database has been set up already. In a new file the cookie reads 0,
  // so the program stores the format, 4 or 1 under the legacy flag, and then the text encoding in
  // cookie 4.
  const int formatKnown = kavrel3VdbeAddOp1(v, OP_If, scratch);
  kavrel3VdbeAddOp2(v, OP_Integer, (db->flags & KAVREL_LegacyFileFmt) ? 1 : 4, scratch);
  kavrel3VdbeAddOp3(v, OP_SetCookie, database, 1, scratch);
  kavrel3VdbeAddOp2(v, OP_Integer, db->dbs[0].schema ? db->dbs[0].schema->textEncoding : KAVREL_UTF8, scratch);
  kavrel3VdbeAddOp3(v, OP_SetCookie, database, 4, scratch);
  kavrel3VdbeJumpHere(v, formatKnown);
  if (isView || isVirtual) {
    // Views and virtual tables have no B-tree and store 0 as their root page, the value
    // destroyTable treats as nothing to destroy.
    kavrel3VdbeAddOp2(v, OP_Integer, 0, parse->newRootRegister);
  } else {
    kavrel3VdbeAddOp2(v, OP_CreateTable, database, parse->newRootRegister);
  }
  kavrel3OpenMasterTable(parse, database);
  // Reserves the table's master row now, and kavrel3EndTable fills it in. Indexes made for PRIMARY
  // KEY or UNIQUE insert their rows in between, so reserving first keeps the table's row ahead of
  // theirs.
  kavrel3VdbeAddOp2(v, OP_NewRowid, 0, parse->newRowidRegister);
  kavrel3VdbeAddOp2(v, OP_Null, 0, scratch);
  kavrel3VdbeAddOp3(v, OP_Insert, 0, scratch, parse->newRowidRegister);
  kavrel3VdbeChangeP5(v, INS_APPEND);
  kavrel3VdbeAddOp0(v, OP_Close);
}

namespace {

// The column a column constraint applies to: the last one defined.
Column *lastColumn(Parse *parse) {
  Table *table = parse->newTable;
  if (!table || table->columnCount < 1) return nullptr;
  return &table->columns[table->columnCount - 1];
}

}  // namespace

void kavrel3AddColumn(Parse *parse, const Token *nameToken) {
  Table *table = parse->newTable;
  if (!table) return;
  kavrel3 *db = parse->connection;
  // Counts the column about to be added: with a limit of 5, the fifth is accepted and the sixth
  // refused.
  if (table->columnCount + 1 > db->limits[KAVREL_LIMIT_COLUMN]) {
    kavrel3ErrorMsg(parse, "too many columns on %s", table->name);
    return;
  }
  char *name = kavrel3NameFromToken(db, nameToken);
  if (!name) return;
  for (int i = 0; i < table->columnCount; i++) {
    if (kavrel3StrICmp(name, table->columns[i].name) == 0) {
      kavrel3ErrorMsg(parse, "duplicate column name: %s", name);
      kavrel3_free(name);
      return;
    }
  }
  // The array grows by eight slots whenever the count is a multiple of eight: the first column
  // allocates 8 slots, the ninth moves to 16. The block may move, so a Column pointer must not be
  // kept across this call; lastColumn fetches it afresh.
  if ((table->columnCount & 7) == 0) {
    auto *grown = static_cast<Column *>(kavrel3DbRealloc(
        db, table->columns, (table->columnCount + 8) * static_cast<int>(sizeof(Column))));
    if (!grown) {
      kavrel3_free(name);
      return;
    }
    table->columns = grown;
  }
  Column &c = table->columns[table->columnCount];
  // Grown memory is not cleared, so the slot is reset before use. The count goes up last, which
  // keeps a half-made column from being seen.
  c = Column{};
  c.name = name;
  c.affinity = AFFINITY_NONE;
  table->columnCount++;
}

// Keeps the declared type as text as well as deriving the affinity from it, because
// kavrel3AddPrimaryKey later compares that text with INTEGER. It must therefore run before the
// column's PRIMARY KEY is handled.
void kavrel3AddColumnType(Parse *parse, const Token *type) {
  Column *c = lastColumn(parse);
  if (!c) return;
  kavrel3_free(c->declaredType);
  c->declaredType = kavrel3NameFromToken(parse->connection, type);
  if (!c->declaredType) return;
  const Token stored{reinterpret_cast<const unsigned char *>(c->declaredType), 0,
                     static_cast<unsigned>(std::strlen(c->declaredType))};
  c->affinity = kavrel3AffinityType(&stored);
}

// notNull stores the conflict action to take on a NULL, not just a yes or no.
void kavrel3AddNotNull(Parse *parse, int onError) {
  if (Column *c = lastColumn(parse)) c->notNull = static_cast<u8>(onError);
}

namespace {

// Constant or function: no column references and no sub-queries anywhere in
// the tree. Function calls and parameters are allowed.
bool isConstantOrFunction(const Expr *e) {
  if (!e) return true;
  // Names are still unresolved here, so a bare identifier already counts as a column reference.
  // DEFAULT (abs(-2) + 1) passes, while DEFAULT (a + 1) fails when the left operand is visited.
  switch (e->op) {
    case TK_IDENT:
    case TK_DOT:
    case EXPR_COLUMN:
    case EXPR_AGG_COLUMN:
    case EXPR_AGG_FUNCTION:
    case TK_SELECT:
    case TK_EXISTS:
      return false;
    default:
      break;
  }
  if (e->subselect) return false;
  if (!isConstantOrFunction(e->left) || !isConstantOrFunction(e->right)) return false;
  if (e->args) {
    for (int i = 0; i < e->args->count; i++) {
      if (!isConstantOrFunction(e->args->items[i].expr)) return false;
    }
  }
  return true;
}

}  // namespace

// Owns expr and deletes it on every path; the column keeps a duplicate. A second DEFAULT on the
// same column replaces the first.
void kavrel3AddDefaultValue(Parse *parse, Expr *expr) {
  kavrel3 *db = parse->connection;
  Column *c = lastColumn(parse);
  if (c && expr) {
    if (!isConstantOrFunction(expr)) {
      kavrel3ErrorMsg(parse, "default value of column [%s] is not constant", c->name);
    } else {
      kavrel3ExprDelete(c->defaultExpr);
      c->defaultExpr = kavrel3ExprDup(db, expr);
      // The stored text outlives the statement: ALTER TABLE and the CREATE
      // text show it.
      if (c->defaultExpr && expr->span.text) kavrel3TokenCopy(db, &c->defaultExpr->span, &expr->span);
    }
  }
  kavrel3ExprDelete(expr);
}

// A null list is the column form and means the column just defined; otherwise the list comes from
// a table constraint. A single ascending column declared exactly INTEGER becomes the rowid and
// needs no index. So a INTEGER PRIMARY KEY sets rowidColumn, while a INT PRIMARY KEY or PRIMARY
// KEY(a, b) goes to kavrel3CreateIndex.
void kavrel3AddPrimaryKey(Parse *parse, ExprList *columns, int onError, int autoIncrement, int sortOrder) {
  Table *table = parse->newTable;
  if (!table) {
    kavrel3ExprListDelete(columns);
    return;
  }
  if (table->hasPrimaryKey) {
    kavrel3ErrorMsg(parse, "table \"%s\" has more than one primary key", table->name);
    kavrel3ExprListDelete(columns);
    return;
  }
  table->hasPrimaryKey = 1;
  int keyColumn = -1;
  if (!columns) {
    keyColumn = table->columnCount - 1;
    if (keyColumn >= 0) table->columns[keyColumn].isPrimaryKey = 1;
  } else {
    for (int i = 0; i < columns->count; i++) {
      // An unknown name leaves keyColumn equal to columnCount. The range test on the type below
      // guards against that, and kavrel3CreateIndex then reports the missing column.
      for (keyColumn = 0; keyColumn < table->columnCount; keyColumn++) {
        if (kavrel3StrICmp(columns->items[i].name, table->columns[keyColumn].name) == 0) break;
      }
      if (keyColumn < table->columnCount) table->columns[keyColumn].isPrimaryKey = 1;
    }
    // A key over several columns can never stand for the rowid, so the last match is discarded.
    if (columns->count > 1) keyColumn = -1;
  }
  const char *type = keyColumn >= 0 && keyColumn < table->columnCount ? table->columns[keyColumn].declaredType
                                                                      : nullptr;
  if (type && kavrel3StrICmp(type, "INTEGER") == 0 && sortOrder == 0) {
    table->rowidColumn = keyColumn;
    table->rowidConflict = static_cast<u8>(onError);
    table->autoIncrement = static_cast<u8>(autoIncrement);
    kavrel3ExprListDelete(columns);
  } else if (autoIncrement) {
    kavrel3ErrorMsg(parse, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
    kavrel3ExprListDelete(columns);
  } else {
    // Ownership of the list passes to kavrel3CreateIndex, so it is not deleted here. The null
    // names make it an automatic index on parse->newTable.
    kavrel3CreateIndex(parse, nullptr, nullptr, nullptr, columns, onError, nullptr, nullptr, sortOrder, 0);
  }
}

// All CHECK constraints are kept as one expression: CHECK(a > 0) and CHECK(b > 0) become a > 0 AND
// b > 0. The table keeps a duplicate, and the expression handed in is deleted in any case.
void kavrel3AddCheckConstraint(Parse *parse, Expr *expr) {
  Table *table = parse->newTable;
  if (table && expr && !parse->declaringVtab) {
    table->checkExpr = kavrel3ExprAnd(parse->connection, table->checkExpr, kavrel3ExprDup(parse->connection, expr));
  }
  kavrel3ExprDelete(expr);
}

void kavrel3AddCollateType(Parse *parse, const Token *nameToken) {
  Table *table = parse->newTable;
  Column *c = lastColumn(parse);
  if (!c) return;
  char *name = kavrel3NameFromToken(parse->connection, nameToken);
  if (!name) return;
  // An unknown collation is an error in a new statement but accepted while loading, so a file that
  // uses an application's own collation can be opened before that collation is registered.
  if (!kavrel3LocateCollSeq(parse, name, -1) && !parse->connection->busy) {
    kavrel3_free(name);
    return;
  }
  kavrel3_free(c->collationName);
  c->collationName = name;
  // A PRIMARY KEY or UNIQUE written before COLLATE made its index already.
  const int column = table->columnCount - 1;
  // Index entries borrow the name pointer and do not copy it. Those led by this column must be
  // pointed at the new string, as they hold either the built-in default or the string just freed.
  for (Index *index = table->indexes; index; index = index->next) {
    if (index->columnIndexes[0] == column) index->collationNames[0] = c->collationName;
  }
}

// Handles both forms. Without fromColumns the key belongs to the column just defined and may name
// at most one target column; with them, a target list must have the same length. Both lists are
// owned here and deleted at done, whichever way the function ends.
void kavrel3CreateForeignKey(Parse *parse, ExprList *fromColumns, const Token *target, ExprList *targetColumns,
                             int actions) {
  kavrel3 *db = parse->connection;
  Table *table = parse->newTable;
  ForeignKey *key = nullptr;
  if (!table || parse->errorCount > 0 || !target) goto done;
  {
    int count = 1;
    if (!fromColumns) {
      if (targetColumns && targetColumns->count != 1) {
        kavrel3ErrorMsg(parse, "foreign key on %s should reference only one column of table %T",
                        table->columns[table->columnCount - 1].name, target);
        goto done;
      }
    } else {
      count = fromColumns->count;
      if (targetColumns && targetColumns->count != count) {
        kavrel3ErrorMsg(parse,
                        "number of columns in foreign key does not match the number of columns in the referenced "
                        "table");
        goto done;
      }
    }
    // One block: the record, the column map, the target name and the target
    // column names.
    int bytes = static_cast<int>(sizeof(ForeignKey)) + count * static_cast<int>(sizeof(ForeignKeyColumn)) +
                static_cast<int>(target->length) + 1;
    if (targetColumns) {
      for (int i = 0; i < targetColumns->count; i++) {
        bytes += static_cast<int>(std::strlen(targetColumns->items[i].name)) + 1;
      }
    }
    key = static_cast<ForeignKey *>(kavrel3DbMallocZero(db, bytes));
    if (!key) goto done;
    key->fromTable = table;
    // The column map directly follows the record and the strings follow the map, so the strings
    // need no alignment and one free releases everything.
    key->columnMap = reinterpret_cast<ForeignKeyColumn *>(&key[1]);
    key->columnCount = count;
    char *text = reinterpret_cast<char *>(&key->columnMap[count]);
    key->targetName = text;
    std::memcpy(text, target->text, target->length);
    text[target->length] = 0;
    // Removing quotes only shortens the name within its space, so text still moves on by the
    // token's full length, the amount counted in bytes.
    kavrel3Dequote(text);
    text += target->length + 1;
    if (!fromColumns) {
      key->columnMap[0].fromColumn = table->columnCount - 1;
    } else {
      for (int i = 0; i < count; i++) {
        int j = 0;
        for (; j < table->columnCount; j++) {
          if (kavrel3StrICmp(table->columns[j].name, fromColumns->items[i].name) == 0) break;
        }
        if (j >= table->columnCount) {
          kavrel3ErrorMsg(parse, "unknown column \"%s\" in foreign key definition", fromColumns->items[i].name);
          // The key has not been linked to the table yet, so it can simply be freed.
          kavrel3_free(key);
          key = nullptr;
          goto done;
        }
        key->columnMap[i].fromColumn = j;
      }
    }
    // Without a target list, targetColumn stays null from the zeroed allocation.
    if (targetColumns) {
      for (int i = 0; i < count; i++) {
        const size_t n = std::strlen(targetColumns->items[i].name);
        std::memcpy(text, targetColumns->items[i].name, n + 1);
        key->columnMap[i].targetColumn = text;
        text += n + 1;
      }
    }
    // The three actions are packed one per byte. For 0x0102, onDelete is 2, onUpdate is 1 and
    // onInsert is 0.
    key->onDelete = static_cast<u8>(actions & 0xff);
    key->onUpdate = static_cast<u8>((actions >> 8) & 0xff);
    key->onInsert = static_cast<u8>((actions >> 16) & 0xff);
    // New keys go to the front of the list; kavrel3DeferForeignKey relies on this to find the key
    // it follows.
    key->nextFrom = table->foreignKeys;
    table->foreignKeys = key;
  }
done:
  kavrel3ExprListDelete(fromColumns);
  kavrel3ExprListDelete(targetColumns);
}

void kavrel3DeferForeignKey(Parse *parse, int isDeferred) {
  Table *table = parse->newTable;
  if (table && table->foreignKeys) table->foreignKeys->deferred = static_cast<u8>(isDeferred);
}

namespace {

// During schema loading: the finished table joins its schema.
void linkTable(Parse *parse, Table *table, const Token *constraints, const Token *end) {
  kavrel3 *db = parse->connection;
  Schema *schema = table->schema;
  // Hash keys count the terminating zero; lookups must pass the same length or they will not
  // match.
  const int n = static_cast<int>(std::strlen(table->name)) + 1;
  if (kavrel3HashInsert(&schema->tables, table->name, n, table) == table) {
    // The hash could not grow; the table stays with the parse and is freed.
    db->mallocFailed = 1;
    return;
  }
  for (ForeignKey *key = table->foreignKeys; key; key = key->nextFrom) {
    const int m = static_cast<int>(std::strlen(key->targetName)) + 1;
    // Keys that refer to the same table name form a chain: the previous head becomes this key's
    // successor, and this key takes its place in the hash. If the insert fails, the link is taken
    // back.
    key->nextTo = static_cast<ForeignKey *>(kavrel3HashFind(&schema->foreignKeysByTarget, key->targetName, m));
    if (kavrel3HashInsert(&schema->foreignKeysByTarget, key->targetName, m, key) == key) {
      db->mallocFailed = 1;
      key->nextTo = nullptr;
    }
  }
  // The schema owns the table now; leaving it here would let the parse delete it too.
  parse->newTable = nullptr;
  db->flags |= KAVREL_InternChanges;
  if (!table->viewSelect) {
    const Token *stop = constraints && constraints->length > 0 ? constraints : end;
    if (stop && stop->text && parse->nameToken.text) {
      // Offset in the stored text of where another column definition can be added; 13 is the
      // length of "CREATE TABLE ". For t(a, b) the closing parenthesis is 6 bytes after the name,
      // giving 19. If table constraints follow the columns, the offset points at them instead.
      table->addColumnOffset = 13 + static_cast<int>(stop->text - parse->nameToken.text);
    }
  }
}

}  // namespace

// Finishes what kavrel3StartTable began. While loading, the table takes its root page from the
// connection and joins the schema. Otherwise the program fills in the reserved master row, changes
// the cookie and replays the row, and the table built by this parse is never linked.
void kavrel3EndTable(Parse *parse, const Token *constraints, const Token *end, Select *select) {
  kavrel3 *db = parse->connection;
  Table *table = parse->newTable;
  if ((!end && !select) || parse->errorCount > 0 || db->mallocFailed || !table) return;
  // CHECK constraints are resolved against the new table with the name
  // resolver, which comes with the expressions.
  const int database = databaseOf(db, table);
  if (db->busy) {
    table->rootPage = db->newRootPage;
    linkTable(parse, table, constraints, end);
    return;
  }
  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  kavrel3VdbeAddOp1(v, OP_Close, 0);
  const char *kind = table->viewSelect ? "view" : "table";
  char *sql = nullptr;
  if (select) {
    // The rows and result columns of the query come with SELECT.
    if (!parse->pendingStatement) parse->pendingStatement = "CREATE TABLE";
    return;
  }
  {
    int n = static_cast<int>(end->text - parse->nameToken.text);
    // The text runs from the name through the last token, without a closing semicolon. For CREATE
    // TEMP TABLE t(a) that is 3 + 1 = 4 bytes, stored as CREATE TABLE t(a); TEMP and any database
    // prefix are dropped.
    if (end->text[0] != ';') n += static_cast<int>(end->length);
    sql = kavrel3MPrintf(db, "CREATE %s %.*s", table->viewSelect ? "VIEW" : "TABLE", n, parse->nameToken.text);
  }
  // #n in a nested statement stands for register n: one holds the root page made by
  // kavrel3StartTable, the other the rowid of the reserved row.
  kavrel3NestedParse(parse, "UPDATE %Q.%s SET type='%s', name=%Q, tbl_name=%Q, rootpage=#%d, sql=%Q WHERE rowid=#%d",
                     databaseName(db, database), SCHEMA_TABLE(database), kind, table->name, table->name,
                     parse->newRootRegister, sql, parse->newRowidRegister);
  kavrel3_free(sql);
  kavrel3ChangeCookie(parse, database);
  // The first AUTOINCREMENT table of a database brings the sequence table with it.
  if (table->autoIncrement && !table->schema->sequenceTable) {
    kavrel3NestedParse(parse, "CREATE TABLE %Q.kavrel_sequence(name,seq)", databaseName(db, database));
  }
  // This must follow the UPDATE, since it reads the finished row back. Selecting by tbl_name also
  // loads the rows of the indexes made for constraints.
  kavrel3VdbeAddOp4(v, OP_ParseSchema, database, 0, 0, kavrel3MPrintf(db, "tbl_name='%q'", table->name),
                    OPND_MPRINTF);
}

// ---- Views -----------------------------------------------------------------------

void kavrel3CreateView(Parse *parse, const Token *begin, const Token *name1, const Token *name2, Select *select,
                       int isTemp, int ifNotExists) {
  kavrel3 *db = parse->connection;
  // The view is stored as text and compiled again later, when no value could be bound to a
  // parameter.
  if (parse->variableCount > 0) {
    kavrel3ErrorMsg(parse, "parameters are not allowed in views");
    kavrel3SelectDelete(select);
    return;
  }
  kavrel3StartTable(parse, name1, name2, isTemp, 1, 0, ifNotExists);
  Table *table = parse->newTable;
  if (!table || parse->errorCount > 0) {
    kavrel3SelectDelete(select);
    return;
  }
  // The fixer, which keeps a view inside its own database, comes with ATTACH.
  table->viewSelect = kavrel3SelectDup(db, select);
  kavrel3SelectDelete(select);
  if (db->mallocFailed) return;
  if (!db->busy) kavrel3ViewGetColumnNames(parse, table);
  // The stored text ends with the last token, less a trailing ";".
  Token end = parse->lastToken;
  // Unless the last token is the semicolon or the end of input, it belongs to the view, so the end
  // moves past it.
  if (end.text && end.text[0] != 0 && end.text[0] != ';') end.text += end.length;
  end.length = 0;
  const unsigned char *stop = end.text;
  if (stop) {
    while (stop > begin->text && (stop[-1] == ';' || stop[-1] == ' ' || stop[-1] == '\t' ||
                                            stop[-1] == '\n' || stop[-1] == '\r' || stop[-1] == '\f')) {
      stop--;
    }
    // The end becomes a one-byte token on the last character kept, so that kavrel3EndTable's
    // length, the distance to it plus 1, stops exactly there. CREATE VIEW v AS SELECT 1 ; keeps "v
    // AS SELECT 1".
    end.text = stop - 1;
    end.length = 1;
  }
  kavrel3EndTable(parse, nullptr, &end, nullptr);
}

int kavrel3ViewGetColumnNames(Parse *parse, Table *table) {
  if (table->isVirtual) return 0;
  // A positive count means that the columns are known already. A negative one marks a view whose
  // columns are being worked out, so reaching it again means the view refers to itself.
  if (table->columnCount > 0) return 0;
  if (table->columnCount < 0) {
    kavrel3ErrorMsg(parse, "view %s is circularly defined", table->name);
    return 1;
  }
  // The result columns of the query are computed by SELECT, which is still
  // to come; the view is refused until then.
  if (!parse->pendingStatement) parse->pendingStatement = "CREATE VIEW";
  return 0;
}

void kavrelViewResetAll(kavrel3 *db, int database) {
  Schema *schema = db->dbs[database].schema;
  // The flag saves the walk over all tables when no view holds computed columns. Those columns
  // depend on other tables, so they are discarded after a DROP and worked out again when needed.
  if (!schema || !(schema->flags & VIEWS_UNRESET)) return;
  for (HashElem *e = kavrel3HashFirst(&schema->tables); e; e = kavrel3HashNext(e)) {
    auto *table = static_cast<Table *>(kavrel3HashData(e));
    if (table->viewSelect) kavrel3DeleteColumns(table);
  }
  schema->flags &= static_cast<u16>(~VIEWS_UNRESET);
}

// ---- DROP TABLE and DROP VIEW ----------------------------------------------------

namespace {

// Destroys one B-tree. Under auto-vacuum the last root page moves into the
// freed slot; the master row of whatever moved is corrected.
void destroyRootPage(Parse *parse, int rootPage, int database) {
  Vdbe *v = kavrel3GetVdbe(parse);
  if (!v) return;
  const int moved = ++parse->registerCount;
  kavrel3VdbeAddOp3(v, OP_Destroy, rootPage, moved, database);
  // moved holds the old number of the page that was relocated, or 0 if none was, which makes the
  // condition false. If page 5 is destroyed and root page 9 moves into its place, the row with
  // rootpage 9 is changed to 5.
  kavrel3NestedParse(parse, "UPDATE %Q.%s SET rootpage=%d WHERE #%d AND rootpage=#%d",
                     databaseName(parse->connection, database), SCHEMA_TABLE(database), rootPage, moved, moved);
}

// Largest root page first, so that a page moved by auto-vacuum is never one
// still to be destroyed.
void destroyTable(Parse *parse, Table *table, int database) {
  // Each round picks the largest root page below the one destroyed last. A table at page 3 with
  // indexes at 7 and 5 is destroyed in the order 7, 5, 3; the next round finds nothing smaller and
  // ends the loop.
  int destroyed = 0;
  for (;;) {
    int largest = 0;
    if (table->rootPage > largest && (destroyed == 0 || table->rootPage < destroyed)) largest = table->rootPage;
    for (Index *index = table->indexes; index; index = index->next) {
      if (index->rootPage > largest && (destroyed == 0 || index->rootPage < destroyed)) largest = index->rootPage;
    }
    if (largest == 0) return;
    destroyRootPage(parse, largest, database);
    destroyed = largest;
  }
}

bool tableExists(kavrel3 *db, const char *name, int database) {
  return kavrel3FindTable(db, name, databaseName(db, database)) != nullptr;
}

}  // namespace

void kavrel3DropTable(Parse *parse, SrcList *name, int isView, int ifExists) {
  kavrel3 *db = parse->connection;
  if (db->mallocFailed || !name) {
    kavrel3SrcListDelete(name);
    return;
  }
  Table *table = kavrel3LocateTable(parse, isView, name->items[0].name, name->items[0].database);
  if (!table) {
    if (ifExists) {
      // The failed lookup has recorded an error, which IF EXISTS turns back into success.
      kavrel3ErrorClear(parse);
      verifyNamedSchemas(parse, name->items[0].database);
    }
    kavrel3SrcListDelete(name);
    return;
  }
  const int database = databaseOf(db, table);
  if (table->readOnly || table == table->schema->sequenceTable) {
    kavrel3ErrorMsg(parse, "table %s may not be dropped", table->name);
  } else if (isView && !table->viewSelect) {
    kavrel3ErrorMsg(parse, "use DROP TABLE to delete table %s", table->name);
  } else if (!isView && table->viewSelect) {
    kavrel3ErrorMsg(parse, "use DROP VIEW to delete view %s", table->name);
  }
  if (parse->errorCount > 0) {
    kavrel3SrcListDelete(name);
    return;
  }
  Vdbe *v = kavrel3GetVdbe(parse);
  if (v) {
    kavrel3BeginWriteOperation(parse, 1, database);
    if (table->isVirtual) kavrel3VdbeAddOp0(v, OP_VBegin);
    // The table's triggers are dropped with the trigger coder.
    if (table->autoIncrement) {
      // The counter goes with the table, so a later table of the same name does not continue from
      // it.
      kavrel3NestedParse(parse, "DELETE FROM %s.kavrel_sequence WHERE name=%Q", databaseName(db, database),
                         table->name);
    }
    // Index rows carry the table's name in tbl_name, so this one statement removes them too. It
    // runs before destroyTable, whose corrections for moved pages then touch only the rows of
    // surviving objects.
    kavrel3NestedParse(parse, "DELETE FROM %Q.%s WHERE tbl_name=%Q and type!='trigger'",
                       databaseName(db, database), SCHEMA_TABLE(database), table->name);
    // The statistics table need not exist, and a nested DELETE on an absent table would make the
    // whole DROP fail.
    if (tableExists(db, "kavrel_stat1", database)) {
      kavrel3NestedParse(parse, "DELETE FROM %Q.kavrel_stat1 WHERE tbl=%Q", databaseName(db, database),
                         table->name);
    }
    if (table->isVirtual) {
      kavrel3VdbeAddOp4(v, OP_VDestroy, database, 0, 0, table->name, 0);
    } else if (!table->viewSelect) {
      destroyTable(parse, table, database);
    }
    kavrel3VdbeAddOp4(v, OP_DropTable, database, 0, 0, table->name, 0);
    kavrel3ChangeCookie(parse, database);
  }
  kavrelViewResetAll(db, database);
  kavrel3SrcListDelete(name);
}

// ---- CREATE INDEX ----------------------------------------------------------------

namespace {

// New indexes go to the front of their table's list, REPLACE ones behind
// every other, so that REPLACE is checked last.
void linkIndex(Table *table, Index *index) {
  // With the list U, R, where R is REPLACE, another REPLACE index goes between the two, while any
  // other index goes in front of U. The REPLACE ones thus always form the tail.
  if (index->onError != CONFLICT_REPLACE || !table->indexes || table->indexes->onError == CONFLICT_REPLACE) {
    index->next = table->indexes;
    table->indexes = index;
    return;
  }
  Index *other = table->indexes;
  while (other->next && other->next->onError != CONFLICT_REPLACE) other = other->next;
  index->next = other->next;
  other->next = index;
}

// The pointer test comes first because it also covers two null names; a null and a real name never
// match.
bool sameCollation(const char *a, const char *b) { return a == b || (a && b && kavrel3StrICmp(a, b) == 0); }

// An index of the table under construction with the same columns, orders
// and collations as index, or null.
Index *sameIndex(const Table *table, const Index *index) {
  for (Index *other = table->indexes; other; other = other->next) {
    if (other->columnCount != index->columnCount) continue;
    int k = 0;
    for (; k < index->columnCount; k++) {
      if (other->columnIndexes[k] != index->columnIndexes[k] || other->sortOrders[k] != index->sortOrders[k] ||
          !sameCollation(other->collationNames[k], index->collationNames[k])) {
        break;
      }
    }
    if (k == index->columnCount) return other;
  }
  return nullptr;
}

}  // namespace

// Serves CREATE INDEX, with tableName and name1 given, and the PRIMARY KEY and UNIQUE constraints
// of parse->newTable, with both null. It owns columns and tableName. Every exit goes through done,
// which also frees the index unless a table has taken it over.
void kavrel3CreateIndex(Parse *parse, const Token *name1, const Token *name2, SrcList *tableName, ExprList *columns,
                        int onError, const Token *start, const Token *end, int sortOrder, int ifNotExists) {
  kavrel3 *db = parse->connection;
  Table *table = nullptr;
  Index *index = nullptr;
  char *name = nullptr;
  const Token *nameToken = nullptr;
  int database = 0;
  (void)start;
  if (parse->errorCount > 0 || db->mallocFailed || parse->declaringVtab) goto done;

  if (tableName && name1) {
    database = kavrel3TwoPartName(parse, name1, name2, &nameToken);
    if (database < 0) goto done;
    const bool qualified = name2 && name2->length > 0;
    table = kavrel3LocateTable(parse, 0, tableName->items[0].name, qualified ? databaseName(db, database) : nullptr);
    if (!table) goto done;
    // An unqualified index on a temporary table belongs to the temp database along with its table.
    if (!qualified && table->schema == db->dbs[1].schema) database = 1;
    // An index must live in the same database as its table. When the table was found elsewhere,
    // the lookup is repeated in the index's database, and reports the error if there is no such
    // table.
    if (table->schema != db->dbs[database].schema) {
      table = kavrel3LocateTable(parse, 0, tableName->items[0].name, databaseName(db, database));
      if (!table) goto done;
    }
  } else {
    table = parse->newTable;
    if (!table) goto done;
    database = databaseOf(db, table);
  }
  if (table->readOnly) {
    kavrel3ErrorMsg(parse, "table %s may not be indexed", table->name);
    goto done;
  }
  if (table->viewSelect) {
    kavrel3ErrorMsg(parse, "views may not be indexed");
    goto done;
  }
  if (table->isVirtual) {
    kavrel3ErrorMsg(parse, "virtual tables may not be indexed");
    goto done;
  }

  if (nameToken) {
    name = kavrel3NameFromToken(db, nameToken);
    if (!name) goto done;
    if (kavrel3CheckObjectName(parse, name)) goto done;
    if (!db->busy && kavrel3FindTable(db, name, nullptr)) {
      kavrel3ErrorMsg(parse, "there is already a table named %s", name);
      goto done;
    }
    if (kavrel3FindIndex(db, name, databaseName(db, database))) {
      if (!ifNotExists) {
        kavrel3ErrorMsg(parse, "index %s already exists", name);
      } else {
        kavrel3CodeVerifySchema(parse, database);
      }
      goto done;
    }
  } else {
    int n = 1;
    for (Index *other = table->indexes; other; other = other->next) n++;
    // Numbered by the indexes the table already has: the second one on t is kavrel_autoindex_t_2.
    // Replaying the same definition while loading gives the same names, which must match the
    // stored rows, so the counting rule cannot change freely.
    name = kavrel3MPrintf(db, "kavrel_autoindex_%s_%d", table->name, n);
    if (!name) goto done;
  }

  if (!columns) {
    // A column constraint: the column just defined.
    if (table->columnCount < 1) goto done;
    const char *last = table->columns[table->columnCount - 1].name;
    const Token lastName{reinterpret_cast<const unsigned char *>(last), 0, static_cast<unsigned>(std::strlen(last))};
    columns = kavrel3ExprListAppend(parse, nullptr, nullptr, &lastName);
    if (!columns) goto done;
    columns->items[0].descending = static_cast<u8>(sortOrder);
  }

  {
    const int n = columns->count;
    const int nameLength = static_cast<int>(std::strlen(name)) + 1;
    const int bytes = static_cast<int>(sizeof(Index)) + n * static_cast<int>(sizeof(char *)) +
                      (n + 1) * static_cast<int>(sizeof(u32)) + n * static_cast<int>(sizeof(int)) + n + nameLength;
    index = static_cast<Index *>(kavrel3DbMallocZero(db, bytes));
    if (!index) goto done;
    // One block holds the index and its arrays, ordered from the widest element to the narrowest
    // so that each is aligned without padding; the name comes last.
    index->collationNames = reinterpret_cast<char **>(&index[1]);
    index->rowEstimates = reinterpret_cast<u32 *>(&index->collationNames[n]);
    index->columnIndexes = reinterpret_cast<int *>(&index->rowEstimates[n + 1]);
    index->sortOrders = reinterpret_cast<u8 *>(&index->columnIndexes[n]);
    index->name = reinterpret_cast<char *>(&index->sortOrders[n]);
    std::memcpy(index->name, name, static_cast<size_t>(nameLength));
    index->columnCount = n;
    index->table = table;
    index->onError = static_cast<u8>(onError);
    index->isAutoIndex = nameToken == nullptr;
    index->schema = db->dbs[database].schema;
    // Below file format 4, DESC is accepted but ignored, and the index is kept ascending.
    const bool descAllowed = index->schema->fileFormat >= 4;
    for (int i = 0; i < n; i++) {
      const ExprListItem &item = columns->items[i];
      int j = 0;
      for (; j < table->columnCount; j++) {
        if (kavrel3StrICmp(item.name, table->columns[j].name) == 0) break;
      }
      if (j >= table->columnCount) {
        kavrel3ErrorMsg(parse, "table %s has no column named %s", table->name, item.name);
        goto done;
      }
      index->columnIndexes[i] = j;
      // The names live as long as the index: a registered sequence's own
      // name, or the column's.
      const char *collation = nullptr;
      if (item.expr && (item.expr->flags & EP_EXPLICIT_COLLATE) && item.expr->collation) {
        collation = item.expr->collation->name;
      } else if (table->columns[j].collationName) {
        collation = table->columns[j].collationName;
      } else {
        collation = "BINARY";
      }
      if (!db->busy && !kavrel3LocateCollSeq(parse, collation, -1)) goto done;
      index->collationNames[i] = const_cast<char *>(collation);
      index->sortOrders[i] = descAllowed ? item.descending : 0;
    }
    kavrel3DefaultRowEst(index);
  }

  if (table == parse->newTable) {
    if (Index *other = sameIndex(table, index)) {
      // One index serves both constraints, and the new one is freed at done. A default action
      // gives way to an explicit one: PRIMARY KEY followed by UNIQUE ON CONFLICT IGNORE leaves a
      // single index with IGNORE. Two different explicit actions are an error.
      if (other->onError != index->onError) {
        if (other->onError == CONFLICT_DEFAULT) {
          other->onError = index->onError;
        } else if (index->onError != CONFLICT_DEFAULT) {
          kavrel3ErrorMsg(parse, "conflicting ON CONFLICT clauses specified");
        }
      }
      goto done;
    }
  }

  if (db->busy) {
    const int n = static_cast<int>(std::strlen(index->name)) + 1;
    if (kavrel3HashInsert(&index->schema->indexes, index->name, n, index) == index) {
      db->mallocFailed = 1;
      goto done;
    }
    db->flags |= KAVREL_InternChanges;
    // The page held by the connection belongs to the object being loaded. For a constraint's index
    // that object is the table, so its root page is not set here.
    if (tableName) index->rootPage = db->newRootPage;
  } else if (Vdbe *v = kavrel3GetVdbe(parse)) {
    const int root = ++parse->registerCount;
    kavrel3BeginWriteOperation(parse, 1, database);
    kavrel3VdbeAddOp2(v, OP_CreateIndex, database, root);
    char *sql = nullptr;
    if (start && end && nameToken) {
      // The text starts at the name, and the words before it are rebuilt. An index made by a
      // constraint has no text of its own, and its sql column becomes NULL.
      const int n = static_cast<int>(end->text - nameToken->text) + static_cast<int>(end->length);
      sql = kavrel3MPrintf(db, "CREATE%s INDEX %.*s", onError == CONFLICT_NONE ? "" : " UNIQUE", n,
                           nameToken->text);
    }
    kavrel3NestedParse(parse, "INSERT INTO %Q.%s VALUES('index',%Q,%Q,#%d,%Q);", databaseName(db, database),
                       SCHEMA_TABLE(database), index->name, table->name, root, sql);
    kavrel3_free(sql);
    // A constraint's index belongs to a table that is still empty, so there is nothing to fill,
    // and kavrel3EndTable changes the cookie and replays the rows. CREATE INDEX has to do all of
    // this itself.
    if (tableName) {
      kavrel3RefillIndex(parse, index, root);
      kavrel3ChangeCookie(parse, database);
      kavrel3VdbeAddOp4(v, OP_ParseSchema, database, 0, 0, kavrel3MPrintf(db, "name='%q'", index->name),
                        OPND_MPRINTF);
      // Makes statements prepared earlier compile again, so that they can take the new index into
      // account.
      kavrel3VdbeAddOp1(v, OP_Expire, 0);
    }
  }
  // Once linked, the index belongs to the table, and clearing the pointer keeps done from freeing
  // it. For CREATE INDEX outside loading, this object only served to generate code; ParseSchema
  // builds the lasting one.
  if (db->busy || !tableName) {
    linkIndex(table, index);
    index = nullptr;
  }

done:
  if (index) {
    // The affinity string is a separate allocation made on first use by kavrel3IndexAffinityStr,
    // so it needs its own free.
    kavrel3_free(index->columnAffinities);
    kavrel3_free(index);
  }
  kavrel3ExprListDelete(columns);
  kavrel3SrcListDelete(tableName);
  kavrel3_free(name);
}

void kavrel3DropIndex(Parse *parse, SrcList *name, int ifExists) {
  kavrel3 *db = parse->connection;
  if (db->mallocFailed || !name || kavrel3ReadSchema(parse) != KAVREL_OK) {
    kavrel3SrcListDelete(name);
    return;
  }
  Index *index = kavrel3FindIndex(db, name->items[0].name, name->items[0].database);
  if (!index) {
    if (!ifExists) {
      const SrcListItem &item = name->items[0];
      kavrel3ErrorMsg(parse, "no such index: %s%s%s", item.database ? item.database : "", item.database ? "." : "",
                      item.name);
    } else {
      verifyNamedSchemas(parse, name->items[0].database);
    }
    // The lookup may have failed against an outdated copy of the schema, so the parse is marked
    // for a check of it.
    parse->schemaRecheck = 1;
    kavrel3SrcListDelete(name);
    return;
  }
  // Such an index is what enforces its constraint, so it can only go together with its table.
  if (index->isAutoIndex) {
    kavrel3ErrorMsg(parse, "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped");
    kavrel3SrcListDelete(name);
    return;
  }
  const int database = kavrel3SchemaToIndex(db, index->schema);
  if (Vdbe *v = kavrel3GetVdbe(parse)) {
    kavrel3BeginWriteOperation(parse, 1, database);
    kavrel3NestedParse(parse, "DELETE FROM %Q.%s WHERE name=%Q", databaseName(db, database), SCHEMA_TABLE(database),
                       index->name);
    if (tableExists(db, "kavrel_stat1", database)) {
      kavrel3NestedParse(parse, "DELETE FROM %Q.kavrel_stat1 WHERE idx=%Q", databaseName(db, database), index->name);
    }
    kavrel3ChangeCookie(parse, database);
    // The index's own master row is gone by now, so the correction for a moved page finds only
    // other objects.
    destroyRootPage(parse, index->rootPage, database);
    kavrel3VdbeAddOp4(v, OP_DropIndex, database, 0, 0, index->name, 0);
  }
  kavrel3SrcListDelete(name);
}

// ---- REINDEX ---------------------------------------------------------------------

namespace {

void reindexOne(Parse *parse, Index *index) {
  kavrel3BeginWriteOperation(parse, 0, kavrel3SchemaToIndex(parse->connection, index->schema));
  kavrel3RefillIndex(parse, index, -1);
}

// Every index of the table (collation null) or those using that collation.
void reindexTable(Parse *parse, Table *table, const char *collation) {
  for (Index *index = table->indexes; index; index = index->next) {
    bool uses = collation == nullptr;
    // The scan stops at the first column that uses the collation, so an index is rebuilt once
    // however many of its columns use it.
    for (int i = 0; !uses && i < index->columnCount; i++) uses = sameCollation(index->collationNames[i], collation);
    if (uses) reindexOne(parse, index);
  }
}

void reindexDatabases(Parse *parse, const char *collation) {
  kavrel3 *db = parse->connection;
  for (int i = 0; i < db->dbCount; i++) {
    if (!db->dbs[i].schema) continue;
    for (HashElem *e = kavrel3HashFirst(&db->dbs[i].schema->tables); e; e = kavrel3HashNext(e)) {
      reindexTable(parse, static_cast<Table *>(kavrel3HashData(e)), collation);
    }
  }
}

}  // namespace

void kavrel3Reindex(Parse *parse, const Token *name1, const Token *name2) {
  kavrel3 *db = parse->connection;
  if (kavrel3ReadSchema(parse) != KAVREL_OK) return;
  if (!name1 || !name1->text) {
    reindexDatabases(parse, nullptr);
    return;
  }
  // A single name is tried as a collation first, so a collation wins over a table or index of the
  // same name.
  if (!name2 || name2->length == 0) {
    char *collation = kavrel3NameFromToken(db, name1);
    if (!collation) return;
    // Asked quietly: a name that is no sequence may still be a table.
    const u8 wasBusy = db->busy;
    // kavrel3LocateCollSeq is made quiet by pretending that a schema is loading. The old value
    // must be put back at once, because other code takes this flag to mean that no program is to
    // be generated.
    db->busy = 1;
    CollSeq *coll = kavrel3LocateCollSeq(parse, collation, -1);
    db->busy = wasBusy;
    kavrel3_free(collation);
    if (coll) {
      reindexDatabases(parse, coll->name);
      return;
    }
  }
  const Token *objectToken = nullptr;
  const int database = kavrel3TwoPartName(parse, name1, name2, &objectToken);
  if (database < 0) return;
  char *object = kavrel3NameFromToken(db, objectToken);
  if (!object) return;
  // Without a qualifier the lookups get no database name and are not tied to one database. A table
  // is tried before an index.
  const char *dbName = name2 && name2->length > 0 ? databaseName(db, database) : nullptr;
  if (Table *table = kavrel3FindTable(db, object, dbName)) {
    reindexTable(parse, table, nullptr);
  } else if (Index *index = kavrel3FindIndex(db, object, dbName)) {
    reindexOne(parse, index);
  } else {
    kavrel3ErrorMsg(parse, "unable to identify the object to be reindexed");
  }
  kavrel3_free(object);
}
