/*
 * Builds the toolkit's one built-in theme and picks the light or dark variant. DefaultTheme
 * answers most colours from a fixed light/dark table, but the accent and focus colours read
 * TK_PRIMARY_COLOR on every call. Sizes come from a fixed table, fonts from two fontconfig matches
 * made once in its constructor, and its only icon is an error badge drawn at construction.
 * defaultTheme creates that object once and shares it. chooseVariant consults TK_THEME, then
 * whether the application has its own theme, then the GTK settings file.
 */
#include "toolkit/theme.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "toolkit/fontconfig_library.h"

namespace toolkit {
namespace {

// One colour per variant; color() returns the member that matches the Variant it is given.
struct Palette {
  Color light;
  Color dark;
};

// The accent colours a user may pick with TK_PRIMARY_COLOR; blue when unset or unknown.
Color accentColor() {
  static const std::map<std::string_view, Color> kAccents = {
      {"blue", {41, 111, 246, 255}},  {"red", {244, 67, 54, 255}},
      {"orange", {255, 152, 0, 255}}, {"yellow", {255, 235, 59, 255}},
      {"green", {139, 195, 74, 255}}, {"purple", {156, 39, 176, 255}},
      {"brown", {121, 85, 72, 255}},  {"gray", {158, 158, 158, 255}},
  };
  // Read on each call, so a changed environment takes effect at the next lookup; the match is
  // exact and case-sensitive, so a name such as "Blue" falls back to blue.
  const char* chosen = std::getenv("TK_PRIMARY_COLOR");
  if (chosen != nullptr) {
    auto it = kAccents.find(chosen);
    if (it != kAccents.end()) return it->second;
  }
  return kAccents.at("blue");
}

Color withAlpha(Color c, std::uint8_t a) {
  c.a = a;
  return c;
}

const std::map<std::string_view, Palette>& fixedPalette() {
  // Hover and pressed have low alpha (15 to 30 of 255), so they only shade whatever lies beneath
  // them; the error red is the same in both variants.
  static const std::map<std::string_view, Palette> kPalette = {
      {colors::kBackground, {{255, 255, 255, 255}, {23, 23, 24, 255}}},
      {colors::kForeground, {{23, 23, 24, 255}, {243, 243, 243, 255}}},
      {colors::kForegroundOnPrimary, {{255, 255, 255, 255}, {255, 255, 255, 255}}},
      {colors::kButton, {{240, 240, 240, 255}, {40, 41, 46, 255}}},
      {colors::kHover, {{0, 0, 0, 15}, {255, 255, 255, 15}}},
      {colors::kPressed, {{0, 0, 0, 25}, {255, 255, 255, 30}}},
      {colors::kSeparator, {{227, 227, 227, 255}, {60, 60, 64, 255}}},
      {colors::kShadow, {{0, 0, 0, 51}, {0, 0, 0, 102}}},
      {colors::kOverlayBackground, {{255, 255, 255, 255}, {30, 30, 32, 255}}},
      {colors::kError, {{244, 67, 54, 255}, {244, 67, 54, 255}}},
  };
  return kPalette;
}

const std::map<std::string_view, float>& sizeTable() {
  // Values are in units; TextEngine multiplies the text size by the window's content scale, e.g.
  // 14 × 1.5 = 21 pixels.
  static const std::map<std::string_view, float> kSizes = {
      {sizes::kPadding, 6},     {sizes::kInnerPadding, 8},       {sizes::kText, 14},
      {sizes::kLineSpacing, 4}, {sizes::kSeparatorThickness, 1}, {sizes::kInputRadius, 5},
      {sizes::kInlineIcon, 20}, {sizes::kDialogIcon, 48},
  };
  return kSizes;
}

FontFace findFont(TextStyle style) {
  FontFace face;
  const Fontconfig* fc = fontconfig();
  // An empty FontFace (no file) is returned when fontconfig is unavailable or matches nothing;
  // TextEngine then falls back to ImGui's built-in font.
  if (fc == nullptr || !fc->Init()) return face;
  FcPattern* pattern = fc->NameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  if (pattern == nullptr) return face;
  fc->PatternAddInteger(pattern, FC_WEIGHT,
                        style == TextStyle::Bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  fc->PatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  // Only outline fonts scale to every content scale.
  fc->PatternAddBool(pattern, FC_SCALABLE, FcTrue);
  // Substitution runs before matching so the configuration's aliases for sans-serif and its
  // default properties are filled into the pattern.
  fc->ConfigSubstitute(nullptr, pattern, FcMatchPattern);
  fc->DefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = fc->FontMatch(nullptr, pattern, &result);
  if (match != nullptr) {
    FcChar8* file = nullptr;
    int index = 0;
    if (fc->PatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      face.file = reinterpret_cast<const char*>(file);
    }
    if (fc->PatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) face.index = index;
    // The path has already been copied into face.file, which matters because `file` points into
    // the match freed here.
    fc->PatternDestroy(match);
  }
  fc->PatternDestroy(pattern);
  return face;
}

// A round badge with an exclamation mark cut out, as an alpha mask tinted "error".
std::shared_ptr<const Icon> makeErrorIcon() {
  constexpr int kSide = 96;
  // Each pixel's alpha is the share of 4 × 4 = 16 subsamples that fall inside the shape, which
  // antialiases the edges.
  constexpr int kSamples = 4;
  auto icon = std::make_shared<Icon>();
  icon->name = icons::kError;
  icon->width = icon->height = kSide;
  icon->tint = colors::kError;
  // All channels start at 255 (white); only alpha is rewritten below, since the tint supplies the
  // colour.
  icon->rgba.assign(kSide * kSide * 4, 255);
  const float c = kSide / 2.0f;
  const float radius = kSide * 0.46f;
  auto inside = [&](float x, float y) {
    const float dx = x - c, dy = y - c;
    // Nothing is drawn outside the circle of radius 0.46 × 96 ≈ 44.2 pixels around the centre.
    if (dx * dx + dy * dy > radius * radius) return false;
    const float half = kSide * 0.055f;
    // The bar is about 10.6 pixels wide (half = 5.28) and runs from y ≈ 21.1 to 57.6; the dot is
    // centred at y ≈ 70.1 with radius ≈ 7.1; both are holes, since they return false.
    const bool bar = std::fabs(dx) <= half && y >= kSide * 0.22f && y <= kSide * 0.60f;
    const float dotY = kSide * 0.73f;
    const bool dot = dx * dx + (y - dotY) * (y - dotY) <= half * half * 1.8f;
    return !(bar || dot);
  };
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          hits += inside(x + (sx + 0.5f) / kSamples, y + (sy + 0.5f) / kSamples) ? 1 : 0;
        }
      }
      // Integer division: 12 hits of 16 gives 12 × 255 / 16 = 191.
      icon->rgba[(y * kSide + x) * 4 + 3] =
          static_cast<std::uint8_t>(hits * 255 / (kSamples * kSamples));
    }
  }
  return icon;
}

class DefaultTheme final : public Theme {
 public:
  // The font lookups and the icon raster happen once here; font() and icon() later only return
  // what was stored.
  DefaultTheme()
      : regular_(findFont(TextStyle::Regular)),
        bold_(findFont(TextStyle::Bold)),
        errorIcon_(makeErrorIcon()) {}

  Color color(const std::string& name, Variant variant) const override {
    // The accent is the user's setting at the time of the lookup.
    if (name == colors::kPrimary) return accentColor();
    // The focus highlight is a tint of the accent colour, so keyboard focus stands out
    // from a mere hover.
    if (name == colors::kFocus) return withAlpha(accentColor(), 127);
    // An unknown name yields a default Color, which is fully transparent.
    auto it = fixedPalette().find(name);
    if (it == fixedPalette().end()) return {};
    return variant == Variant::Light ? it->second.light : it->second.dark;
  }

  FontFace font(TextStyle style) const override {
    return style == TextStyle::Bold ? bold_ : regular_;
  }

  std::shared_ptr<const Icon> icon(const std::string& name) const override {
    return name == icons::kError ? errorIcon_ : nullptr;
  }

  float size(const std::string& name) const override {
    auto it = sizeTable().find(name);
    return it == sizeTable().end() ? 0 : it->second;
  }

 private:
  FontFace regular_;
  FontFace bold_;
  std::shared_ptr<const Icon> errorIcon_;
};

std::string trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  // On an all-blank string the first erase already empties it; find_last_not_of then returns npos,
  // and npos + 1 wraps to 0, so nothing more is erased.
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

// The desktop's light/dark preference as GTK settings report it, if they do.
std::optional<Variant> desktopPreference() {
  std::string dir;
  // XDG_CONFIG_HOME counts only as an absolute path; otherwise ~/.config is used, and with neither
  // there is no preference.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    dir = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return std::nullopt;
  }
  // A missing file leaves the stream failed, so the loop never runs and nullopt is returned.
  std::ifstream in(dir + "/gtk-3.0/settings.ini");
  std::string line;
  std::optional<Variant> found;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = text::toLowerAscii(trim(line.substr(eq + 1)));
    // Prefer-dark 1/true returns Dark at once; 0/false records Light, which blocks later
    // theme-name checks and also overrides an earlier dark theme name.
    if (key == "gtk-application-prefer-dark-theme") {
      if (value == "1" || value == "true") return Variant::Dark;
      if (value == "0" || value == "false") found = Variant::Light;
    } else if (key == "gtk-theme-name" && !found) {
      // The value is already lower-cased, so a name such as "mytheme-Dark" also counts as dark.
      const bool dark = value.size() >= 5 && value.compare(value.size() - 5, 5, "-dark") == 0;
      if (dark) found = Variant::Dark;
    }
  }
  return found;
}

}  // namespace

std::shared_ptr<const Theme> defaultTheme() {
  static std::once_flag once;
  static std::shared_ptr<const Theme> theme;
  // call_once ensures concurrent first calls build exactly one DefaultTheme; later calls only copy
  // the shared pointer.
  std::call_once(once, [] { theme = std::make_shared<DefaultTheme>(); });
  return theme;
}

Variant chooseVariant(bool themeSet) {
  // Any value other than exactly "light" or "dark" is ignored and the next rule decides.
  if (const char* setting = std::getenv("TK_THEME"); setting != nullptr) {
    if (std::strcmp(setting, "light") == 0) return Variant::Light;
    if (std::strcmp(setting, "dark") == 0) return Variant::Dark;
  }
  if (themeSet) return Variant::Dark;
  // Without a readable GTK preference the variant is dark.
  return desktopPreference().value_or(Variant::Dark);
}

}  // namespace toolkit
