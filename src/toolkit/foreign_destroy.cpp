#include "toolkit/foreign_destroy.h"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>

// GLFW's native-access functions, declared here rather than through glfw3native.h, which
// would pull in the development headers of every X extension GLFW uses.
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
XID glfwGetGLXWindow(GLFWwindow* window);
}

namespace toolkit {
namespace {

// Xlib's error handler is one per process and takes no user data.
Display* gDisplay = nullptr;
::Window gWindow = 0;
XID gDrawable = 0;
bool gGone = false;
XErrorHandler gDefault = nullptr;

int onXError(Display* display, XErrorEvent* event) {
  if (gGone || (gWindow != 0 && event->resourceid == gWindow) ||
      (gDrawable != 0 && event->resourceid == gDrawable)) {
    gGone = true;
    return 0;
  }
  return gDefault != nullptr ? gDefault(display, event) : 0;
}

void installHandler() {
  XErrorHandler previous = XSetErrorHandler(onXError);
  if (previous != onXError && previous != nullptr) gDefault = previous;
}

}  // namespace

void ForeignDestroyWatch::watch(GLFWwindow* window) {
  gDisplay = glfwGetX11Display();
  gWindow = glfwGetX11Window(window);
  gDrawable = glfwGetGLXWindow(window);
  gGone = false;
  installHandler();
}

bool ForeignDestroyWatch::gone() {
  if (gDisplay == nullptr || gWindow == 0) return false;
  installHandler();
  if (!gGone) {
    XWindowAttributes attributes;
    XGetWindowAttributes(gDisplay, gWindow, &attributes);
  }
  return gGone;
}

void ForeignDestroyWatch::guardTearDown() {
  if (gDisplay != nullptr) installHandler();
}

void ForeignDestroyWatch::release() {
  gDisplay = nullptr;
  gWindow = 0;
  gDrawable = 0;
  gGone = false;
}

}  // namespace toolkit
