/*
 * Turns the command line of serve into a checked ServeOptions, and writes the help text. The
 * arguments are split against a flag table and walked in order, each value being checked and
 * stored as it comes, so a later flag overwrites an earlier one. Rules that involve several flags
 * wait until the walk is over, when the order of the flags no longer matters. The first error ends
 * the parse, and the caller then gets a status and no options.
 */
#include "tools/web_render/serve/serve_options.h"

#include <arpa/inet.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "k27/status_macros.h"
#include "sdk/http/render/messages.h"
#include "tools/web_render/flag_parser.h"
#include "tools/web_render/options.h"
#include "tools/web_render/serve/render_query.h"

namespace k27::tools::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;

// Puts the subcommand in front of each message; ServeMain adds the program's name, which gives
// "web-render serve: --listen wants ADDR:PORT".
absl::Status Usage(absl::string_view message) {
  return absl::InvalidArgumentError(absl::StrCat("serve: ", message));
}

// Both bounds are inclusive, and `*out` is written only on success. For --jobs, with bounds 1 and
// 256, the text "0" gives "--jobs wants a whole number from 1 to 256, not '0'".
absl::Status ParseCount(absl::string_view name, absl::string_view text, int min, int max,
                        int* out) {
  int value;
  // SimpleAtoi fails on trailing letters and on overflow, so "12x" and "99999999999" are both
  // refused. It must stay first: the comparisons may read `value` only after it succeeded.
  if (!absl::SimpleAtoi(text, &value) || value < min || value > max) {
    return Usage(
        absl::StrCat(name, " wants a whole number from ", min, " to ", max, ", not '", text, "'"));
  }
  *out = value;
  return absl::OkStatus();
}

absl::Status ParseSeconds(absl::string_view name, absl::string_view text, double min,
                          absl::Duration* out) {
  double seconds;
  // SimpleAtod accepts "nan" and "inf". NaN is neither below `min` nor above 1e6, so without the
  // isfinite test it would pass both comparisons. The upper bound is about eleven and a half days.
  if (!absl::SimpleAtod(text, &seconds) || !std::isfinite(seconds) || seconds < min ||
      seconds > 1e6) {
    return Usage(absl::StrCat(name, " wants a number of seconds, not '", text, "'"));
  }
  *out = absl::Seconds(seconds);
  return absl::OkStatus();
}

// SplitListen splits "HOST:PORT" or "[V6]:PORT".
absl::Status SplitListen(absl::string_view text, ServeOptions& options) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:8080" splits into "[::1]" and "8080".
  size_t colon = text.rfind(':');
  if (colon == absl::string_view::npos) return Usage("--listen wants ADDR:PORT");
  absl::string_view host = text.substr(0, colon);
  if (absl::ConsumePrefix(&host, "[") && !absl::ConsumeSuffix(&host, "]")) {
    return Usage("--listen wants [IPV6]:PORT for an IPv6 address");
  }
  // Refuses ":8080" and "[]:8080" alike, so a missing address is never taken to mean every
  // interface.
  if (host.empty()) return Usage("--listen wants an address before the port");
  // Port 0 is allowed and makes ServeMain ask the system for a free one. The host is stored only
  // once the port has passed.
  RETURN_IF_ERROR(ParseCount("--listen's port", text.substr(colon + 1), 0, 65535, &options.port));
  options.host = std::string(host);
  return absl::OkStatus();
}

// Whitespace around the token is dropped, so a file holding "abc" and a newline gives "abc";
// whitespace inside it stays. A file with nothing else is an error, because ParseServeCommandLine
// reads an empty token as no token at all. The messages name the path and never the content.
absl::StatusOr<std::string> ReadToken(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Usage(absl::StrCat("cannot read --token-file ", path));
  std::stringstream text;
  text << in.rdbuf();
  std::string token(absl::StripAsciiWhitespace(text.str()));
  if (token.empty()) return Usage(absl::StrCat("--token-file ", path, " holds no token"));
  return token;
}

// The second field is the short letter, 0 for none, and the third says whether the flag takes a
// value. Each entry needs its branch in ParseServeCommandLine: the chain there has no final else,
// so a flag listed only here would be accepted and do nothing.
constexpr FlagSpec kServeOptions[] = {
    {"--help", 'h', false},          {"--openapi", 0, false},
    {"--no-auth", 0, false},         {"--allow-private-networks", 0, false},
    {"--log-json", 0, false},        {"--listen", 0, true},
    {"--jobs", 'j', true},           {"--queue", 0, true},
    {"--token-file", 0, true},       {"--grace", 0, true},
    {"--timeout", 0, true},          {"--max-request-bytes", 0, true},
    {"--max-headers", 0, true},      {"--max-connections", 0, true},
    {"--read-timeout", 0, true},     {"--write-timeout", 0, true},
    {"--helper", 0, true},           {"--prestart", 0, true},
    {"--pages-per-helper", 0, true}, {"--max-memory", 0, true},
    {"--no-sandbox", 0, false},
};

}  // namespace

// Judges the text alone and resolves no names. A host name other than "localhost" therefore counts
// as reachable by others, even if it would resolve to 127.0.0.1.
bool IsLoopbackHost(absl::string_view host) {
  if (absl::EqualsIgnoreCase(host, "localhost")) return true;
  in_addr v4;
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// Skips argv[0], so `argc` must be at least 1. A flag that is not given leaves the default of
// ServeOptions in place, except for `jobs`, whose default is computed here.
absl::StatusOr<ServeOptions> ParseServeCommandLine(int argc, const char* const* argv) {
  ServeOptions options;
  options.jobs = DefaultJobs();
  // Only the path is kept during the walk. The file is read after the checks, so asking for help
  // never touches it, and --no-auth may stand before or after --token-file.
  std::string token_file;
  absl::StatusOr<std::vector<Argument>> arguments = SplitArguments(
      std::vector<std::string>(argv + 1, argv + argc), kServeOptions, "web-render serve --help");
  if (!arguments.ok()) return Usage(arguments.status().message());
  for (const Argument& argument : *arguments) {
    if (argument.spec == nullptr) {
      return Usage(absl::StrCat("takes no arguments, only options: ", argument.text));
    }
    const absl::string_view name(argument.spec->long_name.data(), argument.spec->long_name.size());
    // `name` is the long form from the table, so -j and --jobs reach the same branch; `typed` is
    // the argument's own text, for the messages.
    const std::string& typed = argument.text;
    const std::string v = argument.value.value_or("");
    if (name == "--help") {
      options.show_help = true;
    } else if (name == "--openapi") {
      options.show_openapi = true;
    } else if (name == "--no-auth") {
      options.no_auth = true;
    } else if (name == "--allow-private-networks") {
      options.allow_private_networks = true;
    } else if (name == "--log-json") {
      options.log_json = true;
    } else if (name == "--no-sandbox") {
      options.sandbox = false;
    } else if (name == "--listen") {
      RETURN_IF_ERROR(SplitListen(v, options));
    } else if (name == "--jobs") {
      RETURN_IF_ERROR(ParseCount(typed, v, 1, 256, &options.jobs));
    } else if (name == "--queue") {
      RETURN_IF_ERROR(ParseCount(typed, v, 0, 100000, &options.queue));
    } else if (name == "--token-file") {
      token_file = v;
    } else if (name == "--grace") {
      // A grace of 0 is valid: ServeMain then leaves its waiting loop on the first pass and
      // cancels at once.
      RETURN_IF_ERROR(ParseSeconds(typed, v, 0, &options.grace));
    } else if (name == "--timeout") {
      absl::Duration timeout;
      // The conversion to milliseconds drops fractions, so 0.0015 becomes 1. The least value of
      // 0.001 keeps the result from becoming 0.
      RETURN_IF_ERROR(ParseSeconds(typed, v, 0.001, &timeout));
      options.timeout_ms = absl::ToInt64Milliseconds(timeout);
    } else if (name == "--max-request-bytes") {
      if (!absl::SimpleAtoi(v, &options.max_request_bytes) || options.max_request_bytes == 0) {
        return Usage(absl::StrCat(typed, " wants a positive number of bytes, not '", v, "'"));
      }
    } else if (name == "--max-headers") {
      RETURN_IF_ERROR(ParseCount(typed, v, 1, 10000, &options.max_headers));
    } else if (name == "--max-connections") {
      RETURN_IF_ERROR(ParseCount(typed, v, 1, 10000, &options.max_connections));
    } else if (name == "--read-timeout") {
      RETURN_IF_ERROR(ParseSeconds(typed, v, 0.001, &options.read_timeout));
    } else if (name == "--write-timeout") {
      RETURN_IF_ERROR(ParseSeconds(typed, v, 0.001, &options.write_timeout));
    } else if (name == "--helper") {
      options.helper = v;
    } else if (name == "--prestart") {
      RETURN_IF_ERROR(ParseCount(typed, v, 0, 256, &options.prestart));
    } else if (name == "--max-memory") {
      // ParseCount writes an int, so the value passes through a local one. The bounds are the
      // render protocol's own.
      int mib = 0;
      RETURN_IF_ERROR(ParseCount(typed, v, render_protocol::kSmallestMaxMemoryMb,
                                 render_protocol::kLargestMaxMemoryMb, &mib));
      options.max_memory_mb = mib;
    } else if (name == "--pages-per-helper") {
      RETURN_IF_ERROR(ParseCount(typed, v, 1, 100000, &options.pages_per_helper));
    }
  }
  if (options.show_openapi) return options;
  if (options.show_help) return options;
  if (!token_file.empty() && options.no_auth) {
    return Usage("--token-file and --no-auth contradict each other");
  }
  if (!token_file.empty()) {
    ASSIGN_OR_RETURN(options.token, ReadToken(token_file));
  }
  // A service on an address others can reach renders whatever they send it, from inside this
  // network: that takes a decision, a token or an explicit --no-auth.
  if (!IsLoopbackHost(options.host) && options.token.empty() && !options.no_auth) {
    return Usage(absl::StrCat("listening on ", options.host,
                              ", which is not loopback, needs --token-file FILE or --no-auth"));
  }
  return options;
}

// The artifact names and extensions come from ArtifactFormats and the memory default from its
// constant, so these follow the code. The other option lines, with their defaults and limits, are
// plain text and must be changed by hand together with kServeOptions and the parser.
std::string ServeHelpText() {
  std::string paths;
  for (const ArtifactFormat& format : ArtifactFormats()) {
    // A format without an extension has no place in the /render.{...} path. The others are joined
    // by commas without spaces, to be read as alternatives within the braces.
    if (!format.extension.empty())
      absl::StrAppend(&paths, paths.empty() ? "" : ",", format.extension);
  }
  // The names of the artifacts, wrapped under the column of the endpoints' words.
  std::string artifacts;
  size_t column = 31;
  for (const ArtifactFormat& format : ArtifactFormats()) {
    // The JSON record is left out of the choices, as the text after the list says it is always
    // there.
    if (format.artifact == Artifact::kJson) continue;
    if (!artifacts.empty()) {
      artifacts += ",";
      ++column;
      // `column` already counts the comma, and the 1 is the space before the name. At column 80 a
      // name of 15 characters ends at 96 and stays; one of 16 would end at 97 and moves to the
      // next line.
      if (column + 1 + format.name.size() > 96) {
        // The comma stays behind on the full line, and `column` restarts at 31 to match the spaces
        // just written.
        absl::StrAppend(&artifacts, "\n", std::string(31, ' '));
        column = 31;
      } else {
        artifacts += " ";
        ++column;
      }
    }
    absl::StrAppend(&artifacts, format.name);
    column += format.name.size();
  }
  // The text is cut where computed values go in. A raw string ends at the first closing
  // parenthesis followed by a double quote, so the help must not contain that pair. The piece
  // after the memory default begins with the parenthesis that closes the one before the number.
  return absl::StrCat(R"(usage: web-render serve [options]

Renders pages for HTTP clients, each render in its own helper process:
  POST /render                 JSON body: the parameters and "artifacts", some of
                               )",
                      artifacts, R"(
                               (the record is always there); answers the record and
                               each artifact (JSON, or multipart/mixed with
                               Accept: multipart/mixed)
  GET  /render.{)",
                      paths, R"(}?url=...&settle=0&viewport=WxH
                               the artifact itself with its content type
  GET  /openapi.json           every endpoint and parameter (web-render serve --openapi)
  GET  /healthz /readyz /metrics, and / (a page to try renders in a browser)
A render's parameters are web-render's flags without their dashes, with the same values
(settle=0.5, wait-for=SELECTOR, header=Name:value repeated); a FILE flag takes the file's
content. The protocol's member names (settle_ms, ...) are aliases.
Errors are JSON {"code","message","hint"}: 400 INVALID_ARGUMENT, 401 no token, 403 a private
network, 404 no such path, 405 another method (Allow), 409 ELEMENT_NOT_FOUND, 413 body too
large, 422 RESOURCE_EXHAUSTED, 502 UNAVAILABLE, 503 queue full (with Retry-After) or shutting
down, 504 DEADLINE_EXCEEDED, 500 INTERNAL.

)",
                      R"(options:
  --listen ADDR:PORT         where to listen (127.0.0.1:8080); another address than loopback
                             needs --token-file or --no-auth
  -j, --jobs N               renders at once (half the cores, 1 to 8)
  --queue N                  requests that may wait for a render slot; more get 503 (16)
  --token-file FILE          requests must send "Authorization: Bearer TOKEN" (all but
                             /healthz and /readyz)
  --no-auth                  serve another address than loopback without a token
  --allow-private-networks   let renders reach loopback, link-local and private addresses
                             (refused with 403 by default, for the page, its redirects and frames)
  --grace S                  after SIGTERM or SIGINT, how long renders in flight may take (30);
                             a second signal ends them at once
  --timeout S                a render's time-out when the request names none, and the most one
                             may ask (60)
  --max-request-bytes N      largest request body (1048576); more is 413
  --max-headers N            most header fields in a request (64); more is 431
  --max-connections N        connections served at once (64); more are answered 503 and closed
  --read-timeout S           time to read a whole request (10)
  --write-timeout S          time to write a whole answer (30)
  --log-json                 the request log on standard error as one JSON object a line
  --prestart N               helpers kept started ahead of requests (0)
  --pages-per-helper N       requests one helper renders in turn, each in a fresh web process
                             and session, 1 to 100000; 1: a helper for every request (100)
  --max-memory MiB           the most memory a render's processes may hold together, and the most
                             a request's max_memory_mb may ask; a page that takes more is ended
                             with 422 RESOURCE_EXHAUSTED ()",
                      render_protocol::kDefaultMaxMemoryMb, R"()
  --no-sandbox               run the pages' web processes without the engine's sandbox, where
                             the machine cannot start it (a request cannot ask for this)
  --helper PATH              the helper program
  --openapi                  print the service's OpenAPI document and exit
)");
}

}  // namespace k27::tools::web_render
