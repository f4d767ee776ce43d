// The HAR 1.2 form of a page's "network" artifact (NAME.har), readable by the browsers' developer
// tools.
//
//   absl::StatusOr<Json> har = HarFromNetwork(Json::parse(*result.network), page_url, "1.0.0");
//
// The artifact tells each request's URL, method, status, MIME type, bytes received, its start and
// end, its request and response headers (secrets hidden), its body when asked for, and the page's
// DOMContentLoaded and load times (`pageTimings`); HAR's other members are what the format gives
// for "unknown": -1 for sizes and for the timings it allows to be absent, empty cookie lists. The
// whole time of a request is its `wait` (the engine does not tell its parts). A failure goes into
// `_error`, the guessed resource type into `_resourceType` (HAR's custom members begin with "_"). A
// request the log saw no end of is
// `_unfinished` (with a comment saying so), and the log of a page that failed, sent as far as it
// went, says it is incomplete in its `comment` and `_incomplete`.
//
// Thread-safety: plain functions.

#ifndef TOOLS_WEB_RENDER_HAR_H_
#define TOOLS_WEB_RENDER_HAR_H_

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "k27/json_codec.h"

namespace k27::tools::web_render {

// HarFromNetwork is the HAR log of one page at `page_url` made from its network artifact;
// `version` is the tool's, for `creator`. INVALID_ARGUMENT when `network` is not such an artifact.
absl::StatusOr<Json> HarFromNetwork(const Json& network, absl::string_view page_url,
                                    absl::string_view version);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_HAR_H_
