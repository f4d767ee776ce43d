// The render client that the tool's options ask for, the same for every command that renders
// with them (the batch, the queue's worker): the helper, the display, the helpers started ahead,
// the pages each helper renders.
//
//   rc::RenderClient client(ClientOptionsFor(options, helper, display->display(), pages.size()));
//
// Thread-safety: a plain function.

#ifndef TOOLS_WEB_RENDER_CLIENT_OPTIONS_H_
#define TOOLS_WEB_RENDER_CLIENT_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>

#include "sdk/http/render_client/client.h"
#include "tools/web_render/options.h"

namespace k27::tools::web_render {

// ClientOptionsFor is the client for `options`, with the helper at `helper` on `display`, for a
// run of `pages` pages (nullopt: no end known, as for a worker).
render_client::ClientOptions ClientOptionsFor(const ToolOptions& options, std::string helper,
                                              std::string display, std::optional<size_t> pages);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_CLIENT_OPTIONS_H_
