// What the helper does on the page after its waits: the request's `steps`
// (sdk/http/render/page_steps.h), one after another, as a person at the view would do them.
//
// The gestures are real input: a step finds its element (waiting until it exists, has a box and
// is not covered by another element at its centre), scrolls it into the middle of the view,
// and the engine delivers pointer and key events there (`WebEngine::SendInput`), which the page
// sees as trusted. Then the step waits until the page has seen the gesture's last event, or
// `kInputSettle` has passed (a gesture that loads another page takes the listener with it). "type"
// and "press" with a selector focus the element first and put the caret at its end; "select"
// chooses its option by script (a native menu is not a page's element) and fires `input` and
// `change`. The waits and "script" run as the waits of the request do (page_waits.h), and "goto"
// loads its URL in the main frame and waits for the load to finish.
//
// Each step has its own time-out, its `timeout_ms`; a failed step ends the steps with its index
// and action in the message, as "steps[2] (click): no element matches \"#accept\"", and a step
// that takes too long with DEADLINE_EXCEEDED "steps[2] (click) timed out after 30000 ms". The
// render's own time-out bounds them all.
//
//   StepRunner steps(engine, &requests);
//   steps.Start(std::move(list), options, [](absl::Status status) { ... });
//   steps.DidFinishNavigation();                 // from the engine's client, for "goto"
//   steps.Stop();                                // the render ended first
//
// Thread-safety: the engine's thread. The engine and the counter must outlive the runner; the
// runner must outlive the engine's completions and tasks (tear the engine down first).

#ifndef HELPERS_WEB_RENDER_STEPS_H_
#define HELPERS_WEB_RENDER_STEPS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "helpers/web_render/page_waits.h"
#include "helpers/web_render/request_counter.h"
#include "helpers/web_render/web_engine.h"
#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/page_steps.h"

namespace k27::web_render {

// kInputSettle bounds the wait for the page to have seen a gesture.
inline constexpr absl::Duration kInputSettle = absl::Seconds(1);

// LocateScript finds the element of `selector` for a step and scrolls it into view; it gives one
// JSON text {"state": S, ...}: "invalid" (the selector does not parse), "missing", "hidden" (no
// box), "covered" (another element is at its centre; only when `pointer`), or "ready" with its
// centre `x` and `y` in CSS pixels of the viewport and `seen`, the count of `event` (mouseup,
// mousemove or keyup) the page has seen so far. With `focus`, a ready element is focused and its
// caret put at its end.
std::string LocateScript(std::string_view selector, bool pointer, bool focus,
                         std::string_view event);
// SeenScript gives the count of `event` the page has seen, or -1 in a document that has no count
// (another page has loaded).
std::string SeenScript(std::string_view event);
// SelectScript chooses the option of `value` (its value, else its label) in the <select> of
// `selector`: "ready", "missing", "invalid", "not a select" or "no option".
std::string SelectScript(std::string_view selector, std::string_view value);

class StepRunner {
 public:
  // `engine` and `requests` are not owned.
  StepRunner(WebEngine* engine, const RequestCounter* requests)
      : engine_(engine), requests_(requests) {}
  StepRunner(const StepRunner&) = delete;
  StepRunner& operator=(const StepRunner&) = delete;

  // Start runs `steps` in order, then calls `done` once with OK or with the failure of a step.
  // `options` gives the header fields of "goto" and whether script results are kept. Call once.
  void Start(std::vector<sdk::http::render_protocol::PageStep> steps,
             const sdk::http::render_protocol::RenderRequest& options,
             absl::AnyInvocable<void(absl::Status)> done);

  // Stop ends the steps: nothing more is evaluated, sent or posted, and `done` is not called.
  void Stop();

  // DidFinishNavigation tells the runner that a load of the main frame finished.
  void DidFinishNavigation();

  // waiting_for names the step under way ("steps[2] (click)"), or is empty.
  std::string waiting_for() const;

  // script_results are the values of the "script" steps, in order, when the options keep them.
  const std::vector<Json>& script_results() const { return script_results_; }

 private:
  void Run(size_t index);
  // Finish ends the current step; the next one starts with OK.
  void Finish(absl::Status status);
  // Named is `message` prefixed with the current step's index and action.
  absl::Status Named(absl::StatusCode code, absl::string_view message) const;

  // The gestures.
  void Locate();
  void DidLocate(ScriptResult result);
  void Gesture(double x, double y, int64_t seen);
  void AwaitSeen(int64_t before, int64_t polls);
  void Select();
  // Waits and scripts, by a PageWaits of the one member.
  void RunWaits(sdk::http::render_protocol::RenderRequest members);
  void Goto();

  // generation_ names the step under way; completions of one that timed out find another.
  bool Current(uint64_t generation) const { return !stopped_ && generation == generation_; }

  WebEngine* engine_;
  const RequestCounter* requests_;
  std::vector<sdk::http::render_protocol::PageStep> steps_;
  sdk::http::render_protocol::HeaderFields headers_;
  bool keep_results_ = false;
  absl::AnyInvocable<void(absl::Status)> done_;
  size_t index_ = 0;
  uint64_t generation_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  bool awaiting_load_ = false;
  // waits_ is the wait or script under way; those of steps that ended live on in retired_waits_,
  // since a step can end from inside one of their completions.
  std::unique_ptr<PageWaits> waits_;
  std::vector<std::unique_ptr<PageWaits>> retired_waits_;
  std::vector<Json> script_results_;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_STEPS_H_
