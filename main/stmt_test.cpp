// The statement interface: prepare with byte counts and tails, EXPLAIN
// columns, step rules, binding and parameter names, column access,
// recompilation after a schema change, kavrel3_exec and kavrel3_get_table.
// Statements come from the test compiler (tests/support/mini_compiler.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main/conn.h"
#include "os/testvfs.h"
#include "tests/support/mini_compiler.h"
#include "vdbe/vdbe.h"
#include "tests/support/oom_harness.h"

namespace {

// Checks the statement calls against real connections, one area of behaviour per test. Most tests
// run on this fixture: it installs the test compiler, deletes leftover files, notes the memory in
// use and opens a connection. Teardown closes that connection and expects memory to be back at the
// noted mark, so whatever a test prepares or receives must be finalized or freed before it ends.
// Tests that need their own clock, faulty storage, hooks or allocation failures open a separate
// connection. The exec tests share a callback that turns a row into one line of text for
// comparison.
class Stmt : public ::testing::Test {
 protected:
  void SetUp() override {
    kavrelMiniCompilerInstall(true);
    std::remove("stmt_test.db");
    std::remove("stmt_test.db-journal");
    // Taken before the open, so the connection's own allocations must also be gone when teardown
    // compares.
    before_ = kavrel3_memory_used();
    ASSERT_EQ(kavrel3_open("stmt_test.db", &db_), KAVREL_OK);
  }
  void TearDown() override {
    EXPECT_EQ(kavrel3_close(db_), KAVREL_OK);
    EXPECT_EQ(kavrel3_memory_used(), before_);
    kavrelMiniCompilerInstall(false);
  }
  // Expects success but returns whatever the call stored, so after a failure the test goes on with
  // that pointer. v2 = false selects the older prepare call, whose step and schema-change
  // behaviour differs.
  kavrel3_stmt *prepare(const char *zSql, bool v2 = true) {
    kavrel3_stmt *stmt = nullptr;
    const int rc = v2 ? kavrel3_prepare_v2(db_, zSql, -1, &stmt, nullptr)
                      : kavrel3_prepare(db_, zSql, -1, &stmt, nullptr);
    EXPECT_EQ(rc, KAVREL_OK) << zSql << ": " << kavrel3_errmsg(db_);
    return stmt;
  }
  // Maps a null pointer to "(none)", because building a std::string from null is undefined; a
  // missing value then shows up as a readable mismatch.
  std::string text(kavrel3_stmt *stmt, int i) {
    const unsigned char *z = kavrel3_column_text(stmt, i);
    return z ? reinterpret_cast<const char *>(z) : "(none)";
  }
  // Runs zSql on a connection of its own (the schema change of "another
  // connection").
  static void onOtherConnection(const char *zSql) {
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    kavrel3 *other = nullptr;
    ASSERT_EQ(kavrel3_open("stmt_test.db", &other), KAVREL_OK);
    EXPECT_EQ(kavrel3_exec(other, zSql, nullptr, nullptr, nullptr), KAVREL_OK) << kavrel3_errmsg(other);
    EXPECT_EQ(kavrel3_close(other), KAVREL_OK);
  }

  kavrel3 *db_ = nullptr;
  kavrel3_int64 before_ = 0;
};

// ---- Preparing -------------------------------------------------------------------

TEST_F(Stmt, PrepareTailsAndByteCounts) {
  struct Case {
    const char *sql;
    int nBytes;
    bool statement;
    int columns;
    int tail;  // offset of the tail; -1 for the end of the text
  };
  // Tails are byte offsets. In "SELECT 1; SELECT 2" the first statement with its semicolon takes 9
  // bytes, so the tail is 9. A count of 11 leaves "SELECT 1, 2" of the third text, hence two
  // columns and a tail of 11.
  const Case cases[] = {
      {"  -- just a comment\n /* and this */ ", -1, false, 0, -1},
      {"SELECT 1; SELECT 2", -1, true, 1, 9},
      {"SELECT 1, 2, 3", 11, true, 2, 11},   // the count cuts the third item
      {"SELECT 1, 2", 0, false, 0, 0},       // a count of 0 is an empty text
      {"SELECT 7", 9, true, 1, 8},           // the terminator inside the count
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    kavrel3_stmt *stmt = reinterpret_cast<kavrel3_stmt *>(&db_);  // must be cleared
    const char *tail = nullptr;
    EXPECT_EQ(kavrel3_prepare_v2(db_, c.sql, c.nBytes, &stmt, &tail), KAVREL_OK);
    EXPECT_EQ(stmt != nullptr, c.statement);
    // Also valid for the cases without a statement: the column count of a null statement is 0, and
    // finalizing null returns KAVREL_OK.
    EXPECT_EQ(kavrel3_column_count(stmt), c.columns);
    EXPECT_EQ(tail - c.sql, c.tail < 0 ? static_cast<long>(std::strlen(c.sql)) : c.tail);
    EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
  }
}

TEST_F(Stmt, StatementTooLong) {
  kavrel3_limit(db_, KAVREL_LIMIT_SQL_LENGTH, 10);
  const char *sql = "SELECT 1, 2, 3";
  kavrel3_stmt *stmt = nullptr;
  // The count covers all 14 characters but not the terminator, so it is measured against the limit
  // of 10 and refused.
  EXPECT_EQ(kavrel3_prepare_v2(db_, sql, 14, &stmt, nullptr), KAVREL_TOOBIG);
  EXPECT_EQ(stmt, nullptr);
  EXPECT_STREQ(kavrel3_errmsg(db_), "statement too long");
  // Within the limit, or with the terminator inside the count, it compiles.
  EXPECT_EQ(kavrel3_prepare_v2(db_, sql, 8, &stmt, nullptr), KAVREL_OK);
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
  EXPECT_EQ(kavrel3_prepare_v2(db_, sql, 15, &stmt, nullptr), KAVREL_OK);
  // Three columns show that the whole text was compiled although the limit is still 10: the count
  // of 15 takes in the terminator after the 14 characters.
  EXPECT_EQ(kavrel3_column_count(stmt), 3);
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
}

TEST_F(Stmt, Utf16TailCountsCharacters) {
  // "SELECT 'é€'; SELECT 2": two characters that take 5 bytes in UTF-8.
  const std::u16string sql = u"SELECT '\u00e9\u20ac'; SELECT 2";
  kavrel3_stmt *stmt = nullptr;
  const void *tail = nullptr;
  ASSERT_EQ(kavrel3_prepare16_v2(db_, sql.c_str(), -1, &stmt, &tail), KAVREL_OK);
  // Seven units for "SELECT ", four for the quoted text and one for the semicolon make 12. An
  // offset counted in UTF-8 bytes would be 15.
  EXPECT_EQ(static_cast<const char16_t *>(tail) - sql.c_str(), 12);
  ASSERT_EQ(kavrel3_step(stmt), KAVREL_ROW);
  EXPECT_EQ(std::u16string(static_cast<const char16_t *>(kavrel3_column_text16(stmt, 0))),
            u"\u00e9\u20ac");
  // Two characters of two bytes; the terminator is not counted.
  EXPECT_EQ(kavrel3_column_bytes16(stmt, 0), 4);
  // An expression without an alias is named by its source text, so the quotes are part of the
  // name.
  EXPECT_EQ(std::u16string(static_cast<const char16_t *>(kavrel3_column_name16(stmt, 0))),
            u"'\u00e9\u20ac'");
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
}

TEST_F(Stmt, ExplainColumns) {
  kavrel3_stmt *stmt = prepare("EXPLAIN SELECT 1");
  const char *listing[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
  ASSERT_EQ(kavrel3_column_count(stmt), 8);
  for (int i = 0; i < 8; i++) EXPECT_STREQ(kavrel3_column_name(stmt, i), listing[i]);
  ASSERT_EQ(kavrel3_step(stmt), KAVREL_ROW);
  EXPECT_EQ(text(stmt, 0), "0");
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);

  // The statement is not stepped: the three plan column names are there right after prepare, even
  // for a BEGIN.
  stmt = prepare("EXPLAIN QUERY PLAN BEGIN");
  const char *plan[] = {"order", "from", "detail"};
  ASSERT_EQ(kavrel3_column_count(stmt), 3);
  for (int i = 0; i < 3; i++) EXPECT_STREQ(kavrel3_column_name(stmt, i), plan[i]);
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
}

TEST_F(Stmt, CompileErrorLeavesNoStatement) {
  kavrel3_stmt *stmt = nullptr;
  // Only the first statement is compiled, so the bad byte behind its semicolon goes unnoticed
  // here.
  EXPECT_EQ(kavrel3_prepare_v2(db_, "SELECT 1; \x01", -1, &stmt, nullptr), KAVREL_OK);
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
  const char *tail = nullptr;
  // stmt still holds the pointer finalized above, so the null check that follows proves that a
  // failed prepare overwrites it.
  EXPECT_EQ(kavrel3_prepare_v2(db_, " \x01 SELECT 1", -1, &stmt, &tail), KAVREL_ERROR);
  EXPECT_EQ(stmt, nullptr);
  EXPECT_STREQ(kavrel3_errmsg(db_), "unrecognized token: \"\x01\"");
}

// ---- Stepping ----------------------------------------------------------------------

TEST_F(Stmt, NoAutomaticReset) {
  kavrel3_stmt *stmt = prepare("SELECT 1");
  EXPECT_EQ(kavrel3_step(stmt), KAVREL_ROW);
  EXPECT_EQ(kavrel3_data_count(stmt), 1);
  EXPECT_EQ(kavrel3_step(stmt), KAVREL_DONE);
  EXPECT_EQ(kavrel3_data_count(stmt), 0);
  // After KAVREL_DONE the statement has to be reset before it can run again; a further step does
  // not restart it.
  EXPECT_EQ(kavrel3_step(stmt), KAVREL_MISUSE);
  EXPECT_EQ(kavrel3_reset(stmt), KAVREL_OK);
  EXPECT_EQ(kavrel3_step(stmt), KAVREL_ROW);
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
  // Null is an error for step, but reset and finalize accept it, so cleanup code may call them
  // without a check.
  EXPECT_EQ(kavrel3_step(nullptr), KAVREL_MISUSE);
  EXPECT_EQ(kavrel3_reset(nullptr), KAVREL_OK);
  EXPECT_EQ(kavrel3_finalize(nullptr), KAVREL_OK);
}

TEST_F(Stmt, SavedSqlReportsTheSpecificCodeFromStep) {
  // Gives the second connection, which is opened without the CREATE flag, a file to find and a
  // known value, 3, to read back.
  ASSERT_EQ(kavrel3_exec(db_, "PRAGMA schema_version=3", nullptr, nullptr, nullptr), KAVREL_OK);
  kavrel3test::TestVfs vfs("stmt-faulty");
  vfs.registerVfs();
  kavrel3 *db = nullptr;
  ASSERT_EQ(kavrel3_open_v2("stmt_test.db", &db, KAVREL_OPEN_READWRITE, "stmt-faulty"), KAVREL_OK);
  for (const bool v2 : {true, false}) {
    SCOPED_TRACE(v2 ? "with saved SQL" : "without");
    kavrel3_stmt *stmt = nullptr;
    ASSERT_EQ(v2 ? kavrel3_prepare_v2(db, "PRAGMA schema_version", -1, &stmt, nullptr)
                 : kavrel3_prepare(db, "PRAGMA schema_version", -1, &stmt, nullptr),
              KAVREL_OK);
    // Armed after the prepare, so the read error strikes while the statement runs and not while it
    // is compiled.
    vfs.failNth(kavrel3test::VfsOp::Read, 1, true);
    // With saved SQL the step returns the real code at once. The older form reports a plain
    // KAVREL_ERROR, and the caller learns the cause from the reset below.
    EXPECT_EQ(kavrel3_step(stmt), v2 ? KAVREL_IOERR : KAVREL_ERROR);
    EXPECT_EQ(kavrel3_errcode(db), v2 ? KAVREL_IOERR : KAVREL_ERROR);
    EXPECT_EQ(kavrel3_step(stmt), KAVREL_MISUSE);
    EXPECT_EQ(kavrel3_reset(stmt), KAVREL_IOERR);
    EXPECT_STREQ(kavrel3_errmsg(db), "disk I/O error");
    vfs.clearFaults();
    // The same statement runs to a row once the fault is gone, so an I/O error does not force a
    // new prepare.
    ASSERT_EQ(kavrel3_step(stmt), KAVREL_ROW);
    EXPECT_EQ(kavrel3_column_int(stmt, 0), 3);
    EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
  }
  EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
}

TEST_F(Stmt, SchemaChangeRecompilesOnlyStatementsWithSavedSql) {
  ASSERT_EQ(kavrel3_exec(db_, "PRAGMA schema_version=1", nullptr, nullptr, nullptr), KAVREL_OK);
  kavrel3_stmt *saved = prepare("SELECT cookie, ?1");
  kavrel3_stmt *plain = prepare("SELECT cookie", false);
  ASSERT_EQ(kavrel3_bind_int(saved, 1, 42), KAVREL_OK);
  // Both statements were compiled at version 1, so both are out of date from here on; only their
  // first step finds out.
  onOtherConnection("PRAGMA schema_version=7");

  ASSERT_EQ(kavrel3_step(saved), KAVREL_ROW) << kavrel3_errmsg(db_);
  EXPECT_EQ(kavrel3_column_int(saved, 0), 7);  // compiled anew
  EXPECT_EQ(kavrel3_column_int(saved, 1), 42);  // the binding moved along
  EXPECT_EQ(kavrel3_finalize(saved), KAVREL_OK);

  // Without saved SQL there is nothing to compile again. The step gives the general code and the
  // reset the specific one; as the reset has already delivered the error, finalize returns
  // KAVREL_OK.
  EXPECT_EQ(kavrel3_step(plain), KAVREL_ERROR);
  EXPECT_EQ(kavrel3_reset(plain), KAVREL_SCHEMA);
  EXPECT_EQ(kavrel3_finalize(plain), KAVREL_OK);
}

TEST_F(Stmt, ExpiredStatementFailsBeforeRunning) {
  kavrel3_stmt *stmt = prepare("SELECT 1", false);
  EXPECT_FALSE(kavrel3_expired(stmt));
  {
    // The inner scope releases the connection mutex before the public calls below are made.
    MutexGuard guard(db_->mutex);
    kavrel3ExpirePreparedStatements(db_);
  }
  EXPECT_TRUE(kavrel3_expired(stmt));
  EXPECT_TRUE(kavrel3_expired(nullptr));
  EXPECT_EQ(kavrel3_step(stmt), KAVREL_ERROR);
  // No reset came in between, so finalize is the call that reports the specific code here.
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_SCHEMA);
}

// A clock that reads the times it is given, one per call.
struct ScriptedClock {
  // Static because xCurrentTime is a plain function pointer and its signature leaves no room for
  // state of the test's own.
  static inline std::vector<double> days;
  static inline size_t next = 0;
  // Once the list is used up the last time repeats. days must not be empty then, since back() on
  // an empty vector is undefined.
  static int xCurrentTime(kavrel3_vfs *, double *out) {
    *out = next < days.size() ? days[next++] : days.back();
    return KAVREL_OK;
  }
};

// Regression (issue 18): the profile time is taken as a fraction of the day,
// so a run across midnight measured a negative time.
TEST(StmtProfile, RunAcrossMidnight) {
  // Copies the default implementation so that the other slots keep working; only the name, the
  // link and the clock are replaced.
  kavrel3_vfs clock = *kavrel3_vfs_find(nullptr);
  clock.name = "scripted-clock";
  clock.next = nullptr;
  clock.xCurrentTime = ScriptedClock::xCurrentTime;
  // The 0 leaves the default implementation in place, so only a connection that asks for this name
  // gets the scripted clock.
  kavrel3_vfs_register(&clock, 0);
  kavrel3 *db = nullptr;
  ASSERT_EQ(kavrel3_open_v2(":memory:", &db, KAVREL_OPEN_READWRITE | KAVREL_OPEN_CREATE, "scripted-clock"),
            KAVREL_OK);
  std::vector<std::pair<std::string, kavrel3_uint64>> seen;
  kavrel3_profile(
      db,
      [](void *arg, const char *sql, kavrel3_uint64 ns) {
        static_cast<std::vector<std::pair<std::string, kavrel3_uint64>> *>(arg)->emplace_back(sql, ns);
      },
      &seen);
  // 2 s before midnight to 1 s after it; then 1 s within one day.
  const double second = 1.0 / 86400.0;
  // One pair per statement: its start and its end. In the first pair the fraction of the day falls
  // from about 0.99998 to 0.00001, so subtracting fractions alone gives a negative time although 3
  // s have passed.
  ScriptedClock::days = {2461400.0 - 2 * second, 2461400.0 + second, 2461400.5, 2461400.5 + second};
  // Rewound after the open, so the first statement starts at the first entry whatever the open has
  // read.
  ScriptedClock::next = 0;
  for (const char *sql : {"BEGIN;", "COMMIT;"}) {
    kavrel3_stmt *stmt = nullptr;
    ASSERT_EQ(kavrel3_prepare_v2(db, sql, -1, &stmt, nullptr), KAVREL_OK);
    EXPECT_EQ(kavrel3_step(stmt), KAVREL_DONE);
    EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "BEGIN;");
  for (const auto &[sql, ns] : seen) {
    SCOPED_TRACE(sql);
    // The spans are 3 s and 1 s, or 3000000000 and 1000000000 ns. The test checks a range because
    // a double near 2461400 moves in steps of about 40 microseconds, so exact values cannot be
    // expected.
    EXPECT_GT(ns, 0u);
    EXPECT_LT(ns, 4000000000ull);
  }
  EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
  // The registry holds a pointer to this local record, so it has to be taken out before the
  // function returns, and after the connection using it is closed.
  kavrel3_vfs_unregister(&clock);
}

// A statement without its closing semicolon gets one from the driver; the
// text it was compiled from still reaches the trace and profile hooks.
TEST(StmtTrace, StatementTextWithAndWithoutSemicolon) {
  kavrel3 *db = nullptr;
  ASSERT_EQ(kavrel3_open(":memory:", &db), KAVREL_OK);
  std::vector<std::string> traced, profiled;
  kavrel3_trace(
      db, [](void *arg, const char *sql) { static_cast<std::vector<std::string> *>(arg)->emplace_back(sql); },
      &traced);
  kavrel3_profile(
      db,
      [](void *arg, const char *sql, kavrel3_uint64) {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(sql);
      },
      &profiled);
  // BEGIN and COMMIT alternate so that each statement is valid when it runs. Trailing blanks and a
  // trailing comment are included to show that the hooks receive the text unchanged.
  const std::vector<std::string> texts = {"BEGIN", "COMMIT;", "BEGIN  ", "COMMIT -- done"};
  for (const std::string &sql : texts) {
    kavrel3_stmt *stmt = nullptr;
    ASSERT_EQ(kavrel3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), KAVREL_OK) << sql;
    EXPECT_EQ(kavrel3_step(stmt), KAVREL_DONE) << sql;
    EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK) << sql;
  }
  EXPECT_EQ(traced, texts);
  EXPECT_EQ(profiled, texts);
  EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
}

// ---- Binding -----------------------------------------------------------------------

TEST_F(Stmt, BindingRules) {
  kavrel3_stmt *stmt = prepare("SELECT ?1, ?2");
  EXPECT_EQ(kavrel3_bind_parameter_count(stmt), 2);
  // Parameters are numbered from 1, so with two of them both 0 and 3 are outside the range.
  EXPECT_EQ(kavrel3_bind_int(stmt, 0, 1), KAVREL_RANGE);
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_RANGE);
  EXPECT_STREQ(kavrel3_errmsg(db_), "bind or column index out of range");
  EXPECT_EQ(kavrel3_bind_int(stmt, 3, 1), KAVREL_RANGE);
  EXPECT_EQ(kavrel3_bind_text(stmt, 1, "abc", -1, KAVREL_STATIC), KAVREL_OK);
  EXPECT_EQ(kavrel3_bind_double(stmt, 2, 2.5), KAVREL_OK);
  ASSERT_EQ(kavrel3_step(stmt), KAVREL_ROW);
  EXPECT_EQ(text(stmt, 0), "abc");
  EXPECT_EQ(kavrel3_column_double(stmt, 1), 2.5);
  // Not while it runs, not after it finished; a reset allows it again.
  EXPECT_EQ(kavrel3_bind_int(stmt, 1, 5), KAVREL_MISUSE);
  EXPECT_EQ(kavrel3_step(stmt), KAVREL_DONE);
  EXPECT_EQ(kavrel3_bind_int(stmt, 1, 5), KAVREL_MISUSE);
  EXPECT_EQ(kavrel3_reset(stmt), KAVREL_OK);
  // Bindings survive a reset.
  ASSERT_EQ(kavrel3_step(stmt), KAVREL_ROW);
  EXPECT_EQ(text(stmt, 0), "abc");
  EXPECT_EQ(kavrel3_reset(stmt), KAVREL_OK);
  EXPECT_EQ(kavrel3_bind_int(stmt, 1, 5), KAVREL_OK);
  // Clears both parameters: the 5 just bound to the first and the 2.5 that the second has kept
  // through two resets. Both columns then read as NULL.
  EXPECT_EQ(kavrel3_clear_bindings(stmt), KAVREL_OK);
  ASSERT_EQ(kavrel3_step(stmt), KAVREL_ROW);
  EXPECT_EQ(kavrel3_column_type(stmt, 0), KAVREL_NULL);
  EXPECT_EQ(kavrel3_column_type(stmt, 1), KAVREL_NULL);
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
  EXPECT_EQ(kavrel3_bind_int(nullptr, 1, 1), KAVREL_MISUSE);
}

TEST_F(Stmt, BoundValueKinds) {
  kavrel3_stmt *stmt = prepare("SELECT ?, ?, ?, ?, ?, ?");
  const unsigned char blob[] = {1, 0, 2};
  // Static so that the lambda needs no capture and still converts to a plain function pointer; set
  // to 0 again below in case the test runs repeatedly in one process.
  static int destroyed = 0;
  destroyed = 0;
  auto destroy = [](void *) { destroyed++; };
  // Comes from kavrel3_malloc because the bind hands it over with kavrel3_free as its destructor.
  // The memory check in teardown would show a buffer that was not released.
  char *owned = static_cast<char *>(kavrel3_malloc(4));
  std::memcpy(owned, "own", 4);
  // The zero byte in the middle shows that the length comes from the count of 3 and not from a
  // terminator.
  EXPECT_EQ(kavrel3_bind_blob(stmt, 1, blob, 3, KAVREL_TRANSIENT), KAVREL_OK);
  EXPECT_EQ(kavrel3_bind_zeroblob(stmt, 2, 4), KAVREL_OK);
  EXPECT_EQ(kavrel3_bind_int64(stmt, 3, 1LL << 40), KAVREL_OK);
  EXPECT_EQ(kavrel3_bind_text(stmt, 4, owned, 3, kavrel3_free), KAVREL_OK);
  EXPECT_EQ(kavrel3_bind_text(stmt, 5, nullptr, 3, destroy), KAVREL_OK);  // no bytes: NULL
  EXPECT_EQ(kavrel3_bind_text16(stmt, 6, u"\u00e9", -1, KAVREL_STATIC), KAVREL_OK);
  // A bind that fails still hands the bytes back to their owner.
  EXPECT_EQ(kavrel3_bind_text(stmt, 7, "y", 1, destroy), KAVREL_RANGE);
  // Parameter 7 does not exist, yet its destructor has run. The total of 1 also covers the null
  // text bound to parameter 5, so the two binds together made one call.
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(kavrel3_step(stmt), KAVREL_ROW);
  EXPECT_EQ(kavrel3_column_type(stmt, 0), KAVREL_BLOB);
  EXPECT_EQ(kavrel3_column_bytes(stmt, 0), 3);
  EXPECT_EQ(std::memcmp(kavrel3_column_blob(stmt, 0), blob, 3), 0);
  EXPECT_EQ(kavrel3_column_bytes(stmt, 1), 4);
  EXPECT_EQ(kavrel3_column_int64(stmt, 2), 1LL << 40);
  EXPECT_EQ(kavrel3_column_int(stmt, 2), 0);  // truncated to 32 bits
  EXPECT_EQ(text(stmt, 3), "own");
  EXPECT_EQ(kavrel3_column_type(stmt, 4), KAVREL_NULL);
  // Bound as UTF-16 and read as UTF-8: U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(text(stmt, 5), "\xc3\xa9");
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
}

TEST_F(Stmt, ParameterNames) {
  kavrel3_stmt *stmt = prepare("SELECT :a, ?, $b, @c, ?7, :a");
  // The count is the highest number in use, not the number of markers. :a, ?, $b and @c take 1 to
  // 4, ?7 takes 7, and the second :a shares number 1; 5 and 6 exist without a name.
  EXPECT_EQ(kavrel3_bind_parameter_count(stmt), 7);
  const char *names[] = {":a", nullptr, "$b", "@c", nullptr, nullptr, "?7"};
  for (int i = 1; i <= 7; i++) {
    SCOPED_TRACE(i);
    const char *z = kavrel3_bind_parameter_name(stmt, i);
    if (names[i - 1]) {
      EXPECT_STREQ(z, names[i - 1]);
    } else {
      EXPECT_EQ(z, nullptr);
    }
  }
  EXPECT_EQ(kavrel3_bind_parameter_name(stmt, 0), nullptr);
  EXPECT_EQ(kavrel3_bind_parameter_name(stmt, 8), nullptr);
  EXPECT_EQ(kavrel3_bind_parameter_index(stmt, ":a"), 1);
  // The prefix belongs to the name and case matters. 0 can stand for "not found" because numbering
  // starts at 1.
  EXPECT_EQ(kavrel3_bind_parameter_index(stmt, "a"), 0);
  EXPECT_EQ(kavrel3_bind_parameter_index(stmt, "?7"), 7);
  EXPECT_EQ(kavrel3_bind_parameter_index(stmt, ":A"), 0);
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
  EXPECT_EQ(kavrel3_bind_parameter_count(nullptr), 0);
}

TEST_F(Stmt, TransferBindings) {
  kavrel3_stmt *a = prepare("SELECT ?1");
  kavrel3_stmt *b = prepare("SELECT ?1");
  kavrel3_stmt *c = prepare("SELECT ?1, ?2");
  ASSERT_EQ(kavrel3_bind_text(a, 1, "moved", -1, KAVREL_TRANSIENT), KAVREL_OK);
  // The parameter counts differ, 1 against 2. The refused transfer leaves the binding of a in
  // place, as the successful one to b shows.
  EXPECT_EQ(kavrel3_transfer_bindings(a, c), KAVREL_ERROR);
  EXPECT_EQ(kavrel3_transfer_bindings(a, nullptr), KAVREL_MISUSE);
  EXPECT_EQ(kavrel3_transfer_bindings(a, b), KAVREL_OK);
  ASSERT_EQ(kavrel3_step(a), KAVREL_ROW);
  // A transfer moves the value: the source parameter is NULL afterwards.
  EXPECT_EQ(kavrel3_column_type(a, 0), KAVREL_NULL);
  ASSERT_EQ(kavrel3_step(b), KAVREL_ROW);
  EXPECT_EQ(text(b, 0), "moved");
  for (kavrel3_stmt *s : {a, b, c}) EXPECT_EQ(kavrel3_finalize(s), KAVREL_OK);
}

// ---- Columns -----------------------------------------------------------------------

TEST_F(Stmt, ColumnsOutOfRange) {
  kavrel3_stmt *stmt = prepare("SELECT 'a', 2");
  EXPECT_EQ(kavrel3_column_text(stmt, 0), nullptr);  // no row yet
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_RANGE);
  ASSERT_EQ(kavrel3_step(stmt), KAVREL_ROW);
  // The nearest indexes on either side of the valid range 0 to 1.
  for (const int i : {-1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kavrel3_column_text(stmt, i), nullptr);
    EXPECT_EQ(kavrel3_errcode(db_), KAVREL_RANGE);
    EXPECT_EQ(kavrel3_column_type(stmt, i), KAVREL_NULL);
    EXPECT_EQ(kavrel3_column_name(stmt, i), nullptr);
  }
  // The failed lookups do not disturb the row, which can still be read.
  EXPECT_EQ(text(stmt, 0), "a");
  EXPECT_STREQ(kavrel3_column_name(stmt, 1), "2");
  EXPECT_EQ(kavrel3_column_decltype(stmt, 0), nullptr);
  EXPECT_EQ(kavrel3_finalize(stmt), KAVREL_OK);
  EXPECT_EQ(kavrel3_column_text(nullptr, 0), nullptr);
  EXPECT_EQ(kavrel3_column_count(nullptr), 0);
}

// ---- kavrel3_exec ------------------------------------------------------------------

struct Rows {
  std::vector<std::string> seen;
  // A negative value means run to the end; 1 stops after the first row.
  int stopAfter = -1;
  // Tells two kinds of null apart: a null values array means a call without a row, a null entry
  // means an SQL NULL in a row. A non-zero return asks kavrel3_exec to stop.
  static int collect(void *arg, int n, char **values, char **names) {
    auto *r = static_cast<Rows *>(arg);
    std::string row;
    for (int i = 0; i < n; i++) {
      row += std::string(names[i]) + "=" + (values ? (values[i] ? values[i] : "NULL") : "(no row)") + " ";
    }
    r->seen.push_back(row);
    return r->stopAfter >= 0 && static_cast<int>(r->seen.size()) >= r->stopAfter;
  }
};

TEST_F(Stmt, ExecRunsEveryStatement) {
  Rows rows;
  char *msg = nullptr;
  EXPECT_EQ(kavrel3_exec(db_, "SELECT 1, NULL; ; SELECT 'x' WHERE 0;  SELECT 2", Rows::collect, &rows, &msg),
            KAVREL_OK);
  EXPECT_EQ(msg, nullptr);
  // The empty statement and the query without rows leave no trace: without the flag set in the
  // next test, an empty result does not reach the callback.
  EXPECT_EQ(rows.seen, (std::vector<std::string>{"1=1 NULL=NULL ", "2=2 "}));
  EXPECT_EQ(kavrel3_exec(db_, nullptr, nullptr, nullptr, nullptr), KAVREL_OK);
}

TEST_F(Stmt, ExecEmptyResultCallbacks) {
  // Set directly on the connection. The callback is then called once for an empty result, with
  // names but a null values array.
  db_->flags |= KAVREL_NullCallback;
  Rows rows;
  EXPECT_EQ(kavrel3_exec(db_, "SELECT 'x' WHERE 0; SELECT 3", Rows::collect, &rows, nullptr), KAVREL_OK);
  EXPECT_EQ(rows.seen, (std::vector<std::string>{"'x'=(no row) ", "3=3 "}));
}

TEST_F(Stmt, ExecAbortAndErrors) {
  Rows rows;
  rows.stopAfter = 1;
  char *msg = nullptr;
  // The callback stops after the first row, so the second query adds nothing. A stop asked for by
  // the callback leaves no message, unlike the failed COMMIT below.
  EXPECT_EQ(kavrel3_exec(db_, "SELECT 1; SELECT 2", Rows::collect, &rows, &msg), KAVREL_ABORT);
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(rows.seen.size(), 1u);
  EXPECT_EQ(kavrel3_exec(db_, "SELECT 1; COMMIT; SELECT 2", nullptr, nullptr, &msg), KAVREL_ERROR);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, "cannot commit - no transaction is active");
  kavrel3_free(msg);
}

// ---- kavrel3_get_table ---------------------------------------------------------------

TEST_F(Stmt, GetTable) {
  char **result = nullptr;
  int rows = -1, columns = -1;
  ASSERT_EQ(kavrel3_get_table(db_, "SELECT 1 , NULL; SELECT 2, 'b'", &result, &rows, &columns, nullptr),
            KAVREL_OK);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(columns, 2);
  // Names come first, then the rows, so row r and column c are at (r + 1) * columns + c: "b" in
  // row 1, column 1 is at 2 * 2 + 1 = 5. The second query's names are not stored.
  const char *expected[] = {"1", "NULL", "1", nullptr, "2", "b"};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    if (expected[i]) {
      EXPECT_STREQ(result[i], expected[i]);
    } else {
      EXPECT_EQ(result[i], nullptr);
    }
  }
  kavrel3_free_table(result);
  kavrel3_free_table(nullptr);
}

TEST_F(Stmt, GetTableIncompatibleQueries) {
  char **result = nullptr;
  char *msg = nullptr;
  int rows = -1;
  EXPECT_EQ(kavrel3_get_table(db_, "SELECT 1; SELECT 1, 2", &result, &rows, nullptr, &msg), KAVREL_ERROR);
  EXPECT_EQ(result, nullptr);
  // Started at -1, so the 0 shows that the count is written on failure too.
  EXPECT_EQ(rows, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, "kavrel3_get_table() called with two or more incompatible queries");
  kavrel3_free(msg);
  EXPECT_EQ(kavrel3_errcode(db_), KAVREL_ERROR);
}

TEST_F(Stmt, GetTableOfAFailingText) {
  char **result = nullptr;
  char *msg = nullptr;
  // The first query has already put a row into the table when COMMIT fails; the partial table is
  // freed and not returned.
  EXPECT_EQ(kavrel3_get_table(db_, "SELECT 1; COMMIT", &result, nullptr, nullptr, &msg), KAVREL_ERROR);
  EXPECT_EQ(result, nullptr);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, "cannot commit - no transaction is active");
  kavrel3_free(msg);
}

// ---- Out of memory -------------------------------------------------------------------

TEST(StmtOom, PrepareStepAndTables) {
  kavrelMiniCompilerInstall(true);
  std::remove("stmt_oom.db");
  // The body opens and closes its own connection and returns its first error, so it can be run
  // again from the start and its outcome judged by the code.
  kavrelRunWithOom([] {
    kavrel3 *db = nullptr;
    int rc = kavrel3_open("stmt_oom.db", &db);
    if (rc != KAVREL_OK) {
      // A failed open may still have produced a handle, which has to be closed as well.
      kavrel3_close(db);
      return rc;
    }
    kavrel3_stmt *stmt = nullptr;
    rc = kavrel3_prepare_v2(db, "SELECT ?1, 'text', x'0102', 2.5; SELECT 3", -1, &stmt, nullptr);
    if (rc == KAVREL_OK) rc = kavrel3_bind_text(stmt, 1, "bound", -1, KAVREL_TRANSIENT);
    if (rc == KAVREL_OK) {
      rc = kavrel3_step(stmt);
      if (rc == KAVREL_ROW) {
        const unsigned char *z = kavrel3_column_text(stmt, 0);
        const void *z16 = kavrel3_column_text16(stmt, 1);
        // With a row present, a null pointer means the text could not be produced, and the reason
        // is on the connection.
        rc = (z && z16) ? KAVREL_OK : kavrel3_errcode(db);
        if (z) {
          EXPECT_STREQ(reinterpret_cast<const char *>(z), "bound");
        }
        if (rc == KAVREL_OK && kavrel3_column_name16(stmt, 1) == nullptr) rc = KAVREL_NOMEM;
      }
    }
    // Runs whatever happened before; its code counts only if nothing failed earlier, so the first
    // error is the one returned.
    const int rcFinal = kavrel3_finalize(stmt);
    if (rc == KAVREL_OK) rc = rcFinal;
    if (rc == KAVREL_OK) {
      char **table = nullptr;
      rc = kavrel3_get_table(db, "SELECT 1; SELECT 2", &table, nullptr, nullptr, nullptr);
      kavrel3_free_table(table);
    }
    // The close has to succeed even after a failed allocation, which it could not be relied on to
    // do with a statement still open.
    EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
    return rc;
  });
  kavrelMiniCompilerInstall(false);
}

}  // namespace
