// The web-render helper: renders exactly one web page per process, speaking the render protocol
// on standard input and output. It takes no arguments; everything comes in the `render` command.

#include "helpers/web_render/command_cycle.h"
#include "helpers/web_render/fd_frame_sink.h"
#include "helpers/web_render/webkitgtk/webkitgtk_platform.h"

int main() {
  k27::web_render::FdFrameSink out(1);
  k27::web_render::webkitgtk::WebKitGtkPlatform platform;
  return k27::web_render::RunCommandCycle(0, out, platform);
}
