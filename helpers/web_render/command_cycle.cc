#include "helpers/web_render/command_cycle.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

#include "helpers/web_render/intake.h"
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

}  // namespace

Json HelloMessage(WebPlatform& platform) {
  namespace render_protocol = ::k27::sdk::http::render_protocol;
  return render_protocol::EncodeHello(
      render_protocol::HelloFrom(platform.Implementation(), platform.EngineVersion()));
}

int RunCommandCycle(int in_fd, FrameSink& out, WebPlatform& platform) {
  if (!out.WriteControl(HelloMessage(platform)).ok()) return 1;

  // The display, the web view and its web and network processes take most of a small page's
  // time; they need nothing from the command, so they start while a parent that waits for
  // `hello` decides what to send. What the command sets is applied to the view afterwards.
  absl::StatusOr<std::unique_ptr<WebEngine>> engine = platform.CreateEngine(StartSettings());
  if (engine.ok()) (*engine)->WaitForInput(in_fd);

  std::optional<RenderCommand> command = RunIntake(in_fd, out);
  if (!command.has_value()) {
    if (engine.ok()) (*engine)->Teardown();
    return 2;
  }
  // A refused command is refused as before, even with no engine to be had.
  if (!engine.ok()) {
    // Whatever kept the engine from starting, for the parent it is not there.
    WriteError(out, absl::UnavailableError(engine.status().message()));
    return 0;
  }
  // A command that needs other start settings than the early engine's (a device scale above 1)
  // gets an engine of its own: the early one's web process is running already. That costs the
  // start the early engine saved.
  if (const StartSettings needed = StartSettingsFor(command->options); needed != StartSettings()) {
    (*engine)->Teardown();
    engine->reset();
    engine = platform.CreateEngine(needed);
    if (!engine.ok()) {
      WriteError(out, absl::UnavailableError(engine.status().message()));
      return 0;
    }
  }
  WebEngine& webView = **engine;
  // The page's process runs in the sandbox unless the request says otherwise; where the machine
  // cannot start it, nothing renders.
  if (absl::Status sandboxed = webView.UseSandbox(command->options.sandbox); !sandboxed.ok()) {
    WriteError(
        out, sandboxed,
        absl::IsFailedPrecondition(sandboxed) ? FailureKind::kEnvironment : FailureKind::kStartup);
    webView.Teardown();
    engine->reset();
    return 0;
  }
  // What only the engine can judge (does the selector parse?) is judged before anything loads.
  if (absl::Status checked = CheckPageWaits(webView, command->options); !checked.ok()) {
    WriteError(out, checked);
    webView.Teardown();
    engine->reset();
    return absl::IsInvalidArgument(checked) ? 2 : 0;
  }
  {
    const int64_t cap_mib = command->options.max_memory_mb;
    std::unique_ptr<render_memory::MemoryWatch> watch = WatchEngineMemory(cap_mib);
    Renderer renderer(&webView, &out);
    renderer.ApplyOptions(command->options);
    renderer.WatchMemory(cap_mib, [&watch] { return watch->exceeded(); });
    webView.SetClient(&renderer);
    renderer.SetUp(command->url, command->options);
    while (!renderer.done()) {
      webView.RunLoopStep();
      // The engine says nothing of a page process that was killed while it waited for nothing.
      if (watch->exceeded()) renderer.Fail(render_failure::MemoryCapExceeded(cap_mib));
    }
    webView.Teardown();
    watch->Stop();
  }
  engine->reset();
  return 0;
}

}  // namespace k27::web_render
