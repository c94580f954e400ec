// The collation registry: the built-in sequences, registration with its
// destroy rules, borrowing another encoding's routine, the collation-needed
// callbacks, the compiler's missing-collation check, and replacement while
// statements run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "main/registry_testutil.h"
#include "tests/support/oom_harness.h"
#include "codegen/parse_context.h"
#include "codegen/schema.h"
#include "vdbe/value.h"

namespace {

using kavrel3test::CallProgram;
using kavrel3test::RegistryTest;

// Compare routines promise only the sign of their result, so a memcmp value of, say, 105 is cut to
// 1 before it meets the -1, 0 or 1 of a table.
int sign(int x) { return (x > 0) - (x < 0); }

// Reverse byte order; records the encoding of what it was given by checking
// that every other byte of ASCII text is zero (UTF-16LE: the odd ones).
struct Seen {
  // Static because the routine is registered with null user data and has no other place to record
  // to. Both fields outlive a single test, so a test that reads them resets them first.
  static inline int calls = 0;
  static inline bool allUtf16le = true;
};
// Sees the raw bytes, so its answer depends on the encoding it is handed. "apple" in UTF-16LE is
// 10 bytes, 61 00 70 00 and so on, and passes the check; in UTF-8 it is 5 bytes and fails on the
// odd length, while "banana" fails on byte 1, an 'a' where a zero belongs.
int reverseUtf16le(void *, int n1, const void *z1, int n2, const void *z2) {
  Seen::calls++;
  for (auto [z, n] : {std::pair{z1, n1}, std::pair{z2, n2}}) {
    const auto *b = static_cast<const unsigned char *>(z);
    if (n % 2) Seen::allUtf16le = false;
    for (int i = 1; i < n; i += 2) {
      if (b[i] != 0) Seen::allUtf16le = false;
    }
  }
  const int n = n1 < n2 ? n1 : n2;
  const int c = std::memcmp(z1, z2, static_cast<size_t>(n));
  // A common prefix is reversed too: with n1 = 2 and n2 = 4 the result is 2, so the shorter text
  // sorts last.
  return c ? -c : n2 - n1;
}
// Stands in where only the identity of the registered pointer matters; it has to differ from
// reverseUtf16le so that a replacement can be seen.
int alwaysEqual(void *, int, const void *, int, const void *) { return 0; }

// Counts destroy calls per user datum.
struct Destroyed {
  int count = 0;
  static void call(void *p) { static_cast<Destroyed *>(p)->count++; }
};

// The helpers go straight to the registry records: find neither borrows a routine nor asks the
// collation-needed callback, so a test can look at an element before and after kavrel3GetCollSeq
// changes it.
class Collations : public RegistryTest {
 protected:
  // With create set, an unknown name gets a triple whose compare pointers are all null, the state
  // of a sequence that is mentioned but not registered.
  CollSeq *find(const char *name, int enc, int create = 0) {
    return kavrel3FindCollSeq(db, static_cast<u8>(enc), name, -1, create);
  }
  // Calls the routine directly with UTF-8 bytes and no conversion, so coll must be non-null, have
  // a compare routine and expect UTF-8.
  int compare(CollSeq *coll, const char *a, const char *b) {
    return sign(coll->compare(coll->userData, static_cast<int>(std::strlen(a)), a,
                              static_cast<int>(std::strlen(b)), b));
  }
};

// ---- Built-in sequences -------------------------------------------------------

TEST_F(Collations, BuiltinOrders) {
  // The rows pin the edges of each order. Byte 0xC3 is 195 and sorts after 'z' (122), which signed
  // chars would turn round. RTRIM ignores trailing spaces but not a tab, and NOCASE does not
  // ignore spaces. The lower-case "nocase" row shows that names are found whatever their case.
  struct Case {
    const char *coll;
    const char *a;
    const char *b;
    int want;
  } cases[] = {
      {"BINARY", "abc", "abc ", -1}, {"BINARY", "ABC", "abc", -1},   {"BINARY", "abc", "abc", 0},
      {"BINARY", "", "a", -1},       {"BINARY", "\xc3\xa9", "z", 1},  // unsigned bytes
      {"RTRIM", "abc", "abc  ", 0},  {"RTRIM", "abc  ", "abc", 0},   {"RTRIM", "abc", "abc x", -1},
      {"RTRIM", "ab", "abc", -1},    {"RTRIM", "abc\t", "abc", 1},   {"NOCASE", "ABC", "abc", 0},
      {"NOCASE", "ab", "abc", -1},   {"NOCASE", "b", "A", 1},        {"nocase", "abc ", "ABC", 1},
  };
  for (const Case &c : cases) {
    CollSeq *coll = find(c.coll, KAVREL_UTF8);
    ASSERT_NE(coll, nullptr) << c.coll;
    EXPECT_EQ(compare(coll, c.a, c.b), c.want) << c.coll << " '" << c.a << "' '" << c.b << "'";
  }
}

TEST_F(Collations, BuiltinRegistrations) {
  CollSeq *binary = find("BINARY", KAVREL_UTF8);
  EXPECT_EQ(db->defaultCollation, binary);
  // A null name selects the default triple, and the encoding picks the element: UTF-16BE is 3, so
  // the offset is 3 - 1 = 2.
  EXPECT_EQ(kavrel3FindCollSeq(db, KAVREL_UTF16BE, nullptr, 0, 0), binary + 2);
  EXPECT_EQ(binary->kind, KAVREL_COLL_BINARY);
  EXPECT_EQ(find("NOCASE", KAVREL_UTF8)->kind, KAVREL_COLL_NOCASE);
  // Registration does not set a kind; only BINARY and NOCASE are given one afterwards, so RTRIM
  // keeps that of its zero-filled record.
  EXPECT_EQ(find("RTRIM", KAVREL_UTF8)->kind, KAVREL_COLL_USER);
  for (int enc : {KAVREL_UTF16LE, KAVREL_UTF16BE}) {
    EXPECT_NE(find("binary", enc)->compare, nullptr);
    // Only the UTF-8 elements of NOCASE and RTRIM are registered. The other two stay empty until
    // kavrel3GetCollSeq fills them by borrowing.
    EXPECT_EQ(find("NOCASE", enc)->compare, nullptr);
    EXPECT_EQ(find("RTRIM", enc)->compare, nullptr);
  }
  CollSeq *triple = find("BINARY", KAVREL_UTF8);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(triple[i].encoding, KAVREL_UTF8 + i);
    // Compares pointers, not text: the three records share one name stored behind them in the same
    // allocation, so it lives and dies with the triple.
    EXPECT_EQ(triple[i].name, triple[0].name);
  }
  EXPECT_EQ(find("nope", KAVREL_UTF8), nullptr);
}

// ---- Registration ----------------------------------------------------------------

TEST_F(Collations, EncodingsAcceptedAndRefused) {
  struct Case {
    int enc;
    int rc;
    int slot;    // element of the triple that takes it
    int stored;  // its encoding byte afterwards
  } cases[] = {
      {KAVREL_UTF8, KAVREL_OK, KAVREL_UTF8, KAVREL_UTF8},
      {KAVREL_UTF16, KAVREL_OK, KAVREL_UTF16NATIVE, KAVREL_UTF16NATIVE},
      {KAVREL_UTF16LE | KAVREL_UTF16_ALIGNED, KAVREL_OK, KAVREL_UTF16LE,
       KAVREL_UTF16LE | KAVREL_UTF16_ALIGNED},
      {0, KAVREL_ERROR, 0, 0},
      {KAVREL_ANY, KAVREL_ERROR, 0, 0},
      {6, KAVREL_ERROR, 0, 0},
  };
  for (const Case &c : cases) {
    // Each case gets a name of its own, so a refused one can be shown to have left no entry
    // behind.
    const std::string name = "c" + std::to_string(c.enc);
    EXPECT_EQ(kavrel3_create_collation(db, name.c_str(), c.enc, nullptr, alwaysEqual), c.rc)
        << c.enc;
    if (c.rc == KAVREL_OK) {
      EXPECT_EQ(find(name.c_str(), c.slot)->compare, alwaysEqual);
      // The aligned flag is masked off to choose the element but put back into the stored byte, so
      // this byte can differ from the element's number.
      EXPECT_EQ(find(name.c_str(), c.slot)->encoding, c.stored);
      EXPECT_EQ(kavrel3_errcode(db), KAVREL_OK);
    } else {
      EXPECT_STREQ(kavrel3_errmsg(db), "unknown encoding");
      // The encoding is checked before any lookup that creates, so a refusal does not even leave
      // an empty triple.
      EXPECT_EQ(find(name.c_str(), KAVREL_UTF8), nullptr);
    }
  }
  // The encoding argument describes the text the routine compares, not the name, which is UTF-16
  // here whatever is passed.
  EXPECT_EQ(kavrel3_create_collation16(db, u"wide", KAVREL_UTF8, nullptr, alwaysEqual), KAVREL_OK);
  EXPECT_EQ(find("WIDE", KAVREL_UTF8)->compare, alwaysEqual);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  // The call keeps its own rc at KAVREL_OK when the name cannot be converted, so KAVREL_NOMEM has
  // to come out of kavrel3ApiExit.
  EXPECT_EQ(kavrel3_create_collation16(db, u"lost", KAVREL_UTF8, nullptr, alwaysEqual),
            KAVREL_NOMEM);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
  EXPECT_EQ(find("lost", KAVREL_UTF8), nullptr);
}

// ---- Getting a usable sequence -------------------------------------------------

TEST_F(Collations, Utf16OnlySequenceIsBorrowedByAUtf8Database) {
  ASSERT_EQ(kavrel3_create_collation(db, "rev", KAVREL_UTF16LE, nullptr, reverseUtf16le),
            KAVREL_OK);
  // Registering one encoding leaves the others empty; the borrowing happens only in the lookup
  // that follows, and it fills this same element in place.
  EXPECT_EQ(find("rev", KAVREL_UTF8)->compare, nullptr);
  CollSeq *coll = kavrel3GetCollSeq(db, nullptr, "rev", -1);
  ASSERT_NE(coll, nullptr);
  EXPECT_EQ(coll, find("rev", KAVREL_UTF8));
  EXPECT_EQ(coll->compare, reverseUtf16le);
  EXPECT_EQ(coll->encoding, KAVREL_UTF16LE);  // text is turned into the lender's encoding

  // Comparing UTF-8 values through it hands the routine UTF-16LE text.
  Seen::calls = 0;
  Seen::allUtf16le = true;
  kavrel3_value *a = kavrel3ValueNew(db), *b = kavrel3ValueNew(db);
  ASSERT_TRUE(a && b);
  kavrel3ValueSetStr(a, -1, "apple", KAVREL_UTF8, KAVREL_STATIC);
  kavrel3ValueSetStr(b, -1, "banana", KAVREL_UTF8, KAVREL_STATIC);
  // 'a' is below 'b', so memcmp is negative and the reversed result positive; a plain byte order
  // would fail here.
  EXPECT_GT(kavrel3MemCompare(a, b, coll), 0);
  EXPECT_EQ(Seen::calls, 1);
  EXPECT_TRUE(Seen::allUtf16le);
  kavrel3ValueFree(a);
  kavrel3ValueFree(b);

  // Nothing to borrow from: none.
  EXPECT_EQ(kavrel3GetCollSeq(db, find("hollow", KAVREL_UTF8, 1), nullptr, 0), nullptr);
}

TEST_F(Collations, BorrowingPrefersBigEndianThenLittleEndianThenUtf8) {
  // All three registrations share one routine, so the address of the user data is what tells which
  // element was used or lent.
  int be = 0, le = 0, u8 = 0;
  ASSERT_EQ(kavrel3_create_collation(db, "pick", KAVREL_UTF8, &u8, alwaysEqual), KAVREL_OK);
  ASSERT_EQ(kavrel3_create_collation(db, "pick", KAVREL_UTF16LE, &le, alwaysEqual), KAVREL_OK);
  ASSERT_EQ(kavrel3_create_collation(db, "pick", KAVREL_UTF16BE, &be, alwaysEqual), KAVREL_OK);
  // The main database's encoding, as a loaded schema would record it.
  Schema *schema = db->dbs[0].schema;
  ASSERT_NE(schema, nullptr);
  const auto savedEncoding = schema->textEncoding;
  // kavrel3GetCollSeq takes its element from the database's encoding, so this moves the lookups
  // below from the UTF-8 element to the UTF-16LE one.
  schema->textEncoding = KAVREL_UTF16LE;
  // The database's own encoding has a routine: nothing is borrowed.
  EXPECT_EQ(kavrel3GetCollSeq(db, nullptr, "pick", -1)->userData, &le);
  // An emptied element borrows; big-endian comes first.
  ASSERT_EQ(kavrel3_create_collation(db, "pick", KAVREL_UTF16LE, nullptr, nullptr), KAVREL_OK);
  // The null routine registered above emptied the UTF-16LE element. Both other encodings could
  // lend, and UTF-16BE wins although UTF-8 was registered first.
  EXPECT_EQ(kavrel3GetCollSeq(db, nullptr, "pick", -1)->userData, &be);
  schema->textEncoding = savedEncoding;
}

TEST_F(Collations, CollationNeededCallbackGetsNameAndDatabaseEncoding) {
  struct Asked {
    std::vector<std::pair<int, std::string>> calls;
  } asked;
  // Registers in the encoding it is told, which is the element kavrel3GetCollSeq looks up again
  // once the callback returns.
  auto needed = [](void *arg, kavrel3 *conn, int enc, const char *name) {
    static_cast<Asked *>(arg)->calls.emplace_back(enc, name);
    kavrel3_create_collation(conn, name, enc, nullptr, alwaysEqual);
  };
  ASSERT_EQ(kavrel3_collation_needed(db, &asked, needed), KAVREL_OK);
  // Only the given length of the name is asked for.
  CollSeq *coll = kavrel3GetCollSeq(db, nullptr, "lazyXYZ", 4);
  ASSERT_NE(coll, nullptr);
  EXPECT_EQ(coll, find("lazy", KAVREL_UTF8));
  EXPECT_EQ(asked.calls, (std::vector<std::pair<int, std::string>>{{KAVREL_UTF8, "lazy"}}));
  // Registered now: not asked again.
  EXPECT_EQ(kavrel3GetCollSeq(db, nullptr, "lazy", -1), coll);
  EXPECT_EQ(asked.calls.size(), 1u);

  // The main database's encoding, as a loaded schema would record it.
  Schema *schema = db->dbs[0].schema;
  ASSERT_NE(schema, nullptr);
  const auto savedEncoding = schema->textEncoding;
  schema->textEncoding = KAVREL_UTF16BE;
  coll = kavrel3GetCollSeq(db, nullptr, "wide", -1);
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would skip
  // it.
  schema->textEncoding = savedEncoding;
  ASSERT_NE(coll, nullptr);
  EXPECT_EQ(coll, find("wide", KAVREL_UTF16BE));
  EXPECT_EQ(asked.calls.back(), (std::pair<int, std::string>{KAVREL_UTF16BE, "wide"}));
}

TEST_F(Collations, Utf16CallbackReplacesTheUtf8One) {
  struct Asked {
    std::u16string name;
    int calls8 = 0;
  } asked;
  auto needed8 = [](void *arg, kavrel3 *, int, const char *) {
    static_cast<Asked *>(arg)->calls8++;
  };
  auto needed16 = [](void *arg, kavrel3 *conn, int enc, const void *name) {
    // Copies the text, because the value that holds the name is freed as soon as the callback
    // returns.
    static_cast<Asked *>(arg)->name = static_cast<const char16_t *>(name);
    kavrel3_create_collation16(conn, name, enc, nullptr, alwaysEqual);
  };
  ASSERT_EQ(kavrel3_collation_needed(db, &asked, needed8), KAVREL_OK);
  ASSERT_EQ(kavrel3_collation_needed16(db, &asked, needed16), KAVREL_OK);
  EXPECT_NE(kavrel3GetCollSeq(db, nullptr, "w\xc3\xa9", -1), nullptr);
  // The three UTF-8 bytes 77 C3 A9 arrive as two UTF-16 units, so the name was converted and not
  // just widened byte by byte.
  EXPECT_EQ(asked.name, u"w\u00e9");
  EXPECT_EQ(asked.calls8, 0);
  // And back: the UTF-8 one clears the UTF-16 one.
  ASSERT_EQ(kavrel3_collation_needed(db, &asked, needed8), KAVREL_OK);
  // needed8 only counts and registers nothing, so the second lookup still finds no routine and
  // there is none to borrow.
  EXPECT_EQ(kavrel3GetCollSeq(db, nullptr, "other", -1), nullptr);
  EXPECT_EQ(asked.calls8, 1);
  EXPECT_EQ(asked.name, u"w\u00e9");
}

TEST_F(Collations, MissingSequenceMessageForTheCompiler) {
  // Starts non-null so that the checks below prove the message pointer is cleared on success too.
  char *zMsg = reinterpret_cast<char *>(1);
  EXPECT_EQ(kavrel3CollSeqMissing(db, nullptr, &zMsg), KAVREL_OK);
  EXPECT_EQ(zMsg, nullptr);
  EXPECT_EQ(kavrel3CollSeqMissing(db, find("NOCASE", KAVREL_UTF8), &zMsg), KAVREL_OK);
  EXPECT_EQ(zMsg, nullptr);
  // Registered only in another encoding: usable by borrowing.
  ASSERT_EQ(kavrel3_create_collation(db, "Far", KAVREL_UTF16BE, nullptr, alwaysEqual), KAVREL_OK);
  // The UTF-8 element is empty when passed in; the check itself makes it borrow from UTF-16BE, so
  // it changes the record as well as testing it.
  EXPECT_EQ(kavrel3CollSeqMissing(db, find("far", KAVREL_UTF8), &zMsg), KAVREL_OK);

  // An entry made while the schema was read, never registered.
  CollSeq *missing = find("Unheard", KAVREL_UTF8, 1);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(kavrel3CollSeqMissing(db, missing, &zMsg), KAVREL_ERROR);
  EXPECT_STREQ(zMsg, "no such collation sequence: Unheard");
  kavrel3_free(zMsg);
}

TEST_F(Collations, CheckOnTheParseContextKeepsTheFirstError) {
  Parse parse{};
  parse.connection = db;
  EXPECT_EQ(kavrel3CheckCollSeq(&parse, nullptr), KAVREL_OK);
  EXPECT_EQ(kavrel3CheckCollSeq(&parse, find("NOCASE", KAVREL_UTF8)), KAVREL_OK);
  EXPECT_EQ(parse.errorCount, 0);
  EXPECT_EQ(parse.errorMessage, nullptr);

  CollSeq *first = find("Unheard", KAVREL_UTF8, 1);
  CollSeq *second = find("Unknown", KAVREL_UTF8, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(kavrel3CheckCollSeq(&parse, first), KAVREL_ERROR);
  // This message is freed inside the check because the first one already holds the slot; only the
  // count goes up.
  EXPECT_EQ(kavrel3CheckCollSeq(&parse, second), KAVREL_ERROR);
  EXPECT_EQ(parse.errorCount, 2);
  EXPECT_STREQ(parse.errorMessage, "no such collation sequence: Unheard");
  kavrel3ErrorClear(&parse);

  // An error recorded earlier by someone else is not replaced either.
  kavrel3ErrorMsg(&parse, "near \"x\": syntax error");
  EXPECT_EQ(kavrel3CheckCollSeq(&parse, second), KAVREL_ERROR);
  // One from kavrel3ErrorMsg and one from the check, which also shows that kavrel3ErrorClear set
  // the count back to zero.
  EXPECT_EQ(parse.errorCount, 2);
  EXPECT_STREQ(parse.errorMessage, "near \"x\": syntax error");
  kavrel3ErrorClear(&parse);
}

// ---- Replacement and destruction ---------------------------------------------------

TEST_F(Collations, ReplacingWhileAStatementRunsIsRefused) {
  ASSERT_EQ(kavrel3_create_collation(db, "mine", KAVREL_UTF8, nullptr, alwaysEqual), KAVREL_OK);
  int tag = 1;
  ASSERT_EQ(kavrel3_create_function(
                db, "f", 0, KAVREL_UTF8, &tag,
                [](kavrel3_context *c, int, kavrel3_value **) { kavrel3_result_int(c, 1); },
                nullptr, nullptr),
            KAVREL_OK);
  CallProgram running(db, kavrel3FindFunction(db, "f", 1, 0, KAVREL_UTF8, 0), {});
  // Stopping on a row keeps the statement active, which is what makes the replacement below come
  // back busy.
  ASSERT_EQ(running.step(), KAVREL_ROW);
  EXPECT_EQ(kavrel3_create_collation(db, "mine", KAVREL_UTF8, nullptr, reverseUtf16le),
            KAVREL_BUSY);
  EXPECT_STREQ(kavrel3_errmsg(db),
               "Unable to delete/modify collation sequence due to active statements");
  // The refusal comes before anything is released or overwritten, so the old routine stays usable
  // by the running statement.
  EXPECT_EQ(find("mine", KAVREL_UTF8)->compare, alwaysEqual);
  // A first registration is no replacement.
  EXPECT_EQ(kavrel3_create_collation(db, "mine", KAVREL_UTF16LE, nullptr, alwaysEqual), KAVREL_OK);
  // An element without a routine skips the whole replacement branch, both the busy test and the
  // expiry.
  EXPECT_FALSE(running.vdbe()->expired);

  // Ends the run but keeps the statement, so replacement is now allowed and there is still a
  // prepared statement to expire.
  running.rewind();
  EXPECT_EQ(kavrel3_create_collation(db, "mine", KAVREL_UTF8, nullptr, reverseUtf16le), KAVREL_OK);
  EXPECT_EQ(find("mine", KAVREL_UTF8)->compare, reverseUtf16le);
  EXPECT_TRUE(running.vdbe()->expired);
}

// Each registration's user data is destroyed exactly once: when that
// registration is replaced, or when the connection closes. A borrowed copy
// never destroys what it borrowed.
TEST(CollationDestroy, ExactlyOnceAtReplacementOrClose) {
  Destroyed first, second, own;
  kavrel3 *db = nullptr;
  ASSERT_EQ(kavrel3_open(":memory:", &db), KAVREL_OK);
  ASSERT_EQ(
      kavrel3_create_collation_v2(db, "d", KAVREL_UTF16LE, &first, alwaysEqual, Destroyed::call),
      KAVREL_OK);
  {
    // The internal lookups take no lock themselves, unlike the public calls around them, so the
    // test holds the connection's mutex for them.
    MutexGuard guard(db->mutex);
    ASSERT_NE(kavrel3GetCollSeq(db, nullptr, "d", -1), nullptr);  // UTF-8 borrows
  }
  ASSERT_EQ(kavrel3_create_collation_v2(db, "d", KAVREL_UTF16LE, &second, reverseUtf16le,
                                        Destroyed::call),
            KAVREL_OK);
  // Two records held this registration, the UTF-16LE one and the UTF-8 copy, both marked UTF-16LE.
  // Both are emptied, but the copy's destroy is null, so the count is 1 and not 2.
  EXPECT_EQ(first.count, 1);
  {
    MutexGuard guard(db->mutex);
    // The borrowed copy went with its lender and borrows the new routine.
    EXPECT_EQ(kavrel3FindCollSeq(db, KAVREL_UTF8, "d", -1, 0)->compare, nullptr);
    EXPECT_EQ(kavrel3GetCollSeq(db, nullptr, "d", -1)->compare, reverseUtf16le);
  }
  // Replacing the borrowed copy by a registration of its own destroys nothing.
  ASSERT_EQ(kavrel3_create_collation_v2(db, "d", KAVREL_UTF8, &own, alwaysEqual, Destroyed::call),
            KAVREL_OK);
  // The UTF-8 element still carries its lender's UTF-16LE mark, which does not match the encoding
  // being registered, so nothing is released: 1 + 0 + 0.
  EXPECT_EQ(first.count + second.count + own.count, 1);
  ASSERT_EQ(kavrel3_close(db), KAVREL_OK);
  EXPECT_EQ(first.count, 1);
  // Closing ends the two registrations still in place, this one in the UTF-16LE element and own in
  // the UTF-8 one.
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(own.count, 1);
}

// ---- Out of memory ------------------------------------------------------------------

TEST(CollationsOom, RegistrationAndNeededCallback) {
  OomReport report = kavrelRunWithOom([] {
    kavrel3 *db = nullptr;
    int rc = kavrel3_open(":memory:", &db);
    if (rc != KAVREL_OK) return rc;
    rc = kavrel3_create_collation(db, "rev", KAVREL_UTF16LE, nullptr, reverseUtf16le);
    if (rc == KAVREL_OK) {
      MutexGuard guard(db->mutex);
      // Must succeed even in a run with failing allocations: the triple exists, no callback is set
      // yet, and borrowing only copies a record.
      CollSeq *coll = kavrel3GetCollSeq(db, nullptr, "rev", -1);
      EXPECT_TRUE(coll && coll->compare == reverseUtf16le);
      kavrel3_collation_needed(db, nullptr, [](void *, kavrel3 *conn, int enc, const char *name) {
        kavrel3_create_collation(conn, name, enc, nullptr, alwaysEqual);
      });
      // Null when memory ran out while copying the name for the callback or while registering
      // inside it, so it is reported as out of memory.
      if (!kavrel3GetCollSeq(db, nullptr, "asked", -1)) rc = KAVREL_NOMEM;
      db->mallocFailed = 0;
    } else {
      MutexGuard guard(db->mutex);
      CollSeq *coll = kavrel3FindCollSeq(db, KAVREL_UTF16LE, "rev", -1, 0);
      // A failed registration may leave no entry or an empty one, but not a routine the caller was
      // told was refused.
      EXPECT_TRUE(!coll || !coll->compare);
    }
    EXPECT_EQ(kavrel3_close(db), KAVREL_OK);
    return rc;
  });
  // Without at least one run ending in KAVREL_NOMEM the failure paths above would not have been
  // exercised and the test would pass for nothing.
  EXPECT_GT(report.nomemRuns, 0);
}

}  // namespace
