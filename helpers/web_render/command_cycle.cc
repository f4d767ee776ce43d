#include "helpers/web_render/command_cycle.h"

#include <memory>
#include <optional>
#include <utility>

#include "helpers/web_render/intake.h"
#include "helpers/web_render/page_waits.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/start_settings.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {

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
  // What only the engine can judge (does the selector parse?) is judged before anything loads.
  if (absl::Status checked = CheckPageWaits(webView, command->options); !checked.ok()) {
    WriteError(out, checked);
    webView.Teardown();
    engine->reset();
    return absl::IsInvalidArgument(checked) ? 2 : 0;
  }
  {
    Renderer renderer(&webView, &out);
    renderer.ApplyOptions(command->options);
    webView.SetClient(&renderer);
    renderer.SetUp(command->url, command->options);
    while (!renderer.done()) webView.RunLoopStep();
    webView.Teardown();
  }
  engine->reset();
  return 0;
}

}  // namespace k27::web_render
