// Text for the toolkit: the theme's regular and bold fonts (plus fontconfig's fallback
// fonts for characters they lack) rasterised by FreeType into Dear ImGui's font atlas,
// measured in units. Glyphs are added when new characters appear, so any Unicode text a
// label shows is drawn. Works without a display (the atlas is built on the CPU); the
// window uploads it to OpenGL. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "toolkit/theme.h"

struct ImFont;
struct ImFontAtlas;

namespace toolkit {

// Fonts, glyph atlas and measurement for one window (one content scale).
class TextEngine {
 public:
  // Fonts from `theme`, rasterised at the theme's text size × `scale` pixels.
  TextEngine(const Theme& theme, float scale);
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  float lineHeight(TextStyle style);
  // Width of one line of text (no line breaks considered).
  float textWidth(std::string_view utf8, TextStyle style);
  float advance(char32_t c, TextStyle style);

  // Makes sure every character of `utf8` has a glyph by the next frame.
  void require(std::string_view utf8);
  // Rebuilds the atlas when characters were added; true when its pixels changed and must
  // be uploaded again.
  bool rebuildIfNeeded();

  ImFontAtlas& atlas();
  ImFont* font(TextStyle style);
  // The atlas slot that draws `c` (characters beyond 16 bits get slots of their own).
  std::uint16_t glyphId(char32_t c) const;
  float scale() const;
  // Whether `c` is drawn with a glyph of its own (not the replacement glyph); true only
  // after the atlas was rebuilt with it.
  bool hasGlyph(char32_t c, TextStyle style);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Labels are UTF-8; every byte that does not begin a well-formed sequence shows as U+FFFD.
using text::decodeUtf8;
using text::encodeUtf8;

}  // namespace toolkit
