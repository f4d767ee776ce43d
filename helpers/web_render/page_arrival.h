// Which document a render reads, and when it has arrived. The main frame loads the render's own
// request first; the page may then navigate by itself, before or after its load (a script's
// `location`, a form it submits, a meta refresh, the history), and the render reads the document
// that stands once its waits end. This unit follows those loads for the Renderer:
//
//   PageArrival arrival(engine, [&] { start the waits for arrival.generation(); });
//   arrival.Start(options);
//   engine reports:  Started() ... Committed() ... Finished()    // each main-frame load
//
// A document has arrived when its load finished, or, for `wait_until` "domcontentloaded", when it
// has been parsed (`document.readyState` is no longer "loading", asked every `kPollInterval` from
// its commit on; its load's end counts as well, should that come first). `arrived` is called at
// most once per load, and again when a later load of the page's fails before its commit, since the
// document before it then stands again. Every load started bumps `generation`, so that what was
// scheduled for the document before (its waits, its settle) can tell that it is gone.
//
// Thread-safety: the engine's thread. The engine must outlive the unit's use of it; the unit must
// outlive the engine's completions and tasks (tear the engine down first).

#ifndef HELPERS_WEB_RENDER_PAGE_ARRIVAL_H_
#define HELPERS_WEB_RENDER_PAGE_ARRIVAL_H_

#include <cstdint>
#include <string_view>

#include "absl/functional/any_invocable.h"
#include "helpers/web_render/web_engine.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {

// kDocumentParsedScript gives 1 once the document has been parsed, else 0.
inline constexpr std::string_view kDocumentParsedScript =
    "document.readyState === 'loading' ? 0 : 1";

class PageArrival {
 public:
  // `engine` is not owned; `arrived` is called from the engine's loop.
  PageArrival(WebEngine* engine, absl::AnyInvocable<void()> arrived)
      : engine_(engine), arrived_(std::move(arrived)) {}
  PageArrival(const PageArrival&) = delete;
  PageArrival& operator=(const PageArrival&) = delete;

  // Start takes the options' `wait_until`; before it, documents arrive at their load's end.
  void Start(const sdk::http::render_protocol::RenderRequest& options);
  // Stop ends the watch: nothing more is evaluated, and `arrived` is not called again.
  void Stop() { stopped_ = true; }

  // Started records that the main frame began a load. It returns true for a navigation of the
  // page's own (every load after the first), which the render counts like a server redirect.
  bool Started();
  // Committed records that the load's document replaced the one before.
  void Committed();
  // Finished records that the load ended with its document standing (also when it was stopped
  // after its commit).
  void Finished();
  // FailedBeforeCommit records that a load ended before its document replaced the one before:
  // for the page's own navigations that document stands again. False for the render's own first
  // load, whose failure is the render's.
  bool FailedBeforeCommit();

  // generation changes with every load started.
  uint64_t generation() const { return generation_; }
  // loads counts the loads started (0 until the first is reported).
  int64_t loads() const { return loads_; }

 private:
  void Arrive();
  void PollParsed(uint64_t generation);

  WebEngine* engine_;
  absl::AnyInvocable<void()> arrived_;
  bool on_parse_ = false;
  bool stopped_ = false;
  int64_t loads_ = 0;
  uint64_t generation_ = 0;
  // arrived_generation_ is the generation whose document last arrived; none before the first.
  uint64_t arrived_generation_ = ~uint64_t{0};
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_PAGE_ARRIVAL_H_
