#include "helpers/web_render/jpeg.h"

// jpeglib.h uses size_t and FILE without declaring them.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "absl/strings/str_cat.h"

namespace k27::web_render {
namespace {

// libjpeg reports errors through its error manager; this one keeps the message and jumps back.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void OnJpegMessage(j_common_ptr, int) {}

// EncodeInto holds no C++ object with a destructor of its own, so that the longjmp out of it
// skips nothing. `*out` and `*size` are the memory destination's, freed by the caller.
bool EncodeInto(const RgbaImage& image, int quality, JpegErrors* errors, unsigned char** out,
                unsigned long* size, unsigned char* row_buffer) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors->manager);
  errors->manager.error_exit = OnJpegError;
  errors->manager.emit_message = OnJpegMessage;
  if (setjmp(errors->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width());
  cinfo.image_height = static_cast<JDIMENSION>(image.height());
#ifdef JCS_EXTENSIONS
  // libjpeg-turbo reads RGBA rows as they are.
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
#else
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
#endif
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* rgba = image.row(cinfo.next_scanline);
#ifdef JCS_EXTENSIONS
    (void)row_buffer;
    JSAMPROW row = const_cast<JSAMPROW>(rgba);
#else
    for (int64_t x = 0; x < image.width(); ++x) {
      row_buffer[x * 3 + 0] = rgba[x * 4 + 0];
      row_buffer[x * 3 + 1] = rgba[x * 4 + 1];
      row_buffer[x * 3 + 2] = rgba[x * 4 + 2];
    }
    JSAMPROW row = row_buffer;
#endif
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

absl::Status CheckJpegSize(int64_t width, int64_t height) {
  if (width > kLargestJpegSide || height > kLargestJpegSide) {
    return absl::ResourceExhaustedError(
        absl::StrCat("cannot encode JPEG: the picture is ", width, " x ", height,
                     " pixels, and a JPEG has at most ", kLargestJpegSide, " on a side"));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> EncodeJpeg(const RgbaImage& image, int quality) {
  if (absl::Status size = CheckJpegSize(image.width(), image.height()); !size.ok()) return size;
  JpegErrors errors = {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<unsigned char> row_buffer(static_cast<size_t>(image.width()) * 3);
  const bool ok = EncodeInto(image, quality, &errors, &out, &size, row_buffer.data());
  std::string bytes;
  if (ok && out != nullptr) bytes.assign(reinterpret_cast<const char*>(out), size);
  std::free(out);
  if (!ok) return absl::InternalError(absl::StrCat("cannot encode JPEG: ", errors.message));
  return bytes;
}

}  // namespace k27::web_render
