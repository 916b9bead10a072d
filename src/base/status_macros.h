// The two early returns of code that passes errors on: RETURN_IF_ERROR for a Status (or a
// Result whose value is not wanted), ASSIGN_OR_RETURN for the value of a Result.
//
//   RETURN_IF_ERROR(file.commit());
//   ASSIGN_OR_RETURN(Response response, client.get(url));
//   ASSIGN_OR_RETURN(existing, readSmallFile(path, limit, tooLarge));
//
// The expression is evaluated once; on failure its error is returned unchanged, or, given
// more arguments, wrapped by wrapError(ARGS..., error): `RETURN_IF_ERROR(f(), name)` returns
// "name: error", and `RETURN_IF_ERROR(f(), ErrorKind::Signature, "malformed signature")`
// names the kind too. The arguments after the expression are evaluated only on failure.
// The enclosing function may return Status or any Result.
//
// ASSIGN_OR_RETURN is several statements: it cannot be the body of an unbraced if. A
// comma outside parentheses splits an argument, so a left side such as `auto [a, b]` or an
// expression such as `f<A, B>()` is written in parentheses.
#pragma once

#include <utility>

#include "base/error.h"

namespace tovin::status_internal {

// The error to return: `error` itself, or wrapped with `context`.
template <class... Context>
[[nodiscard]] Error passedOn(const Error& error, Context&&... context) {
  if constexpr (sizeof...(Context) == 0) {
    return error;
  } else {
    return wrapError(std::forward<Context>(context)..., error);
  }
}

}  // namespace tovin::status_internal

#define TOVIN_STATUS_CONCAT_INNER(a, b) a##b
#define TOVIN_STATUS_CONCAT(a, b) TOVIN_STATUS_CONCAT_INNER(a, b)

// Removes one pair of parentheses from its argument if it has them.
#define TOVIN_STATUS_UNPAREN(x) TOVIN_STATUS_UNPAREN_ESCAPE(TOVIN_STATUS_UNPAREN_ISH x)
#define TOVIN_STATUS_UNPAREN_ISH(...) TOVIN_STATUS_UNPAREN_ISH __VA_ARGS__
#define TOVIN_STATUS_UNPAREN_ESCAPE(...) TOVIN_STATUS_UNPAREN_ESCAPE_(__VA_ARGS__)
#define TOVIN_STATUS_UNPAREN_ESCAPE_(...) TOVIN_STATUS_UNPAREN_VAN##__VA_ARGS__
#define TOVIN_STATUS_UNPAREN_VANTOVIN_STATUS_UNPAREN_ISH

#define RETURN_IF_ERROR(expr, ...)                                            \
  TOVIN_RETURN_IF_ERROR_IMPL(TOVIN_STATUS_CONCAT(tovin_status_, __COUNTER__), \
                             expr __VA_OPT__(, ) __VA_ARGS__)

#define TOVIN_RETURN_IF_ERROR_IMPL(var, expr, ...)                                       \
  do {                                                                                   \
    if (const auto& var = (expr); !var.ok()) {                                           \
      return ::tovin::status_internal::passedOn(var.error() __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                    \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr, ...)                                            \
  TOVIN_ASSIGN_OR_RETURN_IMPL(TOVIN_STATUS_CONCAT(tovin_result_, __COUNTER__), lhs, \
                              expr __VA_OPT__(, ) __VA_ARGS__)

#define TOVIN_ASSIGN_OR_RETURN_IMPL(var, lhs, expr, ...)                               \
  auto var = (expr);                                                                   \
  if (!var.ok()) {                                                                     \
    return ::tovin::status_internal::passedOn(var.error() __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                    \
  TOVIN_STATUS_UNPAREN(lhs) = std::move(*var) /* NOLINT(bugprone-macro-parentheses) */
