// A person's gestures at the web view: pointer and key events made as the window system makes
// them and handed to the view's widget inside its offscreen window, so that WebKit treats them as
// real input (the page sees `isTrusted` true), never as events a script dispatched.
//
//   RETURN_IF_ERROR(DeliverInput(view, {.kind = InputEvent::Kind::kClick, .x = 40, .y = 12}, 1));
//
// Thread-safety: the GLib main thread, like every unit of the engine.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_VIEW_INPUT_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_VIEW_INPUT_H_

#include <webkit2/webkit2.h>

#include <string_view>

#include "absl/status/status.h"
#include "helpers/web_render/web_engine.h"

namespace k27::web_render::webkitgtk {

// KeyChord is a key as a person presses it: its keyval and the modifiers held.
struct KeyChord {
  unsigned keyval = 0;
  unsigned modifiers = 0;  // a GdkModifierType mask
};

// ParseKey reads a key name: "Enter", "Tab", "Escape", "Backspace", "Delete", "Space",
// "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown", "F1"
// to "F12", or one character, each optionally after modifiers joined by "+" ("Control+a",
// "Shift+Tab"; Shift, Control, Alt, Meta). INVALID_ARGUMENT for anything else.
absl::StatusOr<KeyChord> ParseKey(std::string_view name);

// DeliverInput hands `event` to `view`, whose coordinates are the event's CSS pixels times
// `scale` (the view's zoom). The view is given the keyboard focus of its window first, as a
// person's click would. INVALID_ARGUMENT for a key ParseKey refuses; nothing is sent then.
absl::Status DeliverInput(WebKitWebView* view, const InputEvent& event, double scale);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_VIEW_INPUT_H_
