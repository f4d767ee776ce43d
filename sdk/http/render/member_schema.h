// The schema of a render's members: the types of the rows of the member table (member_table.h),
// which say for each member what the helper's intake checks about it and how each edge of the
// system spells it, and the functions that read a row. The protocol's codecs (messages.h), the
// `web-render` command line and its help, the service's parameters, its OpenAPI document and the
// playground's fields are all made from the rows, so that none of them restates a member's range,
// choices or default.
//
//   const RenderMember* member = FindMember("settle_ms");          // member_table.h
//   std::string must = MemberMust(*member, request);          // "" or "from 0 to 10000"
//   for (const MemberFlag* flag : FlagsOf(*member)) ...       // "--settle S", seconds
//
// Thread-safety: constant data and functions without state.

#ifndef SDK_HTTP_RENDER_MEMBER_SCHEMA_H_
#define SDK_HTTP_RENDER_MEMBER_SCHEMA_H_

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "k27/json_codec.h"
#include "sdk/http/render/render_request.h"

namespace k27::sdk::http::render_protocol {

// JsonTypes are the JSON types a member takes; a member present with any other type, `null`
// included, is refused.
enum class JsonTypes {
  // An http or https URL as a string; required.
  kHttpUrl,
  kNumber,
  // A number, or a boolean that counts as 1 or 0.
  kNumberOrBoolean,
  kBoolean,
  kString,
  // Anything; what the conversion cannot use it ignores.
  kAny,
  // An array whose elements are all strings.
  kStringArray,
  // A JSON object, kept as it is for the member's `check` and its reader to look into.
  kObject,
  // A JSON array, kept as it is likewise.
  kArray,
};

// MemberGroup is where a member is listed for people: the help, the documents, the playground.
enum class MemberGroup {
  kPage,
  kPicture,
  kWaits,
  kActing,
  kPrinting,
  kActivity,
  kSession,
  kEmulation
};

// kMemberGroups are the groups in the order they are listed.
inline constexpr MemberGroup kMemberGroups[] = {
    MemberGroup::kPage,     MemberGroup::kPicture,  MemberGroup::kWaits,   MemberGroup::kActing,
    MemberGroup::kPrinting, MemberGroup::kActivity, MemberGroup::kSession, MemberGroup::kEmulation};

// GroupTitle is the heading of `group` ("What the picture shows").
std::string_view GroupTitle(MemberGroup group);

// Bounds are the range of a numeric member, both ends included, in the member's own unit
// (milliseconds for the `_ms` members). `intake`: the helper refuses a value outside them with
// "<name> must be from MIN to MAX"; without it they bind the command line and the service only
// (the protocol has always taken any number there). An infinite end is the field type's own.
struct Bounds {
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  bool intake = false;
  constexpr bool bounded() const {
    return min != -std::numeric_limits<double>::infinity() ||
           max != std::numeric_limits<double>::infinity();
  }
};

// ValueForm is how the text a user types after a flag (or sends as a service parameter) becomes
// the member's value. The forms are read by tools/web_render/member_flags.h; "FILE" forms read
// the named file on the command line and take the file's content itself from the service.
enum class ValueForm {
  // No value: a boolean member becomes true, a string member `MemberFlag::sets`.
  kSwitch,
  // A whole number within the member's bounds.
  kInteger,
  // A number within the bounds, fractions allowed.
  kNumber,
  // Seconds, fractions allowed, into a member of milliseconds within its bounds.
  kSeconds,
  // Text, not empty, as it is; the member's `check` (when it has one) judges it.
  kText,
  // One of the member's (or the flag's) `choices`, compared without regard to case.
  kChoice,
  // "WIDTHxHEIGHT" into this member and the one `MemberFlag::sets` names, each within the bounds.
  kSize,
  // "X,Y,WIDTH,HEIGHT" in CSS pixels into an object {x, y, width, height}.
  kRect,
  // A header field 'Name: value', added to the member's fields; repeatable.
  kHeader,
  // Text added to a list member, or to a text member on a line of its own; repeatable.
  kAppend,
  // kAppend of a FILE's content.
  kAppendFile,
  // Items separated by commas, each added to a list member; repeatable.
  kList,
  // A cookie as a Set-Cookie header spells it, added to the member's array; repeatable.
  kCookie,
  // A FILE of cookies (a JSON array or the cookies.txt format), added likewise; repeatable.
  kCookieFile,
  // A rule of `block` with the key `MemberFlag::sets` ("url" or "type"); repeatable.
  kBlockRule,
  // "USER[:PASSWORD]" into `http_credentials`; on the command line a missing password is asked.
  kCredentials,
  // One of the flag's `choices` into its `key`, or "WIDTHxHEIGHT" into the two keys that `sets`
  // names ("paper_width_mm,paper_height_mm"), each within the flag's bounds: a named sheet or one
  // of a size of its own.
  kSheet,
  // A FILE of JSON whose value is the member's (a storage state).
  kJsonFile,
  // A FILE of a JSON array whose elements are added to the member's array (steps); repeatable.
  kJsonListFile,
};

// EngineSyntax is the language of a member's text that only the engine can parse: such a value is
// checked in the engine before a run renders any page (tools/web_render/engine_check.h).
enum class EngineSyntax { kNone, kCssSelector, kJsExpression, kJsProgram };

// MemberFlag is one command-line flag of a member, which the service takes as its parameter of the
// same name without the dashes ("--settle" is `settle`).
struct MemberFlag {
  // name is the long flag, "--settle"; empty for a member without one.
  std::string_view name = {};
  ValueForm form = ValueForm::kSwitch;
  // value_name is what the help calls the value ("S", "WxH", "SELECTOR"); empty for a switch.
  std::string_view value_name = {};
  // what, for the text forms, is what the value must be, in words ("a CSS selector"), for the
  // help's messages; the numeric forms say it from the bounds.
  std::string_view what = {};
  // help is one sentence for `--help` and the documents; the range and the default are added.
  std::string_view help = {};
  // label is the playground's short label of the field ("Settle (s)").
  std::string_view label = {};
  // example is a valid value, for the documents and the tests (a switch: "true").
  std::string_view example = {};
  // shown_default, when not empty, is what the help says the default is, where the member's own
  // default is not what a user of the flag gets ("the whole page").
  std::string_view shown_default = {};
  // short_name is the one-letter flag, or 0.
  char short_name = 0;
  // sets: for kSwitch on a string member, the value it sets ("capture"), on a number member the
  // number; for kSize, the name of the member of the second number; for kBlockRule, the rule's
  // key; for kSheet, the two keys of a size.
  std::string_view sets = {};
  // key, when not empty, makes the flag set that key of the member's JSON object ("paper" of
  // `pdf_options`) instead of the member itself.
  std::string_view key = {};
  // choices and bounds of the flag's own value, for a flag of a `key`; otherwise the member's.
  std::span<const std::string_view> choices = {};
  Bounds bounds = {};
  // artifact names what the flag asks the render to give back besides the HTML and the text
  // ("image", "pdf", "network", "har", "console", "cookies"): a file of the command, a part of
  // the service's answer. Empty for none.
  std::string_view artifact = {};
  // asks_for_picture: the flag is a setting of the picture, and asks for it too.
  bool asks_for_picture = false;
  // needs is the flag this one is a setting of ("--pdf" for "--paper"): given without it, the
  // value would change nothing, and the command and the service refuse it.
  std::string_view needs = {};
  // also names a boolean member the flag sets true besides its own ("capture_network").
  std::string_view also = {};
  // step, on the command line after --steps, makes the flag one more step instead: the step's
  // action and the key its value goes in ("wait_for_selector:selector"); a value the flag sets to
  // the member's default is no step ("--wait-until load").
  std::string_view step = {};
};

// RenderMember is one entry of the table of `render` members. How a value is converted follows
// from the field's C++ type: integer fields as the JSON library's typed access converts (an integer
// wraps to the field's width, a floating-point number is truncated toward zero and saturates, a
// boolean is 1 or 0); floating-point fields as the number's value; strings and arrays of strings
// as they are; header fields by `ReadHeaderFields`; a `Json` field keeps the value itself (an
// object or array member whose shape its `check` tests, and whose typed view its user reads).
struct RenderMember {
  using Field =
      std::variant<std::string RenderRequest::*, int32_t RenderRequest::*, int64_t RenderRequest::*,
                   uint64_t RenderRequest::*, bool RenderRequest::*, HeaderFields RenderRequest::*,
                   double RenderRequest::*, std::vector<std::string> RenderRequest::*,
                   Json RenderRequest::*>;
  std::string_view name = {};
  JsonTypes accepts = {};
  Field field = {};
  // feature is the `hello` feature that tells a parent the helper knows this member; empty for the
  // members every helper of this protocol knows.
  std::string_view feature = {};
  // check, when set, looks at the converted value in `request` and returns what the value must be
  // ("an object of numbers x and y …") when it is wrong, or an empty text when it is fine. The
  // intake refuses such a value with "invalid render request: " + name + " must be " + that text.
  std::string_view (*check)(const RenderRequest& request) = nullptr;
  // omitted_at_default: the encoder leaves the member out while it holds its default, so that a
  // request using none of the newer members is the same bytes an older client sent.
  bool omitted_at_default = false;
  MemberGroup group = MemberGroup::kPage;
  // bounds of a numeric member; choices of a text member, which the intake holds it to (a text
  // member whose default is empty may also stay empty: not set).
  Bounds bounds = {};
  std::span<const std::string_view> choices = {};
  // syntax is the language of the member's text (or of each text of its list) for the engine.
  EngineSyntax syntax = EngineSyntax::kNone;
  // flag is the member's command-line flag; more_flags the others that set it.
  MemberFlag flag = {};
  std::span<const MemberFlag> more_flags = {};
  // set_by_client: `render_client` sets the member for each render itself (which helper renders
  // the page, and how it is told apart); it has no flag, the service takes no parameter of it and
  // a job cannot carry it, so that what a user sends never decides it.
  bool set_by_client = false;
};

// FlagsOf is every flag of `member`: its `flag` (when it has a name) and its `more_flags`.
std::vector<const MemberFlag*> FlagsOf(const RenderMember& member);

// ChoicesOf and BoundsOf are what a flag's value is held to: its own, else its member's.
std::span<const std::string_view> ChoicesOf(const RenderMember& member, const MemberFlag& flag);
Bounds BoundsOf(const RenderMember& member, const MemberFlag& flag);

// DescribeChoices is the words of `choices` as the intake says them: "\"png\", \"jpeg\" or
// \"webp\"" (`quoted`), or "png, jpeg or webp".
std::string DescribeChoices(std::span<const std::string_view> choices, bool quoted);

// FormatNumber spells a bound or a default as people write it: "10000", "0.5", "1".
std::string FormatNumber(double value);

// MemberMust is "" when the member's value in `request` is within its intake bounds, one of its
// choices and passes its check; else what it must be ("from 0 to 10000"), the text after
// "<name> must be ".
std::string MemberMust(const RenderMember& member, const RenderRequest& request);

// DefaultOf is the member's default value as JSON (from `RenderRequest`'s initialiser).
Json DefaultOf(const RenderMember& member);

// NumberOf is the member's numeric value in `request` (a boolean counts 1 or 0); 0 for a member
// that is not a number.
double NumberOf(const RenderMember& member, const RenderRequest& request);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_MEMBER_SCHEMA_H_
