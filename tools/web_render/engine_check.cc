/*
 * Has the engine compile the CSS and JavaScript texts that flags gave, and turns the first failure
 * into a usage error naming its flag. EngineChecks lists the texts with their flags, CheckScript
 * writes a script that compiles them in order, and CheckInEngine renders it on a scratch page and
 * reads the error. A text's index in that list leads from the error back to the flag, so the order
 * must not change in between.
 */
#include "tools/web_render/engine_check.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "k27/json_codec.h"
#include "tools/web_render/file_server.h"

namespace k27::tools::web_render {
namespace {

using render_protocol::EngineSyntax;

constexpr absl::string_view kMarker = "k27-check ";

// These words must match the ones CheckScript's JavaScript compares, where anything but 'selector'
// and 'expression' is compiled as a program.
const char* Kind(EngineSyntax syntax) {
  switch (syntax) {
    case EngineSyntax::kCssSelector:
      return "selector";
    case EngineSyntax::kJsExpression:
      return "expression";
    case EngineSyntax::kJsProgram:
      return "program";
    case EngineSyntax::kNone:
      break;
  }
  return "";
}

// Scratch is a folder of one empty page, removed with the object.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        absl::StrCat(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp", "/web-render-check-XXXXXX");
    // A failure leaves dir_ empty, which both the destructor and CheckInEngine test.
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ + "/check.html") << "<!doctype html><title>check</title>\n";
  }
  ~Scratch() {
    if (dir_.empty()) return;
    unlink((dir_ + "/check.html").c_str());
    rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace

std::vector<EngineCheck> EngineChecks(const render_protocol::RenderRequest& request,
                                      const FlagUse& use) {
  std::vector<EngineCheck> checks;
  for (const FlagRef& ref : MemberFlags()) {
    const render_protocol::RenderMember& member = *ref.member;
    // A member with several flags is visited at its first one, or its list would be added once for
    // each flag.
    if (member.syntax == EngineSyntax::kNone || ref.flag != render_protocol::FlagsOf(member)[0]) {
      continue;
    }
    std::visit(
        [&](auto field) {
          using T = std::decay_t<decltype(request.*field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!(request.*field).empty() && use.Given(ref.flag->name)) {
              checks.push_back({ref.flag, member.syntax, request.*field});
            }
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // Each text of the list, by the flag that added it.
            auto by = use.appended.find(std::string(member.name));
            if (by == use.appended.end()) return;
            const std::vector<std::string>& texts = request.*field;
            // Flags and texts pair up by position: flags f, g and texts A, B give (f, A) and (g,
            // B). Stopping at the shorter list keeps both lookups in range.
            for (size_t i = 0; i < texts.size() && i < by->second.size(); ++i) {
              checks.push_back({by->second[i], member.syntax, texts[i]});
            }
          }
        },
        member.field);
  }
  return checks;
}

// An expression is compiled inside parentheses, so a statement fails to parse; the newline before
// the closing one keeps a trailing // comment from swallowing it.
std::string CheckScript(const std::vector<EngineCheck>& checks) {
  Json list = Json::array();
  for (const EngineCheck& check : checks) list.push_back({Kind(check.syntax), check.text});
  // Each value is compiled, never run: a program as the body of an async function, which takes
  // what a script of the page may hold, `await` too.
  return absl::StrCat(
      "(() => {\n"
      "  const checks = ",
      list.dump(),
      ";\n"
      "  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;\n"
      "  for (let i = 0; i < checks.length; ++i) {\n"
      "    const [kind, text] = checks[i];\n"
      "    try {\n"
      "      if (kind === 'selector') document.querySelector(text);\n"
      "      else if (kind === 'expression') new Function('return (' + text + '\\n);');\n"
      "      else new AsyncFunction(text);\n"
      "    } catch (e) {\n"
      "      throw new Error('",
      std::string(kMarker),
      "' + i + ' ' + e);\n"
      "    }\n"
      "  }\n"
      "})()");
}

absl::Status CheckInEngine(const render_client::RenderClient& client,
                           const render_protocol::RenderRequest& request, const FlagUse& use) {
  const std::vector<EngineCheck> checks = EngineChecks(request, use);
  if (checks.empty()) return absl::OkStatus();
  // Declared before the server and so destroyed after it: the folder outlasts the server that
  // reads from it.
  Scratch scratch;
  if (scratch.dir().empty()) return absl::OkStatus();
  absl::StatusOr<std::unique_ptr<LocalFileServer>> server = LocalFileServer::Start(scratch.dir());
  if (!server.ok()) return absl::OkStatus();
  // A fresh request, not a copy, so the user's URL, scripts and other settings take no part in the
  // check.
  render_protocol::RenderRequest check;
  check.url = (*server)->UrlFor("check.html");
  check.settle_ms = 0;
  check.timeout_ms = 60000;
  check.scripts = {CheckScript(checks)};
  const render_client::RenderResult result = client.Render(check);
  const std::string message(result.status.message());
  const size_t at = message.find(std::string(kMarker));
  // A failure without the marker did not come from a text that fails to parse, so it is not blamed
  // on a flag.
  if (result.status.ok() || at == std::string::npos) return absl::OkStatus();
  size_t index;
  const std::string rest = message.substr(at + kMarker.size());
  const size_t space = rest.find(' ');
  // From "k27-check 1 SyntaxError: x", rest is "1 SyntaxError: x" and the index is 1, which needs
  // at least two checks to be in range.
  if (!absl::SimpleAtoi(rest.substr(0, space), &index) || index >= checks.size()) {
    return absl::OkStatus();
  }
  const EngineCheck& bad = checks[index];
  const std::optional<FlagRef> ref = FindMemberFlag(bad.flag->name);
  return absl::InvalidArgumentError(
      absl::StrCat(std::string(bad.flag->name), " wants ", ValueWanted(*ref), ", not '",
                   bad.text.size() > 80 ? bad.text.substr(0, 80) + "…" : bad.text,
                   "': ", space == std::string::npos ? "" : rest.substr(space + 1)));
}

}  // namespace k27::tools::web_render
