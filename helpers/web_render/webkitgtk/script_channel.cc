/*
 * Opens a channel from injected page scripts to a signal handler and reads the posted strings
 * back.
 */
#include "helpers/web_render/webkitgtk/script_channel.h"

#include "absl/strings/str_cat.h"

namespace k27::web_render::webkitgtk {

void AddScriptChannel(WebKitUserContentManager* manager, const char* channel, const char* script,
                      GCallback on_message, gpointer data) {
  // Connected before the channel opens, so that no message comes before the handler.
  g_signal_connect(manager, absl::StrCat("script-message-received::", channel).c_str(), on_message,
                   data);
  webkit_user_content_manager_register_script_message_handler(manager, channel);
  // The two null lists name no addresses to allow or block, so the script runs on pages of any
  // address.
  WebKitUserScript* user_script =
      webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  // The manager holds its own reference, so this drops only the one made here.
  webkit_user_script_unref(user_script);
}

// A value that is not a string is not converted: a posted 5 gives nullopt, not "5".
std::optional<std::string> PostedText(WebKitJavascriptResult* message) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  char* text = jsc_value_to_string(value);
  if (text == nullptr) return std::nullopt;
  std::string posted = text;
  g_free(text);
  return posted;
}

}  // namespace k27::web_render::webkitgtk
