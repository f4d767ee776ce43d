// The helper's command cycle, from `hello` to the exit status: one page, or, when its commands ask
// for `keep_alive`, many pages one after the other, each on a view (a session and a web process)
// of its own.
//
//   FdFrameSink out(1);
//   WebKitGtkPlatform platform;
//   return RunCommandCycle(0, out, platform);
//
// The cycle announces the helper with `hello`, makes the engine (and with it the display) and runs
// its loop until the command is there, runs the intake, hands the request to a `Renderer`, runs the
// engine's loop until the render is done, and tears the engine down. A command with `keep_alive`
// has the next page's engine made while its own page loads; after its `complete` or `error` the
// cycle reads the next command, unless that last frame said `retiring` (page_sink.h: after a page
// whose end leaves the helper's state in doubt, or once the helper's own memory is past its bound).
// The end of the input after a page ends the cycle. It tells how far it got:
//   1  `hello` could not be written; nothing was read;
//   2  the intake rejected the last command and wrote its `error` (with or without an engine: a
//      refusal comes first), or the engine, asked before anything loads, found its selector or
//      expression of a wait unusable (page_waits.h, `CheckPageWaits`);
//   0  a render was started and has ended, successfully or with an `error`; also when no display
//      or engine could be had (an UNAVAILABLE `error`), and when the input ended after a page.
//
// Thread-safety: runs on the main thread; everything it drives runs there too.

#ifndef HELPERS_WEB_RENDER_COMMAND_CYCLE_H_
#define HELPERS_WEB_RENDER_COMMAND_CYCLE_H_

#include <cstdint>

#include "absl/functional/any_invocable.h"
#include "helpers/web_render/output.h"
#include "helpers/web_render/web_engine.h"
#include "k27/json_codec.h"

namespace k27::web_render {

// kRetireAboveBytes is the helper's own resident memory past which it renders no further page:
// about five times what it holds once started, which a helper of many small pages reaches only
// by a leak (it grows by about 40 KiB a page), and which a page of a large picture leaves behind
// only while its allocator keeps the pages.
inline constexpr int64_t kRetireAboveBytes = int64_t{512} << 20;

// CycleLimits bound what a helper of many pages may become.
struct CycleLimits {
  // resident_bytes is the helper's own resident memory now; null: its process's, from /proc.
  absl::AnyInvocable<int64_t()> resident_bytes;
  int64_t retire_above_bytes = kRetireAboveBytes;
};

// HelloMessage is the `hello` control message for `platform`.
Json HelloMessage(WebPlatform& platform);

// RunCommandCycle reads the commands from `in_fd`, writes every message to `out`, and returns the
// exit status.
int RunCommandCycle(int in_fd, FrameSink& out, WebPlatform& platform, CycleLimits limits = {});

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_COMMAND_CYCLE_H_
