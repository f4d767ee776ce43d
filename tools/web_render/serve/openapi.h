// The service's OpenAPI 3.1 document, made from the member table: every endpoint, every parameter
// of a render (the command's flags without their dashes, with their forms, bounds, choices,
// defaults and examples, and the protocol's member names as aliases), the answers and the one
// shape of every error. GET /openapi.json serves it and docs/web-render-openapi.json holds a copy
// (`web-render serve --openapi` prints it).
//
// Thread-safety: plain functions.

#ifndef TOOLS_WEB_RENDER_SERVE_OPENAPI_H_
#define TOOLS_WEB_RENDER_SERVE_OPENAPI_H_

#include "k27/json_codec.h"

namespace k27::tools::web_render {

// OpenApiDocument is the document, the same every call.
const Json& OpenApiDocument();

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_OPENAPI_H_
