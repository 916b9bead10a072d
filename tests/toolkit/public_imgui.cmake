# Fails when the toolkit reaches into Dear ImGui's private side: its internal header, or a
# member whose name starts with an underscore, ImGui's mark for what may change in any
# release. Run as: cmake -DSOURCE_DIR=<the toolkit's folder> -P public_imgui.cmake
file(GLOB sources "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.h")
if(NOT sources)
  message(FATAL_ERROR "no toolkit sources in '${SOURCE_DIR}'")
endif()
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "imgui_internal|(\\.|->)_[A-Za-z]")
  foreach(line IN LISTS lines)
    string(APPEND found "${source}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the toolkit uses private parts of Dear ImGui:\n${found}")
endif()
