#include "helpers/web_render/command_cycle.h"

#include <memory>
#include <optional>
#include <utility>

#include "helpers/web_render/intake.h"
#include "helpers/web_render/renderer.h"
#include "sdk/http/render/protocol.h"

namespace k27::web_render {

Json HelloMessage(WebPlatform& platform) {
  return {
      {"type", "hello"},
      {"protocol", std::string(::k27::sdk::http::render_protocol::kVersion)},
      {"implementation", platform.Implementation()},
      {"engine_version", platform.EngineVersion()},
      {"features", Json::array({"html", "text", "snapshot-png", "artifacts-v1"})},
  };
}

int RunCommandCycle(int in_fd, FrameSink& out, WebPlatform& platform) {
  if (!out.WriteControl(HelloMessage(platform)).ok()) return 1;

  std::optional<RenderCommand> command = RunIntake(in_fd, out);
  if (!command.has_value()) return 2;

  absl::StatusOr<std::unique_ptr<WebEngine>> engine = platform.CreateEngine();
  if (!engine.ok()) {
    WriteError(out, "UNAVAILABLE", std::string(engine.status().message()));
    return 0;
  }
  WebEngine& webView = **engine;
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
