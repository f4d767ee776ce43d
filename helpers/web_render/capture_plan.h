// The geometry of a picture: which region of the document it shows, in device pixels, and where
// each viewport-high tile photographed of it goes. The Renderer asks it; it knows no engine.
//
//   absl::StatusOr<PictureRegion> region =
//       PlanRegion(options, viewport, PageFacts{.document_height = 5000});
//   for (int64_t row = region->top; row < region->bottom(); row += viewport.device_height()) {
//     scroll to TileScrollTarget(row, viewport); learn the device row the page reached;
//     TilePlacement tile = PlaceTile(*region, row, reached_row, viewport);
//   }
//
// Coordinates are those of the document (0 at its top), in device pixels: CSS pixels times the
// viewport's scale. The region spans at most the viewport's width (the page is never scrolled
// sideways) and the document's height.
//
// Thread-safety: plain functions and values.

#ifndef HELPERS_WEB_RENDER_CAPTURE_PLAN_H_
#define HELPERS_WEB_RENDER_CAPTURE_PLAN_H_

#include <cstdint>
#include <optional>

#include "absl/status/statusor.h"
#include "helpers/web_render/web_engine.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {

// kLargestPicturePixels bounds a picture (1280 × 104,857 pixels, 512 MiB of RGBA): a page can
// claim any height, and its tiles and the composed picture are all held in memory.
inline constexpr int64_t kLargestPicturePixels = int64_t{1} << 27;

// PictureRegion is a rectangle of the document in device pixels.
struct PictureRegion {
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;

  int64_t bottom() const { return top + height; }
  bool operator==(const PictureRegion&) const = default;
};

// CssBox is a rectangle of the document in CSS pixels, as the page measures it.
struct CssBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// PageFacts are what the page said about itself before the picture was planned.
struct PageFacts {
  // document_height is the document's height in CSS pixels.
  int64_t document_height = 0;
  // element is the border box of the element the request names, when it names one.
  std::optional<CssBox> element;
};

// SettlesFixedElements tells whether the picture of `options` is taken with the page's fixed and
// sticky elements put where they stand at the top of the page (`full_page`, `max_screens`,
// `clip`, `element`); the picture of `image_screen_heights` screens alone shows them as each tile
// found them.
bool SettlesFixedElements(const sdk::http::render_protocol::RenderRequest& options);

// PlanRegion is the region the picture of `options` shows: the element's box, else the clip,
// else `max_screens` screens from the top, else the whole document, else `image_screen_heights`
// screens from the top (the document's height when it is shorter); a document shorter
// than the viewport counts as one viewport high. A clip or box is taken outward to whole device
// pixels and cut to the page. INVALID_ARGUMENT when a clip, and NOT_FOUND when an element's box,
// has nothing left on the page; RESOURCE_EXHAUSTED for a region of more than
// `kLargestPicturePixels`.
absl::StatusOr<PictureRegion> PlanRegion(const sdk::http::render_protocol::RenderRequest& options,
                                         const Viewport& viewport, const PageFacts& page);

// TileScrollTarget is the scroll position, in CSS pixels, that puts device row `row` of the
// document at the top of the viewport.
int64_t TileScrollTarget(int64_t row, const Viewport& viewport);

// TilePlacement says which rows of a tile go where in the picture.
struct TilePlacement {
  // source_top is the tile's first row used; destination_top the picture's row it goes to.
  int64_t source_top = 0;
  int64_t destination_top = 0;
  int64_t height = 0;
  bool operator==(const TilePlacement&) const = default;
};

// PlaceTile places the tile photographed for device row `row` of `region`, when the page reported
// a scroll position of `reached_row` device rows. A page that stopped short of `row` (the
// document's end) shows the rows wanted lower in the viewport; one that went past shows them from
// the tile's top.
TilePlacement PlaceTile(const PictureRegion& region, int64_t row, int64_t reached_row,
                        const Viewport& viewport);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_CAPTURE_PLAN_H_
