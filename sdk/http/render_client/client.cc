#include "sdk/http/render_client/client.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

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
#include "sdk/http/render_failure/helper_reuse.h"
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

// NextRenderId is a number that no other render of this process was given.
int64_t NextRenderId() {
  static std::atomic<int64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool FiberCancelled() {
  thread::Fiber* fiber = thread::GetCurrentFiberPtr();
  return fiber != nullptr && thread::IsFiberCancelled(fiber);
}

// KeepsHelper tells whether the helper of `page`, which ended as `checker` and `result` say, may
// take another page: it was asked to stay and can, did not say it retires, the page's end leaves it
// fit (helper_reuse.h), nobody cancelled the render, and nothing came after the page's last frame.
bool KeepsHelper(const RenderRequest& page, const RenderResult& result,
                 const StreamChecker& checker, const HelperProcess& process) {
  if (!page.keep_alive || !checker.finished() || checker.retiring()) return false;
  if (!result.hello.has_value() ||
      !protocol::HasFeature(*result.hello, protocol::kKeepAliveFeature)) {
    return false;
  }
  const render_failure::PageEnd end{.code = checker.outcome().code(),
                                    .kind = checker.helper_kind(),
                                    .timed_out = result.timed_out};
  return render_failure::LeavesHelperFit(end) && !FiberCancelled() && !process.OutputPending();
}

// CancelledBeforeStart: a fiber cancelled before its helper is started starts nothing.
bool CancelledBeforeStart(RenderResult* result) {
  thread::Fiber* fiber = thread::GetCurrentFiberPtr();
  if (fiber == nullptr || !thread::IsFiberCancelled(fiber)) return false;
  result->status = absl::CancelledError("web-render render cancelled before the helper started");
  return true;
}

// UnfinishedStatus is what a render whose stream stopped short (`checker` says where) failed
// with, from the reader's `status`: the helper's end and its last words when it ended the stream
// itself, else the time-out of `budget`, the cancel or the broken protocol, each saying where.
absl::Status UnfinishedStatus(absl::Status status, const StreamChecker& checker,
                              const RenderResult& result, bool helper_ended_stream,
                              absl::Duration budget) {
  std::string where = checker.Describe();
  if (helper_ended_stream) {
    std::string line = LastLine(result.stderr_tail);
    return absl::UnavailableError(absl::StrCat(
        "web-render helper ",
        result.exit.killed_by_client ? "closed its output and was killed" : DescribeExit(result),
        " ", where, line.empty() ? "" : ": ", line));
  }
  if (absl::IsDeadlineExceeded(status)) {
    return absl::DeadlineExceededError(absl::StrCat("web-render helper did not finish within ",
                                                    absl::FormatDuration(budget), " (", where,
                                                    "); it was killed"));
  }
  if (absl::IsCancelled(status)) {
    return absl::CancelledError(
        absl::StrCat("web-render render cancelled (", where, "); the helper was killed"));
  }
  if (absl::IsInvalidArgument(status)) {
    // The reader's INVALID_ARGUMENT is about the helper's bytes, not the caller's request.
    return absl::InternalError(
        absl::StrCat("web-render helper broke the protocol: ", status.message(), " (", where, ")"));
  }
  return status;
}

// ClassifyRender is the kind of end of a render whose result and status are these, as `checker`
// read the helper and `action` says what the client did; `helper_died`: it ended mid-stream.
FailureKind ClassifyRender(const RenderResult& result, const absl::Status& status,
                           const StreamChecker& checker, ParentAction action, bool helper_died) {
  render_failure::RenderEnd end;
  end.status = status;
  end.helper_kind = checker.helper_kind();
  end.parent_action = action;
  end.startup_failure = IsStartupFailure(result);
  end.helper_died = helper_died;
  return render_failure::ClassifyEnd(end);
}

// KeepForNextPage ends a page whose helper stays in `pool` for the next one: the page's status,
// its kind and the tree's peak during it go into `result`.
void KeepForNextPage(absl::Status status, const StreamChecker& checker, MemoryWatch& watch,
                     HelperPool::Helper helper, HelperPool& pool, RenderResult& result) {
  watch.Stop();
  result.exit.peak_memory_bytes = watch.peak_bytes();
  result.failure_kind = ClassifyRender(result, status, checker, ParentAction::kNone, false);
  helper.hello = result.hello;
  ++helper.pages;
  result.exit.kept = true;
  result.stderr_tail = helper.process->stderr_tail();
  result.status = std::move(status);
  pool.Keep(std::move(helper));
}

// EndStatus sets the status and the failure's kind of a render whose helper has been reaped, from
// the reader's `status`: the memory cap when the client's watch went over it (`over_cap`), else
// the stream's end as `checker` saw it.
void EndStatus(absl::Status status, const RenderRequest& request, const StreamChecker& checker,
               bool over_cap, bool helper_ended_stream, absl::Duration budget,
               RenderResult& result) {
  ParentAction action = ParentAction::kNone;
  if (over_cap) {
    // The web process the watch killed may have been reported as a crash just before.
    action = ParentAction::kMemoryCap;
    status = render_failure::MemoryCapExceeded(request.max_memory_mb);
  } else if (!checker.finished()) {
    if (!helper_ended_stream && absl::IsDeadlineExceeded(status)) action = ParentAction::kDeadline;
    if (!helper_ended_stream && absl::IsCancelled(status)) action = ParentAction::kCancelled;
    status = UnfinishedStatus(std::move(status), checker, result, helper_ended_stream, budget);
  }
  result.status = std::move(status);
  result.failure_kind = ClassifyRender(result, result.status, checker, action,
                                       helper_ended_stream && !checker.finished());
}

// RenderOn renders `request` on `helper` for a client of `options`, and keeps the helper in `pool`
// (null: there is none) for the next page, or ends it. `gone_before_page`: a kept helper ended its
// output before any frame of the page.
RenderResult RenderOn(const ClientOptions& options, HelperPool* pool, const RenderRequest& request,
                      HelperPool::Helper helper, bool* gone_before_page) {
  RenderResult result;
  result.times.start = absl::Now();
  HelperProcess& process = *helper.process;
  result.exit.started = true;
  result.exit.pid = process.pid();
  result.exit.helper_page = static_cast<int64_t>(helper.pages) + 1;
  if (helper.pages > 0) process.RestartStderrTail();
  // The helper keeps its engine's processes under the cap itself; this watch is the one that
  // works whatever the helper does, an older one or one that no longer answers included.
  MemoryWatch::Options memory;
  memory.cap_bytes = request.max_memory_mb * (int64_t{1} << 20);
  std::unique_ptr<MemoryWatch> watch = MemoryWatch::Start(process.pid(), std::move(memory));

  // What the client asks of the helper for this page: to stay for another while it has pages
  // left, and to mark the page's frames, whatever the caller's request said of either.
  RenderRequest page = request;
  page.keep_alive = pool != nullptr && helper.pages + 1 < options.pages_per_helper;
  page.render_id = options.pages_per_helper > 1 ? NextRenderId() : 0;

  // Beyond the largest time-out the helper's own never fires, so neither does ours.
  absl::Duration budget = protocol::TimeoutDelay(request.timeout_ms) + options.startup_margin;
  absl::Time deadline = result.times.start + budget;

  // The request goes out at once, without waiting for hello: the helper reads it only after
  // announcing itself, and the pipe holds it meanwhile.
  absl::StatusOr<std::string> frame = EncodeRequest(page);
  absl::Status send_status = frame.ok() ? process.Send(*frame, deadline) : frame.status();
  // A helper asked for one page reads one frame and never again; its end of input says so. One
  // asked to stay reads its next command on the same input.
  if (!page.keep_alive) process.CloseInput();
  // The next render's helper starts once this one has its request, not before. A helper kept for
  // many pages needs no replacement until its last one, when the replacement starts, so that it is
  // ready by the time the helper has ended; one started ahead that no render takes would only hold
  // an engine.
  if (pool != nullptr) {
    if (options.pages_per_helper == 1) {
      pool->Fill();
    } else if (!page.keep_alive) {
      pool->StartReplacement();
    }
  }
  // A helper that went away before reading its request may still have said why on its output.
  absl::Status status = absl::IsUnavailable(send_status) ? absl::OkStatus() : send_status;

  StreamChecker checker(page, &result, helper.hello);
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
    if (!watch->exceeded() && KeepsHelper(page, result, checker, process)) {
      KeepForNextPage(std::move(status), checker, *watch, std::move(helper), *pool, result);
      return result;
    }
    // A helper that was asked to stay, and would, ends at the end of its input.
    process.CloseInput();
    // Anything after the end is not read but drained, so a helper that still writes (the
    // artifacts of a script that finished after a time-out) is not stuck on a full pipe.
    absl::Time grace = absl::Now() + options.exit_grace;
    while (protocol::ReadFrame(process.output_fd(), grace).ok()) {
    }
    if (process.WaitForExit(grace) != HelperProcess::Wait::kExited) {
      process.Kill();
      result.exit.killed_by_client = true;
    }
  } else if (helper_ended_stream) {
    process.CloseInput();
    if (process.WaitForExit(absl::Now() + options.exit_grace) != HelperProcess::Wait::kExited) {
      process.Kill();
      result.exit.killed_by_client = true;
    }
  } else {
    process.Kill();
    result.exit.killed_by_client = true;
  }
  *gone_before_page = helper.pages > 0 && helper_ended_stream && !checker.page_started();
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

  EndStatus(std::move(status), request, checker, watch->exceeded(), helper_ended_stream, budget,
            result);
  return result;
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
  if (options_.pages_per_helper == 0) options_.pages_per_helper = 1;
  if (options_.prestarted_helpers == 0 && options_.pages_per_helper == 1) return;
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
  result = RenderOnce(request, *path);
  if (!options_.retry_startup_failure || !IsStartupFailure(result)) return result;
  // The first helper rendered nothing, so a second one cannot repeat anything the page saw.
  absl::Status first = result.status;
  result = RenderOnce(request, *path);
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

RenderResult RenderClient::RenderOnce(const RenderRequest& request, const std::string& path) const {
  const std::vector<std::string> env = BuildEnvironment(options_);
  std::optional<HelperPool::Helper> taken = pool_ != nullptr ? pool_->Take(env) : std::nullopt;
  if (taken.has_value() && taken->pages > 0) {
    bool gone_before_page = false;
    RenderResult result =
        RenderOn(options_, pool_.get(), request, *std::move(taken), &gone_before_page);
    // A kept helper that went away while it waited, before any frame of this page, rendered
    // nothing of it: the page goes to a new helper.
    if (!gone_before_page) return result;
    taken.reset();
  }
  if (!taken.has_value()) {
    RenderResult result;
    result.times.start = absl::Now();
    if (CancelledBeforeStart(&result)) return result;
    absl::StatusOr<std::unique_ptr<HelperProcess>> spawned =
        HelperProcess::Spawn(path, env, options_.stderr_tail_bytes);
    if (!spawned.ok()) {
      result.status = spawned.status();
      return result;
    }
    taken = HelperPool::Helper{.process = *std::move(spawned), .env = env, .hello = {}, .pages = 0};
  }
  bool gone_before_page = false;
  return RenderOn(options_, pool_.get(), request, *std::move(taken), &gone_before_page);
}

}  // namespace k27::sdk::http::render_client
