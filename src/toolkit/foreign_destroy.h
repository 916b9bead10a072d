// Private to the toolkit: notices that another X client destroyed the window (a session
// tool, `xdotool windowclose`). GLFW passes over the DestroyNotify, and Xlib's default
// answer to the errors that follow is to end the process with status 1.
#pragma once

struct GLFWwindow;

namespace toolkit {

// From the window's creation until GLFW has shut down, on the UI thread: errors about the
// window or its drawable mark it gone and are dropped; any other X error keeps Xlib's
// default handling. Once gone, every X error is dropped: what is left to do is tear-down.
class ForeignDestroyWatch {
 public:
  ForeignDestroyWatch() = default;
  ForeignDestroyWatch(const ForeignDestroyWatch&) = delete;
  ForeignDestroyWatch& operator=(const ForeignDestroyWatch&) = delete;

  void watch(GLFWwindow* window);
  // Asks the X server whether the window still exists (one round trip). GLFW drops our
  // error handler whenever it uses one of its own, so this also puts ours back.
  bool gone();
  // Call before tearing the window down and again before glfwTerminate.
  void guardTearDown();
  // After glfwTerminate: the display is closed, nothing is watched any more.
  void release();
};

}  // namespace toolkit
