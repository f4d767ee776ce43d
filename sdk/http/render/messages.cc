/*
 * Turns render requests and the helper's replies into JSON messages and back. Requests are
 * table-driven: encoding and decoding walk kRenderMembers and reach each field of the request
 * through the row's member pointer, so Convert and Encode need an overload for every field type
 * the table names. Decoding goes through ReadMember, which checks the JSON type, stores the value,
 * then applies the row's own rule to the request filled so far. The other messages have
 * hand-written functions. Nothing here keeps mutable state between calls, and bad input comes back
 * as a status.
 */
#include "sdk/http/render/messages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "k27/status_macros.h"
#include "sdk/http/render/internal/message_members.h"
#include "sdk/http/render/pdf_options.h"
#include "sdk/http/render/protocol.h"

namespace k27::sdk::http::render_protocol {
namespace {

// The words complete "must be ..." in ReadMember's error. ReadMember answers for a bad kHttpUrl
// value with a message of its own, before it gets here.
std::string_view Describe(JsonTypes accepts) {
  switch (accepts) {
    case JsonTypes::kNumber:
      return "a number";
    case JsonTypes::kNumberOrBoolean:
      return "a number or a boolean";
    case JsonTypes::kBoolean:
      return "a boolean";
    case JsonTypes::kHttpUrl:
    case JsonTypes::kString:
      return "a string";
    case JsonTypes::kAny:
      return "anything";
    case JsonTypes::kStringArray:
      return "an array of strings";
    case JsonTypes::kObject:
      return "an object";
    case JsonTypes::kArray:
      return "an array";
  }
  // Reached only by a value that is none of the enumerators. Without a default case, a compiler
  // can warn when a new type is not handled.
  return "";
}

// Tests the JSON type alone, save for kHttpUrl, where the scheme counts too; ranges and shapes are
// judged after the conversion.
bool Takes(const Json& value, JsonTypes accepts) {
  switch (accepts) {
    case JsonTypes::kNumber:
      return value.is_number();
    case JsonTypes::kNumberOrBoolean:
      return value.is_number() || value.is_boolean();
    case JsonTypes::kBoolean:
      return value.is_boolean();
    case JsonTypes::kString:
      return value.is_string();
    case JsonTypes::kHttpUrl: {
      if (!value.is_string()) return false;
      const std::string scheme = UrlScheme(value.get_ref<const std::string&>());
      return scheme == "http" || scheme == "https";
    }
    case JsonTypes::kAny:
      return true;
    case JsonTypes::kStringArray:
      // An empty array passes, since all_of is true of no elements.
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); });
    case JsonTypes::kObject:
      return value.is_object();
    case JsonTypes::kArray:
      return value.is_array();
  }
  return false;
}

// ToInteger converts a JSON number (or boolean) to T. Integers wrap to the width of T as the JSON
// library's typed access does. A floating-point number is truncated toward zero; one outside the
// range of T saturates, where a plain conversion would be undefined.
template <typename T>
T ToInteger(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? T{1} : T{0};
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    // For uint32_t, -1.5 goes through int32_t as -1 and casts to 4294967295, just as the integer
    // -1 wraps. The signed type skips this branch, so the recursion is one level deep.
    if constexpr (std::is_unsigned_v<T>) {
      // A negative value goes through the signed type, so that -1.5 gives what -1 gives.
      if (truncated < 0) return static_cast<T>(ToInteger<std::make_signed_t<T>>(value));
    }
    // The negated comparison also catches NaN, for which >= is false; NaN gives T's minimum.
    if (!(truncated >= static_cast<double>(std::numeric_limits<T>::min()))) {
      return std::numeric_limits<T>::min();
    }
    // 2^63 and 2^64 are exact doubles; anything at or above the bound does not fit.
    if (truncated >= std::ldexp(1.0, std::numeric_limits<T>::digits)) {
      // digits leaves out the sign bit: it is 31 for int32_t, so the bound is 2^31 and
      // 2147483648.0 gives 2147483647.
      return std::numeric_limits<T>::max();
    }
    return static_cast<T>(truncated);
  }
  // Read as uint64_t, a value above the int64_t maximum keeps all its bits until the cast narrows
  // it. For int32_t, 4294967297 wraps to 1.
  if (value.is_number_unsigned()) return static_cast<T>(value.get<uint64_t>());
  return static_cast<T>(value.get<int64_t>());
}

// Convert stores `value`, already of a type the member takes, into `out`.
void Convert(const Json& value, std::string* out) { *out = value.get<std::string>(); }
void Convert(const Json& value, bool* out) { *out = value.get<bool>(); }
// Entries that ReadHeaderFields cannot use are dropped here without an error.
void Convert(const Json& value, HeaderFields* out) { *out = ReadHeaderFields(value); }
void Convert(const Json& value, double* out) { *out = value.get<double>(); }
void Convert(const Json& value, std::vector<std::string>* out) {
  *out = value.get<std::vector<std::string>>();
}
void Convert(const Json& value, Json* out) { *out = value; }
// bool is integral too, but its non-template overload above wins an equal match, so booleans do
// not come here.
template <typename T>
requires std::is_integral_v<T>
void Convert(const Json& value, T* out) { *out = ToInteger<T>(value); }

// The Encode overloads mirror Convert; EncodeRender picks one by the type of the field.
Json Encode(const std::string& value) { return value; }
Json Encode(bool value) { return value; }
Json Encode(double value) { return value; }
Json Encode(const std::vector<std::string>& values) { return values; }
Json Encode(const Json& value) { return value; }
Json Encode(const HeaderFields& fields) {
  // Starting from an explicit array makes an empty list encode as [] and not as null, which
  // DecodeResponse would refuse. Pairs, unlike the keys of an object, keep order and repeated
  // names.
  Json array = Json::array();
  for (const auto& [name, value] : fields) array.push_back(Json::array({name, value}));
  return array;
}
template <typename T>
requires std::is_integral_v<T> Json Encode(T value) { return value; }

// Moves one row's member from `command` into its field of `out`. An absent member leaves the
// default in place, except the URL, which is required. After an error `out` may already hold the
// refused value, so the callers return the status and drop the request.
absl::Status ReadMember(const Json& command, const RenderMember& member, RenderRequest* out) {
  auto it = command.find(member.name);
  if (member.accepts == JsonTypes::kHttpUrl &&
      (it == command.end() || !Takes(*it, member.accepts))) {
    return absl::InvalidArgumentError("web-render requires an HTTP(S) URL");
  }
  if (it == command.end()) return absl::OkStatus();
  if (!Takes(*it, member.accepts)) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid render request: ", std::string(member.name), " must be ",
                     std::string(Describe(member.accepts))));
  }
  // visit passes the member pointer with its concrete type, which selects the Convert overload.
  // This has to follow the type check, because Convert reads the value without testing it again.
  std::visit([&](auto field) { Convert(*it, &(out->*field)); }, member.field);
  // The rule sees the converted field, and the fields of earlier rows already stored, but later
  // ones still at their defaults. A check that reads a second field, such as CheckTransparent with
  // image_format, therefore needs that field's row to come first.
  if (std::string must = MemberMust(member, *out); !must.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid render request: ", std::string(member.name), " must be ", must));
  }
  return absl::OkStatus();
}

// IsTokenChar: the characters of an HTTP token (RFC 9110, section 5.6.2).
bool IsTokenChar(char c) {
  if (absl::ascii_isalnum(static_cast<unsigned char>(c))) return true;
  // The view leaves out the literal's terminating NUL, so a NUL character is not found, as it
  // would be with strchr.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view name) {
  // The test for an empty name is needed because all_of is true of no characters.
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// Lists the base features, then the features of the table in row order, then the value features.
// Rows may share a feature, as pdf and pdf_options do; it is listed once, and a row without one
// adds nothing. The value features are appended as they stand, with no search for duplicates.
std::vector<std::string> HelperFeatures() {
  std::vector<std::string> features(std::begin(kBaseFeatures), std::end(kBaseFeatures));
  for (const RenderMember& member : kRenderMembers) {
    if (!member.feature.empty() &&
        std::find(features.begin(), features.end(), member.feature) == features.end()) {
      features.emplace_back(member.feature);
    }
  }
  features.insert(features.end(), std::begin(kValueFeatures), std::end(kValueFeatures));
  return features;
}

// StatusCodeName is the wire's name of `code` ("INVALID_ARGUMENT", "UNAVAILABLE", ...).
std::string StatusCodeName(absl::StatusCode code) { return absl::StatusCodeToString(code); }

// StatusCodeFromName maps a wire name back; nullopt for a name of no error code ("OK" included).
std::optional<absl::StatusCode> StatusCodeFromName(std::string_view name) {
  // The codes of the canonical space run from 1 (CANCELLED) to 16 (UNAUTHENTICATED).
  for (int i = 1; i <= 16; ++i) {
    const auto candidate = static_cast<absl::StatusCode>(i);
    if (absl::StatusCodeToString(candidate) == name) return candidate;
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

// An empty result accepts the value; other text completes the "must be" of ReadMember's error. The
// checks below follow the same convention.
std::string_view CheckClip(const RenderRequest& request) {
  return ReadClip(request.clip).has_value()
             ? ""
             : "an object of numbers x and y (at least 0), width and height (above 0)";
}

// ReadPdfOptions decides and this text only words its limits, so a change to one needs a change to
// the other.
std::string_view CheckPdfOptions(const RenderRequest& request) {
  return ReadPdfOptions(request.pdf_options).has_value()
             ? ""
             : "an object of paper (\"A4\", \"Letter\", \"Legal\", \"A3\" or \"A5\") or "
               "paper_width_mm and paper_height_mm (numbers from 50 to 2000), landscape (a "
               "boolean), print_background (a boolean), margins_mm (a number from 0 to 50), "
               "page_ranges (a string such as \"1-3,5\") and scale (a number from 0.1 to 2)";
}

std::string_view CheckBlock(const RenderRequest& request) { return BlockRulesMust(request.block); }

// The empty string needs its own test to be accepted, since IsLanguageTag refuses it.
std::string_view CheckLocale(const RenderRequest& request) {
  return request.locale.empty() || IsLanguageTag(request.locale)
             ? ""
             : "a language tag such as \"fr-FR\"";
}

// The answer depends on the machine this runs on: a zone missing from its database is refused,
// however well formed the name.
std::string_view CheckTimezone(const RenderRequest& request) {
  return request.timezone.empty() || IsSystemTimeZone(request.timezone)
             ? ""
             : "a time zone of the system's database, such as \"Europe/Paris\"";
}

// A rule over two members: it fails only when transparent is set and the format is "jpeg". The
// text starts with "false" because it follows "transparent must be".
std::string_view CheckTransparent(const RenderRequest& request) {
  return request.transparent && request.image_format == "jpeg"
             ? "false for a \"jpeg\" picture, which has no transparency"
             : "";
}

// The limit in the text is 2^53, up to which a double holds every whole number exactly, so an id
// survives a JSON reader that keeps numbers as doubles. Zero passes here and stands for no id; see
// StampRenderId.
std::string_view CheckRenderId(const RenderRequest& request) {
  return request.render_id >= 0 && request.render_id <= kLargestRenderId
             ? ""
             : "from 0 to 9007199254740992";
}

}  // namespace internal

Json EncodeRender(const RenderRequest& request) {
  Json command = {{"type", std::string(kRenderType)}};
  // A default-built request supplies the values to compare with, so the field initialisers are the
  // one place where defaults are set.
  const RenderRequest defaults;
  for (const RenderMember& member : kRenderMembers) {
    std::visit(
        [&](auto field) {
          // A member left out decodes to the same value, because DecodeRender starts from the same
          // defaults. Rows without omitted_at_default are written whatever their value.
          if (member.omitted_at_default && request.*field == defaults.*field) return;
          command[std::string(member.name)] = Encode(request.*field);
        },
        member.field);
  }
  return command;
}

// Only names in the table are looked up, so an unknown member of `command` is ignored, not
// refused. The first row that fails ends the decoding.
absl::StatusOr<RenderRequest> DecodeRender(const Json& command) {
  if (!command.is_object()) return absl::InvalidArgumentError("invalid render request");
  const auto type = command.find("type");
  // The order of the tests matters: the first guards the dereference, the second guards get_ref.
  if (type == command.end() || !type->is_string() ||
      type->get_ref<const std::string&>() != kRenderType) {
    return absl::InvalidArgumentError("invalid render request");
  }
  RenderRequest request;
  for (const RenderMember& member : kRenderMembers) {
    RETURN_IF_ERROR(ReadMember(command, member, &request));
  }
  return request;
}

// Decodes options that stand without a URL: it asks for no "type" and skips the kHttpUrl row, for
// which ReadMember would fail when the member is absent. A URL that is present is ignored.
absl::StatusOr<RenderRequest> DecodeRenderOptions(const Json& command) {
  RenderRequest request;
  for (const RenderMember& member : kRenderMembers) {
    if (member.accepts == JsonTypes::kHttpUrl) continue;
    RETURN_IF_ERROR(ReadMember(command, member, &request));
  }
  return request;
}

std::string UrlScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  if (!absl::ascii_isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (char c : url.substr(0, colon)) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return "";
    }
  }
  return absl::AsciiStrToLower(std::string(url.substr(0, colon)));
}

bool IsSafeHeaderValue(std::string_view value) {
  // The explicit length keeps the NUL in the search set; a view made from the pointer alone would
  // end before it. CR and LF are refused because they end a header line.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Skips malformed entries and joins repeated names, case ignored, onto the first one, which keeps
// its place and spelling. [["Accept","a"],["X","1"],["accept","b"]] gives Accept "a,b", then X
// "1". Anything but an array gives no fields.
HeaderFields ReadHeaderFields(const Json& headers) {
  HeaderFields fields;
  if (!headers.is_array()) return fields;
  for (const Json& entry : headers) {
    // The size is tested before entry[0] and entry[1] are read, because indexing a constant JSON
    // array past its end is undefined.
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) {
      continue;
    }
    const std::string& name = entry[0].get_ref<const std::string&>();
    const std::string& value = entry[1].get_ref<const std::string&>();
    if (!IsToken(name) || !IsSafeHeaderValue(value)) continue;
    bool merged = false;
    for (auto& [existing_name, existing_value] : fields) {
      if (absl::EqualsIgnoreCase(existing_name, name)) {
        absl::StrAppend(&existing_value, ",", value);
        merged = true;
        break;
      }
    }
    if (!merged) fields.emplace_back(name, value);
  }
  return fields;
}

// Values below 1 become 1 ms, so 0 and -5 give the same short delay. Values above
// kLargestTimeoutMs never expire; the limit itself is still finite.
absl::Duration TimeoutDelay(int64_t timeout_ms) {
  if (timeout_ms > kLargestTimeoutMs) return absl::InfiniteDuration();
  return absl::Milliseconds(std::max<int64_t>(timeout_ms, 1));
}

bool IsLanguageTag(std::string_view tag) {
  // A primary language of 2 or 3 letters, then subtags of 1 to 8 letters or digits (BCP 47's
  // shape, without its registry).
  if (tag.size() > 35) return false;
  size_t start = 0;
  // The <= lets a trailing '-' produce an empty last part, which is then refused: in "fr-" the
  // second pass starts at 3, the size of the tag. In "fr-FR" the parts are 0 to 2 and 3 to 5, and
  // a start of 6 ends the loop.
  for (int index = 0; start <= tag.size(); ++index) {
    // min turns npos, when no '-' is left, into the end of the tag.
    const size_t end = std::min(tag.find('-', start), tag.size());
    const std::string_view part = tag.substr(start, end - start);
    const bool letters = std::all_of(part.begin(), part.end(), [](char c) {
      return absl::ascii_isalpha(static_cast<unsigned char>(c));
    });
    const bool alnum = std::all_of(part.begin(), part.end(), [](char c) {
      return absl::ascii_isalnum(static_cast<unsigned char>(c));
    });
    // The size tests also refuse empty parts, for which both all_of results are true. An empty tag
    // gets one pass and fails here.
    if (index == 0 ? !(letters && part.size() >= 2 && part.size() <= 3)
                   : !(alnum && !part.empty() && part.size() <= 8)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// A name passes when its form is right and a regular file of that name exists under
// kTimeZoneDatabase. The form has to be checked first, since the name becomes part of a path.
bool IsSystemTimeZone(std::string_view name) {
  // Segments of letters, digits, '_', '+' and '-', none starting with '.' or '-': no way out of
  // the database's folder, nor an option of whatever reads it.
  if (name.empty() || name.size() > 64) return false;
  for (absl::string_view segment :
       absl::StrSplit(absl::string_view(name.data(), name.size()), '/')) {
    // An empty segment means a leading, trailing or doubled '/'. '.' is not among the allowed
    // characters, so ".." fails as well.
    if (segment.empty() || segment[0] == '-' ||
        !std::all_of(segment.begin(), segment.end(), [](char c) {
          return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' ||
                 c == '-';
        })) {
      return false;
    }
  }
  struct stat info;
  const std::string path = absl::StrCat(std::string(kTimeZoneDatabase), "/", std::string(name));
  // The test for a regular file refuses folders such as "Europe", whose form is fine. stat follows
  // symbolic links, so a zone that is a link to another zone's file counts.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<ClipRect> ReadClip(const Json& clip) {
  if (!clip.is_object()) return std::nullopt;
  double values[4];
  const char* const names[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = clip.find(names[i]);
    // Integers and floats both count and are read as double, so 10 and 10.0 mean the same; a
    // boolean is refused.
    if (it == clip.end() || !it->is_number()) return std::nullopt;
    values[i] = it->get<double>();
  }
  // A clip as large as a float can be is no region of a page; the bound keeps arithmetic finite.
  constexpr double kFarthest = 1e9;
  // Negated tests refuse NaN too, as it fails every comparison here. The sums limit the far edges,
  // not only the sizes: x 999999999 with width 2 ends at 1000000001 and is refused.
  if (!(values[0] >= 0 && values[1] >= 0 && values[2] > 0 && values[3] > 0) ||
      !(values[0] + values[2] <= kFarthest && values[1] + values[3] <= kFarthest)) {
    return std::nullopt;
  }
  return ClipRect{.x = values[0], .y = values[1], .width = values[2], .height = values[3]};
}

// The features are computed from the table, so a new row's feature is announced without a change
// here.
Hello HelloFrom(std::string implementation, std::string engine_version) {
  return {.protocol = std::string(kVersion),
          .implementation = std::move(implementation),
          .engine_version = std::move(engine_version),
          .features = HelperFeatures()};
}

Json EncodeHello(const Hello& hello) {
  return {
      {"type", std::string(kHelloType)},
      {"protocol", hello.protocol},
      {"implementation", hello.implementation},
      {"engine_version", hello.engine_version},
      {"features", hello.features},
  };
}

// Headers travel as a list of pairs, so repeated names and their order reach DecodeResponse
// intact.
Json EncodeResponse(const Response& response) {
  return {
      {"type", std::string(kResponseType)},        {"final_url", response.final_url},
      {"status_code", response.status_code},       {"headers", Encode(response.headers)},
      {"redirect_count", response.redirect_count},
  };
}

Json EncodeArtifactBegin(std::string_view role, std::string_view mimetype, uint64_t size,
                         const Json& metadata) {
  Json begin = {
      {"type", std::string(kArtifactBeginType)},
      {"role", std::string(role)},
      {"mimetype", std::string(mimetype)},
      {"size", size},
  };
  // Metadata that is not an object adds nothing. Its keys are assigned after the fixed members and
  // replace those of the same name, so a caller must not use "type", "role", "mimetype" or "size"
  // as a key.
  if (metadata.is_object()) {
    for (const auto& [key, value] : metadata.items()) begin[key] = value;
  }
  return begin;
}

Json EncodeArtifactEnd(std::string_view role) {
  return {{"type", std::string(kArtifactEndType)}, {"role", std::string(role)}};
}

Json EncodeComplete(bool timed_out) {
  Json complete = {{"type", std::string(kCompleteType)}};
  // Written only when true; CompleteTimedOut reads a message without it as false.
  if (timed_out) complete["timed_out"] = true;
  return complete;
}

absl::StatusOr<bool> CompleteTimedOut(const Json& message) {
  bool timed_out = false;
  RETURN_IF_ERROR(internal::BooleanMember(message, "timed_out", &timed_out, /*absent_ok=*/true));
  return timed_out;
}

// Meant for a failed status: the code travels by name, and DecodeError refuses the name "OK".
Json EncodeError(const absl::Status& status) {
  return {{"type", std::string(kErrorType)},
          {"code", StatusCodeName(status.code())},
          {"message", std::string(status.message())}};
}

// Zero is no id and leaves the message as it was; RenderIdOf gives 0 back for a message without
// the member.
void StampRenderId(int64_t render_id, Json& message) {
  if (render_id != 0) message[std::string(kRenderIdMember)] = render_id;
}

// Absence gives 0, but a member that is present must be a whole number in range, so an explicit 0,
// 1.5 and true are errors.
absl::StatusOr<int64_t> RenderIdOf(const Json& message) {
  auto it = message.find(kRenderIdMember);
  if (it == message.end()) return 0;
  // Unsigned and signed storage are tested apart, because an unsigned value above the int64_t
  // maximum would turn negative if read as int64_t. The parser stores non-negative numbers as
  // unsigned, while StampRenderId stores a signed one.
  const bool in_range =
      it->is_number_unsigned()
          ? it->get<uint64_t>() >= 1 && it->get<uint64_t>() <= uint64_t{kLargestRenderId}
          : it->is_number_integer() && it->get<int64_t>() >= 1 &&
                it->get<int64_t>() <= kLargestRenderId;
  if (!in_range) {
    return absl::InvalidArgumentError(absl::StrCat(
        message.value("type", ""), " render_id is not a whole number from 1 to 9007199254740992"));
  }
  return it->get<int64_t>();
}

absl::StatusOr<bool> IsRetiring(const Json& message) {
  // Stays false when the message lacks the member.
  bool retiring = false;
  RETURN_IF_ERROR(internal::BooleanMember(message, kRetiringMember, &retiring, /*absent_ok=*/true));
  return retiring;
}

bool HasFeature(const Hello& hello, std::string_view feature) {
  return std::find(hello.features.begin(), hello.features.end(), feature) != hello.features.end();
}

absl::StatusOr<Hello> DecodeHello(const Json& message) {
  Hello hello;
  // The version is compared before anything else is read, so a helper of another protocol gets the
  // message about versions and not one about a member it forms differently.
  RETURN_IF_ERROR(internal::StringMember(message, "protocol", &hello.protocol));
  if (hello.protocol != kVersion) {
    return absl::FailedPreconditionError(absl::StrCat("web-render helper speaks protocol \"",
                                                      hello.protocol, "\", expected \"",
                                                      std::string(kVersion), "\""));
  }
  RETURN_IF_ERROR(internal::StringMember(message, "implementation", &hello.implementation, true));
  RETURN_IF_ERROR(internal::StringMember(message, "engine_version", &hello.engine_version, true));
  // Without the member the list stays empty and HasFeature is false for every name; a member of
  // the wrong form is an error.
  if (auto it = message.find("features"); it != message.end()) {
    if (!it->is_array()) return absl::InvalidArgumentError("hello features is not an array");
    for (const Json& feature : *it) {
      if (!feature.is_string()) {
        return absl::InvalidArgumentError("hello features holds a non-string");
      }
      hello.features.push_back(feature.get<std::string>());
    }
  }
  return hello;
}

// Stricter than ReadHeaderFields: one malformed pair fails the whole message, and repeated names
// stay separate entries.
absl::StatusOr<Response> DecodeResponse(const Json& message) {
  Response response;
  RETURN_IF_ERROR(internal::StringMember(message, "final_url", &response.final_url));
  RETURN_IF_ERROR(internal::IntegerMember(message, "status_code", &response.status_code));
  RETURN_IF_ERROR(internal::IntegerMember(message, "redirect_count", &response.redirect_count));
  auto it = message.find("headers");
  if (it == message.end() || !it->is_array()) {
    return absl::InvalidArgumentError("response headers is not an array");
  }
  for (const Json& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return absl::InvalidArgumentError(
          "response headers holds something other than a [name, value] pair");
    }
    response.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return response;
}

// There are two statuses: the returned one says whether the message could be read, and `carried`
// receives the error it describes. `carried` is written only on success.
absl::Status DecodeError(const Json& message, absl::Status* carried) {
  std::string code_name;
  std::string text;
  RETURN_IF_ERROR(internal::StringMember(message, "code", &code_name));
  RETURN_IF_ERROR(internal::StringMember(message, "message", &text));
  std::optional<absl::StatusCode> code = StatusCodeFromName(code_name);
  // "OK" has no code here either, so `carried` is an error whenever this function succeeds.
  if (!code.has_value()) {
    return absl::InvalidArgumentError(
        absl::StrCat("an error with the unknown code \"", code_name, "\""));
  }
  *carried = absl::Status(*code, text);
  return absl::OkStatus();
}

}  // namespace k27::sdk::http::render_protocol
