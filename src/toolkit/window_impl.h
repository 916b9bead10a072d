// Private to the toolkit: the window's state and its part of the event loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/free_with.h"
#include "toolkit/text_engine.h"
#include "toolkit/window.h"

struct GLFWwindow;
struct ImGuiContext;

namespace toolkit {

// Defined beside the code that uses GLFW and ImGui, which this header does not include.
void destroyGlfwWindow(GLFWwindow* window);
// Shuts the OpenGL back end down first; the window's GL context must be current.
void destroyImGuiContext(ImGuiContext* context);

struct Window::Impl {
  explicit Impl(std::string windowTitle) : title(std::move(windowTitle)) {}

  // Opens the native window (hidden), sizes it for its content, centres it if asked and
  // shows it, or fails saying what failed.
  [[nodiscard]] tovin::Status open(const Theme& theme, Variant variant);
  // Draws a frame when something changed since the last one.
  void frameIfNeeded();
  void destroy();
  bool closeRequested() const;

  std::string title;
  Size requested;
  bool pendingResize = false;
  bool centre = false;
  WidgetPtr content;
  std::vector<WidgetPtr> overlays;

  // While open.
  std::unique_ptr<GLFWwindow, tovin::FreeWith<destroyGlfwWindow>> handle;
  const Theme* theme = nullptr;
  Variant variant = Variant::Dark;
  float scale = 1;
  std::unique_ptr<TextEngine> text;
  std::unique_ptr<ImGuiContext, tovin::FreeWith<destroyImGuiContext>> imgui;
  bool dirty = true;
  bool closeAsked = false;
  Point mouse{-1, -1};
  std::weak_ptr<Widget> hovered, focused, pressed;

  // Input, from GLFW's callbacks.
  void onMouseMove(Point at);
  void onMouseButton(bool down);
  void onKey(int key, int action, int mods);

 private:
  // The size the window opens at and the least the user may shrink it to, in units.
  struct Opening {
    Size size;
    Size minimum;
  };
  // The steps of open: the content measured before any window exists (pending requests
  // are then applied), the hidden window with its OpenGL and ImGui contexts, its input,
  // and its place and limits before it is shown.
  Opening measure();
  [[nodiscard]] tovin::Status create(Size size);
  void connectCallbacks();
  void place(const Opening& opening);

  Widget* root() const;
  Context makeContext() const;
  std::vector<WidgetPtr> focusChain() const;
  WidgetPtr widgetAt(Point at) const;
  // Sizes the native window for the content: exactly to the request when one is pending,
  // else only growing where the content needs more.
  void fitToContent(const Context& ctx);
  void layoutAll(const Context& ctx);
  void draw();
  Size currentSize() const;
};

}  // namespace toolkit
