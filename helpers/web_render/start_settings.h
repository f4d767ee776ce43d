// What an engine must have before its web process starts, and cannot take afterwards: the
// display's scale, which is the page's `devicePixelRatio`, and (with the emulation members) the
// time zone its scripts see. The helper makes its engine before the command comes, with the
// defaults; a command that needs other start settings gets an engine of its own, made anew:
//
//   std::unique_ptr<WebEngine> engine = platform.CreateEngine(StartSettings());   // early
//   ... the command ...
//   if (StartSettingsFor(options) != StartSettings()) engine = platform.CreateEngine(...);
//
// The struct is small and comparable so that helpers started ahead can be told apart by it: two
// renders whose start settings are equal can share an engine's process.
//
// Thread-safety: plain values and functions.

#ifndef HELPERS_WEB_RENDER_START_SETTINGS_H_
#define HELPERS_WEB_RENDER_START_SETTINGS_H_

#include "sdk/http/render/messages.h"

namespace k27::web_render {

struct StartSettings {
  // device_scale is the display's scale, a whole number of device pixels per point, which the
  // page sees as its `devicePixelRatio` (and in `srcset` and resolution media queries).
  int device_scale = 1;
  // timezone is the name of the zone of the system's database that the page's Date and Intl see
  // (a web process reads it once); empty: the system's.
  std::string timezone;

  bool operator==(const StartSettings&) const = default;
};

// StartSettingsFor is what the render of `options` needs at start: the device scale is the
// request's `device_scale_factor` rounded up, so that a fractional factor paints from images of
// at least its detail (the engine's zoom makes up the rest, web_engine.h `SetViewport`).
StartSettings StartSettingsFor(const sdk::http::render_protocol::RenderRequest& options);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_START_SETTINGS_H_
