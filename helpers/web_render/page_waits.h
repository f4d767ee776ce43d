// What the helper waits for, and does to the page, between the end of its load and its
// serialization: the request's members of when the page is read (sdk/http/render/messages.h), in
// this order:
//
//   1. wait_until "networkidle": no request of the page in flight for `kNetworkIdleMs`;
//   2. wait_for_selector: `document.querySelector` finds an element, asked every `kPollInterval`;
//   3. wait_for_function: the expression is truthy, asked likewise (an expression that throws is
//      not true yet; one that gives a promise is awaited, and its value counts);
//   4. delay_ms;
//   5. scripts, each run in order as a program of its own at the page's top level, as a <script>
//      element would run it, its value awaited when it is a promise; a program that uses `await`
//      or `return` at its top level runs as the body of an async function instead (its `var`s are
//      its own, and its value is what it returns). The first that throws, or whose promise is
//      rejected, ends the waits with INVALID_ARGUMENT "scripts[N] threw: " and the exception's
//      text. A page whose policy forbids `eval` gets each program run as before, unawaited, its
//      value null;
//   6. scroll_through: down one viewport at a time to the page's end, then back to the top.
//
// Nothing bounds a wait here: the render's time-out does, and `Stop` ends them.
//
//   PageWaits waits(engine, &requests);
//   waits.Start(options, [](absl::Status status) { ... });   // OK: the page may be read
//   waits.Stop();                                             // the render ended first
//
// A request that asks for none of them is done at once: `done` is called from inside `Start`,
// and nothing is evaluated, so that such a render runs exactly as one of the first protocol.
//
// Thread-safety: the engine's thread. The engine and the counter must outlive the waits; the
// waits must outlive the engine's completions and tasks (tear the engine down first).

#ifndef HELPERS_WEB_RENDER_PAGE_WAITS_H_
#define HELPERS_WEB_RENDER_PAGE_WAITS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "helpers/web_render/request_counter.h"
#include "helpers/web_render/web_engine.h"
#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render {

// How often a condition is asked again, and how long scroll_through stays at each position for
// the page's observers to see it.
inline constexpr absl::Duration kPollInterval = absl::Milliseconds(50);
inline constexpr absl::Duration kScrollPause = absl::Milliseconds(100);
// kMostScrollScreens bounds scroll_through on a page that grows as it is scrolled.
inline constexpr int64_t kMostScrollScreens = 100;

// JsString is `text` as a JavaScript string literal (ASCII only; a byte that is not UTF-8 stands
// as U+FFFD).
std::string JsString(std::string_view text);

// The scripts of the waits, each giving a number: 1 when the condition holds, else 0. The
// function's is the body of an async function (`WebEngine::CallAsyncJavaScript`), which awaits
// what the expression gives.
std::string SelectorScript(std::string_view selector);
std::string FunctionScript(std::string_view expression);
// ProgramScript is the body of an async function that runs `source` as a program (above) and
// gives one JSON text: {"value": V}, V being what the program gave, awaited, as JSON (null for
// what JSON cannot hold), or {"unevaluated": true} when the page forbids `eval`.
std::string ProgramScript(std::string_view source);
// PlainProgramScript runs `source` as a program, unawaited, its value left out (a page's node,
// say, would not come back as a result): how a page that forbids `eval` gets it run.
std::string PlainProgramScript(std::string_view source);
// ProgramValue is the JSON value of what ProgramScript gave; null for anything else. `evaluated`
// is set false when the page forbade `eval`.
Json ProgramValue(const ScriptResult& result, bool* evaluated);
// ScrollThroughScript scrolls to `y` and gives the document's height.
std::string ScrollThroughScript(int64_t y);

// IntakeCheckScript is the script that tells whether the options' selector parses and their
// expression compiles: "" when they do, else the name of the first member that does not; empty
// when the options have neither.
std::string IntakeCheckScript(const sdk::http::render_protocol::RenderRequest& options);

// CheckPageWaits evaluates `IntakeCheckScript` in the engine's blank page before anything loads,
// stepping the engine's loop until it answers or the options' time-out passes:
// INVALID_ARGUMENT "invalid render request: wait_for_selector must be a valid CSS selector" (or
// "wait_for_function must be a JavaScript expression"), UNAVAILABLE when the engine could not
// answer, DEADLINE_EXCEEDED at the time-out. Call before the engine has a client.
absl::Status CheckPageWaits(WebEngine& engine,
                            const sdk::http::render_protocol::RenderRequest& options);

class PageWaits {
 public:
  // `engine` and `requests` are not owned.
  PageWaits(WebEngine* engine, const RequestCounter* requests)
      : engine_(engine), requests_(requests) {}
  PageWaits(const PageWaits&) = delete;
  PageWaits& operator=(const PageWaits&) = delete;

  // Start runs the waits `options` ask for, then calls `done` once with OK, or with the failure
  // of a script. Call once.
  void Start(const sdk::http::render_protocol::RenderRequest& options,
             absl::AnyInvocable<void(absl::Status)> done);

  // Stop ends the waits: nothing more is evaluated or posted, and `done` is not called.
  void Stop() { stopped_ = true; }

  // reached_scripts tells whether the waits got as far as the request's scripts.
  bool reached_scripts() const { return started_ && step_ >= Step::kScripts; }

  // waiting_for names what is being waited for ("wait_for_selector", "scripts[2]", ...), or is
  // empty when nothing is.
  std::string waiting_for() const;

  // script_results are the JSON values the scripts gave, in order, when the options have
  // `return_script_results`; empty otherwise.
  const std::vector<Json>& script_results() const { return script_results_; }
  std::vector<Json>& mutable_script_results() { return script_results_; }

 private:
  enum class Step { kNetworkIdle, kSelector, kFunction, kDelay, kScripts, kScrollThrough, kDone };

  // Run starts the current step, or passes over the steps the options do not ask for.
  void Run();
  // Advance goes on to the next step.
  void Advance();
  void Finish(absl::Status status);

  void CheckNetworkIdle();
  // Poll asks `script` until it holds; `awaited` runs it as an async function's body.
  void Poll(std::string script, bool awaited);
  void DidRunScript(size_t index, ScriptResult result);
  void RunScript(size_t index);
  void ScrollThrough(int64_t y);
  void ScrollBack();

  WebEngine* engine_;
  const RequestCounter* requests_;
  sdk::http::render_protocol::RenderRequest options_;
  absl::AnyInvocable<void(absl::Status)> done_;
  Step step_ = Step::kNetworkIdle;
  bool started_ = false;
  bool stopped_ = false;
  size_t script_index_ = 0;
  std::vector<Json> script_results_;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_PAGE_WAITS_H_
