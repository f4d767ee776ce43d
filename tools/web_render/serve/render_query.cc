#include "tools/web_render/serve/render_query.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "k27/json_codec.h"
#include "k27/status_macros.h"
#include "sdk/http/render/messages.h"

namespace k27::tools::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;
using render_protocol::JsonTypes;
using render_protocol::kRenderMembers;
using render_protocol::RenderMember;

constexpr ArtifactFormat kFormats[] = {
    {Artifact::kHtml, "html", "html", "text/html; charset=utf-8"},
    {Artifact::kText, "text", "txt", "text/plain; charset=utf-8"},
    {Artifact::kPng, "png", "png", "image/png"},
    {Artifact::kJpeg, "jpeg", "jpeg", "image/jpeg"},
    {Artifact::kPdf, "pdf", "pdf", "application/pdf"},
    {Artifact::kJson, "json", "json", "application/json"},
};

absl::Status Invalid(absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("invalid render request: ", what));
}

const RenderMember* FindMember(std::string_view name) {
  for (const RenderMember& member : kRenderMembers) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

// Ask adds to `command` the members that make the helper produce `artifact`. The picture comes
// with include_image, in the one format the request names; the PDF with pdf.
absl::Status Ask(Artifact artifact, Json& command) {
  switch (artifact) {
    case Artifact::kPng:
    case Artifact::kJpeg: {
      const std::string format = artifact == Artifact::kPng ? "png" : "jpeg";
      const std::string asked = command.value("image_format", format);
      if (command.contains("image_format") && asked != format) {
        return Invalid(absl::StrCat("a ", format, " picture was asked for, but image_format is \"",
                                    asked, "\""));
      }
      command["include_image"] = true;
      command["image_format"] = format;
      return absl::OkStatus();
    }
    case Artifact::kPdf:
      command["pdf"] = true;
      return absl::OkStatus();
    case Artifact::kHtml:
    case Artifact::kText:
    case Artifact::kJson:
      return absl::OkStatus();
  }
  return absl::OkStatus();
}

// AsksFor tells whether `command` sets the boolean `member` to true.
bool AsksFor(const Json& command, const char* member) {
  const auto it = command.find(member);
  return it != command.end() && it->is_boolean() && it->get<bool>();
}

// RefuseUnreturned refuses a picture or a PDF asked for with a member but not among the
// artifacts: the render would make it only for the answer to drop it.
absl::Status RefuseUnreturned(const Json& command, const std::vector<Artifact>& artifacts) {
  auto among = [&](Artifact artifact) {
    return std::find(artifacts.begin(), artifacts.end(), artifact) != artifacts.end();
  };
  if (AsksFor(command, "include_image") && !among(Artifact::kPng) && !among(Artifact::kJpeg)) {
    return Invalid(
        "include_image asks for a picture that the answer would not hold: ask for the png or "
        "jpeg artifact (\"artifacts\" of a POST, or GET /render.png) instead");
  }
  if (AsksFor(command, "pdf") && !among(Artifact::kPdf)) {
    return Invalid(
        "pdf asks for a PDF that the answer would not hold: ask for the pdf artifact "
        "(\"artifacts\" of a POST, or GET /render.pdf) instead");
  }
  return absl::OkStatus();
}

absl::StatusOr<ServiceRequest> Decode(Json command, std::vector<Artifact> artifacts,
                                      const RequestLimits& limits) {
  RETURN_IF_ERROR(RefuseUnreturned(command, artifacts));
  for (Artifact artifact : artifacts) RETURN_IF_ERROR(Ask(artifact, command));
  if (!command.contains("timeout_ms")) command["timeout_ms"] = limits.default_timeout_ms;
  command["type"] = std::string(render_protocol::kRenderType);
  ServiceRequest out;
  ASSIGN_OR_RETURN(out.request, render_protocol::DecodeRender(command));
  // A picture of screens from the top is taken as the whole page is, its fixed and sticky
  // elements drawn once: the first protocol's image_screen_heights alone repeats a fixed header
  // in every screen.
  render_protocol::RenderRequest& request = out.request;
  if (request.include_image && !request.full_page && request.max_screens == 0 &&
      request.clip.is_null() && request.element.empty()) {
    request.max_screens = std::max<int64_t>(1, request.image_screen_heights);
  }
  if (out.request.timeout_ms > limits.default_timeout_ms || out.request.timeout_ms < 1) {
    return Invalid(absl::StrCat("timeout_ms must be from 1 to ", limits.default_timeout_ms));
  }
  artifacts.erase(std::remove(artifacts.begin(), artifacts.end(), Artifact::kJson),
                  artifacts.end());
  out.artifacts = std::move(artifacts);
  return out;
}

// QueryValue converts one query parameter by the JSON type `member` takes. Text that is not of
// that type stays a string, so that the table's decoder refuses it in its own words.
Json QueryValue(const RenderMember& member, const std::string& text) {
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
      if (text == "true" || text == "false") return as_boolean();
      return as_number();
    // Structured members come as JSON text (`clip={"x":0,...}`, `scripts=["a()"]`).
    case JsonTypes::kAny:
    case JsonTypes::kStringArray:
    case JsonTypes::kObject:
    case JsonTypes::kArray: {
      absl::StatusOr<Json> parsed = ParseJson(text, "a query parameter");
      return parsed.ok() ? *parsed : Json(text);
    }
    case JsonTypes::kHttpUrl:
    case JsonTypes::kString:
      return text;
  }
  return text;
}

absl::Status SetFromQuery(std::string_view name, const std::string& text, Json& command) {
  const RenderMember* member = FindMember(name);
  if (member == nullptr) return Invalid(absl::StrCat("unknown parameter ", std::string(name)));
  if (command.contains(std::string(name))) {
    return Invalid(absl::StrCat(std::string(name), " is given more than once"));
  }
  command[std::string(name)] = QueryValue(*member, text);
  return absl::OkStatus();
}

}  // namespace

const ArtifactFormat& FormatOf(Artifact artifact) {
  for (const ArtifactFormat& format : kFormats) {
    if (format.artifact == artifact) return format;
  }
  return kFormats[0];
}

std::optional<Artifact> ArtifactForExtension(absl::string_view extension) {
  for (const ArtifactFormat& format : kFormats) {
    if (format.extension == extension) return format.artifact;
  }
  return std::nullopt;
}

absl::StatusOr<ServiceRequest> RequestFromBody(absl::string_view body,
                                               const RequestLimits& limits) {
  absl::StatusOr<Json> parsed =
      ParseJson(std::string_view(body.data(), body.size()), "the request body");
  if (!parsed.ok()) return Invalid(parsed.status().message());
  if (!parsed->is_object()) return Invalid("the body must be a JSON object");
  Json command = Json::object();
  std::vector<Artifact> artifacts;
  bool named_artifacts = false;
  for (auto& [key, value] : parsed->items()) {
    if (key == "artifacts") {
      named_artifacts = true;
      if (!value.is_array()) return Invalid("artifacts must be an array of names");
      for (const Json& name : value) {
        const ArtifactFormat* found = nullptr;
        for (const ArtifactFormat& format : kFormats) {
          if (name.is_string() && format.name == name.get_ref<const std::string&>()) {
            found = &format;
          }
        }
        if (found == nullptr) {
          return Invalid(absl::StrCat("artifacts holds ", name.dump(),
                                      ", not one of html, text, png, jpeg, pdf, json"));
        }
        if (std::find(artifacts.begin(), artifacts.end(), found->artifact) == artifacts.end()) {
          artifacts.push_back(found->artifact);
        }
      }
      continue;
    }
    if (FindMember(key) == nullptr) return Invalid(absl::StrCat("unknown member ", key));
    command[key] = value;
  }
  if (!named_artifacts) artifacts = {Artifact::kHtml, Artifact::kText};
  return Decode(std::move(command), std::move(artifacts), limits);
}

absl::StatusOr<ServiceRequest> RequestFromQuery(
    const std::vector<std::pair<std::string, std::string>>& params, Artifact artifact,
    const RequestLimits& limits) {
  Json command = Json::object();
  for (const auto& [name, text] : params) {
    if (name == "viewport" && FindMember("viewport_width") != nullptr &&
        FindMember("viewport_height") != nullptr) {
      std::vector<std::string> sides = absl::StrSplit(text, absl::ByAnyChar("xX"));
      if (sides.size() != 2) return Invalid("viewport must be WIDTHxHEIGHT, as 390x844");
      RETURN_IF_ERROR(SetFromQuery("viewport_width", sides[0], command));
      RETURN_IF_ERROR(SetFromQuery("viewport_height", sides[1], command));
    } else if (name == "wait_for" && FindMember("wait_for_selector") != nullptr) {
      RETURN_IF_ERROR(SetFromQuery("wait_for_selector", text, command));
    } else {
      RETURN_IF_ERROR(SetFromQuery(name, text, command));
    }
  }
  std::vector<Artifact> artifacts;
  if (artifact != Artifact::kJson) artifacts.push_back(artifact);
  return Decode(std::move(command), std::move(artifacts), limits);
}

}  // namespace k27::tools::web_render
