// The in-memory schema: tables, columns, indexes and foreign keys of every
// database of a connection, their lookup by name, the conflict actions, type
// affinity, and the upkeep of a Schema: loading it from the master table,
// unlinking objects at run time and resetting it when it may be stale.
#ifndef KAVREL_CODEGEN_SCHEMA_H
#define KAVREL_CODEGEN_SCHEMA_H

#include "main/conn.h"
#include "util/hash.h"
#include "util/mem.h"
#include "util/token.h"

struct Btree;
struct CollSeq;
struct Expr;
struct Parse;
struct Select;
struct Trigger;
struct KeyInfo;

// Conflict actions, kept in Column::notNull, Table::rowidConflict and
// Index::onError.
#define CONFLICT_NONE 0
#define CONFLICT_ROLLBACK 1
#define CONFLICT_ABORT 2
#define CONFLICT_FAIL 3
#define CONFLICT_IGNORE 4
#define CONFLICT_REPLACE 5
#define CONFLICT_DEFAULT 99  // none given: the statement's or the default applies

// Names and texts of the master tables (root page 1 of every database).
#define MASTER_NAME "kavrel_master"
#define TEMP_MASTER_NAME "kavrel_temp_master"
#define MASTER_ROOT 1
// The master table of database i.
#define SCHEMA_TABLE(i) ((i) == 1 ? TEMP_MASTER_NAME : MASTER_NAME)

struct Column {
  char *name;          // owned
  Expr *defaultExpr;   // owned; its span holds a private copy of the text
  char *declaredType;  // owned; as written, dequoted
  char *collationName; // owned; COLLATE name or null
  u8 notNull;          // CONFLICT_* of NOT NULL, CONFLICT_NONE when absent
  u8 isPrimaryKey;
  char affinity;       // AFFINITY_* letter
  u8 isHidden;         // hidden column of a virtual table
};

struct Index;
struct ForeignKey;

struct Table {
  char *name;            // owned
  int columnCount;       // -1 while a view's columns are being computed
  Column *columns;       // owned
  int rowidColumn;       // the INTEGER PRIMARY KEY column, -1 if none
  Index *indexes;        // owned; chained through Index::next
  int rootPage;          // 0 for views and virtual tables
  Select *viewSelect;    // owned; the definition of a view
  int refCount;          // the schema holds one; each resolved FROM item one more
  Trigger *triggers;
  ForeignKey *foreignKeys;  // owned; chained through ForeignKey::nextFrom
  char *columnAffinities;   // owned, built on demand
  Expr *checkExpr;          // owned; every CHECK joined by AND
  int addColumnOffset;      // where ALTER TABLE ADD COLUMN inserts into the stored text
  u8 readOnly;              // a master table
  u8 ephemeral;             // result of a FROM sub-query; no cursor is opened for it
  u8 hasPrimaryKey;
  u8 rowidConflict;         // CONFLICT_* of the INTEGER PRIMARY KEY
  u8 autoIncrement;
  u8 isVirtual;
  u8 vtabCommitted;
  void *module;
  void *vtab;
  int moduleArgCount;
  char **moduleArgs;
  Schema *schema;
};

// One index; the record, its arrays and its name are one allocation.
struct Index {
  char *name;
  int columnCount;
  int *columnIndexes;   // table column of each index column
  u32 *rowEstimates;    // columnCount + 1 entries (see kavrel3DefaultRowEst)
  Table *table;
  int rootPage;
  u8 onError;           // CONFLICT_* of a UNIQUE index; CONFLICT_NONE otherwise
  u8 isAutoIndex;       // made for a UNIQUE or PRIMARY KEY constraint
  char *columnAffinities;  // owned, built on demand
  Index *next;
  Schema *schema;
  u8 *sortOrders;       // 1 = descending
  char **collationNames;
};

struct ForeignKeyColumn {
  int fromColumn;
  char *targetColumn;  // null: the target's primary key
};

// A FOREIGN KEY or REFERENCES clause; recorded, never enforced. The record,
// its column map and the texts are one allocation.
struct ForeignKey {
  Table *fromTable;
  ForeignKey *nextFrom;
  char *targetName;
  ForeignKey *nextTo;
  int columnCount;
  ForeignKeyColumn *columnMap;
  u8 deferred;
  u8 onUpdate;
  u8 onDelete;
  u8 onInsert;
};

// Schema::flags.
#define SCHEMA_LOADED 0x0001  // the master table has been read
#define VIEWS_UNRESET 0x0002  // some view's computed column names must be dropped
#define SCHEMA_EMPTY 0x0004   // the master table has no rows

// The schema of one database file, held with its shared B-tree so that
// every connection sharing the file shares it. The interpreter reaches the
// cookie, file format and encoding through vdbe/schema.h.
struct Schema {
  int schemaCookie;  // cookie 0 (meta value 1) as read when the schema was loaded
  Hash tables;       // name -> Table (owned), case-insensitive
  Hash indexes;      // name -> Index (owned by its table)
  Hash triggers;     // name -> Trigger (owned)
  Hash foreignKeysByTarget;  // referenced table name (copied) -> first ForeignKey
  Table *sequenceTable;      // kavrel_sequence, once it exists
  u8 fileFormat;             // cookie 1; 0 until the schema has been initialised
  u8 textEncoding;           // KAVREL_UTF8, KAVREL_UTF16LE or KAVREL_UTF16BE
  u16 flags;                 // SCHEMA_*
  int cacheSize;             // page-cache size for this database
};

// ---- Schemas ---------------------------------------------------------------------
// The Schema of btree (a fresh one owned by the caller for a null btree),
// initialised on first use; null, with db->mallocFailed set, when out of memory.
Schema *kavrel3SchemaGet(kavrel3 *db, Btree *btree);
// Empties a schema (its objects are freed) and clears SCHEMA_LOADED; the
// record itself stays. Takes void so that the B-tree can call it.
void kavrel3SchemaFree(void *schema);
// Index of the database whose schema this is; -1000000 for null.
int kavrel3SchemaToIndex(kavrel3 *db, const Schema *schema);

// ---- Lookup ----------------------------------------------------------------------
// Searches temp, main, then the attached databases (only those named
// databaseName when it is not null). Names match without regard to case.
Table *kavrel3FindTable(kavrel3 *db, const char *name, const char *databaseName);
Index *kavrel3FindIndex(kavrel3 *db, const char *name, const char *databaseName);
// Loads the schema, then kavrel3FindTable; reports "no such table: ..." (or
// view) and sets schemaRecheck when not found.
Table *kavrel3LocateTable(Parse *parse, int isView, const char *name, const char *databaseName);
// Index of the database named by the dequoted token, last entry first; -1.
int kavrel3FindDb(kavrel3 *db, const Token *name);
// db.name (token2 non-empty) or name: the database index (-1 after "unknown
// database") and, in *nameOut, the object's own name token.
int kavrel3TwoPartName(Parse *parse, const Token *token1, const Token *token2, const Token **nameOut);
// Reports names beginning "kavrel_" outside schema loading, nested parses
// and writable_schema; returns 1 then.
int kavrel3CheckObjectName(Parse *parse, const char *name);
// The collating sequence called name (n bytes, -1 for NUL-terminated) in the
// database encoding, or null after "no such collation sequence: ...".
CollSeq *kavrel3LocateCollSeq(Parse *parse, const char *name, int n);
// The affinity letter of a declared type (null or empty: AFFINITY_NONE).
char kavrel3AffinityType(const Token *type);

// ---- Objects ---------------------------------------------------------------------
// Drops one reference to table (null allowed); frees it at zero.
void kavrel3DeleteTable(Table *table);
// Frees the columns of table; it is left with none.
void kavrel3DeleteColumns(Table *table);
// Row estimates of an index without statistics.
void kavrel3DefaultRowEst(Index *index);
// Key description of an index, with its collations; null after an error.
KeyInfo *kavrel3IndexKeyinfo(Parse *parse, Index *index);
// The CREATE TABLE text that rebuilds table's columns (owned by the caller).
char *kavrel3CreateTableText(kavrel3 *db, const Table *table, int isTemp);

// ---- Run-time upkeep -------------------------------------------------------------
void kavrel3UnlinkAndDeleteTable(kavrel3 *db, int database, const char *name);
void kavrel3UnlinkAndDeleteIndex(kavrel3 *db, int database, const char *name);
// Auto-vacuum moved the B-tree rooted at from to to.
void kavrel3RootPageMoved(DbEntry *entry, int from, int to);
// database > 0: that schema; 0: every schema, and detached entries go.
void kavrel3ResetInternalSchema(kavrel3 *db, int database);
void kavrel3CommitInternalChanges(kavrel3 *db);

// ---- Loading ---------------------------------------------------------------------
// What kavrel3InitCallback reads and records.
struct InitData {
  kavrel3 *db;
  int database;
  char **errorOut;  // the error text, owned by the caller
  int rc;           // KAVREL_OK or the failure the callback recorded
};
// Loads every schema not yet loaded (temp last). KAVREL_OK or the failure,
// with the text in *errorOut.
int kavrel3Init(kavrel3 *db, char **errorOut);
int kavrel3InitOne(kavrel3 *db, int database, char **errorOut);
// One master row: argv = name, rootpage, sql. Replays the sql with the
// connection in schema-loading mode. Returns 0 to go on.
int kavrel3InitCallback(void *initData, int argc, char **argv, char **columnNames);
// kavrel3Init for a statement being compiled; failures count on parse.
int kavrel3ReadSchema(Parse *parse);
// False when some database's schema cookie differs from the loaded one.
int kavrel3SchemaIsValid(kavrel3 *db);

#endif
