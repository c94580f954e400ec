// The record format: serial types and bodies at their boundaries, exact
// record bytes, zero tails, decoding search keys, key comparison with
// collations, sort orders and the prefix flags, and keys that lie about
// their size.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "main/conn.h"
#include "tests/support/oom_harness.h"
#include "vdbe/value.h"
#include "vdbe/value_testutil.h"

namespace {

using valuetest::Cell;
using valuetest::hexOf;

constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kMin = std::numeric_limits<i64>::min();

// A value described compactly for tables of cases.
struct V {
  // i does double duty: the value of an Int and the byte count of a Zero, for which n stays 0. z
  // is only borrowed, so whatever it points at must outlive the V and any cell set from it.
  enum Kind { Null, Int, Real, Text, Blob, Zero } kind;
  i64 i = 0;
  double r = 0;
  const char *z = nullptr;
  int n = 0;
};
V null() { return {V::Null}; }
V integer(i64 i) { return {V::Int, i}; }
V real(double r) { return {V::Real, 0, r}; }
// The length comes from strlen, so a text with a zero byte inside would be cut there. blob() takes
// its length explicitly for that reason.
V text(const char *z) { return {V::Text, 0, 0, z, static_cast<int>(std::strlen(z))}; }
V blob(const char *z, int n) { return {V::Blob, 0, 0, z, n}; }
V zeros(int n) { return {V::Zero, n}; }

// Text and blob cells are set with KAVREL_STATIC, which promises bytes that stay put. The cases
// meet this by passing string literals.
void set(Mem *m, const V &v) {
  switch (v.kind) {
    case V::Null: kavrel3VdbeMemSetNull(m); break;
    case V::Int: kavrel3VdbeMemSetInt64(m, v.i); break;
    case V::Real: kavrel3VdbeMemSetDouble(m, v.r); break;
    case V::Text: kavrel3VdbeMemSetStr(m, v.z, v.n, KAVREL_UTF8, KAVREL_STATIC); break;
    case V::Blob: kavrel3VdbeMemSetStr(m, v.z, v.n, 0, KAVREL_STATIC); break;
    case V::Zero: kavrel3VdbeMemSetZeroBlob(m, static_cast<int>(v.i)); break;
  }
}

// Cells for a list of values, released together.
struct Row {
  std::vector<Mem> cells;
  // The vector gets its full size before any cell is initialised, so the cells do not move while
  // they are being set up or used.
  Row(kavrel3 *db, std::initializer_list<V> values) : cells(values.size()) {
    int k = 0;
    for (const V &v : values) {
      kavrel3VdbeMemInit(&cells[k], db);
      set(&cells[k], v);
      k++;
    }
  }
  // RecordMake works on these cells in place: an affinity may retype one and a zero blob may be
  // expanded. The release here therefore also covers buffers gained after construction.
  ~Row() {
    for (Mem &m : cells) kavrel3VdbeMemRelease(&m);
  }
  Mem *data() { return cells.data(); }
  int size() const { return static_cast<int>(cells.size()); }
};

// The record of values as bytes (format 4 unless given), zero tail written out.
std::vector<unsigned char> recordOf(std::initializer_list<V> values, int format = 4) {
  // With no connection the length limit falls back to the default of 1000000000 bytes.
  Row row(nullptr, values);
  Cell out;
  // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
  // void.
  EXPECT_EQ(kavrel3VdbeRecordMake(row.data(), row.size(), nullptr, KAVREL_UTF8, format, out.get()), KAVREL_OK);
  std::vector<unsigned char> bytes(out->bytes, out->bytes + out->length);
  // RecordMake counts trailing zeros in intValue instead of storing them. Appending them here
  // gives the full record, so zeros(2) alone becomes 02 10 00 00 and not just 02 10.
  if (out->flags & VAL_ZEROTAIL) bytes.resize(bytes.size() + static_cast<size_t>(out->intValue), 0);
  return bytes;
}

// ---- Serial types and bodies -------------------------------------------------------

TEST(RecordSerial, IntegerWidthsAtTheirBoundaries) {
  struct Case {
    i64 value;
    int format;
    u32 wantType;
    const char *wantBody;
  };
  // Each width is tested on both sides of its limit. Formats below 4 store 0 and 1 as one-byte
  // integers; from 4 on they are types 8 and 9 with no body. Type 5 ends below 2^44, where the
  // upper 32 bits of the magnitude reach 0x1000. kMin checks that the magnitude is taken in
  // unsigned arithmetic: negated there it is 2^63, which falls through to type 6.
  const Case cases[] = {
      {0, 4, 8, ""},
      {1, 4, 9, ""},
      {0, 3, 1, "00"},
      {1, 1, 1, "01"},
      {2, 4, 1, "02"},
      {-1, 4, 1, "FF"},
      {127, 4, 1, "7F"},
      {-127, 4, 1, "81"},
      // The magnitude decides: -128 takes two bytes.
      {-128, 4, 2, "FF 80"},
      {128, 4, 2, "00 80"},
      {32767, 4, 2, "7F FF"},
      {-32768, 4, 3, "FF 80 00"},
      {32768, 4, 3, "00 80 00"},
      {8388607, 4, 3, "7F FF FF"},
      {8388608, 4, 4, "00 80 00 00"},
      {2147483647, 4, 4, "7F FF FF FF"},
      {-2147483647, 4, 4, "80 00 00 01"},
      {2147483648LL, 4, 5, "00 00 80 00 00 00"},
      {(1LL << 44) - 1, 4, 5, "0F FF FF FF FF FF"},
      {-((1LL << 44) - 1), 4, 5, "F0 00 00 00 00 01"},
      {1LL << 44, 4, 6, "00 00 10 00 00 00 00 00"},
      {kMax, 4, 6, "7F FF FF FF FF FF FF FF"},
      {kMin, 4, 6, "80 00 00 00 00 00 00 00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " format " << c.format);
    Cell m;
    kavrel3VdbeMemSetInt64(m.get(), c.value);
    const u32 st = kavrel3VdbeSerialType(m.get(), c.format);
    EXPECT_EQ(st, c.wantType);
    unsigned char buf[16];
    const int len = kavrel3VdbeSerialPut(buf, sizeof buf, m.get(), c.format);
    // The two lengths must agree: RecordMake sizes the record with SerialTypeLen and then advances
    // by what SerialPut returns.
    EXPECT_EQ(len, kavrel3VdbeSerialTypeLen(st));
    EXPECT_EQ(hexOf(buf, len), c.wantBody);

    Cell back;
    // For types 8 and 9 the buffer was never written, which is fine because the value comes from
    // the type alone. For the others the first byte carries the sign: FF 80 starts as -1, and
    // shifting in 80 gives -128.
    EXPECT_EQ(kavrel3VdbeSerialGet(buf, st, back.get()), len);
    EXPECT_EQ(back->flags, VAL_INT);
    EXPECT_EQ(back->intValue, c.value);
  }
}

TEST(RecordSerial, RealsTextsAndBlobs) {
  Cell m;
  unsigned char buf[32];
  kavrel3VdbeMemSetDouble(m.get(), 1.5);
  EXPECT_EQ(kavrel3VdbeSerialType(m.get(), 4), 7u);
  ASSERT_EQ(kavrel3VdbeSerialPut(buf, sizeof buf, m.get(), 4), 8);
  // The eight bytes are the bits of the double, most significant byte first, whatever the byte
  // order of the machine.
  EXPECT_EQ(hexOf(buf, 8), "3F F8 00 00 00 00 00 00");
  Cell back;
  EXPECT_EQ(kavrel3VdbeSerialGet(buf, 7, back.get()), 8);
  EXPECT_EQ(back->flags, VAL_REAL);
  EXPECT_EQ(back->realValue, 1.5);

  struct Case {
    V value;
    u32 wantType;
  };
  // The type is twice the length plus 12, and one more for text: "abc" gives 2 * 3 + 13 = 19, two
  // blob bytes give 16. A zero blob counts its unwritten zeros too, so zeros(1000) gives 2012.
  const Case cases[] = {
      {text(""), 13}, {blob("", 0), 12}, {text("abc"), 19}, {blob("\x01\x02", 2), 16}, {zeros(1000), 2012},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.wantType);
    set(m.get(), c.value);
    EXPECT_EQ(kavrel3VdbeSerialType(m.get(), 4), c.wantType);
  }

  // Text and blob bodies point into the buffer.
  const unsigned char body[] = "hello";
  Cell t;
  EXPECT_EQ(kavrel3VdbeSerialGet(body, 2 * 5 + 13, t.get()), 5);
  EXPECT_EQ(t->flags, VAL_TEXT | VAL_EPHEMERAL);
  // The same address, not just equal bytes: SerialGet does not copy, so a decoded text or blob is
  // valid only as long as the buffer it came from.
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(t->bytes), body);
  EXPECT_EQ(kavrel3VdbeSerialGet(body, 2 * 0 + 12, t.get()), 0);
  EXPECT_EQ(t->flags, VAL_BLOB | VAL_EPHEMERAL);
  EXPECT_EQ(t->length, 0);
}

TEST(RecordSerial, ReservedTypesAndNaNDecodeAsNull) {
  const unsigned char nan[8] = {0x7F, 0xF8, 0, 0, 0, 0, 0, 0};
  Cell m;
  for (u32 st : {0u, 10u, 11u}) {
    SCOPED_TRACE(st);
    // The cell starts as an integer so that a decode which left it alone would show up.
    kavrel3VdbeMemSetInt64(m.get(), 5);
    EXPECT_EQ(kavrel3VdbeSerialGet(nan, st, m.get()), 0);
    EXPECT_EQ(m->flags, VAL_NULL);
  }
  // A NaN becomes NULL but still reports its 8 bytes; a walk over a record needs that to find the
  // next body.
  EXPECT_EQ(kavrel3VdbeSerialGet(nan, 7, m.get()), 8);
  EXPECT_EQ(m->flags, VAL_NULL);
}

TEST(RecordSerial, ZeroTailIsWrittenOnlyAsFarAsTheBufferReaches) {
  Cell m;
  kavrel3VdbeMemSetZeroBlob(m.get(), 10);
  unsigned char buf[10];
  std::memset(buf, 0xAA, sizeof buf);
  // Ten zeros are asked for but only four fit, so four are written and returned. RecordMake
  // depends on this cut: it passes the room left in the record, which is 0 for a zero blob whose
  // tail is left out.
  EXPECT_EQ(kavrel3VdbeSerialPut(buf, 4, m.get(), 4), 4);
  EXPECT_EQ(hexOf(buf, 6), "00 00 00 00 AA AA");
}

// ---- Building records ----------------------------------------------------------------

TEST(RecordMake, ExactBytes) {
  struct Case {
    const char *what;
    std::vector<unsigned char> record;
    const char *want;
  };
  // In "one of each" the header is its own size byte plus five one-byte types: 00 for NULL, 09 for
  // the integer 1, 11 for two bytes of text (2 * 2 + 13 = 17), 0E for one blob byte and 07 for the
  // real. That makes 6. The bodies follow in field order, and NULL and 1 have none.
  const Case cases[] = {
      {"empty record", recordOf({}), "01"},
      {"one of each",
       recordOf({null(), integer(1), text("ab"), blob("\x00", 1), real(1.5)}),
       "06 00 09 11 0E 07 61 62 00 3F F8 00 00 00 00 00 00"},
      {"format 1 stores 0 and 1 with bodies", recordOf({integer(0), integer(1)}, 1), "03 01 01 00 01"},
      {"empty text and blob", recordOf({text(""), blob("", 0)}), "03 0D 0C"},
      {"negative and large", recordOf({integer(-128), integer(1LL << 44)}),
       "03 02 06 FF 80 00 00 10 00 00 00 00 00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hexOf(c.record.data(), static_cast<int>(c.record.size())), c.want);
  }
  // 58 bytes of text: serial type 129 takes a two-byte varint.
  const char *fiftyEight = "0123456789012345678901234567890123456789012345678901234567";
  // One character less would give type 127, which still fits in one byte, so this is the shortest
  // text whose type needs two.
  const auto rec = recordOf({text(fiftyEight)});
  ASSERT_EQ(rec.size(), 3u + 58u);
  EXPECT_EQ(hexOf(rec.data(), 3), "03 81 01");
  EXPECT_EQ(std::string(rec.begin() + 3, rec.end()), fiftyEight);
}

TEST(RecordMake, HeaderSizeVarintMayLengthenTheHeader) {
  // 126 NULLs: 126 + 1 = 127 header bytes, a one-byte size.
  // 127 NULLs: 127 + 1 = 128 needs a two-byte size, so the header is 129.
  for (int fields : {126, 127}) {
    SCOPED_TRACE(fields);
    // Cells that are only initialised encode as serial type 0: one header byte each and no body.
    // The record length is thus the header length.
    std::vector<Mem> cells(static_cast<size_t>(fields));
    for (Mem &m : cells) kavrel3VdbeMemInit(&m, nullptr);
    Cell out;
    ASSERT_EQ(kavrel3VdbeRecordMake(cells.data(), fields, nullptr, KAVREL_UTF8, 4, out.get()), KAVREL_OK);
    if (fields == 126) {
      ASSERT_EQ(out->length, 127);
      EXPECT_EQ(hexOf(out->bytes, 2), "7F 00");
    } else {
      ASSERT_EQ(out->length, 129);
      EXPECT_EQ(hexOf(out->bytes, 3), "81 01 00");
    }
  }
}

TEST(RecordMake, TrailingZeroBlobsAreLeftOut) {
  struct Case {
    const char *what;
    // These lists stay valid because Case is an aggregate: the array behind each initializer_list
    // then lives as long as cases. Giving Case a constructor would leave them dangling.
    std::initializer_list<V> values;
    int wantLength;
    i64 wantZeros; // 0: no VAL_ZEROTAIL
  };
  // The zero count grows with each zero blob and goes back to 0 at the next field that has a body.
  // NULL has none, so the 10 zeros before it stay unwritten, while the integer 5 forces them out:
  // 3 header bytes + 10 + 1 = 14. "two at the end" adds up to 3 + 4 = 7.
  const Case cases[] = {
      {"last field", {integer(7), zeros(1000)}, 4 + 1, 1000},
      {"followed by NULL", {zeros(10), null()}, 3, 10},
      {"two at the end", {zeros(3), zeros(4)}, 3, 7},
      {"followed by a value", {zeros(10), integer(5)}, 3 + 10 + 1, 0},
      {"empty zero blob", {integer(5), zeros(0)}, 4, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Row row(nullptr, c.values);
    Cell out;
    ASSERT_EQ(kavrel3VdbeRecordMake(row.data(), row.size(), nullptr, KAVREL_UTF8, 4, out.get()), KAVREL_OK);
    EXPECT_EQ(out->length, c.wantLength);
    EXPECT_EQ(out->flags & VAL_TYPE_MASK, VAL_BLOB);
    EXPECT_EQ((out->flags & VAL_ZEROTAIL) != 0, c.wantZeros != 0);
    if (c.wantZeros) {
      EXPECT_EQ(out->intValue, c.wantZeros);
    }
  }
  // The written part of "last field": serial type 2012 is the varint 8F 5C.
  Row row(nullptr, {integer(7), zeros(1000)});
  Cell out;
  ASSERT_EQ(kavrel3VdbeRecordMake(row.data(), 2, nullptr, KAVREL_UTF8, 4, out.get()), KAVREL_OK);
  EXPECT_EQ(hexOf(out->bytes, out->length), "04 01 8F 5C 07");
}

TEST(RecordMake, AffinityIsAppliedFirst) {
  Row row(nullptr, {text("12"), integer(5), text("x")});
  Cell out;
  // One affinity character per field. The bytes show the effect: under 'c' the text "12" is stored
  // as the integer 0C, under 'a' the integer 5 becomes the text 35, and under 'b' the text "x" is
  // unchanged.
  ASSERT_EQ(kavrel3VdbeRecordMake(row.data(), 3, "cab", KAVREL_UTF8, 4, out.get()), KAVREL_OK);
  EXPECT_EQ(hexOf(out->bytes, out->length), "04 01 0F 0F 0C 35 78");
}

// A zero blob converted to a number keeps its tail bit (only the type bits
// are replaced) and, for a real, the old zero count beside it; the number's
// body must still be written in full and no zeros may follow it.
TEST(RecordMake, NumberMadeFromAZeroBlobHasNoZeroTail) {
  // If RecordMake went by the tail bit alone, the real would lose its stale count of 5 from the
  // record size: 2 + 8 - 5 = 5 bytes, too few for the 8-byte body.
  const struct {
    const char *what;
    int (*convert)(Mem *);
    const char *want;
  } cases[] = {
      {"real", kavrel3VdbeMemRealify, "02 07 00 00 00 00 00 00 00 00"},
      {"integer", kavrel3VdbeMemIntegerify, "02 08"},
      {"numeric", kavrel3VdbeMemNumerify, "02 08"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Row row(nullptr, {zeros(5)});
    c.convert(row.data());
    Cell out;
    ASSERT_EQ(kavrel3VdbeRecordMake(row.data(), 1, nullptr, KAVREL_UTF8, 4, out.get()), KAVREL_OK);
    EXPECT_EQ(out->flags & VAL_ZEROTAIL, 0);
    EXPECT_EQ(hexOf(out->bytes, out->length), c.want);
  }
}

TEST(RecordMake, TooBigForTheConnection) {
  std::unique_ptr<kavrel3> db(new kavrel3{});
  // The connection is zero-filled, so without this line the limit would be 0 and even an empty
  // record would be refused.
  db->limits[KAVREL_LIMIT_LENGTH] = 20;
  Row fits(db.get(), {text("0123456789")});
  // RecordMake takes the limit for the whole record from the output cell's connection, so out
  // needs db as much as the rows do.
  Cell out(db.get());
  ASSERT_EQ(kavrel3VdbeRecordMake(fits.data(), 1, nullptr, KAVREL_UTF8, 4, out.get()), KAVREL_OK);
  Row tooLong(db.get(), {text("0123456789"), text("0123456789")});
  // Each text alone is within the limit; the sum is not: 3 header bytes + 20 = 23. The single text
  // above makes 2 + 10 = 12.
  EXPECT_EQ(kavrel3VdbeRecordMake(tooLong.data(), 2, nullptr, KAVREL_UTF8, 4, out.get()), KAVREL_TOOBIG);
  // A zero blob past the limit is refused although its zeros are not written.
  Row hugeZeros(db.get(), {zeros(2000000000)});
  // Only the check on each field can catch this one. The record without its zeros would be a
  // 6-byte header, and with them it stays below 0x7fffffff.
  EXPECT_EQ(kavrel3VdbeRecordMake(hugeZeros.data(), 1, nullptr, KAVREL_UTF8, 4, out.get()), KAVREL_TOOBIG);
}

TEST(RecordMake, OutOfMemory) {
  std::unique_ptr<kavrel3> db(new kavrel3{});
  db->limits[KAVREL_LIMIT_LENGTH] = 1000000;
  OomReport report = kavrelRunWithOom([&] {
    // db is shared by all runs of the lambda, so a failure noted in an earlier run has to be
    // cleared first.
    db->mallocFailed = 0;
    Row row(db.get(), {text("abc"), integer(99), zeros(3), real(2.5)});
    Cell out(db.get());
    int rc = kavrel3VdbeRecordMake(row.data(), row.size(), "baab", KAVREL_UTF16LE, 4, out.get());
    if (rc == KAVREL_OK) {
      EXPECT_EQ(out->flags & VAL_TYPE_MASK, VAL_BLOB);
    }
    // RecordMake does not look at the outcome of applying an affinity, so an allocation that fails
    // there may show only in mallocFailed. Such a run counts as out of memory even when the result
    // is KAVREL_OK.
    return rc == KAVREL_OK && !db->mallocFailed ? KAVREL_OK : KAVREL_NOMEM;
  });
  EXPECT_GT(report.nomemRuns, 0);
}

// ---- Decoding and comparing keys -----------------------------------------------------

// A key description for n fields, with optional collations and sort orders.
struct Key {
  // Backing store for a KeyInfo followed by n collation pointers. The vector zero-fills it, so
  // collations, sort orders and flags start out unset. info points into it, so block must not be
  // resized, and it has to be declared before info to be initialised first.
  std::vector<unsigned char> block;
  std::vector<u8> order;
  KeyInfo *info;
  explicit Key(int n, kavrel3 *db = nullptr)
      : block(sizeof(KeyInfo) + sizeof(CollSeq *) * static_cast<size_t>(n)),
        info(reinterpret_cast<KeyInfo *>(block.data())) {
    info->connection = db;
    info->encoding = KAVREL_UTF8;
    info->fieldCount = n;
  }
  // KeyInfo keeps only a pointer, hence the copy in order. RecordCompare indexes it by field up to
  // fieldCount, so give one entry for each field; nonzero reverses that field.
  void descending(std::initializer_list<u8> bytes) {
    order = bytes;
    info->descending = order.data();
  }
};

// Compares a stored record with a search key built from values.
int compare(Key &key, const std::vector<unsigned char> &stored, std::initializer_list<V> search) {
  // The unpacked texts and blobs point into packed, so it must stay alive until the record is
  // deleted.
  std::vector<unsigned char> packed = recordOf(search);
  alignas(8) char space[200];
  UnpackedRecord *r = kavrel3VdbeRecordUnpack(key.info, static_cast<int>(packed.size()), packed.data(), space,
                                              sizeof space);
  EXPECT_NE(r, nullptr);
  // 99 lies outside -1..1, so it can't match an expected result.
  if (!r) return 99;
  int rc = kavrel3VdbeRecordCompare(static_cast<int>(stored.size()), stored.data(), r);
  kavrel3VdbeDeleteUnpackedRecord(r);
  // Only the sign of the result has a meaning, so it is reduced to -1, 0 or 1 for exact
  // comparison.
  return (rc > 0) - (rc < 0);
}

TEST(RecordCompare, OrderOfTypes) {
  Key key(1);
  struct Case {
    std::vector<unsigned char> stored;
    V search;
    int want;
  };
  // NULL sorts before numbers, numbers before text and text before blobs, whatever the values:
  // even kMax is below the empty text. Integers and reals compare by value, so 1 equals 1.0.
  const Case cases[] = {
      {recordOf({null()}), null(), 0},
      {recordOf({null()}), integer(0), -1},
      {recordOf({integer(-5)}), null(), 1},
      {recordOf({integer(1)}), real(1.0), 0},
      {recordOf({integer(2)}), real(1.5), 1},
      {recordOf({real(-0.5)}), integer(0), -1},
      {recordOf({integer(kMax)}), text(""), -1},
      {recordOf({text("abc")}), text("abcd"), -1},
      {recordOf({text("b")}), text("abc"), 1},
      {recordOf({text("zzz")}), blob("", 0), -1},
      {recordOf({blob("\x02", 1)}), blob("\x01\xFF", 2), 1},
      {recordOf({blob("\x00\x00", 2)}), zeros(2), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(hexOf(c.stored.data(), static_cast<int>(c.stored.size())));
    EXPECT_EQ(compare(key, c.stored, {c.search}), c.want);
  }
}

TEST(RecordCompare, CollationsAndSortOrders) {
  static int pad = 1;
  CollSeq nocase{};
  nocase.encoding = KAVREL_UTF8;
  nocase.compare = nocaseCollatingFunc;
  CollSeq rtrim{};
  rtrim.encoding = KAVREL_UTF8;
  rtrim.compare = binCollFunc;
  // The presence of userData is what makes this collation ignore trailing spaces, so "x" equals "x
  // " below.
  rtrim.userData = &pad;

  Key key(2);
  key.info->collations[0] = &nocase;
  key.info->collations[1] = &rtrim;
  EXPECT_EQ(compare(key, recordOf({text("ABC"), text("x")}), {text("abc"), text("x  ")}), 0);
  EXPECT_EQ(compare(key, recordOf({text("ABD"), text("x")}), {text("abc"), text("x")}), 1);
  EXPECT_EQ(compare(key, recordOf({text("abc"), text("x")}), {text("ABC"), text("y")}), -1);

  Key desc(2);
  desc.descending({1, 0});
  // Spec'd edge: a stored (2) against a search (1) is smaller when descending.
  EXPECT_EQ(compare(desc, recordOf({integer(2)}), {integer(1)}), -1);
  // The first fields tie, so the second decides, and its order byte is 0: 5 against 4 stays 1.
  EXPECT_EQ(compare(desc, recordOf({integer(1), integer(5)}), {integer(1), integer(4)}), 1);
}

TEST(RecordCompare, PrefixKeysAndTheirFlags) {
  const auto stored = recordOf({integer(1), text("x"), integer(42)});
  Key key(2);
  // The stored key is 04 09 0F 01 78 2A. After the first field, which has no body, the walk stands
  // at offset 4 of 6; bytes are left over, so the stored key counts as larger. prefixIsEqual turns
  // that into 0, and searchKeyBumped, which is tested first, into -1.
  EXPECT_EQ(compare(key, stored, {integer(1)}), 1);
  key.info->prefixIsEqual = 1;
  EXPECT_EQ(compare(key, stored, {integer(1)}), 0);
  key.info->prefixIsEqual = 0;
  key.info->searchKeyBumped = 1;
  EXPECT_EQ(compare(key, stored, {integer(1)}), -1);
  key.info->searchKeyBumped = 0;
  // Equal in every field and no bytes left: equal.
  EXPECT_EQ(compare(key, stored, {integer(1), text("x"), integer(42)}), 0);
  // A search key longer than the stored one: the stored key ran out first.
  EXPECT_EQ(compare(key, recordOf({integer(1)}), {integer(1), text("x")}), 0);
}

TEST(RecordUnpack, UsesTheCallersSpaceOrAllocates) {
  const auto rec = recordOf({integer(7), text("hi"), null()});
  // Two fields (room for three cells) fit the customary 200 bytes.
  Key small(2);
  alignas(8) char space[200];
  UnpackedRecord *r = kavrel3VdbeRecordUnpack(small.info, static_cast<int>(rec.size()), rec.data(), space,
                                              sizeof space);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ownsMemory, 0);
  EXPECT_EQ(r->releaseValues, 1);
  ASSERT_EQ(r->fieldCount, 3);
  EXPECT_EQ(r->values[0].intValue, 7);
  EXPECT_EQ(std::string(r->values[1].bytes, 2), "hi");
  // The header takes 4 bytes and the integer 7 one, so "hi" starts at offset 5 of the record
  // itself.
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(r->values[1].bytes), rec.data() + 5);
  EXPECT_EQ(r->values[2].flags, VAL_NULL);
  kavrel3VdbeDeleteUnpackedRecord(r);

  // A misaligned area still works.
  r = kavrel3VdbeRecordUnpack(small.info, static_cast<int>(rec.size()), rec.data(), space + 1, sizeof space - 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ownsMemory, 0);
  // The record is moved up to the next aligned address, and the padding counts against the size of
  // the area.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(Mem), 0u);
  kavrel3VdbeDeleteUnpackedRecord(r);

  Key wide(20);
  r = kavrel3VdbeRecordUnpack(wide.info, static_cast<int>(rec.size()), rec.data(), space, sizeof space);
  ASSERT_NE(r, nullptr);
  // The size needed follows from the key description, here 21 cells, and not from the three fields
  // present. ownsMemory tells the delete function to free the block.
  EXPECT_EQ(r->ownsMemory, 1);
  EXPECT_EQ(r->fieldCount, 3);
  kavrel3VdbeDeleteUnpackedRecord(r);
}

TEST(RecordUnpack, CapacityIsFieldCountPlusOne) {
  const auto rec = recordOf({integer(1), integer(2), integer(3), integer(4)});
  Key key(2);
  alignas(8) char space[200];
  UnpackedRecord *r = kavrel3VdbeRecordUnpack(key.info, static_cast<int>(rec.size()), rec.data(), space,
                                              sizeof space);
  ASSERT_NE(r, nullptr);
  // The fourth field is readable but never decoded: two fields plus one is all the record has room
  // for.
  EXPECT_EQ(r->fieldCount, 3);
  kavrel3VdbeDeleteUnpackedRecord(r);
}

// Keys from a damaged file: decoding stops at the first body or header byte
// past the stated size. Each key is copied into a block of exactly its size
// so that the address sanitizer sees any read beyond it.
TEST(RecordUnpack, TruncatedAndLyingKeys) {
  struct Case {
    const char *what;
    std::vector<unsigned char> key;
    int wantFields;
  };
  // In the first case type 0x15 asks for 4 text bytes at offset 4 of a 6-byte key. In the second,
  // bodies would start at offset 127, so the two types without a body decode and the one-byte
  // integer stops the walk. The huge type is 0xFFFFFFFF, a length of 2147483641, which is added to
  // the offset in 64 bits and so can't wrap round.
  const Case cases[] = {
      {"body cut short", {0x03, 0x01, 0x15, 0x07, 'a', 'b'}, 1},
      {"header claims more than the key", {0x7F, 0x08, 0x09, 0x01}, 2},
      {"serial type varint cut", {0x05, 0x08, 0x81}, 1},
      {"huge serial type", {0x06, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0},
      {"empty key", {}, 0},
      {"only the size", {0x01}, 0},
  };
  // Room for six fields, more than any case holds, so it is the damage or the end of the key that
  // stops the walk and not the capacity.
  Key key(5);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.key.size());
    std::unique_ptr<unsigned char[]> exact(new unsigned char[n ? n : 1]);
    if (n) std::memcpy(exact.get(), c.key.data(), c.key.size());
    alignas(8) char space[200];
    UnpackedRecord *r = kavrel3VdbeRecordUnpack(key.info, n, exact.get(), space, sizeof space);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fieldCount, c.wantFields);
    // Comparing against the same damaged bytes reads no further.
    kavrel3VdbeRecordCompare(n, exact.get(), r);
    kavrel3VdbeDeleteUnpackedRecord(r);
  }
}

TEST(RecordCompare, TextConvertedForAUtf16CollationIsReleased) {
  CollSeq utf16{};
  utf16.encoding = KAVREL_UTF16LE;
  utf16.compare = binCollFunc;
  Key key(1);
  key.info->collations[0] = &utf16;
  // The stored field and the search field are both converted and back.
  EXPECT_EQ(compare(key, recordOf({text("b")}), {text("a")}), 1);
  EXPECT_EQ(compare(key, recordOf({text("same")}), {text("same")}), 0);
}

TEST(RecordIndex, RowidLength) {
  struct Case {
    std::vector<unsigned char> key;
    int want;
  };
  // The length follows from the last header byte: 300 needs type 2, the integer 1 is type 9 with
  // no body, and 2^40 is type 5 with 6 bytes. The malformed keys are a header size that leaves no
  // room for a type, one larger than the key, and a last header byte with its continuation bit
  // set.
  const Case cases[] = {
      {recordOf({text("x"), integer(300)}), 2},
      {recordOf({text("x"), integer(1)}), 0},
      {recordOf({integer(1LL << 40)}), 6},
      {{0x00}, -1},
      {{0x09, 0x01}, -1},
      {{0x03, 0x01, 0x81}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(hexOf(c.key.data(), static_cast<int>(c.key.size())));
    EXPECT_EQ(kavrel3VdbeIdxRowidLen(c.key.data(), static_cast<int>(c.key.size())), c.want);
  }
}

} // namespace
