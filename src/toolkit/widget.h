// The widget tree's base: every widget reports a minimum size, is placed into a rectangle
// by its parent, and draws itself there. Everything here runs on the UI thread and is
// measured in device-independent units.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/geometry.h"
#include "toolkit/theme.h"

struct ImDrawList;

namespace toolkit {

class TextEngine;

// What a widget may ask while measuring and drawing: the theme under the application's
// variant, text measurement, and the window's hover/focus state.
class Context {
 public:
  Context(const Theme& theme, Variant variant, TextEngine& text)
      : theme_(theme), variant_(variant), text_(text) {}

  const Theme& theme() const { return theme_; }
  Variant variant() const { return variant_; }
  Color color(const std::string& name) const { return theme_.color(name, variant_); }
  float size(const std::string& name) const { return theme_.size(name); }
  std::shared_ptr<const Icon> icon(const std::string& name) const { return theme_.icon(name); }
  TextEngine& text() const { return text_; }

  // Height of one line of text and the width of a single-line text.
  float lineHeight(TextStyle style) const;
  float textWidth(std::string_view utf8, TextStyle style) const;
  // Lines of `utf8` wrapped to `width`: breaks at spaces, and inside a word that alone is
  // wider than a line. Explicit '\n' always breaks.
  std::vector<std::string> wrapText(std::string_view utf8, float width, TextStyle style) const;

  // Set by the window while it lays out and draws.
  const class Widget* hovered = nullptr;
  const class Widget* focused = nullptr;
  const class Widget* pressed = nullptr;

 private:
  const Theme& theme_;
  Variant variant_;
  TextEngine& text_;
};

// Draws into the window in units; scales to pixels itself. Dear ImGui's draw lists count
// vertices in 16 bits, so a frame that needs more (a very long text, a large icon on a
// dense display) goes on in a fresh list from `more`; what lies outside `visible` (pixels)
// is not drawn at all.
class Painter {
 public:
  Painter(const Context& context, ImDrawList* drawList, float scale,
          std::function<ImDrawList*()> more, Size visible)
      : context_(context),
        drawList_(drawList),
        scale_(scale),
        more_(std::move(more)),
        visible_(visible) {}

  const Context& context() const { return context_; }

  void fillRect(Rect rect, Color color, float radius = 0);
  void strokeRect(Rect rect, Color color, float thickness, float radius = 0);
  void polyline(const std::vector<Point>& points, Color color, float thickness);
  void fillCircle(Point centre, float radius, Color color);
  // One line of text, its top-left corner at `at`.
  void text(Point at, std::string_view utf8, TextStyle style, Color color);
  void icon(const Icon& icon, Rect rect, Color tint);

 private:
  // The list to draw `vertices` more vertices into.
  ImDrawList* room(unsigned vertices);

  const Context& context_;
  ImDrawList* drawList_;
  float scale_;
  std::function<ImDrawList*()> more_;
  Size visible_;
};

// The base of every widget: measured, placed by its parent, drawn, and (when focusable)
// driven by Tab, Space and the pointer. Owned through shared pointers in the tree.
class Widget {
 public:
  virtual ~Widget() = default;

  // The smallest size the widget can be drawn at.
  virtual Size minSize(const Context& ctx) = 0;
  // The height needed at `width` (never less than the minimum height); differs from the
  // minimum only for widgets whose text wraps.
  virtual float heightForWidth(const Context& ctx, float width) {
    (void)width;
    return minSize(ctx).height;
  }
  // Places the widget; containers place their children here too.
  virtual void layout(const Context& ctx, Rect rect) {
    (void)ctx;
    rect_ = rect;
  }
  virtual void draw(Painter& painter) = 0;
  virtual std::vector<std::shared_ptr<Widget>> children() const { return {}; }

  // Input. A focusable widget takes keyboard focus by Tab or a click; `activate` runs on
  // Space while focused and on a primary click inside `hitRect`.
  virtual bool focusable() const { return false; }
  virtual Rect hitRect() const { return rect_; }
  virtual void activate() {}

  // True when the widget may be laid out shorter than heightForWidth asks, and then shows
  // less of itself: a column short of room takes the room from these.
  virtual bool canShrink() const { return false; }

  Rect rect() const { return rect_; }

 protected:
  Rect rect_;
};

using WidgetPtr = std::shared_ptr<Widget>;

}  // namespace toolkit
