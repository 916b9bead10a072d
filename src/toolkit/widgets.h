// The toolkit's widgets: label, check box, push button, separator, spacer, progress bar.
// Create them with std::make_shared; use them on the UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "toolkit/binding.h"
#include "toolkit/widget.h"

namespace toolkit {

enum class Align { Leading, Center, Trailing };
// Off: one line per line of the text. OffCutMiddle: the same, and a line wider than the
// label is given (a window held inside the screen) gives its middle to an ellipsis, keeping
// its start and its end. Word: wrapped at word boundaries (inside a word too long for a
// line). WordCutMiddle: wrapped, and when given less height than that needs, the middle of
// the text gives way to an ellipsis, keeping its start and its end.
enum class Wrap { Off, OffCutMiddle, Word, WordCutMiddle };

// More characters than any screen shows of a text, at each end of it: a label measures and
// draws only this much of each end of a longer text, its middle cut out before layout, so
// that a text's cost is bounded by the window, however long the text.
inline constexpr size_t kShownFromEachEnd = 16384;

// The text wrapped at `width` in at most `maxLines` lines (at least one): as it wraps when
// that fits, or else its start and its end, as much of each as fits, joined by an ellipsis.
std::vector<std::string> wrapCutMiddle(const Context& ctx, const std::string& text, float width,
                                       size_t maxLines, TextStyle style);

// A text label. Unwrapped, its minimum width is the text's width; wrapped, the text
// breaks at spaces (and inside a word longer than a line) to the width it is given. Of a
// text longer than 2 × kShownFromEachEnd characters, only its ends are measured and drawn.
class Label : public Widget {
 public:
  explicit Label(std::string text = {});

  // On a bound label these read and write the holder.
  void setText(std::string text);
  const std::string& text() const;
  void setAlign(Align align) { align_ = align; }
  void setWrap(Wrap wrap) { wrap_ = wrap; }
  void setStyle(TextStyle style) { style_ = style; }
  // Shows the holder's value from now on.
  void bind(const std::shared_ptr<BoundText>& text);

  Size minSize(const Context& ctx) override;
  float heightForWidth(const Context& ctx, float width) override;
  void draw(Painter& painter) override;
  bool canShrink() const override { return wrap_ == Wrap::WordCutMiddle; }

 private:
  // The text as far as any window shows it.
  std::string shownText() const;
  std::string text_;
  Align align_ = Align::Leading;
  Wrap wrap_ = Wrap::Off;
  TextStyle style_ = TextStyle::Regular;
  std::shared_ptr<BoundText> binding_;
};

// A check box with a label. Clicking the box or the label text toggles it and gives it
// focus; the rest of its row does not react.
class CheckBox : public Widget {
 public:
  explicit CheckBox(std::string label) : label_(std::move(label)) {}

  bool checked() const { return checked_; }
  void setChecked(bool checked) { checked_ = checked; }

  Size minSize(const Context& ctx) override;
  void layout(const Context& ctx, Rect rect) override;
  void draw(Painter& painter) override;
  bool focusable() const override { return true; }
  Rect hitRect() const override { return hitRect_; }
  void activate() override { setChecked(!checked_); }

 private:
  std::string label_;
  bool checked_ = false;
  Rect hitRect_;
};

// A push button of standard importance, text only.
class Button : public Widget {
 public:
  Button(std::string label, std::function<void()> onTapped);

  Size minSize(const Context& ctx) override;
  void draw(Painter& painter) override;
  bool focusable() const override { return true; }
  void activate() override;

 private:
  std::string label_;
  std::function<void()> onTapped_;
};

// A thin line in the theme's separator colour, across its row (or down its column).
class Separator : public Widget {
 public:
  Size minSize(const Context& ctx) override;
  void draw(Painter& painter) override;
};

// Empty space that takes whatever room its box has left over.
class Spacer : public Widget {
 public:
  Size minSize(const Context&) override { return {}; }
  void draw(Painter&) override {}
};

// A bar filled in proportion to its value, with the percentage centred on it.
class ProgressBar : public Widget {
 public:
  ProgressBar() = default;

  // On a bound bar these read and write the holder.
  void setValue(double value);
  double value() const;
  void setRange(double min, double max) {
    min_ = min;
    max_ = max;
  }
  // Shows the holder's value from now on.
  void bind(const std::shared_ptr<BoundNumber>& value);

  // The bar's text for a fraction: the whole part of 100 × fraction, both in single
  // precision, then "%" (so 53/100 reads "52%").
  static std::string percentText(double fraction);

  Size minSize(const Context& ctx) override;
  void draw(Painter& painter) override;

 private:
  double fraction() const;
  double value_ = 0;
  double min_ = 0;
  double max_ = 1;
  std::shared_ptr<BoundNumber> binding_;
};

}  // namespace toolkit
