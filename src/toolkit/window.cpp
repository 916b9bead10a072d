#include "toolkit/window.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/status_macros.h"
#include "toolkit/fontconfig_library.h"
#include "toolkit/gl_functions.h"
#include "toolkit/identity.h"
#include "toolkit/window_impl.h"

namespace toolkit {
namespace {

// The identity's icon, decoded from its PNG, as the window manager's window icon.
void setWindowIcon(GLFWwindow* window) {
  const StaticResource& icon = identity().icon;
  if (icon.content.empty()) return;
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(icon.content.data()),
                            static_cast<int>(icon.content.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) return;
  GLFWimage image{w, h, pixels};
  glfwSetWindowIcon(window, 1, &image);
  stbi_image_free(pixels);
}

// However much text the content holds, a window stays within what the X protocol and the
// OpenGL driver take (and within sane memory for its pixels): an X error would end the
// process, and no screen shows more anyway.
constexpr int kMaxPixels = 8192;

int toPixels(float units, float scale) {
  const float px = std::ceil(units * scale);
  return px >= kMaxPixels ? kMaxPixels : std::max(static_cast<int>(px), 1);
}

// The primary monitor's work area in pixels (the screen less panels), if there is one.
struct PixelArea {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<PixelArea> workArea() {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (monitor == nullptr) return std::nullopt;
  PixelArea a;
  glfwGetMonitorWorkarea(monitor, &a.x, &a.y, &a.width, &a.height);
  if (a.width <= 0 || a.height <= 0) return std::nullopt;
  return a;
}

// A window never grows past the work area, whatever its content asks for: the content
// then clips or wraps, but the window and any dialog centred in it stay where they can be
// seen and used.
Size withinWorkArea(Size size, float scale, const std::optional<PixelArea>& area) {
  if (area) {
    size.width = std::min(size.width, static_cast<float>(area->width) / scale);
    size.height = std::min(size.height, static_cast<float>(area->height) / scale);
  }
  return size;
}

// Moves the window back inside the work area where growing took it past an edge.
void keepOnScreen(GLFWwindow* window, int width, int height, const std::optional<PixelArea>& area) {
  if (!area) return;
  int x = 0, y = 0;
  glfwGetWindowPos(window, &x, &y);
  const int nx = std::max(area->x, std::min(x, area->x + area->width - width));
  const int ny = std::max(area->y, std::min(y, area->y + area->height - height));
  if (nx != x || ny != y) glfwSetWindowPos(window, nx, ny);
}

Window::Impl* implOf(GLFWwindow* w) {
  return static_cast<Window::Impl*>(glfwGetWindowUserPointer(w));
}

void collectFocusable(const WidgetPtr& w, std::vector<WidgetPtr>& out) {
  if (!w) return;
  if (w->focusable()) out.push_back(w);
  for (const auto& c : w->children()) collectFocusable(c, out);
}

// Starts one of Dear ImGui's frames, of which the toolkit uses only the background list.
void beginImGuiFrame(int fbW, int fbH) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(fbW), static_cast<float>(fbH));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui_ImplOpenGL2_NewFrame();
  ImGui::NewFrame();
}

void renderImGuiFrame() {
  ImGui::Render();
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace

Window::Window(std::string title) : impl_(std::make_unique<Impl>(std::move(title))) {}

Window::~Window() = default;

void Window::setTitle(const std::string& title) {
  impl_->title = title;
  if (impl_->handle) glfwSetWindowTitle(impl_->handle.get(), title.c_str());
}

void Window::resize(Size size) {
  impl_->requested = size;
  impl_->pendingResize = true;
  impl_->dirty = true;
}

void Window::centerOnScreen() {
  impl_->centre = true;
}

void Window::setContent(WidgetPtr content) {
  impl_->content = std::move(content);
  impl_->dirty = true;
}

void Window::showOverlay(WidgetPtr overlay) {
  impl_->overlays.push_back(std::move(overlay));
  impl_->focused.reset();
  impl_->dirty = true;
}

void Window::removeOverlay(const Widget* overlay) {
  auto& o = impl_->overlays;
  o.erase(
      std::remove_if(o.begin(), o.end(), [&](const WidgetPtr& w) { return w.get() == overlay; }),
      o.end());
  impl_->focused.reset();
  impl_->dirty = true;
}

Size Window::size() const {
  if (!impl_->handle) return impl_->requested;
  int w = 0, h = 0;
  glfwGetWindowSize(impl_->handle.get(), &w, &h);
  return {static_cast<float>(w) / impl_->scale, static_cast<float>(h) / impl_->scale};
}

float Window::scale() const {
  return impl_->scale;
}

// --- Impl ---

Widget* Window::Impl::root() const {
  if (!overlays.empty()) return overlays.back().get();
  return content.get();
}

Context Window::Impl::makeContext() const {
  Context ctx(*theme, variant, *text);
  ctx.hovered = hovered.lock().get();
  ctx.focused = focused.lock().get();
  ctx.pressed = pressed.lock().get();
  return ctx;
}

std::vector<WidgetPtr> Window::Impl::focusChain() const {
  std::vector<WidgetPtr> chain;
  if (!overlays.empty()) {
    collectFocusable(overlays.back(), chain);
  } else {
    collectFocusable(content, chain);
  }
  return chain;
}

WidgetPtr Window::Impl::widgetAt(Point at) const {
  WidgetPtr found;
  for (const auto& w : focusChain()) {
    if (w->hitRect().contains(at)) found = w;
  }
  return found;
}

Size Window::Impl::currentSize() const {
  int w = 0, h = 0;
  glfwGetWindowSize(handle.get(), &w, &h);
  return {static_cast<float>(w) / scale, static_cast<float>(h) / scale};
}

tovin::Status Window::Impl::open(const Theme& t, Variant v) {
  // Without it no font is found; like a missing display, it leaves no window to show.
  if (fontconfig() == nullptr) return tovin::Error("cannot load fontconfig: " + fontconfigError());
  theme = &t;
  variant = v;
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (monitor != nullptr) {
    float sx = 1, sy = 1;
    glfwGetMonitorContentScale(monitor, &sx, &sy);
    scale = sx > 0 ? sx : 1;
  }
  text = std::make_unique<TextEngine>(t, scale);
  const Opening opening = measure();
  RETURN_IF_ERROR(create(opening.size));
  connectCallbacks();
  place(opening);
  return tovin::OkStatus();
}

Window::Impl::Opening Window::Impl::measure() {
  Context ctx = makeContext();
  if (content) layoutAll(ctx);  // registers every character before the first size
  text->rebuildIfNeeded();
  Size want = requested;
  Size min = content ? content->minSize(ctx) : Size{};
  want.width = std::max({want.width, min.width, 1.0f});
  float need = content ? content->heightForWidth(ctx, want.width) : 0;
  want.height = std::max({want.height, need, 1.0f});
  const std::optional<PixelArea> area = workArea();
  want = withinWorkArea(want, scale, area);
  min = withinWorkArea(min, scale, area);
  need = std::min(need, want.height);
  pendingResize = false;
  return {want, {min.width, need}};
}

tovin::Status Window::Impl::create(Size size) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  // The X11 class names the program for the window manager (task switcher grouping).
  if (!identity().name.empty()) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, identity().name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, identity().name.c_str());
  }
  handle.reset(glfwCreateWindow(toPixels(size.width, scale), toPixels(size.height, scale),
                                title.c_str(), nullptr, nullptr));
  if (!handle) return tovin::Error("cannot create an OpenGL 2.1 window");
  glfwSetWindowUserPointer(handle.get(), this);
  glfwMakeContextCurrent(handle.get());
  RETURN_IF_ERROR(loadGlFunctions());
  glfwSwapInterval(0);  // the loop paces itself; never block on a missing vsync

  imgui.reset(ImGui::CreateContext(&text->atlas()));
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no per-application storage: nothing is written
  io.LogFilename = nullptr;
  ImGui_ImplOpenGL2_Init();
  return tovin::OkStatus();
}

void Window::Impl::connectCallbacks() {
  glfwSetCursorPosCallback(handle.get(), [](GLFWwindow* w, double x, double y) {
    auto* self = implOf(w);
    self->onMouseMove({static_cast<float>(x) / self->scale, static_cast<float>(y) / self->scale});
  });
  glfwSetCursorEnterCallback(handle.get(), [](GLFWwindow* w, int entered) {
    if (!entered) implOf(w)->onMouseMove({-1, -1});
  });
  glfwSetMouseButtonCallback(handle.get(), [](GLFWwindow* w, int button, int action, int) {
    if (button == GLFW_MOUSE_BUTTON_LEFT) implOf(w)->onMouseButton(action == GLFW_PRESS);
  });
  glfwSetKeyCallback(handle.get(), [](GLFWwindow* w, int key, int, int action, int mods) {
    implOf(w)->onKey(key, action, mods);
  });
  glfwSetWindowSizeCallback(handle.get(), [](GLFWwindow* w, int, int) { implOf(w)->dirty = true; });
  glfwSetWindowRefreshCallback(handle.get(), [](GLFWwindow* w) { implOf(w)->dirty = true; });
  glfwSetWindowCloseCallback(handle.get(), [](GLFWwindow* w) { implOf(w)->closeAsked = true; });
}

void Window::Impl::place(const Opening& opening) {
  glfwSetWindowSizeLimits(handle.get(), toPixels(opening.minimum.width, scale),
                          toPixels(opening.minimum.height, scale), GLFW_DONT_CARE, GLFW_DONT_CARE);
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (centre && monitor != nullptr) {
    int ax = 0, ay = 0, aw = 0, ah = 0;
    glfwGetMonitorWorkarea(monitor, &ax, &ay, &aw, &ah);
    glfwSetWindowPos(handle.get(), ax + (aw - toPixels(opening.size.width, scale)) / 2,
                     ay + (ah - toPixels(opening.size.height, scale)) / 2);
  }
  setWindowIcon(handle.get());
  glfwShowWindow(handle.get());
  dirty = true;
}

bool Window::Impl::closeRequested() const {
  return closeAsked;
}

void Window::Impl::layoutAll(const Context& ctx) {
  const Size size = handle ? currentSize() : requested;
  if (content) content->layout(ctx, {0, 0, size.width, size.height});
  for (const auto& o : overlays) o->layout(ctx, {0, 0, size.width, size.height});
}

void Window::Impl::fitToContent(const Context& ctx) {
  if (!content && overlays.empty()) return;
  Size cur = currentSize();
  Size min;
  auto needs = [&](float width) {
    float h = 0;
    if (content) h = content->heightForWidth(ctx, width);
    for (const auto& o : overlays) h = std::max(h, o->heightForWidth(ctx, width));
    return h;
  };
  if (content) min = content->minSize(ctx);
  for (const auto& o : overlays) min.width = std::max(min.width, o->minSize(ctx).width);

  Size target = cur;
  if (pendingResize) {
    target.width = std::max(requested.width, min.width);
    const float need = needs(target.width);
    target.height = requested.height > 0 ? std::max(requested.height, need) : need;
    pendingResize = false;
  } else {
    // Grow only: a window the user made larger stays so, and shorter text never narrows it.
    target.width = std::max(cur.width, min.width);
    target.height = std::max(cur.height, needs(target.width));
  }
  // One look-up per sizing: on X11 it is a round trip to the server.
  const std::optional<PixelArea> area = workArea();
  target = withinWorkArea(target, scale, area);
  const Size limits = withinWorkArea({min.width, needs(target.width)}, scale, area);
  glfwSetWindowSizeLimits(handle.get(), toPixels(limits.width, scale),
                          toPixels(limits.height, scale), GLFW_DONT_CARE, GLFW_DONT_CARE);
  const int pxW = toPixels(target.width, scale);
  const int pxH = toPixels(target.height, scale);
  const int curW = static_cast<int>(std::lround(cur.width * scale));
  const int curH = static_cast<int>(std::lround(cur.height * scale));
  if (pxW != curW || pxH != curH) {
    glfwSetWindowSize(handle.get(), pxW, pxH);
    keepOnScreen(handle.get(), pxW, pxH, area);
  }
}

void Window::Impl::frameIfNeeded() {
  if (!dirty || !handle) return;
  dirty = false;
  glfwMakeContextCurrent(handle.get());
  ImGui::SetCurrentContext(imgui.get());
  {
    Context ctx = makeContext();
    layoutAll(ctx);
    if (text->rebuildIfNeeded()) {
      // New characters changed the atlas: upload it again and measure with real glyphs.
      ImGui_ImplOpenGL2_DestroyFontsTexture();
      ImGui_ImplOpenGL2_CreateFontsTexture();
    }
    fitToContent(ctx);
    layoutAll(ctx);
  }
  draw();
}

void Window::Impl::draw() {
  int fbW = 0, fbH = 0;
  glfwGetFramebufferSize(handle.get(), &fbW, &fbH);
  Context ctx = makeContext();
  glViewport(0, 0, fbW, fbH);
  const Color bg = ctx.color(colors::kBackground);
  glClearColor(bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  beginImGuiFrame(fbW, fbH);
  // A window whose drawing outgrows one list is drawn in parts, one ImGui frame each, in
  // order over the same picture: the next part begins with a fresh background list.
  auto more = [fbW, fbH]() -> ImDrawList* {
    renderImGuiFrame();
    beginImGuiFrame(fbW, fbH);
    return ImGui::GetBackgroundDrawList();
  };
  Painter painter(ctx, ImGui::GetBackgroundDrawList(), scale, more,
                  {static_cast<float>(fbW), static_cast<float>(fbH)});
  const Size size = currentSize();
  painter.fillRect({0, 0, size.width, size.height}, ctx.color(colors::kBackground));
  if (content) content->draw(painter);
  for (const auto& o : overlays) o->draw(painter);
  renderImGuiFrame();
  glfwSwapBuffers(handle.get());
}

void destroyGlfwWindow(GLFWwindow* window) {
  glfwDestroyWindow(window);
}

// The OpenGL objects go with the context they were made in: the window's must be current.
void destroyImGuiContext(ImGuiContext* context) {
  ImGui::SetCurrentContext(context);
  ImGui_ImplOpenGL2_Shutdown();
  ImGui::DestroyContext(context);
}

void Window::Impl::destroy() {
  if (!handle) return;
  glfwMakeContextCurrent(handle.get());
  imgui.reset();
  handle.reset();  // after the ImGui context, whose textures live in the window's GL context
  text.reset();
}

void Window::Impl::onMouseMove(Point at) {
  mouse = at;
  WidgetPtr under = at.x < 0 ? nullptr : widgetAt(at);
  if (under != hovered.lock()) {
    hovered = under;
    dirty = true;
  }
}

void Window::Impl::onMouseButton(bool down) {
  dirty = true;
  WidgetPtr under = mouse.x < 0 ? nullptr : widgetAt(mouse);
  if (down) {
    pressed = under;
    return;
  }
  WidgetPtr was = pressed.lock();
  pressed.reset();
  // A click on empty space does nothing at all: the keyboard focus stays where it was.
  if (!under) return;
  if (under != was) return;  // press and release must land on the same widget
  focused = under;
  under->activate();
}

void Window::Impl::onKey(int key, int action, int mods) {
  if (action != GLFW_PRESS && action != GLFW_REPEAT) return;
  dirty = true;
  if (key == GLFW_KEY_TAB) {
    const auto chain = focusChain();
    if (chain.empty()) return;
    const WidgetPtr current = focused.lock();
    auto it = std::find(chain.begin(), chain.end(), current);
    const bool back = (mods & GLFW_MOD_SHIFT) != 0;
    size_t next;
    if (it == chain.end()) {
      next = back ? chain.size() - 1 : 0;
    } else {
      const size_t at = static_cast<size_t>(it - chain.begin());
      next = back ? (at + chain.size() - 1) % chain.size() : (at + 1) % chain.size();
    }
    focused = chain[next];
    return;
  }
  if (key == GLFW_KEY_SPACE && action == GLFW_PRESS) {
    const WidgetPtr current = focused.lock();
    const auto chain = focusChain();
    // Only a widget still on screen in the active layer reacts.
    if (current && std::find(chain.begin(), chain.end(), current) != chain.end()) {
      current->activate();
    }
  }
}

}  // namespace toolkit
