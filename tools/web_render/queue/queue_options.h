// The command lines of the queue's commands: `enqueue`, `worker`, `queue-status` and `results`.
// Each takes where the queue is (--redis, --stream, --group, the password's source) and options
// of its own; `enqueue` and `worker` pass every other argument to the render command's own parser
// (options.h), so that a render option means the same to them as to `web-render`.
//
//   ASSIGN_OR_RETURN(QueueOptions options, ParseQueueCommandLine(argc, argv));  // argv[0]: command
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_QUEUE_QUEUE_OPTIONS_H_
#define TOOLS_WEB_RENDER_QUEUE_QUEUE_OPTIONS_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "k27/json_codec.h"
#include "tools/web_render/options.h"
#include "tools/web_render/queue/redis_target.h"

namespace k27::tools::web_render::queue {

enum class QueueCommand { kEnqueue, kWorker, kStatus, kResults };

// IsQueueCommand tells whether `name` is one of the queue's commands.
bool IsQueueCommand(absl::string_view name);

struct QueueOptions {
  QueueCommand command = QueueCommand::kEnqueue;
  bool show_help = false;
  // redis_url is the --redis text as given, read by `ParseRedisUrl`; passwords its other sources.
  std::string redis_url = "redis://127.0.0.1:6379/0";
  PasswordSources passwords;
  std::string stream;
  std::string group = "web-render";

  // enqueue and worker: the render command's options (and, for enqueue, its URLs).
  ToolOptions render;
  // enqueue: --options-json, members laid over those of the flags.
  Json members = Json::object();

  // worker
  std::string name;
  absl::Duration claim_after = absl::Seconds(60);
  int max_deliveries = 5;
  absl::Duration grace = absl::Seconds(30);
  // metrics_port: -1 for none, 0 for any free one.
  int metrics_port = -1;
  std::string metrics_host = "127.0.0.1";

  // queue-status and results
  bool json = false;
  bool follow = false;
  bool dead = false;
  bool trim = false;
};

// ParseQueueCommandLine reads the arguments of a queue command; argv[0] names it. INVALID_ARGUMENT
// with a message for the user on any usage error.
absl::StatusOr<QueueOptions> ParseQueueCommandLine(int argc, const char* const* argv);

// QueueHelpText is the text of `web-render COMMAND --help`.
std::string QueueHelpText(QueueCommand command);

}  // namespace k27::tools::web_render::queue

#endif  // TOOLS_WEB_RENDER_QUEUE_QUEUE_OPTIONS_H_
