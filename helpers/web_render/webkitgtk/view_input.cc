/*
 * Turns one input event into GDK events and passes them straight to the web view's widget.
 * DeliverInput checks that the view has a window, scales the position and picks the gesture.
 * Pointer gestures go through SendPointer, and keys and text become KeyChord values that SendKey
 * plays as a press and a release. Keys and text are parsed or validated before focus moves or an
 * event is sent, so refused input leaves the page untouched. No state is kept between calls: a
 * held modifier or button exists only in the state mask of the events sent.
 */
#include "helpers/web_render/webkitgtk/view_input.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "k27/status_macros.h"

namespace k27::web_render::webkitgtk {
namespace {

struct NamedKey {
  std::string_view name;
  unsigned keyval;
};

// Names match exactly, case included, so "enter" is refused. A space can be given as "Space" or as
// the character itself, which OneCharacter handles.
constexpr NamedKey kNamedKeys[] = {
    {"Enter", GDK_KEY_Return},   {"Tab", GDK_KEY_Tab},
    {"Escape", GDK_KEY_Escape},  {"Backspace", GDK_KEY_BackSpace},
    {"Delete", GDK_KEY_Delete},  {"Space", GDK_KEY_space},
    {"ArrowUp", GDK_KEY_Up},     {"ArrowDown", GDK_KEY_Down},
    {"ArrowLeft", GDK_KEY_Left}, {"ArrowRight", GDK_KEY_Right},
    {"Home", GDK_KEY_Home},      {"End", GDK_KEY_End},
    {"PageUp", GDK_KEY_Page_Up}, {"PageDown", GDK_KEY_Page_Down},
};

struct NamedModifier {
  std::string_view name;
  unsigned mask;
};

constexpr NamedModifier kModifiers[] = {
    {"Shift", GDK_SHIFT_MASK},
    {"Control", GDK_CONTROL_MASK},
    {"Alt", GDK_MOD1_MASK},
    {"Meta", GDK_META_MASK},
};

// The time stamp of an event the window system would have made now, in milliseconds.
guint32 Now() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

// A single character as its Unicode code point, or 0 when `text` is not exactly one.
gunichar OneCharacter(std::string_view text) {
  // With an explicit length, g_utf8_validate also rejects an embedded NUL, so the terminated copy
  // below cannot end early and pass "a" plus a NUL off as one character.
  if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return 0;
  }
  const std::string copy(text);
  if (g_utf8_strlen(copy.c_str(), -1) != 1) return 0;
  return g_utf8_get_char(copy.c_str());
}

GdkSeat* SeatOf(GtkWidget* widget) {
  return gdk_display_get_default_seat(gtk_widget_get_display(widget));
}

// Focus gives the view the keyboard focus of its window, as a click into it would. The offscreen
// window itself is never made active: GDK's X11 backend cannot take a focus change for it (it asks
// the server about a window that does not exist there), and the page takes keys without it.
void Focus(GtkWidget* view) {
  if (!gtk_widget_has_focus(view)) gtk_widget_grab_focus(view);
}

// Sends one motion or primary button event at widget coordinates. `state` is the mask of what was
// held just before the event. The view must already have a GdkWindow, which DeliverInput checks.
void SendPointer(GtkWidget* view, GdkEventType type, double x, double y, unsigned state) {
  GdkEvent* event = gdk_event_new(type);
  GdkWindow* window = gtk_widget_get_window(view);
  if (type == GDK_MOTION_NOTIFY) {
    // gdk_event_free drops a reference on the event's window, so the event needs one of its own;
    // without it the view's window would lose a reference with each event.
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.time = Now();
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = x;
    event->motion.y_root = y;
    event->motion.state = state;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = Now();
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = x;
    event->button.y_root = y;
    event->button.button = GDK_BUTTON_PRIMARY;
    event->button.state = state;
  }
  gdk_event_set_device(event, gdk_seat_get_pointer(SeatOf(view)));
  gtk_widget_event(view, event);
  gdk_event_free(event);
}

// Plays one chord as a press and a release with the same state. Modifiers get no key events of
// their own; the page learns of them from the mask alone.
void SendKey(GtkWidget* view, const KeyChord& chord) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(view));
  guint16 keycode = 0;
  guint8 group = 0;
  unsigned state = chord.modifiers;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // The hardware code is what the page reads as `code`; a character no key of the keyboard makes
  // (typed through an input method) has none.
  if (gdk_keymap_get_entries_for_keyval(keymap, chord.keyval, &keys, &count) && count > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
    group = static_cast<guint8>(keys[0].group);
    // Level 1 is the shifted symbol of a key. Where "A" sits at level 1 of the "a" key, a plain
    // "A" is sent with Shift held, as typing it would need.
    if (keys[0].level == 1) state |= GDK_SHIFT_MASK;
  }
  g_free(keys);
  const gunichar character = gdk_keyval_to_unicode(chord.keyval);
  // g_unichar_to_utf8 writes at most six bytes and no terminator; the zeroed buffer supplies it
  // for strlen and g_strdup.
  char text[8] = {0};
  // A chord with Control, Alt or Meta is a command and carries no text: "Control+a" sends an empty
  // string. Shift is left out of the test, so "A" still carries its letter.
  if (character != 0 && (state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK)) == 0) {
    g_unichar_to_utf8(character, text);
  }
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->key.time = Now();
    event->key.state = state;
    event->key.keyval = chord.keyval;
    event->key.hardware_keycode = keycode;
    event->key.group = group;
    // The event owns its string and gdk_event_free frees it, so the press and the release each get
    // a copy.
    event->key.string = g_strdup(text);
    event->key.length = static_cast<gint>(strlen(text));
    gdk_event_set_device(event, gdk_seat_get_keyboard(SeatOf(view)));
    gtk_widget_event(view, event);
    gdk_event_free(event);
  }
}

}  // namespace

absl::StatusOr<KeyChord> ParseKey(std::string_view name) {
  auto refuse = [&] {
    return absl::InvalidArgumentError(absl::StrCat("no key is called \"", std::string(name), "\""));
  };
  KeyChord chord;
  std::string_view key = name;
  // "+" alone, or at the end of a chord, is the key itself.
  while (key.size() > 1) {
    const size_t plus = key.find('+');
    // "Control++" splits at the first plus and leaves "+", the key. "Control+" stops here whole
    // and is refused further down, since it is neither a named key nor one character. "+a" has an
    // empty modifier and is refused at once.
    if (plus == std::string_view::npos || plus == key.size() - 1) break;
    const std::string_view modifier = key.substr(0, plus);
    bool known = false;
    for (const NamedModifier& m : kModifiers) {
      if (m.name == modifier) {
        chord.modifiers |= m.mask;
        known = true;
      }
    }
    if (!known) return refuse();
    key = key.substr(plus + 1);
  }
  for (const NamedKey& named : kNamedKeys) {
    if (named.name == key) {
      chord.keyval = named.keyval;
      return chord;
    }
  }
  int function_key = 0;
  // The length test leaves a lone "F" to be read as a letter. "F5" yields GDK_KEY_F1 + 4, while
  // "F13" fails the range, is not one character either, and is refused.
  if (key.size() >= 2 && key[0] == 'F' &&
      absl::SimpleAtoi(std::string(key.substr(1)), &function_key) && function_key >= 1 &&
      function_key <= 12) {
    chord.keyval = GDK_KEY_F1 + static_cast<unsigned>(function_key - 1);
    return chord;
  }
  if (const gunichar character = OneCharacter(key); character != 0) {
    chord.keyval = gdk_unicode_to_keyval(character);
    return chord;
  }
  return refuse();
}

absl::Status DeliverInput(WebKitWebView* view, const InputEvent& event, double scale) {
  GtkWidget* widget = GTK_WIDGET(view);
  // A widget has no GdkWindow until it is realized, and the senders take a reference on it without
  // checking.
  if (gtk_widget_get_window(widget) == nullptr) {
    return absl::FailedPreconditionError("the web view has no window to take input");
  }
  // Events carry widget coordinates: at a scale of 1.5 the CSS point (40, 12) becomes (60, 18).
  const double x = event.x * scale;
  const double y = event.y * scale;
  switch (event.kind) {
    case InputEvent::Kind::kMove:
      SendPointer(widget, GDK_MOTION_NOTIFY, x, y, 0);
      return absl::OkStatus();
    case InputEvent::Kind::kClick:
      Focus(widget);
      // The pointer moves to the spot first, so the page sees it arrive before the button goes
      // down, as with a real mouse.
      SendPointer(widget, GDK_MOTION_NOTIFY, x, y, 0);
      SendPointer(widget, GDK_BUTTON_PRESS, x, y, 0);
      // GDK's state describes the moment before an event: no button is down before the press, and
      // the first one is down before the release.
      SendPointer(widget, GDK_BUTTON_RELEASE, x, y, GDK_BUTTON1_MASK);
      return absl::OkStatus();
    case InputEvent::Kind::kKey: {
      ASSIGN_OR_RETURN(const KeyChord chord, ParseKey(event.key));
      Focus(widget);
      SendKey(widget, chord);
      return absl::OkStatus();
    }
    case InputEvent::Kind::kText: {
      if (!g_utf8_validate(event.text.data(), static_cast<gssize>(event.text.size()), nullptr)) {
        return absl::InvalidArgumentError("the text to type is not UTF-8");
      }
      // The whole text is converted before the first key goes out. "a\n" becomes two chords and so
      // four key events; empty text only moves the focus and succeeds.
      std::vector<KeyChord> chords;
      for (const char* p = event.text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar character = g_utf8_get_char(p);
        // A line break is the Enter key, as on a keyboard.
        chords.push_back({character == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(character)});
      }
      Focus(widget);
      for (const KeyChord& chord : chords) SendKey(widget, chord);
      return absl::OkStatus();
    }
  }
  return absl::InvalidArgumentError("unknown kind of input");
}

}  // namespace k27::web_render::webkitgtk
