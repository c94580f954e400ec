// Expressions compiled with the real resolver and code generator and run:
// values, jumps, name resolution and its messages, affinity and collation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/expr_testutil.h"
#include "main/registry.h"
#include "tests/support/oom_harness.h"

namespace {

using Rows = std::vector<std::string>;

// ---- Values ------------------------------------------------------------------------

TEST_F(ExprTest, LiteralsAndOperators) {
  // The expected strings carry the type as well as the value: an r marks a real, quotes mark text
  // and x'..' a blob, so 7 / 2 must give the integer 3 and not r3.5. The smallest 64-bit integer
  // is its own case because its digits without the minus exceed the largest positive value, while
  // twenty nines fit no 64-bit integer and become a real.
  struct Case {
    const char *expr;
    const char *want;
  } cases[] = {
      {"NULL", "NULL"},
      {"42", "42"},
      {"-7", "-7"},
      {"9000000000", "9000000000"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"99999999999999999999", "r1.0e+20"},
      {"1.5", "r1.5"},
      {"-2.5", "r-2.5"},
      {"'it''s'", "'it's'"},
      {"x'00ff'", "x'00ff'"},
      {"1 + 2 * 3", "7"},
      {"7 / 2", "3"},
      {"7 % 3", "1"},
      {"1 - 5", "-4"},
      {"'a' || 'b' || 1", "'ab1'"},
      {"6 & 3", "2"},
      {"6 | 1", "7"},
      {"1 << 4", "16"},
      {"256 >> 4", "16"},
      {"~0", "-1"},
      {"-(1 + 2)", "-3"},
      {"+5", "5"},
      {"NULL + 1", "NULL"},
      {"CAST('12' AS INTEGER)", "12"},
      {"CAST(3 AS TEXT)", "'3'"},
      {"CAST('1.5' AS REAL)", "r1.5"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(value(std::string("SELECT ") + c.expr), c.want) << c.expr;
  }
}

// Every expression as a value and as a jump (true and false, NULL jumping
// and not): the four jumps must agree with the value.
TEST_F(ExprTest, ThreeValuedLogicAgreesAsValueAndAsJump) {
  // The NULL rows follow from treating NULL as unknown. 5 BETWEEN NULL AND 3 is 5 >= NULL, which
  // is NULL, AND 5 <= 3, which is 0, and NULL AND 0 is 0. With 2 in place of 5 the second half is
  // 1, so the whole stays NULL. CASE NULL WHEN NULL takes the ELSE because NULL = NULL is not
  // true.
  struct Case {
    const char *expr;
    const char *want;  // "1", "0" or "NULL"
  } cases[] = {
      {"1 = 1", "1"},       {"1 = 2", "0"},          {"NULL = 1", "NULL"},     {"1 <> 2", "1"},
      {"2 < 1", "0"},       {"1 <= 1", "1"},         {"2 > 1", "1"},           {"1 >= 2", "0"},
      {"NULL AND 0", "0"},  {"NULL AND 1", "NULL"},  {"NULL OR 1", "1"},       {"NULL OR 0", "NULL"},
      {"1 AND 1", "1"},     {"0 OR 0", "0"},         {"NOT NULL", "NULL"},     {"NOT 0", "1"},
      {"NULL ISNULL", "1"}, {"1 ISNULL", "0"},       {"NULL NOTNULL", "0"},    {"1 NOTNULL", "1"},
      {"2 BETWEEN 1 AND 3", "1"},                    {"5 BETWEEN 1 AND 3", "0"},
      {"NULL BETWEEN 1 AND 3", "NULL"},              {"2 BETWEEN NULL AND 3", "NULL"},
      {"5 BETWEEN NULL AND 3", "0"},                 {"2 NOT BETWEEN 1 AND 3", "0"},
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "2"}, {"CASE 1 WHEN 1 THEN 1 ELSE 0 END", "1"},
      {"CASE WHEN NULL THEN 1 WHEN 1 THEN 0 END", "0"}, {"CASE WHEN 0 THEN 1 END", "NULL"},
      {"(1 = 1) AND (NULL = 1)", "NULL"},            {"NOT (1 = NULL OR 0)", "NULL"},
      {"'abc' = 'abc'", "1"},                        {"'a' < 'b'", "1"},
      {"NULL IN (1, 2)", "NULL"},                    {"3 IN (1, NULL)", "0"},
      {"2 IN (1, 2)", "1"},                          {"2 NOT IN (1, 2)", "0"},
      {"'2' IN (1, 2)", "0"},                        {"(1 + 1) IN (2.0)", "1"},
  };
  for (const Case &c : cases) {
    std::string sql = std::string("SELECT ") + c.expr;
    std::string v = value(sql);
    EXPECT_EQ(v, c.want) << c.expr;
    // NULL has to be told apart first, since the text "NULL" also differs from "0" and would
    // otherwise count as true.
    bool isNull = v == "NULL";
    bool isTrue = !isNull && v != "0";
    // For a NULL value neither jump is taken with 0, and both are taken with CMP_JUMPIFNULL. A
    // true or false value takes exactly one of the two jumps whatever the setting.
    for (int jumpIfNull : {0, CMP_JUMPIFNULL}) {
      // The second argument picks the form compiled: 1 for the IfTrue jump, 2 for the IfFalse
      // jump. The answer is "1" when the jump was taken.
      std::string ifTrue = value(sql, 1, jumpIfNull);
      std::string ifFalse = value(sql, 2, jumpIfNull);
      EXPECT_EQ(ifTrue, (isTrue || (isNull && jumpIfNull)) ? "1" : "0") << c.expr << " IfTrue " << jumpIfNull;
      EXPECT_EQ(ifFalse, ((!isTrue && !isNull) || (isNull && jumpIfNull)) ? "1" : "0")
          << c.expr << " IfFalse " << jumpIfNull;
    }
  }
}

// ---- Names ---------------------------------------------------------------------------

class Names : public ExprTest {
 protected:
  // The tables are chosen for their overlap: a is in both, so a bare a is ambiguous across a plain
  // join, while d is only in t2. Column c is an INTEGER PRIMARY KEY and therefore another name for
  // the rowid.
  void SetUp() override {
    ExprTest::SetUp();
    table("CREATE TABLE t1(a, b TEXT, c INTEGER PRIMARY KEY)");
    table("CREATE TABLE t2(a, d)");
  }
};

// An empty message means the name resolved. NATURAL JOIN and USING merge the two a columns, which
// removes the ambiguity. A bare rowid over two tables is reported as missing rather than
// ambiguous, and an AS name replaces the table's own name, so t1.a fails once t1 is called x.
TEST_F(Names, ResolutionMessages) {
  struct Case {
    const char *sql;
    const char *want;
  } cases[] = {
      {"SELECT x FROM t1", "no such column: x"},
      {"SELECT t1.x FROM t1", "no such column: t1.x"},
      {"SELECT main.t1.x FROM t1", "no such column: main.t1.x"},
      {"SELECT t3.a FROM t1", "no such column: t3.a"},
      {"SELECT a FROM t1, t2", "ambiguous column name: a"},
      {"SELECT a FROM t1 NATURAL JOIN t2", ""},
      {"SELECT a FROM t1 JOIN t2 USING (a)", ""},
      {"SELECT d FROM t1 JOIN t2 USING (a)", ""},
      {"SELECT rowid FROM t1, t2", "no such column: rowid"},
      {"SELECT rowid FROM t1", ""},
      {"SELECT t2.oid FROM t1, t2", ""},
      {"SELECT x.a FROM t1 AS x", ""},
      {"SELECT t1.a FROM t1 AS x", "no such column: t1.a"},
      {"SELECT main.t1.b FROM t1", ""},
      {"SELECT nosuch(1)", "no such function: nosuch"},
      {"SELECT \"x\" FROM t1", ""},
      {"SELECT ?", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(resolve(c.sql), c.want) << c.sql;
  }
}

TEST_F(Names, ColumnsResolveToCursorColumnAffinityAndUsedMask) {
  ASSERT_EQ(resolve("SELECT t2.d FROM t1, t2"), "");
  Expr *e = resultExpr();
  EXPECT_EQ(e->op, EXPR_COLUMN);
  EXPECT_EQ(e->cursor, select_->from->items[1].cursor);
  EXPECT_EQ(e->column, 1);
  EXPECT_EQ(e->table, select_->from->items[1].table);
  // The mask has one bit per column, counted from bit 0: d is column 1 of t2, so the mask is 1 <<
  // 1 = 2. The table that was not read keeps 0.
  EXPECT_EQ(select_->from->items[1].columnsUsed, 2u);
  EXPECT_EQ(select_->from->items[0].columnsUsed, 0u);
  EXPECT_EQ(scope_.refCount, 1);

  // The INTEGER PRIMARY KEY column is the rowid.
  ASSERT_EQ(resolve("SELECT c FROM t1"), "");
  // The rowid is addressed as column -1, not by its position 2 in the CREATE TABLE, so code that
  // indexes the table's columns with this field must handle -1 first.
  EXPECT_EQ(resultExpr()->column, -1);
  EXPECT_EQ(resultExpr()->affinity, AFFINITY_INTEGER);
  ASSERT_EQ(resolve("SELECT b FROM t1"), "");
  EXPECT_EQ(resultExpr()->affinity, AFFINITY_TEXT);
}

TEST_F(Names, DoubleQuotedFallsBackToAString) {
  ASSERT_EQ(resolve("SELECT \"x\" FROM t1"), "");
  EXPECT_EQ(resultExpr()->op, TK_STRING);
  ASSERT_EQ(resolve("SELECT \"a\" FROM t1"), "");
  EXPECT_EQ(resultExpr()->op, EXPR_COLUMN);
  rows_ = {{"SELECT 5, 'q', 1"}};
  EXPECT_EQ(run(), Rows{"5"});
  ASSERT_EQ(resolve("SELECT \"x\" FROM t1"), "");
  EXPECT_EQ(run(), Rows{"'x'"});
}

TEST_F(Names, OuterScopesAreSearchedAndCounted) {
  ASSERT_TRUE(parse("SELECT 1 FROM t2"));
  Select *outerSelect = select_;
  // The outer query is detached from the fixture because outer.from points into it while resolve()
  // puts the next statement in select_. From here on the test owns it and must delete it itself,
  // after the last use of outer.
  select_ = nullptr;
  NameScope outer{};
  outer.parse = &parse_;
  outer.from = outerSelect->from;
  EXPECT_EQ(resolve("SELECT d FROM t1", &outer), "");
  EXPECT_EQ(resultExpr()->cursor, outerSelect->from->items[0].cursor);
  // A name found in an outer scope counts in that scope and in the inner one it was looked up
  // from. A non-zero count on the outer scope thus shows that the inner query depends on it.
  EXPECT_EQ(outer.refCount, 1);
  EXPECT_EQ(scope_.refCount, 1);
  // An inner match wins over the outer one.
  outer.refCount = 0;
  EXPECT_EQ(resolve("SELECT a FROM t1", &outer), "");
  EXPECT_EQ(outer.refCount, 0);
  kavrel3SelectDelete(outerSelect);
}

TEST_F(Names, ResultAliasesAndAggregates) {
  // A step and a final callback with a null scalar callback register an aggregate; "two" passes
  // noop in the scalar position instead. The bodies can be empty because this test only resolves
  // the calls and does not run them.
  void (*noop)(kavrel3_context *, int, kavrel3_value **) = [](kavrel3_context *, int, kavrel3_value **) {};
  void (*fin)(kavrel3_context *) = [](kavrel3_context *) {};
  ASSERT_EQ(kavrel3_create_function(db_, "agg", 1, KAVREL_UTF8, nullptr, nullptr, noop, fin), KAVREL_OK);
  ASSERT_EQ(kavrel3_create_function(db_, "agg", -1, KAVREL_UTF8, nullptr, nullptr, noop, fin), KAVREL_OK);
  ASSERT_EQ(kavrel3_create_function(db_, "two", 2, KAVREL_UTF8, nullptr, noop, nullptr, nullptr), KAVREL_OK);

  // The alias names the expression itself.
  ASSERT_EQ(resolve("SELECT b, a + 1 AS x FROM t1"), "");
  ASSERT_TRUE(parse("SELECT a + 1 AS x, x FROM t1"));
  NameScope scope{&parse_, select_->from, select_->resultList, 0, 0, 0, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(kavrel3ExprResolveNames(&scope, select_->resultList->items[1].expr), 0);
  // The node that was the name x has become the aliased expression itself, so its root is now the
  // plus of a + 1.
  EXPECT_EQ(select_->resultList->items[1].expr->op, TK_PLUS);

  ASSERT_TRUE(parse("SELECT agg(a) AS z, z FROM t1"));
  // The sixth value is allowAggregates, set here so that agg(a) in the first result resolves.
  scope = NameScope{&parse_, select_->from, select_->resultList, 0, 0, 1, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(kavrel3ExprResolveNames(&scope, select_->resultList->items[0].expr), 0);
  // The permission is withdrawn only after the first result has resolved. The name z is then
  // refused because of the aggregate it stands for, although z itself is spelled as a plain name.
  scope.allowAggregates = 0;
  EXPECT_EQ(kavrel3ExprResolveNames(&scope, select_->resultList->items[1].expr), 1);
  EXPECT_EQ(message(parse_), "misuse of aliased aggregate z");

  EXPECT_EQ(resolve("SELECT agg(a) FROM t1"), "misuse of aggregate function agg()");
  allowAggregates_ = 1;
  EXPECT_EQ(resolve("SELECT agg(a) FROM t1"), "");
  EXPECT_EQ(resultExpr()->op, EXPR_AGG_FUNCTION);
  EXPECT_TRUE(resultExpr()->flags & EP_HAS_AGG);
  // Allowing aggregates covers the outer call only: an aggregate inside another aggregate's
  // argument is still a misuse.
  EXPECT_EQ(resolve("SELECT agg(agg(a)) FROM t1"), "misuse of aggregate function agg()");
  // The name is registered, but only for two arguments, so the message is about the argument count
  // and not about an unknown function. The next call shows that case does not matter in function
  // names.
  EXPECT_EQ(resolve("SELECT two(1)"), "wrong number of arguments to function two()");
  EXPECT_EQ(resolve("SELECT TWO(1, 2)"), "");
}

TEST_F(Names, CheckConstraintRestrictionsAndDepth) {
  ASSERT_TRUE(parse("SELECT a + ? FROM t1"));
  // The eighth value sets isCheck, which makes the resolver refuse the parameter that it accepts
  // in an ordinary query.
  NameScope scope{&parse_, select_->from, nullptr, 0, 0, 0, 0, 1, 0, nullptr, nullptr};
  EXPECT_EQ(kavrel3ExprResolveNames(&scope, resultExpr()), 1);
  EXPECT_EQ(message(parse_), "parameters prohibited in CHECK constraints");
  // The parameter is the right operand, yet the flag is expected on the root, so a caller can tell
  // that a tree failed without searching it.
  EXPECT_TRUE(resultExpr()->flags & EP_HAS_ERROR);

  ASSERT_TRUE(parse("SELECT 1 + 2"));
  // The depth limit includes the levels around the expression: 999 outside plus the two levels of
  // 1 + 2 make 1001, one more than the 1000 allowed.
  parse_.outerHeight = 999;
  scope = NameScope{&parse_, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(kavrel3ExprResolveNames(&scope, resultExpr()), 1);
  EXPECT_EQ(message(parse_), "Expression tree is too large (maximum depth 1000)");
  parse_.outerHeight = 0;
}

// ---- Columns and rows ------------------------------------------------------------------

TEST_F(Names, ColumnsReadEachRowWithAffinity) {
  // The outer list has one entry for each table in the FROM clause and the inner one a SELECT for
  // each row. The values are in the order a, b, c, so the last one is also the rowid.
  rows_ = {{"SELECT 1, 'x', 10", "SELECT NULL, 'y', 11", "SELECT 3.5, 20, 12"}};
  // One NULL operand makes the whole concatenation NULL, which is why the second row, where a is
  // NULL, loses its c and b as well.
  ASSERT_EQ(resolve("SELECT c || ':' || b || ':' || a FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"'10:x:1'", "NULL", "'12:20:3.5'"}));
  // A TEXT column compared with a number compares as text: '20' < '3'.
  ASSERT_EQ(resolve("SELECT b > 3 FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"1", "1", "0"}));
  // The sum has no column affinity, so this compares as numbers, unlike b > 3 above: 1 > 3 is 0,
  // NULL stays NULL and 3.5 > 3 is 1.
  ASSERT_EQ(resolve("SELECT a + 0 > 3 FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"0", "NULL", "1"}));
  ASSERT_EQ(resolve("SELECT a ISNULL FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"0", "1", "0"}));
  ASSERT_EQ(resolve("SELECT rowid FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"10", "11", "12"}));
}

TEST_F(Names, JoinLoopsReadBothTables) {
  rows_ = {{"SELECT 1, 'x', 1", "SELECT 2, 'y', 2"}, {"SELECT 1, 'one'", "SELECT 2, 'two'"}};
  // With t1 as the outer loop the pairs of a values come as (1,1), (1,2), (2,1), (2,2). Only the
  // first and last match; the two between fall through a CASE without ELSE and give NULL.
  ASSERT_EQ(resolve("SELECT CASE WHEN t1.a = t2.a THEN b || d END FROM t1, t2"), "");
  EXPECT_EQ(run(), (Rows{"'xone'", "NULL", "NULL", "'ytwo'"}));
}

// ---- Affinity and collation ---------------------------------------------------------------

TEST_F(ExprTest, AffinityOfComparisons) {
  table("CREATE TABLE t(i INTEGER, r REAL, s TEXT, n NUMERIC, x)");
  rows_ = {{"SELECT 5, 5.0, '5', 5, '5'"}};
  // Column x has no declared type and holds the text '5', so x = 5 compares text with a number and
  // is 0, whereas x = i is 1 because the INTEGER side makes the comparison numeric. A TEXT column
  // turns the number into text instead: s < 10 compares '5' with '10' and is 0, while i < 10 is 1.
  struct Case {
    const char *expr;
    const char *want;
  } cases[] = {
      {"i = '5'", "1"},  {"i = 5.0", "1"}, {"r = 5", "1"},  {"r = '5'", "1"}, {"s = 5", "1"},
      {"s = '5'", "1"},  {"n = '5'", "1"}, {"x = 5", "0"},  {"x = '5'", "1"}, {"i = s", "1"},
      {"s = x", "1"},    {"x = i", "1"},   {"'5' = 5", "0"}, {"s < 10", "0"}, {"i < 10", "1"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(resolve(std::string("SELECT ") + c.expr + " FROM t"), "") << c.expr;
    EXPECT_EQ(run(), Rows{c.want}) << c.expr;
  }
}

TEST_F(ExprTest, CollationChoice) {
  table("CREATE TABLE t(p, q COLLATE NOCASE)");
  rows_ = {{"SELECT 'A', 'a'"}};
  // The row holds 'A' and 'a', so the result shows which collation was used: 1 for NOCASE, 0 for
  // BINARY. An explicit COLLATE belongs to the operand before it, not to the whole comparison, and
  // outranks a collation that comes from a column.
  struct Case {
    const char *expr;
    const char *want;
  } cases[] = {
      {"p = q", "1"},                     // the left has none: the right one's
      {"q = p", "1"},                     // the left column's NOCASE
      {"p = q COLLATE BINARY", "0"},
      {"q COLLATE BINARY = p", "0"},      // explicit on the left wins
      {"p COLLATE NOCASE = q COLLATE BINARY", "1"},
      {"p = 'a' COLLATE NOCASE", "1"},    // explicit on the right
  };
  for (const Case &c : cases) {
    ASSERT_EQ(resolve(std::string("SELECT ") + c.expr + " FROM t"), "") << c.expr;
    EXPECT_EQ(run(), Rows{c.want}) << c.expr;
  }
}

}  // namespace

namespace {

// ---- Constant tests ------------------------------------------------------------------------

TEST_F(Names, ConstantAndIntegerTests) {
  // The trees are parsed but not resolved, so these tests must also work on bare names. A function
  // call passes only the OrFunction test, and only when its arguments are constant: upper(1) does,
  // upper(a) does not.
  struct Case {
    const char *expr;
    int constant, constantOrFunction;
  } cases[] = {
      {"1 + 2 * ?", 1, 1},     {"'a' || x'00'", 1, 1},     {"a + 1", 0, 0},
      {"upper(1)", 0, 1},      {"upper(a)", 0, 0},         {"CASE WHEN 1 THEN NULL END", 1, 1},
      {"t1.b", 0, 0},          {"-(3)", 1, 1},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(parse(std::string("SELECT ") + c.expr + " FROM t1")) << c.expr;
    EXPECT_EQ(kavrel3ExprIsConstant(resultExpr()), c.constant) << c.expr;
    EXPECT_EQ(kavrel3ExprIsConstantOrFunction(resultExpr()), c.constantOrFunction) << c.expr;
    EXPECT_EQ(kavrel3ExprIsConstantNotJoin(resultExpr()), c.constant) << c.expr;
  }
  // Signs are followed down to the literal, so +-7 is -7, but no arithmetic is done and 1 + 1
  // fails. 2147483648 is one more than a 32-bit int can hold.
  struct IntCase {
    const char *expr;
    int ok, value;
  } ints[] = {
      {"7", 1, 7}, {"-7", 1, -7}, {"+-7", 1, -7}, {"2147483647", 1, 2147483647},
      {"2147483648", 0, 0}, {"1.0", 0, 0}, {"'1'", 0, 0}, {"1 + 1", 0, 0},
  };
  for (const IntCase &c : ints) {
    ASSERT_TRUE(parse(std::string("SELECT ") + c.expr)) << c.expr;
    int value = 0;
    EXPECT_EQ(kavrel3ExprIsInteger(resultExpr(), &value), c.ok) << c.expr;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.expr;
    }
  }
  // An ON-clause term is not constant for the join.
  ASSERT_TRUE(parse("SELECT 1 + 1"));
  // The flag is set on an operand and not on the root, so the test passes only if the whole tree
  // is examined for it.
  resultExpr()->left->flags |= EP_FROM_JOIN;
  EXPECT_EQ(kavrel3ExprIsConstantNotJoin(resultExpr()), 0);
  EXPECT_EQ(kavrel3ExprIsConstant(resultExpr()), 1);
}

// ---- Column cache ------------------------------------------------------------------------

TEST_F(Names, ColumnCacheReadsOnceAndHonoursAffinityChanges) {
  ASSERT_TRUE(parse("SELECT 1"));
  Vdbe *v = kavrel3GetVdbe(&parse_);
  ASSERT_NE(v, nullptr);
  Table *t1 = kavrel3FindTable(db_, "t1", nullptr);
  int start = kavrel3VdbeCurrentAddr(v);
  int r = kavrel3ExprCodeGetColumn(&parse_, t1, 0, 3, 5, 0);
  EXPECT_EQ(r, 5);
  // The requested register 9 is ignored while the value is cached in 5. Callers must use the
  // register returned, not the one they asked for. The four repeats emit no code, so the count
  // below stays at one instruction.
  for (int i = 0; i < 4; i++) EXPECT_EQ(kavrel3ExprCodeGetColumn(&parse_, t1, 0, 3, 9, 0), 5);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(v) - start, 1);
  // Once a comparison applied an affinity, only an ANY_AFFINITY read reuses it.
  kavrel3ExprCacheAffinityChange(&parse_, 5, 1);
  EXPECT_EQ(kavrel3ExprCodeGetColumn(&parse_, t1, 0, 3, 9, 1), 5);
  // The caller now needs the value as stored, which register 5 may no longer hold, so the column
  // is read again into 9 at the cost of a second instruction.
  EXPECT_EQ(kavrel3ExprCodeGetColumn(&parse_, t1, 0, 3, 9, 0), 9);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(v) - start, 2);
  // Moving re-points, clearing a cursor drops its entries.
  kavrel3ExprCodeMove(&parse_, 9, 11);
  // The unchanged copy was moved from 9 to 11, so 11 is returned and the requested 12 stays
  // unused. Had the entry still named 9, later code would read a register whose value had been
  // moved away.
  EXPECT_EQ(kavrel3ExprCodeGetColumn(&parse_, t1, 0, 3, 12, 0), 11);
  kavrel3ExprCodeGetColumn(&parse_, t1, 1, 4, 13, 0);
  kavrel3ExprClearColumnCache(&parse_, 3);
  EXPECT_EQ(parse_.columnCacheCount, 1);
  EXPECT_EQ(parse_.columnCache[0].cursor, 4);
  // A cached register is copied before it is written in place.
  EXPECT_EQ(kavrel3ExprWritableRegister(&parse_, 13, 20), 20);
  EXPECT_EQ(kavrel3VdbeGetOp(v, kavrel3VdbeCurrentAddr(v) - 1)->opcode, OP_SCopy);
  kavrel3ExprHardCopy(&parse_, 13, 1);
  EXPECT_EQ(kavrel3VdbeGetOp(v, kavrel3VdbeCurrentAddr(v) - 1)->opcode, OP_Copy);
  EXPECT_EQ(kavrel3ExprWritableRegister(&parse_, 30, 20), 30);
  // Disabled, the cache records nothing.
  kavrel3ExprClearColumnCache(&parse_, -1);
  // Disabling is a counter and not a flag, so each increment needs its own decrement, as at the
  // end of this test.
  parse_.columnCacheDisabled++;
  kavrel3ExprCodeGetColumn(&parse_, t1, 0, 3, 5, 0);
  EXPECT_EQ(parse_.columnCacheCount, 0);
  parse_.columnCacheDisabled--;
}

TEST_F(Names, ColumnUsedManyTimesIsReadOnce) {
  rows_ = {{"SELECT 2, 'x', 1"}};
  ASSERT_EQ(resolve("SELECT a * a + a * a + a FROM t1"), "");
  EXPECT_EQ(run(), Rows{"10"});
  // Counted on a fresh compile: one Column instruction for five uses.
  ASSERT_EQ(resolve("SELECT a * a + a * a + a FROM t1"), "");
  Vdbe *v = kavrel3GetVdbe(&parse_);
  ASSERT_NE(v, nullptr);
  int start = kavrel3VdbeCurrentAddr(v);
  // Incrementing registerCount first reserves a register that nothing else uses, so the result
  // cannot overwrite a value already allocated.
  kavrel3ExprCode(&parse_, resultExpr(), ++parse_.registerCount);
  int columns = 0;
  for (int a = start; a < kavrel3VdbeCurrentAddr(v); a++) columns += kavrel3VdbeGetOp(v, a)->opcode == OP_Column;
  EXPECT_EQ(columns, 1);
}

// ---- Functions --------------------------------------------------------------------------

void addOne(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  // Starting from zero and adding one at the end makes a call without arguments give 1, so the
  // result still shows that the function ran.
  int sum = 0;
  for (int i = 0; i < argc; i++) sum += kavrel3_value_int(argv[i]);
  kavrel3_result_int(ctx, sum + 1);
}

TEST_F(Names, FunctionCallsRunThroughTheRegistry) {
  ASSERT_EQ(kavrel3_create_function(db_, "addone", -1, KAVREL_UTF8, nullptr, addOne, nullptr, nullptr), KAVREL_OK);
  ASSERT_EQ(kavrel3_create_function(db_, "pair", 2, KAVREL_UTF8, nullptr, addOne, nullptr, nullptr), KAVREL_OK);
  // First row: addone(2, 1, 10) is 14 and pair(2, 2) is 5, together 19. Second row: addone(5, 2,
  // 10) is 18 and pair(5, 5) is 11, together 29.
  rows_ = {{"SELECT 2, 'x', 1", "SELECT 5, 'y', 2"}};
  ASSERT_EQ(resolve("SELECT addone(a, c, 10) + pair(a, a) FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"19", "29"}));
  EXPECT_EQ(value("SELECT addone()"), "1");
  EXPECT_EQ(value("SELECT pair(1)"), "wrong number of arguments to function pair()");
  EXPECT_EQ(value("SELECT nope(1)"), "no such function: nope");
}

}  // namespace

namespace {

// ---- Trees, run-once code and constant factoring ---------------------------------------------

int calls = 0;
// Returns its first argument and counts the call. It reads argv[0] without looking at the count,
// so SQL that runs it must pass at least one argument. The counter is shared by the tests here and
// has to be zeroed before a run whose calls are checked.
void countCalls(kavrel3_context *ctx, int, kavrel3_value **argv) {
  calls++;
  kavrel3_result_int(ctx, kavrel3_value_int(argv[0]));
}

TEST_F(Names, TreeEquivalence) {
  ASSERT_EQ(kavrel3_create_function(db_, "f", -1, KAVREL_UTF8, nullptr, countCalls, nullptr, nullptr), KAVREL_OK);
  struct Case {
    const char *a, *b;
    int same;
  } cases[] = {
      {"a + 1", "a + 1", 1},   {"a + 1", "1 + a", 0},     {"f(a)", "F(a)", 1},  {"f(a)", "f(b)", 0},
      {"f(a)", "f(a, a)", 0},  {"'x'", "'X'", 1},         {"a", "t1.a", 1},     {"a", "b", 0},
      {"1", "2", 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(resolve(std::string("SELECT ") + c.a + ", " + c.b + " FROM t1"), "") << c.a;
    // The second result is resolved by hand, so that a and t1.a have both become the same column
    // of the same cursor before they are compared. Operand order still counts: a + 1 and 1 + a are
    // not equivalent.
    NameScope scope{&parse_, select_->from, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr};
    Expr *b = select_->resultList->items[1].expr;
    ASSERT_EQ(kavrel3ExprResolveNames(&scope, b), 0);
    EXPECT_EQ(kavrel3ExprCompare(resultExpr(), b), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(kavrel3ExprCompare(nullptr, nullptr), 1);
  EXPECT_EQ(kavrel3ExprCompare(resultExpr(), nullptr), 0);
}

TEST_F(Names, InListsAreBuiltOnceUnlessAMemberMayChange) {
  ASSERT_EQ(kavrel3_create_function(db_, "counted", 1, KAVREL_UTF8, nullptr, countCalls, nullptr, nullptr),
            KAVREL_OK);
  rows_ = {{"SELECT 1, 'x', 1", "SELECT 2, 'y', 2", "SELECT NULL, 'z', 3"}};
  ASSERT_EQ(resolve("SELECT a IN (2, 3) FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"0", "1", "NULL"}));
  calls = 0;
  ASSERT_EQ(resolve("SELECT a IN (counted(1), 3) FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"1", "0", "NULL"}));
  // One call for each of the three rows shows that the set is rebuilt each time, because a
  // function's result may change. A set built once would give 1.
  EXPECT_EQ(calls, 3);
  // The comparison uses the left operand's affinity: TEXT b holds '1'.
  rows_ = {{"SELECT 1, '1', 1"}};
  ASSERT_EQ(resolve("SELECT b IN (1) FROM t1"), "");
  EXPECT_EQ(run(), Rows{"1"});
}

TEST_F(Names, ConstantsAreFactoredOutOfTheLoop) {
  rows_ = {{"SELECT 1, 'x', 1", "SELECT 2, 'y', 2"}};
  // Has the constant parts coded once ahead of the row loop. Here 2 * 3 + 1 becomes 7 in a
  // register, and the rows add their a to it: 1 + 7 = 8 and 2 + 7 = 9.
  factor_ = true;
  ASSERT_EQ(resolve("SELECT a + (2 * 3 + 1) FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"8", "9"}));
  // The constant became a register read; the column did not.
  EXPECT_EQ(resultExpr()->op, TK_PLUS);
  EXPECT_EQ(resultExpr()->right->op, TK_REGISTER);
  // A node turned into a register read keeps its former operator in the column field, so the plus
  // at the root of the constant can still be recognised. Code that reads column must check op
  // first.
  EXPECT_EQ(resultExpr()->right->column, TK_PLUS);
  EXPECT_EQ(resultExpr()->left->op, EXPR_COLUMN);
  // A function's cheap literal argument stays where the call needs it.
  ASSERT_EQ(kavrel3_create_function(db_, "counted", 1, KAVREL_UTF8, nullptr, countCalls, nullptr, nullptr),
            KAVREL_OK);
  ASSERT_EQ(resolve("SELECT counted(5) + counted(2 + 2) FROM t1"), "");
  EXPECT_EQ(run(), (Rows{"9", "9"}));
  EXPECT_EQ(resultExpr()->left->args->items[0].expr->op, TK_INTEGER);
  EXPECT_EQ(resultExpr()->right->args->items[0].expr->op, TK_REGISTER);
  factor_ = false;
}

TEST_F(Names, CodeAndCacheKeepsTheValue) {
  ASSERT_TRUE(parse("SELECT 4 * 5"));
  Vdbe *v = kavrel3GetVdbe(&parse_);
  ASSERT_NE(v, nullptr);
  int target = ++parse_.registerCount;
  kavrel3ExprCodeAndCache(&parse_, resultExpr(), target);
  EXPECT_EQ(resultExpr()->op, TK_REGISTER);
  EXPECT_EQ(resultExpr()->column, TK_STAR);
  int before = kavrel3VdbeCurrentAddr(v);
  // The value is read from the new register, whose number is in the cursor field, and not from
  // target, which later code may overwrite. No instruction is added, as the address check after
  // this shows.
  EXPECT_EQ(kavrel3ExprCodeTarget(&parse_, resultExpr(), target), resultExpr()->cursor);
  EXPECT_EQ(kavrel3VdbeCurrentAddr(v), before);
}

}  // namespace

namespace {

// ---- Aggregate analysis ------------------------------------------------------------------

TEST_F(Names, AggregateAnalysisSharesAccumulators) {
  void (*step)(kavrel3_context *, int, kavrel3_value **) = [](kavrel3_context *, int, kavrel3_value **) {};
  void (*fin)(kavrel3_context *) = [](kavrel3_context *) {};
  ASSERT_EQ(kavrel3_create_function(db_, "total", 1, KAVREL_UTF8, nullptr, nullptr, step, fin), KAVREL_OK);
  ASSERT_TRUE(parse("SELECT total(a) + total(a) + total(b) + c, total(DISTINCT a), d FROM t1 GROUP BY c"));
  NameScope scope{&parse_, select_->from, nullptr, 0, 0, 1, 0, 0, 0, nullptr, nullptr};
  ASSERT_EQ(kavrel3ExprResolveNames(&scope, resultExpr(0)), 0) << message(parse_);
  ASSERT_EQ(kavrel3ExprResolveNames(&scope, resultExpr(1)), 0) << message(parse_);
  ASSERT_EQ(kavrel3ExprResolveNames(&scope, select_->groupBy->items[0].expr), 0);
  // There is no d in t1, so this result must fail. It is then kept out of the analysis, which
  // expects resolved trees.
  EXPECT_EQ(kavrel3ExprResolveNames(&scope, resultExpr(2)), 1);
  AggInfo agg{};
  agg.groupBy = select_->groupBy;
  agg.sorterColumnCount = select_->groupBy->count;
  scope.aggInfo = &agg;
  ExprList *results = select_->resultList;
  // Shortening the count hides the last member from the analysis only. It is put back right after,
  // so that the list is whole again when it is freed.
  results->count = 2;  // the unresolved d is not analysed
  kavrel3ExprAnalyzeAggList(&scope, results);
  results->count = 3;
  // total(a) twice shares one accumulator; DISTINCT is another call.
  EXPECT_EQ(agg.functionCount, 3);
  EXPECT_EQ(agg.functions[2].distinctCursor >= 0, true);
  EXPECT_EQ(agg.functions[0].distinctCursor, -1);
  EXPECT_NE(agg.functions[0].function, nullptr);
  // Only c, outside every aggregate, gets a column entry: the GROUP BY term.
  ASSERT_EQ(agg.columnCount, 1);
  // c is the rowid, so its entry has column -1, and it matches the first GROUP BY term, which
  // gives it sorter column 0.
  EXPECT_EQ(agg.columns[0].column, -1);
  EXPECT_EQ(agg.columns[0].sorterColumn, 0);
  Expr *sum = resultExpr(0);
  // Addition groups to the left, so the tree is ((total(a) + total(a)) + total(b)) + c: the right
  // child is c, left->right is total(b), and the two total(a) calls are the children of
  // left->left.
  EXPECT_EQ(sum->right->op, EXPR_AGG_COLUMN);
  EXPECT_EQ(sum->left->left->left->aggSlot, sum->left->left->right->aggSlot);
  // Read from the accumulators, the sorter, or directly.
  Vdbe *v = kavrel3GetVdbe(&parse_);
  ASSERT_NE(v, nullptr);
  Expr *column = sum->right;
  // Without readDirect the value is already in the accumulator, so its own register is returned
  // and the target 40 is ignored.
  EXPECT_EQ(kavrel3ExprCodeTarget(&parse_, column, 40), agg.columns[0].reg);
  EXPECT_EQ(kavrel3ExprCodeTarget(&parse_, sum->left->right, 40), agg.functions[sum->left->right->aggSlot].reg);
  // While rows are still being accumulated the column must come from the current row: with a
  // sorter from sorterCursor at the entry's sorter column, here cursor 7 and column 0, and without
  // one from the table's own cursor, where column -1 is read with Rowid.
  agg.readDirect = 1;
  agg.useSorter = 1;
  agg.sorterCursor = 7;
  EXPECT_EQ(kavrel3ExprCodeTarget(&parse_, column, 40), 40);
  VdbeOp *op = kavrel3VdbeGetOp(v, kavrel3VdbeCurrentAddr(v) - 1);
  EXPECT_EQ(op->opcode, OP_Column);
  EXPECT_EQ(op->p1, 7);
  EXPECT_EQ(op->p2, 0);
  agg.useSorter = 0;
  EXPECT_EQ(kavrel3ExprCodeTarget(&parse_, column, 41), 41);
  op = kavrel3VdbeGetOp(v, kavrel3VdbeCurrentAddr(v) - 1);
  EXPECT_EQ(op->opcode, OP_Rowid);
  EXPECT_EQ(op->p1, select_->from->items[0].cursor);
  // The analysis allocated both arrays for an AggInfo that lives on this test's stack, so the test
  // has to free them.
  kavrel3_free(agg.columns);
  kavrel3_free(agg.functions);
}

}  // namespace

namespace {

// ---- Out of memory -------------------------------------------------------------------------

TEST_F(Names, OutOfMemoryWhileResolvingAndCoding) {
  ASSERT_EQ(kavrel3_create_function(db_, "f", -1, KAVREL_UTF8, nullptr, countCalls, nullptr, nullptr), KAVREL_OK);
  const char *corpus[] = {
      "SELECT a + b * 2 - c / 3 FROM t1 WHERE 1",
      "SELECT CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE b || 'x' END FROM t1",
      "SELECT a IN (1, 2, 3, f(4), 'five') AND b NOT IN (x'00', 2.5) FROM t1",
      "SELECT f(a, t1.b, main.t1.c, \"d\", -9223372036854775808, 1e300) FROM t1",
      "SELECT a + 1 AS x, x * 2 FROM t1",
      "SELECT t1.a BETWEEN t2.a AND t2.d OR NOT (d ISNULL) FROM t1, t2",
      "SELECT CAST(a AS TEXT) COLLATE NOCASE = b FROM t1",
      "SELECT EXISTS (SELECT 1 FROM t2 LIMIT 3) + (SELECT 2)",
      "SELECT nosuch(a) FROM t1",
  };
  OomReport report = kavrelRunWithOom([&] {
    for (const char *sql : corpus) {
      if (parse(sql) && select_->resultList) {
        NameScope scope{&parse_, select_->from, select_->resultList, 0, 0, 0, 0, 0, 0, nullptr, nullptr};
        for (int i = 0; i < select_->resultList->count; i++) {
          // The result is ignored on purpose of coverage: code generation below also runs on trees
          // whose resolution failed, whether from lack of memory or from the unknown function in
          // the corpus.
          kavrel3ExprResolveNames(&scope, resultExpr(i));
        }
        // No program can be had when its allocation fails, so everything that emits code stays
        // behind this check.
        if (kavrel3GetVdbe(&parse_)) {
          Expr *expr = resultExpr(select_->resultList->count - 1);
          kavrel3ExprCodeConstants(&parse_, select_->where);
          kavrel3ExprCode(&parse_, expr, ++parse_.registerCount);
          // The label is resolved directly after the jump code, so both outcomes continue at the
          // same place. Only the generation of the jump matters here, not where it leads.
          int label = kavrel3VdbeMakeLabel(parse_.program);
          kavrel3ExprIfFalse(&parse_, expr, label, CMP_JUMPIFNULL);
          kavrel3VdbeResolveLabel(parse_.program, label);
          kavrel3FinishCoding(&parse_);
        }
      }
      resetParse();
      kavrel3SelectDelete(select_);
      // Cleared after the delete so that nothing frees or reads the old tree when the next
      // statement is parsed.
      select_ = nullptr;
    }
    // The flag is read before it is cleared, since the clearing lets the next run start without a
    // failure left over from this one.
    int rc = db_->mallocFailed ? KAVREL_NOMEM : KAVREL_OK;
    db_->mallocFailed = 0;
    return rc;
  });
  EXPECT_GT(report.allocations, 100);
}

}  // namespace

namespace {

TEST_F(ExprTest, CachedRegistersChangedInPlaceAreReadAgain) {
  table("CREATE TABLE t(n NUMERIC, a)");
  rows_ = {{"SELECT '05', 0"}};
  // The comparison turns n's register into 5; the concatenation needs '05'.
  ASSERT_EQ(resolve("SELECT (n = 5) || n FROM t"), "");
  // The comparison gives 1 and the stored text '05' follows it. Reusing the changed register would
  // give '15'.
  EXPECT_EQ(run(), Rows{"'105'"});
  // A second comparison may use the changed register.
  ASSERT_EQ(resolve("SELECT (n = 5) + (n = 5) FROM t"), "");
  EXPECT_EQ(run(), Rows{"2"});
  // NOT works on a copy, not on the cached column.
  ASSERT_EQ(resolve("SELECT a + (NOT a) + a FROM t"), "");
  // With a = 0 the sum is 0 + 1 + 0 = 1. If NOT wrote into the cached register, the last a would
  // read 1 and the sum would be 2.
  EXPECT_EQ(run(), Rows{"1"});
}

}  // namespace

namespace {

TEST_F(ExprTest, IndexAffinityServesOnlyMatchingComparisons) {
  table("CREATE TABLE t(i INTEGER, s TEXT, x)");
  // An index can serve a comparison only if its keys were converted the way the comparison
  // converts. Without an affinity on either side any index will do. A text comparison needs a TEXT
  // index, and a numeric one accepts any numeric affinity, so REAL serves i = '1' but TEXT does
  // not. i = s is numeric, which rules out an index without affinity.
  struct Case {
    const char *expr;
    char index;
    int ok;
  } cases[] = {
      {"x = 1", AFFINITY_TEXT, 1},  {"x = 1", AFFINITY_INTEGER, 1}, {"s = 1", AFFINITY_TEXT, 1},
      {"s = 1", AFFINITY_NUMERIC, 0}, {"i = '1'", AFFINITY_REAL, 1}, {"i = '1'", AFFINITY_TEXT, 0},
      {"i = s", AFFINITY_NONE, 0},  {"i = s", AFFINITY_INTEGER, 1}, {"x = s", AFFINITY_TEXT, 1},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(resolve(std::string("SELECT ") + c.expr + " FROM t"), "") << c.expr;
    EXPECT_EQ(kavrel3IndexAffinityOk(resultExpr(), c.index), c.ok) << c.expr << " " << c.index;
  }
}

}  // namespace

namespace {

TEST_F(Names, RaiseOutsideATriggerAndSubqueriesInChecks) {
  EXPECT_EQ(value("SELECT RAISE(ABORT, 'stop')"), "RAISE() may only be used within a trigger-program");
  EXPECT_EQ(value("SELECT RAISE(IGNORE)"), "RAISE() may only be used within a trigger-program");
  // The three forms are a scalar sub-query, EXISTS and IN with a SELECT. Each must be refused,
  // also when it is only an operand deeper in the expression.
  for (const char *sql : {"SELECT a + (SELECT 1) FROM t1", "SELECT EXISTS (SELECT 1) FROM t1",
                          "SELECT a IN (SELECT 1) FROM t1"}) {
    ASSERT_TRUE(parse(sql)) << sql;
    NameScope scope{&parse_, select_->from, nullptr, 0, 0, 0, 0, 1, 0, nullptr, nullptr};
    EXPECT_EQ(kavrel3ExprResolveNames(&scope, resultExpr()), 1) << sql;
    EXPECT_EQ(message(parse_), "subqueries prohibited in CHECK constraints") << sql;
  }
  // An IN list is no sub-query.
  ASSERT_TRUE(parse("SELECT a IN (1, 2) FROM t1"));
  NameScope scope{&parse_, select_->from, nullptr, 0, 0, 0, 0, 1, 0, nullptr, nullptr};
  EXPECT_EQ(kavrel3ExprResolveNames(&scope, resultExpr()), 0);
}

}  // namespace
