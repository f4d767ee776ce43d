// A script channel: a script injected at the start of every document of every frame that posts
// JSON texts to a script message handler of the view, which the helper reads back. It is how the
// network and the console captures learn what only the page sees (WebKitGTK 4.1 tells the UI
// process nothing of the console, nor of a load the content filter stopped).
//
//   AddScriptChannel(manager, "k27console", kConsoleCaptureScript,
//                    G_CALLBACK(OnConsoleMessage), this);
//   ...
//   std::optional<std::string> text = PostedText(message);   // in OnConsoleMessage
//
// The page can post on the channel too: what comes through it is the page's word, to be checked
// by its reader like any outside input.
//
// Thread-safety: the GLib main thread only, like GTK; messages arrive from the GLib loop.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_SCRIPT_CHANNEL_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_SCRIPT_CHANNEL_H_

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace k27::web_render::webkitgtk {

// AddScriptChannel injects `script` into every frame of the pages `manager` serves and has what
// it posts on `channel` (window.webkit.messageHandlers[channel]) delivered to `on_message` (a
// "script-message-received" handler) with `data`, which must stay valid until the handler is
// disconnected (g_signal_handlers_disconnect_by_data on `manager`).
void AddScriptChannel(WebKitUserContentManager* manager, const char* channel, const char* script,
                      GCallback on_message, gpointer data);

// PostedText is the string a channel's script posted, or nullopt for anything else.
std::optional<std::string> PostedText(WebKitJavascriptResult* message);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_SCRIPT_CHANNEL_H_
