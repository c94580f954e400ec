// Tests of the Unicode routines: reading UTF-8 with its replacement rules,
// counting characters and bytes, and translating between UTF-8, UTF-16LE and
// UTF-16BE, including invalid sequences, surrogates and byte-order marks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/conn.h"
#include "tests/support/oom_harness.h"
#include "util/util.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes translate(const Bytes &in, u8 from, u8 to) {
  int n = -1;
  unsigned char *out = kavrel3UtfTranslate(nullptr, in.data(), static_cast<int>(in.size()), from, to, &n);
  EXPECT_NE(out, nullptr);
  if (!out) return {};
  Bytes result(out, out + n);
  // Terminated: two zero bytes for UTF-16, one for UTF-8.
  EXPECT_EQ(out[n], 0);
  if (to != KAVREL_UTF8) {
    EXPECT_EQ(out[n + 1], 0);
  }
  kavrel3_free(out);
  return result;
}

Bytes swapped(Bytes b) {
  kavrel3Utf16Swap(b.data(), static_cast<int>(b.size()));
  return b;
}

TEST(UtfTrans1, PayloadOfLeadBytes) {
  for (int c = 0xc0; c <= 0xff; c++) {
    int want = c <= 0xdf ? c - 0xc0 : c <= 0xef ? c - 0xe0 : c <= 0xf7 ? c - 0xf0
             : c <= 0xfb ? c - 0xf8 : c <= 0xfd ? c - 0xfc : 0;
    EXPECT_EQ(kavrel3UtfTrans1[c - 0xc0], want) << std::hex << c;
  }
}

TEST(Utf8Read, ValidAndInvalidSequences) {
  const struct {
    Bytes bytes;
    u32 cp;
    int consumed;
  } cases[] = {
      {{'A'}, 'A', 1},
      {{0xc3, 0xa9}, 0xe9, 2},
      {{0xe2, 0x82, 0xac}, 0x20ac, 3},
      {{0xf0, 0x9f, 0x98, 0x80}, 0x1f600, 4},
      {{0xf4, 0x8f, 0xbf, 0xbf}, 0x10ffff, 4},
      {{0xc0, 0x80}, 0xfffd, 2},             // over-long NUL
      {{0xe0, 0x80, 0xaf}, 0xfffd, 3},       // over-long '/' (value below 0x80)
      {{0xed, 0xa0, 0x80}, 0xfffd, 3},       // surrogate D800
      {{0xed, 0xbf, 0xbf}, 0xfffd, 3},       // surrogate DFFF
      {{0xef, 0xbf, 0xbe}, 0xfffd, 3},       // U+FFFE
      {{0xef, 0xbf, 0xbf}, 0xfffd, 3},       // U+FFFF
      {{0xf4, 0x90, 0x80, 0x80}, 0xfffd, 4}, // beyond U+10FFFF
      {{0xfd, 0xbf, 0xbf, 0xbf, 0xbf, 0xbf, 0xbf, 0xbf, 0xbf, 0xbf}, 0xfffd, 10}, // long runs never wrap
      {{0x80}, 0x80, 1},                     // stray continuation reads as itself
      {{0xbf, 0x80}, 0xbf, 1},
      {{0xc3, 'x'}, 0xfffd, 1},              // truncated: payload 3 < 0x80
      {{0xe2, 0x82}, 0x82, 2},             // truncated: a short value, kept as is
  };
  for (const auto &c : cases) {
    const unsigned char *next = nullptr;
    u32 cp = kavrel3Utf8Read(c.bytes.data(), c.bytes.data() + c.bytes.size(), &next);
    EXPECT_EQ(cp, c.cp) << "first byte " << std::hex << int(c.bytes[0]);
    EXPECT_EQ(next - c.bytes.data(), c.consumed);
  }
}

TEST(Utf8Read, StopsAtTheEndPointer) {
  const unsigned char z[] = {0xe2, 0x82, 0xac};
  const unsigned char *next = nullptr;
  // With the end after the lead byte, no continuation byte is taken.
  EXPECT_EQ(kavrel3Utf8Read(z, z + 1, &next), 0xfffdu);
  EXPECT_EQ(next, z + 1);
}

TEST(Utf8CharLen, CountsCharactersNotBytes) {
  const struct {
    const char *text;
    int nByte;
    int chars;
  } cases[] = {
      {"abc", -1, 3},
      {"abc", 2, 2},
      {"a\xc3\xa9z", -1, 3},
      {"\xf0\x9f\x98\x80!", -1, 2},
      {"\x80\x80", -1, 2},            // stray continuations count one each
      {"\xe2\x82\xac", 2, 1},         // the limit cuts a character short
      {"ab\0cd", 5, 2},               // a zero byte ends the text
      {"", -1, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kavrel3Utf8CharLen(c.text, c.nByte), c.chars) << c.text;
  }
}

TEST(Utf16ByteLen, SurrogatePairsAreOneCharacter) {
  const u16 pairThenZero[] = {0xd83d, 0xde00, 0};
  EXPECT_EQ(kavrel3Utf16ByteLen(pairThenZero, 1), 4);
  EXPECT_EQ(kavrel3Utf16ByteLen(pairThenZero, -1), 4);
  const u16 mixed[] = {'a', 0xd83d, 0xde00, 'b', 0};
  EXPECT_EQ(kavrel3Utf16ByteLen(mixed, 0), 0);
  EXPECT_EQ(kavrel3Utf16ByteLen(mixed, 1), 2);
  EXPECT_EQ(kavrel3Utf16ByteLen(mixed, 2), 6);
  EXPECT_EQ(kavrel3Utf16ByteLen(mixed, 3), 8);
  EXPECT_EQ(kavrel3Utf16ByteLen(mixed, 99), 8);
  // A surrogate just before the terminator must not swallow it.
  const u16 loneHigh[] = {'x', 0xd800, 0, 'y', 0};
  EXPECT_EQ(kavrel3Utf16ByteLen(loneHigh, -1), 4);
  const u16 empty[] = {0};
  EXPECT_EQ(kavrel3Utf16ByteLen(empty, -1), 0);
}

TEST(UtfTranslate, Utf8ToUtf16AndBack) {
  const struct {
    Bytes utf8;
    Bytes utf16le;
  } cases[] = {
      {{}, {}},
      {{'h', 'i'}, {'h', 0, 'i', 0}},
      {{0xc3, 0xa9}, {0xe9, 0x00}},
      {{0xe2, 0x82, 0xac}, {0xac, 0x20}},
      {{0xf0, 0x9f, 0x98, 0x80}, {0x3d, 0xd8, 0x00, 0xde}},
      {{0xf4, 0x8f, 0xbf, 0xbf}, {0xff, 0xdb, 0xff, 0xdf}},
      {{'a', 0x00, 'b'}, {'a', 0, 0, 0, 'b', 0}}, // embedded zero survives
  };
  for (const auto &c : cases) {
    EXPECT_EQ(translate(c.utf8, KAVREL_UTF8, KAVREL_UTF16LE), c.utf16le);
    EXPECT_EQ(translate(c.utf8, KAVREL_UTF8, KAVREL_UTF16BE), swapped(c.utf16le));
    EXPECT_EQ(translate(c.utf16le, KAVREL_UTF16LE, KAVREL_UTF8), c.utf8);
    EXPECT_EQ(translate(swapped(c.utf16le), KAVREL_UTF16BE, KAVREL_UTF8), c.utf8);
    EXPECT_EQ(translate(c.utf16le, KAVREL_UTF16LE, KAVREL_UTF16BE), swapped(c.utf16le));
  }
}

TEST(UtfTranslate, InvalidUtf8BecomesReplacementCharacter) {
  const struct {
    Bytes utf8;
    Bytes utf16le;
  } cases[] = {
      {{0xc0, 0x80}, {0xfd, 0xff}},
      {{0xed, 0xa0, 0x80, 'x'}, {0xfd, 0xff, 'x', 0}},
      {{0x80, 'y'}, {0x80, 0x00, 'y', 0}},
      {{'a', 0xe2}, {'a', 0, 0xfd, 0xff}}, // truncated at the end of the text
  };
  for (const auto &c : cases) {
    EXPECT_EQ(translate(c.utf8, KAVREL_UTF8, KAVREL_UTF16LE), c.utf16le);
  }
}

TEST(UtfTranslate, Utf16SurrogatesCombineUnchecked) {
  const struct {
    Bytes utf16le;
    Bytes utf8;
  } cases[] = {
      // High surrogate followed by a non-surrogate: combined arithmetically.
      {{0x00, 0xd8, 'A', 0x00}, {0xf0, 0x90, 0x81, 0x81}},
      // A low surrogate first: combined with whatever follows.
      {{0xff, 0xdf, 0xff, 0xdf}, {0xf4, 0x8f, 0xbf, 0xbf}},
      // A surrogate as the last unit has nothing to combine with.
      {{'z', 0x00, 0x3d, 0xd8}, {'z', 0xef, 0xbf, 0xbd}},
      // An odd trailing byte is ignored.
      {{'a', 0x00, 'b'}, {'a'}},
      {{0x00, 0x08}, {0xe0, 0xa0, 0x80}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(translate(c.utf16le, KAVREL_UTF16LE, KAVREL_UTF8), c.utf8);
  }
}

TEST(UtfTranslate, EveryBmpCharacterRoundTrips) {
  Bytes utf8;
  for (u32 cp = 1; cp < 0x10000; cp++) {
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) continue;
    Bytes one = translate({static_cast<unsigned char>(cp), static_cast<unsigned char>(cp >> 8)},
                          KAVREL_UTF16LE, KAVREL_UTF8);
    utf8.insert(utf8.end(), one.begin(), one.end());
  }
  Bytes le = translate(utf8, KAVREL_UTF8, KAVREL_UTF16LE);
  EXPECT_EQ(translate(le, KAVREL_UTF16LE, KAVREL_UTF8), utf8);
  EXPECT_EQ(kavrel3Utf8CharLen(reinterpret_cast<const char *>(utf8.data()), static_cast<int>(utf8.size())),
            static_cast<int>(le.size() / 2));
}

TEST(UtfTranslate, OutOfMemoryLeavesNothingAndMarksTheConnection) {
  OomReport r = kavrelRunWithOom([] {
    const unsigned char z[] = {'a', 0xc3, 0xa9};
    int n = -1;
    unsigned char *out = kavrel3UtfTranslate(nullptr, z, 3, KAVREL_UTF8, KAVREL_UTF16BE, &n);
    if (!out) {
      EXPECT_EQ(n, -1);
      return KAVREL_NOMEM;
    }
    EXPECT_EQ(n, 4);
    kavrel3_free(out);
    return KAVREL_OK;
  });
  EXPECT_GT(r.nomemRuns, 0);

  kavrel3 db{};
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, 0, 1);
  const u16 text[] = {'h', 'i', 0};
  char *z8 = kavrel3Utf16to8(&db, text, -1);
  kavrel3FaultConfig(KAVREL_FAULTINJECTOR_MALLOC, -1, 0);
  EXPECT_EQ(z8, nullptr);
  EXPECT_EQ(db.mallocFailed, 1);
}

TEST(Utf16to8, NativeTextWithOrWithoutLength) {
  const u16 text[] = {'k', 0xe9, 0xd83d, 0xde00, 0, 'x', 0};
  char *z = kavrel3Utf16to8(nullptr, text, -1);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(z, "k\xc3\xa9\xf0\x9f\x98\x80");
  kavrel3_free(z);
  z = kavrel3Utf16to8(nullptr, text, 2);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(z, "k");
  kavrel3_free(z);
}

TEST(Utf16Bom, NamesTheEncoding) {
  const struct {
    Bytes bytes;
    u8 enc;
  } cases[] = {
      {{0xff, 0xfe, 'a', 0}, KAVREL_UTF16LE},
      {{0xfe, 0xff, 0, 'a'}, KAVREL_UTF16BE},
      {{0xff, 0xfe}, KAVREL_UTF16LE},
      {{0xff}, 0},
      {{}, 0},
      {{'a', 0}, 0},
      {{0xef, 0xbb, 0xbf}, 0}, // a UTF-8 mark is not a UTF-16 one
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kavrel3Utf16Bom(c.bytes.data(), static_cast<int>(c.bytes.size())), c.enc);
  }
}

} // namespace
