// Entry points of the schema statements: CREATE TABLE with its column and
// constraint builders, CREATE VIEW, CREATE and DROP INDEX, DROP TABLE/VIEW,
// REINDEX, and the transaction statements BEGIN, COMMIT and ROLLBACK. The
// grammar calls them as each clause is recognised.
#ifndef KAVREL_CODEGEN_BUILD_H
#define KAVREL_CODEGEN_BUILD_H

#include "codegen/tree.h"
#include "util/token.h"

#include "codegen/schema.h"

struct Parse;
struct Table;
struct Vdbe;

// ---- CREATE TABLE, in the order the grammar calls them -------------------------
// name1/name2: a name, or a database and a name (name2 non-empty).
void kavrel3StartTable(Parse *parse, const Token *name1, const Token *name2, int isTemp, int isView,
                       int isVirtual, int ifNotExists);
void kavrel3AddColumn(Parse *parse, const Token *name);
void kavrel3AddColumnType(Parse *parse, const Token *type);
void kavrel3AddNotNull(Parse *parse, int onError);
// Takes ownership of expr.
void kavrel3AddDefaultValue(Parse *parse, Expr *expr);
// Takes ownership of columns (null: the column being defined).
void kavrel3AddPrimaryKey(Parse *parse, ExprList *columns, int onError, int autoIncrement, int sortOrder);
// Takes ownership of expr.
void kavrel3AddCheckConstraint(Parse *parse, Expr *expr);
void kavrel3AddCollateType(Parse *parse, const Token *name);
// Takes ownership of both lists; actions: delete, update, insert action in
// bytes 0, 1 and 2.
void kavrel3CreateForeignKey(Parse *parse, ExprList *fromColumns, const Token *target, ExprList *targetColumns,
                             int actions);
void kavrel3DeferForeignKey(Parse *parse, int isDeferred);
// select is not taken: the grammar deletes it afterwards.
void kavrel3EndTable(Parse *parse, const Token *constraints, const Token *end, Select *select);

// ---- Other schema statements ---------------------------------------------------
// Takes ownership of select.
void kavrel3CreateView(Parse *parse, const Token *begin, const Token *name1, const Token *name2, Select *select,
                       int isTemp, int ifNotExists);
// Takes ownership of name.
void kavrel3DropTable(Parse *parse, SrcList *name, int isView, int ifExists);
// Also serves UNIQUE and PRIMARY KEY constraints (no names, no table).
// Takes ownership of table and columns.
void kavrel3CreateIndex(Parse *parse, const Token *name1, const Token *name2, SrcList *table, ExprList *columns,
                        int onError, const Token *start, const Token *end, int sortOrder, int ifNotExists);
// Takes ownership of name.
void kavrel3DropIndex(Parse *parse, SrcList *name, int ifExists);
// Both names null: every index.
void kavrel3Reindex(Parse *parse, const Token *name1, const Token *name2);

// ---- Transactions --------------------------------------------------------------
// type is TK_DEFERRED, TK_IMMEDIATE or TK_EXCLUSIVE. IMMEDIATE and EXCLUSIVE
// start a write transaction on every database at once; then auto-commit is
// switched off. Emits nothing after an error or without a main database.
void kavrel3BeginTransaction(Parse *parse, int type);
void kavrel3CommitTransaction(Parse *parse);
void kavrel3RollbackTransaction(Parse *parse);

// ---- Helpers for other coders ----------------------------------------------------
// Write cursor 0 on the master table of database.
void kavrel3OpenMasterTable(Parse *parse, int database);
// Schema cookie + 1, written when the program runs.
void kavrel3ChangeCookie(Parse *parse, int database);
// Raises the file format (cookie 1) to at least format.
void kavrel3MinimumFileFormat(Parse *parse, int database, int format);
// Opens cursor on table with OP_OpenRead or OP_OpenWrite, taking its lock.
void kavrel3OpenTable(Parse *parse, int cursor, int database, Table *table, int opcode);
// Set P4 of the last instruction to the index's affinity string (its
// columns', then the rowid's) or the table's, each built once.
void kavrel3IndexAffinityStr(Vdbe *v, Index *index);
void kavrel3TableAffinityStr(Vdbe *v, Table *table);
// Gives the Column instruction just added the column's DEFAULT as P4, for
// rows stored before the column existed.
void kavrel3ColumnDefault(Vdbe *v, Table *table, int column);
// The index key of cursor's current row in columnCount + 1 registers (the
// rowid last), made into a record in regOut with makeRecord; returns the
// first register.
int kavrel3GenerateIndexKey(Parse *parse, Index *index, int cursor, int regOut, int makeRecord);
// Fills index from its table; rootRegister < 0: clear and refill its own root.
void kavrel3RefillIndex(Parse *parse, Index *index, int rootRegister);
// Gives a view its columns; 1 after an error.
int kavrel3ViewGetColumnNames(Parse *parse, Table *table);
// Drops the computed columns of database's views, recomputed on next use.
void kavrelViewResetAll(kavrel3 *db, int database);

#endif
