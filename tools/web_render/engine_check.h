// The values of a run that only the engine can judge (a CSS selector, a JavaScript expression or
// program: the members whose row names an `EngineSyntax`), checked before any page renders, so
// that a flag given a value the engine cannot parse is the flag's usage error, named by the flag,
// and not the failure of every page.
//
//   RETURN_IF_ERROR(CheckInEngine(client, options.request, options.flags));   // exit 2 if not OK
//
// The check is one render of an empty page of the tool's own, on 127.0.0.1, whose only script
// compiles each value without running it; it is made only when such a flag is given.
//
// Thread-safety: call from any thread or fiber; it blocks the caller for one render.

#ifndef TOOLS_WEB_RENDER_ENGINE_CHECK_H_
#define TOOLS_WEB_RENDER_ENGINE_CHECK_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sdk/http/render_client/client.h"
#include "tools/web_render/member_flags.h"

namespace k27::tools::web_render {

namespace render_client = ::k27::sdk::http::render_client;

// EngineCheck is one value to parse: the flag that gave it, its language and its text.
struct EngineCheck {
  const render_protocol::MemberFlag* flag = nullptr;
  render_protocol::EngineSyntax syntax = render_protocol::EngineSyntax::kNone;
  std::string text;
};

// EngineChecks are the values of `request` that `use`'s flags gave and only the engine can parse.
std::vector<EngineCheck> EngineChecks(const render_protocol::RenderRequest& request,
                                      const FlagUse& use);

// CheckScript is the script that compiles each of `checks` and throws "k27-check INDEX ERROR" for
// the first that does not parse.
std::string CheckScript(const std::vector<EngineCheck>& checks);

// CheckInEngine renders the check of `request`'s values with `client`: INVALID_ARGUMENT
// "<flag> wants <what>, not '<value>': <the engine's words>" for the first that does not parse; OK
// when all do, when there is nothing to check, or when the check itself could not be made (the
// pages then fail in their own words).
absl::Status CheckInEngine(const render_client::RenderClient& client,
                           const render_protocol::RenderRequest& request, const FlagUse& use);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_ENGINE_CHECK_H_
