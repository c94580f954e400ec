// Tests of the number and text utilities: varints at every length boundary,
// 4-byte fields, numeric text with its overflow rules, dequoting, case folding
// and hexadecimal blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/oom_harness.h"
#include "util/util.h"

namespace {

// Encodes v into a buffer one byte longer than the longest varint and returns just the encoded
// bytes. The buffer is filled with 0xAA first, so the byte right after the returned length shows
// whether the encoder wrote one byte too far.
std::vector<unsigned char> putVarint(u64 v) {
  unsigned char buf[KAVREL_MAX_VARINT + 1];
  std::memset(buf, 0xAA, sizeof buf);
  int n = kavrel3PutVarint(buf, v);
  EXPECT_EQ(buf[n], 0xAA) << "wrote past its length";
  return {buf, buf + n};
}

// ---- Varints ----------------------------------------------------------------

TEST(Varint, RoundTripsAtEveryLengthBoundary) {
  struct Case {
    u64 value;
    int len;
  };
  std::vector<Case> cases = {{0, 1}, {127, 1}, {128, 2}};
  // 2^(7k) is the first value that no longer fits in k groups of seven bits. For k = 2 the pair is
  // 16383 in two bytes and 16384 in three; for k = 8 it is 2^56 - 1 in eight bytes and 2^56 in
  // nine. The nine-byte form then covers the rest, since 8 * 7 + 8 = 64 bits.
  for (int k = 2; k <= 8; k++) {
    u64 edge = u64{1} << (7 * k);
    cases.push_back({edge - 1, k});
    cases.push_back({edge, k + 1 > 9 ? 9 : k + 1});
  }
  cases.push_back({std::numeric_limits<u64>::max(), 9});
  cases.push_back({static_cast<u64>(std::numeric_limits<i64>::max()), 9});
  cases.push_back({static_cast<u64>(std::numeric_limits<i64>::min()), 9});
  cases.push_back({static_cast<u64>(i64{-1}), 9});
  cases.push_back({0x0123456789abcdefULL, 9});

  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    auto bytes = putVarint(c.value);
    // This must stop the test on a mismatch, because the loop below indexes bytes up to c.len.
    ASSERT_EQ(static_cast<int>(bytes.size()), c.len);
    EXPECT_EQ(kavrel3VarintLen(c.value), c.len);
    // Every byte but the last has its high bit set (the ninth form's last byte
    // carries 8 data bits, so nothing can be said about it).
    for (int i = 0; i + 1 < c.len; i++) EXPECT_TRUE(bytes[i] & 0x80) << i;
    if (c.len < 9) {
      EXPECT_FALSE(bytes.back() & 0x80);
    }

    u64 back = 0;
    EXPECT_EQ(kavrel3GetVarint(bytes.data(), &back), c.len);
    EXPECT_EQ(back, c.value);

    u32 back32 = 0;
    bytes.resize(9, 0); // GetVarint32 may look at up to 9 bytes for long forms
    int n32 = kavrel3GetVarint32(bytes.data(), &back32);
    // For wider values the 32-bit reader is still run, but its result is not compared here;
    // Get32TruncatesLongFormsToLow32Bits checks one such value.
    if (c.value <= 0xffffffffULL) {
      EXPECT_EQ(n32, c.len);
      EXPECT_EQ(back32, static_cast<u32>(c.value));
    }
  }
}

TEST(Varint, ExactBytes) {
  struct Case {
    u64 value;
    std::vector<unsigned char> bytes;
  };
  // Fixed bytes pin the format, which a round trip alone cannot do. Groups go most significant
  // first, with the high bit meaning that more follow: 128 is the groups 1 and 0, so 0x81 0x00,
  // and 16384 is 1, 0, 0, so 0x81 0x80 0x00.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x81, 0x00}},
      {16383, {0xff, 0x7f}},
      {16384, {0x81, 0x80, 0x00}},
      {(u64{1} << 56) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      // Ninth form: the low 8 bits go whole into the last byte, so bit 56
      // lands in bit 6 of the second byte.
      {u64{1} << 56, {0x80, 0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {static_cast<u64>(i64{-1}), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {0xff00000000000001ULL, {0xff, 0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(putVarint(c.value), c.bytes);
  }
}

TEST(Varint, Put32MatchesPut64) {
  // Apart from 0, 1 and the maximum, the values are the last of one length and the first of the
  // next, such as 0x3fff (two bytes) and 0x4000 (three).
  for (u32 v : {0u, 1u, 0x7fu, 0x80u, 0x3fffu, 0x4000u, 0x1fffffu, 0x200000u, 0xfffffffu,
                0x10000000u, 0xffffffffu}) {
    SCOPED_TRACE(v);
    unsigned char a[9], b[9];
    int na = kavrel3PutVarint32(a, v);
    int nb = kavrel3PutVarint(b, v);
    // Equal lengths come first, since na bounds the memcmp and bytes past either encoding are
    // uninitialised.
    ASSERT_EQ(na, nb);
    EXPECT_EQ(0, std::memcmp(a, b, na));
  }
}

TEST(Varint, Get32TruncatesLongFormsToLow32Bits) {
  unsigned char buf[9];
  // The value needs 33 bits, hence five bytes. The reader drops bit 32 but must still return the
  // full length, or a caller would resume in the middle of the varint.
  u64 v = 0x123456789ULL;
  int n = kavrel3PutVarint(buf, v);
  u32 out = 0;
  EXPECT_EQ(kavrel3GetVarint32(buf, &out), n);
  EXPECT_EQ(out, 0x23456789u);

  // Nine bytes with the high bit set: the ninth is also taken as 7 bits.
  unsigned char nine[9] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xff};
  // The eight 0x80 bytes contribute only zero bits, so the result is the ninth byte alone: 0x7f
  // from seven bits, where eight would give 0xff.
  EXPECT_EQ(kavrel3GetVarint32(nine, &out), 9);
  EXPECT_EQ(out, 0x7fu);
}

TEST(FourByte, BigEndian) {
  unsigned char buf[4];
  kavrel3Put4byte(buf, 0x01020304u);
  // The bytes are checked one by one because a round trip would pass with any byte order shared by
  // both functions.
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 2);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(kavrel3Get4byte(buf), 0x01020304u);
  for (u32 v : {0u, 0x80u, 0x80000000u, 0xffffffffu, 0xdeadbeefu}) {
    kavrel3Put4byte(buf, v);
    EXPECT_EQ(kavrel3Get4byte(buf), v);
  }
}

// ---- Numeric text ---------------------------------------------------------

// What each routine makes of one text. isNumber: -1 not a number, 0 integer,
// 1 real. atoi: the return of kavrel3Atoi64 and the value it stores.
struct NumCase {
  const char *text;
  int isNumber;
  // In this table it is 1 only when the whole text, after optional white space and a sign, is a
  // nonzero integer within 64 bits. Plain "0" therefore gives 0 although the stored value is
  // right.
  int atoiOk;
  // Stored even when the return is 0: the leading digits if other text follows, and the value
  // modulo 2^64 on overflow. So 9223372036854775808 wraps to the minimum, and -9223372036854775809
  // to the maximum.
  i64 atoiValue;
  // Counts the characters consumed, including leading white space, a sign and an unfinished
  // exponent: " 12 " gives 3 and "1e+" gives 3.
  int atofLen;
  double atofValue;
};

const NumCase kNumCases[] = {
    {"123", 0, 1, 123, 3, 123.0},
    {" 12 ", -1, 0, 12, 3, 12.0},
    {"1e5", 1, 0, 1, 3, 1e5},
    {"1.", -1, 0, 1, 2, 1.0},
    {".5", -1, 0, 0, 2, 0.5},
    {"+3", 0, 1, 3, 2, 3.0},
    {"-0", 0, 0, 0, 2, -0.0},
    {"0", 0, 0, 0, 1, 0.0},
    {"-000", 0, 0, 0, 4, 0.0},
    {"007", 0, 1, 7, 3, 7.0},
    {"0x10", -1, 0, 0, 1, 0.0},
    {"-12", 0, 1, -12, 3, -12.0},
    {"+1.5e-3", 1, 0, 1, 7, 1.5e-3},
    {"12abc", -1, 0, 12, 2, 12.0},
    {"12x", -1, 0, 12, 2, 12.0},
    {"1e", -1, 0, 1, 2, 1.0},
    {"1e+", -1, 0, 1, 3, 1.0},
    {"2.5E+2", 1, 0, 2, 6, 250.0},
    {"9223372036854775807", 0, 1, std::numeric_limits<i64>::max(), 19, 9223372036854775807.0},
    {"9223372036854775808", 0, 0, std::numeric_limits<i64>::min(), 19, 9223372036854775808.0},
    {"-9223372036854775808", 0, 1, std::numeric_limits<i64>::min(), 20, -9223372036854775808.0},
    {"-9223372036854775809", 0, 0, std::numeric_limits<i64>::max(), 20, -9223372036854775809.0},
    {"00009223372036854775807", 0, 1, std::numeric_limits<i64>::max(), 23, 9223372036854775807.0},
    {"12345678901234567890", 0, 0, static_cast<i64>(12345678901234567890ULL), 20, 12345678901234567890.0},
    {"1e400", 1, 0, 1, 5, HUGE_VAL},
    {"1e-400", 1, 0, 1, 6, 0.0},
    {"", -1, 0, 0, 0, 0.0},
    {"abc", -1, 0, 0, 0, 0.0},
    {"-", -1, 0, 0, 1, 0.0},
    {"\t\n+42", -1, 1, 42, 5, 42.0},
};

TEST(NumericText, IsNumberAtoi64AtoF) {
  for (const auto &c : kNumCases) {
    SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
    // No row expects -7, so a routine that reports a number without setting realnum fails the
    // comparison below.
    int realnum = -7;
    int isnum = kavrel3IsNumber(c.text, &realnum, KAVREL_UTF8);
    EXPECT_EQ(isnum ? realnum : -1, c.isNumber);

    // A value absent from the table, so a text such as "abc" must really store 0 and not just
    // leave the output alone.
    i64 v = 0x5555;
    EXPECT_EQ(kavrel3Atoi64(c.text, &v), c.atoiOk);
    EXPECT_EQ(v, c.atoiValue);

    double d = 99.0;
    EXPECT_EQ(kavrel3AtoF(c.text, &d), c.atofLen);
    // Infinity needs its own check because EXPECT_DOUBLE_EQ accepts neighbouring values and would
    // take the largest finite double for it. That macro also treats 0.0 and -0.0 as equal, so the
    // sign of a zero is not tested.
    if (std::isinf(c.atofValue)) {
      EXPECT_TRUE(std::isinf(d));
    } else {
      EXPECT_DOUBLE_EQ(d, c.atofValue);
    }
  }
}

TEST(NumericText, IsNumberWalksUtf16ByLowByte) {
  // "-1.5e3" and "12a" in both UTF-16 byte orders, each zero-terminated.
  auto widen = [](const char *s, bool be) {
    std::string out;
    for (; *s; s++) {
      if (be) out += '\0';
      out += *s;
      if (!be) out += '\0';
    }
    // A UTF-16 terminator is two bytes wide, while c_str() guarantees only one.
    out += std::string(2, '\0');
    return out;
  };
  for (bool be : {false, true}) {
    u8 enc = be ? KAVREL_UTF16BE : KAVREL_UTF16LE;
    int realnum = 0;
    EXPECT_EQ(kavrel3IsNumber(widen("-1.5e3", be).c_str(), &realnum, enc), 1);
    EXPECT_EQ(realnum, 1);
    EXPECT_EQ(kavrel3IsNumber(widen("77", be).c_str(), &realnum, enc), 1);
    EXPECT_EQ(realnum, 0);
    // A null realnum is accepted when the caller only wants the yes or no answer.
    EXPECT_EQ(kavrel3IsNumber(widen("12a", be).c_str(), nullptr, enc), 0);
  }
}

TEST(NumericText, AtoFHugeExponentStaysFast) {
  double d = 0;
  const char *z = "1e99999999999999999999";
  // The exponent is far beyond int range, yet all its digits must be consumed, so the return
  // equals the text's length.
  EXPECT_EQ(kavrel3AtoF(z, &d), static_cast<int>(std::strlen(z)));
  EXPECT_TRUE(std::isinf(d));
  EXPECT_EQ(kavrel3AtoF("-1e-99999999999999", &d), 18);
  EXPECT_EQ(d, 0.0);
  // Zero times a scale beyond the widest float must not become a NaN.
  for (const char *zero : {"0e5000", "0.000e99999", "-0e6000"}) {
    // Starting from 1 shows that zero was really stored; a NaN would fail too, since it compares
    // unequal to everything.
    d = 1;
    EXPECT_EQ(kavrel3AtoF(zero, &d), static_cast<int>(std::strlen(zero))) << zero;
    EXPECT_EQ(d, 0.0) << zero;
  }
}

TEST(NumericText, AtoFIsExactForShortDecimals) {
  // The extended accumulation must round to the same double as the literal.
  const struct {
    const char *text;
    double value;
  } cases[] = {{"0.1", 0.1}, {"3.14159", 3.14159}, {"123.456e-2", 1.23456},
               {"1.7976931348623157e308", 1.7976931348623157e308}, {"5e-324", 5e-324}};
  for (const auto &c : cases) {
    double d = 0;
    kavrel3AtoF(c.text, &d);
    // The comparison is exact, unlike EXPECT_DOUBLE_EQ in the table test. The last two cases are
    // the largest finite double and the smallest subnormal one.
    EXPECT_EQ(d, c.value) << c.text;
  }
}

TEST(NumericText, FitsIn64Bits) {
  const struct {
    const char *text;
    // Stands for a minus sign held outside the text. With it 9223372036854775808 fits, as -2^63,
    // while "-9223372036854775808" is negated twice to +2^63 and does not.
    int negFlag;
    int fits;
  } cases[] = {
      {"9223372036854775807", 0, 1},  {"9223372036854775808", 0, 0},
      {"9223372036854775808", 1, 1},  {"-9223372036854775808", 0, 1},
      {"-9223372036854775808", 1, 0}, {"-9223372036854775807", 1, 1},
      {"00000000000000000000001", 0, 1}, {"12345678901234567890", 0, 0},
      {"123abc", 0, 1},               {"", 0, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kavrel3FitsIn64Bits(c.text, c.negFlag), c.fits) << c.text << " neg " << c.negFlag;
  }
}

TEST(NumericText, GetInt32) {
  const struct {
    const char *text;
    int ok;
    int value;
  } cases[] = {
      {"2147483647", 1, 2147483647},
      {"2147483648", 0, -1},
      {"-2147483648", 1, std::numeric_limits<int>::min()},
      {"-2147483649", 0, -1},
      {"12345678901", 0, -1},
      {"000000000000042", 1, 42},
      {"+17xyz", 1, 17},
      {"", 1, 0},
      {"abc", 1, 0},
      {"9999999999", 0, -1},
  };
  for (const auto &c : cases) {
    // Rows that fail expect -1 back, so an out-of-range text must leave the output untouched. Text
    // without digits succeeds with 0. Range has to be checked before narrowing: 9999999999 cut to
    // 32 bits is 1410065407, which looks valid.
    int v = -1;
    EXPECT_EQ(kavrel3GetInt32(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// ---- Quotes and comparison ------------------------------------------------

TEST(Dequote, Table) {
  // A doubled closing quote yields one, so four in a row yield two. The first single closing quote
  // ends the text and drops what follows, as in 'ab'cd, while an unclosed quote keeps everything
  // after it. Other quote characters inside are ordinary text.
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"'It''s'", "It's"},   {"\"a\"\"b\"", "a\"b"}, {"[x y]", "x y"},
      {"`q`", "q"},          {"abc", "abc"},         {"''", ""},
      {"'a''''b'", "a''b"},  {"[a]]b]", "a]b"},      {"`a``b`", "a`b"},
      {"'ab'cd", "ab"},      {"'open", "open"},      {"", ""},
      {"\"x'y\"", "x'y"},
  };
  for (const auto &c : cases) {
    // Dequoting rewrites its argument in place, so it needs a writable copy. buf keeps its old
    // size afterwards, which is why the result is compared as a C string.
    std::string buf = c.in;
    kavrel3Dequote(buf.data());
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
  // Passes if the call simply returns: null is a permitted argument.
  kavrel3Dequote(nullptr);
}

TEST(CaseFolding, OnlyAsciiLettersFold) {
  for (int c = 0; c < 256; c++) {
    int want = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    EXPECT_EQ(kavrel3UpperToLower[c], want) << c;
  }
  EXPECT_EQ(kavrel3StrICmp("ABC", "abc"), 0);
  EXPECT_EQ(kavrel3StrICmp("kavrel_Master", "KAVREL_MASTER"), 0);
  EXPECT_LT(kavrel3StrICmp("abc", "abd"), 0);
  EXPECT_GT(kavrel3StrICmp("abcd", "ABC"), 0);
  EXPECT_LT(kavrel3StrICmp("ab", "ABC"), 0);
  EXPECT_NE(kavrel3StrICmp("\xc3\x89", "\xc3\xa9"), 0); // É and é differ
  // These two are 32 apart, just like a letter's two cases, but must not fold. The result is the
  // byte difference, 91 - 123 = -32.
  EXPECT_EQ(kavrel3StrICmp("[", "{"), '[' - '{');
  EXPECT_EQ(kavrel3StrNICmp("SELECTx", "selecty", 6), 0);
  EXPECT_NE(kavrel3StrNICmp("SELECTx", "selecty", 7), 0);
  EXPECT_EQ(kavrel3StrNICmp("abc", "xyz", 0), 0);
  // The limit exceeds both strings, so the comparison has to end at the shorter one's terminator.
  EXPECT_LT(kavrel3StrNICmp("ab", "abc", 5), 0);
}

// ---- Hexadecimal blobs ----------------------------------------------------

TEST(HexToBlob, PairsDigitsAndTerminates) {
  // An odd final digit is dropped: "414" has n / 2 = 1 and gives only 0x41. Empty input still
  // yields a block, holding just the terminator.
  const struct {
    const char *hex;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"", {}},
      {"414", {0x41}},
      {"0aFf", {0x0a, 0xff}},
      {"DEADbeef", {0xde, 0xad, 0xbe, 0xef}},
      {"00", {0x00}},
  };
  for (const auto &c : cases) {
    int n = static_cast<int>(std::strlen(c.hex));
    auto *blob = static_cast<unsigned char *>(kavrel3HexToBlob(nullptr, c.hex, n));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(blob, blob + n / 2), c.bytes) << c.hex;
    EXPECT_EQ(blob[n / 2], 0);
    // The block is exactly the bytes plus one terminator; eight digits need 4 + 1 = 5. The caller
    // owns it and frees it with kavrel3_free.
    EXPECT_EQ(kavrel3MallocSize(blob), n / 2 + 1);
    kavrel3_free(blob);
  }
}

TEST(HexToBlob, AllocationFailureGivesNone) {
  OomReport r = kavrelRunWithOom([] {
    void *blob = kavrel3HexToBlob(nullptr, "4142", 4);
    if (!blob) return KAVREL_NOMEM;
    // Three bytes are compared so that the zero after "AB" is covered as well.
    EXPECT_EQ(0, std::memcmp(blob, "AB", 3));
    kavrel3_free(blob);
    return KAVREL_OK;
  });
  // Without this the test could pass on successful runs alone.
  EXPECT_GT(r.nomemRuns, 0);
}

} // namespace
