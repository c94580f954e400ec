// The core scalar and aggregate functions: registration, each function's
// edge cases as tables, the failure table's messages, LIKE and GLOB against
// Tcl's own matcher, and out-of-memory runs over the allocating functions.
#include <tcl.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "func/func_testutil.h"
#include "main/registry_testutil.h"
#include "tests/support/oom_harness.h"

namespace {

using kavrel3test::Arg;
using kavrel3test::B;
using kavrel3test::FuncTest;
using kavrel3test::I;
using kavrel3test::N;
using kavrel3test::R;
using kavrel3test::Result;
using kavrel3test::T;

// The two ends of the signed 64-bit range drive the overflow cases below. Negating kMin64 has no
// 64-bit result, and adding 1 to kMax64 leaves the range.
constexpr i64 kMin64 = INT64_MIN;
constexpr i64 kMax64 = INT64_MAX;

// ---- Registration ----------------------------------------------------------------

TEST_F(FuncTest, RegistrationMarksCollationsAndLikeFlags) {
  // One expected registration. flags is compared for equality with funcFlags, so an unexpected
  // extra bit fails the case just as a lost one does.
  struct Case {
    const char *name;
    int nArg;
    bool needsCollation;
    u8 flags;
  };
  const Case cases[] = {
      {"min", 3, true, 0},
      {"max", 2, true, 0},
      {"min", 1, true, 0},
      {"max", 1, true, 0},
      {"ifnull", 2, true, 0},
      {"nullif", 2, true, 0},
      {"coalesce", 3, false, 0},
      {"substr", 2, false, 0},
      {"count", 0, false, 0},
      {"like", 2, false, KAVREL_FUNC_LIKE},
      {"like", 3, false, KAVREL_FUNC_LIKE},
      {"glob", 2, false, KAVREL_FUNC_LIKE | KAVREL_FUNC_CASE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.nArg));
    // The lookup takes the argument count into account: min with 1 and min with 3 are separate
    // rows because they may resolve to different definitions.
    FunctionDef *def = find(c.name, c.nArg);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->needsCollation != 0, c.needsCollation);
    EXPECT_EQ(def->funcFlags, c.flags);
  }
  // Aggregates win for one argument; scalars for more.
  EXPECT_NE(find("min", 1)->stepFunc, nullptr);
  EXPECT_NE(find("min", 2)->scalarFunc, nullptr);
  EXPECT_EQ(find("no_such_function", 1), nullptr);
  // find passes 0 as the create flag, so a name known only for other argument counts gives null
  // here, just as an unknown name does.
  EXPECT_EQ(find("substr", 4), nullptr);
}

// Shapes the tables reject never reach an implementation quietly.
TEST_F(FuncTest, RefusedCallShapesNameTheFunction) {
  struct Case {
    const char *name;
    std::vector<Arg> args;
  };
  // call() answers -1 when it finds no scalar definition. Expecting KAVREL_ERROR therefore shows
  // that these shapes do resolve to a scalar definition, and that the message comes from calling
  // it.
  const Case cases[] = {{"min", {}}, {"max", {}}, {"coalesce", {}}, {"coalesce", {I(1)}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = call(c.name, c.args);
    EXPECT_EQ(r.rc, KAVREL_ERROR);
    EXPECT_EQ(r.error, std::string("wrong number of arguments to function ") + c.name + "()");
  }
}

TEST_F(FuncTest, LikeFunctionInformationForThePlanner) {
  // The outputs start at values a successful call must overwrite. The third character matters
  // most: LIKE has no match-set, so its 1 has to become 0.
  int nocase = -1;
  char wc[3] = {1, 1, 1};
  ASSERT_EQ(kavrel3IsLikeFunction(db, "like", 4, 2, &nocase, wc), 1);
  EXPECT_EQ(nocase, 1);
  // Both strings are built with an explicit length of 3, so the zero in the last place takes part
  // in the comparison instead of ending it.
  EXPECT_EQ(std::string(wc, 3), std::string("%_\0", 3));
  ASSERT_EQ(kavrel3IsLikeFunction(db, "GLOB", 4, 2, &nocase, wc), 1);
  EXPECT_EQ(nocase, 0);
  EXPECT_EQ(std::string(wc, 3), "*?[");
  EXPECT_EQ(kavrel3IsLikeFunction(db, "like", 4, 3, &nocase, wc), 0);  // ESCAPE never ranges
  EXPECT_EQ(kavrel3IsLikeFunction(db, "upper", 5, 2, &nocase, wc), 0);

  // Registering again replaces the definitions in place. The planner's answer and the function's
  // behaviour have to change together, so each setting is checked through kavrel3IsLikeFunction
  // and through a real call.
  kavrel3RegisterLikeFunctions(db, 1);
  ASSERT_EQ(kavrel3IsLikeFunction(db, "like", 4, 2, &nocase, wc), 1);
  EXPECT_EQ(nocase, 0);
  EXPECT_EQ(call("like", {T("abc"), T("ABC")}).value, I(0));
  kavrel3RegisterLikeFunctions(db, 0);
  EXPECT_EQ(call("like", {T("abc"), T("ABC")}).value, I(1));

  // A user's own like() carries no planner flags.
  ASSERT_EQ(kavrel3CreateFunc(db, "like", 2, KAVREL_UTF8, nullptr, find("upper", 1)->scalarFunc,
                              nullptr, nullptr),
            KAVREL_OK);
  // The implementation of upper was borrowed only as a function pointer for the new like/2. It is
  // not called here; what counts is that the replacement dropped the flags.
  EXPECT_EQ(kavrel3IsLikeFunction(db, "like", 4, 2, &nocase, wc), 0);
}

// The interpreter's own call path reaches the registered definitions.
TEST_F(FuncTest, CalledFromAProgram) {
  kavrel3test::CallProgram abs(db, find("abs", 1), {-42});
  EXPECT_EQ(abs.callForInt(), 42);
  kavrel3test::CallProgram version(db, find("kavrel_version", 0), {});
  ASSERT_EQ(version.step(), KAVREL_ROW);
  EXPECT_STREQ(reinterpret_cast<const char *>(kavrel3_value_text(version.vdbe()->resultRow)),
               "3.5.8");
  version.rewind();
}

// An aggregate that needs a collation gets it from the CollSeq instruction
// before each step: max() over 'b', 'A', 'B' under NOCASE keeps the first 'b'.
TEST_F(FuncTest, AggregateStepsFromAProgram) {
  FunctionDef *def = find("max", 1);
  ASSERT_TRUE(def && def->stepFunc);
  // Static storage lets the lambda below read the array without capturing it, and the strings
  // outlive the program that refers to them.
  static const char *const kRows[] = {"b", "A", "B"};
  kavrel3test::AggregateProgram max(
      db, def, 3,
      [](Vdbe *v, int i) { kavrel3VdbeAddOp4(v, OP_String8, 0, 1, 0, kRows[i], OPND_STATIC); },
      coll("NOCASE"));
  ASSERT_NE(max.vdbe(), nullptr);
  ASSERT_EQ(max.step(), KAVREL_ROW);
  EXPECT_STREQ(reinterpret_cast<const char *>(kavrel3_value_text(max.vdbe()->resultRow)), "b");
  EXPECT_EQ(max.finalize(), KAVREL_OK);
}

// ---- Scalars as tables ---------------------------------------------------------------

struct ScalarCase {
  const char *name;
  std::vector<Arg> args;
  // Compared with Arg's operator==, which checks the type first: I(1) and R(1.0) are different
  // answers, and so are T("x") and B("x").
  Arg want;
};

// Runs tables of calls that must succeed. The calls pass no collation, so cases that depend on one
// belong in CollationDecidesMinMaxAndNullif, and cases that must fail belong in FailureMessages.
class ScalarTest : public FuncTest {
 protected:
  void run(const std::vector<ScalarCase> &cases) {
    for (size_t k = 0; k < cases.size(); k++) {
      const ScalarCase &c = cases[k];
      // Function names repeat within a table, so the trace adds the row's index, counted from 0,
      // to show which row failed.
      SCOPED_TRACE(std::string(c.name) + " case " + std::to_string(k));
      Result r = call(c.name, c.args);
      EXPECT_EQ(r.rc, KAVREL_OK) << r.error;
      EXPECT_EQ(r.value, c.want);
    }
  }
};

// Positions count from 1, and negative ones count from the end. A start before the value uses up
// part of the count: for "hello", -7 lies two places before the first character, so a count of 3
// leaves "h". Likewise kMin64 + 5 + kMax64 is 4, which gives "hell". Position 0 costs nothing and
// acts like 1. With a negative count, text runs to its end while a blob gives an empty blob.
TEST_F(ScalarTest, Substr) {
  run({
      {"substr", {T("hello"), I(2)}, T("ello")},
      {"substr", {T("hello"), I(-3)}, T("llo")},
      {"substr", {T("hello"), I(0), I(2)}, T("he")},
      {"substr", {T("hello"), I(1), I(2)}, T("he")},
      {"substr", {T("hello"), I(-7), I(3)}, T("h")},
      {"substr", {T("hello"), I(2), I(-1)}, T("ello")},
      {"substr", {T("hello"), I(9), I(2)}, T("")},
      {"substr", {T("hello"), I(3), I(kMax64)}, T("llo")},
      {"substr", {T("hello"), I(kMin64), I(kMax64)}, T("hell")},
      {"substr", {T("h\xc3\xa9llo"), I(2), I(2)}, T("\xc3\xa9l")},
      {"substr", {T("h\xc3\xa9llo"), I(-4)}, T("\xc3\xa9llo")},
      {"substr", {B("\x01\x02\x03"), I(2)}, B("\x02\x03")},
      {"substr", {B("\x01\x02\x03"), I(-1)}, B("\x03")},
      {"substr", {B("\x01\x02\x03"), I(2), I(-1)}, B("")},
      // Regression (issue 22): the count once wrapped "p1 + p2" and the
      // copy read past the value.
      {"substr", {B("\x01\x02"), I(2), I(kMax64)}, B("\x02")},
      {"substr", {B("\x01\x02"), I(kMax64), I(kMax64)}, B("")},
      {"substr", {N(), I(1)}, N()},
      {"substr", {I(12345), I(2), I(3)}, T("234")},
  });
}

// length of a number counts the characters of its text, so 3.5 gives 3 and -12 gives 3. abs of
// text answers a real even when the text looks like an integer. round also answers a real for an
// integer argument, takes halves away from zero (-2.5 becomes -3.0) and treats a negative digit
// count as 0.
TEST_F(ScalarTest, NumbersAndTypes) {
  run({
      {"typeof", {I(1)}, T("integer")},
      {"typeof", {R(1.5)}, T("real")},
      {"typeof", {T("x")}, T("text")},
      {"typeof", {B("x")}, T("blob")},
      {"typeof", {N()}, T("null")},
      {"length", {T("h\xc3\xa9llo")}, I(5)},
      {"length", {B(std::string("\x00\xff", 2))}, I(2)},
      {"length", {R(3.5)}, I(3)},
      {"length", {I(-12)}, I(3)},
      {"length", {N()}, N()},
      {"abs", {I(-5)}, I(5)},
      {"abs", {I(kMax64)}, I(kMax64)},
      {"abs", {T("-2")}, R(2.0)},
      {"abs", {R(-1.25)}, R(1.25)},
      {"abs", {N()}, N()},
      {"round", {R(2.5)}, R(3.0)},
      {"round", {R(-2.5)}, R(-3.0)},
      {"round", {R(1.23456), I(2)}, R(1.23)},
      {"round", {R(1.23456), I(-3)}, R(1.0)},
      {"round", {R(1.5), N()}, N()},
      {"round", {N(), I(1)}, N()},
      {"round", {I(7), I(0)}, R(7.0)},
      {"round", {R(0.125), I(99)}, R(0.125)},  // N above 30 acts as 30
      {"round", {T("2.75"), I(1)}, R(2.8)},
  });
}

// replace scans from the left and does not rescan what it has replaced: in "abab" the match "aba"
// becomes X and only "b" remains. Some literals are split before an "a" because a C++ hex escape
// takes every hex digit that follows, so "\xa8a" would be read as one oversized escape.
TEST_F(ScalarTest, TextFunctions) {
  run({
      {"upper", {T("abc\xc3\xa9Z1")}, T("ABC\xc3\xa9Z1")},
      {"lower", {T("ABC\xc3\x89z1")}, T("abc\xc3\x89z1")},
      {"upper", {N()}, N()},
      {"upper", {I(12)}, T("12")},
      {"replace", {T("aaa"), T("a"), T("bb")}, T("bbbbbb")},
      {"replace", {T("abc"), T(""), T("x")}, N()},
      {"replace", {T("abcabc"), T("bc"), T("")}, T("aa")},
      {"replace", {T("abab"), T("aba"), T("X")}, T("Xb")},
      {"replace", {T("ab"), T("abc"), T("X")}, T("ab")},
      {"replace", {N(), T("a"), T("b")}, N()},
      {"replace", {T("a"), N(), T("b")}, N()},
      {"replace", {T("a"), T("a"), N()}, N()},
      {"replace", {I(1231), I(1), T("x")}, T("x23x")},
      {"trim", {T("xxhixx"), T("x")}, T("hi")},
      {"ltrim", {T("  a ")}, T("a ")},
      {"rtrim", {T("  a ")}, T("  a")},
      {"trim", {T("  a ")}, T("a")},
      {"trim", {T("abc"), T("")}, T("abc")},
      {"trim", {T("abc"), N()}, N()},
      {"trim", {N()}, N()},
      {"trim",
       {T("\xc3\xa9\xc3\xa8"
          "a\xc3\xa9"),
        T("\xc3\xa8\xc3\xa9")},
       T("a")},
      // A multi-byte member removes only its whole sequence, not a byte of it.
      {"ltrim",
       {T("\xc3\xa8"
          "a"),
        T("\xc3\xa9")},
       T("\xc3\xa8"
         "a")},
      {"trim", {T("xyxhiyx"), T("yx")}, T("hi")},
      {"kavrel_version", {}, T("3.5.8")},
  });
}

// quote hands numbers back with their type unchanged and turns text, blobs and NULL into SQL
// literal text. hex works on the bytes of the value's text form: 12 is the characters '1' and '2',
// hence 3132. NULL differs between the two: the word NULL from quote, empty text from hex.
TEST_F(ScalarTest, QuoteAndHexOfEachType) {
  run({
      {"quote", {T("it's")}, T("'it''s'")},
      {"quote", {T("")}, T("''")},
      {"quote", {B("\x0a\xff")}, T("X'0AFF'")},
      {"quote", {B("")}, T("X''")},
      {"quote", {N()}, T("NULL")},
      {"quote", {I(-7)}, I(-7)},
      {"quote", {R(2.5)}, R(2.5)},
      {"hex", {B("\x0a\xff")}, T("0AFF")},
      {"hex", {T("Az")}, T("417A")},
      {"hex", {I(12)}, T("3132")},
      {"hex", {R(0.5)}, T("302E35")},
      {"hex", {N()}, T("")},
  });
}

// Numbers sort before text and text before blobs, so the blob wins the mixed max although its byte
// is smaller than 'b'. A single NULL makes scalar min NULL, wherever it stands. On a tie between 1
// and 1.0, min answers the later argument and max the earlier.
TEST_F(ScalarTest, ChoosingFunctions) {
  run({
      {"min", {I(3), I(1), I(2)}, I(1)},
      {"max", {I(3), I(1), I(2)}, I(3)},
      {"min", {I(1), R(1.0)}, R(1.0)},  // the winner, unconverted
      {"max", {I(1), R(1.0)}, I(1)},
      {"min", {I(1), N(), I(0)}, N()},
      {"max", {T("b"), I(9), B("a")}, B("a")},
      {"coalesce", {N(), N(), T("x"), I(1)}, T("x")},
      {"coalesce", {N(), N()}, N()},
      {"ifnull", {N(), R(1.5)}, R(1.5)},
      {"ifnull", {I(0), R(1.5)}, I(0)},
      {"nullif", {I(1), I(1)}, N()},
      {"nullif", {I(1), I(2)}, I(1)},
      {"nullif", {T("a"), T("A")}, T("a")},
      {"zeroblob", {I(3)}, B(std::string(3, '\0'))},
      {"zeroblob", {I(-5)}, B("")},
  });
}

TEST_F(FuncTest, CollationDecidesMinMaxAndNullif) {
  CollSeq *nocase = coll("NOCASE");
  ASSERT_NE(nocase, nullptr);
  EXPECT_EQ(call("nullif", {T("a"), T("A")}, nocase).value, N());
  // Ignoring case, "a" comes before "B". By bytes it is the other way round, 0x42 against 0x61,
  // which is why the call without a collation on the next line answers "B".
  EXPECT_EQ(call("min", {T("B"), T("a")}, nocase).value, T("a"));
  EXPECT_EQ(call("min", {T("B"), T("a")}).value, T("B"));
  // Equal under the collation: min takes the later, max keeps the earlier.
  EXPECT_EQ(call("min", {T("a"), T("A")}, nocase).value, T("A"));
  EXPECT_EQ(call("max", {T("a"), T("A")}, nocase).value, T("a"));
}

TEST_F(FuncTest, ConnectionCounters) {
  // The connection's fields are set directly, so no statement has to run. The rowid needs more
  // than 32 bits: cut to 32, 5000000000 would come back as 705032704.
  db->lastRowid = 5000000000;
  db->changeCount = 3;
  db->totalChangeCount = 11;
  EXPECT_EQ(call("last_insert_rowid", {}).value, I(5000000000));
  EXPECT_EQ(call("changes", {}).value, I(3));
  EXPECT_EQ(call("total_changes", {}).value, I(11));
}

// ---- Random values ------------------------------------------------------------

TEST(FuncRandom, SmallestIntegerBecomesZero) {
  unsigned char bytes[8];
  const i64 smallest = kMin64;
  // The bytes are copied in the machine's own order, so the test holds on either endianness as
  // long as the function reads them the same way.
  std::memcpy(bytes, &smallest, sizeof(bytes));
  EXPECT_EQ(kavrel3FuncRandomInteger(bytes), 0);
  // The next integer up must pass unchanged, since its absolute value is exactly kMax64. Only the
  // one value without a positive counterpart is replaced.
  const i64 other = kMin64 + 1;
  std::memcpy(bytes, &other, sizeof(bytes));
  EXPECT_EQ(kavrel3FuncRandomInteger(bytes), kMin64 + 1);
}

TEST_F(FuncTest, RandomValues) {
  Result a = call("random", {});
  // random accepts arguments and ignores them, so both call shapes must give an integer. The
  // values themselves are not compared, because nothing about them is predictable.
  Result b = call("random", {I(1), T("ignored")});
  EXPECT_EQ(a.value.type, KAVREL_INTEGER);
  EXPECT_EQ(b.value.type, KAVREL_INTEGER);
  // Sizes below 1 are raised to 1, so 0 and -5 give a single byte, the same as asking for 1.
  for (const i64 n : {i64{0}, i64{-5}, i64{1}}) {
    Result r = call("randomblob", {I(n)});
    EXPECT_EQ(r.value.type, KAVREL_BLOB);
    EXPECT_EQ(r.value.bytes.size(), 1u) << n;
  }
  EXPECT_EQ(call("randomblob", {I(300)}).value.bytes.size(), 300u);
  // Regression (issue 22): a 32-bit read made this a single byte.
  Result huge = call("randomblob", {I(4294967296)});
  // The low 32 bits of 4294967296 are all zero, and a size of 0 is raised to 1. Only the full
  // 64-bit value shows that the request is over the length limit.
  EXPECT_EQ(huge.rc, KAVREL_TOOBIG);
  EXPECT_EQ(huge.error, "string or blob too big");
}

// ---- Errors -------------------------------------------------------------------------

TEST_F(FuncTest, FailureMessages) {
  struct Case {
    const char *name;
    std::vector<Arg> args;
    int rc;
    const char *message;
  };
  // The arguments of like are pattern, string, escape. Both an empty escape and a two-character
  // one are refused. load_extension is refused here because this connection has not enabled it;
  // LoadExtension below covers the enabled case.
  const Case cases[] = {
      {"abs", {I(kMin64)}, KAVREL_ERROR, "integer overflow"},
      {"like",
       {T("a"), T("a"), T("xy")},
       KAVREL_ERROR,
       "ESCAPE expression must be a single character"},
      {"like",
       {T("a"), T("a"), T("")},
       KAVREL_ERROR,
       "ESCAPE expression must be a single character"},
      // The escape is checked before the NULL test.
      {"like",
       {T("a"), N(), T("xy")},
       KAVREL_ERROR,
       "ESCAPE expression must be a single character"},
      {"zeroblob", {I(1000000001)}, KAVREL_TOOBIG, "string or blob too big"},
      {"load_extension", {T("nope.so")}, KAVREL_ERROR, "not authorized"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = call(c.name, c.args);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.error, c.message);
  }
  // A NULL escape makes the answer NULL rather than an error, even though pattern and string
  // match.
  EXPECT_EQ(call("like", {T("a"), T("a"), N()}).value, N());
  // The escape is measured in characters, not bytes: this one takes two bytes in UTF-8 and is
  // accepted.
  EXPECT_EQ(call("like", {T("a"), T("a"), T("\xc3\xa9")}).value, I(1));
}

TEST_F(FuncTest, PatternLengthLimit) {
  // The limit is inclusive, so a pattern of 5 passes and one of 6 fails. The longer pattern equals
  // its string, which shows that the error takes precedence over a match.
  kavrel3_limit(db, KAVREL_LIMIT_LIKE_PATTERN_LENGTH, 5);
  EXPECT_EQ(call("like", {T("abcde"), T("abcde")}).value, I(1));
  for (const char *fn : {"like", "glob"}) {
    Result r = call(fn, {T("abcdef"), T("abcdef")});
    EXPECT_EQ(r.rc, KAVREL_ERROR) << fn;
    EXPECT_EQ(r.error, "LIKE or GLOB pattern too complex") << fn;
  }
}

TEST_F(FuncTest, LengthLimitAnswersTooBig) {
  kavrel3_limit(db, KAVREL_LIMIT_LENGTH, 1000);
  const std::string big(1000, 'a');
  const std::string half(600, 'a');
  struct Case {
    const char *name;
    std::vector<Arg> args;
  };
  // Most inputs fit the limit and the output would not: 600 quotes double to 1200 plus the
  // enclosing pair, and hex of 600 bytes needs 1200. upper and lower refuse even a text of exactly
  // 1000 bytes. trim would answer just "x", so its refusal comes from the 200 characters to strip,
  // not from the size of the answer.
  const Case cases[] = {
      {"upper", {T(big)}},
      {"lower", {T(big)}},
      {"quote", {T(std::string(600, '\''))}},
      {"quote", {B(half)}},
      {"hex", {T(half)}},
      {"randomblob", {I(1001)}},
      {"replace", {T(half), T("a"), T("bb")}},
      {"trim", {T("x"), T(std::string(200, 'y'))}},
      {"zeroblob", {I(1001)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = call(c.name, c.args);
    EXPECT_EQ(r.rc, KAVREL_TOOBIG);
    // zeroblob's zero tail is measured by the interpreter after the call.
    if (std::string(c.name) != "zeroblob") {
      EXPECT_EQ(r.error, "string or blob too big");
    }
  }
  // Exactly at the limit, 500 matches growing to two bytes each make 1000, and replace still
  // answers.
  EXPECT_EQ(call("replace", {T(std::string(500, 'a')), T("a"), T("bb")}).value,
            T(std::string(1000, 'b')));
  // Each row is small, but the accumulated answer would be 60 * 20 bytes plus 59 commas, 1259 in
  // all, so the limit has to be applied to the growing text.
  std::vector<std::vector<Arg>> rows(60, {T(std::string(20, 'g'))});
  Result concat = aggregate("group_concat", 1, rows);
  EXPECT_EQ(concat.rc, KAVREL_TOOBIG);
  EXPECT_EQ(concat.error, "string or blob too big");
}

TEST_F(FuncTest, LoadExtension) {
  // A NULL file name answers NULL even before loading is enabled, so this call has to come ahead
  // of the next line to show it.
  EXPECT_EQ(call("load_extension", {N()}).value, N());
  kavrel3_enable_load_extension(db, 1);
  Result missing = call("load_extension", {T("nope.so")});
  EXPECT_EQ(missing.rc, KAVREL_ERROR);
  // The loader's own text, or the system's, naming the file.
  EXPECT_NE(missing.error.find("nope.so"), std::string::npos) << missing.error;
  // The second argument names the entry point to run. This one refuses, and its own text must
  // arrive behind the loader's prefix.
  Result refused = call("load_extension", {T(KAVREL_TESTEXT_PATH), T("ext_refuse_init")});
  EXPECT_EQ(refused.error, "error during initialization: refused by ext_refuse_init");
  ASSERT_EQ(call("load_extension", {T(KAVREL_TESTEXT_PATH)}).rc, KAVREL_OK);
  // The loaded extension registers on this same connection, so the ordinary lookup inside call()
  // finds twice right away.
  EXPECT_EQ(call("twice", {I(21)}).value, I(42));
}

// ---- LIKE and GLOB ------------------------------------------------------------------

TEST_F(FuncTest, LikeAndGlobCases) {
  struct Case {
    const char *fn;
    const char *pattern;
    const char *string;
    const char *escape;  // null: no escape argument
    int want;
  };
  // Backslashes are doubled for C++, so "a\\%" is the pattern a\%. A pattern ending in its escape
  // character matches nothing. In a GLOB set, a "]" that comes first, or right after "^", is a
  // member, a "-" just before the closing bracket is literal, and a set without its closing
  // bracket does not match. Ranges compare whole characters: U+00E9 lies between U+00E0 and U+00EA
  // though each takes two bytes.
  const Case cases[] = {
      {"like", "abc", "ABC", nullptr, 1},
      {"like", "\xc3\xa9", "\xc3\x89", nullptr, 0},  // no folding above ASCII
      {"like", "a_c",
       "a\xc3\xa9"
       "c",
       nullptr, 1},  // one character, two bytes
      {"like", "a\\%", "a%", "\\", 1},
      {"like", "a\\%", "ab", "\\", 0},
      {"like", "a\\_b", "a_b", "\\", 1},
      {"like", "a\\\\", "a\\", "\\", 1},
      {"like", "%\\%", "50%", "\\", 1},
      {"like", "%\\", "ab", "\\", 0},
      // An escape equal to a wildcard stays a wildcard.
      {"like", "a%", "abc", "%", 1},
      {"like", "a_", "ab", "_", 1},
      {"like", "%b%", "abc", nullptr, 1},
      {"like", "%%_", "", nullptr, 0},
      {"like", "", "", nullptr, 1},
      {"like", "", "a", nullptr, 0},
      {"glob", "[a-c]*", "abc", nullptr, 1},
      {"glob", "[^a]", "b", nullptr, 1},
      {"glob", "[^a]", "a", nullptr, 0},
      {"glob", "[]]", "]", nullptr, 1},
      {"glob", "[^]]", "]", nullptr, 0},
      {"glob", "[]a]", "a", nullptr, 1},
      {"glob", "[a", "x", nullptr, 0},
      {"glob", "[a", "a", nullptr, 0},
      {"glob", "[a-]", "-", nullptr, 1},
      {"glob", "[\xc3\xa0-\xc3\xaa]", "\xc3\xa9", nullptr, 1},
      {"glob", "*[0-9]", "abc7", nullptr, 1},
      {"glob", "*[0-9]", "abc", nullptr, 0},
      {"glob", "a*", "A", nullptr, 0},
      {"glob", "?", "\xc3\xa9", nullptr, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.string) + " " + c.fn + " " + c.pattern);
    // The pattern is the first argument and the string the second, the reverse of how the SQL
    // operator is written. The escape is added only when the case has one, which selects like/3
    // instead of like/2.
    std::vector<Arg> args = {T(c.pattern), T(c.string)};
    if (c.escape) args.push_back(T(c.escape));
    Result r = call(c.fn, args);
    EXPECT_EQ(r.rc, KAVREL_OK) << r.error;
    EXPECT_EQ(r.value, I(c.want));
  }
  EXPECT_EQ(call("like", {N(), T("a")}).value, N());
  EXPECT_EQ(call("glob", {T("a"), N()}).value, N());
}

// Regression (issue 22): every match-all retried the rest at each later
// position, so this ran for ages inside one call.
TEST_F(FuncTest, NestedMatchAllGivesUpEarly) {
  // Ten match-alls over 10000 characters can be placed in roughly 10000^10 / 10! ways. A matcher
  // that tried them all would not finish, so the failing patterns below act as a time check as
  // well as a check of the answer.
  const std::string as(10000, 'a');
  EXPECT_EQ(call("like", {T("%a%a%a%a%a%a%a%a%a%a%b"), T(as)}).value, I(0));
  EXPECT_EQ(call("like", {T("%a%a%a%a%a%a%a%a%a%a%a"), T(as)}).value, I(1));
  EXPECT_EQ(call("glob", {T("*a*a*a*a*a*a*a*a*[b]"), T(as)}).value, I(0));
  EXPECT_EQ(call("glob", {T("*a*a*a*a*a*a*a*a*?b"), T(as)}).value, I(0));
  // The wildcards after the last match-all still need three characters of their own, so the match
  // must leave them at the end of the string.
  EXPECT_EQ(call("like", {T("%a%a%a%a%a%a%a%a%a%a%___"), T(as)}).value, I(1));
}

// The same patterns in Tcl's matcher: GLOB directly, LIKE translated.
std::string tclLiteral(char c) {
  // These are the characters special to Tcl's matcher. strchr also finds the terminating zero, so
  // c must not be zero; the generators below draw only printable characters.
  if (std::strchr("*?[]\\", c)) return std::string("\\") + c;
  return std::string(1, c);
}

TEST_F(FuncTest, DifferentialAgainstTclStringMatch) {
  // The fixed seed makes a failing run repeatable with the same standard library. The
  // distributions may draw different sequences under another one, so the strings are not the same
  // everywhere.
  std::mt19937 rng(20261224);
  auto pick = [&rng](const char *set) {
    // Repeating a character raises its chance: "llll*?s" gives a literal four times in seven. The
    // set must not be empty, since the length minus 1 would wrap around.
    return set[std::uniform_int_distribution<size_t>(0, std::strlen(set) - 1)(rng)];
  };
  // The bound is included, so length(8) gives 0 to 8 and length(1) is a coin toss.
  auto length = [&rng](int most) { return std::uniform_int_distribution<int>(0, most)(rng); };
  int matches = 0;
  for (int caseSensitive = 0; caseSensitive <= 1; caseSensitive++) {
    kavrel3RegisterLikeFunctions(db, caseSensitive);
    for (int iter = 0; iter < 3000; iter++) {
      std::string str;
      // "%" and "_" are in the alphabet so that escaped wildcards and literal ones in GLOB
      // patterns have something to match.
      for (int n = length(8); n > 0; n--) str += pick("abcAB%_");
      // GLOB: literals, * ?, sets with ranges low to high.
      std::string glob, tclGlob;
      for (int n = length(6); n > 0; n--) {
        const char kind = pick("llll*?s");
        if (kind == 'l') {
          const char c = pick("abcAB%_");
          glob += c;
          tclGlob += tclLiteral(c);
        } else if (kind == 's') {
          std::string set = "[";
          // One to three members per set. They start with a letter, so a leading "]" or "^", which
          // Tcl does not read the way GLOB does, cannot occur and the same set text serves both
          // matchers.
          for (int m = 1 + length(2); m > 0; m--) {
            const char lo = pick("aAb");
            set += lo;
            if (length(1)) {
              set += '-';
              // The upper end is 0 to 2 letters above the lower, "b" to at most "d". A descending
              // range would not be a fair comparison, because Tcl accepts the ends in either
              // order.
              set += static_cast<char>(lo + length(2));
            }
          }
          set += ']';
          glob += set;
          tclGlob += set;
        } else {
          glob += kind;
          tclGlob += kind;
        }
      }
      // LIKE with ESCAPE '!': literals, % _, escaped wildcards.
      std::string like, tclLike;
      for (int n = length(6); n > 0; n--) {
        const char c = pick("abAB%%__!");
        if (c == '%') {
          like += c;
          tclLike += '*';
        } else if (c == '_') {
          like += c;
          tclLike += '?';
        } else if (c == '!') {
          // A character always follows the escape, so no pattern ends in a bare "!". The pair
          // stands for the second character alone: "!%" becomes a plain "%" for Tcl, and "!a"
          // becomes "a".
          const char lit = pick("%_!a");
          like += '!';
          like += lit;
          tclLike += tclLiteral(lit);
        } else {
          like += c;
          tclLike += tclLiteral(c);
        }
      }
      SCOPED_TRACE("string '" + str + "' glob '" + glob + "' like '" + like + "'");
      const int wantGlob = Tcl_StringCaseMatch(str.c_str(), tclGlob.c_str(), 0);
      // The last argument asks Tcl to ignore case, hence the negation; GLOB passes 0 in both
      // rounds because only LIKE changes with the setting. The letters are all ASCII, so Tcl's
      // wider case folding cannot cause a difference.
      const int wantLike = Tcl_StringCaseMatch(str.c_str(), tclLike.c_str(), !caseSensitive);
      ASSERT_EQ(call("glob", {T(glob), T(str)}).value, I(wantGlob));
      ASSERT_EQ(call("like", {T(like), T(str), T("!")}).value, I(wantLike));
      matches += wantGlob + wantLike;
    }
  }
  // Of the 12000 comparisons, more than 300 must be matches. Otherwise two matchers that nearly
  // always answer 0 would agree without showing much.
  EXPECT_GT(matches, 300);  // the generator must reach both answers
}

// ---- Aggregates -----------------------------------------------------------------------

TEST_F(FuncTest, AggregatesAsATable) {
  using Rows = std::vector<std::vector<Arg>>;
  struct Case {
    const char *name;
    // Given separately because an empty group has no row from which to read the argument count.
    int nArg;
    Rows rows;
    Arg want;
  };
  const Rows none;
  const Rows nulls = {{N()}, {N()}};
  // Text takes part in sums by its numeric value, "2" as 2 and "x" as 0, so the sum is 6.5. count
  // skips only the NULL and gives 4. For min and max the text stays text and sorts above the
  // numbers, so min is 1.5 and max is "x".
  const Rows mixed = {{I(3)}, {R(1.5)}, {T("2")}, {N()}, {T("x")}};
  // sum stays an integer while its inputs are integers or text that reads as one, and turns real
  // once a real appears, whatever the order. The expected 9223372036854775808.0 is 2^63: doubles
  // of that size are too far apart to hold the extra 0.5. total answers a real in each case, so
  // the integer overflow does not arise there.
  const std::vector<Case> cases = {
      {"sum", 1, none, N()},
      {"total", 1, none, R(0.0)},
      {"avg", 1, none, N()},
      {"count", 0, none, I(0)},
      {"count", 1, none, I(0)},
      {"min", 1, none, N()},
      {"max", 1, none, N()},
      {"group_concat", 1, none, N()},
      {"sum", 1, nulls, N()},
      {"total", 1, nulls, R(0.0)},
      {"avg", 1, nulls, N()},
      {"count", 1, nulls, I(0)},
      {"count", 0, {{}, {}, {}}, I(3)},
      {"min", 1, nulls, N()},
      {"group_concat", 1, nulls, N()},
      {"sum", 1, {{I(1)}, {I(2)}, {T("3")}}, I(6)},
      {"sum", 1, {{I(1)}, {R(2.5)}}, R(3.5)},
      {"avg", 1, {{I(1)}, {I(2)}}, R(1.5)},
      {"sum", 1, mixed, R(6.5)},
      {"count", 1, mixed, I(4)},
      {"min", 1, mixed, R(1.5)},
      {"max", 1, mixed, T("x")},
      {"max", 1, {{I(1)}, {R(1.0)}}, I(1)},  // equal: the first seen stays
      {"min", 1, {{R(1.0)}, {I(1)}}, R(1.0)},
      {"group_concat", 1, {{T("a")}, {T("b")}, {T("c")}}, T("a,b,c")},
      {"group_concat", 2, {{T("a"), T("; ")}, {T("b"), T("; ")}, {T("c"), T("; ")}}, T("a; b; c")},
      {"group_concat", 1, {{T("a")}, {N()}, {T("c")}}, T("a,c")},
      {"group_concat", 2, {{T("a"), N()}, {T("b"), N()}}, T("ab")},
      {"group_concat", 1, {{I(1)}, {R(2.5)}}, T("1,2.5")},
      // Regression (issue 22): empty values lost their separators.
      {"group_concat", 1, {{T("")}, {T("")}, {T("b")}}, T(",,b")},
      {"group_concat", 1, {{T("")}}, T("")},
      // Regression (issue 22): the answer once depended on the row order.
      {"sum", 1, {{I(kMax64)}, {I(1)}, {R(0.5)}}, R(9223372036854775808.0)},
      {"sum", 1, {{R(0.5)}, {I(kMax64)}, {I(1)}}, R(9223372036854775808.0)},
      {"total", 1, {{I(kMax64)}, {I(1)}}, R(9223372036854775808.0)},
      {"sum", 1, {{I(kMin64)}, {I(kMax64)}}, I(-1)},
  };
  for (size_t k = 0; k < cases.size(); k++) {
    const Case &c = cases[k];
    SCOPED_TRACE(std::string(c.name) + " case " + std::to_string(k));
    Result r = aggregate(c.name, c.nArg, c.rows);
    EXPECT_EQ(r.rc, KAVREL_OK) << r.error;
    EXPECT_EQ(r.value, c.want);
  }
  // With integers only, leaving the range is an error. In the second group the final 5 would bring
  // the total back to kMin64 + 4, but the overflow at -1 has already settled the outcome.
  for (const Rows &rows : {Rows{{I(kMax64)}, {I(1)}}, Rows{{I(kMin64)}, {I(-1)}, {I(5)}}}) {
    Result r = aggregate("sum", 1, rows);
    EXPECT_EQ(r.rc, KAVREL_ERROR);
    EXPECT_EQ(r.error, "integer overflow");
  }
}

TEST_F(FuncTest, AggregateMinMaxUnderACollation) {
  CollSeq *nocase = coll("NOCASE");
  const std::vector<std::vector<Arg>> rows = {{T("b")}, {T("A")}, {T("a")}, {T("B")}};
  // Under NOCASE "a" ties with "A" and "B" with "b", and the aggregates keep the first of equals.
  // That differs from scalar min, which takes the later one.
  EXPECT_EQ(aggregate("min", 1, rows, nocase).value, T("A"));
  EXPECT_EQ(aggregate("max", 1, rows, nocase).value, T("b"));
  EXPECT_EQ(aggregate("min", 1, rows).value, T("A"));
  EXPECT_EQ(aggregate("max", 1, rows).value, T("b"));
}

// ---- Out of memory ----------------------------------------------------------------------

TEST(FuncOom, AllocatingFunctionsAnswerOrReportNomem) {
  struct Case {
    const char *name;
    std::vector<Arg> args;
    // Chooses between caller.aggregate and caller.call, since min with one argument exists only as
    // an aggregate.
    bool aggregate;
  };
  const std::string text = "it's a text with 'quotes' and more than a few bytes";
  const std::vector<Case> cases = {
      {"upper", {T(text)}, false},
      {"quote", {T(text)}, false},
      {"quote", {B(text)}, false},
      {"hex", {T(text)}, false},
      {"replace", {T(text), T("e"), T("EEEE")}, false},
      {"trim", {T(text), T("ite")}, false},
      {"randomblob", {I(64)}, false},
      {"group_concat", {T(text)}, true},
      {"min", {T(text)}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kavrel3 *db = nullptr;
    ASSERT_EQ(kavrel3_open(":memory:", &db), KAVREL_OK);
    // A plain FuncCaller rather than the FuncTest fixture: the mutex has to be taken and left
    // inside each run, and the connection is opened and closed once per case.
    kavrel3test::FuncCaller caller(db);
    Result clean;
    // The connection outlives the runs: only the call itself allocates.
    OomReport report = kavrelRunWithOom([&] {
      kavrel3_mutex_enter(db->mutex);
      // An aggregate sees the same row three times, so group_concat has to extend text it has
      // already stored and can fail on a later step, with a partial answer to release.
      Result r = c.aggregate ? caller.aggregate(c.name, static_cast<int>(c.args.size()),
                                                {c.args, c.args, c.args})
                             : caller.call(c.name, c.args);
      kavrel3_mutex_leave(db->mutex);
      // The helper has already cleared mallocFailed by this point, so the next run starts from a
      // usable connection.
      if (r.rc == KAVREL_NOMEM) return KAVREL_NOMEM;
      EXPECT_EQ(r.rc, KAVREL_OK) << r.error;
      // clean stays NULL until the first run that succeeds, and later successes must equal it.
      // randomblob is left out because its bytes differ from call to call.
      if (c.name != std::string("randomblob") && clean.value.type != KAVREL_NULL) {
        EXPECT_EQ(r.value, clean.value);
      }
      if (clean.value.type == KAVREL_NULL) clean = r;
      return KAVREL_OK;
    });
    // At least one run must have reported the failed allocation; a case in which none did would
    // have tested nothing.
    EXPECT_GT(report.nomemRuns, 0);
    EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
  }
}

}  // namespace
