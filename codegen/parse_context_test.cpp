// The compilation context: error reporting, the end of a statement with its
// verification block (pinned through the EXPLAIN listing), nested parses,
// table locks, write intent and the temporary-register pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/codegen_testutil.h"
#include "codegen/parse_context.h"
#include "codegen/schema.h"
#include "main/conn.h"
#include "parse/parser.h"
#include "tests/support/oom_harness.h"
#include "vdbe/vdbe.h"
#include "vdbe/vdbe_int.h"

namespace {

class Context : public ParseTest {
 protected:
  void SetUp() override {
    ParseTest::SetUp();
    for (int i = 0; i < 2; i++) ownSchemas_[i] = db_->dbs[i].schema;
  }
  void TearDown() override {
    // The schema records a test installs are its own; the connection closes
    // with the ones it opened with.
    for (int i = 0; i < 2; i++) db_->dbs[i].schema = ownSchemas_[i];
    ParseTest::TearDown();
  }

  // Opens the temp database the way the schema layer will on first use.
  void openTemp() {
    ASSERT_EQ(kavrel3BtreeFactory(db_, nullptr, 0, 100,
                                  KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE | KAVREL_OPEN_TEMP_DB,
                                  &db_->dbs[1].btree),
              KAVREL_OK);
  }

  // The EXPLAIN listing of the finished program, one "addr opcode p1 p2 p3
  // p4" line per instruction; the program is finalized.
  std::vector<std::string> listing() {
    Vdbe *v = parse_.program;
    std::vector<std::string> rows;
    v->pc = 0;
    db_->activeStatementCount++;
    while (kavrel3VdbeList(v) == KAVREL_ROW) {
      std::string row;
      for (int i = 0; i < 6; i++) {
        const unsigned char *z = kavrel3_value_text(&v->resultRow[i]);
        if (i > 0) row += ' ';
        row += z ? reinterpret_cast<const char *>(z) : "";
      }
      rows.push_back(row);
    }
    kavrel3VdbeFinalize(v);
    parse_.program = nullptr;
    return rows;
  }

  Schema main_{}, temp_{};
  Schema *ownSchemas_[2] = {};
};

TEST_F(Context, ErrorsCountAndTheLastMessageWins) {
  kavrel3ErrorMsg(&parse_, "first %d", 1);
  parse_.resultCode = KAVREL_CONSTRAINT;
  kavrel3ErrorMsg(&parse_, "second %s", "two");
  EXPECT_EQ(parse_.errorCount, 2);
  EXPECT_EQ(message(parse_), "second two");
  EXPECT_EQ(parse_.resultCode, KAVREL_CONSTRAINT);  // only a code of 0 is replaced
  kavrel3ErrorClear(&parse_);
  EXPECT_EQ(parse_.errorCount, 0);
  EXPECT_EQ(parse_.errorMessage, nullptr);
}

TEST_F(Context, ProgramStartsWithTrace) {
  EXPECT_EQ(parse_.program, nullptr);
  Vdbe *v = kavrel3GetVdbe(&parse_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(kavrel3GetVdbe(&parse_), v);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(v), 1);
  EXPECT_EQ(kavrel3VdbeGetOp(v, 0)->opcode, OP_Trace);
}

TEST_F(Context, FinishCodingAppendsTheVerificationBlock) {
  openTemp();
  main_.schemaCookie = 7;
  temp_.schemaCookie = 3;
  db_->dbs[0].schema = &main_;
  db_->dbs[1].schema = &temp_;
  const char *sql = "UPDATE t SET a=1; SELECT 2";
  kavrel3BeginParse(&parse_, 1);
  parse_.sqlText = sql;
  parse_.tailText = sql + 17;
  kavrel3CodeVerifySchema(&parse_, 0);
  kavrel3CodeVerifySchema(&parse_, 1);
  kavrel3CodeVerifySchema(&parse_, 0);  // once per database
  kavrel3BeginWriteOperation(&parse_, 0, 0);
  kavrel3TableLock(&parse_, 0, 5, 0, "t");
  kavrel3TableLock(&parse_, 0, 5, 1, "t");
  kavrel3VdbeAddOp2(parse_.program, OP_Integer, 1, 1);
  parse_.registerCount = 1;
  kavrel3FinishCoding(&parse_);
  EXPECT_EQ(parse_.resultCode, KAVREL_DONE);
  EXPECT_EQ(parse_.registerCount, 0);
  EXPECT_EQ(parse_.verifyMask, 0u);
  EXPECT_EQ(parse_.verifyJumpAddr, 0);
  // The temp database is open, so writing main writes it too.
  const std::vector<std::string> want = {
      "0 Trace 0 0 0 UPDATE t SET a=1;",
      "1 Goto 0 4 0 ",
      "2 Integer 1 1 0 ",
      "3 Halt 0 0 0 ",
      "4 Transaction 0 1 0 ",
      "5 VerifyCookie 0 7 0 ",
      "6 Transaction 1 1 0 ",
      "7 VerifyCookie 1 3 0 ",
      "8 TableLock 0 5 1 t",
      "9 Goto 0 2 0 ",
  };
  EXPECT_EQ(listing(), want);
}

TEST_F(Context, ReadOnlyStatementAndSchemaLoading) {
  kavrel3BeginParse(&parse_, 1);
  kavrel3CodeVerifySchema(&parse_, 0);
  db_->busy = 1;  // loading the schema: the statement text is not attached
  parse_.sqlText = "x";
  parse_.tailText = parse_.sqlText + 1;
  kavrel3FinishCoding(&parse_);
  db_->busy = 0;
  EXPECT_EQ(parse_.resultCode, KAVREL_DONE);
  const std::vector<std::string> want = {
      "0 Trace 0 0 0 ", "1 Goto 0 3 0 ", "2 Halt 0 0 0 ", "3 Transaction 0 0 0 ", "4 VerifyCookie 0 0 0 ",
      "5 Goto 0 2 0 ",
  };
  EXPECT_EQ(listing(), want);
}

TEST_F(Context, FinishCodingAfterAnErrorOrWithoutAProgram) {
  // An error: no Halt, no ready program, the error's code stays.
  kavrel3CodeVerifySchema(&parse_, 0);
  kavrel3ErrorMsg(&parse_, "no such table: t");
  kavrel3FinishCoding(&parse_);
  EXPECT_EQ(parse_.resultCode, KAVREL_ERROR);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(parse_.program), 2);

  // No program at all: an error code, and the counters start over anyway.
  resetParse();
  parse_.cursorCount = 2;
  parse_.registerCount = 9;
  parse_.variableCount = 3;
  parse_.verifyMask = 1;
  parse_.verifyJumpAddr = 2;
  kavrel3FinishCoding(&parse_);
  EXPECT_EQ(parse_.resultCode, KAVREL_ERROR);
  EXPECT_EQ(parse_.program, nullptr);
  EXPECT_EQ(parse_.cursorCount + parse_.registerCount + parse_.variableCount + parse_.verifyJumpAddr, 0);
  EXPECT_EQ(parse_.verifyMask, 0u);

  // A nested parse leaves the program to the outer statement.
  resetParse();
  kavrel3GetVdbe(&parse_);
  parse_.nestingDepth = 1;
  kavrel3FinishCoding(&parse_);
  EXPECT_EQ(parse_.resultCode, KAVREL_OK);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(parse_.program), 1);
}

TEST_F(Context, AfterAReportedErrorThereIsNoProgram) {
  ASSERT_NE(kavrel3GetVdbe(&parse_), nullptr);
  char *msg = nullptr;
  EXPECT_GT(kavrel3RunParser(&parse_, "SELECT ?0", &msg), 0);
  EXPECT_STREQ(msg, "variable number must be between ?1 and ?999");
  EXPECT_EQ(parse_.program, nullptr);
  EXPECT_EQ(parse_.resultCode, KAVREL_ERROR);
  kavrel3_free(msg);
}

// Left-deep chains do not grow the parser's stack, so the text decides how
// long they get; both must end in an error and free without deep recursion.
TEST_F(Context, LongChainsThroughTheParserEndInAnError) {
  std::string sum = "SELECT 1";
  for (int i = 0; i < 1000000; i++) sum += "+1";
  char *msg = nullptr;
  EXPECT_GT(kavrel3RunParser(&parse_, sum.c_str(), &msg), 0);
  EXPECT_STREQ(msg, "Expression tree is too large (maximum depth 1000)");
  kavrel3_free(msg);

  resetParse();
  std::string compound = "SELECT 1";
  for (int i = 0; i < 100000; i++) compound += " UNION SELECT 1";
  msg = nullptr;
  EXPECT_GT(kavrel3RunParser(&parse_, compound.c_str(), &msg), 0);
  EXPECT_NE(msg, nullptr);
  EXPECT_EQ(parse_.resultCode, KAVREL_ERROR);
  kavrel3_free(msg);
}

TEST_F(Context, PendingStatementIsReportedAtTheEnd) {
  kavrel3GetVdbe(&parse_);
  parse_.pendingStatement = "CREATE TRIGGER";
  parse_.registerCount = 4;
  kavrel3FinishCoding(&parse_);
  EXPECT_EQ(message(parse_), "CREATE TRIGGER is not supported yet");
  EXPECT_EQ(parse_.resultCode, KAVREL_ERROR);
  EXPECT_EQ(parse_.registerCount, 0);
}

TEST_F(Context, NestedParseRestoresThePerParseTail) {
  kavrel3GetVdbe(&parse_);
  parse_.variableCount = 7;
  parse_.explainMode = 1;
  parse_.sqlText = "outer";
  parse_.outerHeight = 12;
  // Generated SQL lands in the same program; the outer statement is not ended.
  const int before = kavrel3VdbeCurrentAddr(parse_.program);
  kavrel3NestedParse(&parse_, "%s", "BEGIN");
  EXPECT_EQ(parse_.errorCount, 0) << message(parse_);
  EXPECT_GT(kavrel3VdbeCurrentAddr(parse_.program), before);
  EXPECT_EQ(parse_.resultCode, KAVREL_OK);
  EXPECT_EQ(parse_.variableCount, 7);
  EXPECT_STREQ(parse_.sqlText, "outer");
  // Bad generated SQL: its error is the statement's error.
  kavrel3NestedParse(&parse_, "SELECT %s FROM", "#1");
  EXPECT_GT(parse_.errorCount, 0);
  EXPECT_EQ(message(parse_), "near \"FROM\": syntax error");
  EXPECT_EQ(parse_.resultCode, KAVREL_ERROR);
  EXPECT_EQ(parse_.nestingDepth, 0);
  EXPECT_EQ(parse_.variableCount, 7);
  EXPECT_EQ(parse_.explainMode, 1);
  EXPECT_STREQ(parse_.sqlText, "outer");
  EXPECT_EQ(parse_.outerHeight, 12);
  EXPECT_EQ(parse_.namedVars, nullptr);

  // After an error nothing more is compiled.
  const int errors = parse_.errorCount;
  const int end = kavrel3VdbeCurrentAddr(parse_.program);
  kavrel3NestedParse(&parse_, "COMMIT");
  EXPECT_EQ(parse_.errorCount, errors);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(parse_.program), end);
}

TEST_F(Context, WriteIntentAndStatementJournal) {
  kavrel3BeginWriteOperation(&parse_, 1, 0);
  EXPECT_EQ(parse_.writeMask, 1u);
  EXPECT_EQ(parse_.verifyMask, 1u);
  VdbeOp *last = kavrel3VdbeGetOp(parse_.program, kavrel3VdbeCurrentAddr(parse_.program) - 1);
  EXPECT_EQ(last->opcode, OP_Statement);
  EXPECT_EQ(last->p1, 0);

  // Nested: no statement journal of its own. Temp not open: main alone.
  resetParse();
  parse_.nestingDepth = 1;
  kavrel3BeginWriteOperation(&parse_, 1, 0);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(parse_.program), 2);  // Trace, Goto
  EXPECT_EQ(parse_.writeMask, 1u);

  // Only the opening jump for a negative database.
  resetParse();
  kavrel3CodeVerifySchema(&parse_, -1);
  EXPECT_EQ(parse_.verifyJumpAddr, 2);
  EXPECT_EQ(parse_.verifyMask, 0u);
}

TEST_F(Context, TableLocksMergePerTable) {
  kavrel3TableLock(&parse_, 0, 2, 0, "a");
  kavrel3TableLock(&parse_, 0, 3, 0, "b");
  kavrel3TableLock(&parse_, 1, 2, 1, "c");
  kavrel3TableLock(&parse_, 0, 2, 1, "a");
  kavrel3TableLock(&parse_, 0, 2, 0, "a");  // a read does not weaken a write
  kavrel3TableLock(&parse_, -1, 2, 1, "x");
  ASSERT_EQ(parse_.tableLockCount, 3);
  EXPECT_EQ(parse_.tableLocks[0].exclusive, 1);
  EXPECT_EQ(parse_.tableLocks[1].exclusive, 0);
  EXPECT_EQ(parse_.tableLocks[2].database, 1);
}

TEST_F(Context, OutOfMemoryWhileCodingDropsLocksAndFreesAll) {
  kavrelRunWithOom([&] {
    db_->mallocFailed = 0;
    resetParse();
    kavrel3BeginWriteOperation(&parse_, 1, 0);
    for (int i = 0; i < 4; i++) kavrel3TableLock(&parse_, 0, i + 2, 0, "t");
    // A lock that cannot be recorded drops all of them.
    if (db_->mallocFailed) {
      EXPECT_EQ(parse_.tableLockCount, 0);
    }
    kavrel3ErrorMsg(&parse_, "message %d", 1);
    kavrel3ErrorClear(&parse_);
    kavrel3FinishCoding(&parse_);
    const int rc = db_->mallocFailed ? KAVREL_NOMEM : KAVREL_OK;
    if (rc == KAVREL_OK) {
      EXPECT_EQ(parse_.resultCode, KAVREL_DONE);
    }
    resetParse();
    db_->mallocFailed = 0;
    return rc;
  });
}

// ---- Temporary registers ---------------------------------------------------------

TEST_F(Context, RegisterPoolOrderCapacityAndColumnCache) {
  parse_.registerCount = 20;
  for (int r : {3, 5, 7}) kavrel3ReleaseTempReg(&parse_, r);
  kavrel3ReleaseTempReg(&parse_, 0);  // ignored
  EXPECT_EQ(parse_.tempRegCount, 3);
  // The column cache holds 3: it is skipped and stays pooled.
  parse_.columnCache[0] = ColumnCacheEntry{1, 0, 0, 3};
  parse_.columnCacheCount = 1;
  EXPECT_EQ(kavrel3GetTempReg(&parse_), 5);
  EXPECT_EQ(kavrel3GetTempReg(&parse_), 7);
  EXPECT_EQ(kavrel3GetTempReg(&parse_), 21);
  parse_.columnCacheCount = 0;
  EXPECT_EQ(kavrel3GetTempReg(&parse_), 3);
  EXPECT_EQ(kavrel3GetTempReg(&parse_), 22);

  for (int r = 1; r <= 10; r++) kavrel3ReleaseTempReg(&parse_, r);
  EXPECT_EQ(parse_.tempRegCount, KAVREL_TEMP_REG_POOL);
  for (int r = 1; r <= 8; r++) EXPECT_EQ(kavrel3GetTempReg(&parse_), r);
  EXPECT_EQ(kavrel3GetTempReg(&parse_), 23);
}

TEST_F(Context, RegisterRangeIsReusedOnlyWhenLargeAndFree) {
  parse_.registerCount = 30;
  kavrel3ReleaseTempRange(&parse_, 10, 4);
  kavrel3ReleaseTempRange(&parse_, 20, 2);  // smaller: the block stays
  EXPECT_EQ(kavrel3GetTempRange(&parse_, 5), 31);  // too large: new registers
  EXPECT_EQ(parse_.registerCount, 35);
  EXPECT_EQ(kavrel3GetTempRange(&parse_, 3), 10);
  EXPECT_EQ(parse_.tempRangeStart, 13);
  EXPECT_EQ(parse_.tempRangeSize, 1);

  kavrel3ReleaseTempRange(&parse_, 40, 6);
  parse_.columnCache[0] = ColumnCacheEntry{1, 2, 0, 45};  // last register of the block
  parse_.columnCacheCount = 1;
  EXPECT_EQ(kavrel3GetTempRange(&parse_, 2), 36);
  parse_.columnCacheCount = 0;
  EXPECT_EQ(kavrel3GetTempRange(&parse_, 2), 40);
}

}  // namespace
