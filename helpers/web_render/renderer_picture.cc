// The Renderer's pictures: the script that measures the page and settles its fixed elements, the
// plan of the picture's region, the tiles photographed screen by screen (each waiting for what it
// shows), and the encoding of the whole. The Renderer's other steps are in renderer.cc.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "helpers/web_render/jpeg.h"
#include "helpers/web_render/renderer.h"
#include "helpers/web_render/webp.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::kSnapshotRole;
using ::k27::sdk::http::render_protocol::RenderRequest;

// The settling of fixed and sticky elements. Every position is read before any is changed, so
// that each element is measured on the page at rest at its top. A fixed element becomes absolute
// at the place it had, with the size it had; a sticky one stays in the flow where it stands.
constexpr std::string_view kSettleFixedElements = R"JS(
  var fixed = [], sticky = [];
  var all = document.querySelectorAll('*');
  for (var i = 0; i < all.length; i++) {
    var e = all[i];
    if (!e.style) continue;
    var position = getComputedStyle(e).position;
    if (position === 'fixed') {
      fixed.push([e, e.getBoundingClientRect(), e.offsetWidth, e.offsetHeight]);
    } else if (position === 'sticky') {
      sticky.push(e);
    }
  }
  var set = function(e, name, value) { e.style.setProperty(name, value, 'important'); };
  sticky.forEach(function(e) {
    set(e, 'position', 'relative');
    ['top', 'right', 'bottom', 'left'].forEach(function(side) { set(e, side, 'auto'); });
  });
  fixed.forEach(function(f) {
    var e = f[0], was = f[1];
    set(e, 'position', 'absolute');
    set(e, 'transition', 'none');
    if (f[2] !== undefined) {
      set(e, 'box-sizing', 'border-box');
      set(e, 'width', f[2] + 'px');
      set(e, 'height', f[3] + 'px');
    }
    set(e, 'right', 'auto');
    set(e, 'bottom', 'auto');
    set(e, 'top', '0px');
    set(e, 'left', '0px');
    // Offsets move an absolute box linearly: one measurement says where 0 puts it.
    var at = e.getBoundingClientRect();
    set(e, 'top', (was.top - at.top) + 'px');
    set(e, 'left', (was.left - at.left) + 'px');
  });
)JS";

// The rest of PictureScript: the element's box and the document's height.
constexpr std::string_view kMeasurePicture = R"JS(
  var box = null, invalid = false;
  if (selector) {
    try {
      var found = document.querySelector(selector);
      if (found) {
        var r = found.getBoundingClientRect();
        box = {x: r.left + window.scrollX, y: r.top + window.scrollY, width: r.width,
               height: r.height};
      }
    } catch (error) {
      invalid = true;
    }
  }
  return JSON.stringify({element: box, invalid: invalid, height: Math.max(
      document.documentElement.scrollHeight, document.body ? document.body.scrollHeight : 0)});
)JS";

bool NeedsPictureScript(const RenderRequest& options) {
  const RenderRequest defaults;
  return SettlesFixedElements(options) || options.viewport_width != defaults.viewport_width ||
         options.viewport_height != defaults.viewport_height ||
         options.device_scale_factor != defaults.device_scale_factor;
}

}  // namespace

std::string ScrollScript(int64_t y) {
  return absl::StrFormat("window.scrollTo(0, %d); window.scrollY;", y);
}

std::string PictureScript(bool settle, std::string_view selector) {
  std::string script = "(function(selector) {\n  window.scrollTo(0, 0);";
  if (settle) script += kSettleFixedElements;
  script += kMeasurePicture;
  return script + "})(" + Json(std::string(selector)).dump() + ")";
}

void Renderer::planPicture() {
  if (!NeedsPictureScript(state_.options)) {
    PageFacts page;
    page.document_height = state_.documentHeight;
    startTiles(page);
    return;
  }
  webView_->EvaluateJavaScript(
      PictureScript(SettlesFixedElements(state_.options), state_.options.element),
      [this](ScriptResult result) { didPreparePicture(std::move(result)); });
}

void Renderer::didPreparePicture(ScriptResult result) {
  if (ended()) return;
  const Json facts = result.kind == ScriptResult::Kind::kString
                         ? Json::parse(result.string_value, nullptr, /*allow_exceptions=*/false,
                                       /*ignore_comments=*/false)
                         : Json();
  if (!facts.is_object() || !facts.contains("height") || !facts["height"].is_number()) {
    Fail(absl::InternalError(result.error_description.value_or("Cannot measure rendered page")));
    return;
  }
  // The page can replace what the script calls; anything but a number reads as 0.
  auto number = [](const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  const std::string& selector = state_.options.element;
  if (auto invalid = facts.find("invalid"); invalid != facts.end() && *invalid == true) {
    Fail(absl::InvalidArgumentError(
        absl::StrCat("element is not a CSS selector the engine can read: ", selector)));
    return;
  }
  PageFacts page;
  page.document_height = ToInt64(std::ceil(facts["height"].get<double>()));
  if (!selector.empty()) {
    auto box = facts.find("element");
    if (box == facts.end() || !box->is_object()) {
      Fail(absl::NotFoundError(absl::StrCat("no element matches \"", selector, "\"")));
      return;
    }
    page.element = CssBox{.x = number(*box, "x"),
                          .y = number(*box, "y"),
                          .width = number(*box, "width"),
                          .height = number(*box, "height")};
  }
  startTiles(page);
}

void Renderer::startTiles(const PageFacts& page) {
  absl::StatusOr<PictureRegion> region = PlanRegion(state_.options, state_.viewport, page);
  if (!region.ok()) {
    Fail(region.status());
    return;
  }
  // A picture the encoder cannot make is not worth photographing.
  const std::string& format = state_.options.image_format;
  absl::Status size = format == "jpeg"   ? CheckJpegSize(region->width, region->height)
                      : format == "webp" ? CheckWebpSize(region->width, region->height)
                                         : absl::OkStatus();
  if (!size.ok()) {
    Fail(size);
    return;
  }
  state_.region = *region;
  state_.outputHeight = region->height;
  captureTile(region->top);
}

void Renderer::captureTile(int64_t y) {
  if (ended()) return;
  if (y >= state_.region.bottom()) {
    encodeImage();
    return;
  }
  webView_->EvaluateJavaScript(ScrollScript(TileScrollTarget(y, state_.viewport)),
                               [this, y](ScriptResult result) { didScroll(y, std::move(result)); });
}

void Renderer::didScroll(int64_t y, ScriptResult result) {
  if (ended()) return;
  if (result.kind != ScriptResult::Kind::kNumber) {
    Fail(absl::InternalError(result.error_description.value_or("Cannot scroll rendered document")));
    return;
  }
  // std::round rounds halves away from zero: 719.5 is 720. The page reports what it likes; a
  // position beyond ±2^53 device pixels means nothing, and pinning it keeps y − scrollY from
  // overflowing.
  constexpr double kFarthest = 9007199254740992.0;
  const int64_t scrollY = ToInt64(
      std::clamp(std::round(result.number_value * state_.viewport.scale), -kFarthest, kFarthest));
  if (state_.options.screen_wait_ms == 0) {
    webView_->PostDelayed(kTilePause, [this, y, scrollY] { takeTileSnapshot(y, scrollY); });
    return;
  }
  screenWait_.Start(absl::Milliseconds(state_.options.screen_wait_ms),
                    [this, y, scrollY] { takeTileSnapshot(y, scrollY); });
}

void Renderer::takeTileSnapshot(int64_t y, int64_t scrollY) {
  if (ended()) return;
  webView_->TakeSnapshot([this, y, scrollY](SnapshotResult result) {
    didTakeSnapshot(y, scrollY, std::move(result));
  });
}

void Renderer::didTakeSnapshot(int64_t y, int64_t scrollY, SnapshotResult result) {
  if (ended()) return;
  if (!result.image.has_value()) {
    Fail(absl::InternalError(result.error_description.value_or("Cannot capture WebKit snapshot")));
    return;
  }
  const TilePlacement tile = PlaceTile(state_.region, y, scrollY, state_.viewport);
  state_.tileImages.push_back(std::move(*result.image));
  state_.tileSourceTops.push_back(tile.source_top);
  state_.tileDestinationTops.push_back(tile.destination_top);
  state_.tileHeights.push_back(tile.height);
  captureTile(y + state_.viewport.device_height());
}

// Composition and encoding ----------------------------------------------------------------------

void Renderer::encodeImage() {
  const PictureRegion& region = state_.region;
  std::optional<RgbaImage> bitmap = RgbaImage::Allocate(region.width, region.height);
  if (!bitmap.has_value()) {
    Fail(absl::InternalError("Cannot allocate snapshot bitmap"));
    return;
  }
  // The engine paints white behind a page, but for a transparent picture, whose tiles say where
  // the page painted.
  const uint8_t ground = state_.options.transparent ? 0 : 255;
  bitmap->Fill(ground, ground, ground, ground);
  for (size_t i = 0; i < state_.tileImages.size(); ++i) {
    bitmap->CopyBand(state_.tileImages[i], region.left, state_.tileSourceTops[i],
                     state_.tileDestinationTops[i], state_.tileHeights[i]);
  }
  const std::string& format = state_.options.image_format;
  const int quality = static_cast<int>(state_.options.image_quality);
  absl::StatusOr<std::string> encoded = format == "jpeg"   ? EncodeJpeg(*bitmap, quality)
                                        : format == "webp" ? EncodeWebp(*bitmap, quality)
                                                           : EncodePng(*bitmap);
  bitmap.reset();
  const char* name = format == "jpeg" ? "JPEG" : format == "webp" ? "WebP" : "PNG";
  if (format != "png" && !encoded.ok()) {
    Fail(encoded.status());
    return;
  }
  if (!encoded.ok() || encoded->size() > state_.options.max_image_bytes) {
    Fail(absl::ResourceExhaustedError(absl::StrCat("Rendered ", name, " exceeds max_image_bytes")));
    return;
  }
  const double scale = state_.viewport.scale;
  const Json metadata = {
      {"width", region.width},
      {"height", region.height},
      {"tile_count", static_cast<uint64_t>(state_.tileImages.size())},
      {"pixel_scale", scale == std::floor(scale) ? Json(static_cast<int64_t>(scale)) : Json(scale)},
  };
  if (!sendArtifact(kSnapshotRole, absl::StrCat("image/", format), *encoded, metadata)) return;
  printDocument();
}

// Printing --------------------------------------------------------------------------------------

}  // namespace k27::web_render
