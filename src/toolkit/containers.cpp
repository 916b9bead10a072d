/*
 * Lays out and draws the children of the box, centring and margin containers. All three use the
 * same measure-then-place protocol: a parent asks its children for minSize and heightForWidth,
 * gives each one a rect through layout, and draw paints the children in order. Box passes its
 * children through shown() on every call, so null entries are skipped everywhere and spacers are
 * told apart by their dynamic type. Gaps and margins both come from the context's padding size.
 */
#include "toolkit/containers.h"

#include <algorithm>

#include "toolkit/widgets.h"

namespace toolkit {
namespace {

bool isSpacer(const WidgetPtr& w) {
  return dynamic_cast<const Spacer*>(w.get()) != nullptr;
}

// Visible children, and how many of them are spacers.
struct Shown {
  std::vector<WidgetPtr> items;
  int spacers = 0;
  // Non-spacer children; only these count toward the gaps.
  int others = 0;
};

Shown shown(const std::vector<WidgetPtr>& children) {
  Shown s;
  for (const auto& c : children) {
    if (!c) continue;
    s.items.push_back(c);
    (isSpacer(c) ? s.spacers : s.others)++;
  }
  return s;
}

// One padding between each pair of non-spacers. With padding 8 and three of them this gives 16;
// zero or one of them gives no gap.
float gaps(const Context& ctx, const Shown& s) {
  return s.others > 1 ? ctx.size(sizes::kPadding) * static_cast<float>(s.others - 1) : 0;
}

}  // namespace

Size Box::minSize(const Context& ctx) {
  const Shown s = shown(children_);
  Size total;
  for (const auto& c : s.items) {
    // Spacers add nothing to the minimum size; they only take leftover room.
    if (isSpacer(c)) continue;
    const Size m = c->minSize(ctx);
    if (axis_ == Axis::Vertical) {
      total.width = std::max(total.width, m.width);
      total.height += m.height;
    } else {
      total.width += m.width;
      total.height = std::max(total.height, m.height);
    }
  }
  (axis_ == Axis::Vertical ? total.height : total.width) += gaps(ctx, s);
  return total;
}

std::vector<float> Box::rowWidths(const Context& ctx, float width) {
  const Shown s = shown(children_);
  std::vector<float> widths;
  float used = gaps(ctx, s);
  for (const auto& c : s.items) {
    widths.push_back(isSpacer(c) ? 0 : c->minSize(ctx).width);
    used += widths.back();
  }
  // Leftover room goes evenly to the spacers, and when there is none they get zero width. For
  // example, width 300, padding 8 and children 50, spacer, 70 give used = 8+50+70 = 128 and a
  // spacer width of 172.
  if (s.spacers > 0 && width > used) {
    const float share = (width - used) / static_cast<float>(s.spacers);
    for (size_t i = 0; i < s.items.size(); ++i) {
      if (isSpacer(s.items[i])) widths[i] = share;
    }
  }
  return widths;
}

float Box::heightForWidth(const Context& ctx, float width) {
  const Shown s = shown(children_);
  float height = 0;
  if (axis_ == Axis::Vertical) {
    for (const auto& c : s.items) {
      if (!isSpacer(c)) height += c->heightForWidth(ctx, width);
    }
    return height + gaps(ctx, s);
  }
  // Each child of a row is measured at the width layout will give it, so the row is as tall as its
  // tallest child at that width.
  const std::vector<float> widths = rowWidths(ctx, width);
  for (size_t i = 0; i < s.items.size(); ++i) {
    if (!isSpacer(s.items[i]))
      height = std::max(height, s.items[i]->heightForWidth(ctx, widths[i]));
  }
  return height;
}

void Box::layout(const Context& ctx, Rect rect) {
  rect_ = rect;
  const Shown s = shown(children_);
  const float gap = ctx.size(sizes::kPadding);
  if (axis_ == Axis::Horizontal) {
    const std::vector<float> widths = rowWidths(ctx, rect.width);
    float x = rect.x;
    for (size_t i = 0; i < s.items.size(); ++i) {
      s.items[i]->layout(ctx, {x, rect.y, widths[i], rect.height});
      x += widths[i];
      // Only a non-spacer is followed by a gap.
      if (!isSpacer(s.items[i])) x += gap;
    }
    return;
  }
  std::vector<float> heights;
  float used = gaps(ctx, s);
  for (const auto& c : s.items) {
    // Each child's height is what it needs at the full width; spacers start at zero.
    heights.push_back(isSpacer(c) ? 0 : c->heightForWidth(ctx, rect.width));
    used += heights.back();
  }
  // Short of room (a window held inside the work area), the children that can show less
  // give way, down to their minimum, so that the ones below them stay inside.
  for (size_t i = 0; i < s.items.size() && used > rect.height; ++i) {
    if (isSpacer(s.items[i]) || !s.items[i]->canShrink()) continue;
    const float least = s.items[i]->minSize(ctx).height;
    // A child gives at most the overshoot and at most what it has above its minimum. With used 500
    // in 400, height 300 and minimum 120, it gives 100 and the loop stops.
    const float give = std::min(used - rect.height, std::max(0.0f, heights[i] - least));
    heights[i] -= give;
    used -= give;
  }
  // Spacers share only the room left after shrinking; while the children still overflow, spacers
  // get zero height.
  const float share = s.spacers > 0 && rect.height > used
                          ? (rect.height - used) / static_cast<float>(s.spacers)
                          : 0;
  float y = rect.y;
  for (size_t i = 0; i < s.items.size(); ++i) {
    if (isSpacer(s.items[i])) {
      s.items[i]->layout(ctx, {rect.x, y, rect.width, share});
      y += share;
      continue;
    }
    s.items[i]->layout(ctx, {rect.x, y, rect.width, heights[i]});
    y += heights[i] + gap;
  }
}

void Box::draw(Painter& painter) {
  for (const auto& c : children_) {
    if (c) c->draw(painter);
  }
}

Size Center::minSize(const Context& ctx) {
  return child_->minSize(ctx);
}

float Center::heightForWidth(const Context& ctx, float width) {
  // Measured at the width layout will give the child, which is never wider than its minimum.
  return child_->heightForWidth(ctx, std::min(width, child_->minSize(ctx).width));
}

void Center::layout(const Context& ctx, Rect rect) {
  rect_ = rect;
  const Size m = child_->minSize(ctx);
  // The child is clipped to the rect in both directions, and what is left over is split evenly on
  // each side.
  const float w = std::min(m.width, rect.width);
  const float h = std::min(child_->heightForWidth(ctx, w), rect.height);
  child_->layout(ctx, {rect.x + (rect.width - w) / 2, rect.y + (rect.height - h) / 2, w, h});
}

void Center::draw(Painter& painter) {
  child_->draw(painter);
}

Size Margin::minSize(const Context& ctx) {
  // Padding is added on both sides of each axis.
  const float m = 2 * ctx.size(sizes::kPadding);
  const Size c = child_->minSize(ctx);
  return {c.width + m, c.height + m};
}

float Margin::heightForWidth(const Context& ctx, float width) {
  const float m = 2 * ctx.size(sizes::kPadding);
  return child_->heightForWidth(ctx, std::max(0.0f, width - m)) + m;
}

void Margin::layout(const Context& ctx, Rect rect) {
  rect_ = rect;
  const float p = ctx.size(sizes::kPadding);
  // Clamped at zero, so a rect narrower than the margins never gives the child a negative size.
  child_->layout(ctx, {rect.x + p, rect.y + p, std::max(0.0f, rect.width - 2 * p),
                       std::max(0.0f, rect.height - 2 * p)});
}

void Margin::draw(Painter& painter) {
  child_->draw(painter);
}

}  // namespace toolkit
