#include "toolkit/widget.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "toolkit/text_engine.h"

namespace toolkit {
namespace {

ImU32 toImColor(Color c) {
  return IM_COL32(c.r, c.g, c.b, c.a);
}

// Greedy wrapping of one paragraph (no '\n') into `out`.
void wrapParagraph(TextEngine& text, std::u32string_view para, float width, TextStyle style,
                   std::vector<std::string>& out) {
  std::u32string line;
  float lineWidth = 0;
  const float space = text.advance(' ', style);
  auto flush = [&] {
    out.push_back(encodeUtf8(line));
    line.clear();
    lineWidth = 0;
  };
  size_t i = 0;
  bool any = false;
  while (i < para.size()) {
    if (para[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = para.find(U' ', i);
    if (end == std::u32string_view::npos) end = para.size();
    std::u32string_view word = para.substr(i, end - i);
    i = end;
    float wordWidth = 0;
    for (char32_t c : word) wordWidth += text.advance(c, style);
    if (!line.empty() && lineWidth + space + wordWidth <= width) {
      line.push_back(' ');
      line.append(word);
      lineWidth += space + wordWidth;
      continue;
    }
    if (!line.empty()) flush();
    any = true;
    if (wordWidth <= width) {
      line.assign(word);
      lineWidth = wordWidth;
      continue;
    }
    // A word wider than a line breaks where the line is full (one character at least).
    for (char32_t c : word) {
      const float w = text.advance(c, style);
      if (!line.empty() && lineWidth + w > width) flush();
      line.push_back(c);
      lineWidth += w;
    }
  }
  if (!line.empty() || !any) flush();
}

}  // namespace

float Context::lineHeight(TextStyle style) const {
  return text_.lineHeight(style);
}

float Context::textWidth(std::string_view utf8, TextStyle style) const {
  return text_.textWidth(utf8, style);
}

std::vector<std::string> Context::wrapText(std::string_view utf8, float width,
                                           TextStyle style) const {
  text_.require(utf8);
  const std::u32string all = decodeUtf8(utf8);
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = all.find(U'\n', start);
    std::u32string_view para(all.data() + start,
                             (nl == std::u32string::npos ? all.size() : nl) - start);
    wrapParagraph(text_, para, width, style, lines);
    if (nl == std::u32string::npos) break;
    start = nl + 1;
  }
  return lines;
}

ImDrawList* Painter::room(unsigned vertices) {
  // Well below 65536, so that one primitive (a rounded rectangle or a circle takes a few
  // hundred vertices) never crosses the limit.
  constexpr unsigned kMaxVertices = 60000;
  if (more_ && static_cast<unsigned>(drawList_->VtxBuffer.Size) + vertices > kMaxVertices) {
    if (ImDrawList* next = more_()) drawList_ = next;
  }
  return drawList_;
}

void Painter::fillRect(Rect r, Color color, float radius) {
  room(1024)->AddRectFilled(ImVec2(r.x * scale_, r.y * scale_),
                            ImVec2((r.x + r.width) * scale_, (r.y + r.height) * scale_),
                            toImColor(color), radius * scale_);
}

void Painter::strokeRect(Rect r, Color color, float thickness, float radius) {
  // ImGui strokes centred on the path: inset by half the line so it stays inside `r`.
  const float half = thickness * scale_ / 2;
  room(1024)->AddRect(ImVec2(r.x * scale_ + half, r.y * scale_ + half),
                      ImVec2((r.x + r.width) * scale_ - half, (r.y + r.height) * scale_ - half),
                      toImColor(color), radius * scale_, 0, thickness * scale_);
}

void Painter::polyline(const std::vector<Point>& points, Color color, float thickness) {
  std::vector<ImVec2> px;
  px.reserve(points.size());
  for (Point p : points) px.emplace_back(p.x * scale_, p.y * scale_);
  room(static_cast<unsigned>(px.size()) * 8 + 64)
      ->AddPolyline(px.data(), static_cast<int>(px.size()), toImColor(color), 0,
                    thickness * scale_);
}

void Painter::fillCircle(Point centre, float radius, Color color) {
  room(2048)->AddCircleFilled(ImVec2(centre.x * scale_, centre.y * scale_), radius * scale_,
                              toImColor(color), 0);
}

void Painter::text(Point at, std::string_view utf8, TextStyle style, Color color) {
  TextEngine& engine = context_.text();
  ImFont* font = engine.font(style);
  // Whole pixels keep glyphs crisp.
  ImVec2 pos(std::round(at.x * scale_), std::round(at.y * scale_));
  const ImU32 col = toImColor(color);
  // Every list of the frame already draws with the atlas texture.
  if (pos.y >= visible_.height || pos.y + font->FontSize <= 0) return;
  for (char32_t c : decodeUtf8(utf8)) {
    if (pos.x >= visible_.width) break;
    const ImWchar id = engine.glyphId(c);
    const float advance = font->GetCharAdvance(id);
    // A glyph may reach a little beyond its advance (italic overhang, emboldening).
    if (pos.x + advance + font->FontSize >= 0)
      font->RenderChar(room(4), font->FontSize, pos, col, id);
    pos.x += advance;
  }
}

void Painter::icon(const Icon& icon, Rect r, Color tint) {
  // Icons are small and few: drawn as one filled square per source pixel run would be
  // wasteful, so they are resampled to the target size and drawn as pixel rectangles.
  const int w = std::max(1, static_cast<int>(std::round(r.width * scale_)));
  const int h = std::max(1, static_cast<int>(std::round(r.height * scale_)));
  if (icon.width <= 0 || icon.height <= 0) return;
  const bool tinted = !icon.tint.empty();
  const float x0 = std::round(r.x * scale_), y0 = std::round(r.y * scale_);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Box filter over the source pixels that map onto this target pixel.
      const int sx0 = x * icon.width / w, sx1 = std::max(sx0 + 1, (x + 1) * icon.width / w);
      const int sy0 = y * icon.height / h, sy1 = std::max(sy0 + 1, (y + 1) * icon.height / h);
      float acc[4] = {0, 0, 0, 0};
      int n = 0;
      for (int sy = sy0; sy < sy1 && sy < icon.height; ++sy) {
        for (int sx = sx0; sx < sx1 && sx < icon.width; ++sx) {
          const auto* p = &icon.rgba[(static_cast<size_t>(sy) * icon.width + sx) * 4];
          const float a = p[3] / 255.0f;
          for (int k = 0; k < 3; ++k) acc[k] += p[k] * a;
          acc[3] += a;
          ++n;
        }
      }
      if (n == 0 || acc[3] <= 0) continue;
      const float alpha = acc[3] / n;
      Color c = tinted ? tint
                       : Color{static_cast<std::uint8_t>(acc[0] / acc[3]),
                               static_cast<std::uint8_t>(acc[1] / acc[3]),
                               static_cast<std::uint8_t>(acc[2] / acc[3]), 255};
      c.a = static_cast<std::uint8_t>(std::round(c.a * alpha));
      if (c.a == 0) continue;
      room(4)->AddRectFilled(ImVec2(x0 + x, y0 + y), ImVec2(x0 + x + 1, y0 + y + 1), toImColor(c));
    }
  }
}

}  // namespace toolkit
