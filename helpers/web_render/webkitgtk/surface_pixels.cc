/*
 * Has cairo paint the snapshot onto an ARGB32 surface of exactly the image's size, then unpacks
 * that surface word by word into the image's rows. Going through the intermediate surface leaves
 * scaling and format conversion to cairo, so the loop handles a single layout.
 */
#include "helpers/web_render/webkitgtk/surface_pixels.h"

namespace k27::web_render::webkitgtk {

std::optional<RgbaImage> ToRgbaImage(cairo_surface_t* surface, int64_t device_width,
                                     int64_t device_height) {
  std::optional<RgbaImage> image = RgbaImage::Allocate(device_width, device_height);
  if (!image.has_value()) return std::nullopt;
  cairo_surface_t* target =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, device_width, device_height);
  if (cairo_surface_status(target) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(target);
    return std::nullopt;
  }
  double x_scale = 1, y_scale = 1;
  cairo_surface_get_device_scale(surface, &x_scale, &y_scale);
  cairo_t* cr = cairo_create(target);
  // SOURCE replaces the target's pixels, alpha included, instead of blending over them.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    // An 8 × 8 surface for a 4 × 4 image is drawn at 0.5. One of 4 × 4 with device scale 2 fails
    // the test as 4 != 8; its scale is reset and it is drawn at 4 / 4 = 1.
    if (width > 0 && height > 0 &&
        (width != device_width * x_scale || height != device_height * y_scale || x_scale != 1 ||
         y_scale != 1)) {
      // Measured in the surface's own pixels, whatever its device scale says.
      cairo_surface_set_device_scale(surface, 1, 1);
      cairo_scale(cr, static_cast<double>(device_width) / width,
                  static_cast<double>(device_height) / height);
    }
  }
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  const unsigned char* data = cairo_image_surface_get_data(target);
  const int stride = cairo_image_surface_get_stride(target);
  for (int64_t y = 0; y < device_height; ++y) {
    const auto* from = reinterpret_cast<const uint32_t*>(data + y * stride);
    uint8_t* to = image->row(y);
    for (int64_t x = 0; x < device_width; ++x) {
      const uint32_t pixel = from[x];
      const uint32_t a = pixel >> 24;
      uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
      // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. Alpha 255
      // needs no change, and 0 would divide by zero.
      if (a != 255 && a != 0) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      to[x * 4 + 0] = static_cast<uint8_t>(r);
      to[x * 4 + 1] = static_cast<uint8_t>(g);
      to[x * 4 + 2] = static_cast<uint8_t>(b);
      to[x * 4 + 3] = static_cast<uint8_t>(a);
    }
  }
  cairo_surface_destroy(target);
  return image;
}

}  // namespace k27::web_render::webkitgtk
