# The launcher for players' machines (scripts/package builds it inside a Debian 11 root):
# curl, OpenSSL, nghttp2, zlib, GLFW, Dear ImGui, stb and the C++ runtime are linked in,
# so that it needs from the system only libc and its siblings, Xlib and FreeType (OpenGL
# and fontconfig are loaded when a window opens).
set(TOVIN_THIRD_PARTY "" CACHE PATH
    "Prefix of the static zlib, nghttp2, OpenSSL, curl, GLFW and Dear ImGui that a portable build links")
if(NOT IS_DIRECTORY "${TOVIN_THIRD_PARTY}/lib")
  message(FATAL_ERROR "TOVIN_PORTABLE needs TOVIN_THIRD_PARTY, the prefix of the static libraries")
endif()
list(PREPEND CMAKE_PREFIX_PATH "${TOVIN_THIRD_PARTY}")
set(ENV{PKG_CONFIG_PATH} "${TOVIN_THIRD_PARTY}/lib/pkgconfig")

# Static archives by their full names, found before the modules that would pick the
# shared ones.
# All from the prefix alone: the root's own zlib (which FreeType's development package
# brings) must not stand in for the one built there.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${TOVIN_THIRD_PARTY}")
find_library(ZLIB_LIBRARY NAMES libz.a PATHS "${TOVIN_THIRD_PARTY}/lib" NO_DEFAULT_PATH REQUIRED)
find_path(ZLIB_INCLUDE_DIR zlib.h PATHS "${TOVIN_THIRD_PARTY}/include" NO_DEFAULT_PATH REQUIRED)
find_library(TOVIN_NGHTTP2_LIB NAMES libnghttp2.a PATHS "${TOVIN_THIRD_PARTY}/lib" NO_DEFAULT_PATH
             REQUIRED)
find_library(CURL_LIBRARY NAMES libcurl.a PATHS "${TOVIN_THIRD_PARTY}/lib" NO_DEFAULT_PATH REQUIRED)
find_path(CURL_INCLUDE_DIR curl/curl.h PATHS "${TOVIN_THIRD_PARTY}/include" NO_DEFAULT_PATH REQUIRED)
find_library(TK_IMGUI_LIB NAMES libimgui.a PATHS "${TOVIN_THIRD_PARTY}/lib" NO_DEFAULT_PATH REQUIRED)
find_library(TK_STB_LIB NAMES libstb.a REQUIRED)

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
# What libcurl.a itself was linked against.
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  "${TOVIN_NGHTTP2_LIB}" OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})

# GLFW's static library loads its X extensions and libGL at run time.
link_libraries(${CMAKE_DL_LIBS})
add_link_options(-static-libstdc++ -static-libgcc)
# Nothing of the libraries linked in is offered to the ones the system loads: FreeType or
# Mesa asking for inflate, say, must get the system's zlib, not the launcher's.
add_link_options(-Wl,--exclude-libs,ALL)
