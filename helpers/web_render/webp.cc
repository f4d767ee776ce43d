#include "helpers/web_render/webp.h"

#include <webp/encode.h>

#include "absl/strings/str_cat.h"

namespace k27::web_render {

absl::Status CheckWebpSize(int64_t width, int64_t height) {
  static_assert(kLargestWebpSide == WEBP_MAX_DIMENSION);
  if (width > kLargestWebpSide || height > kLargestWebpSide) {
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot encode WebP: the picture is ", width, " x ", height,
                     " pixels, and a WebP has at most ", kLargestWebpSide, " on a side"));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> EncodeWebp(const RgbaImage& image, int quality) {
  if (absl::Status size = CheckWebpSize(image.width(), image.height()); !size.ok()) return size;
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeRGBA(
      image.row(0), static_cast<int>(image.width()), static_cast<int>(image.height()),
      static_cast<int>(image.stride()), static_cast<float>(quality), &out);
  if (size == 0 || out == nullptr) {
    WebPFree(out);
    return absl::InternalError("cannot encode WebP: the encoder failed");
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

}  // namespace k27::web_render
