/*
 * Works out, in device pixels, which part of a page a picture shows and how scrolled tiles fill
 * it. PlanRegion measures the page, picks one source for the region, cuts it to the page and
 * passes it through Bounded last. The caller then walks the region's rows, scrolling with
 * TileScrollTarget and handing the row really reached to PlaceTile. Nothing is kept between calls.
 */
#include "helpers/web_render/capture_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::RenderRequest;

namespace render_protocol = ::k27::sdk::http::render_protocol;

// The page decides the numbers; these keep every product and sum of them inside int64_t.
constexpr double kFarthest = 1e15;

// The clamp comes before the cast because converting a double outside int64_t's range is
// undefined.
int64_t Floor(double value) {
  return static_cast<int64_t>(std::floor(std::clamp(value, -kFarthest, kFarthest)));
}
int64_t Ceil(double value) {
  return static_cast<int64_t>(std::ceil(std::clamp(value, -kFarthest, kFarthest)));
}

// DeviceBox turns a box of CSS pixels into the device pixels it touches, cut to the page.
PictureRegion DeviceBox(const CssBox& box, const Viewport& viewport, int64_t page_height) {
  const double scale = viewport.scale;
  const int64_t left = std::max<int64_t>(0, Floor(box.x * scale));
  const int64_t top = std::max<int64_t>(0, Floor(box.y * scale));
  // Near edges round down and far edges up, so a pixel touched in part is kept: at scale 1.5, x
  // 10.5 and width 100 span 15.75 to 165.75, giving left 15 and width 151.
  const int64_t right = std::min(viewport.device_width(), Ceil((box.x + box.width) * scale));
  const int64_t bottom = std::min(page_height, Ceil((box.y + box.height) * scale));
  // An empty or inverted box becomes all zeros, so PlanRegion need test only the height.
  if (right <= left || bottom <= top) return {};
  return {.left = left, .top = top, .width = right - left, .height = bottom - top};
}

absl::StatusOr<PictureRegion> Bounded(const PictureRegion& region) {
  // Dividing the limit avoids a product that could overflow. At width 1280, 104857 rows pass and
  // 104858 are refused.
  if (region.height > kLargestPicturePixels / std::max<int64_t>(region.width, 1)) {
    return absl::ResourceExhaustedError(
        absl::StrCat("the picture would be ", region.width, " x ", region.height,
                     " pixels, more than the ", kLargestPicturePixels, " the helper composes"));
  }
  return region;
}

}  // namespace

bool SettlesFixedElements(const RenderRequest& options) {
  return options.full_page || options.max_screens > 0 || !options.clip.is_null() ||
         !options.element.empty();
}

absl::StatusOr<PictureRegion> PlanRegion(const RenderRequest& options, const Viewport& viewport,
                                         const PageFacts& page) {
  const int64_t tile_rows = viewport.device_height();
  // The document is at least one viewport high, whatever it says.
  const double document_css = std::max<double>(
      static_cast<double>(viewport.height),
      std::min(static_cast<double>(page.document_height), kFarthest / viewport.scale));
  // The tiny subtraction keeps floating-point error just above a whole number from adding a row;
  // 1001 CSS pixels at 1.5 still give 1502.
  const int64_t page_height = std::max(tile_rows, Ceil(document_css * viewport.scale - 1e-9));
  const PictureRegion whole_width = {.left = 0, .top = 0, .width = viewport.device_width()};

  if (!options.element.empty()) {
    const PictureRegion box = page.element.has_value()
                                  ? DeviceBox(*page.element, viewport, page_height)
                                  : PictureRegion{};
    if (box.height == 0) {
      return absl::NotFoundError(absl::StrCat("the element that \"", options.element,
                                              "\" matches has no box on the page"));
    }
    return Bounded(box);
  }
  // A clip from which ReadClip gets no value falls through to the choices below.
  if (std::optional<render_protocol::ClipRect> clip = render_protocol::ReadClip(options.clip)) {
    const PictureRegion box =
        DeviceBox({.x = clip->x, .y = clip->y, .width = clip->width, .height = clip->height},
                  viewport, page_height);
    if (box.height == 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("clip lies outside the page, which is ", viewport.width, " x ",
                       static_cast<int64_t>(document_css), " CSS pixels"));
    }
    return Bounded(box);
  }
  PictureRegion region = whole_width;
  if (options.max_screens > 0) {
    region.height = std::min(options.max_screens * tile_rows, page_height);
  } else if (options.full_page) {
    region.height = page_height;
  } else {
    const int64_t screens = std::max<int64_t>(1, options.image_screen_heights);
    region.height = std::min(screens * tile_rows, page_height);
  }
  return Bounded(region);
}

int64_t TileScrollTarget(int64_t row, const Viewport& viewport) {
  // Rounding to whole CSS pixels can miss the row slightly: at scale 1.5, row 100 gives 67, which
  // is device row 100.5.
  return static_cast<int64_t>(std::llround(static_cast<double>(row) / viewport.scale));
}

TilePlacement PlaceTile(const PictureRegion& region, int64_t row, int64_t reached_row,
                        const Viewport& viewport) {
  const int64_t tile_rows = viewport.device_height();
  const int64_t height = std::min(region.bottom() - row, tile_rows);
  // Positive when the page stopped short. For row 1440 of 1500 with 780 reached, the offset is 660
  // and the last 60 of 720 tile rows are used.
  const int64_t offset = row - reached_row;
  return {.source_top = offset < 0 ? 0 : std::min(offset, tile_rows - height),
          .destination_top = row - region.top,
          .height = height};
}

}  // namespace k27::web_render
