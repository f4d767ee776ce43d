/*
 * Encodes an RGBA picture to WebP in memory through libwebp's advanced interface. Size is checked
 * first, then the picture is imported, encoded into a growing buffer and copied into a string.
 * Both libwebp objects are released whether or not encoding succeeded.
 */
#include "helpers/web_render/webp.h"

#include <webp/encode.h>

#include "absl/strings/str_cat.h"

namespace k27::web_render {

absl::Status CheckWebpSize(int64_t width, int64_t height) {
  // Stops the build if the header's constant and libwebp's own limit ever differ.
  static_assert(kLargestWebpSide == WEBP_MAX_DIMENSION);
  // The limit is inclusive: 16383 passes, 16384 is refused.
  if (width > kLargestWebpSide || height > kLargestWebpSide) {
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot encode WebP: the picture is ", width, " x ", height,
                     " pixels, and a WebP has at most ", kLargestWebpSide, " on a side"));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> EncodeWebp(const RgbaImage& image, int quality, int method) {
  if (absl::Status size = CheckWebpSize(image.width(), image.height()); !size.ok()) return size;
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(quality))) {
    return absl::InternalError("cannot encode WebP: the encoder's version is not the header's");
  }
  config.method = method;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) {
    return absl::InternalError("cannot encode WebP: the encoder's version is not the header's");
  }
  // The size check above keeps both narrowing casts within int.
  picture.width = static_cast<int>(image.width());
  picture.height = static_cast<int>(image.height());
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPPictureImportRGBA(&picture, image.row(0), static_cast<int>(image.stride())) &&
                  WebPEncode(&config, &picture);
  const WebPEncodingError error = picture.error_code;
  WebPPictureFree(&picture);
  std::string bytes;
  // Copied before the clear below, which frees writer.mem; a failed encode's partial output is
  // dropped.
  if (ok) bytes.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) {
    return absl::InternalError(absl::StrCat("cannot encode WebP: encoder error ", error));
  }
  return bytes;
}

}  // namespace k27::web_render
