/*
 * Turns flags from a table of render members into fields of a RenderRequest, for a command line
 * and for a service that share that table. A flag goes through ApplyMemberFlag, which lets
 * ApplyValue pick a reader by the flag's form, writes the result through the member's field
 * pointer and then checks the member. Facts that span flags gather in FlagUse, and their order
 * matters, because a flag given after the steps can become a step itself. FinishMemberFlags must
 * run last: it settles the picture's extent and refuses combinations that only the whole request
 * shows. ValueWanted words both the help and the refusals.
 */
#include "tools/web_render/member_flags.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "k27/status_macros.h"
#include "sdk/http/render/block_rules.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/session_options.h"
#include "tools/web_render/cookie_input.h"

namespace k27::tools::web_render {
namespace {

using render_protocol::Bounds;
using render_protocol::FormatNumber;
using render_protocol::HeaderFields;
using render_protocol::MemberFlag;
using render_protocol::RenderMember;
using render_protocol::RenderRequest;
using render_protocol::ValueForm;

// Each refused value ends up here with the InvalidArgument code, whichever reader found it.
absl::Status Usage(std::string_view message) {
  return absl::InvalidArgumentError(std::string(message));
}

// Debian's Abseil has a string_view of its own, which std::string_view does not convert to.
absl::string_view A(std::string_view text) { return {text.data(), text.size()}; }

// Refuse is the message for a value of the wrong form; `secret` values are not repeated.
absl::Status Refuse(const FlagRef& ref, std::string_view spelled, std::string_view value) {
  // Secrecy follows from the form alone, so a new form whose values can hold secrets has to be
  // listed here. The file forms belong in it because a service parameter passes the content itself
  // as the value, not a path.
  const bool secret =
      ref.flag->form == ValueForm::kCookie || ref.flag->form == ValueForm::kCookieFile ||
      ref.flag->form == ValueForm::kCredentials || ref.flag->form == ValueForm::kJsonFile ||
      ref.flag->form == ValueForm::kJsonListFile;
  // For a whole number bounded by 1 and 5 and the value 9, the text is "<flag> wants a whole
  // number from 1 to 5, not '9'".
  std::string message = absl::StrCat(A(spelled), " wants ", ValueWanted(ref));
  if (!secret) absl::StrAppend(&message, ", not '", A(value), "'");
  return Usage(message);
}

// Both ends are inclusive. A NaN fails both comparisons, so it is never within.
bool Within(double value, const Bounds& bounds) {
  return value >= bounds.min && value <= bounds.max;
}

// SetNumber stores `value`, which fits the field, into the member's numeric field.
void SetNumber(const RenderMember& member, RenderRequest& request, double value) {
  // The member's field is a variant of pointers to fields of RenderRequest, and the visitor is
  // compiled once for each field type. A field that is not a number matches no branch and stays as
  // it was.
  std::visit(
      [&](auto field) {
        using T = std::decay_t<decltype(request.*field)>;
        // bool has to come first: std::is_integral_v is true for it too, and the integer cast
        // would otherwise take it.
        if constexpr (std::is_same_v<T, bool>) {
          request.*field = value != 0;
        } else if constexpr (std::is_integral_v<T>) {
          // The cast drops a fraction and is undefined for a number outside T, so callers pass
          // whole numbers already compared with the field's range.
          request.*field = static_cast<T>(value);
        } else if constexpr (std::is_floating_point_v<T>) {
          request.*field = value;
        }
      },
      member.field);
}

// FieldLimits are the numbers the member's field can hold.
Bounds FieldLimits(const RenderMember& member) {
  // Only the type of the field matters here; the temporary RenderRequest sits inside decltype and
  // is never built.
  return std::visit(
      [](auto field) -> Bounds {
        using T = std::decay_t<decltype(RenderRequest().*field)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // For a 32-bit signed field this gives -2147483648 to 2147483647, both exact in a
          // double.
          return {.min = static_cast<double>(std::numeric_limits<T>::min()),
                  .max = static_cast<double>(std::numeric_limits<T>::max())};
        } else {
          // A bool, a floating-point field or a field that is no number gets a default Bounds,
          // without limits derived from its type.
          return {};
        }
      },
      member.field);
}

// Returns a pointer into `request`, valid as long as the request is, or null when the member holds
// another type. SetValue and Append use the null to choose their branch.
std::string* TextField(const RenderMember& member, RenderRequest& request) {
  auto field = std::get_if<std::string RenderRequest::*>(&member.field);
  return field == nullptr ? nullptr : &(request.**field);
}

std::vector<std::string>* ListField(const RenderMember& member, RenderRequest& request) {
  auto field = std::get_if<std::vector<std::string> RenderRequest::*>(&member.field);
  return field == nullptr ? nullptr : &(request.**field);
}

// Null for a member that is not Json, as with the two above, but most callers dereference the
// result untested. A table row whose form writes an object or an array of Json must therefore
// belong to a Json member.
Json* JsonField(const RenderMember& member, RenderRequest& request) {
  auto field = std::get_if<Json RenderRequest::*>(&member.field);
  return field == nullptr ? nullptr : &(request.**field);
}

// SetValue stores a switch's or a choice's `value` (true, or a text): into the key of an object
// member, a boolean member, or a text member.
void SetValue(const FlagRef& ref, RenderRequest& request, const Json& value) {
  // The key decides first: a flag with a key sets one entry of an object and leaves the other
  // entries to their own flags.
  if (!ref.flag->key.empty()) {
    Json& object = *JsonField(*ref.member, request);
    // A member not yet set is no object and starts as an empty one. An existing object is kept, so
    // two flags with different keys build it up together.
    if (!object.is_object()) object = Json::object();
    object[std::string(ref.flag->key)] = value;
  } else if (std::string* text = TextField(*ref.member, request)) {
    *text = value.is_string() ? value.get<std::string>() : std::string(ref.flag->sets);
  } else {
    // A switch of a number sets the row's number, or 1 (true) when it names none.
    double number = 1;
    // A failed SimpleAtod may already have written to `number`, so the fallback assigns 1 again
    // and does not count on the initial value.
    if (ref.flag->sets.empty() || !absl::SimpleAtod(A(ref.flag->sets), &number)) number = 1;
    SetNumber(*ref.member, request, number);
  }
}

// Cookies pass through EncodeCookies, so those from single options and those from files have the
// same shape in the request. They are added behind the ones already there, with no merging of
// duplicates here.
void AddCookies(const std::vector<Cookie>& cookies, RenderRequest& request) {
  if (!request.cookies.is_array()) request.cookies = Json::array();
  for (const Json& cookie : render_protocol::EncodeCookies(cookies)) {
    request.cookies.push_back(cookie);
  }
}

// Append adds `text` to a list member, or to a text member on a line of its own.
void Append(const RenderMember& member, RenderRequest& request, std::string text) {
  // The list is tried first, then the text; a member of any other type is left unchanged.
  if (std::vector<std::string>* list = ListField(member, request)) {
    list->push_back(std::move(text));
  } else if (std::string* joined = TextField(member, request)) {
    // The newline goes between texts only: "a" and then "b" give "a\nb", and a single text stays
    // exactly as given.
    if (!joined->empty()) joined->push_back('\n');
    absl::StrAppend(joined, text);
  }
}

// ParseNumbers reads `count` finite numbers separated by any of `separators`.
bool ParseNumbers(std::string_view text, std::string_view separators, size_t count, double* out) {
  // Empty parts are kept, so the count also catches stray separators: "1,2,,3" has four parts but
  // fails on the empty third, and "1,2,3" fails on the count when four are wanted.
  std::vector<absl::string_view> parts = absl::StrSplit(A(text), absl::ByAnyChar(A(separators)));
  if (parts.size() != count) return false;
  for (size_t i = 0; i < count; ++i) {
    // SimpleAtod accepts "inf" and "nan", hence the test for a finite number. On failure `out` may
    // be partly filled, so callers use it only after true.
    if (!absl::SimpleAtod(parts[i], &out[i]) || !std::isfinite(out[i])) return false;
  }
  return true;
}

// ApplyNumber reads the forms of numbers: whole, fractional, seconds, a size.
absl::Status ApplyNumber(const FlagRef& ref, std::string_view spelled, const std::string& v,
                         RenderRequest& request) {
  const RenderMember& member = *ref.member;
  const MemberFlag& flag = *ref.flag;
  const Bounds bounds = render_protocol::BoundsOf(member, flag);
  switch (flag.form) {
    case ValueForm::kInteger: {
      double number;
      int64_t whole;
      uint64_t large;
      // Signed is tried first for the sake of negative numbers; unsigned then catches values above
      // 9223372036854775807. A text such as "1.5" fits neither and is refused.
      if (absl::SimpleAtoi(v, &whole)) {
        number = static_cast<double>(whole);
      } else if (absl::SimpleAtoi(v, &large)) {
        number = static_cast<double>(large);
      } else {
        return Refuse(ref, spelled, v);
      }
      // Two ranges apply: the one the table states and the one the field's type can hold. The
      // second keeps the cast in SetNumber defined when the table's bounds are wider than the
      // field.
      if (!Within(number, bounds) || !Within(number, FieldLimits(member))) {
        return Refuse(ref, spelled, v);
      }
      SetNumber(member, request, number);
      return absl::OkStatus();
    }
    case ValueForm::kNumber: {
      double number;
      if (!absl::SimpleAtod(v, &number) || !std::isfinite(number) || !Within(number, bounds)) {
        return Refuse(ref, spelled, v);
      }
      // With a key the number is one setting inside an object member; without one it is the member
      // itself.
      if (!flag.key.empty()) {
        SetValue(ref, request, number);
      } else {
        SetNumber(member, request, number);
      }
      return absl::OkStatus();
    }
    case ValueForm::kSeconds: {
      double seconds;
      // The member and its bounds are in milliseconds while the flag is in seconds, so the value
      // is scaled before it is compared.
      if (!absl::SimpleAtod(v, &seconds) || !std::isfinite(seconds) ||
          !Within(seconds * 1000, bounds)) {
        return Refuse(ref, spelled, v);
      }
      // Rounded to a whole millisecond, so that SetNumber's cast does not cut a product just under
      // the intended number: 1.5 becomes 1500.
      SetNumber(member, request, static_cast<double>(std::llround(seconds * 1000)));
      return absl::OkStatus();
    }
    case ValueForm::kSize: {
      double size[2];
      // A size fills two members: the flag's own takes the first number, and the one named by
      // `sets` takes the second. The result is dereferenced untested, so the table must name an
      // existing member.
      const RenderMember* second = render_protocol::FindMember(flag.sets);
      // Both halves are checked before either is stored, so a refused size leaves the request
      // alone. "800x600" passes if both bounds allow it; "800.5x600" fails because 800.5 differs
      // from its floor.
      if (!ParseNumbers(v, "xX", 2, size) || size[0] != std::floor(size[0]) ||
          size[1] != std::floor(size[1]) || !Within(size[0], bounds) ||
          !Within(size[1], second->bounds)) {
        return Refuse(ref, spelled, v);
      }
      SetNumber(member, request, size[0]);
      SetNumber(*second, request, size[1]);
      return absl::OkStatus();
    }
    default:
      break;
  }
  return absl::OkStatus();
}

// ApplyShaped reads the forms of a value of a shape of its own: a region, a header, a rule,
// credentials.
absl::Status ApplyShaped(const FlagRef& ref, std::string_view spelled, const std::string& v,
                         FlagSource source, RenderRequest& request, FlagUse& use) {
  const RenderMember& member = *ref.member;
  const MemberFlag& flag = *ref.flag;
  switch (flag.form) {
    case ValueForm::kRect: {
      // The order is x, y, width, height. No range is tested here; ApplyMemberFlag asks MemberMust
      // about the member afterwards.
      double box[4];
      if (!ParseNumbers(v, ",", 4, box)) return Refuse(ref, spelled, v);
      *JsonField(member, request) = {
          {"x", box[0]}, {"y", box[1]}, {"width", box[2]}, {"height", box[3]}};
      return absl::OkStatus();
    }
    case ValueForm::kHeader: {
      // Only the first colon separates, so "X-Time: 10:30" gives the name "X-Time" and the value
      // "10:30". Without a colon the whole text lands in `name`, and the test below refuses it.
      const size_t colon = v.find(':');
      const std::string name(absl::StripAsciiWhitespace(v.substr(0, colon)));
      const std::string value(
          absl::StripAsciiWhitespace(colon == std::string::npos ? "" : v.substr(colon + 1)));
      // Only a field the protocol's reader keeps: a token for a name, no CR, LF or NUL.
      if (colon == std::string::npos ||
          render_protocol::ReadHeaderFields(Json::array({Json::array({name, value})})).empty()) {
        return Refuse(ref, spelled, v);
      }
      // A name given again joins the first field's value, as the helper reads repeated names.
      auto field = std::get<HeaderFields RenderRequest::*>(member.field);
      // The fields already kept are read again together with the new one, which leaves the joining
      // of repeated names to ReadHeaderFields alone.
      Json fields = Json::array();
      for (const auto& [known, text] : request.*field) fields.push_back(Json::array({known, text}));
      fields.push_back(Json::array({name, value}));
      request.*field = render_protocol::ReadHeaderFields(fields);
      return absl::OkStatus();
    }
    case ValueForm::kBlockRule: {
      // `sets` is the key of the rule, so several flags can share this form and differ only in the
      // kind of rule they add. The rule is checked alone, in an array of one, before it joins the
      // others; a refusal leaves those untouched.
      const Json rule = {{std::string(flag.sets), v}};
      if (!render_protocol::BlockRulesMust(Json::array({rule})).empty()) {
        return Refuse(ref, spelled, v);
      }
      Json& rules = *JsonField(member, request);
      if (!rules.is_array()) rules = Json::array();
      rules.push_back(rule);
      return absl::OkStatus();
    }
    case ValueForm::kCredentials: {
      // The first colon ends the user name, so a password may contain colons: "ann:a:b" is the
      // user "ann" with the password "a:b".
      const size_t colon = v.find(':');
      const std::string user = v.substr(0, colon);
      // A user name is required from both sources. A missing password is accepted only on the
      // command line, where `wants_password` tells the caller that it is still to come.
      if (user.empty() || (colon == std::string::npos && source == FlagSource::kService)) {
        return Refuse(ref, spelled, v);
      }
      // "ann:" has a colon and so counts as an empty password that was given, while "ann" alone
      // sets the flag. It is assigned both ways, so a later value overrides an earlier one.
      use.wants_password = colon == std::string::npos;
      *JsonField(member, request) = {{"username", user},
                                     {"password", use.wants_password ? "" : v.substr(colon + 1)}};
      return absl::OkStatus();
    }
    default:
      break;
  }
  return absl::OkStatus();
}

// ApplyAdded reads the forms that add to a list: texts, files, cookies.
absl::Status ApplyAdded(const FlagRef& ref, std::string_view spelled, const std::string& v,
                        FlagSource source, RenderRequest& request) {
  const RenderMember& member = *ref.member;
  const MemberFlag& flag = *ref.flag;
  switch (flag.form) {
    case ValueForm::kAppend:
      Append(member, request, v);
      return absl::OkStatus();
    case ValueForm::kAppendFile: {
      // A service parameter carries the text itself. Returning here keeps its value from being
      // opened as a path on the machine that runs the service.
      if (source == FlagSource::kService) {
        Append(member, request, v);
        return absl::OkStatus();
      }
      ASSIGN_OR_RETURN(std::string content, ReadWholeFile(spelled, v));
      Append(member, request, std::move(content));
      return absl::OkStatus();
    }
    case ValueForm::kList:
      // Blank items are dropped and the rest trimmed: "a, ,b" adds "a" and "b". A value of ","
      // alone adds nothing and still succeeds.
      for (absl::string_view item : absl::StrSplit(v, ',', absl::SkipWhitespace())) {
        Append(member, request, std::string(absl::StripAsciiWhitespace(item)));
      }
      return absl::OkStatus();
    case ValueForm::kCookie: {
      ASSIGN_OR_RETURN(Cookie cookie, ParseCookieOption(v));
      AddCookies({cookie}, request);
      return absl::OkStatus();
    }
    case ValueForm::kCookieFile: {
      absl::StatusOr<std::vector<Cookie>> cookies =
          source == FlagSource::kService ? ParseCookieFile(v, A(spelled)) : ReadCookieFile(v);
      if (!cookies.ok()) return cookies.status();
      AddCookies(*cookies, request);
      return absl::OkStatus();
    }
    case ValueForm::kJsonFile:
    case ValueForm::kJsonListFile: {
      // For a service parameter the value already is the JSON; on the command line it is a path,
      // and the file's content replaces it.
      std::string text = v;
      if (source == FlagSource::kCommandLine) {
        ASSIGN_OR_RETURN(text, ReadWholeFile(spelled, v));
      }
      // The message names the file, never what it holds (a storage state holds secrets).
      const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      // The value is named only when it is a path. From a service it is the JSON itself, so the
      // parameter's name has to do.
      const std::string where = source == FlagSource::kCommandLine
                                    ? absl::StrCat(A(spelled), " ", v)
                                    : std::string(spelled);
      if (value.is_discarded()) {
        return Usage(absl::StrCat(where, " is not JSON (", ValueWanted(ref), ")"));
      }
      // This has to precede the loop below, which would walk an object's values as if they were
      // elements of a list.
      if (flag.form == ValueForm::kJsonListFile && !value.is_array()) {
        return Usage(absl::StrCat(where, " is not ", ValueWanted(ref)));
      }
      Json& member_value = *JsonField(member, request);
      // A plain JSON file replaces the member, while a list file adds its elements, so two list
      // files of 2 and 3 elements leave 5. Repeatable reflects the same difference.
      if (flag.form == ValueForm::kJsonFile) {
        member_value = value;
      } else {
        if (!member_value.is_array()) member_value = Json::array();
        for (const Json& element : value) member_value.push_back(element);
      }
      // ApplyMemberFlag makes the same check later, but its refusal only says what the flag wants.
      // Made here, the message can also name the source and the rule that was broken.
      if (std::string must = render_protocol::MemberMust(member, request); !must.empty()) {
        return Usage(absl::StrCat(where, " is not ", ValueWanted(ref), ": it must be ", must));
      }
      return absl::OkStatus();
    }
    default:
      break;
  }
  return absl::OkStatus();
}

// ApplyValue reads `v` by the flag's form into the request.
absl::Status ApplyValue(const FlagRef& ref, std::string_view spelled, const std::string& v,
                        FlagSource source, RenderRequest& request, FlagUse& use) {
  const RenderMember& member = *ref.member;
  const MemberFlag& flag = *ref.flag;
  // No form takes an empty value: an empty selector, script or header is a slip, not a setting.
  if (flag.form != ValueForm::kSwitch && v.empty()) {
    return Usage(absl::StrCat(A(spelled), " wants ", ValueWanted(ref)));
  }
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a form is added.
  switch (flag.form) {
    case ValueForm::kSwitch:
      // Nothing to read: ApplyMemberFlag stores the true itself once this has returned.
      return absl::OkStatus();
    case ValueForm::kText:
      if (!flag.key.empty()) {
        SetValue(ref, request, v);
        return absl::OkStatus();
      }
      *TextField(member, request) = v;
      // A text of a shape of its own (a language tag, a time zone) is the flag's usage error, as
      // any other value form's is, not the helper's refusal later.
      if (member.check != nullptr && !render_protocol::MemberMust(member, request).empty()) {
        return Refuse(ref, spelled, v);
      }
      return absl::OkStatus();
    // A sheet is either a named choice, stored under the flag's key, or WIDTHxHEIGHT, stored under
    // the two keys that `sets` lists with a comma between them.
    case ValueForm::kSheet: {
      for (std::string_view choice : render_protocol::ChoicesOf(member, flag)) {
        if (absl::EqualsIgnoreCase(A(choice), v)) {
          SetValue(ref, request, std::string(choice));
          return absl::OkStatus();
        }
      }
      double size[2];
      const Bounds bounds = render_protocol::BoundsOf(member, flag);
      const std::vector<std::string> keys = absl::StrSplit(A(flag.sets), ',');
      // The number of keys is tested first, since both keys[0] and keys[1] are used below. One
      // pair of bounds serves both dimensions.
      if (keys.size() != 2 || !ParseNumbers(v, "xX", 2, size) || !Within(size[0], bounds) ||
          !Within(size[1], bounds)) {
        return Refuse(ref, spelled, v);
      }
      Json& object = *JsonField(member, request);
      if (!object.is_object()) object = Json::object();
      // A name stored by an earlier use of the flag is removed, or the object would hold both that
      // name and the explicit dimensions.
      object.erase(std::string(flag.key));
      object[keys[0]] = size[0];
      object[keys[1]] = size[1];
      return absl::OkStatus();
    }
    case ValueForm::kChoice:
      // Case is ignored in what was typed, but the table's spelling is what gets stored, so later
      // comparisons need only one form.
      for (std::string_view choice : render_protocol::ChoicesOf(member, flag)) {
        if (absl::EqualsIgnoreCase(A(choice), v)) {
          SetValue(ref, request, std::string(choice));
          return absl::OkStatus();
        }
      }
      return Refuse(ref, spelled, v);
    case ValueForm::kInteger:
    case ValueForm::kNumber:
    case ValueForm::kSeconds:
    case ValueForm::kSize:
      return ApplyNumber(ref, spelled, v, request);
    case ValueForm::kRect:
    case ValueForm::kHeader:
    case ValueForm::kBlockRule:
    case ValueForm::kCredentials:
      return ApplyShaped(ref, spelled, v, source, request, use);
    case ValueForm::kAppend:
    case ValueForm::kAppendFile:
    case ValueForm::kList:
    case ValueForm::kCookie:
    case ValueForm::kCookieFile:
    case ValueForm::kJsonFile:
    case ValueForm::kJsonListFile:
      return ApplyAdded(ref, spelled, v, source, request);
  }
  return absl::OkStatus();
}

}  // namespace

// Flattens the member table into one list of flags, each paired with its member, in the table's
// order. It is built at the first call, with initialization that is safe across threads, and is
// never freed, so references to it hold even while static objects are destroyed.
const std::vector<FlagRef>& MemberFlags() {
  static const std::vector<FlagRef>* const kFlags = [] {
    auto* flags = new std::vector<FlagRef>;
    for (const RenderMember& member : render_protocol::kRenderMembers) {
      for (const MemberFlag* flag : render_protocol::FlagsOf(member)) {
        flags->push_back({&member, flag});
      }
    }
    return flags;
  }();
  return *kFlags;
}

// An exact match on the full name, dashes included. Repeated names would resolve to the first row
// in the table.
std::optional<FlagRef> FindMemberFlag(std::string_view name) {
  for (const FlagRef& ref : MemberFlags()) {
    if (ref.flag->name == name) return ref;
  }
  return std::nullopt;
}

// Drops the two leading dashes: "--wait-until" becomes "wait-until". The view points into the
// flag's own name, and a name shorter than two characters would make substr throw.
std::string_view ServiceName(const MemberFlag& flag) { return flag.name.substr(2); }

// These are the forms whose command-line value is a path, while a service parameter of the same
// form carries the content.
bool ReadsFile(ValueForm form) {
  return form == ValueForm::kAppendFile || form == ValueForm::kCookieFile ||
         form == ValueForm::kJsonFile || form == ValueForm::kJsonListFile;
}

// True for the forms whose readers add to what the member holds; for the others a second value
// replaces the first. A new form that accumulates has to be listed here as well as read in
// ApplyValue.
bool Repeatable(ValueForm form) {
  switch (form) {
    case ValueForm::kHeader:
    case ValueForm::kAppend:
    case ValueForm::kAppendFile:
    case ValueForm::kList:
    case ValueForm::kCookie:
    case ValueForm::kCookieFile:
    case ValueForm::kBlockRule:
    case ValueForm::kJsonListFile:
      return true;
    default:
      return false;
  }
}

// Accepts underscores for dashes, so "wait_until" finds "--wait-until". The name as given is
// compared too, which lets a flag whose own name has an underscore match.
std::optional<FlagRef> FindServiceParameter(std::string_view name) {
  std::string dashed(name);
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  for (const FlagRef& ref : MemberFlags()) {
    if (ServiceName(*ref.flag) == name || ServiceName(*ref.flag) == dashed) return ref;
  }
  return std::nullopt;
}

// Gives messages the name the user knows: with dashes on the command line, without them for a
// service.
std::string Spelled(const MemberFlag& flag, FlagSource source) {
  return std::string(source == FlagSource::kService ? ServiceName(flag) : flag.name);
}

// Compares names, not pointers. The functions that record a flag ask this first, so `given` lists
// a repeated flag once, at its first place.
bool FlagUse::Given(std::string_view name) const {
  return std::any_of(given.begin(), given.end(),
                     [&](const MemberFlag* flag) { return flag->name == name; });
}

// Follows the order in which flags were first given. Two different flags with the same artifact
// yield it twice.
std::vector<std::string_view> FlagUse::Artifacts() const {
  std::vector<std::string_view> artifacts;
  for (const MemberFlag* flag : given) {
    if (!flag->artifact.empty()) artifacts.push_back(flag->artifact);
  }
  return artifacts;
}

// kStepsMember is the member of the steps a flag's `step` adds to.
constexpr std::string_view kStepsMember = "steps";

// ApplyAsStep adds what `ref`'s flag with `value` says as one more step, "action:key" of its
// `step`: the value read by the flag's form, as its member would hold it.
absl::Status ApplyAsStep(const FlagRef& ref, std::string_view spelled, const std::string& value,
                         RenderRequest& request, FlagUse& use) {
  // The value is read into an empty request, so it gets the parsing and checks of its form while
  // the real request's member keeps what it was given before the steps.
  RenderRequest scratch;
  FlagUse unused;
  // Only the value matters here, so what the reader notes in `unused` is dropped.
  RETURN_IF_ERROR(ApplyValue(ref, spelled, value, FlagSource::kCommandLine, scratch, unused));
  const std::string name(ref.member->name);
  const Json encoded = render_protocol::EncodeRender(scratch);
  // The member at its default: nothing to wait for ("--wait-until load" after the load).
  if (!encoded.contains(name)) return absl::OkStatus();
  Json read = encoded[name];
  // A list member encodes as an array, but a step takes a single value, so the element just added
  // is unwrapped.
  if (read.is_array() && !read.empty()) read = read.back();
  // A `step` of "act:arg" gives {"action": "act", "timeout_ms": ..., "arg": value}. With no key
  // after the colon, or no colon, the step has just its action and time-out.
  const std::vector<std::string> parts = absl::StrSplit(A(ref.flag->step), ':');
  // A step takes as long as the render allows; the render's own time-out bounds it.
  Json step = {{"action", parts[0]}, {"timeout_ms", render_protocol::kLargestTimeoutMs}};
  if (parts.size() > 1 && !parts[1].empty()) step[parts[1]] = read;
  if (!request.steps.is_array()) request.steps = Json::array();
  request.steps.push_back(step);
  const RenderMember* steps = render_protocol::FindMember(kStepsMember);
  // Checked with the new step in place, so rules about the list as a whole apply as well as those
  // about one step.
  if (steps != nullptr && !render_protocol::MemberMust(*steps, request).empty()) {
    return Refuse(ref, spelled, value);
  }
  if (!use.Given(ref.flag->name)) use.given.push_back(ref.flag);
  return absl::OkStatus();
}

// Applies one flag. Call it in the order the flags were given, since the steps change how later
// ones are read, and pass the same `request` and `use` each time. Members are checked after they
// are written, so after an error the request may hold the refused value and should not be used.
absl::Status ApplyMemberFlag(const FlagRef& ref, std::string_view spelled,
                             const std::optional<std::string>& value, FlagSource source,
                             RenderRequest& request, FlagUse& use) {
  const MemberFlag& flag = *ref.flag;
  // After the steps, a wait or a script on the command line is one more step, in its place.
  if (source == FlagSource::kCommandLine && use.steps_given && !flag.step.empty()) {
    return ApplyAsStep(ref, spelled, value.value_or(""), request, use);
  }
  if (flag.form == ValueForm::kSwitch && value.has_value()) {
    // Only a service parameter gives a switch a value.
    if (*value == "false" || *value == "0") return absl::OkStatus();
    // False or 0 has already returned above, without a trace in `use`: it counts as not given, and
    // does not undo an earlier true. An empty value counts as true, like a bare switch.
    if (*value != "true" && *value != "1" && !value->empty()) {
      return Usage(absl::StrCat(A(spelled), " wants true or false, not '", *value, "'"));
    }
  }
  // An absent value becomes an empty one, which ApplyValue refuses for every form except a switch.
  RETURN_IF_ERROR(ApplyValue(ref, spelled, value.value_or(""), source, request, use));
  if (flag.form == ValueForm::kSwitch) SetValue(ref, request, true);
  // Looks at the member as a whole, so for a list this covers the earlier entries together with
  // the new one.
  if (std::string must = render_protocol::MemberMust(*ref.member, request); !must.empty()) {
    return Refuse(ref, spelled, value.value_or(""));
  }
  if (flag.asks_for_picture) request.include_image = true;
  // A flag may turn on a second member as well; FindMember gives null when there is none to turn
  // on.
  if (const RenderMember* also = render_protocol::FindMember(flag.also); also != nullptr) {
    SetNumber(*also, request, 1);
  }
  // Set only after the steps were accepted, so it affects the flags that follow and not the ones
  // before.
  if (ref.member->name == kStepsMember) use.steps_given = true;
  if ((flag.form == ValueForm::kAppend || flag.form == ValueForm::kAppendFile) &&
      ListField(*ref.member, request) != nullptr) {
    // One entry per text added by these two forms, in the order of the list, so an element can be
    // traced back to its flag. A text member joins its pieces and has no elements to trace.
    use.appended[std::string(ref.member->name)].push_back(&flag);
  }
  // Tells FinishMemberFlags that a number of screens was asked for; otherwise a picture defaults
  // to the full page.
  if (ref.member->name == "image_screen_heights") use.screens_limited = true;
  if (!use.Given(flag.name)) use.given.push_back(&flag);
  return absl::OkStatus();
}

// Run once, after the last flag: it fills in what depends on several members and then makes the
// checks that need them all. The defaults come first, because the checks must see the request as
// it will be sent.
absl::Status FinishMemberFlags(const FlagUse& use, FlagSource source, RenderRequest& request) {
  if (request.include_image && !use.screens_limited) request.full_page = true;
  // Screens of the picture are screens of the whole page, its fixed and sticky elements drawn
  // once; a helper without max_screens takes them as the first protocol's screens. A region or an
  // element is no screens, and the whole page has none; nor does a render without a picture, so
  // that a request sent again with the first protocol's screens spelled out is the same request.
  if (request.full_page) {
    // A full page wins even when a number of screens was given too.
    request.max_screens = 0;
  } else if (request.include_image && use.screens_limited && request.max_screens == 0 &&
             request.clip.is_null() && request.element.empty()) {
    // With image_screen_heights at 3 and max_screens still 0, max_screens becomes 3. A max_screens
    // that was set stays as it is.
    request.max_screens = request.image_screen_heights;
  }
  // A member whose value is right alone but not beside another's (a transparent JPEG).
  for (const MemberFlag* flag : use.given) {
    const std::optional<FlagRef> ref = FindMemberFlag(flag->name);
    // `given` holds flags without their members, so each is looked up again. A member without a
    // check of its own has no such rule to break.
    if (!ref.has_value() || ref->member->check == nullptr) continue;
    const std::string must = render_protocol::MemberMust(*ref->member, request);
    if (!must.empty()) {
      return Usage(absl::StrCat(Spelled(*flag, source), " cannot be given here: ",
                                std::string(ref->member->name), " must be ", must));
    }
  }
  // A member set by a flag that is a setting of another flag's member, which is at its default:
  // the setting would change nothing. Named by every flag of the member, in the table's order.
  const RenderRequest defaults;
  // Comparing encodings handles members of every type alike. A member missing from the encoding is
  // at its default.
  const Json given = render_protocol::EncodeRender(request);
  const Json plain = render_protocol::EncodeRender(defaults);
  for (const RenderMember& member : render_protocol::kRenderMembers) {
    const std::vector<const MemberFlag*> flags = render_protocol::FlagsOf(member);
    // The first flag of a member speaks for all of them, so `needs` has to stand on that row to
    // take effect.
    if (flags.empty() || flags.front()->needs.empty()) continue;
    const std::string name(member.name);
    // A member left at its default, or explicitly set to it, asks for nothing and raises no
    // complaint.
    if (!given.contains(name) || (plain.contains(name) && given[name] == plain[name])) continue;
    const std::optional<FlagRef> needed = FindMemberFlag(flags.front()->needs);
    if (!needed.has_value()) continue;
    const std::string needed_name(needed->member->name);
    // The needed member is present and differs from its default, so the setting has something to
    // act on.
    if (given.contains(needed_name) &&
        !(plain.contains(needed_name) && given[needed_name] == plain[needed_name])) {
      continue;
    }
    std::vector<std::string> names;
    for (const MemberFlag* flag : flags) names.push_back(Spelled(*flag, source));
    // The last name is split off for the "and", which makes an empty `names` the sign of a single
    // flag: "a is a setting of x", but "a, b and c are settings of x".
    const std::string last = names.back();
    names.pop_back();
    return Usage(absl::StrCat(absl::StrJoin(names, ", "), names.empty() ? "" : " and ", last,
                              names.empty() ? " is a setting of " : " are settings of ",
                              Spelled(*needed->flag, source), ", which is not given"));
  }
  return absl::OkStatus();
}

// The phrase has to read well after "wants", as Refuse uses it, so it has no capital or full stop
// of its own.
std::string ValueWanted(const FlagRef& ref) {
  const MemberFlag& flag = *ref.flag;
  const Bounds bounds = render_protocol::BoundsOf(*ref.member, flag);
  // An upper bound at or above the largest time-out is treated as no bound, so that figure is not
  // shown and the phrase falls back to "of at least".
  const bool bounded_above = bounds.max != std::numeric_limits<double>::infinity() &&
                             bounds.max < static_cast<double>(render_protocol::kLargestTimeoutMs);
  // `scale` converts the bounds to the unit the user types: 1000 to 60000 milliseconds with a
  // scale of 1000 read " from 1 to 60". Without a limit on either side the phrase is empty.
  auto range = [&](double scale) {
    if (bounded_above) {
      return absl::StrCat(" from ", FormatNumber(bounds.min / scale), " to ",
                          FormatNumber(bounds.max / scale));
    }
    if (bounds.min != -std::numeric_limits<double>::infinity()) {
      return absl::StrCat(" of at least ", FormatNumber(bounds.min / scale));
    }
    return std::string();
  };
  switch (flag.form) {
    case ValueForm::kSwitch:
      return "";
    case ValueForm::kInteger:
      return absl::StrCat("a whole number", range(1));
    case ValueForm::kNumber:
      return absl::StrCat("a number", range(1));
    case ValueForm::kSeconds:
      // The wording depends on what follows: "seconds from 1 to 60", but "a number of seconds of
      // at least 1".
      return bounded_above ? absl::StrCat("seconds", range(1000))
                           : absl::StrCat("a number of seconds", range(1000));
    case ValueForm::kChoice:
      return render_protocol::DescribeChoices(render_protocol::ChoicesOf(*ref.member, flag),
                                              /*quoted=*/false);
    case ValueForm::kSize: {
      const Bounds& second = render_protocol::FindMember(flag.sets)->bounds;
      // One range is printed only if it is true of both dimensions; otherwise the shape alone is
      // given.
      if (second.min == bounds.min && second.max == bounds.max) {
        return absl::StrCat("WIDTHxHEIGHT, each", range(1));
      }
      return "WIDTHxHEIGHT";
    }
    default:
      return std::string(flag.what);
  }
}

// Reads defaults from a freshly built RenderRequest or from DefaultOf, so the text shown follows
// the values in force. Empty means there is no default to show.
std::string DefaultText(const FlagRef& ref) {
  const MemberFlag& flag = *ref.flag;
  const RenderMember& member = *ref.member;
  const RenderRequest defaults;
  switch (flag.form) {
    case ValueForm::kInteger:
    case ValueForm::kNumber:
      return FormatNumber(render_protocol::NumberOf(member, defaults));
    case ValueForm::kSeconds:
      // Kept in milliseconds, shown in the seconds the flag takes: 30000 gives "30".
      return FormatNumber(render_protocol::NumberOf(member, defaults) / 1000);
    case ValueForm::kSize:
      return absl::StrCat(FormatNumber(render_protocol::NumberOf(member, defaults)), "x",
                          FormatNumber(render_protocol::NumberOf(
                              *render_protocol::FindMember(flag.sets), defaults)));
    case ValueForm::kChoice:
      // The first choice of a setting of an object member is its reader's default.
      if (!flag.key.empty()) return std::string(flag.choices.front());
      return render_protocol::DefaultOf(member).get<std::string>();
    case ValueForm::kText: {
      const Json value = render_protocol::DefaultOf(member);
      // A text member may have a default that is not a string, and get<std::string> would throw on
      // it.
      return value.is_string() ? value.get<std::string>() : "";
    }
    default:
      return "";
  }
}

// Reads to the end of the file, or of standard input when the path is "-". Bytes are kept as they
// are, including NULs and a final newline. `option` serves only to name the flag in an error.
absl::StatusOr<std::string> ReadWholeFile(std::string_view option, const std::string& path) {
  const bool from_stdin = path == "-";
  int fd = from_stdin ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Usage(absl::StrCat("cannot read ", A(option), " ", path, ": ", strerror(errno)));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    // A signal can interrupt a read before any data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno and make the message report the wrong cause.
      int error = errno;
      if (!from_stdin) close(fd);
      return Usage(absl::StrCat("cannot read ", A(option), " ", path, ": ", strerror(error)));
    }
    // Only zero means the end. A pipe may return less than the buffer holds, so a short read just
    // goes round again.
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Standard input belongs to the process, so only a descriptor opened here is closed.
  if (!from_stdin) close(fd);
  return text;
}

}  // namespace k27::tools::web_render
