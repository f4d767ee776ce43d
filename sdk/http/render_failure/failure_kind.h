// The kinds of failure a render ends with, as the helper names them in its `error`, and the client
// and the records after it: a crash is worth a second try; a page that went over its memory cap,
// a navigation the rules refuse or a render its parent ended is not, and would only fail again.
//
//   FailureKind kind = ClassifyEnd(end);
//   record["failure"] = std::string(FailureKindName(kind));
//   if (IsRetried(kind) && tries_left > 0) ...;
//
// Thread-safety: constants and plain functions.

#ifndef SDK_HTTP_RENDER_FAILURE_FAILURE_KIND_H_
#define SDK_HTTP_RENDER_FAILURE_FAILURE_KIND_H_

#include <cstdint>
#include <optional>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace k27::sdk::http::render_failure {

// The member of an `error` message that names its kind ("kind": "policy"); a parent that does
// not know the member, or a kind, reads the code and the message as before.
inline constexpr absl::string_view kErrorKindMember = "kind";

enum class FailureKind : uint8_t {
  kNone,         // "": the render completed
  kStartup,      // "startup": no helper, engine or display could be started
  kCrash,        // "crash": the helper or the page's web process died of a fault of its own
  kOutOfMemory,  // "out-of-memory": the page's processes held more than the memory cap
  kKilled,       // "killed": the parent ended the render, at its deadline or when cancelled
  kPolicy,       // "policy": a navigation the rules refuse (a file: or data: URL, a refused port)
  kEnvironment,  // "environment": this machine cannot render as asked (the kernel refuses the
                 // web process sandbox)
  kNetwork,      // "network": the page's server could not be reached before it answered (a
                 // connection refused or broken, a name that does not resolve)
  kPage,         // "page": the page or its server failed, or a limit of the request was
                 // reached
};

// FailureKindName is the kind's name in messages and records ("" for kNone).
absl::string_view FailureKindName(FailureKind kind);

// ParseFailureKind is the kind `name` names, or nullopt for a name this build does not know.
std::optional<FailureKind> ParseFailureKind(absl::string_view name);

// IsRetried tells whether a render that failed so is tried again without being asked: a crash or
// a failed start-up, which a second helper may not repeat.
bool IsRetried(FailureKind kind);

// IsRetriedWhenAsked tells whether a render that failed so is tried again when the caller asks
// for tries (`web-render --retries N`): what IsRetried tries, and a network failure, which a
// flaky server or network may not repeat a moment later. Never the memory cap, a refusal, the
// caller's own deadline or cancellation, the machine, or the page's own failure.
bool IsRetriedWhenAsked(FailureKind kind);

// MemoryCapExceeded is the status of a render whose processes held more than `cap_mib` MiB.
absl::Status MemoryCapExceeded(int64_t cap_mib);

}  // namespace k27::sdk::http::render_failure

#endif  // SDK_HTTP_RENDER_FAILURE_FAILURE_KIND_H_
