/*
 * Runs readelf on a binary and turns its text output into ElfFacts, which missingHardening and
 * unexpectedExports then judge. readElf splits each output line into whitespace-separated words
 * and looks for markers in the file header, program headers, dynamic section, notes and dynamic
 * symbol table. Some facts need two lines: a PIE needs both type DYN and the PIE flag in FLAGS_1,
 * so those are collected separately and combined after the loop.
 */
#include "support/elf_facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/test_support.h"

namespace tovin::test {
namespace {

// Substring test over the whole line, not word by word.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Matches the unversioned name exactly, so "__stack_chk_fail" matches whatever version it carries.
bool imports(const ElfFacts& elf, const std::string& name) {
  return std::any_of(elf.imported.begin(), elf.imported.end(),
                     [&](const DynamicSymbol& s) { return s.name == name; });
}

}  // namespace

ElfFacts readElf(const std::string& path) {
  // -W keeps each entry on one line, so the word positions used below hold.
  const Outcome run =
      runToEnd({"/usr/bin/readelf", "-W", "-h", "-l", "-d", "-n", "--dyn-syms", path});
  // EXPECT rather than ASSERT: the test goes on with what could be parsed, and fields not found
  // keep their defaults (stackExecutable stays true).
  EXPECT_EQ(run.status, 0) << "readelf " << path << ": " << run.err;
  ElfFacts elf;
  bool pieType = false, pieFlag = false;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    // For example "Type: DYN (Position-Independent Executable file)" gives w[1] == "DYN".
    if (w[0] == "Type:" && w.size() > 1 && w[1] == "DYN") pieType = true;
    if (w[0] == "GNU_RELRO") elf.relro = true;
    // GNU_STACK Offset VirtAddr PhysAddr FileSiz MemSiz Flags... Align
    if (w[0] == "GNU_STACK") {
      // Cutting at the last space drops the Align value, so the flags end the text; " E" catches a
      // separate E and "RWE" a joined one. Example: "... RW  0x10" leaves "... RW " and the stack
      // counts as not executable.
      const std::string flags = line.substr(0, line.rfind(' '));
      elf.stackExecutable =
          flags.find(" E") != std::string::npos || flags.find("RWE") != std::string::npos;
    }
    // Either FLAGS with BIND_NOW or FLAGS_1 with NOW sets bindNow.
    if (has(line, "(FLAGS)") && has(line, "BIND_NOW")) elf.bindNow = true;
    if (has(line, "(FLAGS_1)")) {
      // The leading space makes these match only as separate flag words.
      if (has(line, " NOW")) elf.bindNow = true;
      if (has(line, " PIE")) pieFlag = true;
    }
    // IBT and SHSTK are read from the same note line; a later such line overwrites both.
    if (has(line, "x86 feature:")) {
      elf.indirectBranchTracking = has(line, "IBT");
      elf.shadowStack = has(line, "SHSTK");
    }
    // Num: Value Size Type Bind Vis Ndx Name, in the dynamic symbol table.
    if (w.size() >= 8 && w[0].back() == ':' && std::isdigit(static_cast<unsigned char>(w[0][0])) &&
        (w[3] == "FUNC" || w[3] == "OBJECT" || w[3] == "NOTYPE" || w[3] == "TLS" ||
         w[3] == "IFUNC" || w[3] == "GNU_IFUNC")) {
      // A symbol row has at least eight words, a numbered first word such as "5:", and a known
      // type in the fourth; the name is the eighth word and the section index ("UND" for
      // undefined) the seventh.
      DynamicSymbol symbol;
      symbol.name = w[7];
      if (size_t at = symbol.name.find('@'); at != std::string::npos) {
        // Skips one or two '@': "puts@@GLIBC_2.2.5" gives name "puts" and version "GLIBC_2.2.5".
        symbol.version = symbol.name.substr(symbol.name.find_first_not_of('@', at));
        symbol.name.resize(at);
      }
      // A name that is empty once its version is cut off is not recorded.
      if (symbol.name.empty()) continue;
      (w[6] == "UND" ? elf.imported : elf.exported).push_back(symbol);
    }
  }
  // Both the type and the flag are needed; either alone leaves this false.
  elf.positionIndependent = pieType && pieFlag;
  return elf;
}

// One line per absent property; an empty result means every check passed.
std::vector<std::string> missingHardening(const ElfFacts& elf, bool fortified) {
  std::vector<std::string> missing;
  if (!elf.positionIndependent) missing.push_back("not position-independent (PIE)");
  if (!elf.relro) missing.push_back("no GNU_RELRO segment");
  if (!elf.bindNow) missing.push_back("not bound at start (BIND_NOW): RELRO is partial");
  if (elf.stackExecutable) missing.push_back("an executable stack");
  if (!elf.indirectBranchTracking) missing.push_back("no IBT property (-fcf-protection)");
  if (!elf.shadowStack) missing.push_back("no SHSTK property (-fcf-protection)");
  if (!imports(elf, "__stack_chk_fail")) missing.push_back("no stack canaries (__stack_chk_fail)");
  // Only checked when `fortified`: at least one import must end in "_chk" (such as "__memcpy_chk")
  // apart from the canary function, which is already counted above.
  if (fortified &&
      std::none_of(elf.imported.begin(), elf.imported.end(), [](const DynamicSymbol& s) {
        return s.name != "__stack_chk_fail" && s.name.size() > 4 &&
               s.name.compare(s.name.size() - 4, 4, "_chk") == 0;
      })) {
    missing.push_back("no checked libc calls (_FORTIFY_SOURCE)");
  }
  return missing;
}

// Versions starting with "GLIBC_" mark libc's copied variables and are skipped along with the
// linker markers; anything else is reported as "name@version", or just the name when unversioned.
std::vector<std::string> unexpectedExports(const ElfFacts& elf) {
  std::vector<std::string> unexpected;
  for (const DynamicSymbol& s : elf.exported) {
    // The linker's own markers of the data's end, which a program that links shared
    // libraries offers them.
    static const std::set<std::string> kLinkers = {"_IO_stdin_used", "_edata", "_end",
                                                   "__bss_start"};
    if (s.version.rfind("GLIBC_", 0) == 0 || kLinkers.count(s.name)) continue;
    unexpected.push_back(s.version.empty() ? s.name : s.name + "@" + s.version);
  }
  return unexpected;
}

}  // namespace tovin::test
