#include "base/status_macros.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tovin {
namespace {

// What every failing call below fails with: wrapped once, with a kind and an errno, so
// that passing it on unchanged can be told from rebuilding it.
Error refused() {
  return wrapError("Get \"https://a/\"",
                   Error(ErrorKind::Network, "connection refused", ECONNREFUSED));
}

// Hands out results and counts the calls, so that an expression evaluated twice shows.
struct Source {
  bool fail = false;
  int calls = 0;
  int contexts = 0;  // contexts built for a wrapped error

  Status status() {
    ++calls;
    return fail ? Status(refused()) : OkStatus();
  }
  // Move-only, so that a copy of the value would not compile.
  Result<std::unique_ptr<int>> value() {
    ++calls;
    if (fail) return refused();
    return std::make_unique<int>(41);
  }
  Result<std::pair<std::unique_ptr<int>, int>> pair() {
    ++calls;
    if (fail) return refused();
    return std::pair{std::make_unique<int>(40), 1};
  }
  std::string context() {
    ++contexts;
    return "a.dbc";
  }
};

Status statusOf(Source& s) {
  RETURN_IF_ERROR(s.status());
  return OkStatus();
}

Result<int> statusInResult(Source& s) {
  RETURN_IF_ERROR(s.status());
  return 41;
}

Result<int> resultUnused(Source& s) {
  RETURN_IF_ERROR(s.value());
  return 41;
}

Result<int> intoNew(Source& s) {
  ASSIGN_OR_RETURN(std::unique_ptr<int> p, s.value());
  return *p;
}

Result<int> intoAuto(Source& s) {
  ASSIGN_OR_RETURN(auto p, s.value());
  return *p;
}

Result<int> intoExisting(Source& s) {
  std::unique_ptr<int> p = std::make_unique<int>(0);
  ASSIGN_OR_RETURN(p, s.value());
  return *p;
}

Result<int> intoBinding(Source& s) {
  ASSIGN_OR_RETURN((auto [p, n]), s.pair());
  return *p + n;
}

Status statusWrapped(Source& s) {
  RETURN_IF_ERROR(s.status(), s.context());
  return OkStatus();
}

Result<int> valueWrapped(Source& s) {
  ASSIGN_OR_RETURN(auto p, s.value(), s.context());
  return *p;
}

Result<int> valueWrappedWithKind(Source& s) {
  ASSIGN_OR_RETURN(auto p, s.value(), ErrorKind::Signature, s.context());
  return *p;
}

// Two of each on a line: their temporaries must not collide.
Result<int> twoOnALine(Source& s) {
  // clang-format off
  RETURN_IF_ERROR(s.status()); RETURN_IF_ERROR(s.status());
  ASSIGN_OR_RETURN(auto a, s.value()); ASSIGN_OR_RETURN(auto b, s.value());
  // clang-format on
  return *a + *b - 41;
}

TEST(StatusMacrosTest, PassOnTheErrorOrTheValue) {
  const Error original = refused();
  struct Case {
    const char* name;
    std::function<Result<int>(Source&)> run;
    int calls;              // of the source, when it succeeds
    const char* wrappedAs;  // the text before the original error, or nullptr
    ErrorKind kind;         // of the error returned
  };
  const auto asResult = [](Status (*f)(Source&)) {
    return [f](Source& s) -> Result<int> {
      Status st = f(s);
      if (!st.ok()) return st.error();
      return 41;
    };
  };
  const Case kCases[] = {
      {"RETURN_IF_ERROR, Status into Status", asResult(statusOf), 1, nullptr, ErrorKind::Network},
      {"RETURN_IF_ERROR, Status into Result", statusInResult, 1, nullptr, ErrorKind::Network},
      {"RETURN_IF_ERROR, Result into Result", resultUnused, 1, nullptr, ErrorKind::Network},
      {"ASSIGN_OR_RETURN, declared type", intoNew, 1, nullptr, ErrorKind::Network},
      {"ASSIGN_OR_RETURN, auto", intoAuto, 1, nullptr, ErrorKind::Network},
      {"ASSIGN_OR_RETURN, existing variable", intoExisting, 1, nullptr, ErrorKind::Network},
      {"ASSIGN_OR_RETURN, structured binding", intoBinding, 1, nullptr, ErrorKind::Network},
      {"RETURN_IF_ERROR, wrapped", asResult(statusWrapped), 1, "a.dbc", ErrorKind::Network},
      {"ASSIGN_OR_RETURN, wrapped", valueWrapped, 1, "a.dbc", ErrorKind::Network},
      {"ASSIGN_OR_RETURN, wrapped with a kind", valueWrappedWithKind, 1, "a.dbc",
       ErrorKind::Signature},
      {"two of each on a line", twoOnALine, 4, nullptr, ErrorKind::Network},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Source ok;
    Result<int> value = c.run(ok);
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(*value, 41);
    EXPECT_EQ(ok.calls, c.calls);
    EXPECT_EQ(ok.contexts, 0) << "a context is built only for a failure";

    Source failing{.fail = true};
    Result<int> failed = c.run(failing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failing.calls, 1) << "the first failure returns";
    EXPECT_EQ(failing.contexts, c.wrappedAs ? 1 : 0);
    const Error& error = failed.error();
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.sysErrno(), ECONNREFUSED);
    if (c.wrappedAs) {
      EXPECT_EQ(error.message(), std::string(c.wrappedAs) + ": " + original.message());
      ASSERT_NE(error.cause(), nullptr);
      EXPECT_EQ(error.cause()->message(), original.message());
      EXPECT_EQ(error.cause()->kind(), ErrorKind::Network);
    } else {
      EXPECT_EQ(error.message(), original.message());
      ASSERT_NE(error.cause(), nullptr);
      EXPECT_EQ(error.cause()->message(), "connection refused");
    }
  }
}

}  // namespace
}  // namespace tovin
