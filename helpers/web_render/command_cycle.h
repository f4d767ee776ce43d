// The helper's one command cycle, from `hello` to the exit status.
//
//   FdFrameSink out(1);
//   WebKitGtkPlatform platform;
//   return RunCommandCycle(0, out, platform);
//
// The cycle announces the helper with `hello`, makes the engine (and with it the display) and runs
// its loop until the command is there, runs the intake, hands the request to a `Renderer`, runs the
// engine's loop until the render is done, tears down, and tells how far it got:
//   1  `hello` could not be written; nothing was read;
//   2  the intake rejected the command and wrote its `error` (with or without an engine: a
//      refusal comes first), or the engine, asked before anything loads, found its selector or
//      expression of a wait unusable (page_waits.h, `CheckPageWaits`);
//   0  a render was started and has ended, successfully or with an `error`; also when no display
//      or engine could be had (an UNAVAILABLE `error`).
//
// Thread-safety: runs on the main thread; everything it drives runs there too.

#ifndef HELPERS_WEB_RENDER_COMMAND_CYCLE_H_
#define HELPERS_WEB_RENDER_COMMAND_CYCLE_H_

#include "helpers/web_render/output.h"
#include "helpers/web_render/web_engine.h"
#include "k27/json_codec.h"

namespace k27::web_render {

// HelloMessage is the `hello` control message for `platform`.
Json HelloMessage(WebPlatform& platform);

// RunCommandCycle reads the command from `in_fd`, writes every message to `out`, and returns the
// exit status.
int RunCommandCycle(int in_fd, FrameSink& out, WebPlatform& platform);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_COMMAND_CYCLE_H_
