// What readelf tells of a program: how it was hardened, and which dynamic symbols it
// takes from the system and which it offers to the libraries it loads.
#pragma once

#include <string>
#include <vector>

namespace tovin::test {

struct DynamicSymbol {
  std::string name;     // without its version
  std::string version;  // "GLIBC_2.2.5" for name@GLIBC_2.2.5; empty when unversioned
};

struct ElfFacts {
  bool positionIndependent = false;     // a PIE: type DYN with the PIE flag
  bool relro = false;                   // a GNU_RELRO segment
  bool bindNow = false;                 // every symbol bound at start, so RELRO covers the GOT
  bool stackExecutable = true;          // no GNU_STACK segment, or one with E
  bool indirectBranchTracking = false;  // the x86 IBT property note
  bool shadowStack = false;             // the x86 SHSTK property note
  std::vector<DynamicSymbol> imported;  // undefined in the file
  std::vector<DynamicSymbol> exported;  // defined in the file
};

// Runs readelf on `path`; fails the calling test when readelf cannot read it.
ElfFacts readElf(const std::string& path);

// The hardening a program of this project must show, as one line per property missing;
// `fortified`: it was built with _FORTIFY_SOURCE, so it calls libc's checked functions.
std::vector<std::string> missingHardening(const ElfFacts& elf, bool fortified);

// The symbols that `elf` offers to the libraries it loads beyond those every program
// has: the start-up code's marker, the linker's end-of-data markers (_edata, _end,
// __bss_start) and the copies of libc's own variables (stdout, environ...), which carry
// libc's version. Anything else is code or data of a library
// linked in (zlib, OpenSSL, curl, nghttp2, GLFW, libstdc++...) that a library loaded
// later would bind to in place of its own.
std::vector<std::string> unexpectedExports(const ElfFacts& elf);

}  // namespace tovin::test
