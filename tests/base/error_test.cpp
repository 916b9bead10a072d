/*
 * Checks the Error and Status types. Wrapping puts the new text and ": " before the wrapped
 * message and keeps the wrapped error as its cause. The kind and errno pass through each wrap
 * unless the wrapper names a kind of its own. causeOrSelf falls back to the error itself when
 * there is no cause. A Status built from an Error is not ok and hands that error back.
 */
#include "base/error.h"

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
  // The errno set by systemError two wraps down is still what the outermost error reports.
  EXPECT_EQ(twice.sysErrno(), ENOENT);
  EXPECT_EQ(Error("plain").cause(), nullptr);
}

// Callers branch on the kind, so it must survive every wrapping unless a wrapper names
// another on purpose.
TEST(ErrorTest, WrappingKeepsTheKindUnlessGivenOne) {
  const Error network(ErrorKind::Network, "connection refused");
  EXPECT_EQ(wrapError("Get \"https://a/\"", network).kind(), ErrorKind::Network);
  EXPECT_EQ(wrapError("b", wrapError("a", network)).kind(), ErrorKind::Network);
  EXPECT_EQ(wrapError(ErrorKind::Signature, "no signature", network).kind(), ErrorKind::Signature);
  // Naming a kind changes only the wrapper; the wrapped cause keeps its Network kind.
  EXPECT_EQ(wrapError(ErrorKind::Signature, "no signature", network).cause()->kind(),
            ErrorKind::Network);
  EXPECT_EQ(systemError("open", "/x", ENOENT).kind(), ErrorKind::Disk);
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Other);
}

TEST(ErrorTest, CauseOrSelfNeverAssumesACause) {
  const Error plain("plain");
  // Comparing addresses shows that causeOrSelf returns a reference to the error itself when there
  // is no cause, not a copy.
  EXPECT_EQ(&plain.causeOrSelf(), &plain);
  const Error wrapped = wrapError("outer", plain);
  EXPECT_EQ(wrapped.causeOrSelf().message(), "plain");
}

TEST(StatusTest, SuccessIsNamedAndFailureKeepsItsError) {
  EXPECT_TRUE(OkStatus().ok());
  // A failed Status is built here by implicit conversion from an Error.
  const Status failed = Error(ErrorKind::Stopped, "request stopped");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Stopped);
  EXPECT_EQ(failed.error().message(), "request stopped");
}

}  // namespace
}  // namespace tovin
