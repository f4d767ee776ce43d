/*
 * Turns the main frame's load events and a repeated parse check into calls of `arrived_`. Each
 * load takes a new generation, and Arrive records the one it reports, so the parse check and the
 * load's end cannot both report the same load.
 */
#include "helpers/web_render/page_arrival.h"

#include <utility>

#include "helpers/web_render/page_waits.h"

namespace k27::web_render {

void PageArrival::Start(const sdk::http::render_protocol::RenderRequest& options) {
  on_parse_ = options.wait_until == "domcontentloaded";
}

bool PageArrival::Started() {
  ++loads_;
  ++generation_;
  return loads_ > 1;
}

void PageArrival::Committed() {
  if (on_parse_ && !stopped_) PollParsed(generation_);
}

void PageArrival::Finished() {
  if (arrived_generation_ != generation_) Arrive();
}

bool PageArrival::FailedBeforeCommit() {
  // After the render's first load there is no earlier document that could stand again.
  if (loads_ <= 1) return false;
  Arrive();
  return true;
}

void PageArrival::Arrive() {
  if (stopped_) return;
  // Recorded before the callback, since a load started from within it would change generation_.
  arrived_generation_ = generation_;
  arrived_();
}

void PageArrival::PollParsed(uint64_t generation) {
  engine_->EvaluateJavaScript(kDocumentParsedScript, [this, generation](ScriptResult result) {
    // A later load, or the load's end, came first.
    if (stopped_ || generation != generation_ || arrived_generation_ == generation_) return;
    if (result.kind == ScriptResult::Kind::kNumber && result.number_value == 1) {
      Arrive();
      return;
    }
    engine_->PostDelayed(kPollInterval, [this, generation] {
      // A new load, the load's end or Stop may have come during the delay.
      if (!stopped_ && generation == generation_ && arrived_generation_ != generation_) {
        PollParsed(generation);
      }
    });
  });
}

}  // namespace k27::web_render
