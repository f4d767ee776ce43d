// How long the snapshot's PNG encoding takes, and how large it comes out, for the settings the
// helper could choose, on a page-like 1280 x 5000 image; cairo's own PNG writer (zlib's default
// level) as the reference; the two other PNG encoders Debian has: libspng (over zlib) and a PNG
// written around one call of libdeflate's zlib-format compressor, each checked once to decode, with
// libpng, to the image's own pixels; and the JPEG and WebP encoders at a few qualities on the same
// image.
//
//   build/bench/png_benchmark --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
//

#include <cairo.h>
#include <libdeflate.h>
#include <png.h>
#include <spng.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "benchmark/benchmark.h"
#include "helpers/web_render/image.h"
#include "helpers/web_render/jpeg.h"
#include "helpers/web_render/webp.h"

namespace k27::web_render {
namespace {

constexpr int64_t kWidth = 1280;
constexpr int64_t kHeight = 5000;

// PageImage paints a long page with cairo: paragraphs of antialiased text, headings, coloured
// panels, a photo-like gradient box, the way a rendered article looks to the encoder.
const RgbaImage& PageImage() {
  static const RgbaImage* image = [] {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    const char* words[] = {"render", "the",      "page", "helper",      "engine",  "snapshot", "of",
                           "frames", "protocol", "and",  "composition", "quickly", "band"};
    uint32_t seed = 7;
    double y = 40;
    int block = 0;
    while (y < kHeight - 40) {
      ++block;
      if (block % 5 == 0) {  // a coloured panel
        cairo_set_source_rgb(cr, 0.16, 0.5, 0.73);
        cairo_rectangle(cr, 0, y, kWidth, 240);
        cairo_fill(cr);
        y += 280;
        continue;
      }
      if (block % 7 == 0) {  // a picture
        cairo_pattern_t* gradient = cairo_pattern_create_linear(160, y, 1120, y + 300);
        cairo_pattern_add_color_stop_rgb(gradient, 0, 0.9, 0.5, 0.2);
        cairo_pattern_add_color_stop_rgb(gradient, 1, 0.2, 0.3, 0.7);
        cairo_set_source(cr, gradient);
        cairo_rectangle(cr, 160, y, 960, 300);
        cairo_fill(cr);
        cairo_pattern_destroy(gradient);
        y += 340;
        continue;
      }
      cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
      cairo_set_font_size(cr, 28);
      cairo_move_to(cr, 160, y + 28);
      cairo_show_text(cr, "A heading for the next section");
      y += 56;
      cairo_set_font_size(cr, 16);
      for (int line = 0; line < 12 && y < kHeight - 40; ++line) {
        std::string text;
        while (text.size() < 110) {
          seed = seed * 1103515245 + 12345;
          text += words[(seed >> 16) % 13];
          text += ' ';
        }
        cairo_move_to(cr, 160, y + 16);
        cairo_show_text(cr, text.c_str());
        y += 24;
      }
      y += 24;
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    auto* page = new RgbaImage(*RgbaImage::Allocate(kWidth, kHeight));
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int64_t row = 0; row < kHeight; ++row) {
      const auto* in = reinterpret_cast<const uint32_t*>(data + row * stride);
      uint8_t* out = page->row(row);
      for (int64_t x = 0; x < kWidth; ++x) {
        out[x * 4 + 0] = (in[x] >> 16) & 0xFF;
        out[x * 4 + 1] = (in[x] >> 8) & 0xFF;
        out[x * 4 + 2] = in[x] & 0xFF;
        out[x * 4 + 3] = 0xFF;
      }
    }
    cairo_surface_destroy(surface);
    return page;
  }();
  return *image;
}

void BM_EncodePng(benchmark::State& state) {
  const PngSettings settings{.zlib_level = static_cast<int>(state.range(0)),
                             .zlib_strategy = static_cast<int>(state.range(1)),
                             .filter = static_cast<int>(state.range(2))};
  const RgbaImage& image = PageImage();
  size_t size = 0;
  for (auto _ : state) {
    absl::StatusOr<std::string> png = EncodePng(image, settings);
    if (!png.ok()) state.SkipWithError("encoding failed");
    size = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
// level, strategy (0 default, 1 filtered, 3 RLE), filter (0 none, 1 sub, 2 up, 4 Paeth)
BENCHMARK(BM_EncodePng)
    ->ArgNames({"level", "strategy", "filter"})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 0, 2})
    ->Args({1, 0, 4})
    ->Args({1, 3, 2})
    ->Args({2, 0, 0})
    ->Args({3, 0, 0})
    ->Args({3, 0, 2})
    ->Args({6, 0, 0})
    ->Args({6, 0, 1})
    ->Unit(benchmark::kMillisecond);

// SamePixels tells whether `png` decodes, with libpng, to exactly the pixels of `image`.
bool SamePixels(const std::string& png, const RgbaImage& image) {
  png_image decoded = {};
  decoded.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&decoded, png.data(), png.size())) return false;
  decoded.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(decoded));
  if (!png_image_finish_read(&decoded, nullptr, pixels.data(), 0, nullptr)) return false;
  return decoded.width == image.width() && decoded.height == image.height() &&
         std::memcmp(pixels.data(), image.row(0), pixels.size()) == 0;
}

// The PNG layout written: the signature, IHDR (13 bytes), one IDAT with the whole zlib stream,
// IEND. Each chunk is its length (4 bytes, big-endian), its type (4), its data, and the CRC-32 of
// type and data (4).
constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
constexpr uint32_t kLargestSide = 0x7FFFFFFF;  // PNG_UINT_31_MAX
constexpr uint8_t kBitDepth = 8;
constexpr uint8_t kColourTypeRgba = 6;
constexpr uint8_t kFilterNone = 0;
constexpr size_t kChunkOverhead = 12;

void AppendBigEndian(std::string* out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out->append(bytes, 4);
}

// BeginChunk starts a chunk of `type` at the end of `out` with room for its length; returns where
// the chunk starts, for FinishChunk once its data follows.
size_t BeginChunk(std::string* out, std::string_view type) {
  const size_t start = out->size();
  out->append(4, '\0');
  out->append(type);
  return start;
}

// FinishChunk fills in the length of the chunk at `start` and appends its CRC.
void FinishChunk(std::string* out, size_t start) {
  const size_t data_length = out->size() - start - 8;
  for (int i = 0; i < 4; ++i) (*out)[start + i] = static_cast<char>(data_length >> (24 - 8 * i));
  AppendBigEndian(out, libdeflate_crc32(0, out->data() + start + 4, out->size() - start - 4));
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};

// EncodePngWithLibdeflate writes 8-bit RGBA with filter "none" on every row, the whole zlib
// stream in one IDAT: libdeflate compresses a whole buffer at once, so the rows are first copied
// with their filter bytes.
absl::StatusOr<std::string> EncodePngWithLibdeflate(const RgbaImage& image, int level) {
  if (image.width() > kLargestSide || image.height() > kLargestSide) {
    return absl::InternalError("cannot encode PNG: the image is too large for the format");
  }
  const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(level));
  if (compressor == nullptr) {
    return absl::InternalError("cannot encode PNG: cannot create the compressor");
  }
  const size_t row_bytes = 1 + image.stride();
  const size_t raw_bytes = row_bytes * static_cast<size_t>(image.height());
  std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[raw_bytes]);
  if (raw == nullptr) return absl::InternalError("cannot encode PNG: out of memory");
  for (int64_t y = 0; y < image.height(); ++y) {
    uint8_t* line = raw.get() + static_cast<size_t>(y) * row_bytes;
    line[0] = kFilterNone;
    std::memcpy(line + 1, image.row(y), image.stride());
  }
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), raw_bytes);
  std::string out;
  try {
    out.reserve(kSignature.size() + 3 * kChunkOverhead + 13 + bound);
  } catch (const std::bad_alloc&) {
    return absl::InternalError("cannot encode PNG: out of memory for the PNG data");
  }
  out.append(kSignature);

  size_t start = BeginChunk(&out, "IHDR");
  AppendBigEndian(&out, static_cast<uint32_t>(image.width()));
  AppendBigEndian(&out, static_cast<uint32_t>(image.height()));
  // Bit depth, colour type, compression method (deflate), filter method (adaptive), interlace.
  const char header_rest[5] = {static_cast<char>(kBitDepth), static_cast<char>(kColourTypeRgba), 0,
                               0, 0};
  out.append(header_rest, 5);
  FinishChunk(&out, start);

  start = BeginChunk(&out, "IDAT");
  const size_t data_start = out.size();
  out.resize(data_start + bound);
  const size_t compressed = libdeflate_zlib_compress(compressor.get(), raw.get(), raw_bytes,
                                                     out.data() + data_start, bound);
  if (compressed == 0) return absl::InternalError("cannot encode PNG: compression failed");
  out.resize(data_start + compressed);
  FinishChunk(&out, start);

  start = BeginChunk(&out, "IEND");
  FinishChunk(&out, start);
  return out;
}

// EncodePngWithSpng encodes with libspng at zlib `level` with filter "none".
absl::StatusOr<std::string> EncodePngWithSpng(const RgbaImage& image, int level) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (ctx == nullptr) return absl::InternalError("cannot create the libspng encoder");
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ihdr = {};
  ihdr.width = static_cast<uint32_t>(image.width());
  ihdr.height = static_cast<uint32_t>(image.height());
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  int error = spng_encode_image(ctx, image.row(0), image.stride() * image.height(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
  std::string out;
  if (error == 0) {
    size_t length = 0;
    void* buffer = spng_get_png_buffer(ctx, &length, &error);
    if (buffer != nullptr) {
      out.assign(static_cast<const char*>(buffer), length);
      free(buffer);
    }
  }
  spng_ctx_free(ctx);
  if (error != 0) return absl::InternalError(spng_strerror(error));
  return out;
}

template <absl::StatusOr<std::string> (*Encode)(const RgbaImage&, int)>
void BM_OtherEncoder(benchmark::State& state) {
  const RgbaImage& image = PageImage();
  const int level = static_cast<int>(state.range(0));
  absl::StatusOr<std::string> first = Encode(image, level);
  if (!first.ok() || !SamePixels(*first, image)) {
    state.SkipWithError("the PNG does not decode to the same pixels");
    return;
  }
  for (auto _ : state) {
    absl::StatusOr<std::string> png = Encode(image, level);
    benchmark::DoNotOptimize(png);
  }
  state.counters["bytes"] = static_cast<double>(first->size());
}
// libdeflate's level (1 to 12), no row filter
BENCHMARK(BM_OtherEncoder<EncodePngWithLibdeflate>)
    ->Name("BM_Libdeflate")
    ->ArgName("level")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond);
// zlib's level through libspng, no row filter
BENCHMARK(BM_OtherEncoder<EncodePngWithSpng>)
    ->Name("BM_Spng")
    ->ArgName("level")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void BM_CairoPng(benchmark::State& state) {
  const RgbaImage& image = PageImage();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int64_t y = 0; y < kHeight; ++y) {
    auto* out = reinterpret_cast<uint32_t*>(data + y * stride);
    const uint8_t* in = image.row(y);
    for (int64_t x = 0; x < kWidth; ++x) {
      out[x] = (uint32_t{in[x * 4 + 3]} << 24) | (uint32_t{in[x * 4]} << 16) |
               (uint32_t{in[x * 4 + 1]} << 8) | in[x * 4 + 2];
    }
  }
  cairo_surface_mark_dirty(surface);
  size_t size = 0;
  for (auto _ : state) {
    std::string png;
    cairo_surface_write_to_png_stream(surface, AppendPng, &png);
    size = png.size();
    benchmark::DoNotOptimize(png);
  }
  cairo_surface_destroy(surface);
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CairoPng)->Unit(benchmark::kMillisecond);

// MeasureEncoding encodes the page with `encode` on every iteration and reports its bytes.
template <typename Encode>
void MeasureEncoding(benchmark::State& state, Encode encode) {
  const RgbaImage& image = PageImage();
  size_t size = 0;
  for (auto _ : state) {
    absl::StatusOr<std::string> bytes = encode(image);
    if (!bytes.ok()) state.SkipWithError("encoding failed");
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_EncodeJpeg(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  MeasureEncoding(state, [&](const RgbaImage& image) { return EncodeJpeg(image, quality); });
}
BENCHMARK(BM_EncodeJpeg)
    ->ArgName("quality")
    ->Arg(50)
    ->Arg(80)
    ->Arg(95)
    ->Unit(benchmark::kMillisecond);

void BM_EncodeWebp(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0)), method = static_cast<int>(state.range(1));
  MeasureEncoding(state,
                  [&](const RgbaImage& image) { return EncodeWebp(image, quality, method); });
}
// quality, method (0 fastest to 6)
BENCHMARK(BM_EncodeWebp)
    ->ArgNames({"quality", "method"})
    ->Args({80, 0})
    ->Args({80, 1})
    ->Args({80, 2})
    ->Args({80, 4})
    ->Args({50, 0})
    ->Args({95, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace k27::web_render

BENCHMARK_MAIN();
