/*
 * Checks that wrapping an Error twice puts both prefixes before the system message, keeps each
 * wrapped error reachable through cause(), carries the innermost errno out to the outermost error,
 * and leaves a plain Error without a cause.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovin {
namespace {

TEST(ErrorTest, WrappingPrefixesTextAndKeepsTheCause) {
  Error inner = systemError("open", "/x", ENOENT);
  Error outer = wrapError("impossibile scaricare a.json", inner);
  Error twice = wrapError("unable to contact update server", outer);
  EXPECT_EQ(twice.message(),
            "unable to contact update server: impossibile scaricare a.json: open /x: "
            "No such file or directory");
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(twice.cause()->message(), outer.message());
  ASSERT_NE(twice.cause()->cause(), nullptr);
  EXPECT_EQ(twice.cause()->cause()->message(), "open /x: No such file or directory");
  EXPECT_EQ(twice.sysErrno(), ENOENT);
  EXPECT_EQ(Error("plain").cause(), nullptr);
}

}  // namespace
}  // namespace tovin
