// Text: UTF-8 decoding and glyphs for every character a label shows, from fallback fonts
// when the main font lacks them.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>

#include "toolkit/text_engine.h"

namespace toolkit {
namespace {

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string chars;
  };
  const Case kCases[] = {
      {"ascii", "abc", U"abc"},
      {"two to four bytes", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", U"\u00E9\u65E5\U0001F600"},
      {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"cut sequence", "a\xE6\x97", U"a\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"stray continuation", "\x80z", U"\uFFFDz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeUtf8(c.bytes), c.chars);
  }
  EXPECT_EQ(encodeUtf8(U"\u00E9\u65E5\U0001F600"), "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80");
}

// Whether any installed outline font has `c`, as fontconfig sees it.
bool installedFontHas(char32_t c) {
  FcInit();
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* set = FcCharSetCreate();
  FcCharSetAddChar(set, c);
  FcPatternAddCharSet(pattern, FC_CHARSET, set);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  const bool found = fonts != nullptr && fonts->nfont > 0;
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcCharSetDestroy(set);
  FcPatternDestroy(pattern);
  return found;
}

TEST(TextEngine, EveryCharacterAnInstalledFontHasGetsItsOwnGlyph) {
  auto theme = defaultTheme();
  TextEngine text(*theme, 1.0f);
  // Latin, Cyrillic, Greek, arrows, CJK (only in a fallback font), emoji beyond 16 bits,
  // and a script few machines have.
  const std::u32string chars = U"Aé\u0416\u03A9\u2192\u65E5\u672C\U0001F600\U00010348";
  text.require(encodeUtf8(chars));
  EXPECT_TRUE(text.rebuildIfNeeded());
  EXPECT_FALSE(text.rebuildIfNeeded());  // nothing new since
  // The machines this runs on carry a CJK fallback font (see scripts/setup).
  ASSERT_TRUE(installedFontHas(U'\u65E5'));
  for (char32_t c : chars) {
    for (TextStyle style : {TextStyle::Regular, TextStyle::Bold}) {
      SCOPED_TRACE(static_cast<unsigned>(c));
      EXPECT_EQ(text.hasGlyph(c, style), installedFontHas(c));
      EXPECT_GT(text.advance(c, style), 0);
    }
  }
  // A character no font has is drawn as U+FFFD, never as '?'.
  EXPECT_TRUE(text.hasGlyph(U'\uFFFD', TextStyle::Regular));
  EXPECT_EQ(text.glyphId(U'\x01'), 0xFFFD);
}

TEST(TextEngine, GlyphsAddedLaterKeepTheEarlierOnes) {
  auto theme = defaultTheme();
  TextEngine text(*theme, 1.0f);
  text.require("\u00E9");
  text.rebuildIfNeeded();
  const float before = text.textWidth("\u00E9A", TextStyle::Regular);
  text.require("\u65E5\U0001F600");
  text.rebuildIfNeeded();
  EXPECT_TRUE(text.hasGlyph(U'\u00E9', TextStyle::Regular));
  EXPECT_FLOAT_EQ(text.textWidth("\u00E9A", TextStyle::Regular), before);
}

TEST(TextEngine, ScaleMultipliesSizesButNotUnits) {
  auto theme = defaultTheme();
  TextEngine one(*theme, 1.0f), two(*theme, 2.0f);
  const float w1 = one.textWidth("Network Error", TextStyle::Bold);
  const float w2 = two.textWidth("Network Error", TextStyle::Bold);
  // Hinting rounds each glyph to whole pixels, so allow a pixel per character.
  EXPECT_NEAR(w1, w2, 13 * 0.5f);
  EXPECT_FLOAT_EQ(one.lineHeight(TextStyle::Regular), two.lineHeight(TextStyle::Regular));
}

}  // namespace
}  // namespace toolkit
