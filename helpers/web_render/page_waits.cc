/*
 * Holds a loaded page back until the request's conditions are met, then runs its scripts and
 * scrolls it before it is read. The free functions build the JavaScript and read its answers;
 * `CheckPageWaits` tries the selector and the expression beforehand, stepping the loop itself.
 * `PageWaits` is a state machine on the engine's callbacks: `Run` starts the current step, the
 * step's completion calls `Advance`, and `Finish` reports once. Callbacks hold a bare `this` and
 * look at `stopped_` before going on, so the object must outlive them.
 */
#include "helpers/web_render/page_waits.h"

#include <memory>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "k27/json_codec.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::RenderRequest;
using ::k27::sdk::http::render_protocol::TimeoutDelay;

namespace render_protocol = ::k27::sdk::http::render_protocol;

// Anything but the number 1 counts as not yet, an evaluation error included, so `Poll` simply asks
// again.
bool Holds(const ScriptResult& result) {
  return result.kind == ScriptResult::Kind::kNumber && result.number_value == 1;
}

absl::Status ScriptThrew(size_t index, const ScriptResult& result) {
  return absl::InvalidArgumentError(absl::StrCat(
      "scripts[", index, "] threw: ", result.error_description.value_or("an exception")));
}

}  // namespace

// The quotes are part of the result, so callers splice it into a script as it is.
std::string JsString(std::string_view text) {
  // A JSON string is a JavaScript string literal; all ASCII, it holds no line terminator
  // (U+2028, U+2029) that an older parser would stop at.
  return Json(std::string(text))
      .dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// Gives a number instead of the element, since `Holds` looks for the number 1.
std::string SelectorScript(std::string_view selector) {
  return absl::StrCat("document.querySelector(", JsString(selector), ") !== null ? 1 : 0");
}

// The `await` stands inside the `try`, so a rejected promise gives 0 just as a thrown exception
// does.
std::string FunctionScript(std::string_view expression) {
  // The line break ends a line comment at the expression's end.
  return absl::StrCat("try { return (await (", std::string(expression),
                      "\n)) ? 1 : 0; } catch (e) { return 0; }");
}

// `new Function` here merely compiles the source, to learn how it must run. `1 + 1` compiles and
// goes to eval, giving {"value":2}. `return 5` compiles too, but eval refuses it, so it runs as an
// async body and gives {"value":5}. `await f()` fails the first compile and goes straight to the
// async body. If that does not compile either, the first error is thrown on. A value that
// JSON.stringify rejects, such as a cyclic object, comes back as null.
std::string ProgramScript(std::string_view source) {
  // Indirect eval runs a program at the global scope, as a <script> does, and gives its value. A
  // program that awaits or returns at its top level is no program but an async function's body,
  // and runs as that: one that awaits does not compile as a plain function's body either, and one
  // that returns fails eval's parse with the engine's word for it, before anything of it ran.
  return absl::StrCat(
      "const source = ", JsString(source), ";",
      "const Async = Object.getPrototypeOf(async function() {}).constructor;"
      "let value, body = null;"
      "try { new Function(source); } catch (e) {"
      "  if (e instanceof EvalError) return JSON.stringify({unevaluated: true});"
      "  try { body = new Async(source); } catch (x) { throw e; }"
      "}"
      "if (!body) {"
      "  try { value = (0, eval)(source); } catch (e) {"
      "    if (!(e instanceof SyntaxError) || !/Return statements/.test(e.message)) throw e;"
      "    body = new Async(source);"
      "  }"
      "}"
      "if (body) value = body();"
      "value = await value;"
      "let text;"
      "try { text = JSON.stringify(value); } catch (e) {}"
      "return '{\"value\":' + (text === undefined ? 'null' : text) + '}';");
}

// The line break keeps a line comment at the source's end from swallowing the `;void 0`, which
// makes the script's value undefined.
std::string PlainProgramScript(std::string_view source) {
  return absl::StrCat(std::string(source), "\n;void 0");
}

Json ProgramValue(const ScriptResult& result, bool* evaluated) {
  *evaluated = true;
  // `evaluated` stays true on this path and for text that is not an object, so the caller takes
  // the value as null and does not run the program again.
  if (result.kind != ScriptResult::Kind::kString) return nullptr;
  const Json parsed = Json::parse(result.string_value, nullptr, /*allow_exceptions=*/false,
                                  /*ignore_comments=*/false);
  // With exceptions off, a failed parse gives a discarded value, which is no object and ends here
  // as well.
  if (!parsed.is_object()) return nullptr;
  // A program cannot imitate this mark: if it returns {unevaluated: true}, that object sits one
  // level down, under `value`.
  if (auto it = parsed.find("unevaluated"); it != parsed.end() && *it == true) {
    *evaluated = false;
    return nullptr;
  }
  auto value = parsed.find("value");
  return value == parsed.end() ? Json(nullptr) : *value;
}

// The height is the script's last expression and so its value. The larger of the two heights is
// taken, and a document without a body counts 0 for it.
std::string ScrollThroughScript(int64_t y) {
  return absl::StrFormat(
      "window.scrollTo(0, %d); Math.max(document.documentElement.scrollHeight, document.body ? "
      "document.body.scrollHeight : 0)",
      y);
}

// The selector is tried first, so when both members are bad the answer names `wait_for_selector`.
// Each check returns from the enclosing function at its first failure.
std::string IntakeCheckScript(const RenderRequest& options) {
  std::string checks;
  if (!options.wait_for_selector.empty()) {
    // A fragment holds nothing to find: only the parse is asked for.
    absl::StrAppend(&checks, "try { document.createDocumentFragment().querySelector(",
                    JsString(options.wait_for_selector),
                    "); } catch (e) { return 'wait_for_selector'; } ");
  }
  // The parentheses make the engine take the text as an expression: `x === 1` compiles, while `a;
  // b` does not.
  if (!options.wait_for_function.empty()) {
    // Compiled, not run: the page it is meant for has not loaded.
    absl::StrAppend(&checks, "try { new Function(",
                    JsString(absl::StrCat("return (", options.wait_for_function, "\n);")),
                    "); } catch (e) { return 'wait_for_function'; } ");
  }
  if (checks.empty()) return "";
  return absl::StrCat("(function() { ", checks, "return ''; })()");
}

absl::Status CheckPageWaits(WebEngine& engine, const RenderRequest& options) {
  const std::string script = IntakeCheckScript(options);
  // A request with neither member costs no evaluation and no loop step.
  if (script.empty()) return absl::OkStatus();
  // Shared with the completion and the task, which may come after this returns.
  struct Outcome {
    std::optional<ScriptResult> result;
    bool timed_out = false;
  };
  auto outcome = std::make_shared<Outcome>();
  engine.EvaluateJavaScript(
      script, [outcome](ScriptResult result) { outcome->result = std::move(result); });
  // Nothing cancels this task when the answer comes first, so it holds its own share of the
  // outcome.
  engine.PostDelayed(TimeoutDelay(options.timeout_ms), [outcome] { outcome->timed_out = true; });
  while (!outcome->result.has_value() && !outcome->timed_out) engine.RunLoopStep();
  // The result is looked at before the time-out, so an answer that arrived in the same loop step
  // still counts.
  if (!outcome->result.has_value()) {
    return absl::DeadlineExceededError("web-render helper timed out");
  }
  const ScriptResult& result = *outcome->result;
  // The script gives a string in each of its outcomes, so another kind means that the engine could
  // not run it, not that the request is wrong.
  if (result.kind != ScriptResult::Kind::kString) {
    return absl::UnavailableError(
        result.error_description.value_or("Cannot check the request's waits in the engine"));
  }
  if (result.string_value == "wait_for_selector") {
    return absl::InvalidArgumentError(
        "invalid render request: wait_for_selector must be a valid CSS selector");
  }
  if (result.string_value == "wait_for_function") {
    return absl::InvalidArgumentError(
        "invalid render request: wait_for_function must be a JavaScript expression");
  }
  return absl::OkStatus();
}

void PageWaits::Start(const RenderRequest& options, absl::AnyInvocable<void(absl::Status)> done) {
  // The options are copied because later steps read them from callbacks, after `Start` has
  // returned.
  options_ = options;
  done_ = std::move(done);
  started_ = true;
  step_ = Step::kNetworkIdle;
  Run();
}

std::string PageWaits::waiting_for() const {
  // `Finish` sets `stopped_` too, so the name is empty after a normal end as well as after `Stop`.
  if (!started_ || stopped_) return "";
  switch (step_) {
    case Step::kNetworkIdle:
      return "wait_until networkidle";
    case Step::kSelector:
      return "wait_for_selector";
    case Step::kFunction:
      return "wait_for_function";
    case Step::kDelay:
      return "delay_ms";
    case Step::kScripts:
      // The index counts from 0: while the third script runs, this gives "scripts[2]".
      return absl::StrCat("scripts[", script_index_, "]");
    case Step::kScrollThrough:
      return "scroll_through";
    case Step::kDone:
      break;
  }
  return "";
}

void PageWaits::Run() {
  // A step that was asked for returns out of the loop and leaves the rest to its callback; `break`
  // leaves just the switch and falls to the increment. With `delay_ms` 200 alone, the first three
  // steps are passed over and a 200 ms task is posted. Its `Advance` then passes scripts and
  // scrolling and reaches `Finish`.
  for (;;) {
    if (stopped_) return;
    switch (step_) {
      case Step::kNetworkIdle:
        if (options_.wait_until == "networkidle") return CheckNetworkIdle();
        break;
      case Step::kSelector:
        if (!options_.wait_for_selector.empty()) {
          return Poll(SelectorScript(options_.wait_for_selector), /*awaited=*/false);
        }
        break;
      case Step::kFunction:
        if (!options_.wait_for_function.empty()) {
          return Poll(FunctionScript(options_.wait_for_function), /*awaited=*/true);
        }
        break;
      case Step::kDelay:
        if (options_.delay_ms > 0) {
          engine_->PostDelayed(absl::Milliseconds(options_.delay_ms), [this] {
            if (!stopped_) Advance();
          });
          return;
        }
        break;
      case Step::kScripts:
        if (!options_.scripts.empty()) return RunScript(0);
        break;
      case Step::kScrollThrough:
        if (options_.scroll_through) return ScrollThrough(0);
        break;
      case Step::kDone:
        return Finish(absl::OkStatus());
    }
    // Steps run in the order the enum declares them, so a new one must stand at its place in time.
    // `kDone` returns above and is never incremented here.
    step_ = static_cast<Step>(static_cast<int>(step_) + 1);
  }
}

void PageWaits::Advance() {
  step_ = static_cast<Step>(static_cast<int>(step_) + 1);
  Run();
}

void PageWaits::Finish(absl::Status status) {
  // Set before the callback runs, so that a completion or task still pending does nothing when it
  // comes.
  stopped_ = true;
  step_ = Step::kDone;
  // Moved to a local first: `done_` gives up the callback before it is called, and no member is
  // touched after the call.
  auto done = std::move(done_);
  done(std::move(status));
}

void PageWaits::CheckNetworkIdle() {
  if (requests_->in_flight() > 0) {
    engine_->PostDelayed(kPollInterval, [this] {
      if (!stopped_) CheckNetworkIdle();
    });
    return;
  }
  // Quiet now; quiet still at the end, with no start in between, is quiet all along.
  const uint64_t starts = requests_->starts();
  engine_->PostDelayed(absl::Milliseconds(render_protocol::kNetworkIdleMs), [this, starts] {
    if (stopped_) return;
    // Both tests are needed. A request that starts and ends within the window leaves `in_flight`
    // at 0, but `starts` has gone from, say, 12 to 13, and the quiet time must begin anew.
    if (requests_->in_flight() == 0 && requests_->starts() == starts) {
      Advance();
    } else {
      CheckNetworkIdle();
    }
  });
}

void PageWaits::Poll(std::string script, bool awaited) {
  // The script is copied into the callback, not moved, because the engine calls below still need
  // this one.
  auto answered = [this, script, awaited](ScriptResult result) mutable {
    if (stopped_) return;
    if (Holds(result)) {
      Advance();
      return;
    }
    // The interval runs from the answer, not from the asking, so evaluations never overlap. An
    // awaited promise that does not settle holds the wait here until `Stop`.
    engine_->PostDelayed(kPollInterval, [this, script = std::move(script), awaited]() mutable {
      if (!stopped_) Poll(std::move(script), awaited);
    });
  };
  if (awaited) {
    engine_->CallAsyncJavaScript(script, std::move(answered));
  } else {
    engine_->EvaluateJavaScript(script, std::move(answered));
  }
}

void PageWaits::RunScript(size_t index) {
  // Kept for `waiting_for`, which may be asked while the script is still running.
  script_index_ = index;
  // One past the last script ends the step. Each script starts after the one before it has
  // answered, which keeps them in order.
  if (index == options_.scripts.size()) {
    Advance();
    return;
  }
  engine_->CallAsyncJavaScript(ProgramScript(options_.scripts[index]),
                               [this, index](ScriptResult result) {
                                 if (!stopped_) DidRunScript(index, std::move(result));
                               });
}

void PageWaits::DidRunScript(size_t index, ScriptResult result) {
  // The first failure ends the waits: later scripts do not run and the page is not scrolled.
  if (result.kind == ScriptResult::Kind::kError) {
    Finish(ScriptThrew(index, result));
    return;
  }
  bool evaluated = true;
  Json value = ProgramValue(result, &evaluated);
  // An unevaluated program was stopped at its compile, before any of it ran, so running it below
  // is its first run and repeats no side effect.
  if (evaluated) {
    if (options_.return_script_results) script_results_.push_back(std::move(value));
    RunScript(index + 1);
    return;
  }
  // The page forbids eval: the program runs as a script of the engine's own, as it always could.
  engine_->EvaluateJavaScript(PlainProgramScript(options_.scripts[index]),
                              [this, index](ScriptResult plain) {
                                if (stopped_) return;
                                if (plain.kind == ScriptResult::Kind::kError) {
                                  Finish(ScriptThrew(index, plain));
                                  return;
                                }
                                if (options_.return_script_results) {
                                  // The null keeps the results in step with the scripts, so that
                                  // entry N still belongs to scripts[N].
                                  script_results_.push_back(nullptr);
                                }
                                RunScript(index + 1);
                              });
}

void PageWaits::ScrollThrough(int64_t y) {
  engine_->EvaluateJavaScript(ScrollThroughScript(y), [this, y](ScriptResult result) {
    if (stopped_) return;
    // A failed scroll ends the waits, whereas a failed condition in `Poll` is just asked again.
    if (result.kind != ScriptResult::Kind::kNumber) {
      Finish(absl::InternalError(
          result.error_description.value_or("Cannot scroll through the rendered document")));
      return;
    }
    // On a page two and a half viewports high the stops are at 0, 1 and 2 viewports: from the
    // third, `next` is 3, past the height. On a page that keeps growing, the second test stops it
    // at 99 viewports, the hundredth position.
    const int64_t next = y + kViewportHeight;
    // The height is asked again at every step: content that came into view may have added more.
    const bool at_end = static_cast<double>(next) >= result.number_value ||
                        next >= kMostScrollScreens * kViewportHeight;
    // The pause also follows the last position, so the page's end is in view as long as the other
    // stops before the scroll back.
    engine_->PostDelayed(kScrollPause, [this, next, at_end] {
      if (stopped_) return;
      if (at_end) {
        ScrollBack();
      } else {
        ScrollThrough(next);
      }
    });
  });
}

void PageWaits::ScrollBack() {
  // The same script with 0 goes to the top. The height it gives is not used; a number just shows
  // that the script ran.
  engine_->EvaluateJavaScript(ScrollThroughScript(0), [this](ScriptResult result) {
    if (stopped_) return;
    if (result.kind != ScriptResult::Kind::kNumber) {
      Finish(absl::InternalError(
          result.error_description.value_or("Cannot scroll through the rendered document")));
      return;
    }
    // Scrolling is the last step, so this leads to `kDone` and reports OK.
    Advance();
  });
}

}  // namespace k27::web_render
