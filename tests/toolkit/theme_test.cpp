// The default theme: complete in both variants, the exact "hover" tints, the accent
// setting, and the light/dark rule.
#include "toolkit/theme.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace toolkit {
namespace {

// These are the colour names checked. Each must have nonzero alpha in both variants, however
// faint.
TEST(DefaultTheme, EveryColourTheWidgetsUseIsOpaqueEnoughInBothVariants) {
  // Text and surfaces must be visible; tints may be faint but never absent.
  const char* kNames[] = {colors::kBackground,
                          colors::kForeground,
                          colors::kPrimary,
                          colors::kForegroundOnPrimary,
                          colors::kButton,
                          colors::kHover,
                          colors::kFocus,
                          colors::kPressed,
                          colors::kSeparator,
                          colors::kShadow,
                          colors::kOverlayBackground,
                          colors::kError};
  auto theme = defaultTheme();
  for (Variant v : {Variant::Light, Variant::Dark}) {
    for (const char* name : kNames) {
      SCOPED_TRACE(std::string(name) + (v == Variant::Light ? " light" : " dark"));
      EXPECT_GT(theme->color(name, v).a, 0);
    }
  }
  // Text stands out from its background in both variants.
  for (Variant v : {Variant::Light, Variant::Dark}) {
    const Color bg = theme->color(colors::kBackground, v),
                fg = theme->color(colors::kForeground, v);
    // The red and green channel differences together must exceed 300 out of a possible 510; black
    // against white gives 255 + 255 = 510. Blue is not compared.
    EXPECT_GT(std::abs(int(bg.r) - int(fg.r)) + std::abs(int(bg.g) - int(fg.g)), 300);
  }
}

TEST(DefaultTheme, HoverIsTheFaintNeutralTintOfEachVariant) {
  auto theme = defaultTheme();
  // These are exact values: white in dark and black in light, both at alpha 15 out of 255.
  EXPECT_EQ(theme->color("hover", Variant::Dark), (Color{255, 255, 255, 15}));
  EXPECT_EQ(theme->color("hover", Variant::Light), (Color{0, 0, 0, 15}));
}

TEST(DefaultTheme, UnknownNamesAnswerNothing) {
  auto theme = defaultTheme();
  // Names are case sensitive, so "Hover" is unknown even though "hover" exists. Unknown lookups
  // give an empty colour, a zero size and a null icon.
  EXPECT_EQ(theme->color("Hover", Variant::Dark), Color{});
  EXPECT_EQ(theme->size("no such size"), 0);
  EXPECT_EQ(theme->icon("no such icon"), nullptr);
}

TEST(DefaultTheme, PrimaryAndFocusFollowTheAccentSettingAtEveryLookup) {
  auto theme = defaultTheme();
  ::unsetenv("TK_PRIMARY_COLOR");
  // The accent is read from the environment at each lookup, so one theme object answers
  // differently once TK_PRIMARY_COLOR changes. With the variable unset, the default colour comes
  // back.
  const Color blue = theme->color("primary", Variant::Dark);
  ::setenv("TK_PRIMARY_COLOR", "green", 1);
  const Color green = theme->color("primary", Variant::Dark);
  EXPECT_NE(blue, green);
  // Focus is the accent, half transparent: an accent-coloured highlight.
  EXPECT_EQ(theme->color("focus", Variant::Light), (Color{green.r, green.g, green.b, 127}));
  ::setenv("TK_PRIMARY_COLOR", "no such colour", 1);
  // An unrecognised value falls back to the same colour as having no setting at all.
  EXPECT_EQ(theme->color("primary", Variant::Light), blue);
  ::unsetenv("TK_PRIMARY_COLOR");
}

TEST(DefaultTheme, FontsAreFoundThroughFontconfigAndSizesAreSet) {
  auto theme = defaultTheme();
  for (TextStyle style : {TextStyle::Regular, TextStyle::Bold}) {
    const FontFace face = theme->font(style);
    // Each style's font must name a file that this process can read.
    EXPECT_EQ(::access(face.file.c_str(), R_OK), 0) << face.file;
  }
  EXPECT_NE(theme->font(TextStyle::Regular), theme->font(TextStyle::Bold));
  for (const char* name : {sizes::kPadding, sizes::kInnerPadding, sizes::kText,
                           sizes::kSeparatorThickness, sizes::kInlineIcon, sizes::kDialogIcon}) {
    EXPECT_GT(theme->size(name), 0) << name;
  }
  auto error = theme->icon(icons::kError);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->tint, colors::kError);
  // Icon pixels are RGBA at four bytes per pixel, so the buffer holds width times height times 4
  // bytes.
  EXPECT_EQ(error->rgba.size(), static_cast<size_t>(error->width * error->height * 4));
}

TEST(ChooseVariant, SettingThenDesktopPreferenceThenDark) {
  // XDG_CONFIG_HOME points at this temporary directory, so gtk-3.0/settings.ini is read from here
  // rather than from the user's configuration.
  tovin::test::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  struct Case {
    const char* name;
    const char* setting;  // TK_THEME, nullptr = unset
    const char* gtk;      // settings.ini content, nullptr = none
    bool themeSet;
    Variant expected;
  };
  // The cases trace this order: TK_THEME wins when it is light or dark. Otherwise, unless the
  // application is themed, the desktop's settings decide. In any remaining case the result is
  // dark.
  const Case kCases[] = {
      {"nothing known", nullptr, nullptr, false, Variant::Dark},
      {"desktop prefers light", nullptr, "[Settings]\ngtk-application-prefer-dark-theme=0\n", false,
       Variant::Light},
      {"desktop prefers dark", nullptr, "[Settings]\ngtk-application-prefer-dark-theme=true\n",
       false, Variant::Dark},
      {"dark desktop theme", nullptr, "[Settings]\ngtk-theme-name=Adwaita-dark\n", false,
       Variant::Dark},
      {"setting beats desktop", "dark", "[Settings]\ngtk-application-prefer-dark-theme=0\n", false,
       Variant::Dark},
      {"light setting", "light", nullptr, false, Variant::Light},
      // An application with a theme of its own ignores the desktop.
      {"themed, desktop light", nullptr, "[Settings]\ngtk-application-prefer-dark-theme=0\n", true,
       Variant::Dark},
      {"themed, light setting", "light", nullptr, true, Variant::Light},
      {"themed, unknown setting", "sepia", nullptr, true, Variant::Dark},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.setting != nullptr) {
      ::setenv("TK_THEME", c.setting, 1);
    } else {
      ::unsetenv("TK_THEME");
    }
    // Each case starts without a settings file. std::remove only returns an error when the file is
    // absent, and that error is ignored.
    std::remove(config.operator/("gtk-3.0/settings.ini").c_str());
    if (c.gtk != nullptr) tovin::test::writeFile(config / "gtk-3.0/settings.ini", c.gtk);
    // chooseVariant receives only the themed flag. It reads everything else from TK_THEME and the
    // settings file.
    EXPECT_EQ(chooseVariant(c.themeSet), c.expected);
  }
  ::unsetenv("TK_THEME");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace toolkit
