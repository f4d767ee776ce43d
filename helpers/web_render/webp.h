// WebP encoding of page snapshots, with Debian's libwebp (lossy, at a quality of 1 to 100).
//
//   absl::StatusOr<std::string> webp = EncodeWebp(image, /*quality=*/80);
//
// Thread-safety: a plain function; distinct images may be encoded on distinct threads.

#ifndef HELPERS_WEB_RENDER_WEBP_H_
#define HELPERS_WEB_RENDER_WEBP_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/image.h"

namespace k27::web_render {

// kLargestWebpSide is the most pixels a WebP may have on either side (WEBP_MAX_DIMENSION).
inline constexpr int64_t kLargestWebpSide = 16383;

// CheckWebpSize is OK when a WebP of `width` × `height` can be made, and otherwise
// RESOURCE_EXHAUSTED with a message that states the largest.
absl::Status CheckWebpSize(int64_t width, int64_t height);

// kWebpMethod is libwebp's effort, 0 (fastest) to 6. At 2 a long page comes out a few percent
// larger than at libwebp's default of 4, in half the time (bench/render/README.md).
inline constexpr int kWebpMethod = 2;

// EncodeWebp encodes `image` as a lossy WebP of `quality` (1 to 100) with the encoder's `method`,
// in memory; an opaque image carries no alpha. RESOURCE_EXHAUSTED from `CheckWebpSize`; INTERNAL
// when the encoder fails.
absl::StatusOr<std::string> EncodeWebp(const RgbaImage& image, int quality,
                                       int method = kWebpMethod);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_WEBP_H_
