/*
 * Drives a list of page steps over an engine's asynchronous calls, one step at a time. Start hands
 * over to Run, which arms the step's time-out and picks a path: locate, gesture and a poll of the
 * page's event count for input, one script for a select, a PageWaits for waits and scripts, a load
 * for goto. The paths meet in Finish, which runs the next index or reports a failure through
 * done_. Callbacks carry the generation_ they were made under, and Current drops them once the
 * step has changed or the runner has stopped.
 */
#include "helpers/web_render/steps.h"

#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::PageStep;
using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::sdk::http::render_protocol::StepAction;
using ::k27::sdk::http::render_protocol::StepActionName;

// The page's count of the gestures' last events, kept on its window under a symbol of the
// registry: nothing the page enumerates, and one per document.
constexpr absl::string_view kCounter = R"JS(
  const key = Symbol.for('k27.input');
  let counter = window[key];
  if (!counter) {
    counter = window[key] = {mouseup: 0, mousemove: 0, keyup: 0};
    for (const type of ['mouseup', 'mousemove', 'keyup']) {
      addEventListener(type, () => { counter[type]++; }, true);
    }
  }
)JS";

// The last event the page sees of a gesture.
std::string_view LastEventOf(StepAction action) {
  // A scroll step also asks for its event here, through Locate, and lands in the default; it ends
  // before the count is used.
  switch (action) {
    case StepAction::kClick:
      return "mouseup";
    case StepAction::kHover:
      return "mousemove";
    default:
      return "keyup";
  }
}

// How many of that event a step's gesture makes.
int64_t EventsOf(const PageStep& step) {
  // Waiting for fewer events than characters would end a typing step while its later keys are
  // still on their way.
  if (step.action != StepAction::kType) return 1;
  // One key a character, as the engine types it.
  int64_t characters = 0;
  for (unsigned char c : step.text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "hé" is 68 C3 A9,
    // of which A9 is skipped, giving 2. An empty text gives 0, so AwaitSeen ends at its first
    // reading.
    if ((c & 0xC0) != 0x80) ++characters;
  }
  return characters;
}

}  // namespace

std::string LocateScript(std::string_view selector, bool pointer, bool focus,
                         std::string_view event) {
  // The counter is installed before any input is sent, so `seen` is a base that the gesture's own
  // events add to. Scrolling precedes measuring because the rectangle is relative to the viewport,
  // and 'instant' keeps a smooth scroll from still moving the element while its centre is taken. A
  // hit on a descendant counts as the element itself, and no hit at all does not count as covered.
  // The try around setSelectionRange keeps inputs without a text selection, such as type=number,
  // from failing the script.
  return absl::StrCat(
      "(() => {", kCounter, "let e;", "try { e = document.querySelector(", JsString(selector),
      "); } catch (x) { return JSON.stringify({state: 'invalid'}); }",
      "if (!e) return JSON.stringify({state: 'missing'});",
      "e.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});",
      "const r = e.getBoundingClientRect();",
      "if (!(r.width > 0 && r.height > 0)) return JSON.stringify({state: 'hidden'});",
      "const x = r.left + r.width / 2, y = r.top + r.height / 2;",
      pointer ? "const hit = document.elementFromPoint(x, y);"
                "if (hit && hit !== e && !e.contains(hit)) "
                "return JSON.stringify({state: 'covered'});"
              : "",
      focus ? "e.focus();"
              "if (typeof e.value === 'string' && "
              "typeof e.setSelectionRange === 'function') {"
              "try { e.setSelectionRange(e.value.length, e.value.length); } "
              "catch (x) {} }"
            : "",
      "return JSON.stringify({state: 'ready', x: x, y: y, seen: counter[", JsString(event), "]});",
      "})()");
}

std::string SeenScript(std::string_view event) {
  // Unlike LocateScript, this must not install a missing counter: the -1 is how AwaitSeen learns
  // that another document has loaded. A new counter would start at 0, which with a base of 0 looks
  // like an event still to come.
  return absl::StrCat("(() => { const c = window[Symbol.for('k27.input')]; return c ? c[",
                      JsString(event), "] : -1; })()");
}

std::string SelectScript(std::string_view selector, std::string_view value) {
  // An exact value anywhere in the list wins over an earlier option whose label or trimmed text
  // matches. The option is selected before the events fire, so the page's handlers read the new
  // choice, and the events bubble to reach listeners on ancestors.
  return absl::StrCat(
      "(() => { let e;"
      "try { e = document.querySelector(",
      JsString(selector),
      "); } catch (x) { return 'invalid'; }"
      "if (!e) return 'missing';"
      "if (!(e instanceof HTMLSelectElement)) return 'not a select';"
      "const v = ",
      JsString(value),
      ";"
      "const options = Array.from(e.options);"
      "const o = options.find((o) => o.value === v) || "
      "options.find((o) => o.label === v || o.text.trim() === v);"
      "if (!o) return 'no option';"
      "e.focus();"
      "o.selected = true;"
      "e.dispatchEvent(new Event('input', {bubbles: true}));"
      "e.dispatchEvent(new Event('change', {bubbles: true}));"
      "return 'ready'; })()");
}

void StepRunner::Start(std::vector<PageStep> steps, const RenderRequest& options,
                       absl::AnyInvocable<void(absl::Status)> done) {
  steps_ = std::move(steps);
  headers_ = options.headers;
  keep_results_ = options.return_script_results;
  done_ = std::move(done);
  started_ = true;
  // With an empty list index 0 is already the end, so `done` is called before Start returns.
  Run(0);
}

void StepRunner::Stop() {
  // This alone makes Current false for the callbacks and time-outs still pending; they arrive
  // later and do nothing.
  stopped_ = true;
  if (waits_ != nullptr) waits_->Stop();
}

std::string StepRunner::waiting_for() const {
  // Once stopped_ is set the name is empty, so a failure's message has to be built before Finish
  // is called with it.
  if (!started_ || stopped_ || index_ >= steps_.size()) return "";
  return absl::StrCat("steps[", index_, "] (", std::string(StepActionName(steps_[index_].action)),
                      ")");
}

absl::Status StepRunner::Named(absl::StatusCode code, absl::string_view message) const {
  return absl::Status(code, absl::StrCat(waiting_for(), ": ", message));
}

void StepRunner::Run(size_t index) {
  if (stopped_) return;
  index_ = index;
  // Time-outs are not cancelled when a step ends. The old one still fires, finds a newer number
  // here and returns, so the number must change before anything is posted for this step.
  ++generation_;
  if (index == steps_.size()) {
    // Set before the call, so that whatever done_ calls back into finds the runner ended and done_
    // cannot run twice.
    stopped_ = true;
    std::move(done_)(absl::OkStatus());
    return;
  }
  const PageStep& step = steps_[index];
  // Armed before the action starts, so the one limit covers polling for the element, the input and
  // the wait for its event.
  engine_->PostDelayed(absl::Milliseconds(step.timeout_ms),
                       [this, generation = generation_, timeout = step.timeout_ms] {
                         if (!Current(generation)) return;
                         Finish(absl::DeadlineExceededError(
                             absl::StrCat(waiting_for(), " timed out after ", timeout, " ms")));
                       });
  // Holds the single condition of a wait or script step; the other members keep their defaults.
  RenderRequest members;
  switch (step.action) {
    case StepAction::kClick:
    case StepAction::kType:
    case StepAction::kHover:
    case StepAction::kScrollIntoView:
      return Locate();
    case StepAction::kPress:
      if (!step.selector.empty()) return Locate();
      // The -1 says that no element was located and so no count was read; Gesture then reads one
      // itself.
      return Gesture(0, 0, -1);
    case StepAction::kSelect:
      return Select();
    case StepAction::kWaitForSelector:
      members.wait_for_selector = step.selector;
      return RunWaits(std::move(members));
    case StepAction::kWaitForFunction:
      members.wait_for_function = step.expression;
      return RunWaits(std::move(members));
    case StepAction::kWait:
      members.delay_ms = step.ms;
      return RunWaits(std::move(members));
    case StepAction::kWaitForNetworkIdle:
      members.wait_until = "networkidle";
      return RunWaits(std::move(members));
    case StepAction::kScript:
      members.scripts = {step.source};
      members.return_script_results = keep_results_;
      return RunWaits(std::move(members));
    case StepAction::kGoto:
      return Goto();
  }
}

void StepRunner::Finish(absl::Status status) {
  if (stopped_) return;
  // A step that timed out can leave its wait running, so it is stopped before the next step makes
  // its own.
  if (waits_ != nullptr) {
    waits_->Stop();
    // Its completions may still be posted; it is released with the runner.
    retired_waits_.push_back(std::move(waits_));
  }
  // Left set, it would let a page load caused by a later click end that step as if it were a goto.
  awaiting_load_ = false;
  if (!status.ok()) {
    stopped_ = true;
    std::move(done_)(std::move(status));
    return;
  }
  Run(index_ + 1);
}

void StepRunner::Locate() {
  const PageStep& step = steps_[index_];
  // Pointer input lands on whatever is at the point, so only click and hover need the element
  // uncovered. Keys go to the focused element, so type and press ask for focus instead.
  const bool pointer = step.action == StepAction::kClick || step.action == StepAction::kHover;
  const bool focus = step.action == StepAction::kType || step.action == StepAction::kPress;
  engine_->EvaluateJavaScript(LocateScript(step.selector, pointer, focus, LastEventOf(step.action)),
                              [this, generation = generation_](ScriptResult result) {
                                if (Current(generation)) DidLocate(std::move(result));
                              });
}

void StepRunner::DidLocate(ScriptResult result) {
  // Parsing without exceptions turns bad text into a value that is no object. That, a result of
  // another kind or a missing state leaves `state` empty, which is polled again below like
  // "missing".
  const Json found = result.kind == ScriptResult::Kind::kString
                         ? Json::parse(result.string_value, nullptr, /*allow_exceptions=*/false,
                                       /*ignore_comments=*/false)
                         : Json();
  const std::string state =
      found.is_object() && found.contains("state") && found["state"].is_string()
          ? found["state"].get<std::string>()
          : "";
  if (state == "invalid") {
    // Waiting cannot make a selector parse, so this is the one state that fails without being
    // asked again.
    Finish(Named(absl::StatusCode::kInvalidArgument,
                 absl::StrCat("\"", steps_[index_].selector, "\" is not a valid CSS selector")));
    return;
  }
  if (state != "ready") {
    // Not there yet, not shown yet, or under another element (a dialog over the page): asked again
    // until the step's time-out.
    engine_->PostDelayed(kPollInterval, [this, generation = generation_] {
      if (Current(generation)) Locate();
    });
    return;
  }
  auto number = [&](const char* key) {
    auto it = found.find(key);
    return it != found.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  // The locate script has already done the scrolling, so no input is sent and no event awaited.
  if (steps_[index_].action == StepAction::kScrollIntoView) {
    Finish(absl::OkStatus());
    return;
  }
  Gesture(number("x"), number("y"), static_cast<int64_t>(number("seen")));
}

void StepRunner::Gesture(double x, double y, int64_t seen) {
  const PageStep& step = steps_[index_];
  InputEvent event;
  event.x = x;
  event.y = y;
  switch (step.action) {
    case StepAction::kClick:
      event.kind = InputEvent::Kind::kClick;
      break;
    case StepAction::kHover:
      event.kind = InputEvent::Kind::kMove;
      break;
    case StepAction::kType:
      event.kind = InputEvent::Kind::kText;
      event.text = step.text;
      break;
    default:
      event.kind = InputEvent::Kind::kKey;
      event.key = step.key;
      break;
  }
  auto sent = [this, generation = generation_, seen](absl::Status status) {
    if (!Current(generation)) return;
    if (!status.ok()) {
      Finish(Named(status.code(), status.message()));
      return;
    }
    AwaitSeen(seen, 0);
  };
  if (seen >= 0) {
    engine_->SendInput(event, std::move(sent));
    return;
  }
  // A key press without an element: its count is read first, in the page as it is.
  engine_->EvaluateJavaScript(
      absl::StrCat("(() => {", kCounter, "return counter.keyup; })()"),
      [this, generation = generation_, event, sent = std::move(sent)](ScriptResult result) mutable {
        // The step may have timed out while the count was read; its key must then not be sent into
        // a later step or an ended run.
        if (!Current(generation)) return;
        // Without a number there is no base to compare with, and the -1 makes AwaitSeen end the
        // step after one reading.
        const int64_t before = result.kind == ScriptResult::Kind::kNumber
                                   ? static_cast<int64_t>(result.number_value)
                                   : -1;
        engine_->SendInput(event, [sent = std::move(sent), before, this,
                                   generation = generation_](absl::Status status) mutable {
          if (!Current(generation)) return;
          if (!status.ok()) {
            Finish(Named(status.code(), status.message()));
            return;
          }
          AwaitSeen(before, 0);
        });
      });
}

void StepRunner::AwaitSeen(int64_t before, int64_t polls) {
  const PageStep& step = steps_[index_];
  // With a base of 3, typing "hé" waits for a count of 5, a click for 4.
  const int64_t wanted = before + EventsOf(step);
  engine_->EvaluateJavaScript(
      SeenScript(LastEventOf(step.action)),
      [this, generation = generation_, before, wanted, polls](ScriptResult result) {
        if (!Current(generation)) return;
        const double seen = result.kind == ScriptResult::Kind::kNumber ? result.number_value : -1;
        // A count below the one before is another document's: the gesture loaded a page.
        const bool over = before < 0 || seen < 0 || seen < before || seen >= wanted ||
                          polls * kPollInterval >= kInputSettle;
        // Running out of kInputSettle also ends the step with OK: the engine accepted the input,
        // and a page that shows no event is not a failure. The bound counts poll intervals, not
        // the time the evaluations take.
        if (over) {
          Finish(absl::OkStatus());
          return;
        }
        // `before` is passed on unchanged, so each poll measures against the count taken ahead of
        // the gesture.
        engine_->PostDelayed(kPollInterval, [this, generation, before, polls] {
          if (Current(generation)) AwaitSeen(before, polls + 1);
        });
      });
}

void StepRunner::Select() {
  const PageStep& step = steps_[index_];
  engine_->EvaluateJavaScript(SelectScript(step.selector, step.value), [this,
                                                                        generation = generation_](
                                                                           ScriptResult result) {
    if (!Current(generation)) return;
    const std::string state = result.kind == ScriptResult::Kind::kString ? result.string_value : "";
    if (state == "ready") {
      Finish(absl::OkStatus());
    } else if (state == "invalid") {
      Finish(Named(absl::StatusCode::kInvalidArgument,
                   absl::StrCat("\"", steps_[index_].selector, "\" is not a valid CSS selector")));
    } else if (state == "not a select" || state == "no option") {
      // Both fail at once, while a missing element is polled for: an option that the page adds
      // later is not waited for.
      Finish(
          Named(absl::StatusCode::kNotFound,
                state == "no option"
                    ? absl::StrCat("no option is \"", steps_[index_].value, "\"")
                    : absl::StrCat("\"", steps_[index_].selector, "\" is not a <select> element")));
    } else {
      engine_->PostDelayed(kPollInterval, [this, generation] {
        if (Current(generation)) Select();
      });
    }
  });
}

void StepRunner::RunWaits(RenderRequest members) {
  // Finish has moved any earlier PageWaits to retired_waits_, so this assignment destroys none
  // that may still have completions posted.
  waits_ = std::make_unique<PageWaits>(engine_, requests_);
  waits_->Start(members, [this, generation = generation_](absl::Status status) {
    if (!Current(generation)) return;
    if (waits_ != nullptr) {
      // Taken before Finish, which moves waits_ away and may already start the next step.
      for (Json& value : waits_->mutable_script_results()) {
        script_results_.push_back(std::move(value));
      }
    }
    if (status.ok()) {
      Finish(absl::OkStatus());
      return;
    }
    // "scripts[0] threw: ..." of the one script is this step's.
    Finish(Named(status.code(), absl::StripPrefix(status.message(), "scripts[0] ")));
  });
}

void StepRunner::Goto() {
  // Set ahead of the request, so a finish reported from inside LoadRequest would still count.
  // Until then only the time-out can end the step.
  awaiting_load_ = true;
  engine_->LoadRequest(HttpRequest{.url = steps_[index_].url, .headers = headers_});
}

void StepRunner::DidFinishNavigation() {
  // Loads that a click or the page itself starts are reported here too; outside a goto they end
  // nothing.
  if (stopped_ || !awaiting_load_) return;
  Finish(absl::OkStatus());
}

}  // namespace k27::web_render
