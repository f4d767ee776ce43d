// The console capture on WebKitGTK: what the scripts of a view's pages say, in every frame, into a
// ConsoleLog. WebKitGTK 4.1 tells the UI process nothing of the console, so a script injected at
// the start of every document wraps the console's methods (each still calls the original) and
// listens for uncaught exceptions and unhandled rejections, and posts each as a JSON text.
//
//   ConsoleCapture capture;
//   capture.Start(view, &log);   // before the load
//   ...                          // the GLib loop runs; the log fills
//   capture.Stop();              // at teardown, before the view goes
//
// The page can post on the channel too: ConsoleLog::AddPosted checks every text, and the page can
// at most add entries to its own log.
//
// Thread-safety: the GLib main thread only, like GTK; the log is written from its loop's signals.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_CONSOLE_CAPTURE_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_CONSOLE_CAPTURE_H_

#include <webkit2/webkit2.h>

#include "helpers/web_render/console_log.h"

namespace k27::web_render::webkitgtk {

class ConsoleCapture {
 public:
  ConsoleCapture() = default;
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  ~ConsoleCapture() { Stop(); }

  // Start records what the scripts of the pages `view` loads from now on say into `log`, which
  // must outlive the capture or the next Stop. The capture holds a reference to the view's content
  // manager until Stop. Called at most once.
  void Start(WebKitWebView* view, ConsoleLog* log);

  // Stop disconnects from the page's channel, so that nothing reaches the log afterwards. Does
  // nothing when the capture never started or has stopped.
  void Stop();

 private:
  static void OnConsoleMessage(WebKitUserContentManager*, WebKitJavascriptResult* message,
                               gpointer self);

  WebKitUserContentManager* manager_ = nullptr;  // a reference of its own while started
  ConsoleLog* log_ = nullptr;
};

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_CONSOLE_CAPTURE_H_
