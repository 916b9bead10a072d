#include "toolkit/text_engine.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/free_with.h"
#include "toolkit/fontconfig_library.h"

namespace toolkit {
namespace {

using text::isSurrogate;
using text::kReplacement;

// Characters beyond 16 bits borrow the surrogate block, which decoded text never holds.
constexpr char32_t kFirstSlot = 0xD800;
constexpr char32_t kSlotCount = 0x800;
// Beyond this many distinct characters new ones show as U+FFFD: a hostile text must not
// grow the atlas without bound.
constexpr size_t kMaxCharacters = 8192;

struct FtLibrary {
  FT_Library lib = nullptr;
  FtLibrary() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~FtLibrary() {
    if (lib != nullptr) FT_Done_FreeType(lib);
  }
};

// Fontconfig is loaded at run time, so its functions are reached through its table.
void destroyFontSet(FcFontSet* set) {
  fontconfig()->FontSetDestroy(set);
}

using FacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, tovin::FreeWith<FT_Done_Face>>;

// A loaded font file: its bytes (handed to the atlas without copying) and a FreeType face
// for coverage checks and for rasterising characters the atlas cannot hold.
struct LoadedFont {
  std::vector<unsigned char> bytes;
  FacePtr face;
};

// One glyph rasterised by us for a slot character.
struct SlotBitmap {
  int width = 0, height = 0;
  float left = 0, top = 0, advance = 0;
  std::vector<unsigned char> alpha;
};

// ImGui's FreeType builder sizes faces so that ascender - descender spans the pixel size;
// slot glyphs must be sized the same way to sit on the same baseline.
void requestPixelSize(FT_Face face, float pixels) {
  FT_Size_RequestRec req{};
  req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
  req.width = 0;
  req.height = static_cast<FT_Long>(pixels * 64);
  FT_Request_Size(face, &req);
}

}  // namespace

struct TextEngine::Impl {
  FtLibrary ft;
  float scale = 1;
  float pixelSize = 14;
  FontFace mainFace[2];
  std::map<std::pair<std::string, int>, std::unique_ptr<LoadedFont>> fonts;

  std::set<char32_t> wanted;
  bool dirty = true;
  std::map<char32_t, std::optional<FontFace>> fallbackCache;
  std::unique_ptr<FcFontSet, tovin::FreeWith<destroyFontSet>> sansFonts;
  bool sansRanked = false;
  std::map<char32_t, char32_t> slots;  // character beyond 16 bits -> slot

  ImFontAtlas atlas;
  ImFont* built[2] = {nullptr, nullptr};
  // Glyph ranges must outlive the fonts that point at them.
  std::vector<std::vector<ImWchar>> ranges;

  LoadedFont* load(const FontFace& face) {
    auto key = std::make_pair(face.file, face.index);
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second.get();
    std::unique_ptr<LoadedFont> loaded;
    std::ifstream in(face.file, std::ios::binary);
    if (in && ft.lib != nullptr) {
      auto font = std::make_unique<LoadedFont>();
      font->bytes.assign(std::istreambuf_iterator<char>(in), {});
      FT_Face raw = nullptr;
      if (!font->bytes.empty() &&
          FT_New_Memory_Face(ft.lib, font->bytes.data(), static_cast<FT_Long>(font->bytes.size()),
                             face.index, &raw) == 0) {
        font->face.reset(raw);
        loaded = std::move(font);
      }
    }
    LoadedFont* result = loaded.get();
    fonts.emplace(key, std::move(loaded));  // failures are remembered too
    return result;
  }

  bool covers(const FontFace& face, char32_t c) {
    LoadedFont* font = load(face);
    return font != nullptr && FT_Get_Char_Index(font->face.get(), c) != 0;
  }

  // fontconfig's ranking of every font for sans-serif text, asked for once. Sorting anew
  // for each missing character cost a full sort per character: seconds of frozen window
  // for a text of many unusual characters. Coverage ranks above family in fontconfig's
  // ordering, so the first font of this ranking that has `c` is the one a sort asking for
  // `c` would have put first.
  FcFontSet* sansRanking() {
    if (!sansRanked) {
      sansRanked = true;
      const Fontconfig* fc = fontconfig();
      if (fc != nullptr && fc->Init()) {
        FcPattern* pattern = fc->NameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
        fc->ConfigSubstitute(nullptr, pattern, FcMatchPattern);
        fc->DefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        sansFonts.reset(fc->FontSort(nullptr, pattern, FcFalse, nullptr, &result));
        fc->PatternDestroy(pattern);
      }
    }
    return sansFonts.get();
  }

  // The first font fontconfig ranks for sans-serif text that has `c`.
  std::optional<FontFace> fallbackFor(char32_t c) {
    auto it = fallbackCache.find(c);
    if (it != fallbackCache.end()) return it->second;
    std::optional<FontFace> found;
    FcFontSet* set = sansRanking();
    const Fontconfig* fc = fontconfig();  // there whenever `set` is
    for (int i = 0; set != nullptr && i < set->nfont && !found; ++i) {
      FcCharSet* charset = nullptr;
      FcChar8* file = nullptr;
      int index = 0;
      FcBool scalable = FcFalse;
      FcPattern* font = set->fonts[i];
      if (fc->PatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch ||
          !fc->CharSetHasChar(charset, c) ||
          fc->PatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) {
        continue;
      }
      if (fc->PatternGetBool(font, FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) {
        continue;
      }
      fc->PatternGetInteger(font, FC_INDEX, 0, &index);
      FontFace face{reinterpret_cast<const char*>(file), index};
      if (covers(face, c)) found = face;
    }
    fallbackCache.emplace(c, found);
    return found;
  }

  // Which font draws `c` in `style`; nullopt when no installed font has it.
  std::optional<FontFace> sourceFor(char32_t c, int style) {
    if (covers(mainFace[style], c)) return mainFace[style];
    if (covers(mainFace[0], c)) return mainFace[0];
    return fallbackFor(c);
  }

  SlotBitmap rasterise(const FontFace& face, char32_t c, bool embolden) {
    SlotBitmap out;
    LoadedFont* font = load(face);
    if (font == nullptr) return out;
    FT_Face f = font->face.get();
    requestPixelSize(f, pixelSize);
    if (FT_Load_Char(f, c, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT) != 0) return out;
    if (embolden) FT_GlyphSlot_Embolden(f->glyph);
    if (FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) != 0) return out;
    const FT_Bitmap& bm = f->glyph->bitmap;
    out.width = static_cast<int>(bm.width);
    out.height = static_cast<int>(bm.rows);
    out.left = static_cast<float>(f->glyph->bitmap_left);
    out.top = static_cast<float>(f->glyph->bitmap_top);
    out.advance = std::round(static_cast<float>(f->glyph->advance.x) / 64.0f);
    out.alpha.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
      std::memcpy(&out.alpha[static_cast<size_t>(y) * out.width], bm.buffer + y * bm.pitch,
                  out.width);
    }
    return out;
  }

  float mainAscent() {
    LoadedFont* font = load(mainFace[0]);
    if (font == nullptr) return pixelSize * 0.8f;
    requestPixelSize(font->face.get(), pixelSize);
    return std::ceil(static_cast<float>(font->face->size->metrics.ascender) / 64.0f);
  }

  // Characters grouped by the font that draws them in `style`, the main font first;
  // those beyond 16 bits apart, drawn into slots of their own.
  struct StyleSources {
    std::vector<std::pair<FontFace, std::vector<char32_t>>> groups;
    std::vector<std::pair<FontFace, char32_t>> wide;
  };
  StyleSources sourcesFor(int style) {
    StyleSources out;
    out.groups.push_back({mainFace[style], {}});
    for (char32_t c : wanted) {
      auto source = sourceFor(c, style);
      if (!source) continue;  // drawn as U+FFFD
      if (c > 0xFFFF) {
        out.wide.emplace_back(*source, c);
        continue;
      }
      auto g = std::find_if(out.groups.begin(), out.groups.end(),
                            [&](const auto& entry) { return entry.first == *source; });
      if (g == out.groups.end()) {
        out.groups.push_back({*source, {}});
        g = std::prev(out.groups.end());
      }
      g->second.push_back(c);
    }
    return out;
  }

  // One atlas font for `style`, merged from every group's face; ImGui's own small font
  // when no font file can be used at all.
  ImFont* addStyleFont(int style, const StyleSources& sources) {
    ImFont* font = nullptr;
    for (const auto& [face, chars] : sources.groups) {
      LoadedFont* loaded = load(face);
      if (loaded == nullptr || (chars.empty() && font != nullptr)) continue;
      ranges.push_back(glyphRanges(chars));
      ImFontConfig cfg;
      cfg.FontData = loaded->bytes.data();
      cfg.FontDataSize = static_cast<int>(loaded->bytes.size());
      cfg.FontDataOwnedByAtlas = false;
      cfg.FontNo = face.index;
      cfg.SizePixels = pixelSize;
      cfg.GlyphRanges = ranges.back().data();
      cfg.MergeMode = font != nullptr;
      cfg.OversampleH = 1;
      cfg.OversampleV = 1;
      cfg.PixelSnapH = true;
      // A bold style drawn from a font without a bold face is emboldened by FreeType.
      if (style == 1 && !(face == mainFace[1] && mainFace[1] != mainFace[0])) {
        cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_Bold;
      }
      std::snprintf(cfg.Name, sizeof(cfg.Name), "%s", style == 1 ? "bold" : "regular");
      ImFont* added = atlas.AddFont(&cfg);
      if (font == nullptr) font = added;
    }
    if (font == nullptr) {
      // ASCII stays readable.
      ImFontConfig cfg;
      cfg.SizePixels = pixelSize;
      font = atlas.AddFontDefault(&cfg);
    }
    return font;
  }

  // ImGui's zero-terminated list of inclusive ranges for sorted characters.
  static std::vector<ImWchar> glyphRanges(const std::vector<char32_t>& chars) {
    std::vector<ImWchar> range;
    for (char32_t c : chars) {
      if (!range.empty() && range.back() + 1 == static_cast<ImWchar>(c)) {
        range.back() = static_cast<ImWchar>(c);
      } else {
        range.push_back(static_cast<ImWchar>(c));
        range.push_back(static_cast<ImWchar>(c));
      }
    }
    if (range.empty()) range = {' ', ' '};
    range.push_back(0);
    return range;
  }

  // Characters beyond 16 bits, rasterised by us into custom rectangles of the atlas.
  struct PendingSlot {
    ImFont* font;
    char32_t slot;
    SlotBitmap bitmap;
    int rect = -1;
  };
  void queueWideGlyphs(int style, ImFont* font, const StyleSources& sources,
                       std::vector<PendingSlot>& pending) {
    for (const auto& [face, c] : sources.wide) {
      auto slot = slots.find(c);
      if (slot == slots.end()) continue;
      SlotBitmap bm = rasterise(face, c, style == 1 && face == mainFace[0]);
      pending.push_back({font, slot->second, std::move(bm)});
    }
  }
  void reserveWideGlyphs(std::vector<PendingSlot>& pending, float ascent) {
    for (auto& p : pending) {
      const int w = std::max(p.bitmap.width, 1), h = std::max(p.bitmap.height, 1);
      p.rect =
          atlas.AddCustomRectFontGlyph(p.font, static_cast<ImWchar>(p.slot), w, h, p.bitmap.advance,
                                       ImVec2(p.bitmap.left, ascent - p.bitmap.top));
    }
  }
  void copyWideGlyphs(const std::vector<PendingSlot>& pending) {
    for (const auto& p : pending) {
      const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(p.rect);
      if (!r->IsPacked()) continue;
      for (int y = 0; y < p.bitmap.height; ++y) {
        for (int x = 0; x < p.bitmap.width; ++x) {
          const unsigned char a = p.bitmap.alpha[static_cast<size_t>(y) * p.bitmap.width + x];
          const size_t at = static_cast<size_t>(r->Y + y) * atlas.TexWidth + r->X + x;
          if (atlas.TexPixelsAlpha8 != nullptr) atlas.TexPixelsAlpha8[at] = a;
          if (atlas.TexPixelsRGBA32 != nullptr)
            atlas.TexPixelsRGBA32[at] = IM_COL32(255, 255, 255, a);
        }
      }
    }
  }

  void build() {
    atlas.Clear();
    ranges.clear();
    built[0] = built[1] = nullptr;
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    atlas.Flags |= ImFontAtlasFlags_NoMouseCursors;

    std::vector<PendingSlot> pending;
    for (int style = 0; style < 2; ++style) {
      const StyleSources sources = sourcesFor(style);
      built[style] = addStyleFont(style, sources);
      queueWideGlyphs(style, built[style], sources, pending);
    }
    reserveWideGlyphs(pending, mainAscent());
    atlas.Build();
    copyWideGlyphs(pending);
    dirty = false;
  }
};

TextEngine::TextEngine(const Theme& theme, float scale) : impl_(std::make_unique<Impl>()) {
  impl_->scale = scale > 0 ? scale : 1;
  const float textSize = theme.size(sizes::kText);
  impl_->pixelSize = std::round((textSize > 0 ? textSize : 14) * impl_->scale);
  impl_->mainFace[0] = theme.font(TextStyle::Regular);
  impl_->mainFace[1] = theme.font(TextStyle::Bold);
  if (impl_->mainFace[1].file.empty()) impl_->mainFace[1] = impl_->mainFace[0];
  for (char32_t c = 0x20; c < 0x7F; ++c) impl_->wanted.insert(c);
  impl_->wanted.insert(kReplacement);
  impl_->build();
}

TextEngine::~TextEngine() = default;

float TextEngine::scale() const {
  return impl_->scale;
}

void TextEngine::require(std::string_view utf8) {
  for (char32_t c : decodeUtf8(utf8)) {
    if (c < 0x20 || impl_->wanted.count(c) != 0) continue;
    if (impl_->wanted.size() >= kMaxCharacters) break;
    impl_->wanted.insert(c);
    if (c > 0xFFFF && impl_->slots.count(c) == 0 && impl_->slots.size() < kSlotCount) {
      impl_->slots.emplace(c, kFirstSlot + static_cast<char32_t>(impl_->slots.size()));
    }
    impl_->dirty = true;
  }
}

bool TextEngine::rebuildIfNeeded() {
  if (!impl_->dirty) return false;
  impl_->build();
  return true;
}

ImFontAtlas& TextEngine::atlas() {
  return impl_->atlas;
}

ImFont* TextEngine::font(TextStyle style) {
  return impl_->built[style == TextStyle::Bold ? 1 : 0];
}

std::uint16_t TextEngine::glyphId(char32_t c) const {
  if (c == '\t') return ' ';
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || isSurrogate(c)) return kReplacement;
  if (c <= 0xFFFF) return static_cast<std::uint16_t>(c);
  auto it = impl_->slots.find(c);
  return it == impl_->slots.end() ? kReplacement : static_cast<std::uint16_t>(it->second);
}

bool TextEngine::hasGlyph(char32_t c, TextStyle style) {
  const std::uint16_t id = glyphId(c);
  if (id == kReplacement && c != kReplacement) return false;
  return font(style)->FindGlyphNoFallback(id) != nullptr;
}

float TextEngine::lineHeight(TextStyle style) {
  return font(style)->FontSize / impl_->scale;
}

float TextEngine::advance(char32_t c, TextStyle style) {
  return font(style)->GetCharAdvance(glyphId(c)) / impl_->scale;
}

float TextEngine::textWidth(std::string_view utf8, TextStyle style) {
  require(utf8);
  ImFont* f = font(style);
  float px = 0;
  for (char32_t c : decodeUtf8(utf8)) px += f->GetCharAdvance(glyphId(c));
  return px / impl_->scale;
}

}  // namespace toolkit
