#include "sdk/http/render_client/client.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "k27/status_macros.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/protocol.h"
#include "sdk/http/render_client/internal/helper_pool.h"
#include "sdk/http/render_client/internal/helper_process.h"
#include "sdk/http/render_client/internal/stream_checker.h"
#include "sdk/http/render_failure/end_kind.h"
#include "sdk/http/render_memory/memory_watch.h"
#include "thread/thread/fiber.h"

extern char** environ;

namespace k27::sdk::http::render_client {
namespace {

namespace protocol = ::k27::sdk::http::render_protocol;
using internal::HelperPool;
using internal::HelperProcess;
using internal::StreamChecker;
using render_failure::ParentAction;
using render_memory::MemoryWatch;

constexpr absl::string_view kHelperName = "web-render-helper";

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string SearchPath(absl::string_view name) {
  const char* path = getenv("PATH");
  if (path == nullptr) return "";
  for (absl::string_view dir : absl::StrSplit(path, ':')) {
    if (dir.empty()) continue;
    std::string candidate = absl::StrCat(dir, "/", name);
    if (IsExecutable(candidate)) return candidate;
  }
  return "";
}

std::string ProgramDirectory() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return "";
  std::string exe(buffer, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

std::vector<std::string> BuildEnvironment(const ClientOptions& options) {
  std::vector<std::pair<std::string, std::string>> overrides = options.environment;
  std::vector<std::string> removed;
  if (!options.display.empty()) {
    overrides.emplace_back("DISPLAY", options.display);
    removed.push_back("WAYLAND_DISPLAY");
  }
  for (const auto& [name, value] : overrides) removed.push_back(name);
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    absl::string_view text(*entry);
    absl::string_view name = text.substr(0, text.find('='));
    bool drop = false;
    for (const std::string& r : removed) drop = drop || name == r;
    if (!drop) env.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(absl::StrCat(name, "=", value));
  return env;
}

// EncodeRequest makes the request's frame in one piece: it is sent with MSG_NOSIGNAL on a
// non-blocking socket, which the protocol's descriptor writers do not do.
absl::StatusOr<std::string> EncodeRequest(const RenderRequest& request) {
  ASSIGN_OR_RETURN(std::string text,
                   DumpJson(protocol::EncodeRender(request), "a web-render request"));
  if (text.size() > protocol::kMaxControlPayload) {
    return absl::InvalidArgumentError(absl::StrCat("web-render request of ", text.size(),
                                                   " bytes exceeds the frame limit of ",
                                                   protocol::kMaxControlPayload));
  }
  return protocol::EncodeFrame(protocol::FrameKind::kControl, text);
}

// LastLine is the last non-empty line of the helper's standard error, cut to a readable length.
std::string LastLine(absl::string_view tail) {
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
  size_t start = tail.rfind('\n');
  absl::string_view line = start == absl::string_view::npos ? tail : tail.substr(start + 1);
  if (line.size() > 300) line = line.substr(0, 300);
  return std::string(line);
}

std::string DescribeExit(const RenderResult& result) {
  if (result.exit.signal != 0) {
    const char* name = strsignal(result.exit.signal);
    return absl::StrCat("was killed by signal ", result.exit.signal, " (",
                        name == nullptr ? "unknown" : name, ")");
  }
  return absl::StrCat("exited with status ", result.exit.exit_code);
}

// UnfinishedStatus is the status of a render whose helper gave no last message: `read` is how
// reading its output ended, `where` how far the stream got, `ended_stream` whether the helper
// closed its output. It sets `*action` when the client ended the render itself.
absl::Status UnfinishedStatus(const absl::Status& read, const std::string& where, bool ended_stream,
                              absl::Duration budget, const RenderResult& result,
                              ParentAction* action) {
  if (ended_stream) {
    std::string line = LastLine(result.stderr_tail);
    return absl::UnavailableError(absl::StrCat(
        "web-render helper ",
        result.exit.killed_by_client ? "closed its output and was killed" : DescribeExit(result),
        " ", where, line.empty() ? "" : ": ", line));
  }
  if (absl::IsDeadlineExceeded(read)) {
    *action = ParentAction::kDeadline;
    return absl::DeadlineExceededError(absl::StrCat("web-render helper did not finish within ",
                                                    absl::FormatDuration(budget), " (", where,
                                                    "); it was killed"));
  }
  if (absl::IsCancelled(read)) {
    *action = ParentAction::kCancelled;
    return absl::CancelledError(
        absl::StrCat("web-render render cancelled (", where, "); the helper was killed"));
  }
  if (absl::IsInvalidArgument(read)) {
    // The reader's INVALID_ARGUMENT is about the helper's bytes, not the caller's request.
    return absl::InternalError(
        absl::StrCat("web-render helper broke the protocol: ", read.message(), " (", where, ")"));
  }
  return read;
}

// CancelledBeforeStart: a fiber cancelled before its helper is started starts nothing.
bool CancelledBeforeStart(RenderResult* result) {
  thread::Fiber* fiber = thread::GetCurrentFiberPtr();
  if (fiber == nullptr || !thread::IsFiberCancelled(fiber)) return false;
  result->status = absl::CancelledError("web-render render cancelled before the helper started");
  return true;
}

}  // namespace

absl::StatusOr<std::string> FindHelper(const std::string& helper_path) {
  if (!helper_path.empty()) {
    if (helper_path.find('/') != std::string::npos) return helper_path;
    std::string found = SearchPath(helper_path);
    if (found.empty()) {
      return absl::NotFoundError(absl::StrCat("web-render helper ", helper_path, " not on PATH"));
    }
    return found;
  }
  std::string dir = ProgramDirectory();
  if (!dir.empty()) {
    std::string beside = absl::StrCat(dir, "/", kHelperName);
    if (IsExecutable(beside)) return beside;
  }
  std::string found = SearchPath(kHelperName);
  if (found.empty()) {
    return absl::NotFoundError(absl::StrCat("web-render helper not found: no ", kHelperName,
                                            " beside ", dir.empty() ? "this program" : dir,
                                            " or on PATH"));
  }
  return found;
}

RenderClient::RenderClient(ClientOptions options) : options_(std::move(options)) {
  if (options_.prestarted_helpers == 0) return;
  // Without a helper to start there is nothing to keep ready; each render says why.
  absl::StatusOr<std::string> path = FindHelper(options_.helper_path);
  if (!path.ok()) return;
  pool_ = std::make_shared<HelperPool>(*path, BuildEnvironment(options_),
                                       options_.stderr_tail_bytes, options_.prestarted_helpers);
}

bool IsStartupFailure(const RenderResult& result) {
  if (!result.exit.started || result.status.ok()) return false;
  if (!result.hello.has_value()) {
    return !absl::IsDeadlineExceeded(result.status) && !absl::IsCancelled(result.status);
  }
  // The helper's own words for a display it could not open or start (its platform's and the
  // headless display's messages).
  return !result.response.has_value() && absl::IsUnavailable(result.status) &&
         (absl::StartsWith(result.status.message(), "cannot open the display") ||
          absl::StartsWith(result.status.message(), "cannot start Xvfb") ||
          absl::StartsWith(result.status.message(), "Xvfb "));
}

RenderResult RenderClient::Render(const RenderRequest& request) const {
  RenderResult result;
  result.times.start = absl::Now();
  if (CancelledBeforeStart(&result)) return result;
  absl::StatusOr<std::string> frame = EncodeRequest(request);
  if (!frame.ok()) {
    result.status = frame.status();
    return result;
  }
  absl::StatusOr<std::string> path = FindHelper(options_.helper_path);
  if (!path.ok()) {
    result.status = path.status();
    return result;
  }
  result = RenderOnce(request, *frame, *path);
  if (!options_.retry_startup_failure || !IsStartupFailure(result)) return result;
  // The first helper rendered nothing, so a second one cannot repeat anything the page saw.
  absl::Status first = result.status;
  result = RenderOnce(request, *frame, *path);
  if (!result.status.ok() && !absl::IsCancelled(result.status)) {
    // The second helper's words come last, where a reader of a single failure looks for them.
    result.status =
        absl::Status(result.status.code(),
                     absl::StrCat("web-render helper failed at start-up (", first.message(),
                                  "), and so did a second one: ", result.status.message()));
  }
  result.retried_because = std::move(first);
  return result;
}

RenderResult RenderClient::RenderOnce(const RenderRequest& request, const std::string& frame,
                                      const std::string& path) const {
  RenderResult result;
  result.times.start = absl::Now();
  if (CancelledBeforeStart(&result)) return result;
  std::unique_ptr<HelperProcess> taken = pool_ != nullptr ? pool_->Take() : nullptr;
  if (taken == nullptr) {
    absl::StatusOr<std::unique_ptr<HelperProcess>> spawned =
        HelperProcess::Spawn(path, BuildEnvironment(options_), options_.stderr_tail_bytes);
    if (!spawned.ok()) {
      result.status = spawned.status();
      return result;
    }
    taken = *std::move(spawned);
  }
  HelperProcess& process = *taken;
  result.exit.started = true;
  result.exit.pid = process.pid();
  // The helper keeps its engine's processes under the cap itself; this watch is the one that
  // works whatever the helper does, an older one or one that no longer answers included.
  MemoryWatch::Options memory;
  memory.cap_bytes = request.max_memory_mb * (int64_t{1} << 20);
  std::unique_ptr<MemoryWatch> watch = MemoryWatch::Start(process.pid(), std::move(memory));

  // Beyond the largest time-out the helper's own never fires, so neither does ours.
  absl::Duration budget = protocol::TimeoutDelay(request.timeout_ms) + options_.startup_margin;
  absl::Time deadline = result.times.start + budget;

  // The request goes out at once, without waiting for hello: the helper reads it only after
  // announcing itself, and the pipe holds it meanwhile.
  absl::Status send_status = process.Send(frame, deadline);
  // The helper reads one frame and never again; its end of input says so.
  process.CloseInput();
  // The next render's helper starts once this one has its request, not before.
  if (pool_ != nullptr) pool_->Fill();
  // A helper that went away before reading its request may still have said why on its output.
  absl::Status status = absl::IsUnavailable(send_status) ? absl::OkStatus() : send_status;

  StreamChecker checker(request, &result);
  bool helper_ended_stream = false;
  while (status.ok() && !checker.finished()) {
    absl::StatusOr<protocol::Frame> next = protocol::ReadFrame(process.output_fd(), deadline);
    if (!next.ok()) {
      status = next.status();
      helper_ended_stream = absl::IsUnavailable(status);
      break;
    }
    status = checker.Accept(*next, absl::Now());
  }

  if (checker.finished()) {
    status = checker.outcome();
    // Anything after the end is not read but drained, so a helper that still writes (the
    // artifacts of a script that finished after a time-out) is not stuck on a full pipe.
    absl::Time grace = absl::Now() + options_.exit_grace;
    while (protocol::ReadFrame(process.output_fd(), grace).ok()) {
    }
    if (process.WaitForExit(grace) != HelperProcess::Wait::kExited) {
      process.Kill();
      result.exit.killed_by_client = true;
    }
  } else if (helper_ended_stream) {
    if (process.WaitForExit(absl::Now() + options_.exit_grace) != HelperProcess::Wait::kExited) {
      process.Kill();
      result.exit.killed_by_client = true;
    }
  } else {
    process.Kill();
    result.exit.killed_by_client = true;
  }
  // The helper is not reaped yet: its process id still names it.
  watch->Stop();
  result.exit.peak_memory_bytes = watch->peak_bytes();
  if (watch->exceeded()) result.exit.killed_by_client = true;
  process.Reap();
  result.times.exit = absl::Now() - result.times.start;
  result.exit.exit_code = process.exit_code();
  result.exit.signal = process.term_signal();
  result.exit.max_rss_kib = process.max_rss_kib();
  result.stderr_tail = process.stderr_tail();

  ParentAction action = ParentAction::kNone;
  if (watch->exceeded()) {
    // The web process the watch killed may have been reported as a crash just before.
    action = ParentAction::kMemoryCap;
    status = render_failure::MemoryCapExceeded(request.max_memory_mb);
  } else if (!checker.finished()) {
    status =
        UnfinishedStatus(status, checker.Describe(), helper_ended_stream, budget, result, &action);
  }
  result.status = std::move(status);
  render_failure::RenderEnd end;
  end.status = result.status;
  end.helper_kind = checker.helper_kind();
  end.parent_action = action;
  end.startup_failure = IsStartupFailure(result);
  end.helper_died = helper_ended_stream && !checker.finished();
  result.failure_kind = render_failure::ClassifyEnd(end);
  return result;
}

}  // namespace k27::sdk::http::render_client
