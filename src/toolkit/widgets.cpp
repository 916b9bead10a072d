/*
 * Implements the label, check box, button, separator and progress bar, plus a helper that wraps
 * text and, when it takes too many lines, searches for how much of each end can stay around an
 * ellipsis. Each widget measures itself through the Context in minSize and heightForWidth, then
 * draws through the Painter into the rect its parent gave it. Labels and progress bars read either
 * their own value or a bound holder, and text() and value() pick between the two for every measure
 * and draw. Some text measurements are made only to register characters for the atlas, so their
 * results are discarded.
 */
#include "toolkit/widgets.h"

#include <algorithm>
#include <cmath>

#include "toolkit/text_engine.h"

namespace toolkit {
namespace {

// Scales alpha only; for example, alpha 200 with factor 0.5 becomes 100.
Color withAlpha(Color c, float factor) {
  c.a = static_cast<std::uint8_t>(std::round(c.a * factor));
  return c;
}

// Always yields at least one element: "" gives {""}, and "a\n" gives {"a", ""}, so a trailing
// newline counts as an empty last line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// Lines are separated by spacing, with no gap after the last one, and zero lines count as one. For
// example, 3 lines of height 20 with spacing 4 give 3·20 + 2·4 = 68.
float blockHeight(const Context& ctx, size_t lines, TextStyle style) {
  const auto n = static_cast<float>(std::max<size_t>(lines, 1));
  return n * ctx.lineHeight(style) + (n - 1) * ctx.size(sizes::kLineSpacing);
}

constexpr std::u32string_view kEllipsis = U"\u2026";

// Labels keep a full inner padding at the sides and half of it above and below, so rows
// of text sit close together in a box.
float labelPadX(const Context& ctx) {
  return ctx.size(sizes::kInnerPadding);
}
float labelPadY(const Context& ctx) {
  return ctx.size(sizes::kInnerPadding) / 2;
}

}  // namespace

std::vector<std::string> wrapCutMiddle(const Context& ctx, const std::string& text, float width,
                                       size_t maxLines, TextStyle style) {
  std::vector<std::string> lines = ctx.wrapText(text, width, style);
  // When the text already wraps into few enough lines, it is returned whole, with no cut.
  if (lines.size() <= maxLines) return lines;
  // The most characters kept at each end that still fit; none at all always fits a line.
  size_t fits = 0, fails = decodeUtf8(text).size() / 2 + 1;
  // Binary search. Keeping `fits` characters per end is known to fit, and `fails` per end is known
  // not to. It stops when the two are adjacent, so a 1000-character text takes about nine trial
  // wraps.
  while (fails - fits > 1) {
    const size_t mid = fits + (fails - fits) / 2;
    (ctx.wrapText(text::cutMiddle(text, mid), width, style).size() <= maxLines ? fits : fails) =
        mid;
  }
  // The loop keeps only the count, so the winning cut is wrapped once more to get its lines.
  return ctx.wrapText(text::cutMiddle(text, fits), width, style);
}

// --- Label ---

Label::Label(std::string text) : text_(std::move(text)) {}

void Label::setText(std::string text) {
  // On a bound label, text_ is neither written nor read.
  if (binding_) {
    binding_->set(std::move(text));
  } else {
    text_ = std::move(text);
  }
}

const std::string& Label::text() const {
  return binding_ ? binding_->get() : text_;
}

void Label::bind(const std::shared_ptr<BoundText>& text) {
  binding_ = text;
}

std::string Label::shownText() const {
  return text::cutMiddle(text(), kShownFromEachEnd);
}

Size Label::minSize(const Context& ctx) {
  const float padX = labelPadX(ctx), padY = labelPadY(ctx);
  const std::string shown = shownText();
  if (wrap_ == Wrap::OffCutMiddle || wrap_ == Wrap::WordCutMiddle) {
    // Cut-middle modes may draw an ellipsis that the text itself lacks, so its glyph is measured
    // here, before draw needs it.
    ctx.textWidth(encodeUtf8(kEllipsis), style_);  // registers it for the atlas
  }
  if (wrap_ == Wrap::Word || wrap_ == Wrap::WordCutMiddle) {
    // Wrapped text can be as narrow as its widest character; its height comes from the
    // width it is finally given (heightForWidth).
    float widest = 0;
    // A wrapped label can shrink to about one wide glyph. The wider of 'W' and 'M' stands in for
    // the widest character.
    for (char32_t c : std::u32string{U'W', U'M'})
      widest = std::max(widest, ctx.text().advance(c, style_));
    ctx.textWidth(shown, style_);  // registers the characters for the atlas
    // Only one line's height is given here. The real height depends on the width and comes from
    // heightForWidth.
    return {widest + 2 * padX, blockHeight(ctx, 1, style_) + 2 * padY};
  }
  // Unwrapped, the label is as wide as its widest '\n'-separated line and one line tall per line.
  const auto lines = splitLines(shown);
  float width = 0;
  for (const auto& line : lines) width = std::max(width, ctx.textWidth(line, style_));
  return {width + 2 * padX, blockHeight(ctx, lines.size(), style_) + 2 * padY};
}

float Label::heightForWidth(const Context& ctx, float width) {
  // Unwrapped heights do not depend on the width.
  if (wrap_ == Wrap::Off || wrap_ == Wrap::OffCutMiddle) return minSize(ctx).height;
  const float padX = labelPadX(ctx), padY = labelPadY(ctx);
  // The inner width is clamped at zero, so a rect narrower than the padding still wraps, one glyph
  // per line.
  const auto lines = ctx.wrapText(shownText(), std::max(0.0f, width - 2 * padX), style_);
  return blockHeight(ctx, lines.size(), style_) + 2 * padY;
}

void Label::draw(Painter& painter) {
  const Context& ctx = painter.context();
  const float padX = labelPadX(ctx), padY = labelPadY(ctx);
  const float inner = std::max(0.0f, rect_.width - 2 * padX);
  const float step = ctx.lineHeight(style_) + ctx.size(sizes::kLineSpacing);
  const std::string shown = shownText();
  std::vector<std::string> lines;
  if (wrap_ == Wrap::Off) {
    lines = splitLines(shown);
  } else if (wrap_ == Wrap::OffCutMiddle) {
    lines = splitLines(shown);
    for (auto& line : lines) {
      // Half a unit of slack: the rounding of a layout never cuts a line that fits.
      if (ctx.textWidth(line, style_) > inner + 0.5f) {
        // A one-line cut-middle wrap yields a single line, so front() is that line.
        line = wrapCutMiddle(ctx, line, inner, 1, style_).front();
      }
    }
  } else if (wrap_ == Wrap::Word) {
    lines = ctx.wrapText(shown, inner, style_);
  } else {
    // As many lines as the height given holds, at least one.
    const float room = rect_.height - 2 * padY + ctx.size(sizes::kLineSpacing);
    // The spacing added to room pays for the missing gap after the last line. For example, line
    // height 20, spacing 4 and inner height 68 give room 72, and 72/24 gives 3 lines. The 0.01
    // keeps rounding just below a whole count from dropping a line.
    const auto fit = static_cast<size_t>(std::max(1.0f, std::floor(room / step + 0.01f)));
    lines = wrapCutMiddle(ctx, shown, inner, fit, style_);
  }
  const Color color = ctx.color(colors::kForeground);
  float y = rect_.y + padY;
  for (const auto& line : lines) {
    const float w = ctx.textWidth(line, style_);
    float x = rect_.x + padX;
    // Centring ignores the side padding, while Leading and Trailing keep it.
    if (align_ == Align::Center) x = rect_.x + (rect_.width - w) / 2;
    if (align_ == Align::Trailing) x = rect_.x + rect_.width - padX - w;
    painter.text({x, y}, line, style_, color);
    y += step;
  }
}

// --- CheckBox ---

Size CheckBox::minSize(const Context& ctx) {
  const float pad = ctx.size(sizes::kInnerPadding);
  const float box = ctx.size(sizes::kInlineIcon);
  const float text = ctx.textWidth(label_, TextStyle::Regular);
  // The row runs pad, box, pad, text, pad. Its height is the taller of the box and a text line,
  // plus one pad.
  return {pad + box + pad + text + pad, std::max(box, ctx.lineHeight(TextStyle::Regular)) + pad};
}

void CheckBox::layout(const Context& ctx, Rect rect) {
  rect_ = rect;
  const float pad = ctx.size(sizes::kInnerPadding);
  const float box = ctx.size(sizes::kInlineIcon);
  // The hit area ends half a pad past the text, clamped to the row's width.
  const float text = ctx.textWidth(label_, TextStyle::Regular);
  // The box and its label react to the pointer; the empty rest of the row does not.
  hitRect_ = {rect.x, rect.y, std::min(rect.width, pad + box + pad + text + pad / 2), rect.height};
}

void CheckBox::draw(Painter& painter) {
  const Context& ctx = painter.context();
  const float pad = ctx.size(sizes::kInnerPadding);
  const float side = ctx.size(sizes::kInlineIcon);
  const Rect box{rect_.x + pad, rect_.y + (rect_.height - side) / 2, side, side};
  const Point centre{box.x + side / 2, box.y + side / 2};
  // A focused box shows only the focus halo, even when hovered. The halo's radius of 0.8 × side
  // reaches beyond the box.
  if (ctx.focused == this) {
    painter.fillCircle(centre, side * 0.8f, ctx.color(colors::kFocus));
  } else if (ctx.hovered == this) {
    painter.fillCircle(centre, side * 0.8f, ctx.color(colors::kHover));
  }
  // The drawn square is inset a little inside its icon cell, like a glyph in its box.
  const float inset = side * 0.1f;
  const Rect square{box.x + inset, box.y + inset, side - 2 * inset, side - 2 * inset};
  if (checked_) {
    painter.fillRect(square, ctx.color(colors::kPrimary), side * 0.12f);
    const float s = square.width;
    // The check mark's three points are fractions of the square. It is drawn in the background
    // colour over the primary fill.
    painter.polyline({{square.x + s * 0.20f, square.y + s * 0.52f},
                      {square.x + s * 0.42f, square.y + s * 0.74f},
                      {square.x + s * 0.80f, square.y + s * 0.30f}},
                     ctx.color(colors::kBackground), s * 0.14f);
  } else {
    // The outline is at least 1.5 units thick, whatever the icon size.
    painter.strokeRect(square, ctx.color(colors::kForeground), std::max(1.5f, side * 0.09f),
                       side * 0.12f);
  }
  // The label is centred vertically in the row, independently of the box.
  const float textY = rect_.y + (rect_.height - ctx.lineHeight(TextStyle::Regular)) / 2;
  painter.text({box.x + side + pad, textY}, label_, TextStyle::Regular,
               ctx.color(colors::kForeground));
}

// --- Button ---

Button::Button(std::string label, std::function<void()> onTapped)
    : label_(std::move(label)), onTapped_(std::move(onTapped)) {}

Size Button::minSize(const Context& ctx) {
  const float pad = ctx.size(sizes::kInnerPadding);
  // Two pads on each side horizontally, one above and one below.
  return {ctx.textWidth(label_, TextStyle::Regular) + 4 * pad,
          ctx.lineHeight(TextStyle::Regular) + 2 * pad};
}

void Button::draw(Painter& painter) {
  const Context& ctx = painter.context();
  const float radius = ctx.size(sizes::kInputRadius);
  painter.fillRect(rect_, ctx.color(colors::kButton), radius);
  // The state fills are drawn over the base in this order, so pressed lies above focus, which lies
  // above hover.
  if (ctx.hovered == this) painter.fillRect(rect_, ctx.color(colors::kHover), radius);
  if (ctx.focused == this) painter.fillRect(rect_, ctx.color(colors::kFocus), radius);
  if (ctx.pressed == this) painter.fillRect(rect_, ctx.color(colors::kPressed), radius);
  const float w = ctx.textWidth(label_, TextStyle::Regular);
  const float h = ctx.lineHeight(TextStyle::Regular);
  painter.text({rect_.x + (rect_.width - w) / 2, rect_.y + (rect_.height - h) / 2}, label_,
               TextStyle::Regular, ctx.color(colors::kForeground));
}

void Button::activate() {
  if (onTapped_) onTapped_();
}

// --- Separator ---

Size Separator::minSize(const Context& ctx) {
  const float t = ctx.size(sizes::kSeparatorThickness);
  // It is square, so a separator can run across a row or down a column.
  return {t, t};
}

void Separator::draw(Painter& painter) {
  painter.fillRect(rect_, painter.context().color(colors::kSeparator));
}

// --- ProgressBar ---

void ProgressBar::setValue(double value) {
  if (binding_) {
    binding_->set(value);
  } else {
    value_ = value;
  }
}

double ProgressBar::value() const {
  return binding_ ? binding_->get() : value_;
}

void ProgressBar::bind(const std::shared_ptr<BoundNumber>& value) {
  binding_ = value;
}

double ProgressBar::fraction() const {
  const double span = max_ - min_;
  // A zero, negative or NaN span shows an empty bar.
  if (!(span > 0)) return 0;
  // For example, range 0–200 and value 50 give 0.25. The result is then clamped to 0–1.
  const double f = (value() - min_) / span;
  if (!(f > 0)) return 0;  // also NaN
  return std::min(f, 1.0);
}

std::string ProgressBar::percentText(double fraction) {
  float f = static_cast<float>(fraction);
  // NaN and negative fractions read "0%". The static_cast below truncates, so the text shows
  // "100%" only at a full bar.
  if (!(f > 0)) f = 0;
  if (f > 1) f = 1;
  const float hundredths = 100.0f * f;
  return std::to_string(static_cast<int>(hundredths)) + "%";
}

Size ProgressBar::minSize(const Context& ctx) {
  const float pad = ctx.size(sizes::kInnerPadding);
  // "100%" is the widest text the bar shows.
  return {ctx.textWidth("100%", TextStyle::Regular) + 2 * pad,
          ctx.lineHeight(TextStyle::Regular) + pad};
}

void ProgressBar::draw(Painter& painter) {
  const Context& ctx = painter.context();
  const float radius = ctx.size(sizes::kInputRadius);
  const Color primary = ctx.color(colors::kPrimary);
  // The whole track is drawn at half the primary colour's alpha, then the filled part at full
  // alpha, from the left edge.
  painter.fillRect(rect_, withAlpha(primary, 0.5f), radius);
  const double f = fraction();
  if (f > 0) {
    painter.fillRect({rect_.x, rect_.y, static_cast<float>(rect_.width * f), rect_.height}, primary,
                     radius);
  }
  const std::string text = percentText(f);
  const float w = ctx.textWidth(text, TextStyle::Regular);
  const float h = ctx.lineHeight(TextStyle::Regular);
  painter.text({rect_.x + (rect_.width - w) / 2, rect_.y + (rect_.height - h) / 2}, text,
               TextStyle::Regular, ctx.color(colors::kForegroundOnPrimary));
}

}  // namespace toolkit
