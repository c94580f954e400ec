// The function registry: registration and its refusals, the lookup's
// scoring, creation on demand, empty definitions, the overload placeholder,
// replacement while statements run, and calls made through a program.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/registry_testutil.h"
#include "tests/support/oom_harness.h"

namespace {

using kavrel3test::CallProgram;
using kavrel3test::RegistryTest;

// Returns its first argument plus the number in its user data.
void addTag(kavrel3_context *ctx, int argc, kavrel3_value **argv) {
  const i64 base = argc > 0 ? kavrel3_value_int64(argv[0]) : 0;
  kavrel3_result_int64(ctx, base + *static_cast<int *>(kavrel3_user_data(ctx)));
}
void noopStep(kavrel3_context *, int, kavrel3_value **) {}
void noopFinal(kavrel3_context *) {}

// Sums its argument; the accumulator lives in the aggregate context.
void sumStep(kavrel3_context *ctx, int, kavrel3_value **argv) {
  auto *total = static_cast<i64 *>(kavrel3_aggregate_context(ctx, sizeof(i64)));
  if (total) *total += kavrel3_value_int64(argv[0]);
}
void sumFinal(kavrel3_context *ctx) {
  auto *total = static_cast<i64 *>(kavrel3_aggregate_context(ctx, sizeof(i64)));
  kavrel3_result_int64(ctx, total ? *total * 10 + kavrel3_aggregate_count(ctx) : -1);
}

class Functions : public RegistryTest {
 protected:
  // Registers name for nArg/enc with a scalar whose user data is tag.
  int define(const char *name, int nArg, int enc, int *tag) {
    return kavrel3CreateFunc(db, name, nArg, enc, tag, addTag, nullptr, nullptr);
  }
  FunctionDef *find(const char *name, int nArg, int enc, int create = 0) {
    return kavrel3FindFunction(db, name, static_cast<int>(std::strlen(name)), nArg,
                               static_cast<u8>(enc), create);
  }
  FunctionDef *head(const char *name) {
    return static_cast<FunctionDef *>(
        kavrel3HashFind(&db->functions, name, static_cast<int>(std::strlen(name))));
  }
  int chainLength(const char *name) {
    int n = 0;
    for (FunctionDef *p = head(name); p; p = p->next) n++;
    return n;
  }
};

// ---- Lookup --------------------------------------------------------------------

TEST_F(Functions, LookupScoresCountBeforeEncoding) {
  // Registered oldest first, so the chain runs utf16le, exact2, any.
  int any = 1, exact2 = 2, utf16le = 3;
  ASSERT_EQ(define("f", -1, KAVREL_UTF8, &any), KAVREL_OK);
  ASSERT_EQ(define("f", 2, KAVREL_UTF8, &exact2), KAVREL_OK);
  ASSERT_EQ(define("f", 1, KAVREL_UTF16LE, &utf16le), KAVREL_OK);
  struct Case {
    int nArg;
    int enc;
    int *want;
  } cases[] = {
      {2, KAVREL_UTF8, &exact2},      // 6 against the variable count's 3
      {3, KAVREL_UTF8, &any},         // only the variable count takes three
      {0, KAVREL_UTF8, &any},         // ... or none
      {2, KAVREL_UTF16LE, &exact2},   // 4 against 1
      {1, KAVREL_UTF16BE, &utf16le},  // 4 + 1 for the other byte order
      {1, KAVREL_UTF8, &utf16le},     // the right count (4) beats the encoding (3)
      {-1, KAVREL_UTF8, &exact2},     // any count: exact2 and any both score 6, the first stays
      {-2, KAVREL_UTF8, &exact2},     // a count below -1 is read as -1
  };
  for (const Case &c : cases) {
    FunctionDef *def = find("F", c.nArg, c.enc);
    ASSERT_NE(def, nullptr) << c.nArg << "/" << c.enc;
    EXPECT_EQ(def->userData, c.want) << c.nArg << "/" << c.enc;
  }
  EXPECT_EQ(find("g", 1, KAVREL_UTF8), nullptr);
  // Only the given length of the name counts.
  EXPECT_EQ(kavrel3FindFunction(db, "fxyz", 1, 2, KAVREL_UTF8, 0)->userData, &exact2);
}

TEST_F(Functions, LookupPrefersTheSameEncodingThenTheOtherByteOrder) {
  int le = 1, be = 2, u8 = 3;
  ASSERT_EQ(define("g", 1, KAVREL_UTF16LE, &le), KAVREL_OK);
  ASSERT_EQ(define("g", 1, KAVREL_UTF16BE, &be), KAVREL_OK);
  ASSERT_EQ(define("g", 1, KAVREL_UTF8, &u8), KAVREL_OK);
  EXPECT_EQ(find("g", 1, KAVREL_UTF8)->userData, &u8);
  EXPECT_EQ(find("g", 1, KAVREL_UTF16BE)->userData, &be);
  EXPECT_EQ(find("g", 1, KAVREL_UTF16LE)->userData, &le);
  // With the big-endian one emptied, its little-endian sibling serves.
  ASSERT_EQ(kavrel3CreateFunc(db, "g", 1, KAVREL_UTF16BE, nullptr, nullptr, nullptr, nullptr),
            KAVREL_OK);
  EXPECT_EQ(find("g", 1, KAVREL_UTF16BE)->userData, &le);
}

TEST_F(Functions, CreationOnlyWithoutAnExactMatch) {
  int tag = 0;
  ASSERT_EQ(define("h", -1, KAVREL_UTF8, &tag), KAVREL_OK);
  FunctionDef *existing = find("h", -1, KAVREL_UTF8);
  EXPECT_EQ(find("h", -1, KAVREL_UTF8, 1), existing);
  EXPECT_EQ(chainLength("h"), 1);

  // h(2) only scores 3 against the variable count: a new, empty definition
  // heads the chain, which plain lookups pass over.
  FunctionDef *made = find("h", 2, KAVREL_UTF8, 1);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made, existing);
  EXPECT_EQ(head("h"), made);
  EXPECT_EQ(made->next, existing);
  EXPECT_EQ(made->argCount, 2);
  EXPECT_EQ(made->preferredEncoding, KAVREL_UTF8);
  EXPECT_STREQ(made->name, "h");
  EXPECT_EQ(made->scalarFunc, nullptr);
  EXPECT_EQ(find("h", 2, KAVREL_UTF8), existing);
  EXPECT_EQ(find("h", 2, KAVREL_UTF8, 1), made);
  EXPECT_EQ(chainLength("h"), 2);
  // A wanted count below -1 is made as -1: it matches the existing one.
  EXPECT_EQ(find("h", -5, KAVREL_UTF8, 1), existing);
}

// Registering the variable-count form must not take over a fixed-count one
// of the same encoding (its score of 6 for "any count" is not an exact match).
TEST_F(Functions, VariableCountRegistrationKeepsTheFixedCountOne) {
  int two = 2, any = 9;
  ASSERT_EQ(define("k", 2, KAVREL_UTF8, &two), KAVREL_OK);
  ASSERT_EQ(define("k", -1, KAVREL_UTF8, &any), KAVREL_OK);
  EXPECT_EQ(chainLength("k"), 2);
  EXPECT_EQ(find("k", 2, KAVREL_UTF8)->userData, &two);
  EXPECT_EQ(find("k", 5, KAVREL_UTF8)->userData, &any);
}

// ---- Registration ----------------------------------------------------------------

TEST_F(Functions, RefusedShapesAreBadParameters) {
  const std::string name255(255, 'n'), name256(256, 'n');
  struct Case {
    const char *name;
    int nArg;
    FuncScalar scalar;
    FuncStep step;
    FuncFinal final;
    int want;
  } cases[] = {
      {"a", 1, addTag, noopStep, nullptr, KAVREL_ERROR},    // scalar with step
      {"a", 1, addTag, nullptr, noopFinal, KAVREL_ERROR},   // scalar with final
      {"a", 1, nullptr, noopStep, nullptr, KAVREL_ERROR},   // step without final
      {"a", 1, nullptr, nullptr, noopFinal, KAVREL_ERROR},  // final without step
      {"a", 128, addTag, nullptr, nullptr, KAVREL_ERROR},
      {"a", -2, addTag, nullptr, nullptr, KAVREL_ERROR},
      {name256.c_str(), 1, addTag, nullptr, nullptr, KAVREL_ERROR},
      {nullptr, 1, addTag, nullptr, nullptr, KAVREL_ERROR},
      {name255.c_str(), 127, addTag, nullptr, nullptr, KAVREL_OK},
      {"b", -1, nullptr, noopStep, noopFinal, KAVREL_OK},
      {"c", 0, nullptr, nullptr, nullptr, KAVREL_OK},  // removes nothing, harmlessly
  };
  int tag = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? std::string(c.name).substr(0, 8) : "(null)");
    const int rc =
        kavrel3_create_function(db, c.name, c.nArg, KAVREL_UTF8, &tag, c.scalar, c.step, c.final);
    EXPECT_EQ(rc, c.want);
    if (c.want == KAVREL_ERROR) {
      EXPECT_STREQ(kavrel3_errmsg(db), "bad parameters");
      EXPECT_EQ(head("a"), nullptr);
    }
  }
  EXPECT_NE(find(name255.c_str(), 127, KAVREL_UTF8), nullptr);
  EXPECT_NE(find("b", 3, KAVREL_UTF8), nullptr);
  EXPECT_EQ(find("c", 0, KAVREL_UTF8), nullptr);  // made empty, so not found
}

TEST_F(Functions, EncodingsAnyAndNative) {
  int tag = 0;
  ASSERT_EQ(define("e", 1, KAVREL_ANY, &tag), KAVREL_OK);
  std::vector<int> encodings;
  for (FunctionDef *p = head("e"); p; p = p->next) encodings.push_back(p->preferredEncoding);
  EXPECT_EQ(encodings, (std::vector<int>{KAVREL_UTF16BE, KAVREL_UTF16LE, KAVREL_UTF8}));

  ASSERT_EQ(define("n", 1, KAVREL_UTF16, &tag), KAVREL_OK);
  EXPECT_EQ(head("n")->preferredEncoding, KAVREL_UTF16NATIVE);
  // Any failure of the three stops there: a bad shape fails the first.
  EXPECT_EQ(kavrel3CreateFunc(db, "z", 200, KAVREL_ANY, nullptr, addTag, nullptr, nullptr),
            KAVREL_ERROR);
  EXPECT_EQ(head("z"), nullptr);
}

TEST_F(Functions, RemovingAllRoutinesEmptiesTheDefinition) {
  int tag = 0;
  ASSERT_EQ(define("r", 1, KAVREL_UTF8, &tag), KAVREL_OK);
  FunctionDef *def = find("r", 1, KAVREL_UTF8);
  ASSERT_EQ(kavrel3CreateFunc(db, "r", 1, KAVREL_UTF8, nullptr, nullptr, nullptr, nullptr),
            KAVREL_OK);
  EXPECT_EQ(find("r", 1, KAVREL_UTF8), nullptr);
  EXPECT_EQ(head("r"), def);  // still in the list
  EXPECT_EQ(def->scalarFunc, nullptr);
  // Registering again fills the same record.
  ASSERT_EQ(define("r", 1, KAVREL_UTF8, &tag), KAVREL_OK);
  EXPECT_EQ(find("r", 1, KAVREL_UTF8), def);
  EXPECT_EQ(chainLength("r"), 1);
}

TEST_F(Functions, Utf16NameIsConvertedFirst) {
  int tag = 5;
  ASSERT_EQ(kavrel3_create_function16(db, u"dbl", 1, KAVREL_UTF8, &tag, addTag, nullptr, nullptr),
            KAVREL_OK);
  FunctionDef *def = find("DBL", 1, KAVREL_UTF8);
  ASSERT_NE(def, nullptr);
  EXPECT_STREQ(def->name, "dbl");
  EXPECT_EQ(kavrel3_create_function16(db, nullptr, 1, KAVREL_UTF8, &tag, addTag, nullptr, nullptr),
            KAVREL_ERROR);
  EXPECT_STREQ(kavrel3_errmsg(db), "bad parameters");
  // A name that cannot be converted is out of memory, and registers nothing.
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  EXPECT_EQ(kavrel3_create_function16(db, u"lost", 1, KAVREL_UTF8, &tag, addTag, nullptr, nullptr),
            KAVREL_NOMEM);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
  EXPECT_EQ(head("lost"), nullptr);
  EXPECT_FALSE(db->mallocFailed);
}

// ---- Calls through a program ---------------------------------------------------

TEST_F(Functions, RegisteredScalarAndAggregateRunInPrograms) {
  int tag = 100;
  ASSERT_EQ(define("plus", 1, KAVREL_UTF8, &tag), KAVREL_OK);
  {
    CallProgram call(db, find("plus", 1, KAVREL_UTF8), {7});
    EXPECT_EQ(call.callForInt(), 107);
  }

  ASSERT_EQ(
      kavrel3_create_function(db, "total", 1, KAVREL_UTF8, nullptr, nullptr, sumStep, sumFinal),
      KAVREL_OK);
  FunctionDef *total = find("total", 1, KAVREL_UTF8);
  ASSERT_NE(total, nullptr);
  // r1 = 3, 4, 5 in turn, each stepped into r2; r2 = final; row r2.
  kavrel3test::AggregateProgram program(
      db, total, 3, [](Vdbe *v, int i) { kavrel3VdbeAddOp2(v, OP_Integer, 3 + i, 1); });
  ASSERT_NE(program.vdbe(), nullptr);
  ASSERT_EQ(program.step(), KAVREL_ROW);
  EXPECT_EQ(program.vdbe()->resultRow->intValue, 123);  // sum 12, three steps
  EXPECT_EQ(program.finalize(), KAVREL_OK);
}

TEST_F(Functions, OverloadPlaceholderFailsEveryCall) {
  ASSERT_EQ(kavrel3_overload_function(db, "match", 2), KAVREL_OK);
  FunctionDef *def = find("MATCH", 2, KAVREL_UTF8);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->scalarFunc, kavrel3InvalidFunction);
  {
    CallProgram call(db, def, {1, 2});
    EXPECT_EQ(call.step(), KAVREL_ERROR);
    EXPECT_STREQ(call.vdbe()->errorMessage,
                 "unable to use function match in the requested context");
  }
  // A name with a matching definition keeps it.
  int tag = 1;
  ASSERT_EQ(define("snippet", -1, KAVREL_UTF8, &tag), KAVREL_OK);
  ASSERT_EQ(kavrel3_overload_function(db, "snippet", 3), KAVREL_OK);
  EXPECT_EQ(chainLength("snippet"), 1);
  EXPECT_EQ(find("snippet", 3, KAVREL_UTF8)->scalarFunc, addTag);
}

TEST_F(Functions, ReplacingWhileAStatementRunsIsRefused) {
  int first = 1, second = 2;
  ASSERT_EQ(define("f", 1, KAVREL_UTF8, &first), KAVREL_OK);
  CallProgram running(db, find("f", 1, KAVREL_UTF8), {10});
  CallProgram idle(db, find("f", 1, KAVREL_UTF8), {20});
  ASSERT_EQ(running.step(), KAVREL_ROW);

  EXPECT_EQ(kavrel3_create_function(db, "f", 1, KAVREL_UTF8, &second, addTag, nullptr, nullptr),
            KAVREL_BUSY);
  EXPECT_STREQ(kavrel3_errmsg(db),
               "Unable to delete/modify user-function due to active statements");
  EXPECT_EQ(kavrel3_create_function(db, "f", 1, KAVREL_UTF8, nullptr, nullptr, nullptr, nullptr),
            KAVREL_BUSY);
  EXPECT_EQ(find("f", 1, KAVREL_UTF8)->userData, &first);
  // A definition that is new, not a replacement, may be added meanwhile.
  EXPECT_EQ(define("f", 2, KAVREL_UTF8, &second), KAVREL_OK);
  EXPECT_FALSE(idle.vdbe()->expired);

  running.rewind();
  EXPECT_EQ(kavrel3_create_function(db, "f", 1, KAVREL_UTF8, &second, addTag, nullptr, nullptr),
            KAVREL_OK);
  EXPECT_EQ(find("f", 1, KAVREL_UTF8)->userData, &second);
  EXPECT_TRUE(running.vdbe()->expired);
  EXPECT_TRUE(idle.vdbe()->expired);
}

// ---- Out of memory ------------------------------------------------------------------

// Every registration either lands whole or reports KAVREL_NOMEM; what a
// failed one leaves behind is never a half-filled definition.
TEST(FunctionsOom, RegistrationAndLookupWithCreation) {
  static int tag = 3;
  OomReport report = kavrelRunWithOom([] {
    kavrel3 *db = nullptr;
    int rc = kavrel3_open(":memory:", &db);
    if (rc != KAVREL_OK) return rc;
    rc = kavrel3_create_function(db, "f", 1, KAVREL_ANY, &tag, addTag, nullptr, nullptr);
    {
      MutexGuard guard(db->mutex);
      for (u8 enc : {KAVREL_UTF8, KAVREL_UTF16LE, KAVREL_UTF16BE}) {
        FunctionDef *def = kavrel3FindFunction(db, "f", 1, 1, enc, 0);
        if (rc == KAVREL_OK) {
          EXPECT_NE(def, nullptr);
        }
        if (def) {
          EXPECT_EQ(def->scalarFunc, addTag);
          EXPECT_EQ(def->userData, &tag);
        }
      }
      if (rc == KAVREL_OK && !kavrel3FindFunction(db, "g", 1, 2, KAVREL_UTF8, 1)) {
        EXPECT_TRUE(db->mallocFailed);
        db->mallocFailed = 0;
        rc = KAVREL_NOMEM;
      }
    }
    EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
    return rc;
  });
  EXPECT_GT(report.nomemRuns, 0);
}

}  // namespace
