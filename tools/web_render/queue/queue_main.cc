/*
 * Runs the queue commands from parsed options to exit status. QueueMain parses the command line,
 * resolves the Redis target, masks a password in the arguments and hands over to one function per
 * command, each opening its own Redis access. Enqueue turns pages into checked jobs and adds them
 * in batches; Work renders them until a signal; Status and Results only read, except that Results
 * can trim what it has printed. Messages for the user go through Say to standard error, so
 * standard output carries just results, counts and help. Work depends on its order: signals are
 * taken before the worker starts, and the worker is drained before it is joined.
 */
#include "tools/web_render/queue/queue_main.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "k27/status_macros.h"
#include "sdk/http/render_client/client.h"
#include "sdk/http/render_client/helper_folders.h"
#include "sdk/http/render_display/client_display.h"
#include "tools/web_render/client_options.h"
#include "tools/web_render/queue/job.h"
#include "tools/web_render/queue/queue_store.h"
#include "tools/web_render/queue/redis_connection.h"
#include "tools/web_render/queue/worker.h"
#include "tools/web_render/serve/bounded_server.h"
#include "tools/web_render/signal_source.h"

namespace k27::tools::web_render::queue {
namespace {

namespace rc = ::k27::sdk::http::render_client;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// kEnqueueBatch is how many XADDs go in one round trip.
constexpr size_t kEnqueueBatch = 500;
// kResultsPage is how many entries `results` reads at a time.
constexpr int kResultsPage = 1000;

// Hands `status` back so that a caller can print and leave in one `return Say(...)`; Work also
// calls it with 0 and drops the result, for progress messages. The precision in `%.*s` is needed
// because a string_view need not end in a NUL.
int Say(int status, const char* command, absl::string_view message) {
  fprintf(stderr, "web-render %s: %.*s\n", command, static_cast<int>(message.size()),
          message.data());
  return status;
}

// Any error here, be it a malformed URL or a password that cannot be resolved, reaches QueueMain
// as a usage error, before a connection is tried.
absl::StatusOr<RedisTarget> Target(const QueueOptions& options) {
  ASSIGN_OR_RETURN(RedisTarget target, ParseRedisUrl(options.redis_url));
  RETURN_IF_ERROR(ResolvePassword(options.passwords, ::getenv, &target));
  return target;
}

// BatchTag is 8 hex digits, fresh for each enqueue, that make its job ids unique in the queue.
std::string BatchTag() {
  uint32_t bits = 0;
  // Without random bytes, the low 32 bits of the clock in nanoseconds, mixed with the process id,
  // stand in: two processes that enqueue at the same instant still differ by their ids.
  if (getrandom(&bits, sizeof(bits), 0) != sizeof(bits)) {
    bits = static_cast<uint32_t>(absl::ToUnixNanos(absl::Now()) ^ getpid());
  }
  return absl::StrFormat("%08x", bits);
}

// Collects the pages, builds one set of render members shared by all the jobs, then checks and
// queues the jobs one by one, sending them through `flush` whenever kEnqueueBatch are ready. With
// 1200 pages that makes round trips of 500, 500 and 200.
int Enqueue(QueueOptions& options, const RedisTarget& target) {
  const char* const me = "enqueue";
  std::vector<Input> inputs = options.render.inputs;
  if (!options.render.urls_from.empty()) {
    absl::StatusOr<std::vector<Input>> more = ReadInputFile(options.render.urls_from);
    if (!more.ok()) return Say(kExitUsage, me, more.status().message());
    for (const Input& input : *more) {
      // Local files named on the command line were refused while parsing; those listed in the
      // --urls-from file are first seen here.
      if (input.is_file) {
        return Say(kExitUsage, me,
                   absl::StrCat("a worker on another machine cannot read the local file ",
                                input.text, ": serve its folder and enqueue its URLs"));
      }
      inputs.push_back(input);
    }
  }
  absl::StatusOr<Json> members = JobOptions(options.render);
  if (!members.ok()) return Say(kExitUsage, me, members.status().message());
  // Members from --options-json win over the same members set by flags: a flag that gives
  // timeout_ms 5000 and an object with timeout_ms 20000 send 20000. The merge is by top-level
  // member, so a nested object is replaced whole.
  members->update(options.members);
  // Every job is checked as a worker would read it, so that a bad member fails here, not later
  // on every worker.
  const char* const bare[] = {"web-render"};
  // Parsing a bare command line yields the built-in defaults, which stand in for those of a
  // worker, since a worker's own flags are not known here.
  absl::StatusOr<ToolOptions> defaults = ParseRenderOptions(1, bare);
  if (!defaults.ok()) return Say(kExitFailure, me, defaults.status().message());
  const std::string tag = BatchTag();
  std::vector<Argv> batch;
  RedisConnection redis(target);
  size_t added = 0;
  // Sends what is in `batch` and empties it; an empty batch costs no round trip, which lets the
  // last call run unconditionally. Redis answers each command of a pipeline separately, so the
  // call can succeed while one XADD was refused: hence the look at every reply. `added` grows only
  // once the whole batch came back without an error.
  auto flush = [&]() -> absl::Status {
    if (batch.empty()) return absl::OkStatus();
    ASSIGN_OR_RETURN(std::vector<Reply> replies, redis.Pipeline(batch));
    for (const Reply& reply : replies) RETURN_IF_ERROR(ErrorOf(reply.get()));
    added += batch.size();
    batch.clear();
    return absl::OkStatus();
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Ids count from 1 within the batch tag, as in 0a1b2c3d-1, 0a1b2c3d-2. This is the job's id,
    // not the stream entry's id, which Redis assigns because of the `*` below.
    Job job{absl::StrCat(tag, "-", i + 1), inputs[i].text, *members};
    // Only the status of the prepared job matters here; the job itself is sent as built above.
    absl::StatusOr<PreparedJob> check = PrepareJob(*defaults, job);
    if (!check.ok()) return Say(kExitUsage, me, check.status().message());
    Argv add = {"XADD", options.stream, "*"};
    Argv fields = JobFields(job);
    add.insert(add.end(), fields.begin(), fields.end());
    batch.push_back(std::move(add));
    if (batch.size() == kEnqueueBatch) {
      if (absl::Status status = flush(); !status.ok()) {
        Say(kExitFailure, me, status.message());
        return Say(kExitFailure, me, absl::StrCat(added, " jobs were added before the failure"));
      }
    }
  }
  // Sends the remainder that did not fill a batch. Without it, 1200 pages would leave 200 unsent.
  if (absl::Status status = flush(); !status.ok()) {
    Say(kExitFailure, me, status.message());
    return Say(kExitFailure, me, absl::StrCat(added, " jobs were added before the failure"));
  }
  printf("%zu jobs added to %s at %s (ids %s-1 to %s-%zu)\n", added, options.stream.c_str(),
         target.Display().c_str(), tag.c_str(), tag.c_str(), added);
  return 0;
}

int Status(const QueueOptions& options, const RedisTarget& target) {
  RedisConnection redis(target);
  const QueueKeys keys = KeysFor(options.stream, options.group);
  absl::StatusOr<QueueCounts> counts = ReadCounts(redis, keys);
  if (!counts.ok()) return Say(kExitFailure, "queue-status", counts.status().message());
  if (options.json) {
    // Made an array explicitly, so that a group without consumers prints `[]` and not `null`.
    Json consumers = Json::array();
    for (const ConsumerState& consumer : counts->consumers) {
      consumers.push_back({{"name", consumer.name},
                           {"pending", consumer.pending},
                           {"idle_s", absl::ToDoubleSeconds(consumer.idle)}});
    }
    // `waiting` becomes null when the count is unknown, which a reader must tell apart from 0; the
    // table below prints "unknown" for the same case.
    Json out = {{"stream", options.stream},
                {"group", options.group},
                {"length", counts->length},
                {"waiting", counts->waiting.has_value() ? Json(*counts->waiting) : Json()},
                {"pending", counts->pending},
                {"consumers", consumers},
                {"done", counts->done},
                {"failed", counts->failed},
                {"dead", counts->dead},
                {"results_length", counts->results_length},
                {"dead_length", counts->dead_length},
                {"rate_per_s", counts->rate}};
    printf("%s\n", out.dump().c_str());
    return 0;
  }
  printf("%s at %s, group %s%s\n", options.stream.c_str(), target.Display().c_str(),
         options.group.c_str(), counts->group_exists ? "" : " (not made yet: no worker started)");
  printf("  waiting   %s\n",
         counts->waiting.has_value() ? absl::StrCat(*counts->waiting).c_str() : "unknown");
  printf("  pending   %lld\n", static_cast<long long>(counts->pending));
  for (const ConsumerState& consumer : counts->consumers) {
    printf("    %-28s %lld, idle %s\n", consumer.name.c_str(),
           static_cast<long long>(consumer.pending),
           absl::FormatDuration(absl::Trunc(consumer.idle, absl::Seconds(1))).c_str());
  }
  printf(
      "  done      %lld\n  failed    %lld\n  dead      %lld\n  rate      %.2f results/s "
      "(last minute)\n",
      static_cast<long long>(counts->done), static_cast<long long>(counts->failed),
      static_cast<long long>(counts->dead), counts->rate);
  return 0;
}

// PrintEntry prints one results entry's record, or one dead-letter entry as a JSON object.
bool PrintEntry(const Delivery& entry, bool dead) {
  std::string line;
  if (dead) {
    Json out = {{"entry", entry.entry}};
    for (const auto& [name, value] : entry.fields) {
      // The options field holds JSON text and is nested as JSON, so that the line needs no second
      // decoding. For other fields the default-constructed StatusOr is not ok, which sends them
      // down the same path as unparsable options: they are kept as plain strings.
      absl::StatusOr<Json> parsed =
          name == kOptionsField ? ParseJson(value, "a job's options") : absl::StatusOr<Json>();
      out[name] = parsed.ok() ? *parsed : Json(value);
    }
    // An indent of -1 keeps the object on one line. Bytes that are not valid UTF-8 become
    // replacement characters; the default handler would throw on them.
    line = out.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    const std::string* record = Field(entry.fields, kRecordField);
    // An entry without a record prints nothing, yet counts as success: false would end the whole
    // listing.
    if (record == nullptr) return true;
    line = *record;
  }
  line.push_back('\n');
  return fwrite(line.data(), 1, line.size(), stdout) == line.size();
}

// IdAfter is the least stream id above `id` ("MS-SEQ").
std::string IdAfter(const std::string& id) {
  const size_t dash = id.find('-');
  uint64_t seq = 0;
  if (dash == std::string::npos || !absl::SimpleAtoi(id.substr(dash + 1), &seq)) return id;
  return absl::StrCat(id.substr(0, dash), "-", seq + 1);
}

// Walks the stream page by page with XRANGE, remembering the last id seen in `after`, where "-"
// means that nothing has been read yet. With --follow it waits at the end of the stream and reads
// on from `after`; with --trim it deletes up to `last` once the end is reached.
int Results(const QueueOptions& options, const RedisTarget& target) {
  const char* const me = "results";
  const QueueKeys keys = KeysFor(options.stream, options.group);
  const std::string& stream = options.dead ? keys.dead : keys.results;
  RedisConnection redis(target, absl::Seconds(15));
  SignalSource signals;
  std::string after = "-";
  std::string last;
  for (;;) {
    // The "(" makes the range exclusive, so the entry that closed one page does not open the next.
    absl::StatusOr<Reply> page =
        after == "-"
            ? redis.Command({"XRANGE", stream, "-", "+", "COUNT", absl::StrCat(kResultsPage)})
            : redis.Command(
                  {"XRANGE", stream, "(" + after, "+", "COUNT", absl::StrCat(kResultsPage)});
    if (!page.ok()) return Say(kExitFailure, me, page.status().message());
    std::vector<Delivery> entries = ParseEntries(page->get());
    for (const Delivery& entry : entries) {
      if (!PrintEntry(entry, options.dead)) return kExitFailure;  // standard output closed
      last = entry.entry;
    }
    if (!entries.empty()) after = entries.back().entry;
    // A full page may have more behind it, so the next is read at once. 2500 entries come as 1000,
    // 1000 and 500; exactly 1000 take a second, empty read to find the end.
    if (entries.size() == static_cast<size_t>(kResultsPage)) continue;
    // Pushes the lines out before a wait, so that a reader on a pipe sees them now. It also brings
    // out write errors that buffering had hidden, before the trim below could delete entries whose
    // lines were lost.
    if (fflush(stdout) != 0) return kExitFailure;
    if (!options.follow) break;
    // Following: wait for more, a few seconds at a time, until a signal.
    if (signals.Next(absl::ZeroDuration()) != 0) return 0;
    // Serves only as a wait: the entries in the reply are not used, and the next XRANGE fetches
    // them from `after`. Blocking for 1000 ms at a time lets the loop look for a signal about once
    // a second. XREAD does not know "-", so an empty start is written as "0".
    absl::StatusOr<Reply> more =
        redis.Command({"XREAD", "BLOCK", "1000", "STREAMS", stream, after == "-" ? "0" : after});
    if (!more.ok() && !IsConnectionFault(more.status())) {
      return Say(kExitFailure, me, more.status().message());
    }
    if (!more.ok()) signals.Next(absl::Seconds(1));
  }
  // The parser refuses --trim with --follow, and a followed stream leaves by `return`, so this
  // runs only after a complete listing.
  if (options.trim && !last.empty()) {
    // Only what was printed goes: entries added meanwhile have larger ids.
    absl::StatusOr<Reply> trimmed = redis.Command({"XTRIM", stream, "MINID", IdAfter(last)});
    if (!trimmed.ok()) return Say(kExitFailure, me, trimmed.status().message());
  }
  return 0;
}

// Sets up all that can fail before a job is taken (output folder, helper, signals, display), then
// starts the worker and sleeps until a signal. Shutdown has two stages: jobs in hand get the grace
// to finish, and what is left after it, or after a second signal, is abandoned.
int Work(QueueOptions& options, const RedisTarget& target) {
  const char* const me = "worker";
  ToolOptions& tool = options.render;
  // An existing folder is fine, as several runs may share it. mkdir makes the last part of the
  // path only, so a missing parent is an error.
  if (mkdir(tool.out_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Say(
        kExitUsage, me,
        absl::StrCat("cannot create the output folder ", tool.out_dir, ": ", strerror(errno)));
  }
  absl::StatusOr<std::string> helper = rc::FindHelper(tool.helper);
  if (!helper.ok()) return Say(kExitUsage, me, helper.status().message());
  // What workers that were killed left behind: the folders of helpers whose owners are gone.
  rc::RemoveStaleHelperFolders();
  SignalSource signals;
  if (!signals.ok()) return Say(kExitFailure, me, "cannot take the interrupt signals");
  absl::StatusOr<std::unique_ptr<rc::HeadlessDisplay>> display = rc::HeadlessDisplay::UseOrStart();
  if (!display.ok()) return Say(kExitFailure, me, display.status().message());
  // The stream has no end: helpers started ahead always find a page.
  const rc::RenderClient client(
      ClientOptionsFor(tool, *helper, (*display)->display(), std::nullopt));

  WorkerOptions worker_options;
  worker_options.tool = tool;
  worker_options.redis = target;
  worker_options.stream = options.stream;
  worker_options.group = options.group;
  worker_options.consumer = options.name.empty() ? DefaultConsumerName() : options.name;
  worker_options.claim_after = options.claim_after;
  worker_options.max_deliveries = options.max_deliveries;
  worker_options.quiet = tool.quiet;
  // The counts are kept only when /metrics is there to show them; a negative port means that it is
  // off.
  worker_options.keep_counts = options.metrics_port >= 0;
  Worker worker(worker_options, client, stderr);
  if (absl::Status status = worker.Start(); !status.ok()) {
    return Say(kExitFailure, me, status.message());
  }

  // `metrics` and `serving` go together: either both are live or neither is, because a failed bind
  // resets `metrics` and starts no thread. The shutdown relies on this when it joins `serving` on
  // the strength of `metrics` alone.
  std::unique_ptr<BoundedServer> metrics;
  std::thread serving;
  if (options.metrics_port >= 0) {
    metrics = std::make_unique<BoundedServer>(ConnectionLimits{.max_connections = 8});
    // Runs outside the main thread and holds `worker` by reference, so the server has to be
    // stopped before the worker is destroyed.
    metrics->Get("/metrics", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(worker.Metrics(), "text/plain; version=0.0.4");
    });
    int port = options.metrics_port;
    // With port 0 the system chooses; the inner assignment stores its choice in `port`, so that
    // the address printed below is the real one.
    const bool bound = port == 0 ? (port = metrics->bind_to_any_port(options.metrics_host)) > 0
                                 : metrics->bind_to_port(options.metrics_host, port);
    // Not fatal: the worker goes on rendering without /metrics.
    if (!bound) {
      Say(0, me,
          absl::StrCat("cannot listen on ", options.metrics_host, ":", options.metrics_port,
                       " for /metrics: ", strerror(errno)));
      metrics.reset();
    } else {
      Say(0, me, absl::StrCat("metrics on http://", options.metrics_host, ":", port, "/metrics"));
      // Binding happened on this thread, so the port is known and its failure reported before the
      // serving thread exists.
      serving = std::thread([&] { metrics->listen_after_bind(); });
    }
  }

  int signal = 0;
  while (signal == 0) signal = signals.Next(absl::InfiniteDuration());
  Say(0, me,
      absl::StrCat("stopping on ", strsignal(signal), ": ", worker.in_hand(), " jobs in hand, ",
                   absl::FormatDuration(options.grace), " to finish"));
  worker.BeginStop();
  const absl::Time until = absl::Now() + options.grace;
  bool idle = false;
  // Waits in slices of at most 50 ms, so that a second signal is noticed quickly; the `min` keeps
  // the last slice from running past the grace. With a grace of 30 s this is up to some 600
  // slices.
  while (!(idle = worker.WaitIdle(std::min(until, absl::Now() + absl::Milliseconds(50))))) {
    if (absl::Now() >= until) break;
    if (signals.Next(absl::ZeroDuration()) != 0) {
      Say(0, me, "a second signal");
      break;
    }
  }
  if (!idle) {
    Say(0, me, absl::StrCat("cancelling ", worker.in_hand(), " jobs, which go back to the queue"));
    worker.Abandon();
    // No time limit: abandoned jobs still have to come to their end before the join.
    worker.WaitIdle(absl::InfiniteFuture());
  }
  worker.Join();
  // /metrics is served through the whole drain and stops last. The thread must be joined here, as
  // destroying a joinable std::thread terminates the process.
  if (metrics != nullptr) {
    metrics->BeginStop();
    serving.join();
  }
  Say(0, me, "stopped");
  return 0;
}

// HidePassword overwrites the password of a redis:// URL among the process's own arguments, so
// that `ps` shows it for as short a time as can be (it did until now: --help says to prefer a
// file or the environment).
void HidePassword(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* url = strstr(argv[i], "redis://");
    if (url == nullptr) continue;
    char* authority = url + strlen("redis://");
    char* end = authority + strcspn(authority, "/?#");
    char* at = nullptr;
    for (char* c = authority; c < end; ++c) {
      if (*c == '@') at = c;
    }
    char* colon =
        at == nullptr ? nullptr : static_cast<char*>(memchr(authority, ':', at - authority));
    // Overwrites in place and keeps the length, so the argument's end and its neighbours are
    // untouched. The user name before the first colon stays; a URL without a colon before the '@'
    // is left as it is.
    if (colon != nullptr) memset(colon + 1, '*', at - colon - 1);
  }
}

}  // namespace

// Help is answered before the Redis target is resolved, so it needs neither a valid URL nor a
// password.
int QueueMain(int argc, char** argv) {
  absl::StatusOr<QueueOptions> parsed = ParseQueueCommandLine(argc, argv);
  const char* const command = argc > 0 ? argv[0] : "queue";
  if (!parsed.ok()) return Say(kExitUsage, command, parsed.status().message());
  QueueOptions& options = *parsed;
  if (options.show_help) {
    fputs(QueueHelpText(options.command).c_str(), stdout);
    return 0;
  }
  absl::StatusOr<RedisTarget> target = Target(options);
  if (!target.ok()) return Say(kExitUsage, command, target.status().message());
  // Comes after parsing and password resolution, which need the real text, and before the command
  // runs, which for a worker may take days.
  HidePassword(argc, argv);
  switch (options.command) {
    case QueueCommand::kEnqueue:
      return Enqueue(options, *target);
    case QueueCommand::kWorker:
      return Work(options, *target);
    case QueueCommand::kStatus:
      return Status(options, *target);
    case QueueCommand::kResults:
      return Results(options, *target);
  }
  return kExitUsage;
}

}  // namespace k27::tools::web_render::queue
