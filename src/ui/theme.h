// `myTheme`, the launcher theme: the toolkit's default theme with "primary" a fixed red
// and "focus" the default "hover", so focus looks like hover instead of an accent ring.
#pragma once

#include <memory>
#include <string>

#include "toolkit/theme.h"

namespace tovin {

// Holds no state: every lookup other than the two colours asks the toolkit's default
// theme afresh, so user-level toolkit settings still apply.
class MyTheme final : public toolkit::Theme {
 public:
  toolkit::Color color(const std::string& name, toolkit::Variant variant) const override;
  toolkit::FontFace font(toolkit::TextStyle style) const override;
  std::shared_ptr<const toolkit::Icon> icon(const std::string& name) const override;
  float size(const std::string& name) const override;
};

std::shared_ptr<const toolkit::Theme> myTheme();

}  // namespace tovin
