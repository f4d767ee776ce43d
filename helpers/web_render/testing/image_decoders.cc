/*
 * Decodes JPEG and WebP bytes into RGBA images, giving nullopt when the library rejects the input
 * or the image cannot be allocated. JPEG goes through an intermediate RGB buffer, with libjpeg's
 * fatal errors turned into a false return, and is then widened with an opaque alpha; WebP is
 * decoded straight to RGBA and copied row by row.
 */
#include "helpers/web_render/testing/image_decoders.h"

// jpeglib.h uses size_t and FILE without declaring them.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

namespace k27::web_render::testing {
namespace {

// The manager must stay the first member: libjpeg hands back only a pointer to it, which the error
// handler casts to the whole struct to reach the jump buffer.
struct DecodeErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// ReadRows holds no C++ object with a destructor of its own, so that the longjmp out of it skips
// nothing; it fills `rgb` once the size is known.
bool ReadRows(std::string_view bytes, int* width, int* height, std::vector<uint8_t>* rgb) {
  jpeg_decompress_struct cinfo;
  DecodeErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  // The default handler ends the process, and a replacement must not return to libjpeg, hence the
  // jump.
  errors.manager.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<DecodeErrors*>(c->err)->jump, 1);
  };
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // Set between reading the header, which picks a default, and starting the decompression, which
  // uses it. Grayscale input thus also yields three bytes per pixel.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  *width = static_cast<int>(cinfo.output_width);
  *height = static_cast<int>(cinfo.output_height);
  rgb->resize(static_cast<size_t>(*width) * *height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb->data() + static_cast<size_t>(cinfo.output_scanline) * *width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::optional<RgbaImage> DecodeJpeg(std::string_view bytes) {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  if (!ReadRows(bytes, &width, &height, &rgb)) return std::nullopt;
  std::optional<RgbaImage> image = RgbaImage::Allocate(width, height);
  if (!image.has_value()) return std::nullopt;
  for (int y = 0; y < height; ++y) {
    const uint8_t* from = &rgb[static_cast<size_t>(y) * width * 3];
    uint8_t* to = image->row(y);
    for (int x = 0; x < width; ++x) {
      to[x * 4 + 0] = from[x * 3 + 0];
      to[x * 4 + 1] = from[x * 3 + 1];
      to[x * 4 + 2] = from[x * 3 + 2];
      to[x * 4 + 3] = 255;
    }
  }
  return image;
}

std::optional<RgbaImage> DecodeWebp(std::string_view bytes) {
  int width = 0, height = 0;
  uint8_t* rgba =
      WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &width, &height);
  if (rgba == nullptr) return std::nullopt;
  std::optional<RgbaImage> image = RgbaImage::Allocate(width, height);
  if (image.has_value()) {
    for (int y = 0; y < height; ++y) {
      std::copy_n(rgba + static_cast<size_t>(y) * width * 4, width * 4, image->row(y));
    }
  }
  // The buffer belongs to libwebp's allocator and is released whether or not the image was
  // allocated.
  WebPFree(rgba);
  return image;
}

}  // namespace k27::web_render::testing
