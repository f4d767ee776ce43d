// The web-render helper: renders exactly one web page per process, speaking the render protocol
// on standard input and output. A parent starts it with no arguments and pipes; everything comes
// in the `render` command. Started any other way (with arguments, or with a terminal on standard
// output), it is a person who started it: they get a usage on standard error, not binary frames.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "helpers/web_render/command_cycle.h"
#include "helpers/web_render/webkitgtk/webkitgtk_platform.h"
#include "sdk/http/render/frame_sink.h"
#include "sdk/http/render/protocol.h"

namespace {

// The exit status of a start that renders nothing, as for a refused request.
constexpr int kExitUsage = 2;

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

// EndWithTheParent ends the helper once its parent's end of the protocol pipe `out` has closed: a
// parent that was killed reads no further frame, and a page still loading would otherwise hold
// the helper and its engine's processes until its time-out. The engine's processes end with the
// helper (the sandbox's with its bwrap, the others when their connection to it breaks); what the
// helper made is in its parent's folder, which the next parent of the same folder removes.
void EndWithTheParent(int out) {
  std::thread([out] {
    // With no events asked for, poll wakes only for the pipe's error: no reader is left.
    pollfd watched = {out, 0, 0};
    while (poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    if ((watched.revents & (POLLERR | POLLHUP)) != 0) _exit(1);
  }).detach();
}

// kUsage is what a person is told; %.*s is the protocol version.
constexpr char kUsage[] =
    "web-render-helper renders one web page with WebKitGTK for the program that started it.\n"
    "\n"
    "It is not run by hand: a parent program (the web-render command, or one built on the render\n"
    "client library) starts it without arguments, with pipes on its standard input and output,\n"
    "and drives it with framed messages of the protocol %.*s.\n"
    "To render a page from a shell, run: web-render URL\n";

// PrintUsage tells a person what the program is for; `engine_version` adds the engine's version.
void PrintUsage(bool engine_version) {
  constexpr std::string_view protocol = k27::sdk::http::render_protocol::kVersion;
  fprintf(stderr, kUsage, static_cast<int>(protocol.size()), protocol.data());
  if (engine_version) {
    const std::string version = k27::web_render::webkitgtk::WebKitGtkPlatform().EngineVersion();
    fprintf(stderr, "\nEngine: %s\n", version.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 || isatty(1) == 1) {
    bool version = false;
    for (int i = 1; i < argc; ++i) version |= std::string_view(argv[i]) == "--version";
    PrintUsage(version);
    return kExitUsage;
  }
  const int protocol_out = ProtocolOutput();
  EndWithTheParent(protocol_out);
  k27::sdk::http::render_protocol::FdFrameSink out(protocol_out);
  k27::web_render::webkitgtk::WebKitGtkPlatform platform;
  return k27::web_render::RunCommandCycle(0, out, platform);
}
