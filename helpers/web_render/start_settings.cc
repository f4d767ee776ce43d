#include "helpers/web_render/start_settings.h"

#include <cmath>

namespace k27::web_render {

StartSettings StartSettingsFor(const sdk::http::render_protocol::RenderRequest& options) {
  StartSettings settings;
  // The intake keeps the factor from 1 to 4; the bound holds whatever reaches here.
  const double factor = options.device_scale_factor;
  if (factor >= 1 && factor <= 4)
    settings.device_scale = static_cast<int>(std::ceil(factor - 1e-9));
  settings.timezone = options.timezone;
  return settings;
}

}  // namespace k27::web_render
