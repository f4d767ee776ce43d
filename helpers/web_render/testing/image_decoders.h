// JPEG and WebP decoders for tests that check the helper's pictures pixel by pixel, with libjpeg
// and libwebp.
//
//   std::optional<RgbaImage> picture = DecodeJpeg(bytes);
//   EXPECT_EQ(picture->width(), 1280);
//
// Thread-safety: a plain function.

#ifndef HELPERS_WEB_RENDER_TESTING_IMAGE_DECODERS_H_
#define HELPERS_WEB_RENDER_TESTING_IMAGE_DECODERS_H_

#include <optional>
#include <string_view>

#include "helpers/web_render/image.h"

namespace k27::web_render::testing {

// DecodeJpeg reads a JPEG into an opaque RGBA image, or nullopt when it is not one.
std::optional<RgbaImage> DecodeJpeg(std::string_view bytes);
// DecodeWebp reads a WebP likewise.
std::optional<RgbaImage> DecodeWebp(std::string_view bytes);

}  // namespace k27::web_render::testing

#endif  // HELPERS_WEB_RENDER_TESTING_IMAGE_DECODERS_H_
