// The frames of one page of the helper, on their way to the parent: the control frames that start
// or end a part of the page (`response`, `artifact_begin`, `complete`, `error`) carry the
// command's `render_id`, and the page's last frame tells, when the command asked for `keep_alive`,
// whether the helper goes on to read another command or retires after this page.
//
//   PageSink page(out, {.render_id = 7, .keep_alive = true, .fit = [] { return true; }});
//   Renderer renderer(engine, &page);
//   … the render …
//   if (!page.goes_on()) return 0;     // `retiring` went out on its last frame
//
// The helper goes on only after a page whose end leaves it fit for another
// (sdk/http/render_failure/helper_reuse.h) and when `fit`, asked as the last frame goes out, says
// so (the helper's own memory is under its bound). Nothing is written after the last frame.
//
// Thread-safety: like the sink it writes to, one thread.

#ifndef HELPERS_WEB_RENDER_PAGE_SINK_H_
#define HELPERS_WEB_RENDER_PAGE_SINK_H_

#include <cstdint>
#include <string_view>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "helpers/web_render/output.h"
#include "k27/json_codec.h"

namespace k27::web_render {

class PageSink : public FrameSink {
 public:
  struct Options {
    // render_id is the command's; 0 adds none.
    int64_t render_id = 0;
    // keep_alive: the command asked the helper to read another after this page.
    bool keep_alive = false;
    // fit tells, as the last frame goes out, whether the helper is still fit to go on; null: it is.
    absl::AnyInvocable<bool()> fit;
  };

  // `out` must outlive the sink.
  PageSink(FrameSink& out, Options options) : out_(out), options_(std::move(options)) {}

  absl::Status WriteControl(const Json& message) override;
  absl::Status WriteData(std::string_view bytes) override;

  // ended: the page's last frame (`complete` or `error`) was written, or a write failed.
  bool ended() const { return ended_; }
  // goes_on: the page has ended, the command asked for `keep_alive`, the last frame went out whole
  // and did not say `retiring`.
  bool goes_on() const { return goes_on_; }

 private:
  FrameSink& out_;
  Options options_;
  bool ended_ = false;
  bool goes_on_ = false;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_PAGE_SINK_H_
