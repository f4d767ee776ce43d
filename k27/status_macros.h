// RETURN_IF_ERROR and ASSIGN_OR_RETURN for code that passes `absl::Status` upward.
//
//   RETURN_IF_ERROR(WriteControl(fd, message));
//   ASSIGN_OR_RETURN(Frame frame, ReadFrame(fd, deadline));
//
// Debian 12's Abseil has neither macro. The status is returned unchanged: same code, same message.

#ifndef K27_STATUS_MACROS_H_
#define K27_STATUS_MACROS_H_

#include <utility>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define K27_STATUS_MACROS_CONCAT_INNER(a, b) a##b
#define K27_STATUS_MACROS_CONCAT(a, b) K27_STATUS_MACROS_CONCAT_INNER(a, b)

// RETURN_IF_ERROR evaluates `expr`, an `absl::Status`, and returns it from the enclosing function
// unless it is OK.
#define RETURN_IF_ERROR(expr)                                 \
  do {                                                        \
    ::absl::Status k27_status_macros_status = (expr);         \
    if (ABSL_PREDICT_FALSE(!k27_status_macros_status.ok())) { \
      return k27_status_macros_status;                        \
    }                                                         \
  } while (false)

// ASSIGN_OR_RETURN evaluates `rexpr`, an `absl::StatusOr<T>`; on success it moves the value into
// `lhs` (a declaration or an lvalue), otherwise it returns the status from the enclosing function.
#define ASSIGN_OR_RETURN(lhs, rexpr) \
  K27_ASSIGN_OR_RETURN_IMPL(K27_STATUS_MACROS_CONCAT(k27_statusor_, __LINE__), lhs, rexpr)

#define K27_ASSIGN_OR_RETURN_IMPL(statusor, lhs, rexpr) \
  auto statusor = (rexpr);                              \
  if (ABSL_PREDICT_FALSE(!statusor.ok())) {             \
    return std::move(statusor).status();                \
  }                                                     \
  lhs = std::move(statusor).value()

#endif  // K27_STATUS_MACROS_H_
