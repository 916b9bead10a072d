// Themes answer four lookups: a colour by name and light/dark variant, a font by text
// style, an icon by name and a size by name. Lookups run on the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace toolkit {

enum class Variant { Light, Dark };

enum class TextStyle { Regular, Bold };

// 8-bit, non-premultiplied RGBA.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};

// A font file as fontconfig found it; `index` picks the face inside a collection.
struct FontFace {
  std::string file;
  int index = 0;
  bool operator==(const FontFace&) const = default;
};

// A square image drawn at any size. When `tint` names a colour, only the pixels' alpha is
// used and the theme's colour of that name fills them (so one icon serves both variants).
struct Icon {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, non-premultiplied
  std::string tint;
};

// Colour names the toolkit's widgets use.
namespace colors {
inline constexpr const char* kBackground = "background";
inline constexpr const char* kForeground = "foreground";
inline constexpr const char* kPrimary = "primary";
inline constexpr const char* kForegroundOnPrimary = "foregroundOnPrimary";
inline constexpr const char* kButton = "button";
inline constexpr const char* kHover = "hover";
inline constexpr const char* kFocus = "focus";
inline constexpr const char* kPressed = "pressed";
inline constexpr const char* kSeparator = "separator";
inline constexpr const char* kShadow = "shadow";
inline constexpr const char* kOverlayBackground = "overlayBackground";
inline constexpr const char* kError = "error";
}  // namespace colors

// Size names the toolkit's layouts and widgets use.
namespace sizes {
inline constexpr const char* kPadding = "padding";            // standard gap and margin
inline constexpr const char* kInnerPadding = "innerPadding";  // inside buttons, bars
inline constexpr const char* kText = "text";                  // text height
inline constexpr const char* kLineSpacing = "lineSpacing";    // between wrapped lines
inline constexpr const char* kSeparatorThickness = "separatorThickness";
inline constexpr const char* kInputRadius = "inputRadius";
inline constexpr const char* kInlineIcon = "inlineIcon";  // check box square
inline constexpr const char* kDialogIcon = "dialogIcon";
}  // namespace sizes

// Icon names the toolkit uses.
namespace icons {
inline constexpr const char* kError = "error";
}  // namespace icons

// The four lookups. Implementations must be cheap and keep no state that changes while
// a window is shown; the toolkit may call them many times per frame.
class Theme {
 public:
  virtual ~Theme() = default;
  virtual Color color(const std::string& name, Variant variant) const = 0;
  virtual FontFace font(TextStyle style) const = 0;
  virtual std::shared_ptr<const Icon> icon(const std::string& name) const = 0;
  virtual float size(const std::string& name) const = 0;
};

// The toolkit's built-in theme, with the user's toolkit settings applied (the accent
// colour from TK_PRIMARY_COLOR). Complete for both variants; unknown colour names answer
// transparent, unknown sizes 0, unknown icons nullptr. Safe from any thread.
std::shared_ptr<const Theme> defaultTheme();

// The variant an application uses. `themeSet` tells whether the application carries a
// theme of its own: such applications are dark unless the toolkit setting TK_THEME says
// "light"; the others follow TK_THEME, else the desktop's reported preference, else dark.
Variant chooseVariant(bool themeSet);

}  // namespace toolkit
