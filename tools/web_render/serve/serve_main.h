// `web-render serve`: the render service's process, from the command line to its exit. It takes
// the display and the helpers as the batch command does, serves HTTP until SIGTERM or SIGINT, then
// stops accepting, gives the renders in flight the grace period, answers the queued ones 503,
// and exits 0 (1 when a second signal cut the grace short). Expects SIGINT, SIGTERM and SIGHUP to
// be blocked in every thread (`BlockInterrupts`, runner.h) before it is called.
//
// Thread-safety: called once, by the main thread.

#ifndef TOOLS_WEB_RENDER_SERVE_SERVE_MAIN_H_
#define TOOLS_WEB_RENDER_SERVE_SERVE_MAIN_H_

namespace k27::tools::web_render {

// ServeMain runs the service; argv[0] is "serve". Returns the process's exit status.
int ServeMain(int argc, char** argv);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_SERVE_MAIN_H_
