// Who the page is shown to, as the request's emulation members say (sdk/http/render/messages.h):
// the person's language, their colour scheme and motion preference, the medium (screen or
// print) and whether the picture has a background of its own. The engine applies them to the view
// before the load (web_engine.h `SetEmulation`); the time zone, which only a web process that has
// yet to start can take, is a start setting (start_settings.h).
//
//   engine->SetEmulation(EmulationFor(options));
//
// Thread-safety: plain values and functions.

#ifndef HELPERS_WEB_RENDER_EMULATION_H_
#define HELPERS_WEB_RENDER_EMULATION_H_

#include <string>
#include <string_view>

#include "helpers/web_render/web_engine.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {

// kDefaultLocale is the page's language when the request names none: a browser always has one,
// and the locale of a helper started without one ("C") is no language tag at all.
inline constexpr std::string_view kDefaultLocale = "en-US";

// EmulationFor is what `options` tell the page: the locale is `locale`, else the first language
// of an Accept-Language field of `headers` (so that the page's scripts and its requests speak the
// language its server was asked for), else `kDefaultLocale`.
PageEmulation EmulationFor(const sdk::http::render_protocol::RenderRequest& options);

// MediaScript is the script, run at the start of every document of every frame, that makes
// `media` ("screen" or "print") the page's CSS media type: each media query list of the page's
// style sheets (their own, those of their `@media` and `@import` rules, those of `<link>` and
// `<style>`), and each `matchMedia`, is read as it would be for that medium, as the style sheets
// come. A style sheet of another origin that the page may not read keeps the queries inside it
// (its own media list is read anew); the page's HTML is not changed.
std::string MediaScript(std::string_view media);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_EMULATION_H_
