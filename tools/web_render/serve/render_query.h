// How an HTTP request of the render service becomes a `render` request: a POST body decoded
// member by member with the protocol's table (sdk/http/render/messages.h), or GET query
// parameters converted by each member's JSON type in that table, with two short aliases. Members
// added to the table flow through both without a change here.
//
//   ASSIGN_OR_RETURN(ServiceRequest wanted, RequestFromBody(body, limits));
//   ASSIGN_OR_RETURN(ServiceRequest wanted, RequestFromQuery(params, Artifact::kPng, limits));
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_SERVE_RENDER_QUERY_H_
#define TOOLS_WEB_RENDER_SERVE_RENDER_QUERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "sdk/http/render_client/client.h"

namespace k27::tools::web_render {

namespace render_client = ::k27::sdk::http::render_client;

// Artifact is what a client may ask a render for.
enum class Artifact { kHtml, kText, kPng, kJpeg, kPdf, kJson };

// ArtifactFormat is how one artifact is named and served.
struct ArtifactFormat {
  Artifact artifact;
  // name is its name in a POST body's "artifacts" and in the answer; extension the GET path's
  // (/render.EXT).
  absl::string_view name;
  absl::string_view extension;
  absl::string_view content_type;
};

// FormatOf is the format of `artifact`.
const ArtifactFormat& FormatOf(Artifact artifact);
// ArtifactForExtension is the artifact of /render.EXT, or nullopt.
std::optional<Artifact> ArtifactForExtension(absl::string_view extension);

// ServiceRequest is a render request and what the client wants back.
struct ServiceRequest {
  render_client::RenderRequest request;
  // artifacts to return, in the order asked, without repeats; never kJson (the record is always
  // there).
  std::vector<Artifact> artifacts;
};

// RequestLimits are the service's rules for every request.
struct RequestLimits {
  // default_timeout_ms is the time-out of a request that names none; a request may ask at most
  // this much.
  int64_t default_timeout_ms = 60000;
};

// RequestFromBody reads a POST body: a JSON object of `render` members and an optional
// "artifacts" array of names ("html", "text", "png", ...; default ["html", "text"]).
// INVALID_ARGUMENT "invalid render request: ..." for a body that is not such an object, a member
// the table does not know, a value the table refuses, and for include_image or pdf without the
// picture or the PDF among the artifacts (it would be made only to be dropped); UNIMPLEMENTED for
// an artifact this helper cannot make.
absl::StatusOr<ServiceRequest> RequestFromBody(absl::string_view body, const RequestLimits& limits);

// RequestFromQuery reads GET query parameters for `artifact`. Each parameter is a member of the
// table, converted by its JSON type: a number as a number, a boolean as 1, 0, true or false, a
// string as it is, anything else as JSON text. `viewport=WxH` sets viewport_width and
// viewport_height, `wait_for` sets wait_for_selector, where the table has those members. A
// parameter given twice, or one the table does not know, is INVALID_ARGUMENT, and so are
// include_image and pdf for another artifact than theirs.
absl::StatusOr<ServiceRequest> RequestFromQuery(
    const std::vector<std::pair<std::string, std::string>>& params, Artifact artifact,
    const RequestLimits& limits);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_RENDER_QUERY_H_
