/*
 * Loads fontconfig by name at run time and resolves each function the toolkit uses into one table,
 * once per process. Every later call sees the same outcome: the table, or the error that stopped
 * the load.
 */
#include "toolkit/fontconfig_library.h"

#include <dlfcn.h>

namespace toolkit {
namespace {

struct Loaded {
  Fontconfig functions{};
  bool ok = false;
  std::string error;

  Loaded() {
    // Never closed: fonts found through it are in use until the process ends.
    void* library = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      error = why ? why : "libfontconfig.so.1 cannot be loaded";
      return;
    }
    // The && chain stops at the first missing symbol, so the error names only that one and ok
    // stays false.
    ok = find(library, functions.Init, "FcInit") &&
         find(library, functions.NameParse, "FcNameParse") &&
         find(library, functions.PatternAddInteger, "FcPatternAddInteger") &&
         find(library, functions.PatternAddBool, "FcPatternAddBool") &&
         find(library, functions.ConfigSubstitute, "FcConfigSubstitute") &&
         find(library, functions.DefaultSubstitute, "FcDefaultSubstitute") &&
         find(library, functions.FontMatch, "FcFontMatch") &&
         find(library, functions.FontSort, "FcFontSort") &&
         find(library, functions.FontSetDestroy, "FcFontSetDestroy") &&
         find(library, functions.PatternGetString, "FcPatternGetString") &&
         find(library, functions.PatternGetInteger, "FcPatternGetInteger") &&
         find(library, functions.PatternGetBool, "FcPatternGetBool") &&
         find(library, functions.PatternGetCharSet, "FcPatternGetCharSet") &&
         find(library, functions.CharSetHasChar, "FcCharSetHasChar") &&
         find(library, functions.PatternDestroy, "FcPatternDestroy");
  }

  template <typename F>
  bool find(void* library, F& function, const char* name) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    if (function == nullptr) error = std::string("libfontconfig.so.1 has no ") + name;
    return function != nullptr;
  }
};

// A function-local static is built on the first call only, and C++ makes that initialisation safe
// across threads. A failed load is never retried.
const Loaded& loaded() {
  static const Loaded library;
  return library;
}

}  // namespace

// Callers get the table only when every symbol was found.
const Fontconfig* fontconfig() {
  return loaded().ok ? &loaded().functions : nullptr;
}

std::string fontconfigError() {
  return loaded().error;
}

}  // namespace toolkit
