/*
 * Builds a JSON tree describing the service's HTTP interface, once per process. One family of
 * helpers turns a table entry into a schema: FlagSchema for the text forms of the command's flags,
 * MemberSchema for the JSON forms of the protocol's members. Parameters joins both into the query
 * parameters of the GET paths, and BodySchema joins them again into the properties of the POST
 * body. Build runs these, adds the answers and the fixed paths, and ties them together by `$ref`
 * strings that have to match the keys under `components`. OpenApiDocument keeps the result and
 * hands out a reference.
 */
#include "tools/web_render/serve/openapi.h"

#include <cmath>
#include <limits>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "sdk/http/render/member_table.h"
#include "sdk/http/render/messages.h"
#include "tools/web_render/member_flags.h"
#include "tools/web_render/serve/render_query.h"

namespace k27::tools::web_render {
namespace {

using render_protocol::Bounds;
using render_protocol::JsonTypes;
using render_protocol::MemberFlag;
using render_protocol::RenderMember;
using render_protocol::ValueForm;

// The values and member names quoted here are written by hand, not read from the table, so a
// change to a flag's form or to an alias has to be repeated here.
constexpr char kDescription[] =
    "Renders web pages with a real browser engine, each render in a helper process of its own. "
    "A render's parameters are the flags of `web-render` without their dashes, with the same "
    "values and defaults (`settle=0.5`, `viewport=390x844`, `clip=0,0,200,100`, a repeatable one "
    "repeated); a flag that reads a FILE takes the file's content. The protocol's member names "
    "(`settle_ms`, `clip` as a JSON object, …) are aliases. Every answer of 400 or more is an "
    "Error.";

std::string S(std::string_view text) { return std::string(text); }

// Tells whether an upper bound is worth publishing. A maximum at or above kLargestTimeoutMs counts
// as no limit, just like infinity, and the schema then has no `maximum`.
bool Finite(double value) {
  return std::isfinite(value) && value < static_cast<double>(render_protocol::kLargestTimeoutMs);
}

// Divides the bounds by `scale`, the number of the member's units in one unit of the published
// value. With a scale of 1000, bounds of 500 and 30000 become a minimum of 0.5 and a maximum of
// 30. The test for a real maximum is made before the division, in the member's own unit.
void AddBounds(Json& schema, const Bounds& bounds, double scale) {
  if (std::isfinite(bounds.min)) schema["minimum"] = bounds.min / scale;
  if (Finite(bounds.max)) schema["maximum"] = bounds.max / scale;
}

// Example is the flag's example as a value of its schema.
Json Example(const MemberFlag& flag, const Json& schema) {
  // The schema decides the JSON type of the result: "390" gives 390 under an integer, "0.5" gives
  // 0.5 under a number, and any text gives a one-element list under an array. The schema's `type`
  // has to be a single string, as FlagSchema writes it; a list of types, which MemberSchema can
  // write, would make value() throw.
  const std::string text(flag.example);
  const std::string type = schema.value("type", "");
  if (type == "boolean") return text == "true";
  double number;
  if ((type == "integer" || type == "number") && absl::SimpleAtod(text, &number)) {
    // The cast cuts a fraction off, so "2.7" would become 2. Text that does not parse as a number
    // falls through to the end and is returned as a string.
    if (type == "integer") return static_cast<int64_t>(number);
    return number;
  }
  if (type == "array") return Json::array({text});
  return text;
}

// FlagSchema is the schema of a flag's value as the service takes it.
Json FlagSchema(const FlagRef& ref) {
  const MemberFlag& flag = *ref.flag;
  const Bounds bounds = render_protocol::BoundsOf(*ref.member, flag);
  Json schema = Json::object();
  switch (flag.form) {
    case ValueForm::kSwitch:
      schema["type"] = "boolean";
      break;
    case ValueForm::kInteger:
      schema["type"] = "integer";
      AddBounds(schema, bounds, 1);
      break;
    case ValueForm::kNumber:
      schema["type"] = "number";
      AddBounds(schema, bounds, 1);
      break;
    case ValueForm::kSeconds:
      schema["type"] = "number";
      // The flag is given in seconds while its member's bounds are in milliseconds, hence the
      // 1000.
      AddBounds(schema, bounds, 1000);
      break;
    case ValueForm::kChoice: {
      schema["type"] = "string";
      Json choices = Json::array();
      for (std::string_view choice : render_protocol::ChoicesOf(*ref.member, flag)) {
        choices.push_back(S(choice));
      }
      schema["enum"] = choices;
      break;
    }
    case ValueForm::kSize:
      schema = {{"type", "string"}, {"pattern", "^[0-9]+[xX][0-9]+$"}};
      break;
    case ValueForm::kRect:
      // The pattern checks the outline only, four comma-separated runs of characters that can
      // occur in a number. "0,0,200,100" matches, but so does "e,e,e,e", so a match does not prove
      // that the numbers parse.
      schema = {{"type", "string"},
                {"pattern", "^[0-9.eE+-]+,[0-9.eE+-]+,[0-9.eE+-]+,[0-9.eE+-]+$"}};
      break;
    case ValueForm::kHeader:
      // At least one character that is neither a colon nor white space has to precede the colon:
      // "X-A: 1" matches and ": 1" does not.
      schema = {{"type", "string"}, {"pattern", "^[^:\\s]+:"}};
      break;
    case ValueForm::kCredentials:
      // The part after the colon may be empty: "user:" matches, ":secret" does not.
      schema = {{"type", "string"}, {"pattern", "^[^:]+:"}};
      break;
    case ValueForm::kCookie:
      schema = {{"type", "string"}, {"pattern", "^[^=;]+="}};
      break;
    case ValueForm::kBlockRule:
      // Only the block rule that sets "type" has a closed list of values; the other block rules
      // take any text that is not empty.
      if (flag.sets == "type") {
        Json types = Json::array();
        for (std::string_view type : render_protocol::kBlockTypes) types.push_back(S(type));
        schema = {{"type", "string"}, {"enum", types}};
      } else {
        schema = {{"type", "string"}, {"minLength", 1}};
      }
      break;
    default:
      // Forms without a case above end here, and so would a form newly added to the enum, with no
      // warning from the compiler.
      schema = {{"type", "string"}, {"minLength", 1}};
  }
  // The wrapping comes last so that the pattern, enum or bounds apply to each item and not to the
  // list. Parameters and BodySchema recognize a repeatable flag by the outer "array" type set
  // here.
  if (Repeatable(flag.form)) schema = {{"type", "array"}, {"items", schema}};
  return schema;
}

// The name and value name are written as on the command line, dashes included, so the text links a
// parameter back to its flag. Without a value name the blank before it is left out too.
std::string FlagDescription(const FlagRef& ref) {
  std::string text = absl::StrCat(S(ref.flag->help), ". The flag ", S(ref.flag->name));
  if (!ref.flag->value_name.empty()) absl::StrAppend(&text, " ", S(ref.flag->value_name));
  absl::StrAppend(&text, " of web-render; sets the member ", S(ref.member->name), ".");
  if (ReadsFile(ref.flag->form)) {
    absl::StrAppend(&text, " The value is the file's content.");
  }
  return text;
}

// MemberSchema is the schema of a member's JSON value, as the protocol takes it.
Json MemberSchema(const RenderMember& member) {
  // An empty schema accepts any value, which is what kAny relies on. The switch has no default, so
  // a new JsonTypes value without a case would also be published as accepting anything.
  Json schema = Json::object();
  switch (member.accepts) {
    case JsonTypes::kHttpUrl:
      schema = {{"type", "string"}, {"format", "uri"}, {"pattern", "^[hH][tT][tT][pP][sS]?:"}};
      break;
    case JsonTypes::kNumber:
      schema["type"] = "number";
      break;
    case JsonTypes::kNumberOrBoolean:
      schema["type"] = Json::array({"number", "boolean"});
      break;
    case JsonTypes::kBoolean:
      schema["type"] = "boolean";
      break;
    case JsonTypes::kString:
      schema["type"] = "string";
      break;
    case JsonTypes::kAny:
      break;
    case JsonTypes::kStringArray:
      schema = {{"type", "array"}, {"items", {{"type", "string"}}}};
      break;
    case JsonTypes::kObject:
      schema["type"] = "object";
      break;
    case JsonTypes::kArray:
      schema["type"] = "array";
      break;
  }
  // Bounds are published only when the table marks them with `intake`. The scale is 1 because a
  // member is given in its own unit, unlike a flag in seconds.
  if (member.bounds.intake) AddBounds(schema, member.bounds, 1);
  if (!member.choices.empty()) {
    Json choices = Json::array();
    for (std::string_view choice : member.choices) choices.push_back(S(choice));
    schema["enum"] = choices;
  }
  return schema;
}

// MemberExample is a valid value of the member: its flag's example, read as the flag reads it.
Json MemberExample(const RenderMember& member) {
  // Takes the first flag that sets this member, applies its example to an empty request and reads
  // the member back from the encoded request, so the example has the protocol's form and not the
  // flag's. Entries are compared by address: pass the table's own element, not a copy. If the flag
  // refuses its example, or no flag yields the member, the default is used, which can be null.
  for (const FlagRef& ref : MemberFlags()) {
    if (ref.member != &member) continue;
    render_protocol::RenderRequest request;
    FlagUse use;
    std::optional<std::string> value;
    if (ref.flag->form != ValueForm::kSwitch) value = S(ref.flag->example);
    if (!ApplyMemberFlag(ref, ref.flag->name, value, FlagSource::kService, request, use).ok()) {
      break;
    }
    Json command = render_protocol::EncodeRender(request);
    if (command.contains(S(member.name))) return command[S(member.name)];
  }
  return render_protocol::DefaultOf(member);
}

// Names the types whose query value is written as JSON text. kAny belongs here because its value
// may be an object or a list.
bool Structured(JsonTypes accepts) {
  return accepts == JsonTypes::kObject || accepts == JsonTypes::kArray ||
         accepts == JsonTypes::kStringArray || accepts == JsonTypes::kAny;
}

// The order matters: flags come first, then only those members whose name is not taken yet. Build
// keys the result by name, so a second entry of the same name would replace the first.
Json Parameters() {
  Json parameters = Json::array();
  parameters.push_back({{"name", "url"},
                        {"in", "query"},
                        {"required", true},
                        {"description",
                         "the page, an http or https URL; best percent-encoded (a raw '&' before "
                         "the name of a parameter ends it)"},
                        {"schema", MemberSchema(*render_protocol::FindMember("url"))},
                        {"example", "https://example.com/"}});
  for (const FlagRef& ref : MemberFlags()) {
    Json schema = FlagSchema(ref);
    Json parameter = {{"name", S(ServiceName(*ref.flag))},     {"in", "query"},
                      {"description", FlagDescription(ref)},   {"schema", schema},
                      {"example", Example(*ref.flag, schema)}, {"x-k27-flag", S(ref.flag->name)},
                      {"x-k27-member", S(ref.member->name)}};
    if (!ref.flag->needs.empty()) {
      // The needed flag is looked up and dereferenced unchecked, so `needs` has to name a flag
      // that exists in the table.
      parameter["x-k27-needs"] = S(ServiceName(*FindMemberFlag(ref.flag->needs)->flag));
    }
    // The default arrives as text and goes through Example to get the schema's type: "0.5" becomes
    // the number 0.5. It is written into the parameter's copy of the schema; the local `schema`
    // stays without it.
    if (std::string fallback = DefaultText(ref); !fallback.empty()) {
      parameter["schema"]["default"] =
          Example(MemberFlag{.example = fallback}, parameter["schema"]);
    }
    // Form style with explode means the name is repeated for each value, as in `name=a&name=b`.
    if (schema["type"] == "array") {
      parameter["style"] = "form";
      parameter["explode"] = true;
    }
    parameters.push_back(std::move(parameter));
  }
  for (const RenderMember& member : render_protocol::kRenderMembers) {
    // The URL has its own entry above, and members set by the client are not for a caller to give.
    if (member.accepts == JsonTypes::kHttpUrl || member.set_by_client) continue;
    // A member whose name is also a flag's is that parameter, with the member's JSON beside the
    // flag's form.
    if (FindServiceParameter(member.name).has_value()) continue;
    Json parameter = {{"name", S(member.name)},
                      {"in", "query"},
                      {"description", absl::StrCat("the protocol's member ", S(member.name),
                                                   "; an alias kept for older clients")},
                      {"x-k27-member", S(member.name)}};
    // An alias takes over the requirement of the first flag that sets its member, expressed as the
    // parameter name of the needed flag.
    if (const std::vector<const MemberFlag*> flags = render_protocol::FlagsOf(member);
        !flags.empty() && !flags.front()->needs.empty()) {
      parameter["x-k27-needs"] = S(ServiceName(*FindMemberFlag(flags.front()->needs)->flag));
    }
    Json schema = MemberSchema(member);
    if (!render_protocol::DefaultOf(member).is_null()) {
      schema["default"] = render_protocol::DefaultOf(member);
    }
    // A structured member comes as JSON text, its example inside its media type.
    if (Structured(member.accepts)) {
      parameter["content"] = {
          {"application/json", {{"schema", schema}, {"example", MemberExample(member)}}}};
    } else {
      parameter["schema"] = schema;
      parameter["example"] = MemberExample(member);
    }
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

// Flags and members share one object here, so a name used by both needs a single property that
// covers both forms. Unlike Parameters, this adds no defaults or examples.
Json BodySchema() {
  Json properties = Json::object();
  properties["url"] = MemberSchema(*render_protocol::FindMember("url"));
  Json names = Json::array();
  for (const ArtifactFormat& format : ArtifactFormats()) names.push_back(std::string(format.name));
  properties["artifacts"] = {
      {"type", "array"},
      {"items", {{"type", "string"}, {"enum", names}}},
      {"description",
       "what to answer with besides the record (default [\"html\", \"text\"]); the parameters "
       "that ask for an artifact (image, pdf, network, har, console, save-cookies, the "
       "picture's settings) add theirs"}};
  for (const FlagRef& ref : MemberFlags()) {
    Json schema = FlagSchema(ref);
    // A repeatable flag takes one value or a list of them.
    if (schema["type"] == "array") schema = {{"oneOf", Json::array({schema["items"], schema})}};
    schema["description"] = FlagDescription(ref);
    properties[S(ServiceName(*ref.flag))] = std::move(schema);
  }
  for (const RenderMember& member : render_protocol::kRenderMembers) {
    if (member.accepts == JsonTypes::kHttpUrl || member.set_by_client) continue;
    Json schema = MemberSchema(member);
    if (properties.contains(S(member.name))) {
      // The name is both a flag's and a member's, as with `clip`, which is the text "0,0,200,100"
      // or a JSON object. The description is moved from the flag's branch to the union, where it
      // speaks for both.
      Json flag = properties[S(member.name)];
      const std::string description = flag.value("description", "");
      flag.erase("description");
      schema = {{"oneOf", Json::array({flag, schema})},
                {"description", absl::StrCat(description, " Or the member's JSON.")}};
    } else {
      schema["description"] = absl::StrCat("the protocol's member ", S(member.name),
                                           "; an alias kept for older clients");
    }
    properties[S(member.name)] = std::move(schema);
  }
  // Names outside `properties` are refused by this schema, so a new body field has to be added
  // above before the document allows it.
  return {{"type", "object"},
          {"required", Json::array({"url"})},
          {"properties", properties},
          {"additionalProperties", false}};
}

// `record` is left out of `required` because an error can occur before a render was tried.
Json ErrorSchema() {
  return {
      {"type", "object"},
      {"required", Json::array({"code", "message", "hint"})},
      {"properties",
       {{"code",
         {{"type", "string"},
          {"description",
           "the status code's name (INVALID_ARGUMENT, DEADLINE_EXCEEDED, …), or "
           "ELEMENT_NOT_FOUND for a page that lacks the element the request named"}}},
        {"message", {{"type", "string"}}},
        {"hint",
         {{"type", "string"},
          {"description", "what to change: the parameter, or the service's flag"}}},
        {"record",
         {{"type", "object"}, {"description", "the render's record, when a render was tried"}}}}}};
}

Json ErrorResponse(const char* description) {
  return {
      {"description", description},
      {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}};
}

// Holds only the failures, shared by POST /render and the GET paths of the artifacts. Each call
// returns a fresh object, to which Build adds the "200" that fits the path.
Json ErrorResponses() {
  return {
      {"400", ErrorResponse("a parameter its form, the table or the helper refuses")},
      {"401", ErrorResponse("the token of --token-file is missing or wrong")},
      {"403", ErrorResponse("the page is on a private network (--allow-private-networks)")},
      {"405", ErrorResponse("a method the path does not answer; Allow names those it does")},
      {"409", ErrorResponse("ELEMENT_NOT_FOUND: the page lacks the element the request named")},
      {"413", ErrorResponse("the body exceeds --max-request-bytes")},
      {"422", ErrorResponse("RESOURCE_EXHAUSTED: a limit of the render")},
      {"431", ErrorResponse("more header fields than --max-headers")},
      {"500", ErrorResponse("INTERNAL, or an artifact asked for that the render did not make")},
      {"502", ErrorResponse("UNAVAILABLE: the page could not be reached, the engine failed")},
      {"503", ErrorResponse("the queue is full or the service is stopping (Retry-After)")},
      {"504", ErrorResponse("DEADLINE_EXCEEDED: the render's time-out")},
  };
}

Json Plain(const char* description, const char* type) {
  return {{"description", description}, {"content", {{type, {{"schema", {{"type", "string"}}}}}}}};
}

Json Build() {
  Json paths = Json::object();
  Json post_answer = {
      {"type", "object"},
      {"properties",
       {{"record", {{"type", "object"}}},
        {"artifacts",
         {{"type", "object"},
          {"description",
           "each artifact asked for by its name: text as text, a JSON artifact as JSON, "
           "pictures and PDFs in base64"}}}}}};
  Json responses = ErrorResponses();
  responses["200"] = {
      {"description", "the record and every artifact asked for"},
      {"content",
       {{"application/json", {{"schema", post_answer}}},
        {"multipart/mixed",
         {{"schema",
           {{"type", "string"},
            {"description",
             "with Accept: multipart/mixed, the record and each artifact a part"}}}}}}}};
  paths["/render"]["post"] = {
      {"summary", "render a page and answer with the artifacts asked for"},
      {"operationId", "render"},
      {"requestBody",
       {{"required", true},
        {"content",
         {{"application/json", {{"schema", {{"$ref", "#/components/schemas/RenderBody"}}}}}}}}},
      {"responses", responses}};
  Json refs = Json::array();
  // The references and the components below both come from Parameters, so their names agree. The
  // name enters the JSON pointer unescaped; a parameter name containing "/" or "~" would not
  // resolve.
  for (const Json& parameter : Parameters()) {
    refs.push_back(
        {{"$ref", absl::StrCat("#/components/parameters/", parameter["name"].get<std::string>())}});
  }
  for (const ArtifactFormat& format : ArtifactFormats()) {
    // A format without an extension has no path of its own, but BodySchema still lists its name
    // among the artifacts a POST can ask for.
    if (format.extension.empty()) continue;
    Json get_responses = ErrorResponses();
    const std::string type(format.content_type);
    get_responses["200"] = {
        {"description",
         format.artifact == Artifact::kJson ? "the render's record" : "the artifact, its bytes"},
        {"headers",
         {{"X-Render-Status",
           {{"description", "the page's own HTTP status"}, {"schema", {{"type", "integer"}}}}}}},
        {"content",
         {{type.substr(0, type.find(';')),
           {{"schema", format.binary ? Json{{"type", "string"}, {"contentEncoding", "binary"}}
                                     : Json{{"type", "string"}}}}}}}};
    // The extension forms both the path and the operationId, so it has to be unique among the
    // formats; a second one would overwrite the first.
    paths[absl::StrCat("/render.", std::string(format.extension))]["get"] = {
        {"summary", absl::StrCat("render a page and answer with its ", std::string(format.name))},
        {"operationId", absl::StrCat("render_", std::string(format.extension))},
        {"parameters", refs},
        {"responses", get_responses}};
  }
  paths["/healthz"]["get"] = {{"summary", "200 while the process lives"},
                              {"responses", {{"200", Plain("ok", "text/plain")}}}};
  paths["/readyz"]["get"] = {
      {"summary", "200 once a helper answered hello; 503 before and while stopping"},
      {"responses", {{"200", Plain("ready", "text/plain")}, {"503", ErrorResponse("not ready")}}}};
  paths["/metrics"]["get"] = {{"summary", "Prometheus text format"},
                              {"responses", {{"200", Plain("the metrics", "text/plain")}}}};
  paths["/openapi.json"]["get"] = {
      {"summary", "this document"},
      {"responses",
       {{"200",
         {{"description", "the document"},
          {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}}}};
  paths["/"]["get"] = {{"summary", "the playground, a page to try renders in a browser"},
                       {"responses", {{"200", Plain("the page", "text/html")}}}};
  Json parameters = Json::object();
  for (Json& parameter : Parameters()) {
    // The name is copied out before the move, which leaves `parameter` empty.
    const std::string name = parameter["name"].get<std::string>();
    parameters[name] = std::move(parameter);
  }
  return {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "web-render serve"}, {"version", K27_VERSION}, {"description", kDescription}}},
      {"paths", paths},
      {"components",
       {{"parameters", parameters},
        {"schemas", {{"Error", ErrorSchema()}, {"RenderBody", BodySchema()}}},
        {"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}}}}}}};
}

}  // namespace

// The first call builds the document, and the language makes that initialization safe when threads
// race for it. The object is never deleted, so the reference stays valid even while other statics
// are destroyed at exit.
const Json& OpenApiDocument() {
  static const Json* const kDocument = new Json(Build());
  return *kDocument;
}

}  // namespace k27::tools::web_render
