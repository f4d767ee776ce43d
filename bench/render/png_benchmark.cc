// How long the snapshot's PNG encoding takes, and how large it comes out, for the settings the
// helper could choose, on a page-like 1280 x 5000 image; cairo's own PNG writer (zlib's default
// level) as the reference, and the JPEG and WebP encoders at a few qualities on the same image.
//
//   build/bench/png_benchmark --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
//

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>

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
