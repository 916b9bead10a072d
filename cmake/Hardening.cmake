# Every program and library of the tree is built hardened: stack canaries, checked libc
# calls where sizes are known, stack-clash probes, indirect-branch and return tracking
# (CET), position-independent code, a read-only relocation table bound at start and a
# stack that cannot execute. scripts/portable/third-party.sh gives the same flags to the
# libraries the packaged launcher carries.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack)
# The linker marks a program for CET only when every object in it is marked. Everything
# compiled here is, and so are GCC's runtime files; Debian's glibc start files (crt1.o,
# crti.o, crtn.o: plain calls and returns, no indirect branches of their own) and
# Debian 12's prebuilt libimgui.a are not, and would drop the mark from the whole program.
add_link_options(-Wl,-z,ibt -Wl,-z,shstk)

# Level 3 also checks sizes known only at run time; it needs GCC 12 (or clang 16) and
# glibc 2.34, which the portable build's Debian 11 root lacks. The checks need an
# optimised build, and the sanitizers check the same calls better themselves.
if(NOT TOVIN_SANITIZE AND NOT TOVIN_FUZZ AND NOT TOVIN_TSAN)
  check_cxx_source_compiles([[
    #include <features.h>
    #if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34)
    #error glibc too old
    #endif
    #if defined(__clang__)
    #if __clang_major__ < 16
    #error clang too old
    #endif
    #elif __GNUC__ < 12
    #error GCC too old
    #endif
    int main() { return 0; }
  ]] TOVIN_FORTIFY_3)
  if(TOVIN_FORTIFY_3)
    set(tovin_fortify 3)
  else()
    set(tovin_fortify 2)
  endif()
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                      "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${tovin_fortify}>")
endif()
