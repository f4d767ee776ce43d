// How an HTTP request of the render service becomes a render request: the command's flags without
// their dashes, with the command's value forms (member_flags.h: `settle=0.5`, `viewport=390x844`,
// `clip=0,0,200,100`, `header=Accept: x` repeated), and the protocol's member names as aliases
// (`settle_ms=500`, `clip={"x":0,...}`), from a GET's query string or a POST's JSON body. The
// defaults are the command's: a picture is the whole page unless its height is given in screens.
// Members and flags added to the table flow through without a change here.
//
//   ASSIGN_OR_RETURN(ServiceRequest wanted, RequestFromBody(body, limits));
//   ASSIGN_OR_RETURN(auto params, ParseQueryString(raw_query));
//   ASSIGN_OR_RETURN(ServiceRequest wanted, RequestFromQuery(params, Artifact::kPng, limits));
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_SERVE_RENDER_QUERY_H_
#define TOOLS_WEB_RENDER_SERVE_RENDER_QUERY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "sdk/http/render/render_request.h"
#include "sdk/http/render_client/client.h"

namespace k27::tools::web_render {

namespace render_client = ::k27::sdk::http::render_client;

// Artifact is what a client may ask a render for; kJson is the record.
enum class Artifact {
  kHtml,
  kText,
  kPng,
  kJpeg,
  kWebp,
  kPdf,
  kNetwork,
  kHar,
  kConsole,
  kCookies,
  kScriptResults,
  kStorageState,
  kJson
};

// ArtifactFormat is how one artifact is named and served.
struct ArtifactFormat {
  Artifact artifact;
  // name is its name in a POST body's "artifacts" and in the answer; extension the GET path's
  // (/render.EXT), empty for one that has no path of its own.
  absl::string_view name;
  absl::string_view extension;
  absl::string_view content_type;
  // binary: the JSON answer carries it in base64; otherwise as text (a JSON artifact as JSON).
  bool binary;
};

// kArtifactFormats is every artifact, in the order an answer lists them.
std::span<const ArtifactFormat> ArtifactFormats();

// FormatOf is the format of `artifact`.
const ArtifactFormat& FormatOf(Artifact artifact);
// ArtifactForExtension is the artifact of /render.EXT, or nullopt.
std::optional<Artifact> ArtifactForExtension(absl::string_view extension);

// ServiceRequest is a render request and what the client wants back.
struct ServiceRequest {
  render_client::RenderRequest request;
  // artifacts to return, in the order of `ArtifactFormats`, without repeats, never kJson (the
  // record is always there): those asked for, and those the parameters ask for (`image`, `pdf`,
  // `network`, `har`, `console`, `save-cookies`, the picture's settings, or the members'
  // `include_image`, `capture_network`, …).
  std::vector<Artifact> artifacts;
  // spelling maps a member's name to the parameter the client set it with ("settle_ms" to
  // "settle"), so that a refusal of the helper can name what the client wrote.
  std::map<std::string, std::string> spelling;
};

// RequestLimits are the service's rules for every request.
struct RequestLimits {
  // default_timeout_ms is the time-out of a request that names none; a request may ask at most
  // this much.
  int64_t default_timeout_ms = 60000;
  // default_max_memory_mb is the memory cap of a request that names none; a request may ask at
  // most this much.
  int64_t default_max_memory_mb = sdk::http::render_protocol::kDefaultMaxMemoryMb;
};

// kHintPayload is the payload of a refusal that carries a hint for the client (`HintOf`).
inline constexpr absl::string_view kHintPayload = "k27.web-render/hint";
// WithHint is `status` with `hint` for the client; HintOf reads it back ("" for none).
absl::Status WithHint(absl::Status status, absl::string_view hint);
std::string HintOf(const absl::Status& status);

// RequestFromBody reads a POST body: a JSON object of parameters and an optional "artifacts"
// array of names ("html", "text", "png", ...; default ["html", "text"]). INVALID_ARGUMENT
// "invalid render request: ..." for a body that is not such an object, a parameter the table
// does not know, a value its form or the table refuses, a member given twice (by a flag and its
// alias, say).
absl::StatusOr<ServiceRequest> RequestFromBody(absl::string_view body, const RequestLimits& limits);

// ParseQueryString splits a raw query string (after the '?', undecoded) into its parameters in
// order, decoded. A piece after `url` that is no parameter ("y=2" in "url=http://h/?x=1&y=2") is
// the URL's own: it is put back into it with its '&'.
std::vector<std::pair<std::string, std::string>> ParseQueryString(absl::string_view raw);

// RequestFromQuery reads GET query parameters for `artifact`, by the rules of `RequestFromBody`.
// A parameter given twice is refused, but for those a flag may repeat (`header`, `eval`, …), and
// so is one that asks for a picture or a PDF when `artifact` is another (the render would make it
// only for the answer to drop it).
absl::StatusOr<ServiceRequest> RequestFromQuery(
    const std::vector<std::pair<std::string, std::string>>& params, Artifact artifact,
    const RequestLimits& limits);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_RENDER_QUERY_H_
