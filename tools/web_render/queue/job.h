// A job of the queue as it sits in Redis: the stream entry's fields, the keys of the streams and
// hashes around it, and how a job's options combine with a worker's own.
//
// A job is one stream entry of three fields:
//
//   id       the page's name in the worker's output folder (ID.html, ID.json, ...): a plain
//            file name, unique within the queue
//   url      the http(s) URL to render
//   options  a JSON object: `render` members (sdk/http/render/messages.h) that differ from the
//            command's defaults, and the page members of the command (`kPageMembers`)
//
// The keys of a queue named NAME:
//
//   NAME           the jobs, read by the consumer group (default "web-render")
//   NAME:results   one entry per finished job: "job" (its id) and "record" (the page's record as
//                  `web-render --json` prints it, with "worker", "job" and "deliveries")
//   NAME:dead      the jobs given up: the job's fields, "entry", "deliveries", "error", "worker"
//   NAME:counts    a hash of "done", "failed" and "dead", counted with the entries above
//   NAME:errors    a hash of the last error of each job handed back, by entry id
//   NAME:claims    a counter that each claim of another consumer's jobs raises, which a commit
//                  WATCHes (queue_store.h)
//
//   ASSIGN_OR_RETURN(Json options, JobOptions(parsed));            // enqueue
//   ASSIGN_OR_RETURN(Job job, DecodeJob(fields));                  // worker
//   ASSIGN_OR_RETURN(PreparedJob ready, PrepareJob(worker_options, job));
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_QUEUE_JOB_H_
#define TOOLS_WEB_RENDER_QUEUE_JOB_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "k27/json_codec.h"
#include "tools/web_render/options.h"
#include "tools/web_render/queue/redis_connection.h"

namespace k27::tools::web_render::queue {

inline constexpr absl::string_view kDefaultGroup = "web-render";

// The fields of a job entry and of a result entry.
inline constexpr absl::string_view kIdField = "id";
inline constexpr absl::string_view kUrlField = "url";
inline constexpr absl::string_view kOptionsField = "options";
inline constexpr absl::string_view kJobField = "job";
inline constexpr absl::string_view kRecordField = "record";

// The members of NAME:counts.
inline constexpr absl::string_view kDoneCount = "done";
inline constexpr absl::string_view kFailedCount = "failed";
inline constexpr absl::string_view kDeadCount = "dead";

struct QueueKeys {
  std::string jobs, results, dead, counts, errors, claims;
  std::string group;
};

// KeysFor names the keys of the queue `stream` read by `group`.
QueueKeys KeysFor(absl::string_view stream, absl::string_view group = kDefaultGroup);

// Fields are a stream entry's field-value pairs, in order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Field is the value of the first field `name`, or nullptr.
const std::string* Field(const Fields& fields, absl::string_view name);

struct Job {
  std::string id;
  std::string url;
  Json options = Json::object();
};

// JobFields is what XADD stores for `job`.
Argv JobFields(const Job& job);

// DecodeJob reads a job entry's fields. INVALID_ARGUMENT when a field is missing, the id is not a
// plain file name of at most 120 bytes, the URL is not http(s), or the options are not a JSON
// object.
absl::StatusOr<Job> DecodeJob(const Fields& fields);

// IsJobId tells whether `id` may name a job: what `SafeName` keeps unchanged.
bool IsJobId(absl::string_view id);

// JobOptions is the options object of the jobs that `options` (a command line parsed by
// `ParseRenderOptions`) enqueues: the request's members that differ from the defaults, and the
// page members that are set. INVALID_ARGUMENT for what a job must not carry: HTTP credentials,
// which Redis would keep in the clear (give them to the workers instead).
absl::StatusOr<Json> JobOptions(const ToolOptions& options);

// PreparedJob is what a worker renders for a job.
struct PreparedJob {
  // options are the worker's, with the job's page members and the job's id as the output name.
  ToolOptions options;
  // request is the worker's request with the job's members over it, and the job's URL.
  render_client::RenderRequest request;
};

// PrepareJob lays `job`'s options over the worker's `local` ones: a member the job names wins,
// one it leaves out keeps the worker's value (its default or its own flag). INVALID_ARGUMENT for
// a member that is neither a `render` member nor a page member, for `url` or `type` among the
// options, and for a value the protocol's decoder refuses.
absl::StatusOr<PreparedJob> PrepareJob(const ToolOptions& local, const Job& job);

}  // namespace k27::tools::web_render::queue

#endif  // TOOLS_WEB_RENDER_QUEUE_JOB_H_
