// Schema objects and the statements that change them, driven through the
// parser: master rows replayed as a loading schema does (the builders link
// objects then), statements compiled the ordinary way (where they refuse
// bad input), the stored CREATE text, and damaged master rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree/btree.h"
#include "codegen/build.h"
#include "codegen/codegen_testutil.h"
#include "codegen/schema.h"
#include "parse/parser.h"
#include "tests/support/oom_harness.h"
#include "vdbe/vdbe.h"

namespace {

// Checks how schema objects are built, looked up, unlinked and turned back into SQL. Two paths
// lead into the parser: load() hands one master row to kavrel3InitCallback with db_->busy set,
// which leaves linked Table and Index objects in db_, while compile() runs a statement without
// that flag and returns its message. A test therefore loads the objects it needs first and then
// compiles statements against them or reads them through table() and indexNames(). NestedSqlTest
// adds a hook that collects the SQL generated during a compile. The out-of-memory and UTF-16 tests
// at the end open connections of their own.
class SchemaTest : public ParseTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first because loading works on db_. After the second call the
    // master tables are registered, so a test can replay rows at once.
    ParseTest::SetUp();
    loadSchema();
  }

  // Replays one master row of database as loading does; returns the
  // callback's verdict and leaves the error text in error_.
  int load(const char *name, const char *root, const char *sql, int database = 0) {
    // error_ belongs to the fixture and lives until the next load() or TearDown(), so a test must
    // read the message before it replays another row. The first call frees a null pointer, which
    // does nothing.
    kavrel3_free(error_);
    error_ = nullptr;
    // The callback reports in two ways: its return value, and data.rc, which is copied to rc_
    // below. They can differ: a row with neither name nor SQL returns 0 but still sets
    // KAVREL_CORRUPT.
    InitData data{db_, database, &error_, KAVREL_OK};
    char *argv[3] = {const_cast<char *>(name), const_cast<char *>(root), const_cast<char *>(sql)};
    // The flag is raised just for the callback. Left set, it would make a later compile() look
    // like part of a schema load.
    db_->busy = 1;
    const int verdict = kavrel3InitCallback(&data, 3, argv, nullptr);
    db_->busy = 0;
    rc_ = data.rc;
    return verdict;
  }
  void loadOk(const char *sql, const char *root = "2") {
    // The row name is "x" whatever sql creates; the object takes its name from the SQL text. A
    // failed ASSERT returns from this helper alone, so the calling test carries on and may then
    // find no table.
    ASSERT_EQ(load("x", root, sql), 0) << sql << ": " << (error_ ? error_ : "");
  }

  // Compiles sql the ordinary way; the message, or "" on success.
  std::string compile(const char *sql) {
    // Resetting parse_ lets one test compile many statements in a row without the error of one
    // leaking into the next. The message is copied into a std::string before it is freed, so the
    // caller owns nothing.
    resetParse();
    char *message = nullptr;
    kavrel3RunParser(&parse_, sql, &message);
    std::string out = message ? message : "";
    kavrel3_free(message);
    return out;
  }

  // A null database name searches all databases, temp before main. Tests that care which database
  // answers pass a name to kavrel3FindTable instead.
  Table *table(const char *name) { return kavrel3FindTable(db_, name, nullptr); }
  std::vector<std::string> indexNames(const char *tableName) {
    std::vector<std::string> names;
    // Names come out in list order, which several tests rely on. The table must exist, since the
    // result of table() is used without a check.
    for (Index *i = table(tableName)->indexes; i; i = i->next) names.emplace_back(i->name);
    return names;
  }

  void TearDown() override {
    kavrel3_free(error_);
    ParseTest::TearDown();
  }

  char *error_ = nullptr;
  int rc_ = KAVREL_OK;
};

// ---- Loading master rows -----------------------------------------------------------

TEST_F(SchemaTest, MasterTablesAreLoadedReadOnly) {
  Table *master = kavrel3FindTable(db_, "kavrel_master", "main");
  ASSERT_NE(master, nullptr);
  EXPECT_TRUE(master->readOnly);
  EXPECT_EQ(master->rootPage, 1);
  EXPECT_EQ(master->columnCount, 5);
  // The lookup ignores case, and the temp master table sits in the schema of entry 1, apart from
  // the one of main.
  Table *temp = kavrel3FindTable(db_, "KAVREL_TEMP_MASTER", "temp");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->schema, db_->dbs[1].schema);
  EXPECT_TRUE(db_->dbs[0].schema->flags & SCHEMA_LOADED);
  // SCHEMA_EMPTY is still set although kavrel_master is registered; the flag goes away once a
  // table of the user's is loaded, as the next test shows.
  EXPECT_TRUE(db_->dbs[0].schema->flags & SCHEMA_EMPTY);
  EXPECT_EQ(db_->dbs[0].schema->fileFormat, 1);
}

// Affinity comes from fragments found in the declared type, and INT beats the rest: POINT contains
// it, and CHARINT is INTEGER in spite of its CHAR. TEXT beats BLOB in BLOBTEXT, STRING matches no
// fragment and falls to NUMERIC, and a column with no type, like g, gets NONE.
TEST_F(SchemaTest, DeclaredTypesGiveAffinities) {
  loadOk("CREATE TABLE t(a VARCHAR(10), b DOUBLE PRECISION, c POINT, d STRING, e CHARINT, f BLOBTEXT, g, "
         "h FLOATING, i 'CLOB')");
  Table *t = table("t");
  ASSERT_NE(t, nullptr);
  const char want[] = {AFFINITY_TEXT,    AFFINITY_REAL, AFFINITY_INTEGER, AFFINITY_NUMERIC, AFFINITY_INTEGER,
                       AFFINITY_TEXT,    AFFINITY_NONE, AFFINITY_REAL,    AFFINITY_TEXT};
  ASSERT_EQ(t->columnCount, 9);
  for (int i = 0; i < t->columnCount; i++) EXPECT_EQ(t->columns[i].affinity, want[i]) << t->columns[i].name;
  EXPECT_STREQ(t->columns[0].declaredType, "VARCHAR(10)");
  EXPECT_STREQ(t->columns[8].declaredType, "CLOB");
  // A column without a type has a null declaredType, not an empty string, so callers must test for
  // it. A quoted type such as 'CLOB' is stored without its quotes.
  EXPECT_EQ(t->columns[6].declaredType, nullptr);
  EXPECT_EQ(t->rootPage, 2);
  EXPECT_EQ(t->refCount, 1);
  EXPECT_FALSE(db_->dbs[0].schema->flags & SCHEMA_EMPTY);
}

TEST_F(SchemaTest, OnlyAscendingIntegerPrimaryKeyIsTheRowid) {
  // rowidColumn is the position of the column that stands for the rowid, or -1 if there is none.
  // In the -1 cases the key needs an index of its own, so indexes is 1. The type must be the word
  // INTEGER in any case: INT does not qualify, nor does a DESC column or a key over two columns.
  struct Case {
    const char *sql;
    int rowidColumn;
    int indexes;
  };
  const Case cases[] = {
      {"CREATE TABLE t(a INTEGER PRIMARY KEY)", 0, 0},
      {"CREATE TABLE t(b, a integer primary key ASC)", 1, 0},
      {"CREATE TABLE t(a INTEGER, b, PRIMARY KEY(a))", 0, 0},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY DESC)", -1, 1},
      {"CREATE TABLE t(a INT PRIMARY KEY)", -1, 1},
      {"CREATE TABLE t(a INTEGER, b, PRIMARY KEY(a, b))", -1, 1},
      {"CREATE TABLE t(a PRIMARY KEY)", -1, 1},
  };
  for (const Case &c : cases) {
    loadOk(c.sql);
    Table *t = table("t");
    ASSERT_NE(t, nullptr) << c.sql;
    EXPECT_EQ(t->rowidColumn, c.rowidColumn) << c.sql;
    EXPECT_EQ(static_cast<int>(indexNames("t").size()), c.indexes) << c.sql;
    EXPECT_TRUE(t->hasPrimaryKey) << c.sql;
    // Each case creates t again, so the table must go before the next turn. The check on
    // kavrel_autoindex_t_1 makes sure that deleting the table also takes its indexes out of the
    // schema's index hash, where they would otherwise point to freed memory.
    kavrel3UnlinkAndDeleteTable(db_, 0, "t");
    EXPECT_EQ(table("t"), nullptr);
    EXPECT_EQ(kavrel3FindIndex(db_, "kavrel_autoindex_t_1", nullptr), nullptr) << c.sql;
  }
}

TEST_F(SchemaTest, ConstraintIndexesMergeAndTakeRootPagesFromTheirRows) {
  loadOk("CREATE TABLE t(x UNIQUE, y, UNIQUE(x))");
  // Both UNIQUE clauses cover x alone, so the second one finds an equal index and adds none.
  EXPECT_EQ(indexNames("t"), std::vector<std::string>{"kavrel_autoindex_t_1"});
  Index *index = kavrel3FindIndex(db_, "kavrel_autoindex_t_1", "main");
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->isAutoIndex);
  EXPECT_EQ(index->rootPage, 0);
  // The constraint index's own row has no SQL, only the root page.
  EXPECT_EQ(load("kavrel_autoindex_t_1", "3", nullptr), 0);
  EXPECT_EQ(index->rootPage, 3);
  // The root page is filled in once: the index already has page 3, so a second row offering 4
  // changes nothing. A row for an index that does not exist is skipped as well and still returns
  // 0.
  EXPECT_EQ(load("kavrel_autoindex_t_1", "4", nullptr), 0);
  EXPECT_EQ(index->rootPage, 3);
  EXPECT_EQ(load("no_such_index", "5", nullptr), 0);
  // A later explicit action fills in an unspecified one.
  loadOk("CREATE TABLE u(x UNIQUE, UNIQUE(x) ON CONFLICT IGNORE)");
  // The first UNIQUE(x) names no conflict action and the second says IGNORE, so the single merged
  // index ends up with IGNORE. Two explicit actions that differ are an error, which
  // StatementsRefuseWithTheirMessages covers.
  ASSERT_EQ(indexNames("u").size(), 1u);
  EXPECT_EQ(table("u")->indexes->onError, CONFLICT_IGNORE);
}

// An index without REPLACE goes to the head of the list; one with REPLACE goes behind those
// without it but ahead of earlier REPLACE ones. Step by step: a gives 1; b gives 2, 1; c gives 2,
// 3, 1; d gives 4, 2, 3, 1.
TEST_F(SchemaTest, ReplaceIndexesComeLast) {
  loadOk("CREATE TABLE t(a UNIQUE ON CONFLICT REPLACE, b UNIQUE, c UNIQUE ON CONFLICT REPLACE, d UNIQUE)");
  EXPECT_EQ(indexNames("t"), (std::vector<std::string>{"kavrel_autoindex_t_4", "kavrel_autoindex_t_2",
                                                       "kavrel_autoindex_t_3", "kavrel_autoindex_t_1"}));
}

TEST_F(SchemaTest, ExplicitIndexesTakeCollationsOrdersAndRowEstimates) {
  loadOk("CREATE TABLE t(a COLLATE nocase UNIQUE, b, c UNIQUE COLLATE rtrim)");
  Table *t = table("t");
  // The newer index, on c, is at the head of the list and the one on a follows it, hence rtrim
  // before nocase in the checks below.
  ASSERT_EQ(indexNames("t").size(), 2u);
  // The UNIQUE written before COLLATE still gets the column's collation.
  EXPECT_STREQ(t->indexes->collationNames[0], "rtrim");
  EXPECT_STREQ(t->indexes->next->collationNames[0], "nocase");
  // Three sources of a collation in one index: b has none and gets BINARY, a passes on the nocase
  // of its column, and the explicit COLLATE on c overrides the column's rtrim.
  ASSERT_EQ(load("i", "7", "CREATE INDEX i ON t(b DESC, a, c COLLATE binary)"), 0) << error_;
  Index *i = kavrel3FindIndex(db_, "I", nullptr);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->rootPage, 7);
  EXPECT_FALSE(i->isAutoIndex);
  EXPECT_EQ(i->onError, CONFLICT_NONE);
  EXPECT_EQ(i->sortOrders[0], 0) << "file format 1 stores DESC ascending";
  EXPECT_STREQ(i->collationNames[0], "BINARY");
  EXPECT_STREQ(i->collationNames[1], "nocase");
  EXPECT_STREQ(i->collationNames[2], "BINARY");
  // Entry 0 is the assumed number of rows in the table; entry n estimates how many rows share the
  // same first n columns. Entries 1 to 4 are 11 - n, so 10, 9, 8, 7, and from the fifth on the
  // value stays at 5. The array has one entry more than the index has columns.
  EXPECT_EQ(std::vector<u32>(i->rowEstimates, i->rowEstimates + 4), (std::vector<u32>{1000000, 10, 9, 8}));
  // The format must be raised before j is loaded, because the sort order is settled when the index
  // is built. Format 4 keeps DESC.
  db_->dbs[0].schema->fileFormat = 4;
  ASSERT_EQ(load("j", "8", "CREATE UNIQUE INDEX j ON t(b DESC, a, c, b, a, c)"), 0) << error_;
  Index *j = kavrel3FindIndex(db_, "j", "main");
  EXPECT_EQ(j->sortOrders[0], 1);
  // Six columns give 10, 9, 8, 7, 5, 5, and then UNIQUE replaces the last entry with 1, since a
  // full key matches at most one row.
  EXPECT_EQ(std::vector<u32>(j->rowEstimates, j->rowEstimates + 7),
            (std::vector<u32>{1000000, 10, 9, 8, 7, 5, 1}));
  EXPECT_EQ(t->indexes, j);
  kavrel3UnlinkAndDeleteIndex(db_, 0, "j");
  EXPECT_EQ(kavrel3FindIndex(db_, "j", nullptr), nullptr);
  EXPECT_EQ(t->indexes, i);
}

TEST_F(SchemaTest, ForeignKeysAreRecordedByTarget) {
  loadOk("CREATE TABLE c(x REFERENCES p(y) ON DELETE CASCADE ON UPDATE SET NULL, z, "
         "FOREIGN KEY(z, x) REFERENCES \"p\"(a, b) DEFERRABLE INITIALLY DEFERRED)");
  loadOk("CREATE TABLE d(w REFERENCES p)");
  Schema *schema = db_->dbs[0].schema;
  // Keys are filed under the name of the table they refer to, so p need not exist. The length 2
  // counts the letter and its terminating zero; a length of 1 would be a different hash key.
  auto *head = static_cast<ForeignKey *>(kavrel3HashFind(&schema->foreignKeysByTarget, "p", 2));
  ASSERT_NE(head, nullptr);
  std::vector<std::string> chain;
  // nextTo links the keys that share a target, newest first: the one of d, then the table-level
  // key of c, then the key on its column x. nextFrom, used below, links the keys of one table.
  for (ForeignKey *k = head; k; k = k->nextTo) chain.emplace_back(k->fromTable->name);
  EXPECT_EQ(chain, (std::vector<std::string>{"d", "c", "c"}));
  ForeignKey *tableKey = table("c")->foreignKeys;
  EXPECT_EQ(tableKey->columnCount, 2);
  // The pairs follow the order written in FOREIGN KEY(z, x), not that of the columns: z is column
  // 1 of c and comes first, and x is paired with b.
  EXPECT_EQ(tableKey->columnMap[0].fromColumn, 1);
  EXPECT_STREQ(tableKey->columnMap[1].targetColumn, "b");
  EXPECT_EQ(tableKey->deferred, 1);
  ForeignKey *columnKey = tableKey->nextFrom;
  EXPECT_EQ(columnKey->onDelete, 9);
  EXPECT_EQ(columnKey->onUpdate, 7);
  // The SQL says nothing about inserts, so 6 is the value an unspecified action gets; the two
  // lines above read back the CASCADE and SET NULL that were written.
  EXPECT_EQ(columnKey->onInsert, 6);
  EXPECT_EQ(columnKey->deferred, 0);
  // REFERENCES p without a column list leaves the target column null, so code that reads the map
  // must expect that.
  EXPECT_EQ(head->columnMap[0].targetColumn, nullptr);
  // Deleting c has to take two keys out of the shared chain and leave the one of d intact. When d
  // goes too, the chain is empty and its hash entry must disappear with it.
  kavrel3UnlinkAndDeleteTable(db_, 0, "c");
  head = static_cast<ForeignKey *>(kavrel3HashFind(&schema->foreignKeysByTarget, "p", 2));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->nextTo, nullptr);
  kavrel3UnlinkAndDeleteTable(db_, 0, "d");
  EXPECT_EQ(kavrel3HashFind(&schema->foreignKeysByTarget, "p", 2), nullptr);
}

TEST_F(SchemaTest, TempObjectsHideMainOnes) {
  loadOk("CREATE TABLE t(a)");
  ASSERT_EQ(load("t", "2", "CREATE TABLE t(b, c)", 1), 0) << error_;
  EXPECT_EQ(table("t")->columnCount, 2);
  EXPECT_EQ(table("t")->schema, db_->dbs[1].schema);
  EXPECT_EQ(kavrel3FindTable(db_, "t", "MAIN")->columnCount, 1);
  EXPECT_EQ(kavrel3FindTable(db_, "t", "aux"), nullptr);
  EXPECT_EQ(kavrel3SchemaToIndex(db_, table("t")->schema), 1);
  // A null schema gives a large negative number and not 0, which would be taken for main.
  EXPECT_EQ(kavrel3SchemaToIndex(db_, nullptr), -1000000);
}

// When a B-tree root moves to another page, the objects in memory must follow. The first call
// matches an index and the second a table; the master table on page 1 matches neither and keeps
// its page.
TEST_F(SchemaTest, RootPagesFollowAMove) {
  loadOk("CREATE TABLE t(a UNIQUE)", "5");
  EXPECT_EQ(load("kavrel_autoindex_t_1", "6", nullptr), 0);
  kavrel3RootPageMoved(&db_->dbs[0], 6, 3);
  EXPECT_EQ(table("t")->indexes->rootPage, 3);
  kavrel3RootPageMoved(&db_->dbs[0], 5, 2);
  EXPECT_EQ(table("t")->rootPage, 2);
  EXPECT_EQ(kavrel3FindTable(db_, "kavrel_master", nullptr)->rootPage, 1);
}

TEST_F(SchemaTest, ResetEmptiesTheSchemaAndLoadingStartsAgain) {
  loadOk("CREATE TABLE t(a UNIQUE)");
  // Setting the flag by hand mimics a connection with schema changes pending, so the check below
  // proves that the reset clears it.
  db_->flags |= KAVREL_InternChanges;
  kavrel3ResetInternalSchema(db_, 0);
  EXPECT_EQ(table("t"), nullptr);
  EXPECT_FALSE(db_->dbs[0].schema->flags & SCHEMA_LOADED);
  EXPECT_FALSE(db_->flags & KAVREL_InternChanges);
  char *error = nullptr;
  EXPECT_EQ(kavrel3Init(db_, &error), KAVREL_OK);
  EXPECT_NE(table("kavrel_master"), nullptr);
  EXPECT_EQ(error, nullptr);
}

// ---- Damaged master rows -----------------------------------------------------------

TEST_F(SchemaTest, DamagedRowsReportTheObject) {
  // The text after "malformed database schema" names the row, or "?" if its name is null. A parser
  // message follows after a dash if the SQL was parsed; the row with a null root page gets none.
  // The last two fields are checked against the callback's return value and error_, while rc_ must
  // be KAVREL_CORRUPT for every row.
  struct Case {
    const char *name;
    const char *root;
    const char *sql;
    int verdict;
    const char *message;
  };
  const Case cases[] = {
      {"x", "2", "CREATE TABLE (", 1, "malformed database schema (x) - near \"(\": syntax error"},
      {"x", nullptr, "CREATE TABLE x(a)", 1, "malformed database schema (x)"},
      {nullptr, "2", nullptr, 0, "malformed database schema (?)"},
      {"y", "2", "CREATE TABLE y(a, A)", 1, "malformed database schema (y) - duplicate column name: A"},
      {"i", "3", "CREATE INDEX i ON nowhere(a)", 1, "malformed database schema (i) - no such table: nowhere"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(load(c.name, c.root, c.sql), c.verdict) << c.message;
    EXPECT_EQ(rc_, KAVREL_CORRUPT) << c.message;
    EXPECT_STREQ(error_, c.message);
  }
}

TEST_F(SchemaTest, UnsupportedFileFormatFailsTheLoad) {
  Btree *bt = db_->dbs[0].btree;
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
  // Meta slot 2 holds the file format, and 5 is above what the load accepts. The change is
  // committed and the schema in memory dropped, so that kavrel3Init has to read the header again.
  ASSERT_EQ(kavrel3BtreeUpdateMeta(bt, 2, 5), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeUpdateMeta(bt, 5, KAVREL_UTF8), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
  kavrel3ResetInternalSchema(db_, 0);
  char *error = nullptr;
  EXPECT_EQ(kavrel3Init(db_, &error), KAVREL_ERROR);
  EXPECT_STREQ(error, "unsupported file format");
  kavrel3_free(error);
  EXPECT_FALSE(db_->dbs[0].schema->flags & SCHEMA_LOADED);
  // Because the failed load left SCHEMA_LOADED clear, compiling a statement tries the load again
  // and reports the same error instead of working on a half-loaded schema.
  EXPECT_EQ(compile("CREATE TABLE t(a)"), "unsupported file format");
}

TEST_F(SchemaTest, CookieChangeInvalidatesTheSchema) {
  EXPECT_TRUE(kavrel3SchemaIsValid(db_));
  Btree *bt = db_->dbs[0].btree;
  ASSERT_EQ(kavrel3BtreeBeginTrans(bt, 1), KAVREL_OK);
  // The cookie in slot 1 is changed in the file alone, while the loaded schema keeps its old
  // value. The mismatch is what kavrel3SchemaIsValid detects.
  ASSERT_EQ(kavrel3BtreeUpdateMeta(bt, 1, 7), KAVREL_OK);
  ASSERT_EQ(kavrel3BtreeCommit(bt), KAVREL_OK);
  EXPECT_FALSE(kavrel3SchemaIsValid(db_));
}

// ---- Statements refused while compiling ------------------------------------------

TEST_F(SchemaTest, StatementsRefuseWithTheirMessages) {
  // The cases below need one object of each kind: table t with an automatic index on b, view v and
  // index i.
  loadOk("CREATE TABLE t(a, b UNIQUE)");
  loadOk("CREATE VIEW v AS SELECT 1");
  ASSERT_EQ(load("i", "4", "CREATE INDEX i ON t(a)"), 0) << error_;
  struct Case {
    const char *sql;
    const char *message;
  };
  const Case cases[] = {
      {"CREATE TABLE u(a PRIMARY KEY AUTOINCREMENT)", "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE u(a INTEGER PRIMARY KEY DESC AUTOINCREMENT)",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE u(x UNIQUE ON CONFLICT IGNORE, UNIQUE(x) ON CONFLICT REPLACE)",
       "conflicting ON CONFLICT clauses specified"},
      {"CREATE TABLE t(a)", "table t already exists"},
      {"CREATE TABLE main.T(a)", "table T already exists"},
      {"CREATE TABLE i(a)", "there is already an index named i"},
      {"CREATE INDEX i ON t(b)", "index i already exists"},
      {"CREATE INDEX t ON t(b)", "there is already a table named t"},
      {"CREATE TABLE u(a, b, A)", "duplicate column name: A"},
      {"CREATE TABLE u(a PRIMARY KEY, b PRIMARY KEY)", "table \"u\" has more than one primary key"},
      {"CREATE TABLE u(a PRIMARY KEY, PRIMARY KEY(a))", "table \"u\" has more than one primary key"},
      {"CREATE TABLE kavrel_x(a)", "object name reserved for internal use: kavrel_x"},
      {"CREATE INDEX KAVREL_i ON t(a)", "object name reserved for internal use: KAVREL_i"},
      {"CREATE TABLE nowhere.u(a)", "unknown database nowhere"},
      {"DROP TABLE kavrel_master", "table kavrel_master may not be dropped"},
      {"DROP TABLE v", "use DROP VIEW to delete view v"},
      {"DROP VIEW t", "use DROP TABLE to delete table t"},
      {"DROP TABLE u", "no such table: u"},
      {"DROP VIEW main.u", "no such view: main.u"},
      {"DROP INDEX kavrel_autoindex_t_1",
       "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped"},
      {"DROP INDEX main.j", "no such index: main.j"},
      {"CREATE INDEX j ON t(z)", "table t has no column named z"},
      {"CREATE INDEX j ON v(a)", "views may not be indexed"},
      {"CREATE INDEX j ON kavrel_master(name)", "table kavrel_master may not be indexed"},
      {"CREATE INDEX j ON u(a)", "no such table: u"},
      {"CREATE INDEX j ON t(a COLLATE klingon)", "no such collation sequence: klingon"},
      {"CREATE TABLE u(a COLLATE klingon)", "no such collation sequence: klingon"},
      {"CREATE VIEW w AS SELECT ?", "parameters are not allowed in views"},
      {"CREATE VIEW w AS SELECT :x, 1", "parameters are not allowed in views"},
      {"CREATE TABLE u(a DEFAULT (b))", "default value of column [a] is not constant"},
      {"CREATE TABLE u(a, b DEFAULT (1 + (SELECT 2)))", "default value of column [b] is not constant"},
      {"REINDEX nowhere", "unable to identify the object to be reindexed"},
      {"REINDEX main.nocase", "unable to identify the object to be reindexed"},
      {"CREATE TABLE u(x REFERENCES p(a, b))", "foreign key on x should reference only one column of table p"},
      {"CREATE TABLE u(x, y, FOREIGN KEY(x, y) REFERENCES p(a))",
       "number of columns in foreign key does not match the number of columns in the referenced table"},
      {"CREATE TABLE u(x, FOREIGN KEY(q) REFERENCES p)", "unknown column \"q\" in foreign key definition"},
  };
  // Many cases create u, yet DROP TABLE u still reports no such table, because a refused statement
  // leaves nothing behind. Names in messages keep the spelling of the statement: main.T clashes
  // with t but is reported as T.
  for (const Case &c : cases) EXPECT_EQ(compile(c.sql), c.message) << c.sql;
}

TEST_F(SchemaTest, TooManyColumns) {
  kavrel3_limit(db_, KAVREL_LIMIT_COLUMN, 3);
  EXPECT_EQ(compile("CREATE TABLE u(a, b, c, d)"), "too many columns on u");
}

TEST_F(SchemaTest, TempTablesMayOnlyBeQualifiedWithMainOrTemp) {
  // An attached file, made the way ATTACH will.
  auto *dbs = static_cast<DbEntry *>(kavrel3MallocZero(3 * sizeof(DbEntry)));
  ASSERT_NE(dbs, nullptr);
  // The first two entries are carried over as they are, so main and temp keep their B-trees and
  // schemas. The third starts as zeros from the allocation and is filled in before dbCount makes
  // it visible.
  std::memcpy(dbs, db_->dbs, 2 * sizeof(DbEntry));
  dbs[2].name = kavrel3StrDup("aux");
  ASSERT_EQ(kavrel3BtreeFactory(db_, nullptr, 0, 100, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, &dbs[2].btree),
            KAVREL_OK);
  dbs[2].schema = kavrel3SchemaGet(db_, dbs[2].btree);
  db_->dbs = dbs;
  db_->dbCount = 3;
  EXPECT_EQ(compile("CREATE TEMP TABLE aux.t(a)"), "temporary table name must be unqualified");
  // Loading aux registers its master table under aux only.
  char *error = nullptr;
  EXPECT_EQ(kavrel3Init(db_, &error), KAVREL_OK);
  kavrel3_free(error);
  EXPECT_NE(kavrel3FindTable(db_, "kavrel_master", "aux"), nullptr);
  ASSERT_EQ(load("t", "2", "CREATE TABLE t(a)", 2), 0) << error_;
  EXPECT_EQ(compile("CREATE TABLE aux.t(a)"), "table t already exists");
  // Neither temp nor main has a t, so the unqualified lookup goes on to aux. The next line
  // confirms that naming main does not fall through in the same way.
  EXPECT_EQ(kavrel3FindTable(db_, "t", nullptr)->schema, dbs[2].schema);
  EXPECT_EQ(kavrel3FindTable(db_, "t", "main"), nullptr);
}

TEST_F(SchemaTest, ReservedNamesLoadAndPassWithWritableSchema) {
  loadOk("CREATE TABLE kavrel_sequence(name, seq)");
  // The schema caches a pointer to the sequence table. It is set when the table is loaded and must
  // be cleared when the table is deleted, or it would point to freed memory.
  EXPECT_EQ(db_->dbs[0].schema->sequenceTable, table("kavrel_sequence"));
  EXPECT_EQ(compile("DROP TABLE kavrel_sequence"), "table kavrel_sequence may not be dropped");
  db_->flags |= KAVREL_WriteSchema;
  // The statement now passes the name check but may still stop later for another reason, so the
  // test rules out just the one message.
  EXPECT_NE(compile("CREATE TABLE kavrel_x(a)"), "object name reserved for internal use: kavrel_x");
  kavrel3UnlinkAndDeleteTable(db_, 0, "kavrel_sequence");
  EXPECT_EQ(db_->dbs[0].schema->sequenceTable, nullptr);
  // A failed replay leaves no sequence table behind.
  EXPECT_EQ(load("kavrel_sequence", "3", "CREATE TABLE kavrel_sequence(name, NAME)"), 1);
  EXPECT_EQ(db_->dbs[0].schema->sequenceTable, nullptr);
}

TEST_F(SchemaTest, IfExistsAndIfNotExistsDoNothingQuietly) {
  loadOk("CREATE TABLE t(a)");
  ASSERT_EQ(load("i", "3", "CREATE INDEX i ON t(a)"), 0) << error_;
  // IF NOT EXISTS looks at the name alone: t exists with column a, and asking for t(b) is still no
  // error. The result code is checked as well, because an empty message by itself would not show
  // that the compile finished.
  const char *const quiet[] = {"CREATE TABLE IF NOT EXISTS t(b)", "CREATE INDEX IF NOT EXISTS i ON t(a)",
                               "DROP TABLE IF EXISTS u", "DROP VIEW IF EXISTS main.u", "DROP INDEX IF EXISTS j"};
  for (const char *sql : quiet) {
    EXPECT_EQ(compile(sql), "") << sql;
    EXPECT_EQ(parse_.resultCode, KAVREL_DONE) << sql;
  }
}

// Statements whose programs need the nested INSERT, UPDATE and DELETE stop
// at the first of them; those that need none compile whole.
TEST_F(SchemaTest, StatementsReachTheNestedWrites) {
  loadOk("CREATE TABLE t(a, b)");
  ASSERT_EQ(load("i", "3", "CREATE INDEX i ON t(b)"), 0) << error_;
  struct Case {
    const char *sql;
    const char *message;
  };
  // The message shows which write comes first. A plain CREATE TABLE fills in its own master row
  // with an UPDATE, but a UNIQUE constraint makes the index insert its row before that. The DROP
  // cases are compiled and not run, so t and i are still there for the REINDEX cases.
  const Case cases[] = {
      {"CREATE TABLE u(a INTEGER PRIMARY KEY, b)", "UPDATE is not supported yet"},
      {"CREATE TABLE u(a, b UNIQUE)", "INSERT is not supported yet"},
      {"CREATE TEMP TABLE IF NOT EXISTS u(a)", "UPDATE is not supported yet"},
      {"CREATE INDEX j ON t(a)", "INSERT is not supported yet"},
      {"DROP TABLE t", "DELETE is not supported yet"},
      {"DROP INDEX i", "DELETE is not supported yet"},
      {"CREATE TABLE u AS SELECT 1", "CREATE TABLE is not supported yet"},
      {"CREATE VIEW w AS SELECT 1", "CREATE VIEW is not supported yet"},
      {"REINDEX", ""},
      {"REINDEX t", ""},
      {"REINDEX main.i", ""},
      {"REINDEX binary", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(compile(c.sql), c.message) << c.sql;
  EXPECT_NE(db_->dbs[1].btree, nullptr) << "CREATE TEMP TABLE opens the temp database";
}

// ---- What the programs write into the master table --------------------------------

std::vector<std::string> *gNested = nullptr;

// Records the SQL that a statement generates for the master table. The hook is a lambda without
// captures, so it reaches nested_ through the global gNested, which SetUp() points at the running
// fixture.
class NestedSqlTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    gNested = &nested_;
    kavrel3NestedParseTestHook = [](Parse *, const char *sql) { gNested->emplace_back(sql); };
  }
  void TearDown() override {
    // The hook is removed before gNested is cleared, since it uses that pointer without a check,
    // and both are gone before the base class cleans up.
    kavrel3NestedParseTestHook = nullptr;
    gNested = nullptr;
    SchemaTest::TearDown();
  }
  // The generated statements of sql, outermost first.
  std::vector<std::string> nested(const char *sql) {
    nested_.clear();
    // The message is dropped on purpose: these statements may stop at a write that is not
    // supported, and what counts is the text the hook has received.
    compile(sql);
    return nested_;
  }
  std::vector<std::string> nested_;
};

TEST_F(NestedSqlTest, StoredTextsLeaveOutQualifiersAndTrailingSpace) {
  loadOk("CREATE TABLE t(a, b)");
  struct Case {
    const char *sql;
    const char *stored;  // the first generated statement
  };
  // The stored text is rebuilt from CREATE plus the part starting at the object's name, so TEMP,
  // IF NOT EXISTS, the database name and a trailing semicolon disappear. Quotes are doubled for
  // the SQL literal: b 'x' becomes b ''x''. The #n are registers that supply the rowid and root
  // page when the program runs. An automatic index stores NULL, the kind of row that load()
  // replays with a null sql.
  const Case cases[] = {
      {"CREATE TEMP TABLE IF NOT EXISTS u(a)",
       "UPDATE 'temp'.kavrel_temp_master SET type='table', name='u', tbl_name='u', rootpage=#2, "
       "sql='CREATE TABLE u(a)' WHERE rowid=#1"},
      {"CREATE TABLE main.\"it's\"(a INTEGER PRIMARY KEY, b 'x') ;",
       "UPDATE 'main'.kavrel_master SET type='table', name='it''s', tbl_name='it''s', rootpage=#2, "
       "sql='CREATE TABLE \"it''s\"(a INTEGER PRIMARY KEY, b ''x'')' WHERE rowid=#1"},
      {"CREATE VIEW v AS SELECT a FROM t ;  \n",
       "UPDATE 'main'.kavrel_master SET type='view', name='v', tbl_name='v', rootpage=#2, "
       "sql='CREATE VIEW v AS SELECT a FROM t' WHERE rowid=#1"},
      {"CREATE TEMP VIEW IF NOT EXISTS w AS SELECT 1",
       "UPDATE 'temp'.kavrel_temp_master SET type='view', name='w', tbl_name='w', rootpage=#2, "
       "sql='CREATE VIEW w AS SELECT 1' WHERE rowid=#1"},
      {"CREATE INDEX i ON t(a)", "INSERT INTO 'main'.kavrel_master VALUES('index','i','t',#1,'CREATE INDEX i ON t(a)');"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS main.j ON t(b DESC, a)",
       "INSERT INTO 'main'.kavrel_master VALUES('index','j','t',#1,'CREATE UNIQUE INDEX j ON t(b DESC, a)');"},
      {"CREATE TABLE u(a, b UNIQUE)",
       "INSERT INTO 'main'.kavrel_master VALUES('index','kavrel_autoindex_u_1','u',#4,NULL);"},
  };
  for (const Case &c : cases) {
    const std::vector<std::string> got = nested(c.sql);
    ASSERT_FALSE(got.empty()) << c.sql;
    EXPECT_EQ(got[0], c.stored) << c.sql;
  }
  const std::vector<std::string> sequence = nested("CREATE TABLE s(a INTEGER PRIMARY KEY AUTOINCREMENT)");
  // AUTOINCREMENT needs kavrel_sequence, which this schema does not have yet, so its CREATE is
  // generated between two other statements.
  ASSERT_EQ(sequence.size(), 3u);
  EXPECT_EQ(sequence[1], "CREATE TABLE 'main'.kavrel_sequence(name,seq)");
}

TEST_F(NestedSqlTest, DropDestroysRootPagesFromTheLargestDown) {
  loadOk("CREATE TABLE t(a UNIQUE, b)", "3");
  ASSERT_EQ(load("kavrel_autoindex_t_1", "7", nullptr), 0);
  ASSERT_EQ(load("i", "5", "CREATE INDEX i ON t(b)"), 0) << error_;
  ASSERT_EQ(load("j", "9", "CREATE INDEX j ON t(a, b)"), 0) << error_;
  // The roots are 3, 7, 5 and 9 and are destroyed as 9, 7, 5, 3. Destroying a B-tree can move the
  // last root page into the gap, and going downwards keeps pages still waiting to be destroyed
  // from being moved. Each UPDATE then repoints the row of a page that did move; its register is
  // zero if none did.
  EXPECT_EQ(nested("DROP TABLE t"),
            (std::vector<std::string>{
                "DELETE FROM 'main'.kavrel_master WHERE tbl_name='t' and type!='trigger'",
                "UPDATE 'main'.kavrel_master SET rootpage=9 WHERE #1 AND rootpage=#1",
                "UPDATE 'main'.kavrel_master SET rootpage=7 WHERE #2 AND rootpage=#2",
                "UPDATE 'main'.kavrel_master SET rootpage=5 WHERE #3 AND rootpage=#3",
                "UPDATE 'main'.kavrel_master SET rootpage=3 WHERE #4 AND rootpage=#4",
            }));
  EXPECT_EQ(nested("DROP INDEX main.i"),
            (std::vector<std::string>{
                "DELETE FROM 'main'.kavrel_master WHERE name='i'",
                "UPDATE 'main'.kavrel_master SET rootpage=5 WHERE #2 AND rootpage=#2",
            }));
  // Once kavrel_stat1 exists, dropping an object must also delete its statistics, by idx for an
  // index and by tbl for a table or view.
  loadOk("CREATE TABLE kavrel_stat1(tbl, idx, stat)", "11");
  const std::vector<std::string> withStats = nested("DROP INDEX i");
  ASSERT_GE(withStats.size(), 2u);
  EXPECT_EQ(withStats[1], "DELETE FROM 'main'.kavrel_stat1 WHERE idx='i'");
  // A view has no B-tree to destroy.
  loadOk("CREATE VIEW v AS SELECT 1");
  EXPECT_EQ(nested("DROP VIEW v"),
            (std::vector<std::string>{"DELETE FROM 'main'.kavrel_master WHERE tbl_name='v' and type!='trigger'",
                                      "DELETE FROM 'main'.kavrel_stat1 WHERE tbl='v'"}));
}

// ---- The CREATE text of CREATE TABLE ... AS SELECT --------------------------------

TEST_F(SchemaTest, CreateTableTextQuotesWhatWouldNotReadBack) {
  struct Case {
    const char *sql;
    const char *text;
  };
  // A name is quoted if it holds a space, is a keyword or starts with a digit, and x_1 stays bare.
  // A type is quoted if it would not parse as one, such as a)b with its stray parenthesis. Short
  // column lists stay on one line; the longer last one gets a line per column.
  const Case cases[] = {
      {"CREATE TABLE t(\"a b\", \"order\", x_1)", "CREATE TABLE t(\"a b\",\"order\",x_1)"},
      {"CREATE TABLE t(x 'a)b')", "CREATE TABLE t(x 'a)b')"},
      {"CREATE TABLE t(x 'it''s', \"q\"\"\" INT)", "CREATE TABLE t(x 'it''s',\"q\"\"\" INT)"},
      {"CREATE TABLE t(a VARCHAR(10), b DECIMAL(10, -2), \"1x\")", "CREATE TABLE t(a VARCHAR(10),b DECIMAL(10, -2),\"1x\")"},
      {"CREATE TABLE \"select\"(aaaaaaaaaa INTEGER, bbbbbbbbbb TEXT, cccccccccc)",
       "CREATE TABLE \"select\"(\n  aaaaaaaaaa INTEGER,\n  bbbbbbbbbb TEXT,\n  cccccccccc\n)"},
  };
  for (const Case &c : cases) {
    loadOk(c.sql);
    Table *t = nullptr;
    // Finds the one table that is not read-only, whatever the case named it. This works because
    // each turn deletes its table before the next one loads.
    for (HashElem *e = kavrel3HashFirst(&db_->dbs[0].schema->tables); e; e = kavrel3HashNext(e)) {
      auto *candidate = static_cast<Table *>(kavrel3HashData(e));
      if (!candidate->readOnly) t = candidate;
    }
    ASSERT_NE(t, nullptr) << c.sql;
    char *text = kavrel3CreateTableText(db_, t, 0);
    EXPECT_STREQ(text, c.text);
    // The text loads again into the same columns and types.
    std::vector<std::string> types;
    for (int i = 0; i < t->columnCount; i++) types.emplace_back(t->columns[i].declaredType ? t->columns[i].declaredType : "");
    // The name and the types are copied because t is freed by the next call, while both are needed
    // to check the table built from text.
    const std::string name = t->name;
    kavrel3UnlinkAndDeleteTable(db_, 0, name.c_str());
    ASSERT_EQ(load("x", "2", text), 0) << text << ": " << (error_ ? error_ : "");
    Table *again = table(name.c_str());
    ASSERT_NE(again, nullptr);
    for (int i = 0; i < again->columnCount; i++) {
      EXPECT_EQ(again->columns[i].declaredType ? again->columns[i].declaredType : "", types[i]) << text;
    }
    kavrel3UnlinkAndDeleteTable(db_, 0, name.c_str());
    kavrel3_free(text);
  }
  loadOk("CREATE TABLE t(a)");
  // The last argument selects the TEMP form; the loop above passes 0.
  char *temp = kavrel3CreateTableText(db_, table("t"), 1);
  EXPECT_STREQ(temp, "CREATE TEMP TABLE t(a)");
  kavrel3_free(temp);
}

// ---- Out of memory ---------------------------------------------------------------

TEST(SchemaOom, LoadingAndCompilingFreeEverything) {
  // The function must clean up on its own and return the final code, so an allocation that fails
  // at any step shows up as a leak or a wrong result.
  kavrelRunWithOom([] {
    kavrel3 *db = nullptr;
    int rc = kavrel3_open(":memory:", &db);
    if (rc != KAVREL_OK) return rc;
    char *error = nullptr;
    rc = kavrel3Init(db, &error);
    const char *const rows[] = {
        "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE COLLATE nocase, c DEFAULT 'x' REFERENCES p(y), "
        "UNIQUE(c, b) ON CONFLICT REPLACE, CHECK(c > 0))",
        "CREATE INDEX i ON t(c DESC, b)",
        "CREATE VIEW v AS SELECT a, b FROM t WHERE c > 1",
    };
    for (const char *sql : rows) {
      // Stops at the first failure, so error is not overwritten by a later row and one
      // kavrel3_free at the end is enough.
      if (rc != KAVREL_OK) break;
      InitData data{db, 0, &error, KAVREL_OK};
      char *argv[3] = {const_cast<char *>("x"), const_cast<char *>("2"), const_cast<char *>(sql)};
      db->busy = 1;
      kavrel3InitCallback(&data, 3, argv, nullptr);
      db->busy = 0;
      rc = data.rc;
    }
    const char *const statements[] = {
        "CREATE TABLE u(a UNIQUE, b PRIMARY KEY, FOREIGN KEY(a) REFERENCES t)",
        "CREATE UNIQUE INDEX j ON t(b, c COLLATE rtrim)",
        "DROP TABLE t",
        "DROP INDEX i",
        "REINDEX t",
        "CREATE VIEW w AS SELECT 1",
    };
    for (const char *sql : statements) {
      if (rc != KAVREL_OK) break;
      Parse parse{};
      parse.connection = db;
      char *message = nullptr;
      kavrel3RunParser(&parse, sql, &message);
      kavrel3_free(message);
      // Ordinary messages do not count as failures here, since several of these statements stop at
      // an unsupported write. What matters is whether an allocation failed.
      if (db->mallocFailed) rc = KAVREL_NOMEM;
      releaseParse(&parse);
    }
    // The flag has to be turned into the result before it is cleared, or the failure would be
    // lost.
    if (db->mallocFailed) rc = KAVREL_NOMEM;
    db->mallocFailed = 0;
    kavrel3_free(error);
    kavrel3_close(db);
    return rc;
  });
}

}  // namespace

namespace {

TEST(SchemaEncoding, Utf16OpenGivesANewFileUtf16) {
  kavrel3 *db = nullptr;
  ASSERT_EQ(kavrel3_open16(u":memory:", &db), KAVREL_OK);
  char *error = nullptr;
  // The encoding is read after kavrel3Init, once the schema of the new database is set up. The
  // name passed to kavrel3_open16 is UTF-16, and the database takes that encoding instead of
  // UTF-8.
  EXPECT_EQ(kavrel3Init(db, &error), KAVREL_OK);
  EXPECT_EQ(db->dbs[0].schema->textEncoding, KAVREL_UTF16LE);
  kavrel3_free(error);
  EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
}

}  // namespace
