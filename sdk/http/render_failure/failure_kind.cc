/*
 * Keeps the names of the failure kinds in one table that is searched in both directions, and the
 * two rules for retries, the second built on the first so that it allows at least as much.
 */
#include "sdk/http/render_failure/failure_kind.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace k27::sdk::http::render_failure {
namespace {

// A new kind needs a row here: without one FailureKindName gives "" for it and ParseFailureKind
// cannot return it.
constexpr std::pair<FailureKind, absl::string_view> kNames[] = {
    {FailureKind::kNone, ""},
    {FailureKind::kStartup, "startup"},
    {FailureKind::kCrash, "crash"},
    {FailureKind::kOutOfMemory, "out-of-memory"},
    {FailureKind::kKilled, "killed"},
    {FailureKind::kPolicy, "policy"},
    {FailureKind::kEnvironment, "environment"},
    {FailureKind::kNetwork, "network"},
    {FailureKind::kPage, "page"},
};

}  // namespace

absl::string_view FailureKindName(FailureKind kind) {
  for (const auto& [each, name] : kNames) {
    if (each == kind) return name;
  }
  return "";
}

std::optional<FailureKind> ParseFailureKind(absl::string_view name) {
  for (const auto& [kind, each] : kNames) {
    // The kNone row is passed over, so an empty name gives nullopt and not a render that
    // completed.
    if (each == name && kind != FailureKind::kNone) return kind;
  }
  return std::nullopt;
}

bool IsRetried(FailureKind kind) {
  return kind == FailureKind::kCrash || kind == FailureKind::kStartup;
}

bool IsRetriedWhenAsked(FailureKind kind) {
  return IsRetried(kind) || kind == FailureKind::kNetwork;
}

absl::Status MemoryCapExceeded(int64_t cap_mib) {
  return absl::ResourceExhaustedError(
      absl::StrCat("the page's processes held more than the memory cap of ", cap_mib,
                   " MiB (max_memory_mb) and were ended"));
}

}  // namespace k27::sdk::http::render_failure
