// The launcher theme and the application identity.
#include "ui/theme.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/test_support.h"
#include "toolkit/identity.h"
#include "ui/identity.h"

namespace tovin {
namespace {

using toolkit::Color;
using toolkit::Variant;

// Every accent the toolkit variable can hold is tried in both variants: only "primary" (fixed red)
// and "focus" (the default theme's hover colour) change, and every other name, including
// near-misses that differ by case, a trailing space or a newline, falls through to the default
// theme.
TEST(MyTheme, ChangesPrimaryAndFocusOnlyWithNamesComparedExactly) {
  auto mine = myTheme();
  auto base = toolkit::defaultTheme();
  const Color red{200, 0, 0, 255};
  // Whatever accent the user picked for the toolkit.
  for (const char* accent : {"", "green", "purple"}) {
    ::setenv("TK_PRIMARY_COLOR", accent, 1);
    for (Variant v : {Variant::Light, Variant::Dark}) {
      SCOPED_TRACE(std::string(accent) + (v == Variant::Light ? " light" : " dark"));
      EXPECT_EQ(mine->color("primary", v), red);
      EXPECT_EQ(mine->color("focus", v), base->color("hover", v));
      for (const char* name : {"hover", "background", "foreground", "foregroundOnPrimary",
                               "separator", "error", "button", "shadow", "Primary", "PRIMARY",
                               "Focus", "focus ", "primary\n", "", "no such colour"}) {
        SCOPED_TRACE(name);
        // Exact name comparison means "Primary" or "focus " must give the base colour, not the
        // overridden one.
        EXPECT_EQ(mine->color(name, v), base->color(name, v));
      }
    }
  }
  ::unsetenv("TK_PRIMARY_COLOR");
  // The focus highlight is the faint neutral tint, not the default theme's accent tint.
  for (Variant v : {Variant::Light, Variant::Dark}) {
    // With the variable unset, the overridden focus still differs from the base focus.
    EXPECT_NE(mine->color("focus", v), base->color("focus", v));
  }
  EXPECT_NE(mine->color("Primary", Variant::Dark), red);
}

// Fonts, icons and sizes are delegated to the default theme, unknown names included.
TEST(MyTheme, FontsIconsAndSizesAreTheDefaultThemes) {
  auto mine = myTheme();
  auto base = toolkit::defaultTheme();
  for (auto style : {toolkit::TextStyle::Regular, toolkit::TextStyle::Bold}) {
    EXPECT_EQ(mine->font(style), base->font(style));
  }
  EXPECT_EQ(mine->icon("error"), base->icon("error"));
  EXPECT_EQ(mine->icon("no such icon"), nullptr);
  for (const char* name : {"padding", "innerPadding", "text", "separatorThickness", "nothing"}) {
    EXPECT_EQ(mine->size(name), base->size(name)) << name;
  }
}

// The registered record is read back through the toolkit, and the icon bytes must equal the asset
// file at ICON_PNG_PATH exactly.
TEST(Identity, RegistersTheFixedRecordWithTheIconBuiltIn) {
  registerIdentity();
  const toolkit::AppIdentity& id = toolkit::identity();
  EXPECT_EQ(id.identifier, "");
  EXPECT_EQ(id.name, "Tovin-Launcher");
  EXPECT_EQ(id.version, "0.0.1");
  EXPECT_EQ(id.build, 1);
  EXPECT_FALSE(id.release);
  EXPECT_TRUE(id.custom.empty());
  EXPECT_TRUE(id.migrations.empty());
  EXPECT_EQ(id.icon.name, "Icon.png");
  const auto asset = test::readFile(ICON_PNG_PATH);
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(std::string(id.icon.content), *asset);
}

TEST(Identity, TheIconIsA128SquareRgbaPngOf8BitsNotInterlaced) {
  const std::string_view png = applicationIcon();
  // The 8-byte signature, IHDR length and type (8), 13 data bytes and CRC (4) need 33 bytes, so
  // every fixed offset read below is in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Big-endian read: bytes 00 00 00 80 give 128.
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 128u);  // width
  EXPECT_EQ(be32(20), 128u);  // height
  // Byte 24 holds the bit depth, 25 the colour type, and 28 the interlace method.
  EXPECT_EQ(png[24], 8);      // bits per channel
  EXPECT_EQ(png[25], 6);      // RGBA
  EXPECT_EQ(png[28], 0);      // not interlaced
}

}  // namespace
}  // namespace tovin
