// A top-level window. Sizes are requested in units and scaled by the display's content
// scale; the window is never smaller than its content's minimum size, a requested height
// of 0 means as tall as the content needs at the window's width, and the window grows
// (never shrinks by itself) when its content needs more room. UI thread only.
#pragma once

#include <memory>
#include <string>

#include "toolkit/geometry.h"
#include "toolkit/widget.h"

namespace toolkit {

class Application;

// The application's top-level window: title, size request, centring, content, overlays.
class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void setTitle(const std::string& title);

  // Requests a size in units (see above). Applied now when shown, else at show time.
  void resize(Size size);
  // Centres the window on its monitor when shown, with its size at that moment.
  void centerOnScreen();

  // Replaces the whole content; takes effect at the next frame.
  void setContent(WidgetPtr content);

  // A modal layer over the content: it takes all input until removed. The layer is given
  // the whole window and draws its own backdrop.
  void showOverlay(WidgetPtr overlay);
  void removeOverlay(const Widget* overlay);

  // The size in units: the requested one before the window is shown.
  Size size() const;
  // Pixels per unit (1 before the window is shown).
  float scale() const;

  struct Impl;  // the toolkit's own

 private:
  friend class Application;
  explicit Window(std::string title);
  std::unique_ptr<Impl> impl_;
};

}  // namespace toolkit
