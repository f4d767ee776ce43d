#include "tools/web_render/client_options.h"

#include <utility>

namespace k27::tools::web_render {

render_client::ClientOptions ClientOptionsFor(const ToolOptions& options, std::string helper,
                                              std::string display, std::optional<size_t> pages) {
  render_client::ClientOptions client;
  client.helper_path = std::move(helper);
  client.display = std::move(display);
  // With more pages than jobs, the pages after the first `jobs` would each wait for a helper's
  // start; helpers started ahead save that wait, at the price of the memory of their engines while
  // they wait (one by default). With no more pages than jobs all start at once, and helpers
  // started ahead would only be ended unused.
  if (!pages.has_value() || *pages > static_cast<size_t>(options.jobs)) {
    client.prestarted_helpers = static_cast<size_t>(options.prestart);
    // A job renders its pages in turn on one helper; with no more pages than jobs each helper
    // would render one and wait, idle, for the end of the run.
    client.pages_per_helper = static_cast<size_t>(options.pages_per_helper);
  }
  return client;
}

}  // namespace k27::tools::web_render
