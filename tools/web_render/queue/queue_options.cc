/*
 * Splits a queue command's line between two parsers and checks the result. ParseQueueCommandLine
 * finds the command in kCommands, then looks up each argument in kQueueOptions: a match that this
 * command takes goes to Apply, and the rest is collected in order for the render command's parser.
 * CheckRenderOptions then refuses render settings that make no sense for the command, and the
 * rules that span several options come last. Errors are InvalidArgument statuses whose message is
 * meant for the user. QueueHelpText stands apart and only builds text.
 */
#include "tools/web_render/queue/queue_options.h"

#include <cmath>
#include <optional>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "k27/status_macros.h"

namespace k27::tools::web_render::queue {
namespace {

absl::Status Usage(absl::string_view message) {
  return absl::InvalidArgumentError(std::string(message));
}

// Which commands take an option.
enum : unsigned {
  // One bit per command, so that a row of the table can join the commands that take its option:
  // kStatus | kResults is 4 | 8, or 12. These are distinct from the QueueCommand values of the
  // same names; kCommands ties the two together.
  kEnqueue = 1 << 0,
  kWorker = 1 << 1,
  kStatus = 1 << 2,
  kResults = 1 << 3,
  kAll = kEnqueue | kWorker | kStatus | kResults,
};

// One option that the queue commands handle themselves. A new row also needs a branch in Apply,
// which silently ignores a name it does not know.
struct QueueOption {
  absl::string_view name;
  // When false, `--name=value` is an error and the following argument is left alone.
  bool takes_value;
  // A command whose bit is missing here does not see the option at all: the argument passes to the
  // render parser instead. That is how --json means the table's own flag for queue-status but the
  // render command's flag for a worker.
  unsigned commands;
};

// clang-format off
constexpr QueueOption kQueueOptions[] = {
    {"--help", false, kStatus | kResults},
    {"--redis", true, kAll},
    {"--redis-password-file", true, kAll},
    {"--redis-password-env", true, kAll},
    {"--stream", true, kAll},
    {"--group", true, kAll},
    {"--options-json", true, kEnqueue},
    {"--name", true, kWorker},
    {"--claim-after", true, kWorker},
    {"--max-deliveries", true, kWorker},
    {"--grace", true, kWorker},
    {"--metrics-port", true, kWorker},
    {"--metrics-host", true, kWorker},
    {"--json", false, kStatus},
    {"--follow", false, kResults},
    {"--dead", false, kResults},
    {"--trim", false, kResults},
};
// clang-format on

struct CommandName {
  absl::string_view name;
  QueueCommand command;
  // Has to be the bit for the same command as `command`, since the option lookup tests this one
  // and the later checks test the other.
  unsigned bit;
};

constexpr CommandName kCommands[] = {
    {"enqueue", QueueCommand::kEnqueue, kEnqueue},
    {"worker", QueueCommand::kWorker, kWorker},
    {"queue-status", QueueCommand::kStatus, kStatus},
    {"results", QueueCommand::kResults, kResults},
};

// The pointer leads into a constant table, so it stays valid for the life of the process; nullptr
// means that the name is no queue command.
const CommandName* FindCommand(absl::string_view name) {
  for (const CommandName& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Fractions are accepted: "0.5" gives 500 ms. `*out` is written only when the text passes, so a
// refused value leaves the default in place.
absl::Status Seconds(absl::string_view option, const std::string& text, double largest,
                     absl::Duration* out) {
  double seconds;
  // The comparisons are negated on purpose: SimpleAtod accepts "nan", for which every comparison
  // is false, so `seconds <= 0 || seconds > largest` would let it through. "inf" fails against
  // `largest`.
  if (!absl::SimpleAtod(text, &seconds) || !(seconds > 0) || !(seconds <= largest)) {
    return Usage(
        absl::StrCat(option, " wants seconds above 0, at most ", largest, ", not '", text, "'"));
  }
  *out = absl::Seconds(seconds);
  return absl::OkStatus();
}

// Stores one option that the table has already matched to the command, with `v` empty for options
// that take no value. Each call overwrites what an earlier one stored, so the last of a repeated
// option wins.
absl::Status Apply(absl::string_view name, const std::string& v, QueueOptions& options) {
  if (name == "--help") {
    options.show_help = true;
  } else if (name == "--redis") {
    options.redis_url = v;
  } else if (name == "--redis-password-file") {
    options.passwords.file = v;
  } else if (name == "--redis-password-env") {
    if (v.empty()) return Usage("--redis-password-env wants the name of a variable");
    options.passwords.variable = v;
  } else if (name == "--stream") {
    // An empty value can be typed, as in `--stream=` or `--stream ""`. It is refused here with a
    // message of its own; left out altogether, --stream is caught at the end of the parse.
    if (v.empty()) return Usage("--stream wants the name of the queue's stream");
    options.stream = v;
  } else if (name == "--group") {
    if (v.empty()) return Usage("--group wants a name");
    options.group = v;
  } else if (name == "--options-json") {
    absl::StatusOr<Json> members = ParseJson(v, "--options-json");
    // Valid JSON is not enough: an array or a number has no members to merge into a job. The order
    // matters, as the value may be read only when the parse succeeded.
    if (!members.ok() || !members->is_object()) {
      return Usage("--options-json wants a JSON object of render members");
    }
    // Replaces the members of an earlier --options-json; two of them are not merged.
    options.members = *std::move(members);
  } else if (name == "--name") {
    if (v.empty() || v.find_first_of(" \t\r\n") != std::string::npos) {
      return Usage("--name wants a name without white space");
    }
    options.name = v;
  } else if (name == "--claim-after") {
    return Seconds(name, v, 86400, &options.claim_after);
  } else if (name == "--grace") {
    return Seconds(name, v, 86400, &options.grace);
  } else if (name == "--max-deliveries") {
    // SimpleAtoi writes straight into the options, even when the range check then refuses the
    // number. That does not matter because the error ends the parse and the options are dropped
    // with it.
    if (!absl::SimpleAtoi(v, &options.max_deliveries) || options.max_deliveries < 1 ||
        options.max_deliveries > 1000) {
      return Usage(absl::StrCat("--max-deliveries wants a number from 1 to 1000, not '", v, "'"));
    }
  } else if (name == "--metrics-port") {
    // 0 is allowed and asks for any free port. A negative number is refused because Work reads a
    // negative port as "no metrics", a state that is reached by leaving the option out.
    if (!absl::SimpleAtoi(v, &options.metrics_port) || options.metrics_port < 0 ||
        options.metrics_port > 65535) {
      return Usage(absl::StrCat("--metrics-port wants a port from 0 to 65535, not '", v, "'"));
    }
  } else if (name == "--metrics-host") {
    options.metrics_host = v;
  } else if (name == "--json") {
    options.json = true;
  } else if (name == "--follow") {
    options.follow = true;
  } else if (name == "--dead") {
    options.dead = true;
  } else if (name == "--trim") {
    options.trim = true;
  }
  return absl::OkStatus();
}

// CheckRenderOptions refuses what the render command's parser took but this command cannot use.
absl::Status CheckRenderOptions(QueueCommand command, const ToolOptions& render) {
  const char* const bare[] = {"web-render"};
  // The defaults are taken from the parser itself and not repeated here, so the comparison below
  // follows them when they change.
  ASSIGN_OR_RETURN(ToolOptions usual, ParseRenderOptions(1, bare));
  // A worker may set any render default, so only what contradicts its role is refused: pages of
  // its own, and a password prompt.
  if (command == QueueCommand::kWorker) {
    if (!render.inputs.empty() || !render.urls_from.empty()) {
      return Usage("a worker takes its pages from the stream: give them to web-render enqueue");
    }
    if (render.ask_password) {
      return Usage(
          "--user USER would ask for the password on the terminal, which a worker has "
          "not; give --user USER:PASSWORD");
    }
    return absl::OkStatus();
  }
  // Covers the pages named on the command line; the contents of a --urls-from file are not read
  // until Enqueue runs.
  for (const Input& input : render.inputs) {
    if (input.is_file) {
      return Usage(absl::StrCat("a worker on another machine cannot read the local file ",
                                input.text, ": serve its folder and enqueue its URLs"));
    }
  }
  // These settings belong to the machine that renders and would not travel with a job, so they are
  // refused instead of being ignored. Those with a default are compared by value, which means that
  // giving `-j` with its usual number passes unnoticed; the helper, --json and -q count as given
  // when they are set at all.
  if (render.out_dir != usual.out_dir || render.jobs != usual.jobs ||
      render.prestart != usual.prestart || render.pages_per_helper != usual.pages_per_helper ||
      render.retries != usual.retries || !render.helper.empty() || render.json || render.quiet) {
    return Usage(
        "-o, -j, --prestart, --pages-per-helper, --retries, --helper, --json and -q are the "
        "worker's: give them to web-render worker");
  }
  return absl::OkStatus();
}

}  // namespace

// Uses the same table as the parser, so a name accepted here is not turned away there as an
// unknown command.
bool IsQueueCommand(absl::string_view name) { return FindCommand(name) != nullptr; }

// Works in three steps: sort the arguments into queue options and the rest, parse the rest, then
// check the whole. `argv[0]` is the command's name, not the program's.
absl::StatusOr<QueueOptions> ParseQueueCommandLine(int argc, const char* const* argv) {
  QueueOptions options;
  const CommandName* command = argc > 0 ? FindCommand(argv[0]) : nullptr;
  if (command == nullptr) return Usage("not a queue command");
  options.command = command->command;
  // What is not the queue's goes to the render command's parser, in order.
  std::vector<std::string> rest = {"web-render"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    // Without an '=' the position is npos and the name is the whole argument. Only the first '='
    // splits, so `--stream=a=b` gives the name --stream and the value a=b.
    const std::string name = arg.substr(0, eq);
    const QueueOption* option = nullptr;
    for (const QueueOption& candidate : kQueueOptions) {
      if (candidate.name == name && (candidate.commands & command->bit) != 0) option = &candidate;
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) rest.push_back(argv[i]);
      break;
    }
    // Takes URLs as well as render options. A render option's separate value follows by itself:
    // for `--timeout 5`, both words fail the lookup in turn and land in `rest` side by side.
    if (option == nullptr) {
      rest.push_back(arg);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      if (!option->takes_value) return Usage(absl::StrCat(name, " takes no value"));
      value = arg.substr(eq + 1);
    } else if (option->takes_value) {
      // The next argument is taken as it stands, even if it begins with dashes: `--stream --json`
      // names the stream "--json".
      if (i + 1 >= argc) return Usage(absl::StrCat(name, " needs a value"));
      value = argv[++i];
    }
    RETURN_IF_ERROR(Apply(name, value, options));
  }
  // These two have no render options, so anything beyond the "web-render" placeholder is an error,
  // a stray URL included. The first such argument is the one reported.
  if (options.command == QueueCommand::kStatus || options.command == QueueCommand::kResults) {
    if (rest.size() > 1) {
      return Usage(
          absl::StrCat("unknown option ", rest[1], " (see web-render ", command->name, " --help)"));
    }
  } else {
    // The pointers refer to the strings in `rest`, which must not change until the render parser
    // has returned.
    std::vector<const char*> args;
    for (const std::string& arg : rest) args.push_back(arg.c_str());
    ASSIGN_OR_RETURN(options.render,
                     ParseRenderOptions(static_cast<int>(args.size()), args.data()));
    // For enqueue and worker, --help is absent from the queue's table and is recognised by the
    // render parser, so its answer has to be copied over for QueueMain to see.
    options.show_help = options.render.show_help;
  }
  // Leaves before the checks for required options, so that `web-render enqueue --help` works
  // without --stream.
  if (options.show_help) return options;
  if (options.stream.empty()) return Usage("--stream names the queue's stream; it is required");
  if (options.command == QueueCommand::kEnqueue || options.command == QueueCommand::kWorker) {
    RETURN_IF_ERROR(CheckRenderOptions(options.command, options.render));
  }
  // A --urls-from file counts as pages without being opened, so an empty file passes here.
  if (options.command == QueueCommand::kEnqueue && options.render.inputs.empty() &&
      options.render.urls_from.empty()) {
    return Usage("no page to enqueue (see web-render enqueue --help)");
  }
  // Following ends only by a signal or a failure, and neither path reaches the trim, so the pair
  // could not do what it says.
  if (options.trim && options.follow) return Usage("--trim and --follow do not go together");
  return options;
}

// Each text is the command's usage, the shared section on where the queue is, then the command's
// own options. The defaults in parentheses are typed by hand and have to be kept in step with
// QueueOptions.
std::string QueueHelpText(QueueCommand command) {
  // Begins with a newline, as do the pieces that follow it, which puts a blank line between the
  // sections.
  const std::string where = R"(
Where the queue is:
  --redis URL             redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] (redis://127.0.0.1:6379/0);
                          rediss:// (TLS) is not supported by this build's hiredis (0.14)
  --redis-password-file F the password, the file's first line (the safest way: a password in
                          the URL or on the command line is visible to every user in `ps`)
  --redis-password-env V  the password from the environment variable V; without any of these,
                          REDIS_PASSWORD is read when set
  --stream NAME           the queue's stream (required); its results go to NAME:results, the
                          jobs given up to NAME:dead
  --group NAME            the consumer group of the workers (web-render)
)";
  switch (command) {
    case QueueCommand::kEnqueue:
      return R"(Usage: web-render enqueue --stream NAME [--redis URL] [options] [--urls-from FILE] URL...

Adds one job per URL to the stream: the URL, a job id (the name of the page's files in the
worker's output folder) and the render options given here, which travel with the job. Prints
the number of jobs added.
)" + where + R"(
Options of the jobs:
  any option of web-render that changes a render or a page (--image, --timeout, --pdf, -H,
  --fail-on-http-error, ...; see web-render --help)
  --options-json OBJECT   render members as a JSON object, as POST /render of web-render serve
                          takes them ({"include_image":true,"timeout_ms":20000}), over the flags
  --urls-from FILE        more URLs, one a line (- for standard input)
--user is refused: Redis would keep the password in the clear; give it to the workers.
)";
    case QueueCommand::kWorker:
      return R"(Usage: web-render worker --stream NAME [--redis URL] [-j N] [-o DIR] [options]

Joins the consumer group (making it if missing), renders the jobs of the stream at most N at
once, writes each page's files into DIR as JOBID.html, JOBID.json, ... (written whole, so a job
rendered twice leaves one set), and appends the page's record to NAME:results while it
acknowledges the job, in one transaction. A job whose render failed in a way another try may
cure (the engine crashed, a helper failed to start, the network failed; after --retries) is
handed to the next worker with its error; one delivered more than --max-deliveries times goes to NAME:dead. SIGTERM or SIGINT
stops taking jobs and gives those in hand --grace to finish; a second signal, or the end of
the grace, cancels them and hands them back. Exit status 0 then.
)" + where + R"(
Options of the worker:
  --name NAME             its name in the group (HOST-PID); a fixed name takes back the jobs a
                          crashed worker of that name left, at its next start
  --claim-after S         take over jobs another worker has not refreshed for S seconds (60)
  --max-deliveries N      deliveries before a job goes to NAME:dead (5)
  --grace S               seconds the jobs in hand get to finish after SIGTERM (30)
  --metrics-port PORT     serve /metrics (Prometheus) on PORT (0: any free port, printed)
  --metrics-host HOST     the address of /metrics (127.0.0.1)
  -j, -o, --retries, --prestart, --pages-per-helper, --helper, -q and every render option of
  web-render: the defaults of every job, which a job's own options override
)";
    case QueueCommand::kStatus:
      return R"(Usage: web-render queue-status --stream NAME [--redis URL] [--json]

Shows the queue: jobs waiting (not yet delivered), pending with each worker (delivered, not
ended), done, failed, dead-lettered, and the results per second over the last minute.
)" + where + R"(
  --json                  one JSON object instead of the table
)";
    case QueueCommand::kResults:
      return R"(Usage: web-render results --stream NAME [--redis URL] [--follow | --trim] [--dead]

Prints the records of NAME:results, one JSON line each, oldest first (for jq). The stream keeps
them until asked to drop them.
)" + where + R"(
  --follow                go on printing records as they come, until interrupted
  --trim                  after printing, delete the printed records from the stream
  --dead                  print the jobs of NAME:dead instead, each with its error and
                          deliveries (to enqueue again once the cause is fixed)
)";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a command added without help.
  return "";
}

}  // namespace k27::tools::web_render::queue
