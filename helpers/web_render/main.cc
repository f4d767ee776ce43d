// The web-render helper: renders exactly one web page per process, speaking the render protocol
// on standard input and output. It takes no arguments; everything comes in the `render` command.

#include <fcntl.h>
#include <unistd.h>

#include "helpers/web_render/command_cycle.h"
#include "helpers/web_render/webkitgtk/webkitgtk_platform.h"
#include "sdk/http/render/frame_sink.h"

namespace {

// ProtocolOutput moves the parent's pipe off descriptor 1 to a descriptor that is closed on exec,
// and puts /dev/null in its place. WebKit starts its processes with every descriptor inherited:
// holding the pipe, they would keep the parent from seeing its end until they exit, however late,
// and a stray write to standard output, by them or by a library, would corrupt the frames.
int ProtocolOutput() {
  const int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return 1;  // no descriptor 1: writing `hello` fails, as it should
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 1);
    close(null);
  }
  return out;
}

}  // namespace

int main() {
  k27::sdk::http::render_protocol::FdFrameSink out(ProtocolOutput());
  k27::web_render::webkitgtk::WebKitGtkPlatform platform;
  return k27::web_render::RunCommandCycle(0, out, platform);
}
