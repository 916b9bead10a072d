/*
 * Gives the launcher its theme: a fixed red for "primary", the default "hover" colour in place of
 * "focus", and every other colour, font, icon and size taken from the toolkit's default theme at
 * each lookup.
 */
#include "ui/theme.h"

namespace tovin {

toolkit::Color MyTheme::color(const std::string& name, toolkit::Variant variant) const {
  // Exact comparison on purpose: "Primary" is another colour name.
  if (name == "primary") return {200, 0, 0, 255};
  // The same variant is passed on, so focus and hover match in every variant.
  if (name == "focus") return toolkit::defaultTheme()->color("hover", variant);
  return toolkit::defaultTheme()->color(name, variant);
}

toolkit::FontFace MyTheme::font(toolkit::TextStyle style) const {
  return toolkit::defaultTheme()->font(style);
}

std::shared_ptr<const toolkit::Icon> MyTheme::icon(const std::string& name) const {
  return toolkit::defaultTheme()->icon(name);
}

float MyTheme::size(const std::string& name) const {
  return toolkit::defaultTheme()->size(name);
}

// Each call builds a new, stateless instance.
std::shared_ptr<const toolkit::Theme> myTheme() {
  return std::make_shared<MyTheme>();
}

}  // namespace tovin
