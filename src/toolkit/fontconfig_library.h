// fontconfig, loaded from the system when the first font is looked up rather than linked:
// a launcher that never opens a window starts on a machine without it.
#pragma once

#include <fontconfig/fontconfig.h>

#include <string>

namespace toolkit {

// The functions of fontconfig that the toolkit calls, named as fontconfig names them
// without the "Fc".
struct Fontconfig {
  decltype(&::FcInit) Init;
  decltype(&::FcNameParse) NameParse;
  decltype(&::FcPatternAddInteger) PatternAddInteger;
  decltype(&::FcPatternAddBool) PatternAddBool;
  decltype(&::FcConfigSubstitute) ConfigSubstitute;
  decltype(&::FcDefaultSubstitute) DefaultSubstitute;
  decltype(&::FcFontMatch) FontMatch;
  decltype(&::FcFontSort) FontSort;
  decltype(&::FcFontSetDestroy) FontSetDestroy;
  decltype(&::FcPatternGetString) PatternGetString;
  decltype(&::FcPatternGetInteger) PatternGetInteger;
  decltype(&::FcPatternGetBool) PatternGetBool;
  decltype(&::FcPatternGetCharSet) PatternGetCharSet;
  decltype(&::FcCharSetHasChar) CharSetHasChar;
  decltype(&::FcPatternDestroy) PatternDestroy;
};

// fontconfig, loaded by the first call; nullptr when the system has no usable one, and
// then for good (fontconfigError() says why).
const Fontconfig* fontconfig();
std::string fontconfigError();

}  // namespace toolkit
