// Value cells: affinity and conversions, encodings, ownership of bytes,
// copies, comparison and collations, the public accessors, and clean failure
// when memory runs out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "main/conn.h"
#include "tests/support/oom_harness.h"
#include "util/util.h"
#include "vdbe/value.h"
#include "vdbe/value_testutil.h"
#include "vdbe/vdbe_int.h"

namespace {

using valuetest::Cell;
using valuetest::hexOf;

// The smallest i64. The tests also expect it when a real outside the integer range is read as an
// integer, whichever side it lies on, so 1e19 and -1e19 both read as this value.
constexpr i64 kMinInt = std::numeric_limits<i64>::min();

// A connection record carrying only what value cells read: the allocator's
// out-of-memory flag and the length limit.
struct FakeConnection {
  // Built directly and never opened, so the fixture must set any field the value code depends on.
  // The pointer frees the plain record when the fixture goes out of scope.
  std::unique_ptr<kavrel3> db{new kavrel3{}};
  FakeConnection() { db->limits[KAVREL_LIMIT_LENGTH] = 1000000000; }
};

// A cell released at the end of the scope.
std::string textOf(const Mem &m) { return std::string(m.bytes, static_cast<size_t>(m.length)); }

// The length -1 makes the setter look for the terminator, so text with zero bytes inside must go
// through kavrel3VdbeMemSetStr with an explicit length. The cell takes its own copy, so z need not
// outlive the call.
void setText(Mem *m, const char *z) { kavrel3VdbeMemSetStr(m, z, -1, KAVREL_UTF8, KAVREL_TRANSIENT); }

// ---- Affinity ---------------------------------------------------------------

enum class In { Text, Int, Real, Blob, Null };

// One row of the conversion table: an input value, the affinity letter applied to it, and the
// state the cell must end in. Fields that don't apply to a row are 0 or null.
struct AffinityCase {
  In kind;
  const char *text; // for Text and Blob
  // Int rows are stored here as a double and cast back in makeInput, so keep them within 2^53 in
  // size, where each integer is exact.
  double number;    // for Int and Real
  char affinity;
  // Compared for equality after masking, not tested bit by bit, so an extra type bit fails the
  // row. \"12\" must be integer alone, while \"12.0\" must be real and integer together.
  int wantTypeBits;
  i64 wantInt;          // checked when VAL_INT is expected
  double wantReal;      // checked when VAL_REAL is expected
  // Must not be null in a row that expects text or blob, because it is compared with a
  // std::string.
  const char *wantText; // checked when VAL_TEXT or VAL_BLOB is expected
};

// A real gains the integer bit when its value is integral: \"1e3\" parses as 1000.0 and also
// carries 1000. The two long rows sit at the edge of the i64 range: 9223372036854775807 still
// fits, while 9223372036854775808 is one too large and becomes a real without the integer bit.
const AffinityCase kAffinityCases[] = {
    // Numeric affinity turns whole numeric texts into numbers.
    {In::Text, "12", 0, 'c', VAL_INT, 12, 0, nullptr},
    {In::Text, "12.0", 0, 'c', VAL_REAL | VAL_INT, 12, 12.0, nullptr},
    {In::Text, "1e3", 0, 'c', VAL_REAL | VAL_INT, 1000, 1000.0, nullptr},
    {In::Text, "1e5", 0, 'c', VAL_REAL | VAL_INT, 100000, 100000.0, nullptr},
    {In::Text, "-12", 0, 'c', VAL_INT, -12, 0, nullptr},
    {In::Text, "+7", 0, 'c', VAL_INT, 7, 0, nullptr},
    {In::Text, "2.5", 0, 'c', VAL_REAL, 0, 2.5, nullptr},
    {In::Text, "-0", 0, 'c', VAL_INT, 0, 0, nullptr},
    {In::Text, "0", 0, 'c', VAL_INT, 0, 0, nullptr},
    {In::Text, "-000", 0, 'c', VAL_INT, 0, 0, nullptr},
    {In::Text, "9223372036854775807", 0, 'c', VAL_INT, std::numeric_limits<i64>::max(), 0, nullptr},
    {In::Text, "-9223372036854775808", 0, 'c', VAL_INT, kMinInt, 0, nullptr},
    {In::Text, "9223372036854775808", 0, 'c', VAL_REAL, 0, 9223372036854775808.0, nullptr},
    // Anything that is not wholly a number stays text.
    {In::Text, " 12", 0, 'c', VAL_TEXT, 0, 0, " 12"},
    {In::Text, "  12  ", 0, 'c', VAL_TEXT, 0, 0, "  12  "},
    {In::Text, "12abc", 0, 'c', VAL_TEXT, 0, 0, "12abc"},
    {In::Text, ".5", 0, 'c', VAL_TEXT, 0, 0, ".5"},
    {In::Text, "5.", 0, 'c', VAL_TEXT, 0, 0, "5."},
    {In::Text, "0x10", 0, 'c', VAL_TEXT, 0, 0, "0x10"},
    {In::Text, "", 0, 'c', VAL_TEXT, 0, 0, ""},
    // Integer and real affinity behave as numeric.
    {In::Text, "12", 0, 'd', VAL_INT, 12, 0, nullptr},
    {In::Text, "3.0", 0, 'e', VAL_REAL | VAL_INT, 3, 3.0, nullptr},
    // Blobs and NULL are never converted; numbers stay numbers.
    {In::Blob, "12", 0, 'c', VAL_BLOB, 0, 0, "12"},
    {In::Null, nullptr, 0, 'c', VAL_NULL, 0, 0, nullptr},
    {In::Int, nullptr, 5, 'c', VAL_INT, 5, 0, nullptr},
    {In::Real, nullptr, 4.0, 'c', VAL_REAL | VAL_INT, 4, 4.0, nullptr},
    {In::Real, nullptr, 4.5, 'c', VAL_REAL, 0, 4.5, nullptr},
    // Text affinity renders numbers and drops the number bits.
    {In::Int, nullptr, 5, 'a', VAL_TEXT, 0, 0, "5"},
    {In::Int, nullptr, -42, 'a', VAL_TEXT, 0, 0, "-42"},
    {In::Real, nullptr, 1.5, 'a', VAL_TEXT, 0, 0, "1.5"},
    {In::Real, nullptr, 2.0, 'a', VAL_TEXT, 0, 0, "2.0"},
    {In::Text, "12", 0, 'a', VAL_TEXT, 0, 0, "12"},
    {In::Blob, "12", 0, 'a', VAL_BLOB, 0, 0, "12"},
    {In::Null, nullptr, 0, 'a', VAL_NULL, 0, 0, nullptr},
    // No affinity: nothing happens.
    {In::Text, "12", 0, 'b', VAL_TEXT, 0, 0, "12"},
    {In::Int, nullptr, 5, 'b', VAL_INT, 5, 0, nullptr},
};

// Builds the input through the same setters that real callers use, so each cell begins with
// consistent flags.
void makeInput(Mem *m, const AffinityCase &c) {
  switch (c.kind) {
    case In::Text: setText(m, c.text); break;
    case In::Blob:
      // Encoding 0 is what makes this a blob instead of text. The length is passed explicitly,
      // since a blob has no terminator to search for.
      kavrel3VdbeMemSetStr(m, c.text, static_cast<int>(std::strlen(c.text)), 0, KAVREL_TRANSIENT);
      break;
    case In::Int: kavrel3VdbeMemSetInt64(m, static_cast<i64>(c.number)); break;
    case In::Real: kavrel3VdbeMemSetDouble(m, c.number); break;
    case In::Null: kavrel3VdbeMemSetNull(m); break;
  }
}

TEST(ValueAffinity, TableOfConversions) {
  for (const auto &c : kAffinityCases) {
    // Int, Real and Null rows have a null text, which can't be streamed as a C string, so the
    // trace prints an empty one.
    SCOPED_TRACE(testing::Message() << "input '" << (c.text ? c.text : "") << "' number " << c.number
                                    << " affinity " << c.affinity);
    Cell m;
    makeInput(m.get(), c);
    kavrel3ValueApplyAffinity(m.get(), c.affinity, KAVREL_UTF8);
    // The mask removes the storage and termination bits, which depend on how the bytes are held
    // and not on the conversion.
    EXPECT_EQ(m->flags & VAL_TYPE_MASK, c.wantTypeBits);
    if (c.wantTypeBits & VAL_INT) { EXPECT_EQ(m->intValue, c.wantInt); }
    if (c.wantTypeBits & VAL_REAL) { EXPECT_EQ(m->realValue, c.wantReal); }
    if (c.wantTypeBits & (VAL_TEXT | VAL_BLOB)) { EXPECT_EQ(textOf(m.m), c.wantText); }
  }
}

TEST(ValueAffinity, NumericAffinityWorksOnUtf16Text) {
  Cell m;
  const char le[] = {'-', 0, '7', 0, 0, 0};
  // Four bytes cover the two code units of \"-7\"; the last two zeros in the array are a
  // terminator outside the length. The parse has to work on characters, since at byte level a zero
  // follows the minus sign.
  kavrel3VdbeMemSetStr(m.get(), le, 4, KAVREL_UTF16LE, KAVREL_STATIC);
  kavrel3ValueApplyAffinity(m.get(), 'c', KAVREL_UTF16LE);
  EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_INT);
  EXPECT_EQ(m->intValue, -7);
}

TEST(ValueAffinity, TextAffinityRendersInTheRequestedEncoding) {
  Cell m;
  kavrel3VdbeMemSetInt64(m.get(), 12);
  kavrel3ValueApplyAffinity(m.get(), 'a', KAVREL_UTF16BE);
  EXPECT_EQ(m->encoding, KAVREL_UTF16BE);
  // Big-endian puts the high byte first, so '1' (0x31) becomes 00 31 and '2' becomes 00 32.
  EXPECT_EQ(hexOf(m->bytes, m->length), "00 31 00 32");
}

// This narrower conversion differs from kavrel3ValueApplyAffinity, for which the table above
// expects \"3.0\" to end up both real and integer. Swapping one for the other would change the
// result type of arithmetic.
TEST(ValueAffinity, PlainNumericAffinityLeavesIntegralRealsReal) {
  // Arithmetic relies on '3.0' staying a real: 3.0 + 1 is 4.0, not 4.
  Cell m;
  setText(m.get(), "3.0");
  kavrel3VdbeApplyNumericAffinity(m.get());
  EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_REAL);
}

TEST(ValueAffinity, StoredTypeReportsIntegerBeforeText) {
  Cell m;
  kavrel3VdbeMemSetInt64(m.get(), 7);
  // Rendering adds text beside the integer without removing it, so the cell now has two type bits
  // and the reported type has to choose between them.
  ASSERT_EQ(kavrel3VdbeMemStringify(m.get(), KAVREL_UTF8), KAVREL_OK);
  EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_INT | VAL_TEXT);
  storeTypeInfo(m.get());
  EXPECT_EQ(m->type, KAVREL_INTEGER);
  // Leaves text as the only type bit. The type field is derived from the flags, so storeTypeInfo
  // has to run again after they change.
  setTypeFlag(m.get(), VAL_TEXT);
  storeTypeInfo(m.get());
  EXPECT_EQ(m->type, KAVREL_TEXT);
}

// ---- Reading values as numbers -----------------------------------------------

TEST(ValueConversion, ReadingTextAndBlobsAsNumbers) {
  struct Case {
    const char *text;
    bool blob;
    i64 wantInt;
    double wantReal;
  };
  // The two readings are separate parses that take the longest usable prefix. For \"1e5\" the
  // integer parse stops at the 'e' and gives 1, while the real parse uses the exponent and gives
  // 100000. Spaces are skipped here, although affinity leaves \"  12  \" as text, and \"0x10\"
  // stops at the 'x' and gives 0.
  const Case cases[] = {
      {"12abc", false, 12, 12.0},      {"  12  ", false, 12, 12.0}, {"1e5", false, 1, 100000.0},
      {"-0", false, 0, -0.0},          {"0x10", false, 0, 0.0},     {"abc", false, 0, 0.0},
      {"", false, 0, 0.0},             {"42", true, 42, 42.0},      {"-3.75", false, -3, -3.75},
      {"9223372036854775807", false, std::numeric_limits<i64>::max(), 9223372036854775807.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Cell m;
    // The bytes are static and the number is read twice, so the text check below also shows that
    // neither read rewrote the cell.
    kavrel3VdbeMemSetStr(m.get(), c.text, static_cast<int>(std::strlen(c.text)), c.blob ? 0 : KAVREL_UTF8,
                         KAVREL_STATIC);
    EXPECT_EQ(kavrel3VdbeIntValue(m.get()), c.wantInt);
    EXPECT_EQ(kavrel3VdbeRealValue(m.get()), c.wantReal);
    // Reading does not change the value's text.
    EXPECT_EQ(textOf(m.m), c.text);
  }
}

TEST(ValueConversion, RealsTruncateTowardZeroAndSaturateLow) {
  struct Case {
    double r;
    i64 want;
  };
  // 2^63 is the first real too large for an i64 and yields kMinInt, and -2^63 is exactly kMinInt.
  // 9223372036854774784 is 2^63 - 1024, the largest double below the limit, so it must convert
  // exactly.
  const Case cases[] = {
      {2.9, 2},           {-2.9, -2},          {1e19, kMinInt},   {-1e19, kMinInt},
      {9223372036854775808.0, kMinInt},        {-9223372036854775808.0, kMinInt},
      {9223372036854774784.0, 9223372036854774784LL}, {0.0, 0},   {-0.5, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.r);
    Cell m;
    kavrel3VdbeMemSetDouble(m.get(), c.r);
    EXPECT_EQ(kavrel3VdbeIntValue(m.get()), c.want);
  }
}

TEST(ValueConversion, NaNNeverEntersACell) {
  Cell m;
  // The cell holds an integer first, so the NULL seen afterwards must come from storing the NaN
  // and not from the cell's initial state.
  kavrel3VdbeMemSetInt64(m.get(), 3);
  kavrel3VdbeMemSetDouble(m.get(), std::nan(""));
  EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_NULL);
  EXPECT_EQ(m->type, KAVREL_NULL);
}

TEST(ValueConversion, IntegerRealifyNumerify) {
  Cell m;
  setText(m.get(), "12abc");
  // Unlike a plain read, this rewrites the cell: the text bit goes and only the integer found in
  // the prefix remains.
  kavrel3VdbeMemIntegerify(m.get());
  EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_INT);
  EXPECT_EQ(m->intValue, 12);

  setText(m.get(), "2.5x");
  kavrel3VdbeMemRealify(m.get());
  EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_REAL);
  EXPECT_EQ(m->realValue, 2.5);

  struct Case {
    const char *text;
    int wantType;
    i64 wantInt;
    double wantReal;
  };
  // Each result has exactly one type. \"12.0\" becomes integer only, where numeric affinity would
  // keep the real bit as well, and text with no number in it becomes integer 0. 9007199254740993
  // is 2^53 + 1, which a double would round to 9007199254740992.
  const Case cases[] = {
      {"12", VAL_INT, 12, 0},
      {"12.5", VAL_REAL, 0, 12.5},
      {"12.0", VAL_INT, 12, 0},
      // The exponent is honoured: the integer parse alone would read 1.
      {"1e3", VAL_INT, 1000, 0},
      // Beyond 2^53 the integer parse keeps the digits the real would round.
      {"9007199254740993", VAL_INT, 9007199254740993LL, 0},
      {"  12  ", VAL_INT, 12, 0},
      {"abc", VAL_INT, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The cell is reused across cases, so setting the text must also clear the numeric type left
    // by the case before.
    setText(m.get(), c.text);
    kavrel3VdbeMemNumerify(m.get());
    EXPECT_EQ(m->flags & VAL_TYPE_MASK, c.wantType);
    if (c.wantType == VAL_INT) { EXPECT_EQ(m->intValue, c.wantInt); }
    else { EXPECT_EQ(m->realValue, c.wantReal); }
  }
}

TEST(ValueConversion, IntegerAffinityOnlyForExactIntegers) {
  Cell m;
  // 1e19 is above the i64 maximum of about 9.22e18, so no integer equals it and the cell must stay
  // a pure real.
  kavrel3VdbeMemSetDouble(m.get(), 1e19);
  kavrel3VdbeIntegerAffinity(m.get());
  EXPECT_FALSE(m->flags & VAL_INT);
  // -2^63 is the hard case: its integer form is kMinInt, the same value an out-of-range real reads
  // as. It must still be accepted, because here the conversion is exact.
  kavrel3VdbeMemSetDouble(m.get(), -9223372036854775808.0);
  kavrel3VdbeIntegerAffinity(m.get());
  EXPECT_TRUE(m->flags & VAL_INT);
  EXPECT_EQ(m->intValue, kMinInt);
}

TEST(ValueConversion, StringifyFormats) {
  struct Case {
    bool isInt;
    double value;
    const char *want;
  };
  // An integral real keeps its \".0\", so \"2.0\" can be told from the integer 2 when the text is
  // read back.
  const Case cases[] = {
      {true, 0, "0"},        {true, -3, "-3"},  {false, 0.5, "0.5"},
      {false, 2.0, "2.0"},   {false, -0.25, "-0.25"},
      {false, 0.1, "0.1"},   {false, 123456789012345.0, "123456789012345.0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    Cell m;
    if (c.isInt) kavrel3VdbeMemSetInt64(m.get(), static_cast<i64>(c.value));
    else kavrel3VdbeMemSetDouble(m.get(), c.value);
    ASSERT_EQ(kavrel3VdbeMemStringify(m.get(), KAVREL_UTF8), KAVREL_OK);
    EXPECT_EQ(textOf(m.m), c.want);
    EXPECT_TRUE(m->flags & VAL_TERMINATED);
    // The terminator lies just past the counted bytes, so the buffer holds at least length + 1
    // bytes.
    EXPECT_EQ(m->bytes[m->length], 0);
    // The number stays beside its text.
    EXPECT_TRUE(m->flags & (c.isInt ? VAL_INT : VAL_REAL));
  }
  Cell m;
  // The magnitude of this value, 9223372036854775808, doesn't fit in an i64, so rendering can't
  // simply negate the number and print its digits.
  kavrel3VdbeMemSetInt64(m.get(), kMinInt);
  ASSERT_EQ(kavrel3VdbeMemStringify(m.get(), KAVREL_UTF8), KAVREL_OK);
  EXPECT_EQ(textOf(m.m), "-9223372036854775808");
}

// ---- Encodings ------------------------------------------------------------------

TEST(ValueEncoding, RoundTripThroughEveryEncoding) {
  // e-acute, euro sign, and a character beyond the basic plane.
  const char utf8[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  Cell m;
  // The four characters take 1, 2, 3 and 4 bytes in UTF-8, ten in all, so each sequence length is
  // exercised.
  setText(m.get(), utf8);
  ASSERT_EQ(kavrel3VdbeChangeEncoding(m.get(), KAVREL_UTF16LE), KAVREL_OK);
  EXPECT_EQ(m->encoding, KAVREL_UTF16LE);
  // The last character, U+1F600, needs a surrogate pair. Subtracting 0x10000 leaves 0xF600, whose
  // upper ten bits give D83D and lower ten bits give DE00; each unit is then stored low byte
  // first.
  EXPECT_EQ(hexOf(m->bytes, m->length), "61 00 E9 00 AC 20 3D D8 00 DE");
  // UTF-16 text needs two zero bytes after its counted length, since a single one could be half of
  // a character.
  EXPECT_EQ(m->bytes[m->length], 0);
  EXPECT_EQ(m->bytes[m->length + 1], 0);
  // Changing byte order swaps the bytes inside each unit but keeps the units in sequence, so the
  // high surrogate D83D still comes before DE00.
  ASSERT_EQ(kavrel3VdbeChangeEncoding(m.get(), KAVREL_UTF16BE), KAVREL_OK);
  EXPECT_EQ(hexOf(m->bytes, m->length), "00 61 00 E9 20 AC D8 3D DE 00");
  ASSERT_EQ(kavrel3VdbeChangeEncoding(m.get(), KAVREL_UTF8), KAVREL_OK);
  EXPECT_EQ(textOf(m.m), utf8);
  EXPECT_TRUE(m->flags & VAL_TERMINATED);
}

TEST(ValueEncoding, OddByteCountsAreNotOverread) {
  // Five bytes of UTF-16LE: the odd last byte is not a code unit.
  auto *odd = static_cast<char *>(kavrel3_malloc(5));
  // The heap block is exactly five bytes long, with no terminator after it, so a read of a sixth
  // byte would leave the allocation.
  std::memcpy(odd, "A\0B\0C", 5);
  Cell m;
  kavrel3VdbeMemSetStr(m.get(), odd, 5, KAVREL_UTF16LE, KAVREL_STATIC);
  ASSERT_EQ(kavrel3VdbeChangeEncoding(m.get(), KAVREL_UTF8), KAVREL_OK);
  EXPECT_EQ(textOf(m.m), "AB");

  kavrel3VdbeMemSetStr(m.get(), odd, 5, KAVREL_UTF16LE, KAVREL_STATIC);
  // Unlike the translation to UTF-8, which drops the odd byte, a byte swap keeps it: the two whole
  // units are swapped and 43 stays at the end.
  ASSERT_EQ(kavrel3VdbeChangeEncoding(m.get(), KAVREL_UTF16BE), KAVREL_OK);
  EXPECT_EQ(hexOf(m->bytes, m->length), "00 41 00 42 43");
  // The static source was copied before the swap, never written.
  EXPECT_EQ(hexOf(odd, 5), "41 00 42 00 43");
  // The static cell never owned this block, so the test frees it, after first making sure that the
  // cell no longer refers to it.
  kavrel3VdbeMemSetNull(m.get());
  kavrel3_free(odd);
}

TEST(ValueEncoding, ByteOrderMarks) {
  struct Case {
    const char *bytes;
    int n;
    u8 declared;
    u8 wantEncoding;
    const char *wantHex;
  };
  // A leading mark is removed and overrides the declared encoding, so FE FF turns a little-endian
  // declaration into big-endian. A mark alone leaves empty text, and a single FF is too short to
  // be a mark and stays. The literals are split because 'A' would otherwise be read as part of the
  // hex escape.
  const Case cases[] = {
      {"\xFF\xFE" "A\0", 4, KAVREL_UTF16LE, KAVREL_UTF16LE, "41 00"},
      {"\xFE\xFF\0A", 4, KAVREL_UTF16LE, KAVREL_UTF16BE, "00 41"},
      {"\xFF\xFE" "A\0", 4, KAVREL_UTF16BE, KAVREL_UTF16LE, "41 00"},
      {"A\0", 2, KAVREL_UTF16LE, KAVREL_UTF16LE, "41 00"},
      {"\xFF\xFE", 2, KAVREL_UTF16LE, KAVREL_UTF16LE, ""},
      {"\xFF", 1, KAVREL_UTF16LE, KAVREL_UTF16LE, "FF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.wantHex);
    Cell m;
    ASSERT_EQ(kavrel3VdbeMemSetStr(m.get(), c.bytes, c.n, c.declared, KAVREL_STATIC), KAVREL_OK);
    EXPECT_EQ(m->encoding, c.wantEncoding);
    EXPECT_EQ(hexOf(m->bytes, m->length), c.wantHex);
  }
}

TEST(ValueEncoding, Utf16LengthUpToTheZeroUnit) {
  // "A" then U+0100 (its low byte is zero), then the terminator.
  const char z[] = {'A', 0, 0, 1, 0, 0};
  Cell m;
  // The scan must step by whole units. Bytes 1 and 2 are both zero, but they belong to different
  // characters; the first zero unit starts at offset 4, which is the expected length.
  kavrel3VdbeMemSetStr(m.get(), z, -1, KAVREL_UTF16LE, KAVREL_STATIC);
  EXPECT_EQ(m->length, 4);
  EXPECT_TRUE(m->flags & VAL_TERMINATED);
}

TEST(ValueEncoding, AlignedTextMovesOffOddAddresses) {
  // The array itself starts at an even address, which guarantees that area + 1 is odd.
  alignas(2) char area[8] = {'x', 'A', 0, 'B', 0, 0, 0, 0};
  Cell m;
  kavrel3VdbeMemSetStr(m.get(), area + 1, 4, KAVREL_UTF16LE, KAVREL_STATIC);
  // The alignment request is a flag combined with the encoding. The encoding already matches, so
  // only the odd address can force the bytes to move.
  const void *t = kavrel3ValueText(m.get(), KAVREL_UTF16LE | KAVREL_UTF16_ALIGNED);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t) & 1, 0u);
  EXPECT_EQ(hexOf(t, 4), "41 00 42 00");
}

// ---- Ownership of bytes ----------------------------------------------------------

int gDestructorCalls = 0;
// Must release with kavrel3_free, because heapText allocates through the library. The counter is
// global, so each test resets it before handing out bytes.
void countingFree(void *p) {
  gDestructorCalls++;
  kavrel3_free(p);
}

// The caller owns the result. The tests give it to a cell together with countingFree, which passes
// that ownership on.
char *heapText(const char *z) { return kavrel3StrDup(z); }

TEST(ValueOwnership, DestructorRunsOnceWhateverReplacesTheBytes) {
  struct Step {
    const char *what;
    void (*replace)(Mem *);
  };
  // The last two steps keep the text but move it into the cell's own buffer, so the original bytes
  // must be given back there too. The lambdas capture nothing, which lets them convert to plain
  // function pointers.
  const Step steps[] = {
      {"release", [](Mem *m) { kavrel3VdbeMemRelease(m); }},
      {"integer", [](Mem *m) { kavrel3VdbeMemSetInt64(m, 1); }},
      {"real", [](Mem *m) { kavrel3VdbeMemSetDouble(m, 1.5); }},
      {"zero blob", [](Mem *m) { kavrel3VdbeMemSetZeroBlob(m, 3); }},
      {"new text", [](Mem *m) { setText(m, "other"); }},
      {"static text", [](Mem *m) { kavrel3VdbeMemSetStr(m, "s", 1, KAVREL_UTF8, KAVREL_STATIC); }},
      {"make writeable", [](Mem *m) { kavrel3VdbeMemMakeWriteable(m); }},
      {"translate", [](Mem *m) { kavrel3VdbeChangeEncoding(m, KAVREL_UTF16BE); }},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    gDestructorCalls = 0;
    Cell m;
    // From here the cell owns the duplicate and must call countingFree on it exactly once.
    ASSERT_EQ(kavrel3VdbeMemSetStr(m.get(), heapText("hello"), 5, KAVREL_UTF8, countingFree), KAVREL_OK);
    EXPECT_TRUE(m->flags & VAL_DYNAMIC);
    EXPECT_EQ(gDestructorCalls, 0);
    s.replace(m.get());
    EXPECT_EQ(gDestructorCalls, 1);
    // A further release must find nothing left to destroy, even when the step itself was already a
    // release.
    kavrel3VdbeMemRelease(m.get());
    EXPECT_EQ(gDestructorCalls, 1);
  }
}

TEST(ValueOwnership, TransientIsCopiedStaticIsShared) {
  char source[] = "abc";
  Cell copy;
  kavrel3VdbeMemSetStr(copy.get(), source, -1, KAVREL_UTF8, KAVREL_TRANSIENT);
  Cell shared;
  kavrel3VdbeMemSetStr(shared.get(), source, -1, KAVREL_UTF8, KAVREL_STATIC);
  EXPECT_EQ(copy->bytes, copy->ownedBuffer);
  EXPECT_EQ(shared->bytes, source);
  EXPECT_TRUE(shared->flags & VAL_STATIC);
  EXPECT_TRUE(copy->flags & VAL_TERMINATED);
  // Changing the source afterwards shows who shares it: the transient cell keeps \"abc\", while
  // the static one sees \"Xbc\".
  source[0] = 'X';
  EXPECT_EQ(textOf(copy.m), "abc");
  EXPECT_EQ(textOf(shared.m), "Xbc");
  // Making it writeable takes a private copy.
  ASSERT_EQ(kavrel3VdbeMemMakeWriteable(shared.get()), KAVREL_OK);
  EXPECT_EQ(shared->bytes, shared->ownedBuffer);
  EXPECT_FALSE(shared->flags & VAL_STATIC);
  source[0] = 'Y';
  EXPECT_EQ(textOf(shared.m), "Xbc");
}

TEST(ValueOwnership, BufferSurvivesNumbersAndGrowsAtLeast32) {
  Cell m;
  setText(m.get(), "x");
  char *buffer = m->ownedBuffer;
  ASSERT_NE(buffer, nullptr);
  // One character and its terminator need only two bytes; the larger minimum lets later short
  // texts fit without another allocation.
  EXPECT_GE(kavrel3MallocSize(buffer), 32);
  // Numbers and NULL leave the buffer attached, so a non-null ownedBuffer says nothing about the
  // current type. \"reuse\" then fits in the same block, and the pointer stays the same.
  kavrel3VdbeMemSetInt64(m.get(), 99);
  kavrel3VdbeMemSetNull(m.get());
  EXPECT_EQ(m->ownedBuffer, buffer);
  setText(m.get(), "reuse");
  EXPECT_EQ(m->ownedBuffer, buffer);
  EXPECT_EQ(textOf(m.m), "reuse");
}

TEST(ValueOwnership, ZeroBlobs) {
  Cell m;
  kavrel3VdbeMemSetZeroBlob(m.get(), 5);
  // The zeros are only counted, not stored: length covers the real bytes, here 0, and intValue
  // holds the number of zeros that follow. The public byte count adds the two.
  EXPECT_EQ(m->flags, VAL_BLOB | VAL_ZEROTAIL);
  EXPECT_EQ(m->type, KAVREL_BLOB);
  EXPECT_EQ(m->length, 0);
  EXPECT_EQ(m->intValue, 5);
  EXPECT_EQ(kavrel3_value_bytes(m.get()), 5);
  // Asking for the bytes forces the zeros to be written out, after which length carries the full
  // size and the tail flag is gone.
  const void *b = kavrel3_value_blob(m.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(hexOf(b, 5), "00 00 00 00 00");
  EXPECT_FALSE(m->flags & VAL_ZEROTAIL);
  EXPECT_EQ(m->length, 5);

  // A negative count is stored as 0, so expanding it gives an empty blob instead of a bad size.
  kavrel3VdbeMemSetZeroBlob(m.get(), -4);
  EXPECT_EQ(m->intValue, 0);
  ASSERT_EQ(kavrel3VdbeMemExpandBlob(m.get()), KAVREL_OK);
  EXPECT_EQ(m->length, 0);
}

TEST(ValueOwnership, TooBigFollowsTheConnectionLimit) {
  FakeConnection conn;
  conn.db->limits[KAVREL_LIMIT_LENGTH] = 10;
  Cell m(conn.db.get());
  // Ten bytes equal the limit and are still allowed; the eleventh makes the value too big.
  setText(m.get(), "0123456789");
  EXPECT_FALSE(kavrel3VdbeMemTooBig(m.get()));
  setText(m.get(), "0123456789A");
  EXPECT_TRUE(kavrel3VdbeMemTooBig(m.get()));
  // The pending zeros count toward the limit even though none are stored yet.
  kavrel3VdbeMemSetZeroBlob(m.get(), 11);
  EXPECT_TRUE(kavrel3VdbeMemTooBig(m.get()));
  // intValue is far above the limit here, but it is an ordinary number and not a count of zeros,
  // so it must not be measured.
  kavrel3VdbeMemSetInt64(m.get(), 12345678901234LL);
  EXPECT_FALSE(kavrel3VdbeMemTooBig(m.get()));
}

// ---- Copies ------------------------------------------------------------------------

TEST(ValueCopy, ShallowCopyStorage) {
  char stat[] = "static";
  // The target is declared last and so destroyed first, before the cell whose bytes it borrows.
  Cell owned, fromStatic, to;
  setText(owned.get(), "owned");
  kavrel3VdbeMemSetStr(fromStatic.get(), stat, 6, KAVREL_UTF8, KAVREL_STATIC);

  // The copy borrows the bytes and is marked ephemeral, so it is valid only while the owner keeps
  // them unchanged. Each cell keeps its own buffer, so nothing is freed twice.
  kavrel3VdbeMemShallowCopy(to.get(), owned.get(), VAL_EPHEMERAL);
  EXPECT_EQ(to->bytes, owned->bytes);
  EXPECT_EQ(to->flags & VAL_STORAGE_MASK, VAL_EPHEMERAL);
  EXPECT_NE(to->ownedBuffer, owned->ownedBuffer);

  // The requested ephemeral mark is ignored for static bytes, which don't depend on the source
  // cell.
  kavrel3VdbeMemShallowCopy(to.get(), fromStatic.get(), VAL_EPHEMERAL);
  EXPECT_EQ(to->flags & VAL_STORAGE_MASK, VAL_STATIC);
  EXPECT_EQ(textOf(to.m), "static");
}

TEST(ValueCopy, DeepCopyIsPrivateAndMoveHandsOverTheBuffer) {
  Cell a, b, c;
  setText(a.get(), "payload");
  ASSERT_EQ(kavrel3VdbeMemCopy(b.get(), a.get()), KAVREL_OK);
  EXPECT_NE(b->bytes, a->bytes);
  EXPECT_EQ(b->bytes, b->ownedBuffer);
  a->bytes[0] = 'P';
  EXPECT_EQ(textOf(b.m), "payload");

  char *buffer = b->ownedBuffer;
  // A move passes on the buffer pointer instead of copying. The source must end as NULL with no
  // buffer, or both cells would free the same block.
  kavrel3VdbeMemMove(c.get(), b.get());
  EXPECT_EQ(c->ownedBuffer, buffer);
  EXPECT_EQ(textOf(c.m), "payload");
  EXPECT_EQ(b->flags, VAL_NULL);
  EXPECT_EQ(b->ownedBuffer, nullptr);

  // Static bytes are shared by a deep copy.
  Cell s, t;
  kavrel3VdbeMemSetStr(s.get(), "lit", 3, KAVREL_UTF8, KAVREL_STATIC);
  ASSERT_EQ(kavrel3VdbeMemCopy(t.get(), s.get()), KAVREL_OK);
  EXPECT_EQ(t->bytes, s->bytes);
}

TEST(ValueCopy, DeepCopyOfDynamicBytesDoesNotCallTheirDestructor) {
  gDestructorCalls = 0;
  {
    Cell a, b;
    kavrel3VdbeMemSetStr(a.get(), heapText("dyn"), 3, KAVREL_UTF8, countingFree);
    ASSERT_EQ(kavrel3VdbeMemCopy(b.get(), a.get()), KAVREL_OK);
    // The copy has its own bytes, so releasing it must leave the destructor for the source cell,
    // which runs it at the end of this scope.
    kavrel3VdbeMemRelease(b.get());
    EXPECT_EQ(gDestructorCalls, 0);
  }
  EXPECT_EQ(gDestructorCalls, 1);
}

// ---- Comparison ------------------------------------------------------------------

CollSeq makeColl(u8 enc, int (*cmp)(void *, int, const void *, int, const void *), void *user = nullptr) {
  CollSeq c{};
  c.encoding = enc;
  c.compare = cmp;
  // This pointer is the only difference between the binary and rtrim collations built below, so it
  // is what makes binCollFunc ignore trailing spaces.
  c.userData = user;
  return c;
}

TEST(ValueCompare, TotalOrderAcrossTypes) {
  // Each cell is smaller than every later one, except where marked equal.
  auto make = [](Mem *m, int which) {
    // The expected order is NULL, then numbers, then text, then blobs. Integers and reals are
    // mixed by value, as in -1.5 < 1 < 1.5.
    switch (which) {
      case 0: kavrel3VdbeMemSetNull(m); break;
      case 1: kavrel3VdbeMemSetInt64(m, kMinInt); break;
      case 2: kavrel3VdbeMemSetDouble(m, -1.5); break;
      case 3: kavrel3VdbeMemSetInt64(m, 1); break;
      case 4: kavrel3VdbeMemSetDouble(m, 1.5); break;
      case 5: kavrel3VdbeMemSetInt64(m, 1000000); break;
      case 6: kavrel3VdbeMemSetStr(m, "", 0, KAVREL_UTF8, KAVREL_STATIC); break;
      case 7: kavrel3VdbeMemSetStr(m, "abc", 3, KAVREL_UTF8, KAVREL_STATIC); break;
      case 8: kavrel3VdbeMemSetStr(m, "abcd", 4, KAVREL_UTF8, KAVREL_STATIC); break;
      // This byte is smaller than any letter, yet the cell must sort after all text, so the type
      // decides before the contents do. The next blob, 0xff, sorts last only if bytes compare as
      // unsigned.
      case 9: kavrel3VdbeMemSetStr(m, "\x01", 1, 0, KAVREL_STATIC); break;
      case 10: kavrel3VdbeMemSetStr(m, "\xff", 1, 0, KAVREL_STATIC); break;
    }
  };
  // Must match the number of cases above, as an index beyond them would leave the cell unset.
  constexpr int kCount = 11;
  for (int i = 0; i < kCount; i++) {
    // Each pair is tried in both directions, which also checks that swapping the arguments
    // reverses the sign.
    for (int j = 0; j < kCount; j++) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      Cell a, b;
      make(a.get(), i);
      make(b.get(), j);
      int rc = kavrel3MemCompare(a.get(), b.get(), nullptr);
      if (i < j) { EXPECT_LT(rc, 0); }
      else if (i > j) { EXPECT_GT(rc, 0); }
      else { EXPECT_EQ(rc, 0); }
    }
  }
}

TEST(ValueCompare, NumbersCompareByValue) {
  Cell a, b;
  kavrel3VdbeMemSetInt64(a.get(), 1);
  kavrel3VdbeMemSetDouble(b.get(), 1.0);
  EXPECT_EQ(kavrel3MemCompare(a.get(), b.get(), nullptr), 0);
  // Large integers compare exactly, not through doubles.
  kavrel3VdbeMemSetInt64(a.get(), 9007199254740993LL);
  // 2^53 + 1 and 2^53 turn into the same double, so a comparison through reals would call them
  // equal.
  kavrel3VdbeMemSetInt64(b.get(), 9007199254740992LL);
  EXPECT_GT(kavrel3MemCompare(a.get(), b.get(), nullptr), 0);
  // A number that also has text is still a number.
  kavrel3VdbeMemSetInt64(a.get(), 5);
  // As text, \"5\" would sort after \"1\". The expected result is negative because the integer bit
  // takes precedence and numbers sort before text.
  kavrel3VdbeMemStringify(a.get(), KAVREL_UTF8);
  kavrel3VdbeMemSetStr(b.get(), "1", 1, KAVREL_UTF8, KAVREL_STATIC);
  EXPECT_LT(kavrel3MemCompare(a.get(), b.get(), nullptr), 0);
}

TEST(ValueCompare, ZeroTailComparesAsItsZeros) {
  Cell a, b;
  kavrel3VdbeMemSetZeroBlob(a.get(), 3);
  kavrel3VdbeMemSetStr(b.get(), "\0\0\0", 3, 0, KAVREL_STATIC);
  EXPECT_EQ(kavrel3MemCompare(a.get(), b.get(), nullptr), 0);
  // With equal leading bytes the shorter blob is smaller. Against 00 01 below, the second byte
  // decides instead, so the zero blob is smaller although it is longer.
  kavrel3VdbeMemSetStr(b.get(), "\0\0\0\0", 4, 0, KAVREL_STATIC);
  EXPECT_LT(kavrel3MemCompare(a.get(), b.get(), nullptr), 0);
  kavrel3VdbeMemSetStr(b.get(), "\0\1", 2, 0, KAVREL_STATIC);
  EXPECT_LT(kavrel3MemCompare(a.get(), b.get(), nullptr), 0);
  EXPECT_GT(kavrel3MemCompare(b.get(), a.get(), nullptr), 0);
}

TEST(ValueCompare, CollationsDecideTextOrder) {
  static int rtrimFlag = 1;
  CollSeq binary = makeColl(KAVREL_UTF8, binCollFunc);
  CollSeq rtrim = makeColl(KAVREL_UTF8, binCollFunc, &rtrimFlag);
  CollSeq nocase = makeColl(KAVREL_UTF8, nocaseCollatingFunc);
  struct Case {
    const char *a, *b;
    const CollSeq *coll;
    int sign;
  };
  // A null collation compares bytes, as binary does. With rtrim only trailing spaces are ignored,
  // so the 'x' in \"abc x\" keeps it greater than \"abc\". In the last case both texts begin with
  // C3 and then A9 > 89 gives a positive result.
  const Case cases[] = {
      {"abc", "abcd", nullptr, -1}, {"abc", "abcd", &binary, -1}, {"abc", "abc ", &binary, -1},
      {"ABC", "abc", &binary, -1},  {"abc", "abc  ", &rtrim, 0},  {"abc  ", "abc", &rtrim, 0},
      {"abc", "abcd", &rtrim, -1},  {"abc x", "abc", &rtrim, 1},  {"ABC", "abc", &nocase, 0},
      {"ab", "abc", &nocase, -1},   {"b", "A", &nocase, 1},       {"", "", &binary, 0},
      {"\xC3\xA9", "\xC3\x89", &nocase, 1}, // only ASCII folds
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.a << "' vs '" << c.b << "'");
    Cell a, b;
    kavrel3VdbeMemSetStr(a.get(), c.a, -1, KAVREL_UTF8, KAVREL_STATIC);
    kavrel3VdbeMemSetStr(b.get(), c.b, -1, KAVREL_UTF8, KAVREL_STATIC);
    int rc = kavrel3MemCompare(a.get(), b.get(), c.coll);
    // Only the sign of a comparison has meaning, so it is reduced to -1, 0 or 1 before checking.
    EXPECT_EQ((rc > 0) - (rc < 0), c.sign);
  }
}

// Compares UTF-16LE texts by their first code unit only, reversed, and
// records the encoding it was handed.
int gSeenLength = -1;
int reversedFirstUnit(void *, int n1, const void *z1, int n2, const void *z2) {
  // Lengths are in bytes, so a one-letter text arrives as 2 in UTF-16 and would arrive as 1 in
  // UTF-8.
  gSeenLength = n1;
  // In little-endian text byte 0 is the low half of the unit, which is enough to tell ASCII
  // letters apart. Text shorter than one unit counts as 0.
  unsigned u1 = n1 >= 2 ? static_cast<const unsigned char *>(z1)[0] : 0;
  unsigned u2 = n2 >= 2 ? static_cast<const unsigned char *>(z2)[0] : 0;
  return static_cast<int>(u2) - static_cast<int>(u1);
}

TEST(ValueCompare, CollationInAnotherEncodingConvertsAndRestores) {
  CollSeq utf16 = makeColl(KAVREL_UTF16LE, reversedFirstUnit);
  Cell a, b;
  kavrel3VdbeMemSetStr(a.get(), "a", 1, KAVREL_UTF8, KAVREL_STATIC);
  kavrel3VdbeMemSetStr(b.get(), "b", 1, KAVREL_UTF8, KAVREL_STATIC);
  // The reversed function returns 98 - 97 = 1 for \"a\" against \"b\", while byte order would give
  // a negative result, so a positive one proves the collation was used.
  EXPECT_GT(kavrel3MemCompare(a.get(), b.get(), &utf16), 0);
  EXPECT_EQ(gSeenLength, 2);
  EXPECT_EQ(a->encoding, KAVREL_UTF8);
  EXPECT_EQ(b->encoding, KAVREL_UTF8);
  EXPECT_EQ(textOf(a.m), "a");
  EXPECT_EQ(textOf(b.m), "b");
}

// ---- Aggregate contexts ------------------------------------------------------------

void finalSum(kavrel3_context *ctx) {
  Mem *agg = ctx->aggregate;
  i64 total = 0;
  // The context is raw bytes, so it is copied into an i64 instead of being read through a cast
  // pointer.
  std::memcpy(&total, agg->bytes, sizeof(total));
  kavrel3VdbeMemSetInt64(&ctx->result, total);
}
void finalFails(kavrel3_context *ctx) {
  // On failure the result text serves as the message and isError as the code that
  // kavrel3VdbeMemFinalize returns.
  kavrel3VdbeMemSetStr(&ctx->result, "bad", 3, KAVREL_UTF8, KAVREL_TRANSIENT);
  ctx->isError = KAVREL_ERROR;
}
int gFinalCalls = 0;
void finalCounting(kavrel3_context *ctx) { gFinalCalls++; }

// An accumulator holding an 8-byte context for def.
void makeAggregate(Mem *m, FunctionDef *def, i64 start) {
  // A failed assertion returns only from this helper, not from the test that called it.
  ASSERT_EQ(kavrel3VdbeMemGrow(m, 8, 0), KAVREL_OK);
  std::memcpy(m->bytes, &start, sizeof(start));
  // The cell counts as NULL while it accumulates. The aggregate flag and aggregateDef together let
  // a release find the finalizer to run, so both must be set.
  m->flags = VAL_AGGREGATE | VAL_NULL;
  m->aggregateDef = def;
}

TEST(ValueAggregate, FinalizeReplacesTheCellWithTheResult) {
  FunctionDef sum{};
  sum.finalFunc = finalSum;
  Cell m;
  makeAggregate(m.get(), &sum, 41);
  EXPECT_EQ(kavrel3VdbeMemFinalize(m.get(), &sum), KAVREL_OK);
  // The exact comparison shows that the aggregate flag is gone too; if it stayed, releasing the
  // cell would finalize it again.
  EXPECT_EQ(m->flags, VAL_INT);
  EXPECT_EQ(m->intValue, 41);

  FunctionDef bad{};
  bad.finalFunc = finalFails;
  makeAggregate(m.get(), &bad, 0);
  EXPECT_EQ(kavrel3VdbeMemFinalize(m.get(), &bad), KAVREL_ERROR);
  EXPECT_EQ(textOf(m.m), "bad");
}

TEST(ValueAggregate, ReleaseFinalizesExactlyOnce) {
  FunctionDef def{};
  def.finalFunc = finalCounting;
  gFinalCalls = 0;
  {
    Cell m;
    makeAggregate(m.get(), &def, 0);
    // Releasing an unfinished accumulator runs its finalizer. The end of the scope releases the
    // cell again, and the count must stay at 1.
    kavrel3VdbeMemRelease(m.get());
    EXPECT_EQ(gFinalCalls, 1);
  }
  EXPECT_EQ(gFinalCalls, 1);
}

// ---- Public accessors --------------------------------------------------------------

TEST(ValueApi, AccessorsConvertOnDemand) {
  Cell m;
  kavrel3VdbeMemSetInt64(m.get(), 1234);
  EXPECT_EQ(kavrel3_value_type(m.get()), KAVREL_INTEGER);
  EXPECT_STREQ(reinterpret_cast<const char *>(kavrel3_value_text(m.get())), "1234");
  EXPECT_EQ(kavrel3_value_bytes(m.get()), 4);
  // The four digits take two bytes each in UTF-16. The integer stays beside the text through these
  // conversions, so the numeric reads below still give 1234.
  EXPECT_EQ(kavrel3_value_bytes16(m.get()), 8);
  EXPECT_EQ(hexOf(kavrel3_value_text16be(m.get()), 8), "00 31 00 32 00 33 00 34");
  EXPECT_EQ(kavrel3_value_int(m.get()), 1234);
  EXPECT_EQ(kavrel3_value_double(m.get()), 1234.0);

  kavrel3VdbeMemSetInt64(m.get(), 0x100000005LL);
  EXPECT_EQ(kavrel3_value_int64(m.get()), 0x100000005LL);
  // The 32-bit accessor keeps only the low half: 0x100000005 loses its top bit and leaves 5.
  EXPECT_EQ(kavrel3_value_int(m.get()), 5);

  kavrel3VdbeMemSetNull(m.get());
  EXPECT_EQ(kavrel3_value_text(m.get()), nullptr);
  EXPECT_EQ(kavrel3_value_bytes(m.get()), 0);
  EXPECT_EQ(kavrel3_value_type(m.get()), KAVREL_NULL);

  // A null pointer is accepted and treated like a NULL value.
  EXPECT_EQ(kavrel3_value_text(nullptr), nullptr);
  EXPECT_EQ(kavrel3_value_type(nullptr), KAVREL_NULL);
}

TEST(ValueApi, BlobDropsTheTextType) {
  Cell m;
  setText(m.get(), "ab");
  // This changes the cell itself: the bytes stay the same, but the value is a blob from now on and
  // no longer text.
  const void *b = kavrel3_value_blob(m.get());
  EXPECT_EQ(hexOf(b, 2), "61 62");
  EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_BLOB);

  // A number has no bytes of its own, so it is rendered as text first and that text is returned.
  kavrel3VdbeMemSetDouble(m.get(), 0.5);
  EXPECT_STREQ(static_cast<const char *>(kavrel3_value_blob(m.get())), "0.5");
}

TEST(ValueApi, BlobReadAsTextLendsItsBytes) {
  Cell m;
  kavrel3VdbeMemSetStr(m.get(), "hi", 2, 0, KAVREL_STATIC);
  EXPECT_STREQ(reinterpret_cast<const char *>(kavrel3_value_text(m.get())), "hi");
  // bytes16 of a blob is its own byte count, not a conversion.
  EXPECT_EQ(kavrel3_value_bytes16(m.get()), 2);
}

TEST(ValueApi, NumericType) {
  struct Case {
    const char *text;
    int want;
  };
  // \"1.0\" is reported as a float although it is integral, and \" 1\" stays text because of its
  // leading space, as with numeric affinity.
  const Case cases[] = {{"12", KAVREL_INTEGER}, {"1.5", KAVREL_FLOAT}, {"1.0", KAVREL_FLOAT},
                        {"x", KAVREL_TEXT},     {" 1", KAVREL_TEXT}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Cell m;
    setText(m.get(), c.text);
    EXPECT_EQ(kavrel3_value_numeric_type(m.get()), c.want);
    // The ordinary type query now agrees, so the numeric query converted the cell in place instead
    // of only inspecting it.
    EXPECT_EQ(kavrel3_value_type(m.get()), c.want);
  }
}

TEST(ValueApi, FreeStandingValues) {
  FakeConnection conn;
  kavrel3_value *v = kavrel3ValueNew(conn.db.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, KAVREL_NULL);
  EXPECT_EQ(kavrel3ValueText(v, KAVREL_UTF8), nullptr);
  const char le[] = {'h', 0, 'i', 0};
  // The length comes before the bytes here, the reverse of kavrel3VdbeMemSetStr.
  kavrel3ValueSetStr(v, 4, le, KAVREL_UTF16LE, KAVREL_TRANSIENT);
  EXPECT_STREQ(static_cast<const char *>(kavrel3ValueText(v, KAVREL_UTF8)), "hi");
  EXPECT_EQ(kavrel3ValueBytes(v, KAVREL_UTF16BE), 4);
  kavrel3ValueFree(v);
  kavrel3ValueFree(nullptr);
}

// ---- Out of memory -----------------------------------------------------------------

// Each piece of work builds its cells, converts, checks the cell is either
// converted or cleanly failed, and releases everything.
TEST(ValueOom, ConversionsFailCleanly) {
  FakeConnection conn;
  kavrel3 *db = conn.db.get();
  // Each run returns KAVREL_OK or an error code for the harness, and its checks must hold on both
  // outcomes. Cells are local, so they are released on each return.
  struct Work {
    const char *what;
    int (*run)(kavrel3 *);
  };
  const Work works[] = {
      {"transient text",
       [](kavrel3 *db) {
         Cell m(db);
         int rc = kavrel3VdbeMemSetStr(m.get(), "some text", -1, KAVREL_UTF8, KAVREL_TRANSIENT);
         if (rc != KAVREL_OK) { EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_NULL); }
         else { EXPECT_EQ(textOf(m.m), "some text"); }
         return rc;
       }},
      {"translate",
       [](kavrel3 *db) {
         Cell m(db);
         // Static text is used so that the translation, and not the set-up, is the step that needs
         // memory.
         kavrel3VdbeMemSetStr(m.get(), "abc\xC3\xA9", -1, KAVREL_UTF8, KAVREL_STATIC);
         int rc = kavrel3VdbeChangeEncoding(m.get(), KAVREL_UTF16BE);
         // A failed translation leaves the value as it was.
         if (rc != KAVREL_OK) { EXPECT_EQ(textOf(m.m), "abc\xC3\xA9"); }
         else { EXPECT_EQ(m->length, 8); }
         return rc;
       }},
      {"swap byte order",
       [](kavrel3 *db) {
         Cell m(db);
         kavrel3VdbeMemSetStr(m.get(), "a\0b\0", 4, KAVREL_UTF16LE, KAVREL_STATIC);
         int rc = kavrel3VdbeChangeEncoding(m.get(), KAVREL_UTF16BE);
         // A failed swap leaves NULL, unlike the failed translation above, which keeps the
         // original text.
         if (rc != KAVREL_OK) { EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_NULL); }
         return rc;
       }},
      {"stringify",
       [](kavrel3 *db) {
         Cell m(db);
         kavrel3VdbeMemSetDouble(m.get(), 2.5);
         int rc = kavrel3VdbeMemStringify(m.get(), KAVREL_UTF16LE);
         // The number survives a failed rendering.
         EXPECT_TRUE(m->flags & VAL_REAL);
         EXPECT_EQ(m->realValue, 2.5);
         return rc;
       }},
      {"text affinity",
       [](kavrel3 *db) {
         Cell m(db);
         kavrel3VdbeMemSetInt64(m.get(), 77);
         // Affinity returns no status, so the outcome is read from the flags: without the text bit
         // the rendering ran out of memory. The cell must still have some type.
         kavrel3ValueApplyAffinity(m.get(), 'a', KAVREL_UTF8);
         EXPECT_NE(m->flags & VAL_TYPE_MASK, 0);
         return (m->flags & VAL_TEXT) ? KAVREL_OK : KAVREL_NOMEM;
       }},
      {"deep copy and bom",
       [](kavrel3 *db) {
         Cell a(db), b(db);
         int rc = kavrel3VdbeMemSetStr(a.get(), "\xFF\xFE" "x\0", 4, KAVREL_UTF16LE, KAVREL_STATIC);
         // Either step may fail. If the first does, the copy is never attempted and b keeps its
         // initial state, so the same check covers both.
         if (rc == KAVREL_OK) rc = kavrel3VdbeMemCopy(b.get(), a.get());
         if (rc != KAVREL_OK) { EXPECT_EQ(b->flags & (VAL_TEXT | VAL_BLOB), 0); }
         return rc;
       }},
      {"value text and integer read",
       [](kavrel3 *db) {
         Cell m(db);
         kavrel3VdbeMemSetStr(m.get(), "4\0" "2\0", 4, KAVREL_UTF16LE, KAVREL_STATIC);
         // An integer read can't report an error, so a failed conversion shows up as 0. The text
         // is \"42\" so that success can be told from that 0.
         i64 v = kavrel3VdbeIntValue(m.get());
         EXPECT_TRUE(v == 42 || v == 0);
         return v == 42 ? KAVREL_OK : KAVREL_NOMEM;
       }},
      {"expand zero blob",
       [](kavrel3 *db) {
         Cell m(db);
         // This only records the count, so the memory is needed by the expansion on the next line.
         kavrel3VdbeMemSetZeroBlob(m.get(), 100);
         int rc = kavrel3VdbeMemExpandBlob(m.get());
         if (rc != KAVREL_OK) { EXPECT_EQ(m->flags & VAL_TYPE_MASK, VAL_NULL); }
         else { EXPECT_EQ(m->length, 100); }
         return rc;
       }},
  };
  for (const auto &w : works) {
    SCOPED_TRACE(w.what);
    OomReport report = kavrelRunWithOom([&] {
      // A failed allocation leaves this flag set, so it is cleared before each run; otherwise one
      // run's failure would carry over into the next.
      db->mallocFailed = 0;
      return w.run(db);
    });
    // Without at least one failed run, the checks on the failure paths would never have been
    // reached and the test would prove nothing.
    EXPECT_GT(report.nomemRuns, 0);
  }
  db->mallocFailed = 0;
}

} // namespace
