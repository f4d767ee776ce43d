// JPEG encoding of page snapshots, with libjpeg (Debian's libjpeg-turbo).
//
//   absl::StatusOr<std::string> jpeg = EncodeJpeg(image, /*quality=*/80);
//
// Pages are opaque: alpha is dropped, not blended.
//
// Thread-safety: a plain function; distinct images may be encoded on distinct threads.

#ifndef HELPERS_WEB_RENDER_JPEG_H_
#define HELPERS_WEB_RENDER_JPEG_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/image.h"

namespace k27::web_render {

// kLargestJpegSide is the most pixels a JPEG may have on either side (libjpeg's
// JPEG_MAX_DIMENSION).
inline constexpr int64_t kLargestJpegSide = 65500;

// CheckJpegSize is OK when a JPEG of `width` × `height` can be made, and otherwise
// RESOURCE_EXHAUSTED with a message that states the largest.
absl::Status CheckJpegSize(int64_t width, int64_t height);

// EncodeJpeg encodes `image` as a baseline JPEG of `quality` (1 to 100) with 4:2:0 chroma, in
// memory. RESOURCE_EXHAUSTED from `CheckJpegSize`; INTERNAL when the encoder fails.
absl::StatusOr<std::string> EncodeJpeg(const RgbaImage& image, int quality);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_JPEG_H_
