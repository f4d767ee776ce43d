#include "helpers/web_render/command_cycle.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "helpers/web_render/intake.h"
#include "helpers/web_render/page_sink.h"
#include "helpers/web_render/page_waits.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/start_settings.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render_failure/failure_kind.h"
#include "sdk/http/render_memory/memory_watch.h"

namespace k27::web_render {
namespace {

namespace render_failure = ::k27::sdk::http::render_failure;
namespace render_memory = ::k27::sdk::http::render_memory;

using EngineOrStatus = absl::StatusOr<std::unique_ptr<WebEngine>>;

// WatchEngineMemory keeps the helper's tree under `cap_mib`: the engine's processes are ended at
// the cap, the helper itself stays to say so. The parent's own watch (the render client's) ends
// the whole tree, the helper too, should the helper be what holds the memory.
std::unique_ptr<render_memory::MemoryWatch> WatchEngineMemory(int64_t cap_mib) {
  render_memory::MemoryWatch::Options options;
  options.cap_bytes = cap_mib * (int64_t{1} << 20);
  options.on_exceeded = [self = getpid()](const render_memory::TreeMemory& tree) {
    for (pid_t pid : tree.pids) {
      if (pid != self) kill(pid, SIGKILL);
    }
  };
  return render_memory::MemoryWatch::Start(getpid(), std::move(options));
}

// OwnResidentBytes is this process's resident set, from /proc/self/statm; 0 when unreadable.
int64_t OwnResidentBytes() {
  FILE* statm = fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  const int read = fscanf(statm, "%lld %lld", &size, &resident);
  fclose(statm);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

void TearDown(EngineOrStatus& engine) {
  if (engine.ok() && *engine != nullptr) {
    (*engine)->Teardown();
    engine->reset();
  }
}

// PageOutcome is how one command of the cycle ended.
struct PageOutcome {
  // exit_status is the cycle's status should it end after this command.
  int exit_status = 0;
  // goes_on: the helper reads another command.
  bool goes_on = false;
};

// RenderPage answers one command read from the input with `engine`, which it uses up; with
// `keep_alive` it makes the next page's engine into `next` once its own page has started.
PageOutcome RenderPage(const absl::StatusOr<Json>& read, FrameSink& out, WebPlatform& platform,
                       EngineOrStatus& engine, EngineOrStatus& next, CycleLimits& limits) {
  const CommandTags tags = TagsOf(read);
  PageSink page(out, {.render_id = tags.render_id, .keep_alive = tags.keep_alive, .fit = [&limits] {
                        const int64_t resident = limits.resident_bytes != nullptr
                                                     ? limits.resident_bytes()
                                                     : OwnResidentBytes();
                        return resident <= limits.retire_above_bytes;
                      }});
  std::optional<RenderCommand> command = AcceptCommand(read, page);
  // A refused command is refused as before, even with no engine to be had; its engine, untouched,
  // serves the next one.
  if (!command.has_value()) return {.exit_status = 2, .goes_on = page.goes_on()};
  // A command that needs other start settings than the engine made before it (a device scale
  // above 1, a time zone) gets an engine of its own: the early one's web process is running
  // already. That costs the start the early engine saved.
  const bool usual_start = StartSettingsFor(command->options) == StartSettings();
  if (engine.ok() && !usual_start) {
    TearDown(engine);
    engine = platform.CreateEngine(StartSettingsFor(command->options));
  }
  if (!engine.ok()) {
    // Whatever kept the engine from starting, for the parent it is not there.
    WriteError(page, absl::UnavailableError(engine.status().message()));
    return {.exit_status = 0, .goes_on = false};
  }
  WebEngine& webView = **engine;
  // The page's process runs in the sandbox unless the request says otherwise; where the machine
  // cannot start it, nothing renders, and no later page would either.
  if (absl::Status sandboxed = webView.UseSandbox(command->options.sandbox); !sandboxed.ok()) {
    WriteError(
        page, sandboxed,
        absl::IsFailedPrecondition(sandboxed) ? FailureKind::kEnvironment : FailureKind::kStartup);
    TearDown(engine);
    return {.exit_status = 0, .goes_on = false};
  }
  // What only the engine can judge (does the selector parse?) is judged before anything loads.
  if (absl::Status checked = CheckPageWaits(webView, command->options); !checked.ok()) {
    WriteError(page, checked);
    TearDown(engine);
    return {.exit_status = absl::IsInvalidArgument(checked) ? 2 : 0, .goes_on = page.goes_on()};
  }
  const int64_t cap_mib = command->options.max_memory_mb;
  std::unique_ptr<render_memory::MemoryWatch> watch = WatchEngineMemory(cap_mib);
  {
    Renderer renderer(&webView, &page);
    renderer.ApplyOptions(command->options);
    renderer.WatchMemory(cap_mib, [&watch] { return watch->exceeded(); });
    webView.SetClient(&renderer);
    renderer.SetUp(command->url, command->options);
    // The next page's view and its web process start while this page loads, so that the next
    // command finds a process that has shown nothing and is ready, with the usual start
    // settings. Not beside a page with start settings of its own: they hold for the whole
    // process (its display's scale), and the next engine is made once this one is gone.
    if (tags.keep_alive && usual_start && !renderer.done()) {
      next = platform.CreateEngine(StartSettings());
    }
    while (!renderer.done()) {
      webView.RunLoopStep();
      // The engine says nothing of a page process that was killed while it waited for nothing.
      if (watch->exceeded()) renderer.Fail(render_failure::MemoryCapExceeded(cap_mib));
    }
    TearDown(engine);
  }
  watch->Stop();
  // The watch ended every engine process of the helper, the next page's too: the helper retires.
  return {.exit_status = 0, .goes_on = page.goes_on() && !watch->exceeded()};
}

}  // namespace

Json HelloMessage(WebPlatform& platform) {
  namespace render_protocol = ::k27::sdk::http::render_protocol;
  return render_protocol::EncodeHello(
      render_protocol::HelloFrom(platform.Implementation(), platform.EngineVersion()));
}

int RunCommandCycle(int in_fd, FrameSink& out, WebPlatform& platform, CycleLimits limits) {
  if (!out.WriteControl(HelloMessage(platform)).ok()) return 1;

  // The display, the web view and its web and network processes take most of a small page's
  // time; they need nothing from the command, so they start while a parent that waits for
  // `hello` decides what to send. What the command sets is applied to the view afterwards.
  EngineOrStatus engine = platform.CreateEngine(StartSettings());
  for (int pages = 0;; ++pages) {
    if (engine.ok()) (*engine)->WaitForInput(in_fd);
    absl::StatusOr<Json> read = ReadCommand(in_fd);
    // The parent that kept the helper for another page has none: the end of the input, even in the
    // middle of a frame, is the end of the helper.
    if (pages > 0 && absl::IsUnavailable(read.status())) {
      TearDown(engine);
      return 0;
    }
    EngineOrStatus next = nullptr;
    const PageOutcome outcome = RenderPage(read, out, platform, engine, next, limits);
    if (!outcome.goes_on) {
      TearDown(engine);
      TearDown(next);
      return outcome.exit_status;
    }
    // The engine of a refused command was never used; any other is gone, and the next page has
    // the one made ahead, or a new one.
    if (engine.ok() && *engine != nullptr) continue;
    engine =
        next.ok() && *next != nullptr ? std::move(next) : platform.CreateEngine(StartSettings());
  }
}

}  // namespace k27::web_render
