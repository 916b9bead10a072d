#include "toolkit/dialog.h"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cwctype>

#include "base/ascii.h"
#include "base/utf8.h"
#include "toolkit/containers.h"
#include "toolkit/text_engine.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace toolkit {
namespace {

// A theme icon at the theme's dialog icon size, tinted as the icon asks.
class IconView : public Widget {
 public:
  explicit IconView(std::string name) : name_(std::move(name)) {}
  Size minSize(const Context& ctx) override {
    const float s = ctx.size(sizes::kDialogIcon);
    return {s, s};
  }
  void draw(Painter& painter) override {
    const Context& ctx = painter.context();
    auto icon = ctx.icon(name_);
    if (!icon) return;
    painter.icon(*icon, rect_,
                 icon->tint.empty() ? Color{255, 255, 255, 255} : ctx.color(icon->tint));
  }

 private:
  std::string name_;
};

// The modal layer: a shade over the whole window and a panel in its middle.
class ErrorDialog : public Widget {
 public:
  ErrorDialog(Window& window, const std::string& message, std::function<void()> onClosed) {
    auto title = std::make_shared<Label>("Error");
    title->setStyle(TextStyle::Bold);
    title->setAlign(Align::Center);
    // However long the message, the button stays inside the window with it; beyond what
    // any window shows, its middle goes before it is upper-cased or measured.
    auto text = std::make_shared<Label>(upperFirst(text::cutMiddle(message, kShownFromEachEnd)));
    text->setWrap(Wrap::WordCutMiddle);
    text->setAlign(Align::Center);
    auto ok = std::make_shared<Button>("OK", [&window, this, onClosed = std::move(onClosed)] {
      // Removing the overlay may free this handler; what it still needs is copied first.
      auto closed = onClosed;
      window.removeOverlay(this);
      if (closed) closed();
    });
    panel_ = std::make_shared<Margin>(std::make_shared<VBox>(
        std::vector<WidgetPtr>{std::make_shared<Center>(std::make_shared<IconView>(icons::kError)),
                               title, text, std::make_shared<Center>(ok)}));
  }

  Size minSize(const Context& ctx) override {
    const Size m = panel_->minSize(ctx);
    const float p = ctx.size(sizes::kPadding);
    return {m.width + 2 * p, m.height + 2 * p};
  }
  float heightForWidth(const Context& ctx, float width) override {
    return panel_->heightForWidth(ctx, panelWidth(ctx, width)) + 2 * ctx.size(sizes::kPadding);
  }
  void layout(const Context& ctx, Rect rect) override {
    rect_ = rect;
    const float w = panelWidth(ctx, rect.width);
    const float p = ctx.size(sizes::kPadding);
    const float h = std::min(panel_->heightForWidth(ctx, w), std::max(0.0f, rect.height - 2 * p));
    panel_->layout(ctx, {rect.x + (rect.width - w) / 2, rect.y + (rect.height - h) / 2, w, h});
  }
  void draw(Painter& painter) override {
    const Context& ctx = painter.context();
    painter.fillRect(rect_, ctx.color(colors::kShadow));
    painter.fillRect(panel_->rect(), ctx.color(colors::kOverlayBackground),
                     ctx.size(sizes::kInputRadius));
    painter.strokeRect(panel_->rect(), ctx.color(colors::kSeparator), 1,
                       ctx.size(sizes::kInputRadius));
    panel_->draw(painter);
  }
  std::vector<WidgetPtr> children() const override { return {panel_}; }

 private:
  // The panel keeps a margin to the window's edges and a readable line length.
  float panelWidth(const Context& ctx, float width) const {
    const float p = ctx.size(sizes::kPadding);
    const float min = panel_->minSize(ctx).width;
    return std::max(min, std::min(width - 4 * p, 420.0f));
  }
  WidgetPtr panel_;
};

}  // namespace

void showErrorDialog(Window& window, const std::string& message, std::function<void()> onClosed) {
  window.showOverlay(std::make_shared<ErrorDialog>(window, message, std::move(onClosed)));
}

std::string upperFirst(const std::string& text) {
  if (text.empty() || !text::isUtf8(text)) {
    // Text that is not valid UTF-8 is left as it is, beyond an ASCII first letter.
    std::string out = text;
    if (!out.empty()) out[0] = text::upperAscii(out[0]);
    return out;
  }
  std::u32string chars = decodeUtf8(text);
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const auto c = static_cast<wint_t>(chars[0]);
  chars[0] = static_cast<char32_t>(utf8 != static_cast<locale_t>(0) ? towupper_l(c, utf8)
                                                                    : std::towupper(c));
  return encodeUtf8(chars);
}

}  // namespace toolkit
