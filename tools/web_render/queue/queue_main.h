// The queue's commands of `web-render`, from the command line to the exit status:
//
//   web-render enqueue --stream NAME [--redis URL] [render options] [--urls-from FILE] URL...
//   web-render worker --stream NAME [--redis URL] [-j N] [-o DIR] [render options]
//   web-render queue-status --stream NAME [--redis URL] [--json]
//   web-render results --stream NAME [--redis URL] [--follow | --trim] [--dead]
//
// Expects SIGINT, SIGTERM and SIGHUP to be blocked in every thread (`BlockInterrupts`, runner.h).
//
// Thread-safety: called once, by the main thread.

#ifndef TOOLS_WEB_RENDER_QUEUE_QUEUE_MAIN_H_
#define TOOLS_WEB_RENDER_QUEUE_QUEUE_MAIN_H_

#include "tools/web_render/queue/queue_options.h"

namespace k27::tools::web_render::queue {

// QueueMain runs the queue command argv[0] names (one `IsQueueCommand` knows) and returns the
// process's exit status: 0, 1 for a failure (Redis refused, cannot be reached), 2 for a usage
// error.
int QueueMain(int argc, char** argv);

}  // namespace k27::tools::web_render::queue

#endif  // TOOLS_WEB_RENDER_QUEUE_QUEUE_MAIN_H_
