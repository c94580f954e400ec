// The formatter: C conversions against the C library, the engine's own
// conversions and float algorithm against hand-worked values, the bounds of
// fixed buffers and of the connection's length limit, and out-of-memory paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "main/conn.h"
#include "tests/support/oom_harness.h"
#include "util/printf.h"
#include "util/token.h"

namespace {

std::string take(char *z) {
  if (!z) return "<none>";
  std::string s(z);
  kavrel3_free(z);
  return s;
}

// Arguments are taken by value and go straight into C varargs, so each must already have the type
// its conversion reads. That is why null strings are passed as typed casts further down.
template <class... A>
std::string pub(const char *fmt, A... args) {
  return take(kavrel3_mprintf(fmt, args...));
}

template <class... A>
std::string libc(const char *fmt, A... args) {
  // Longer output would be cut at 511 characters, so this helper suits only formats with short
  // results.
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// A bare connection record: enough for the fields the formatter reads.
struct ConnFixture : ::testing::Test {
  kavrel3 db{};
  // db{} zeroes the record, and a limit of 0 would refuse any text that outgrows the initial
  // buffer. The value set here equals the bound used without a connection.
  void SetUp() override { db.limits[KAVREL_LIMIT_LENGTH] = 1000000000; }
  template <class... A>
  std::string conn(const char *fmt, A... args) {
    return take(kavrel3MPrintf(&db, fmt, args...));
  }
};

// ---- C conversions against the C library ------------------------------------

// Combinations where the engine's rules differ from C's ("-" with "0", "0"
// with a precision, "%#0x", a zero precision of zero) are pinned by hand below.
TEST(PrintfInt, MatchesCLibrary) {
  // Each format must consume exactly one int, because the loop passes the same single argument to
  // all of them.
  const char *formats[] = {"%d",   "%i",   "%5d",   "%-5d|", "%+d",   "% d",   "%05d", "%.3d",
                           "%10.4d", "%-+8d|", "%+ d", "%u", "%o",  "%#o",   "%#.3o", "%x",
                           "%#x",  "%X",   "%#X",   "%8x",   "%-#10x|", "%+u", "[%3d]", "%d%%"};
  // The edge values matter: 0 must get no 0x prefix, 8 needs a second octal digit, and the
  // magnitude of INT_MIN does not fit in an int.
  const int values[] = {0, 1, -1, 5, -5, 8, 255, 123456, INT_MAX, INT_MIN};
  for (const char *f : formats) {
    for (int v : values) EXPECT_EQ(pub(f, v), libc(f, v)) << f << " of " << v;
  }
}

TEST(PrintfInt, SixtyFourBitSizeModifiers) {
  const char *formats[] = {"%lld", "%llu", "%llx", "%#llX", "%-22lld|", "%+lld", "%.20lli", "%llo",
                           "%ld",  "%lu",  "%lx"};
  // 1000000000000000 needs more than 32 bits, so a size modifier that was ignored would show up as
  // a wrong number.
  const long long values[] = {0, 1, -1, 1000000000000000LL, std::numeric_limits<long long>::max(),
                              std::numeric_limits<long long>::min()};
  for (const char *f : formats) {
    for (long long v : values) {
      // The "l" formats read a long, so the value is cast to match. Where long is narrower than
      // long long both sides receive the same narrowed value, and the comparison still holds.
      if (std::strstr(f, "ll")) {
        EXPECT_EQ(pub(f, v), libc(f, v)) << f << " of " << v;
      } else {
        EXPECT_EQ(pub(f, static_cast<long>(v)), libc(f, static_cast<long>(v))) << f << " of " << v;
      }
    }
  }
}

TEST(PrintfInt, StarWidthAndPrecision) {
  EXPECT_EQ(pub("%*d|", 5, 42), libc("%*d|", 5, 42));
  // A negative star width means left-justify with its magnitude, so -5 pads 42 to five columns on
  // the right, giving "42   |".
  EXPECT_EQ(pub("%*d|", -5, 42), libc("%*d|", -5, 42));
  EXPECT_EQ(pub("%.*d", 4, 7), libc("%.*d", 4, 7));
  // A negative precision counts by its magnitude here, unlike C.
  EXPECT_EQ(pub("%.*d", -4, 7), "0007");
}

// ---- Hand-worked cases --------------------------------------------------------

struct Row {
  const char *what;
  std::string got;
  std::string want;
};

// Uses EXPECT, not ASSERT, so one wrong row does not hide the rest. The got texts are built while
// the vector is initialised, before any row is compared.
void expectRows(const std::vector<Row> &rows) {
  for (const Row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

// Several rows differ from C on purpose. For "%#06x" of 255, zero padding first makes six digits,
// 0000ff, and the prefix then brings the text to eight characters, where C would give 0x00ff. The
// cap rows show a width of 1000 cut to 340 columns and a precision of 1000 cut to 310 digits.
TEST(PrintfInt, EngineRules) {
  expectRows({
      {"%05d -5", pub("%05d", -5), "-0005"},
      {"%+d", pub("%+d", 5), "+5"},
      {"% d", pub("% d", 5), " 5"},
      {"%#x 255", pub("%#x", 255), "0xff"},
      {"%#x 0", pub("%#x", 0), "0"},
      {"%#o 8", pub("%#o", 8), "010"},
      {"%X 255", pub("%X", 255), "FF"},
      // Zero padding raises the precision even when left-justified or when
      // a precision is given, and the 0x prefix goes in front of the padding.
      {"%-05d", pub("%-05d|", 5), "00005|"},
      {"%05.2d", pub("%05.2d", 5), "00005"},
      {"%#06x", pub("%#06x", 255), "0x0000ff"},
      {"%.0d 0", pub("%.0d", 0), "0"},
      {"width cap", pub("%1000d", 1), std::string(339, ' ') + "1"},
      {"precision cap", pub("%.1000d", 1), std::string(309, '0') + "1"},
      {"%p", pub("%p", reinterpret_cast<void *>(0x1234)), "1234"},
      {"%#p", pub("%#p", reinterpret_cast<void *>(0x1234)), "0x1234"},
      {"%p 64-bit", pub("%p", reinterpret_cast<void *>(0xdeadbeef12345678ULL)), "deadbeef12345678"},
  });
}

// Halves round away from zero, so 2.5 gives 3 and 0.5 gives 1. Digits past the 16th significant
// one print as zeros: 1/3 at 20 places is sixteen 3s and four 0s. Rounding can also carry into the
// exponent, as 9.999 at two places becomes 10.00 and is rescaled to 1.00e+01. Inf and NaN are
// padded with spaces even when the 0 flag is given.
TEST(PrintfFloat, PartAlgorithm) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expectRows({
      {"%f 1.5", pub("%f", 1.5), "1.500000"},
      {"%.0f 2.5", pub("%.0f", 2.5), "3"},
      {"%.0f 0.5", pub("%.0f", 0.5), "1"},
      {"%f 0", pub("%f", 0.0), "0.000000"},
      {"%f -0", pub("%f", -0.0), "0.000000"},
      {"%e 12.5", pub("%e", 12.5), "1.250000e+01"},
      {"%E 12.5", pub("%E", 12.5), "1.250000E+01"},
      {"%.3e 0", pub("%.3e", 0.0), "0.000e+00"},
      {"%e 1e100", pub("%e", 1e100), "1.000000e+100"},
      {"%e 1e-300", pub("%e", 1e-300), "1.000000e-300"},
      {"%.2e 9.999", pub("%.2e", 9.999), "1.00e+01"},
      {"%g 1e5", pub("%g", 1e5), "100000"},
      {"%g 1e6", pub("%g", 1e6), "1e+06"},
      {"%G 1e6", pub("%G", 1e6), "1E+06"},
      {"%g 0.0001", pub("%g", 0.0001), "0.0001"},
      {"%g 0.00001", pub("%g", 0.00001), "1e-05"},
      {"%g 0", pub("%g", 0.0), "0"},
      {"%g 123456789", pub("%g", 123456789.0), "1.23457e+08"},
      {"%#g 1", pub("%#g", 1.0), "1.00000"},
      {"%!.0g 1", pub("%!.0g", 1.0), "1.0"},
      {"%.0g 1", pub("%.0g", 1.0), "1"},
      {"%!g 2", pub("%!g", 2.0), "2.0"},
      {"%.20f 0.1", pub("%.20f", 0.1), "0.10000000000000000000"},
      {"%.20f 1/3", pub("%.20f", 1.0 / 3), "0.33333333333333330000"},
      {"%08.3f -1.5", pub("%08.3f", -1.5), "-001.500"},
      {"%+08.2f 1.5", pub("%+08.2f", 1.5), "+0001.50"},
      {"%-8.2f", pub("%-8.2f|", 3.14159), "3.14    |"},
      {"%.*f", pub("%.*f", -2, 1.5), "1.50"},
      {"%f inf", pub("%f", inf), "Inf"},
      {"%f -inf", pub("%f", -inf), "-Inf"},
      {"%+f inf", pub("%+f", inf), "+Inf"},
      {"%e inf", pub("%e", inf), "Inf"},
      {"%f nan", pub("%f", nan), "NaN"},
      {"%05f nan", pub("%05f", nan), "  NaN"},
      {"%6g -inf", pub("%6g", -inf), "  -Inf"},
      {"%.1000f cap", pub("%.1000f", 1.0), "1." + std::string(165, '0')},
  });
}

// Reals with a short exact form print it at 16 significant digits: the
// scaling into [1, 10) must not add noise that reaches the last digit.
TEST(PrintfFloat, ShortValuesPrintExactly) {
  // At 16 significant digits the choice of form depends on the exponent: 2^52 has exactly 16
  // digits and stays in fixed form, while 1e22 has 23 and switches to an exponent.
  // 2459580.123456789 uses all 16 digits, seven before the point and nine after, so noise in the
  // last one would be visible.
  expectRows({
      {"julian day", pub("%.16g", 2451545.0), "2451545"},
      {"julian day half", pub("%.16g", 2440587.5), "2440587.5"},
      {"julian day fraction", pub("%.16g", 2451545.25), "2451545.25"},
      {"%!.16g julian day", pub("%!.16g", 2451545.0), "2451545.0"},
      {"0.1", pub("%.16g", 0.1), "0.1"},
      {"1.1", pub("%.16g", 1.1), "1.1"},
      {"123.456", pub("%.16g", 123.456), "123.456"},
      {"-98765.4375", pub("%.16g", -98765.4375), "-98765.4375"},
      {"julian day and time", pub("%.16g", 2459580.123456789), "2459580.123456789"},
      {"2^52", pub("%.16g", 4503599627370496.0), "4503599627370496"},
      {"1e22", pub("%.16g", 1e22), "1e+22"},
      {"1e300", pub("%.16g", 1e300), "1e+300"},
      {"1.5e-300", pub("%.16g", 1.5e-300), "1.5e-300"},
      {"%.15f", pub("%.15f", 2451545.0), "2451545.000000000000000"},
      {"%.15e", pub("%.15e", 2451545.0), "2.451545000000000e+06"},
      {"%.3f", pub("%.3f", 1234567.125), "1234567.125"},
      // Exact halves still round away from zero.
      {"%.1f 0.25", pub("%.1f", 0.25), "0.3"},
      {"%.1f 2.75", pub("%.1f", 2.75), "2.8"},
      {"%.1e 22.5", pub("%.1e", 22.5), "2.3e+01"},
      {"%.4g 1234.5", pub("%.4g", 1234.5), "1235"},
  });
}

TEST(PrintfFloat, LargeFixedFormOutgrowsTheWorkBuffer) {
  // Sampled before the first format so that the final check catches a work buffer that moved to
  // the heap and was not freed.
  i64 before = kavrel3_memory_used();
  std::string s = pub("%.165f", 1e300);
  size_t point = s.find('.');
  ASSERT_NE(point, std::string::npos);
  // 1e300 has 301 digits before the point, so the point sits at index 301.
  EXPECT_EQ(point, 301u);
  EXPECT_EQ(s.size(), 301u + 1 + 165);
  // Sixteen significant digits lead the number, and the remaining 301 - 16 = 285 integer digits
  // must be zeros.
  EXPECT_EQ(s.substr(16, 285), std::string(285, '0'));
  // The width of 340 is smaller than the 468 characters of the text, so the 0 flag must add
  // nothing and the sign accounts for the one extra character.
  std::string padded = pub("%0340.165f", -1e300);
  EXPECT_EQ(padded.size(), 1u + 301 + 1 + 165);
  EXPECT_EQ(kavrel3_memory_used(), before);
}

TEST(PrintfText, CharStringAndMisc) {
  // Starts at -1 so that a %n which stored nothing would be noticed. The formatted text must be
  // kept, because the rows check that %n itself adds no characters.
  int count = -1;
  std::string withCount = pub("abc%n|", &count);
  expectRows({
      {"%.3c", pub("%.3c", 'x'), "xxx"},
      {"%.0c", pub("[%.0c]", 'x'), "[]"},
      {"%c", pub("%c", 'a'), "a"},
      {"%5c", pub("%5c", 'a'), "    a"},
      {"%.400c", pub("%.400c", 'y'), std::string(310, 'y')},
      {"%.2s", pub("%.2s", "abcdef"), "ab"},
      {"%s null", pub("[%s]", static_cast<const char *>(nullptr)), "[]"},
      {"%5s", pub("%5s", "ab"), "   ab"},
      {"%-5s", pub("%-5s|", "ab"), "ab   |"},
      {"%.*s", pub("%.*s", 3, "abcdef"), "abc"},
      {"%%", pub("100%%"), "100%"},
      {"lone %", pub("abc%"), "abc%"},
      {"unknown letter", pub("ab%kcd"), "ab"},
      {"format ends in width", pub("x%5"), "x"},
      {"format ends in size", pub("x%ll"), "x"},
      {"%n writes nothing", withCount, "abc|"},
      {"%T in public", pub("a%Tb", static_cast<Token *>(nullptr)), "a"},
      {"%r in public", pub("a%rb", 1), "a"},
      {"%S in public", pub("a%Sb", nullptr, 0), "a"},
      {"empty", pub(""), ""},
  });
  // Three bytes, "abc", had been written when %n was reached; the "|" after it does not count.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(kavrel3_mprintf(nullptr), nullptr);
}

TEST(PrintfText, Quoting) {
  const char *none = nullptr;
  // Doubling turns 400 quotes into 800 characters, which makes the escaped text long enough to
  // exercise the path for large escapes.
  std::string longQuotes(400, '\'');
  expectRows({
      {"%q", pub("%q", "It's"), "It''s"},
      {"%Q", pub("%Q", "It's"), "'It''s'"},
      {"%Q none", pub("%Q", none), "NULL"},
      {"%q none", pub("%q", none), "(NULL)"},
      {"%w", pub("%w", "a\"b'c"), "a\"\"b'c"},
      {"%w none", pub("%w", none), "(NULL)"},
      {"%q keeps double quotes", pub("%q", "a\"b"), "a\"b"},
      {"%Q empty", pub("%Q", ""), "''"},
      {"%8Q", pub("%8Q", "ab"), "    'ab'"},
      {"%.1q ignores precision", pub("%.1q", "abc"), "abc"},
      {"long %q", pub("%q", longQuotes.c_str()), std::string(800, '\'')},
      {"long %Q", pub("%Q", longQuotes.c_str()), "'" + std::string(800, '\'') + "'"},
  });
}

TEST(PrintfText, DynStringIsFreed) {
  i64 before = kavrel3_memory_used();
  EXPECT_EQ(pub("<%z>", kavrel3StrDup("owned")), "<owned>");
  // The precision limits what is printed, not what is freed: two characters appear, yet the whole
  // string must be released.
  EXPECT_EQ(pub("<%.2z>", kavrel3StrDup("owned")), "<ow>");
  EXPECT_EQ(pub("<%z>", static_cast<char *>(nullptr)), "<>");
  // Still freed when the text it would join can no longer be built.
  char buf[4];
  // "%s" has already overflowed the four-byte buffer when %z is reached. Its argument must still
  // be consumed and freed, otherwise the memory check at the end fails.
  kavrel3_snprintf(sizeof buf, buf, "%s%z", "longer than the buffer", kavrel3StrDup("x"));
  EXPECT_STREQ(buf, "lon");
  EXPECT_EQ(kavrel3_memory_used(), before);
}

TEST_F(ConnFixture, InternalConversions) {
  const unsigned char text[] = "abcdef";
  // The token covers only the first three bytes of text and has no terminator of its own, so %T
  // must stop at the token's length. Reading on to the end of the string would give "abcdef".
  Token tok{text, 0, 3};
  // A length of 5 with no text checks that the null pointer is tested before the length is used.
  Token noText{nullptr, 0, 5};
  expectRows({
      {"%T", conn("[%T]", &tok), "[abc]"},
      {"%T width is ignored", conn("[%10T]", &tok), "[abc]"},
      {"%T none", conn("[%T]", static_cast<Token *>(nullptr)), "[]"},
      {"%T no text", conn("[%T]", &noText), "[]"},
      {"%S takes two arguments", conn("[%S]%d", nullptr, 0, 7), "[]7"},
      {"%r negative", conn("%r", -2), "-2nd"},
      {"%5r", conn("%5r", 3), "  3rd"},
  });
  // 11, 12, 13, 111 and 112 take "th" despite their last digit, while 21, 22 and 101 follow it. A
  // rule based on the last digit alone would fail here.
  const int ordinals[] = {1, 2, 3, 4, 11, 12, 13, 21, 22, 111, 112, 0, 101};
  const char *want[] = {"1st", "2nd", "3rd", "4th", "11th", "12th", "13th", "21st", "22nd", "111th", "112th",
                        "0th", "101st"};
  for (size_t i = 0; i < std::size(ordinals); i++) EXPECT_EQ(conn("%r", ordinals[i]), want[i]);
  EXPECT_EQ(conn("%lld|%s", -5LL, "x"), "-5|x");
  EXPECT_FALSE(db.mallocFailed);
}

TEST_F(ConnFixture, NullConnectionIsAllowed) {
  const unsigned char text[] = "tok";
  Token tok{text, 0, 3};
  // The internal conversions depend on which function is called, not on having a connection, so %T
  // and %r work with a null one.
  EXPECT_EQ(take(kavrel3MPrintf(nullptr, "%T %r", &tok, 2)), "tok 2nd");
}

// ---- Bounds ------------------------------------------------------------------

TEST(PrintfSnprintf, CutsOffAndTerminates) {
  char buf[16];
  // The filler makes stray writes visible: a size of zero or less must leave even the first byte
  // alone, and size 1 may write only the terminator.
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(kavrel3_snprintf(0, buf, "abc"), buf);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(kavrel3_snprintf(-3, buf, "abc"), buf);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(kavrel3_snprintf(1, buf, "abc"), buf);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'Z');

  // The size includes the terminator, so 5 leaves room for four characters, "hell". At 16 the
  // whole 12-character text fits.
  struct {
    int size;
    const char *want;
  } cases[] = {{5, "hell"}, {6, "hello"}, {7, "hello "}, {16, "hello 123456"}};
  for (auto &c : cases) {
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_STREQ(kavrel3_snprintf(c.size, buf, "hello %d", 123456), c.want) << c.size;
    // With size 16 the byte after the limit would lie outside buf, so that case is left out of the
    // check.
    if (c.size < 16) {
      EXPECT_EQ(buf[c.size], 'Z') << "wrote past " << c.size;
    }
  }
  // Padding is cut off too, and internal conversions end the text.
  EXPECT_STREQ(kavrel3_snprintf(8, buf, "%100d", 1), "       ");
  EXPECT_STREQ(kavrel3_snprintf(16, buf, "ab%Tcd", nullptr), "ab");
}

TEST_F(ConnFixture, LengthLimitOnlyBeyondTheInitialBuffer) {
  i64 before = kavrel3_memory_used();
  db.limits[KAVREL_LIMIT_LENGTH] = 100;
  std::string t200(200, 'a'), t400(400, 'b');
  // The limit of 100 does not apply yet, since 200 characters fit in the 350-byte initial buffer.
  EXPECT_EQ(conn("%s", t200.c_str()), t200);
  // A text that outgrows both gives none, never a cut-short prefix.
  EXPECT_EQ(conn("%s", t400.c_str()), "<none>");
  // Neither piece is too long by itself; together they make 400 characters, which forces growth
  // and so meets the limit.
  EXPECT_EQ(conn("%s%s", t200.c_str(), t200.c_str()), "<none>");
  // Exceeding the length limit must not be reported as running out of memory, although both give a
  // null result.
  EXPECT_FALSE(db.mallocFailed);

  db.limits[KAVREL_LIMIT_LENGTH] = 1000;
  // The limit counts the terminator: 999 characters need 1000 bytes and fit, while 1000 characters
  // need 1001 and are refused.
  std::string t999(999, 'c'), t1000(1000, 'd');
  EXPECT_EQ(conn("%s", t999.c_str()), t999);
  EXPECT_EQ(conn("%s", t1000.c_str()), "<none>");
  EXPECT_EQ(conn("%s%s", t999.c_str(), "x"), "<none>");
  // The duplicated string is owned by the formatter even when the text is refused; the memory
  // check below proves it was freed.
  EXPECT_EQ(conn("%z", kavrel3StrDup(t1000.c_str())), "<none>");
  EXPECT_FALSE(db.mallocFailed);
  EXPECT_EQ(kavrel3_memory_used(), before);
}

// ---- Accumulator -------------------------------------------------------------

TEST(PrintfAccum, HeapOnlyAccumulatorGrowsByWhatIsNeeded) {
  i64 before = kavrel3_memory_used();
  StrAccum acc;
  kavrel3StrAccumInit(&acc, nullptr, 0, 1000);
  kavrel3StrAccumAppend(&acc, "abc", -1);
  // The expected capacities grow by the appended length plus one: 0 + 3 + 1 = 4, then 4 + 2 + 1 =
  // 7.
  EXPECT_EQ(acc.capacity, 4);
  kavrel3StrAccumAppend(&acc, "de", 2);
  EXPECT_EQ(acc.capacity, 7);
  // A length of 0 appends nothing; only a negative length means up to the terminator.
  kavrel3StrAccumAppend(&acc, "ignored", 0);
  char *z = kavrel3StrAccumFinish(&acc);
  EXPECT_STREQ(z, "abcde");
  kavrel3_free(z);

  kavrel3StrAccumInit(&acc, nullptr, 0, 1000);
  // With no base buffer and nothing appended there is no text at all, so the result is null and
  // not an empty string.
  EXPECT_EQ(kavrel3StrAccumFinish(&acc), nullptr);
  EXPECT_EQ(kavrel3_memory_used(), before);
}

TEST(PrintfAccum, OverflowOnTheHeapDiscardsTheText) {
  i64 before = kavrel3_memory_used();
  StrAccum acc;
  kavrel3StrAccumInit(&acc, nullptr, 0, 10);
  kavrel3StrAccumAppend(&acc, "12345", 5);
  // Ten characters and a terminator need 11 bytes, over the maximum of 10. The heap buffer is
  // freed at that moment, which is why the test needs no Reset.
  kavrel3StrAccumAppend(&acc, "67890", 5);
  EXPECT_TRUE(acc.tooBig);
  EXPECT_EQ(acc.text, nullptr);
  kavrel3StrAccumAppend(&acc, "x", 1);
  EXPECT_EQ(kavrel3StrAccumFinish(&acc), nullptr);
  EXPECT_EQ(kavrel3_memory_used(), before);
}

TEST(PrintfAccum, OverflowInTheBaseBufferKeepsThePartialText) {
  char base[8];
  StrAccum acc;
  // maxCapacity is smaller than the base buffer on purpose: it bounds growth only, so "abc" still
  // fits. The next six characters would need 10 bytes, more than base holds, and growing is
  // refused.
  kavrel3StrAccumInit(&acc, base, sizeof base, 4);
  kavrel3StrAccumAppend(&acc, "abc", 3);
  kavrel3StrAccumAppend(&acc, "defghi", 6);
  EXPECT_TRUE(acc.tooBig);
  char *z = kavrel3StrAccumFinish(&acc);
  EXPECT_STREQ(z, "abc");
  // useMalloc is still set, so the partial text comes back as a heap copy that the caller frees,
  // not as a pointer into base.
  EXPECT_NE(z, base);
  kavrel3_free(z);
}

// ---- Out of memory ------------------------------------------------------------

struct OomCase {
  const char *what;
  // A null connection selects the public call, so one table serves both out-of-memory tests.
  std::function<char *(kavrel3 *)> run; // formats with the given connection or the public call
  int allocations;                      // allocations of a successful run
};

std::vector<OomCase> oomCases() {
  // Static because the lambdas run after this function has returned and use these strings without
  // capturing them.
  static const std::string big(1000, 'x');
  static const std::string quotes(500, '\'');
  return {
      {"short text", [](kavrel3 *db) { return db ? kavrel3MPrintf(db, "%d-%s", 1, "a") : kavrel3_mprintf("%d-%s", 1, "a"); }, 1},
      {"growing text",
       [](kavrel3 *db) {
         const char *f = "%s|%s|%s";
         return db ? kavrel3MPrintf(db, f, big.c_str(), big.c_str(), big.c_str())
                   : kavrel3_mprintf(f, big.c_str(), big.c_str(), big.c_str());
       },
       3},
      {"long escape",
       [](kavrel3 *db) { return db ? kavrel3MPrintf(db, "%Q;", quotes.c_str()) : kavrel3_mprintf("%Q;", quotes.c_str()); }, 2},
      {"large float",
       [](kavrel3 *db) { return db ? kavrel3MPrintf(db, "%.165f", 1e300) : kavrel3_mprintf("%.165f", 1e300); }, 2},
  };
}

// Every failed allocation must surface: a run that met one and still
// produced text (recoveredRuns) would have produced a wrong text.
TEST(PrintfOom, PublicCallsGiveNoneAndLeakNothing) {
  for (const OomCase &c : oomCases()) {
    SCOPED_TRACE(c.what);
    OomReport r = kavrelRunWithOom([&] {
      char *z = c.run(nullptr);
      kavrel3_free(z);
      // Maps a null text to the out-of-memory code, so that the harness can tell a failed run from
      // one that still produced text.
      return z ? KAVREL_OK : KAVREL_NOMEM;
    });
    EXPECT_EQ(r.recoveredRuns, 0);
    // Pinning the exact count makes an added or dropped allocation show up as a failure, even when
    // the text itself is right.
    EXPECT_EQ(r.allocations, c.allocations);
  }
}

TEST_F(ConnFixture, OomSetsMallocFailedAndLeaksNothing) {
  for (const OomCase &c : oomCases()) {
    SCOPED_TRACE(c.what);
    OomReport r = kavrelRunWithOom([&] {
      // The flag stays set after a failed run, so it is cleared each time; otherwise the next
      // successful run would break the check that it is set exactly when the text is null.
      db.mallocFailed = 0;
      char *z = c.run(&db);
      EXPECT_EQ(db.mallocFailed != 0, z == nullptr);
      kavrel3_free(z);
      return z ? KAVREL_OK : KAVREL_NOMEM;
    });
    EXPECT_EQ(r.recoveredRuns, 0);
    EXPECT_EQ(r.allocations, c.allocations);
  }
}

TEST(PrintfOom, DynStringFreedWhateverFails) {
  static const std::string quotes(500, '\'');
  OomReport r = kavrelRunWithOom([] {
    char *owned = kavrel3StrDup("owned");
    // When the duplicate itself is the allocation that fails, there is nothing to hand over and
    // the formatter is not called.
    if (!owned) return KAVREL_NOMEM;
    // %q comes first so that its escape buffer can fail while the owned string is still waiting.
    // The formatter must free that string anyway, so the test releases only z.
    char *z = kavrel3_mprintf("%q%z", quotes.c_str(), owned);
    kavrel3_free(z);
    return z ? KAVREL_OK : KAVREL_NOMEM;
  });
  EXPECT_EQ(r.recoveredRuns, 0);
  EXPECT_EQ(r.allocations, 3); // the argument, the escape buffer, the text
}

} // namespace
