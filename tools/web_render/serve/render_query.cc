/*
 * Turns a JSON body or a query string into a ServiceRequest: the render request, the artifacts to
 * answer with, and the names the client used. RequestFromBody and RequestFromQuery, the latter on
 * pairs such as ParseQueryString yields, pass their parameters to Take, which files each in a
 * Reading as a protocol member or as a flag's text. Decode then decodes the members as one
 * message, applies the flags over it, lets Ask switch on what each artifact needs, and checks the
 * service's limits. Refusals are invalid-argument statuses whose advice to the client travels
 * apart from the message, as a payload that HintOf reads back.
 */
#include "tools/web_render/serve/render_query.h"

#include <httplib.h>

#include <algorithm>
#include <set>

#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "k27/json_codec.h"
#include "k27/status_macros.h"
#include "sdk/http/render/messages.h"
#include "tools/web_render/member_flags.h"

namespace k27::tools::web_render {
namespace {

using render_protocol::JsonTypes;
using render_protocol::RenderMember;
using render_protocol::ValueForm;

// The order of the rows matters: Decode lists the artifacts of an answer in it, and FormatOf falls
// back to the first row. An empty extension marks an artifact that ArtifactForExtension never
// returns.
constexpr ArtifactFormat kFormats[] = {
    {Artifact::kHtml, "html", "html", "text/html; charset=utf-8", false},
    {Artifact::kText, "text", "txt", "text/plain; charset=utf-8", false},
    {Artifact::kPng, "png", "png", "image/png", true},
    {Artifact::kJpeg, "jpeg", "jpeg", "image/jpeg", true},
    {Artifact::kWebp, "webp", "webp", "image/webp", true},
    {Artifact::kPdf, "pdf", "pdf", "application/pdf", true},
    {Artifact::kNetwork, "network", "", "application/json", false},
    {Artifact::kHar, "har", "har", "application/json", false},
    {Artifact::kConsole, "console", "", "application/json", false},
    {Artifact::kCookies, "cookies", "", "application/json", false},
    {Artifact::kScriptResults, "script_results", "", "application/json", false},
    {Artifact::kStorageState, "storage_state", "", "application/json", false},
    {Artifact::kJson, "json", "json", "application/json", false},
};

// The words every refusal of a parameter ends with: where the client finds what it may send.
constexpr absl::string_view kParametersHint =
    "the parameters are web-render's flags without their dashes (settle, viewport, wait-for, …) "
    "with the same values, or the protocol's member names; GET /openapi.json lists them all";

// Bridges the standard and the Abseil view types without copying; the result points at the same
// characters and lives no longer than they do.
absl::string_view A(std::string_view text) { return {text.data(), text.size()}; }

absl::Status Invalid(absl::string_view what, absl::string_view hint = kParametersHint) {
  return WithHint(absl::InvalidArgumentError(absl::StrCat("invalid render request: ", what)), hint);
}

// Tells whether a member can hold an object or a list. Take needs this for a name shared by a
// member and a flag, where the shape of the value decides between them.
bool Structured(JsonTypes accepts) {
  return accepts == JsonTypes::kObject || accepts == JsonTypes::kArray ||
         accepts == JsonTypes::kStringArray || accepts == JsonTypes::kAny;
}

// QueryValue converts one query parameter by the JSON type `member` takes. Text that is not of
// that type stays a string, so that the table's decoder refuses it in its own words.
Json QueryValue(const RenderMember& member, const std::string& text) {
  // Integers are tried before floating point so that large ones stay exact: 9223372036854775808 is
  // one too big for int64_t but fits uint64_t, while 1.5 fails both and becomes a double.
  auto as_number = [&]() -> Json {
    int64_t integer;
    if (absl::SimpleAtoi(text, &integer)) return integer;
    uint64_t large;
    if (absl::SimpleAtoi(text, &large)) return large;
    double real;
    if (absl::SimpleAtod(text, &real)) return real;
    return text;
  };
  auto as_boolean = [&]() -> Json {
    if (text == "1" || text == "true") return true;
    if (text == "0" || text == "false") return false;
    return text;
  };
  switch (member.accepts) {
    case JsonTypes::kNumber:
      return as_number();
    case JsonTypes::kBoolean:
      return as_boolean();
    case JsonTypes::kNumberOrBoolean:
      // Only the two words count as booleans here, so "1" becomes the number 1, whereas a purely
      // boolean member turns "1" into true.
      if (text == "true" || text == "false") return as_boolean();
      return as_number();
    // Structured members come as JSON text (`clip={"x":0,...}`, `scripts=["a()"]`).
    case JsonTypes::kAny:
    case JsonTypes::kStringArray:
    case JsonTypes::kObject:
    case JsonTypes::kArray: {
      // Text that does not parse as JSON goes on as a plain string, and the decoder then accepts
      // or refuses it.
      absl::StatusOr<Json> parsed = ParseJson(text, "a query parameter");
      return parsed.ok() ? *parsed : Json(text);
    }
    case JsonTypes::kHttpUrl:
    case JsonTypes::kString:
      return text;
  }
  return text;
}

// FlagValue is one value given to a flag's parameter.
struct FlagValue {
  FlagRef ref;
  // The parameter's name as the client wrote it, kept so that refusals speak of the client's own
  // word.
  std::string spelled;
  std::string text;
};

// Reading gathers the parameters of one request before any is applied.
struct Reading {
  // aliases are the parameters given by a member's name, as the protocol's JSON.
  Json aliases = Json::object();
  // One entry per value in the order given, so a list of three makes three entries. Decode applies
  // them in this order.
  std::vector<FlagValue> flags;
  // Maps a member's name to the parameter that set it, or to "artifacts" when Ask chose the
  // picture format. Decode also uses it to learn whether a flag has set a member.
  std::map<std::string, std::string> spelling;
  // The flags seen that may be given only once, under the flag's own name and not the request's
  // spelling.
  std::set<std::string> single;
};

// TextOf is the text a JSON value of a body stands for as a flag's value, or nullopt.
std::optional<std::string> TextOf(const Json& value) {
  // A number is written as JSON writes it, so 2.5 becomes "2.5". Null, objects and arrays have no
  // text and give nullopt, which Take turns into a refusal.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

// Files one parameter without applying it, so that Decode can compare all of them first. With
// from_query the value must be a JSON string, since it is read as one without a test.
absl::Status Take(const std::string& name, const Json& value, bool from_query, Reading& reading) {
  const RenderMember* member = render_protocol::FindUserMember(name);
  std::optional<FlagRef> flag = FindServiceParameter(name);
  // A member's own name is the member's, even where a flag's name is spelt like it with '-'.
  if (member != nullptr && flag.has_value() && ServiceName(*flag->flag) != name) flag.reset();
  // A name that is both a member and a flag (`clip`, `block`, `cookies`) is the member's when
  // its value is of the member's structured type, and the flag's otherwise.
  bool as_member = member != nullptr && !flag.has_value();
  // In a query, `clip` is the member's when its text starts with a brace or a bracket and the
  // flag's otherwise. In a body, an object, an empty array or an array whose first element is an
  // object or array is the member's, while an array of strings is the flag's. Emptiness is tested
  // before the first element is read.
  if (member != nullptr && flag.has_value() && Structured(member->accepts)) {
    // A list of the flag's texts is the flag's; a list of objects the member's.
    as_member = from_query ? (absl::StartsWith(value.get<std::string>(), "{") ||
                              absl::StartsWith(value.get<std::string>(), "["))
                           : (value.is_object() ||
                              (value.is_array() &&
                               (value.empty() || value[0].is_object() || value[0].is_array())));
  }
  if (as_member) {
    if (reading.aliases.contains(name))
      return Invalid(absl::StrCat(name, " is given more than once"));
    // Values of a body already have their JSON type; only query text needs converting to the type
    // the member takes.
    reading.aliases[name] = from_query ? QueryValue(*member, value.get<std::string>()) : value;
    reading.spelling[name] = name;
    return absl::OkStatus();
  }
  // RequestFromQuery searches the message for the words "unknown parameter" to choose its hint, so
  // the two must change together.
  if (!flag.has_value()) return Invalid(absl::StrCat("unknown parameter ", name));
  const bool repeatable = Repeatable(flag->flag->form);
  // insert reports false when the flag is already in the set, so this one call both records the
  // flag and detects the repeat.
  if (!repeatable && !reading.single.insert(std::string(flag->flag->name)).second) {
    return Invalid(absl::StrCat(name, " is given more than once"));
  }
  std::vector<std::string> texts;
  // Only a repeatable flag may take a list, and an empty list files no value. An array for any
  // other flag reaches TextOf below, has no text and is refused. In a query, a list is made by
  // repeating the name.
  if (!from_query && value.is_array() && repeatable) {
    for (const Json& element : value) {
      std::optional<std::string> text = TextOf(element);
      if (!text.has_value()) {
        return Invalid(absl::StrCat(name, " wants ", ValueWanted(*flag), " or a list of them"));
      }
      texts.push_back(*std::move(text));
    }
  } else {
    std::optional<std::string> text = from_query ? value.get<std::string>() : TextOf(value);
    if (!text.has_value()) return Invalid(absl::StrCat(name, " wants ", ValueWanted(*flag)));
    texts.push_back(*std::move(text));
  }
  for (std::string& text : texts) reading.flags.push_back({*flag, name, std::move(text)});
  reading.spelling[std::string(flag->member->name)] = name;
  // A size flag is filed under a second name as well, so that a lookup by either finds what the
  // client wrote.
  if (flag->flag->form == ValueForm::kSize) reading.spelling[std::string(flag->flag->sets)] = name;
  return absl::OkStatus();
}

// Ask sets the members that make the helper produce `artifact`. The picture comes with
// include_image, in the one format the request names; the PDF with pdf; the logs with theirs.
absl::Status Ask(Artifact artifact, render_client::RenderRequest& request,
                 std::map<std::string, std::string>& spelling) {
  switch (artifact) {
    case Artifact::kPng:
    case Artifact::kJpeg:
    case Artifact::kWebp: {
      const std::string format(FormatOf(artifact).name);
      // A format counts as a conflict only if the client or an earlier artifact named it; the
      // request's default gives way. With artifacts png and jpeg, png sets the format and files it
      // under "artifacts", then jpeg differs and is refused. Had an image_format of webp been
      // given, png would be refused with that parameter's name in the message.
      if (auto named = spelling.find("image_format");
          named != spelling.end() && request.image_format != format) {
        if (named->second == "artifacts") {
          return Invalid(absl::StrCat("a ", format, " picture was asked for, and a ",
                                      request.image_format, " one; a render makes one picture"),
                         "ask for one picture");
        }
        return Invalid(absl::StrCat("a ", format, " picture was asked for, but ", named->second,
                                    " is \"", request.image_format, "\""),
                       "ask for the picture of the format the request names");
      }
      request.include_image = true;
      request.image_format = format;
      // emplace leaves an existing entry alone, so a format the client named keeps the client's
      // name in later messages.
      spelling.emplace("image_format", "artifacts");
      return absl::OkStatus();
    }
    case Artifact::kPdf:
      request.pdf = true;
      return absl::OkStatus();
    // The network list and the HAR both need the network capture, so asking for either switches on
    // the same member.
    case Artifact::kNetwork:
    case Artifact::kHar:
      request.capture_network = true;
      return absl::OkStatus();
    case Artifact::kConsole:
      request.capture_console = true;
      return absl::OkStatus();
    case Artifact::kCookies:
      request.return_cookies = true;
      return absl::OkStatus();
    case Artifact::kScriptResults:
      request.return_script_results = true;
      return absl::OkStatus();
    case Artifact::kStorageState:
      request.return_storage_state = true;
      return absl::OkStatus();
    // These need no member switched on.
    case Artifact::kHtml:
    case Artifact::kText:
    case Artifact::kJson:
      return absl::OkStatus();
  }
  return absl::OkStatus();
}

// The PDF's row is binary too, so `format` must be the name of a picture. Decode dereferences the
// result, so each picture format a request can carry needs a row in kFormats.
std::optional<Artifact> PictureOf(const std::string& format) {
  for (const ArtifactFormat& candidate : kFormats) {
    if (candidate.binary && candidate.name == format) return candidate.artifact;
  }
  return std::nullopt;
}

// Looks only at what the client gave under the member's own name. The request itself cannot tell:
// Ask sets capture_network for a HAR as well, and reading it there would add a network list nobody
// asked for.
bool AliasIsTrue(const Reading& reading, const char* name) {
  auto it = reading.aliases.find(name);
  return it != reading.aliases.end() && it->is_boolean() && it->get<bool>();
}

// The order of steps carries the meaning: members, then flags over them, then what the artifacts
// need, then FinishMemberFlags, and the limits last, on the final values. For a GET, `asked` holds
// at most one artifact and is empty for JSON.
absl::StatusOr<ServiceRequest> Decode(Reading reading, std::vector<Artifact> asked, bool post,
                                      const RequestLimits& limits) {
  // A member set twice, by a flag and by its member's name, would leave which one wins to the
  // order of the parameters.
  for (const FlagValue& value : reading.flags) {
    const std::string member(value.ref.member->name);
    if (reading.aliases.contains(member)) {
      return Invalid(
          absl::StrCat(value.spelled, " and ", member, " set the same member; give one of them"));
    }
  }
  // A copy, because the defaults and the type are added to it while the aliases must go on holding
  // only what the client sent; AliasIsTrue reads them later.
  Json command = reading.aliases;
  // A timeout may come by member name or through a flag, and the spelling map covers the flag. The
  // default goes in before decoding, so it counts only when neither was given.
  const bool timeout_given =
      command.contains("timeout_ms") || reading.spelling.contains("timeout_ms");
  if (!timeout_given) command["timeout_ms"] = limits.default_timeout_ms;
  const bool memory_given =
      command.contains("max_memory_mb") || reading.spelling.contains("max_memory_mb");
  if (!memory_given) command["max_memory_mb"] = limits.default_max_memory_mb;
  command["type"] = std::string(render_protocol::kRenderType);
  ServiceRequest out;
  absl::StatusOr<render_client::RenderRequest> decoded = render_protocol::DecodeRender(command);
  if (!decoded.ok()) return WithHint(decoded.status(), kParametersHint);
  out.request = *std::move(decoded);
  FlagUse use;
  // `use` gathers facts while the flags are applied and is then handed to FinishMemberFlags; this
  // one comes from a member, so no flag would record it.
  use.screens_limited = command.contains("image_screen_heights");
  for (const FlagValue& value : reading.flags) {
    absl::Status applied = ApplyMemberFlag(value.ref, value.spelled, value.text,
                                           FlagSource::kService, out.request, use);
    if (!applied.ok()) {
      return Invalid(applied.message(),
                     absl::StrCat("change ", value.spelled, "; GET /openapi.json gives its form"));
    }
  }
  // The move comes before the calls to Ask because they read and extend the spelling in its final
  // place. Only this field is moved out; the aliases are still needed below.
  out.spelling = std::move(reading.spelling);
  for (Artifact artifact : asked) RETURN_IF_ERROR(Ask(artifact, out.request, out.spelling));
  if (absl::Status finished = FinishMemberFlags(use, FlagSource::kService, out.request);
      !finished.ok()) {
    return Invalid(finished.message());
  }
  // The service's default is also its ceiling, so a request may shorten the timeout but not extend
  // it.
  if (out.request.timeout_ms > limits.default_timeout_ms || out.request.timeout_ms < 1) {
    auto named = out.spelling.find("timeout_ms");
    // A client that used a flag thinks in seconds, so the range is given in them: a limit of 30000
    // reads "from 0.001 to 30". One that used the member's name gets milliseconds.
    if (named != out.spelling.end() && named->second != "timeout_ms") {
      return Invalid(absl::StrCat(named->second, " wants seconds from 0.001 to ",
                                  render_protocol::FormatNumber(
                                      static_cast<double>(limits.default_timeout_ms) / 1000),
                                  " on this service"),
                     "the service's --timeout is the most a render may take");
    }
    return Invalid(absl::StrCat("timeout_ms must be from 1 to ", limits.default_timeout_ms),
                   "the service's --timeout is the most a render may take");
  }
  // As with the timeout, the default is the most a request may ask for.
  if (out.request.max_memory_mb > limits.default_max_memory_mb) {
    return Invalid(
        absl::StrCat("max_memory_mb must be from ", render_protocol::kSmallestMaxMemoryMb, " to ",
                     limits.default_max_memory_mb, " on this service"),
        "the service's --max-memory is the most a render may hold");
  }
  // What the answer holds: what was asked for, and, for a POST, what the parameters ask for. A GET
  // answers with one artifact: a picture or a PDF its parameters ask for besides would be made
  // for nothing.
  if (!post) {
    // An empty list means the JSON answer, which holds neither a picture nor a PDF; a GET for it
    // with a parameter that asks for either is refused below.
    const Artifact served = asked.empty() ? Artifact::kJson : asked.front();
    const bool picture =
        served == Artifact::kPng || served == Artifact::kJpeg || served == Artifact::kWebp;
    if (out.request.include_image && !picture) {
      return Invalid("the parameters ask for a picture that the answer would not hold",
                     "ask GET /render.png (or .jpeg, .webp), or POST /render for several "
                     "artifacts");
    }
    if (out.request.pdf && served != Artifact::kPdf) {
      return Invalid("the parameters ask for a PDF that the answer would not hold",
                     "ask GET /render.pdf, or POST /render for several artifacts");
    }
  }
  // A set, so an artifact that is both named and implied by a parameter is answered once.
  std::set<Artifact> wanted(asked.begin(), asked.end());
  if (post) {
    for (std::string_view named : use.Artifacts()) {
      for (const ArtifactFormat& format : kFormats) {
        if (format.name == A(named)) wanted.insert(format.artifact);
      }
    }
    if (out.request.include_image) wanted.insert(*PictureOf(out.request.image_format));
    if (out.request.pdf) wanted.insert(Artifact::kPdf);
    if (out.request.return_cookies) wanted.insert(Artifact::kCookies);
    if (out.request.return_script_results) wanted.insert(Artifact::kScriptResults);
    if (out.request.return_storage_state) wanted.insert(Artifact::kStorageState);
    // The capture members are read from the aliases and not from the request, where Ask may have
    // set them for another artifact.
    if (AliasIsTrue(reading, "capture_network")) wanted.insert(Artifact::kNetwork);
    if (AliasIsTrue(reading, "capture_console")) wanted.insert(Artifact::kConsole);
  }
  // Walking the table gives the answer a fixed order whatever the order of the request. JSON is
  // left out even if a body names it.
  for (const ArtifactFormat& format : kFormats) {
    if (format.artifact != Artifact::kJson && wanted.contains(format.artifact)) {
      out.artifacts.push_back(format.artifact);
    }
  }
  return out;
}

}  // namespace

// An empty hint leaves the status as it is; any other replaces the hint already attached, which
// RequestFromQuery relies on to swap the general advice for advice about URLs.
absl::Status WithHint(absl::Status status, absl::string_view hint) {
  if (!hint.empty()) status.SetPayload(kHintPayload, absl::Cord(hint));
  return status;
}

std::string HintOf(const absl::Status& status) {
  absl::optional<absl::Cord> hint = status.GetPayload(kHintPayload);
  return hint.has_value() ? std::string(*hint) : "";
}

std::span<const ArtifactFormat> ArtifactFormats() { return kFormats; }

const ArtifactFormat& FormatOf(Artifact artifact) {
  for (const ArtifactFormat& format : kFormats) {
    if (format.artifact == artifact) return format;
  }
  return kFormats[0];
}

std::optional<Artifact> ArtifactForExtension(absl::string_view extension) {
  for (const ArtifactFormat& format : kFormats) {
    // Without the test for empty, an empty extension would match the network row, the first that
    // has none. Extensions are compared without a dot.
    if (!format.extension.empty() && format.extension == extension) return format.artifact;
  }
  return std::nullopt;
}

absl::StatusOr<ServiceRequest> RequestFromBody(absl::string_view body,
                                               const RequestLimits& limits) {
  absl::StatusOr<Json> parsed =
      ParseJson(std::string_view(body.data(), body.size()), "the request body");
  if (!parsed.ok()) return Invalid(parsed.status().message(), "send a JSON object");
  if (!parsed->is_object()) return Invalid("the body must be a JSON object", "send a JSON object");
  Reading reading;
  std::vector<Artifact> artifacts;
  // Tells a missing list from an empty one: without the key the answer holds the HTML and the
  // text, while an empty array leaves only what the parameters ask for.
  bool named_artifacts = false;
  for (auto& [key, value] : parsed->items()) {
    if (key == "artifacts") {
      named_artifacts = true;
      std::string names;
      for (const ArtifactFormat& format : kFormats) {
        absl::StrAppend(&names, names.empty() ? "" : ", ", format.name);
      }
      if (!value.is_array()) {
        return Invalid("artifacts must be an array of names", absl::StrCat("name some of ", names));
      }
      for (const Json& name : value) {
        // Stays null for an element that is not a string as well as for an unknown name, so both
        // get the same refusal.
        const ArtifactFormat* found = nullptr;
        for (const ArtifactFormat& format : kFormats) {
          if (name.is_string() && format.name == name.get_ref<const std::string&>()) {
            found = &format;
          }
        }
        if (found == nullptr) {
          return Invalid(absl::StrCat("artifacts holds ", name.dump(), ", not one of ", names),
                         absl::StrCat("name some of ", names));
        }
        artifacts.push_back(found->artifact);
      }
      continue;
    }
    // Decode sets the message type itself, so a client may not choose it.
    if (key == "type") return Invalid("unknown member type");
    RETURN_IF_ERROR(Take(key, value, /*from_query=*/false, reading));
  }
  if (!named_artifacts) artifacts = {Artifact::kHtml, Artifact::kText};
  return Decode(std::move(reading), std::move(artifacts), /*post=*/true, limits);
}

std::vector<std::pair<std::string, std::string>> ParseQueryString(absl::string_view raw) {
  std::vector<std::pair<std::string, std::string>> params;
  bool after_url = false;
  for (absl::string_view piece : absl::StrSplit(raw, '&')) {
    // Only the first '=' divides name from value, so the value may hold more of them. A piece
    // without one is a name with an empty value.
    const size_t eq = piece.find('=');
    const std::string name = httplib::detail::decode_url(std::string(piece.substr(0, eq)),
                                                         /*convert_plus_to_space=*/true);
    const std::string value =
        eq == absl::string_view::npos
            ? ""
            : httplib::detail::decode_url(std::string(piece.substr(eq + 1)), true);
    const bool known = name == "url" || render_protocol::FindUserMember(name) != nullptr ||
                       FindServiceParameter(name).has_value();
    // after_url is true only while the last pair is the URL, so back() exists and is the right
    // one. This comes before the test for an empty piece so that a doubled '&' inside the URL's
    // query is kept.
    if (after_url && !known) {
      // The URL's own query went in raw: this piece is part of it.
      absl::StrAppend(&params.back().second, "&",
                      httplib::detail::decode_url(std::string(piece), false));
      continue;
    }
    if (piece.empty()) continue;
    params.emplace_back(name, value);
    after_url = name == "url";
  }
  return params;
}

absl::StatusOr<ServiceRequest> RequestFromQuery(
    const std::vector<std::pair<std::string, std::string>>& params, Artifact artifact,
    const RequestLimits& limits) {
  Reading reading;
  for (const auto& [name, text] : params) {
    // The URL goes straight to the members as text, with its own check for a repeat, and does not
    // pass through Take.
    if (name == "url") {
      if (reading.aliases.contains("url")) return Invalid("url is given more than once");
      reading.aliases["url"] = text;
      continue;
    }
    absl::Status taken = Take(name, text, /*from_query=*/true, reading);
    if (!taken.ok() && reading.aliases.contains("url") &&
        absl::StrContains(taken.message(), "unknown parameter")) {
      return WithHint(taken,
                      "a URL with a query of its own goes best percent-encoded "
                      "(url=http%3A%2F%2Fexample.com%2F%3Fa%3D1%26b%3D2); a raw '&' before a "
                      "name of a parameter ends the URL");
    }
    RETURN_IF_ERROR(taken);
  }
  std::vector<Artifact> artifacts;
  // JSON is passed on as an empty list, which Decode reads as the JSON answer.
  if (artifact != Artifact::kJson) artifacts.push_back(artifact);
  return Decode(std::move(reading), std::move(artifacts), /*post=*/false, limits);
}

}  // namespace k27::tools::web_render
