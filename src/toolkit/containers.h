// Containers: vertical and horizontal boxes, a centring container and a margin container.
// Gaps and margins are the theme's "padding".
#pragma once

#include <memory>
#include <vector>

#include "toolkit/widget.h"

namespace toolkit {

// Children in a row or a column at their minimum sizes, stretched across the other
// direction, with the standard gap between them. Spacers share whatever room is left over
// (and take no gap of their own). Use VBox or HBox.
class Box : public Widget {
 public:
  enum class Axis { Vertical, Horizontal };

  void add(WidgetPtr child) { children_.push_back(std::move(child)); }

  Size minSize(const Context& ctx) override;
  float heightForWidth(const Context& ctx, float width) override;
  void layout(const Context& ctx, Rect rect) override;
  void draw(Painter& painter) override;
  std::vector<WidgetPtr> children() const override { return children_; }

 protected:
  Box(Axis axis, std::vector<WidgetPtr> children) : axis_(axis), children_(std::move(children)) {}

 private:
  // Widths of the children of a horizontal box given `width` in all.
  std::vector<float> rowWidths(const Context& ctx, float width);
  Axis axis_;
  std::vector<WidgetPtr> children_;
};

// Children stacked top to bottom, stretched to the full width.
class VBox : public Box {
 public:
  VBox() : Box(Axis::Vertical, {}) {}
  explicit VBox(std::vector<WidgetPtr> children) : Box(Axis::Vertical, std::move(children)) {}
};

// Children left to right, stretched to the full height.
class HBox : public Box {
 public:
  HBox() : Box(Axis::Horizontal, {}) {}
  explicit HBox(std::vector<WidgetPtr> children) : Box(Axis::Horizontal, std::move(children)) {}
};

// Keeps its child at the child's minimum size, in the middle of the space given.
class Center : public Widget {
 public:
  explicit Center(WidgetPtr child) : child_(std::move(child)) {}

  Size minSize(const Context& ctx) override;
  float heightForWidth(const Context& ctx, float width) override;
  void layout(const Context& ctx, Rect rect) override;
  void draw(Painter& painter) override;
  std::vector<WidgetPtr> children() const override { return {child_}; }

 private:
  WidgetPtr child_;
};

// Insets its child by the standard margin on all four sides.
class Margin : public Widget {
 public:
  explicit Margin(WidgetPtr child) : child_(std::move(child)) {}

  Size minSize(const Context& ctx) override;
  float heightForWidth(const Context& ctx, float width) override;
  void layout(const Context& ctx, Rect rect) override;
  void draw(Painter& painter) override;
  std::vector<WidgetPtr> children() const override { return {child_}; }
  bool canShrink() const override { return child_->canShrink(); }

 private:
  WidgetPtr child_;
};

}  // namespace toolkit
