/*
 * Stands in for libGL's fixed-function entry points. One list of functions drives three
 * expansions: a pointer for each function, an exported definition under libGL's own name that
 * calls through that pointer, and the loader that fills the pointers from GLFW. Code that calls
 * glClear and the rest links to these definitions, which work only after loadGlFunctions has
 * succeeded. To use another GL function, add one X(...) line with its name, return type,
 * parameters and argument list, and all three expansions pick it up.
 */
#include "toolkit/gl_functions.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <string>

// Each function: its name, its return type, its parameters and the arguments passed on.
#define TOVIN_GL_FUNCTIONS(X)                                                                    \
  X(glBindTexture, void, (GLenum target, GLuint texture), (target, texture))                     \
  X(glBlendFunc, void, (GLenum s, GLenum d), (s, d))                                             \
  X(glClear, void, (GLbitfield mask), (mask))                                                    \
  X(glClearColor, void, (GLclampf r, GLclampf g, GLclampf b, GLclampf a), (r, g, b, a))          \
  X(glColorPointer, void, (GLint size, GLenum type, GLsizei stride, const GLvoid* p),            \
    (size, type, stride, p))                                                                     \
  X(glDeleteTextures, void, (GLsizei n, const GLuint* textures), (n, textures))                  \
  X(glDisable, void, (GLenum cap), (cap))                                                        \
  X(glDisableClientState, void, (GLenum cap), (cap))                                             \
  X(glDrawElements, void, (GLenum mode, GLsizei count, GLenum type, const GLvoid* indices),      \
    (mode, count, type, indices))                                                                \
  X(glEnable, void, (GLenum cap), (cap))                                                         \
  X(glEnableClientState, void, (GLenum cap), (cap))                                              \
  X(glGenTextures, void, (GLsizei n, GLuint * textures), (n, textures))                          \
  X(glGetIntegerv, void, (GLenum name, GLint * values), (name, values))                          \
  X(glGetTexEnviv, void, (GLenum target, GLenum name, GLint * values), (target, name, values))   \
  X(glLoadIdentity, void, (void), ())                                                            \
  X(glMatrixMode, void, (GLenum mode), (mode))                                                   \
  X(glOrtho, void, (GLdouble l, GLdouble r, GLdouble b, GLdouble t, GLdouble n, GLdouble f),     \
    (l, r, b, t, n, f))                                                                          \
  X(glPixelStorei, void, (GLenum name, GLint value), (name, value))                              \
  X(glPolygonMode, void, (GLenum face, GLenum mode), (face, mode))                               \
  X(glPopAttrib, void, (void), ())                                                               \
  X(glPopMatrix, void, (void), ())                                                               \
  X(glPushAttrib, void, (GLbitfield mask), (mask))                                               \
  X(glPushMatrix, void, (void), ())                                                              \
  X(glScissor, void, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))                     \
  X(glShadeModel, void, (GLenum mode), (mode))                                                   \
  X(glTexCoordPointer, void, (GLint size, GLenum type, GLsizei stride, const GLvoid* p),         \
    (size, type, stride, p))                                                                     \
  X(glTexEnvi, void, (GLenum target, GLenum name, GLint value), (target, name, value))           \
  X(glTexImage2D, void,                                                                          \
    (GLenum target, GLint level, GLint inner, GLsizei w, GLsizei h, GLint border, GLenum format, \
     GLenum type, const GLvoid* pixels),                                                         \
    (target, level, inner, w, h, border, format, type, pixels))                                  \
  X(glTexParameteri, void, (GLenum target, GLenum name, GLint value), (target, name, value))     \
  X(glVertexPointer, void, (GLint size, GLenum type, GLsizei stride, const GLvoid* p),           \
    (size, type, stride, p))                                                                     \
  X(glViewport, void, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))

namespace {

// Typed from libGL's own declaration, which the forwarders below must match anyway.
#define TOVIN_GL_POINTER(name, result, parameters, arguments) decltype(&::name) name##_ = nullptr;
// Expands to one pointer per listed function, named with a trailing underscore (for example
// glClear_), local to this file and null until loaded.
TOVIN_GL_FUNCTIONS(TOVIN_GL_POINTER)
#undef TOVIN_GL_POINTER

}  // namespace

// The definitions that callers link to in place of libGL's, matching its declarations.
extern "C" {
// The parameter list and the argument list come from the same X(...) entry, so they must name the
// same parameters in the same order. GLAPIENTRY keeps libGL's calling convention.
#define TOVIN_GL_FORWARD(name, result, parameters, arguments) \
  result GLAPIENTRY name parameters {                         \
    return name##_ arguments;                                 \
  }
// extern "C" keeps the names unmangled, so these are the symbols a call to glClear resolves to.
TOVIN_GL_FUNCTIONS(TOVIN_GL_FORWARD)
#undef TOVIN_GL_FORWARD
}

namespace toolkit {

// GLFW requires a current OpenGL context on the calling thread for glfwGetProcAddress, so call
// this only while one is current.
tovin::Status loadGlFunctions() {
// Stops at the first function that is not found and names it in the error. Pointers loaded before
// it stay set; those after it stay null.
#define TOVIN_GL_LOAD(name, result, parameters, arguments)                  \
  name##_ = reinterpret_cast<decltype(name##_)>(glfwGetProcAddress(#name)); \
  if (name##_ == nullptr) return tovin::Error(std::string("the OpenGL library has no ") + #name);
  // Success means every listed pointer is non-null.
  TOVIN_GL_FUNCTIONS(TOVIN_GL_LOAD)
#undef TOVIN_GL_LOAD
  return tovin::OkStatus();
}

}  // namespace toolkit
