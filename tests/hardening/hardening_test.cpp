// The launcher and the publisher's tool as this build makes them: hardened in every way an
// ELF file shows. (What they export is checked on the package, which carries its libraries;
// here they share the system's.)
#include <gtest/gtest.h>

#include "support/elf_facts.h"

namespace tovin::test {
namespace {

class Hardening : public ::testing::TestWithParam<const char*> {};

TEST_P(Hardening, ShowsEveryHardeningProperty) {
  const ElfFacts elf = readElf(GetParam());
  EXPECT_EQ(missingHardening(elf, FORTIFIED), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Programs, Hardening, ::testing::Values(LAUNCHER_PATH, TOVIN_MANIFEST_PATH),
                         [](const auto& info) {
                           return info.index == 0 ? "launcher" : "tovin_manifest";
                         });

}  // namespace
}  // namespace tovin::test
