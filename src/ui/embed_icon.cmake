# Writes a C++ source holding the bytes of INPUT as tovin::kIconPng / kIconPngSize.
# Run as: cmake -DINPUT=... -DOUTPUT=... -P embed_icon.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from assets/Icon.png by embed_icon.cmake; do not edit.
namespace tovin {
extern const unsigned char kIconPng[] = {
  ${bytes}
};
extern const unsigned long kIconPngSize = ${size};
}  // namespace tovin
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
