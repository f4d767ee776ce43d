// The `steps` member of a `render` request, typed: what the helper does on the page after its
// waits, in order, as a person would (click, type, press a key, choose an option, hover, scroll an
// element into view), what it waits for between the gestures, scripts, and loads of other pages.
// The request carries the list as a JSON array so that the table of members (messages.h) can take
// it whole; this unit is its one reader and writer.
//
//   absl::StatusOr<std::vector<PageStep>> steps = ReadPageSteps(request.steps);
//   request.steps = EncodePageSteps({{.action = StepAction::kClick, .selector = "#accept"}});
//
// On the wire each step is an object with its `action` and the members that action takes:
//
//   {"action": "click", "selector": "#accept"}
//   {"action": "type", "selector": "#user", "text": "ada"}
//   {"action": "press", "key": "Enter"}                  (optionally a "selector" to focus first)
//   {"action": "select", "selector": "#country", "value": "fr"}
//   {"action": "hover", "selector": "#menu"}
//   {"action": "scroll_into_view", "selector": "#footer"}
//   {"action": "wait_for_selector", "selector": "#result"}
//   {"action": "wait_for_function", "expression": "window.ready === true"}
//   {"action": "wait", "ms": 1500}
//   {"action": "wait_for_network_idle"}
//   {"action": "script", "source": "await fetch('/ping'); return document.title"}
//   {"action": "goto", "url": "https://example.com/account"}
//
// and any of them may carry "timeout_ms", the most that step may take (default
// `kDefaultStepTimeoutMs`, always within the render's own time-out).
//
// Thread-safety: plain values and functions without state.

#ifndef SDK_HTTP_RENDER_PAGE_STEPS_H_
#define SDK_HTTP_RENDER_PAGE_STEPS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

enum class StepAction {
  kClick,
  kType,
  kPress,
  kSelect,
  kHover,
  kScrollIntoView,
  kWaitForSelector,
  kWaitForFunction,
  kWait,
  kWaitForNetworkIdle,
  kScript,
  kGoto,
};

// kMostPageSteps bounds a step list; kDefaultStepTimeoutMs is a step's time-out when it names
// none; kLargestStepWaitMs bounds a "wait" step (ten minutes, as `delay_ms`).
inline constexpr size_t kMostPageSteps = 1000;
inline constexpr int64_t kDefaultStepTimeoutMs = 30000;
inline constexpr int64_t kLargestStepWaitMs = 600000;

// PageStep is one step. Only the members of its action are used; the others stay empty.
struct PageStep {
  StepAction action = StepAction::kClick;
  // selector: the element of click, type, select, hover, scroll_into_view and
  // wait_for_selector (and, optionally, of press).
  std::string selector;
  // text typed by "type", one key press a character.
  std::string text;
  // key pressed by "press" (helpers/web_render/webkitgtk/view_input.h has the names).
  std::string key;
  // value of the option "select" chooses (its value, else its label).
  std::string value;
  // expression of "wait_for_function", awaited when it gives a promise.
  std::string expression;
  // source of "script", run like a request's `scripts`.
  std::string source;
  // url that "goto" loads (http or https).
  std::string url;
  // ms of "wait".
  int64_t ms = 0;
  // timeout_ms bounds the step, from 1 on.
  int64_t timeout_ms = kDefaultStepTimeoutMs;
};

// StepActionName is the wire's name of `action` ("click", "scroll_into_view", ...).
std::string_view StepActionName(StepAction action);

// ReadPageSteps reads a `steps` value: null is no step; an array of at most `kMostPageSteps`
// objects, each with a known `action`, the members that action requires (non-empty strings; `ms`
// from 0 to `kLargestStepWaitMs`; an http(s) `url`), optionally `timeout_ms` (a whole number of at
// least 1), and no other key. INVALID_ARGUMENT naming the first step that is not so, as
// "steps[2] (click) needs a selector".
absl::StatusOr<std::vector<PageStep>> ReadPageSteps(const Json& value);

// EncodePageSteps is the array `ReadPageSteps` reads back as `steps`, each step with its action's
// members and its `timeout_ms`.
Json EncodePageSteps(const std::vector<PageStep>& steps);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_PAGE_STEPS_H_
