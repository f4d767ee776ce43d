#include "helpers/web_render/webkitgtk/console_capture.h"

#include <optional>
#include <string>

#include "helpers/web_render/webkitgtk/script_channel.h"

namespace k27::web_render::webkitgtk {
namespace {

// The script message channel of the console capture, and the script that feeds it: injected at the
// start of every document of every frame, it wraps the console's methods (each still calls the
// original) and listens for uncaught exceptions and unhandled rejections, and posts each as the
// JSON text that ConsoleLog::AddPosted reads. WebKitGTK 4.1 tells the UI process nothing of the
// console itself. The stack's third line is the page's call: the first two are this script's.
#define K27_CONSOLE_HANDLER "k27console"
constexpr char kConsoleCaptureScript[] = R"JS((() => {
  const channel = window.webkit.messageHandlers.)JS" K27_CONSOLE_HANDLER R"JS(;
  const send = (entry) => { try { channel.postMessage(JSON.stringify(entry)); } catch (e) {} };
  const show = (value) => {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return String(value);
    try { const json = JSON.stringify(value); if (json !== undefined) return json; } catch (e) {}
    return String(value);
  };
  const caller = () => {
    const frame = String(new Error().stack || '').split('\n')[2] || '';
    const match = /^(?:[^@]*@)?(.*):(\d+):\d+$/.exec(frame);
    return match ? {source: match[1], line: Number(match[2])} : {source: '', line: 0};
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level];
    if (typeof original !== 'function') continue;
    console[level] = function (...args) {
      send(Object.assign({kind: 'console', level, text: args.map(show).join(' ')}, caller()));
      return original.apply(this, args);
    };
  }
  window.addEventListener('error', (event) => {
    if (!(event instanceof ErrorEvent)) return;
    const error = event.error;
    send({kind: 'exception', text: event.message || show(error), source: event.filename || '',
          line: event.lineno || 0, stack: error && error.stack ? String(error.stack) : ''});
  });
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    send({kind: 'rejection', text: show(reason), source: '', line: 0,
          stack: reason && reason.stack ? String(reason.stack) : ''});
  });
})();)JS";

}  // namespace

void ConsoleCapture::Start(WebKitWebView* view, ConsoleLog* log) {
  manager_ =
      WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)));
  log_ = log;
  AddScriptChannel(manager_, K27_CONSOLE_HANDLER, kConsoleCaptureScript,
                   G_CALLBACK(OnConsoleMessage), this);
}

void ConsoleCapture::Stop() {
  log_ = nullptr;
  if (manager_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(manager_, this);
  g_object_unref(manager_);
  manager_ = nullptr;
}

void ConsoleCapture::OnConsoleMessage(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                      gpointer self) {
  auto* capture = static_cast<ConsoleCapture*>(self);
  if (capture->log_ == nullptr) return;
  const std::optional<std::string> text = PostedText(message);
  if (text.has_value()) capture->log_->AddPosted(*text);
}

}  // namespace k27::web_render::webkitgtk
