// The shared text rules: UTF-8 at the edges of each form and range, hexadecimal digits,
// ASCII letter case, byte counts.
#include <gtest/gtest.h>

#include <string>

#include "base/ascii.h"
#include "base/bytes.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace text {
namespace {

// Each byte that is not part of a well-formed sequence becomes its own U+FFFD. For example,
// "\xE6\x97x" gives two replacements and then x. "\xC3\xC3\xA9" gives one replacement for the
// first lead, then é from the two bytes that follow.
TEST(Utf8Rules, EachByteOutsideAWellFormedSequenceIsOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string chars;
    bool wellFormed;
  };
  const Case kCases[] = {
      {"empty", "", U"", true},
      {"NUL and DEL are characters", std::string("\0\x7F", 2), std::u32string(U"\0\x7F", 2), true},
      {"first and last of two bytes", "\xC2\x80\xDF\xBF", U"\u0080\u07FF", true},
      {"first of three bytes", "\xE0\xA0\x80", U"\u0800", true},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", U"\uD7FF\uE000", true},
      {"last of three bytes", "\xEF\xBF\xBF", U"\uFFFF", true},
      {"first and last of four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF",
       true},
      {"overlong two bytes", "\xC1\xBF", U"\uFFFD\uFFFD", false},
      {"overlong three bytes", "\xE0\x9F\xBF", U"\uFFFD\uFFFD\uFFFD", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"high surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},
      {"low surrogate", "\xED\xBF\xBF", U"\uFFFD\uFFFD\uFFFD", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"lead that can never start", "\xF5\x80\x80\x80z", U"\uFFFD\uFFFD\uFFFD\uFFFDz", false},
      {"bytes that are never UTF-8", "\xFE\xFF", U"\uFFFD\uFFFD", false},
      {"stray continuations", "a\x80\xBF", U"a\uFFFD\uFFFD", false},
      {"cut by the end", "\xF0\x9F\x98", U"\uFFFD\uFFFD\uFFFD", false},
      {"cut by ASCII", "\xE6\x97x", U"\uFFFD\uFFFDx", false},
      {"cut by a new sequence", "\xC3\xC3\xA9", U"\uFFFD\u00E9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeUtf8(c.bytes), c.chars);
    EXPECT_EQ(isUtf8(c.bytes), c.wellFormed);
    // Encoding is checked only for well-formed input, since the replacements cannot give the
    // original bytes back.
    if (c.wellFormed) {
      EXPECT_EQ(encodeUtf8(c.chars), c.bytes);
    }
  }
}

// firstUtf8Char reports length 0 and value 0 both for empty input and for a sequence cut short, so
// a caller tells failure by the length alone.
TEST(Utf8Rules, FirstCharacterAndItsLength) {
  struct Case {
    const char* name;
    std::string bytes;
    char32_t value;
    size_t length;
  };
  const Case kCases[] = {
      {"ASCII", "ab", U'a', 1},
      {"four bytes, then more", "\xF0\x9F\x98\x80z", U'\U0001F600', 4},
      {"nothing", "", 0, 0},
      {"cut", "\xE6\x97", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Utf8Char first = firstUtf8Char(c.bytes);
    EXPECT_EQ(first.length, c.length);
    EXPECT_EQ(first.value, c.value);
  }
}

TEST(Utf8Rules, WhatUtf8CannotCarryIsWrittenAsReplacement) {
  // The surrogates 0xD800 and 0xDFFF, 0x110000 and 0xFFFFFFFF each become EF BF BD, the three
  // bytes of U+FFFD, and the 'a' between them is kept.
  EXPECT_EQ(encodeUtf8(std::u32string{0xD800, U'a', 0xDFFF, 0x110000, 0xFFFFFFFF}),
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Rules, CutMiddleKeepsWholeCharactersAtEachEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t keep;
    std::string cut;
  };
  // keep counts characters at each end, not bytes. Text of at most 2*keep characters comes back
  // unchanged, and longer text keeps keep characters from the head and keep from the tail, joined
  // by U+2026. A byte outside any well-formed sequence counts as one character, so five stray 0x80
  // bytes with keep 2 give two bytes, the ellipsis and two bytes.
  const Case kCases[] = {
      {"empty", "", 3, ""},
      {"short: unchanged", "abc", 2, "abc"},
      {"exactly twice keep: unchanged", "abcd", 2, "abcd"},
      {"one more: cut", "abcde", 2, "ab\u2026de"},
      {"nothing kept", "abc", 0, "\u2026"},
      {"two, three and four bytes at the cuts", "\u00E9\u20AC\U0001F600x\U0001F600\u20AC\u00E9", 2,
       "\u00E9\u20AC\u2026\u20AC\u00E9"},
      {"short in characters, long in bytes", "\U0001F600\U0001F600\U0001F600\U0001F600", 2,
       "\U0001F600\U0001F600\U0001F600\U0001F600"},
      {"bad bytes count one each", "\x80\x80\x80\x80\x80", 2, "\x80\x80\u2026\x80\x80"},
      {"a sequence cut by the end", "ab\xF0\x9F\x98", 2, "ab\u2026\x9F\x98"},
      {"an overlong form at the end", "abcde\xC1\xBF", 2, "ab\u2026\xC1\xBF"},
      {"a stray continuation after a sequence", "abcde\u20AC\x80", 2, "ab\u2026\u20AC\x80"},
      {"a bad lead at the head's end", "a\xE2z1234", 2, "a\xE2\u202634"},
      {"a sequence cut by a new one", "abcd\xC3\xC3\xA9", 2, "ab\u2026\xC3\u00E9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string cut = cutMiddle(c.bytes, c.keep);
    EXPECT_EQ(cut, c.cut);
    // Well-formed input must stay well-formed, so the cut never splits a multi-byte sequence.
    if (isUtf8(c.bytes)) {
      EXPECT_TRUE(isUtf8(cut));
    }
    // What shows of each end is what showed there before the cut.
    const std::u32string chars = decodeUtf8(c.bytes), shown = decodeUtf8(cut);
    // This applies only when something was cut. Decoding both sides ties the kept ends to the
    // input's characters: for "abcde" with keep 2 the shown characters are "ab", U+2026 and "de".
    if (cut != c.bytes) {
      EXPECT_EQ(shown, chars.substr(0, c.keep) + U"\u2026" + chars.substr(chars.size() - c.keep));
    }
  }
}

// hexDigitValue gives 0 to 15 for a digit in either case and -1 for anything else. That includes
// NUL and the byte 0xB0, which is negative where char is signed.
TEST(HexRules, DigitsReadInEitherCase) {
  struct Case {
    char c;
    int value;
  };
  // The neighbours of each digit range are not digits.
  const Case kCases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
                         {'F', 15}, {'/', -1}, {':', -1}, {'`', -1},  {'g', -1},
                         {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\xB0', -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(hexDigitValue(c.c), c.value);
  }
}

TEST(HexRules, BytesWrittenHighDigitFirst) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  // toHex writes two lowercase digits per byte, high nibble first: 0x0F gives "0f" with its
  // leading zero, and 0xA5 gives "a5".
  EXPECT_EQ(toHex(bytes, sizeof bytes), "000fa5ff");
  std::string upper;
  // appendHexByte adds to the string it is given, so the four calls build the upper-case result in
  // order.
  for (unsigned char b : bytes) appendHexByte(upper, b, HexCase::kUpper);
  EXPECT_EQ(upper, "000FA5FF");
}

TEST(HexRules, LowerHexTextHoldsOnlyDigitsAndSmallLetters) {
  // Empty text counts as lower hex. An embedded NUL does not end the check early, so the
  // three-byte string ending in NUL is rejected.
  EXPECT_TRUE(isLowerHex(""));
  EXPECT_TRUE(isLowerHex("0123456789abcdef"));
  EXPECT_FALSE(isLowerHex("abcdeF"));
  EXPECT_FALSE(isLowerHex("abcdeg"));
  EXPECT_FALSE(isLowerHex(std::string("ab\0", 3)));
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // '@', '[', '`' and '{' border the letters; bytes of other characters stay as they are
  // in every locale.
  EXPECT_EQ(toLowerAscii("HTTPS://Host.EXAMPLE@[`{\xC3\x89\xC9]"),
            "https://host.example@[`{\xC3\x89\xC9]");
  std::string upper;
  // upperAscii works one char at a time and returns the non-ASCII byte 0xE9 unchanged.
  for (char c : std::string("az@[`{AZ\xE9")) upper += upperAscii(c);
  EXPECT_EQ(upper, "AZ@[`{AZ\xE9");
}

TEST(AsciiCase, EqualIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case kCases[] = {
      {"", "", true},         {"abcdef0123", "ABCDEF0123", true},
      {"abc", "abcd", false}, {"abcd", "abc", false},
      {"@", "`", false},  // differ by the case bit, but are not letters
      {"[", "{", false},      {"\xC9", "\xE9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    // Strings of different lengths are unequal whichever one is longer. 0xC9 and 0xE9 also compare
    // unequal, since case folding covers only ASCII letters.
    EXPECT_EQ(equalIgnoringAsciiCase(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace text

namespace tovin {
namespace {

TEST(ByteCounts, EachStyleAtTheEdgesOfItsUnits) {
  struct Case {
    uint64_t bytes;
    ByteUnits units;
    const char* want;
  };
  // kFittingUnit moves from bytes to KiB at 10 KiB and from KiB to MiB at 10 MiB. So 10239 bytes
  // prints as a count, while 10*1024*1024-1 bytes is 10239.999 KiB and rounds to one decimal as
  // 10240.0 KiB. kMebibytes never moves to a larger unit, so 5 TiB reads 5242880.0 MiB, and
  // kMebibytesBare leaves the unit off.
  const Case kCases[] = {
      {0, ByteUnits::kMebibytes, "0.0 MiB"},
      {1572864, ByteUnits::kMebibytes, "1.5 MiB"},
      {uint64_t{5} << 40, ByteUnits::kMebibytes, "5242880.0 MiB"},
      {1572864, ByteUnits::kMebibytesBare, "1.5"},
      {10 * 1024 - 1, ByteUnits::kFittingUnit, "10239 bytes"},
      {10 * 1024, ByteUnits::kFittingUnit, "10.0 KiB"},
      {10 * 1024 * 1024 - 1, ByteUnits::kFittingUnit, "10240.0 KiB"},
      {10 * 1024 * 1024, ByteUnits::kFittingUnit, "10.0 MiB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatBytes(c.bytes, c.units), c.want);
  }
}

}  // namespace
}  // namespace tovin
