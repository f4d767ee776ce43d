// The pixels of a view snapshot: WebKit hands a cairo surface over, the helper composes and
// encodes RGBA rows (image.h), so each snapshot is converted here once.
//
//   std::optional<RgbaImage> tile = ToRgbaImage(surface, viewport.device_width(),
//                                               viewport.device_height());
//
// cairo keeps ARGB32 as native-endian 32-bit words with the colour premultiplied by alpha; an
// RgbaImage is R, G, B, A bytes, not premultiplied. A surface of another size than the one asked
// for (a display whose scale is not the request's) is scaled to it, so that every tile of a
// picture has the viewport's device size.
//
// Thread-safety: a plain function over the surfaces it is given; the engine calls it on the GLib
// main thread, in the snapshot's completion.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_SURFACE_PIXELS_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_SURFACE_PIXELS_H_

#include <cairo.h>

#include <cstdint>
#include <optional>

#include "helpers/web_render/image.h"

namespace k27::web_render::webkitgtk {

// ToRgbaImage paints `surface` into an image of `device_width` × `device_height` pixels and
// undoes the premultiplied alpha. A surface whose size or device scale differs is drawn scaled to
// fill the image, measured in its own pixels (its device scale is reset to 1 for that). nullopt
// when the image or the intermediate surface cannot be allocated.
std::optional<RgbaImage> ToRgbaImage(cairo_surface_t* surface, int64_t device_width,
                                     int64_t device_height);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_SURFACE_PIXELS_H_
