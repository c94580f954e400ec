// Tests of statement completeness: semicolons, quotes, comments, and the
// trigger bodies whose inner semicolons do not end the statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrel3.h"
#include "tests/support/oom_harness.h"

namespace {

const struct {
  const char *sql;
  int complete;
} kCases[] = {
    {"", 1},
    {"   ", 1},
    {"SELECT 1;", 1},
    {"SELECT 1", 0},
    {"SELECT 1; ", 1},
    {"SELECT 1; SELECT 2", 0},
    {";", 1},
    {"  -- note", 1},
    {"SELECT 1; -- note", 1},
    {"SELECT 1 -- note;", 0},
    {"SELECT 1 -- note\n;", 1},
    {"/* c */", 1},
    {"/* open;", 0},
    {"SELECT 1; /* open", 0},
    {"SELECT 1 /* ; */", 0},
    {"SELECT 1 /* x */;", 1},
    {"SELECT 'a;", 0},
    {"SELECT 'a;';", 1},
    {"SELECT 'it''s';", 1},
    {"SELECT \"a;\"", 0},
    {"SELECT `a;`;", 1},
    {"SELECT [a;b];", 1},
    {"SELECT [a;", 0},
    {"SELECT 1-2;", 1},
    {"SELECT 4/2;", 1},
    // Trigger bodies.
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END", 0},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
    {"create trigger t after insert on x begin select 1; end;", 1},
    {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; UPDATE y SET a=1; END;", 1},
    {"CREATE TRIGGER t BEFORE DELETE ON x BEGIN SELECT 'END;'; SELECT 2; END;", 1},
    {"CREATE TRIGGER t BEFORE DELETE ON x BEGIN SELECT 1; END x;", 0},  // END must end it
    {"CREATE TRIGGER t BEFORE DELETE ON x BEGIN SELECT 1; END; END;", 1},
    {"CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"CREATE TEMPORARY TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
    {"CREATE /* c */ TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"CREATE -- c\n TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"EXPLAIN CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"EXPLAIN CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
    {"EXPLAIN CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
    {"EXPLAIN SELECT 1;", 1},
    // Not a trigger: the words must come in that order at the start.
    {"CREATE TABLE trigger(a); ", 1},
    {"SELECT trigger FROM t;", 1},
    {"CREATE TEMP TABLE t(a);", 1},
    {"CREATE UNIQUE TRIGGER x;", 1},
    {"CREATE TRIGGERS x;", 1},
    {"SELECT 1; CREATE TRIGGER t AFTER INSERT ON x BEGIN", 0},
    // Comment to the end of the text after a pending statement.
    {"CREATE -- note", 0},
    {"EXPLAIN -- note", 0},
};

TEST(Complete, Table) {
  for (const auto &c : kCases) {
    // Streaming the SQL names the failing row, which a bare 0 against 1 would not.
    EXPECT_EQ(kavrel3_complete(c.sql), c.complete) << c.sql;
  }
}

// Turns each byte into one UTF-16 unit, which is right only for ASCII text such as the table's.
// The cast through unsigned char keeps a byte like 0xE9 from sign-extending to 0xFFE9 where char
// is signed.
std::u16string widen(const char *s) {
  std::u16string out;
  for (; *s; s++) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return out;
}

TEST(Complete16, SameAnswersThroughUtf16) {
  for (const auto &c : kCases) {
    std::u16string w = widen(c.sql);
    EXPECT_EQ(kavrel3_complete16(w.c_str()), c.complete) << c.sql;
  }
  // Non-ASCII text survives the conversion: an identifier of accented letters.
  std::u16string accented = u"SELECT \u00e9t\u00e9;";
  // The two accented letters lie outside ASCII, so widen() cannot build this text and the UTF-16
  // literal is passed directly.
  EXPECT_EQ(kavrel3_complete16(accented.c_str()), 1);
}

TEST(Complete16, OutOfMemoryIsReported) {
  std::u16string w = u"SELECT 1;";
  OomReport r = kavrelRunWithOom([&] {
    // One int carries both the yes/no answer and the error code, so NOMEM has to be told apart
    // before the value is read as an answer.
    int rc = kavrel3_complete16(w.c_str());
    if (rc == KAVREL_NOMEM) return KAVREL_NOMEM;
    // A run that does not report NOMEM must still answer 1; a failed allocation may not pass as
    // "incomplete".
    EXPECT_EQ(rc, 1);
    return KAVREL_OK;
  });
  // Without this the test would also pass if no allocation had ever been made to fail.
  EXPECT_GT(r.nomemRuns, 0);
}

} // namespace
