// Containers: vertical and horizontal boxes, a centring container and a margin container.
// Gaps and margins are the theme's "padding".
#pragma once

#include <memory>
#include <vector>

#include "toolkit/widget.h"

namespace toolkit {

// Children stacked top to bottom at their minimum heights, stretched to the full width,
// with the standard gap between them. Spacers share whatever height is left over.
class VBox : public Widget {
 public:
  VBox() = default;
  explicit VBox(std::vector<WidgetPtr> children) : children_(std::move(children)) {}
  void add(WidgetPtr child) { children_.push_back(std::move(child)); }

  Size minSize(const Context& ctx) override;
  float heightForWidth(const Context& ctx, float width) override;
  void layout(const Context& ctx, Rect rect) override;
  void draw(Painter& painter) override;
  std::vector<WidgetPtr> children() const override { return children_; }

 private:
  std::vector<WidgetPtr> children_;
};

// Children left to right at their minimum widths, stretched to the full height, with the
// standard gap between them. Spacers share whatever width is left over.
class HBox : public Widget {
 public:
  HBox() = default;
  explicit HBox(std::vector<WidgetPtr> children) : children_(std::move(children)) {}
  void add(WidgetPtr child) { children_.push_back(std::move(child)); }

  Size minSize(const Context& ctx) override;
  float heightForWidth(const Context& ctx, float width) override;
  void layout(const Context& ctx, Rect rect) override;
  void draw(Painter& painter) override;
  std::vector<WidgetPtr> children() const override { return children_; }

 private:
  std::vector<WidgetPtr> children_;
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

 private:
  WidgetPtr child_;
};

}  // namespace toolkit
