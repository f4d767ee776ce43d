// A web process extension for keepalive_probe only: it tells each page which web process runs it
// and how many main-frame documents that process has shown before, as the globals
// `k27probe.pid` and `k27probe.documents`, so that a probe page can say whether its process is
// new. The probe loads it only for the isolation runs; the timing runs go without it.
//
// Thread-safety: the web process's main thread, where WebKit emits its signals.

#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

namespace {

int documents = 0;
// The string the UI process gave this process at its start ("" when none): a page's own
// settings, if each page's process is made for it.
char* start_data = nullptr;

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  ++documents;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* probe = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* pid = jsc_value_new_number(context, getpid());
  JSCValue* count = jsc_value_new_number(context, documents);
  jsc_value_object_set_property(probe, "pid", pid);
  jsc_value_object_set_property(probe, "documents", count);
  JSCValue* data = jsc_value_new_string(context, start_data != nullptr ? start_data : "");
  jsc_value_object_set_property(probe, "data", data);
  g_object_unref(data);
  jsc_context_set_value(context, "k27probe", probe);
  g_object_unref(count);
  g_object_unref(pid);
  g_object_unref(probe);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* user_data) {
  if (user_data != nullptr &&
      g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE_STRING)) {
    start_data = g_variant_dup_string(const_cast<GVariant*>(user_data), nullptr);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(OnWindowObjectCleared), nullptr);
}
