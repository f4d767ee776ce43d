// The render members as a user spells them: the flags of `web-render` and the parameters of
// `web-render serve`, both read from the member table (sdk/http/render/member_schema.h) by one set
// of value forms, so that "--settle 0.5" and "settle=0.5" set the same member the same way and
// are refused in the same words.
//
//   FlagUse use;
//   std::optional<FlagRef> settle = FindMemberFlag("--settle");
//   RETURN_IF_ERROR(ApplyMemberFlag(*settle, "--settle", "0.5", FlagSource::kCommandLine,
//                                   request, use));
//   RETURN_IF_ERROR(FinishMemberFlags(use, FlagSource::kCommandLine, request));
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_MEMBER_FLAGS_H_
#define TOOLS_WEB_RENDER_MEMBER_FLAGS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/http/render/member_table.h"

namespace k27::tools::web_render {

namespace render_protocol = ::k27::sdk::http::render_protocol;

// FlagRef is one flag of the table and the member it sets.
struct FlagRef {
  const render_protocol::RenderMember* member = nullptr;
  const render_protocol::MemberFlag* flag = nullptr;
};

// MemberFlags is every flag of the table, in the table's order.
const std::vector<FlagRef>& MemberFlags();

// FindMemberFlag is the flag of the long name `name` ("--settle"), or nullopt.
std::optional<FlagRef> FindMemberFlag(std::string_view name);

// ServiceName is the service's name of a flag: the flag without its dashes ("settle").
std::string_view ServiceName(const render_protocol::MemberFlag& flag);

// FindServiceParameter is the flag whose service name is `name`; a name with '_' for its '-'
// ("wait_for", "full_page") is the same parameter. nullopt for none.
std::optional<FlagRef> FindServiceParameter(std::string_view name);

// Repeatable tells whether a flag of `form` may be given again, each value added to the member.
bool Repeatable(render_protocol::ValueForm form);

// ReadsFile tells whether a flag of `form` names a FILE on the command line (whose content the
// service takes as the value).
bool ReadsFile(render_protocol::ValueForm form);

// FlagSource is where a value comes from. On the command line a FILE value names a file to read;
// a service parameter of a FILE form is the file's content itself (the service reads no file of
// its own machine for a client), and a switch takes "true", "1" or "" (on), "false" or "0" (off).
enum class FlagSource { kCommandLine, kService };

// Spelled is how a user of `source` writes `flag`: "--settle" or "settle".
std::string Spelled(const render_protocol::MemberFlag& flag, FlagSource source);

// FlagUse is what the flags given so far said besides the request's members.
struct FlagUse {
  // given are the flags given, in order, once each.
  std::vector<const render_protocol::MemberFlag*> given;
  // screens_limited: the picture's height was given in screens, so it is not the whole page.
  bool screens_limited = false;
  // wants_password: a kCredentials value named a user without a password.
  bool wants_password = false;
  // steps_given: the steps were given, after which a wait or a script on the command line is one
  // more step (`MemberFlag::step`).
  bool steps_given = false;
  // appended names, for each text added to a list member, the flag that added it, in order
  // ({"scripts", {"--eval", "--script"}}), so that a fault in one can be told by its flag.
  std::map<std::string, std::vector<const render_protocol::MemberFlag*>> appended;
  bool Given(std::string_view name) const;
  // Artifacts are the artifacts the flags given ask for (`MemberFlag::artifact`), in order.
  std::vector<std::string_view> Artifacts() const;
};

// ApplyMemberFlag sets into `request` what `ref`'s flag with `value` (absent for a switch on the
// command line) says; `spelled` is the flag as the user wrote it ("-H"), for messages.
// INVALID_ARGUMENT "<spelled> wants <what>, not '<value>'" for a value of the wrong form or out
// of the member's bounds, choices or check; a cookie's or a password's text is never repeated.
absl::Status ApplyMemberFlag(const FlagRef& ref, std::string_view spelled,
                             const std::optional<std::string>& value, FlagSource source,
                             render_protocol::RenderRequest& request, FlagUse& use);

// FinishMemberFlags applies what the flags given mean together: a picture is of the whole page
// unless its height was given in screens; hosts reached without a proxy need the proxy; a
// setting of the PDF needs the PDF.
absl::Status FinishMemberFlags(const FlagUse& use, FlagSource source,
                               render_protocol::RenderRequest& request);

// ValueWanted is what a flag's value must be, in words: "seconds from 0 to 10", "png, jpeg or
// webp", "a CSS selector"; empty for a switch.
std::string ValueWanted(const FlagRef& ref);

// DefaultText is the member's default as the flag spells it ("0.5", "1280x720", "png"), or ""
// when there is nothing to say (a switch, an empty text).
std::string DefaultText(const FlagRef& ref);

// ReadWholeFile reads the file at `path` ("-": standard input) for `option`; INVALID_ARGUMENT
// "cannot read OPTION PATH: " and the system's reason when it cannot.
absl::StatusOr<std::string> ReadWholeFile(std::string_view option, const std::string& path);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_MEMBER_FLAGS_H_
