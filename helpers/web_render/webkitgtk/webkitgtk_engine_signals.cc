// The view's signals of the WebKitGTK engine (webkitgtk_engine_internal.h): each is read into the
// engine interface's terms and handed to the engine's client, which decides; the engine's other
// parts are in webkitgtk_engine.cc.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "helpers/web_render/private_address.h"
#include "helpers/web_render/webkitgtk/engine_text.h"
#include "helpers/web_render/webkitgtk/http_headers.h"
#include "helpers/web_render/webkitgtk/webkitgtk_engine_internal.h"
#include "sdk/http/render/messages.h"

namespace k27::web_render::webkitgtk::internal {
namespace {

using ::k27::sdk::http::render_protocol::UrlScheme;

// IsNetworkError tells an error of the network (a connection refused, reset or timed out, a name
// that does not resolve) from a cancellation, a refusal of the engine's or a certificate's.
bool IsNetworkError(const GError* error) {
  if (error == nullptr) return false;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    return error->code == WEBKIT_NETWORK_ERROR_FAILED ||
           error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
  }
  if (error->domain == G_RESOLVER_ERROR) return true;
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
  return false;
}

// LoadErrorOf is the engine's error for the failed load of `uri`, as the client reads it.
LoadError LoadErrorOf(const char* uri, const GError* error) {
  LoadError failed;
  failed.policy = error != nullptr && error->domain == WEBKIT_POLICY_ERROR;
  failed.network = IsNetworkError(error);
  failed.code = error != nullptr ? error->code : 0;
  failed.url = Utf8Text(uri);
  failed.description = Utf8Text(error != nullptr ? error->message : nullptr);
  return failed;
}
}  // namespace

// Signals ----------------------------------------------------------------------------------------

gboolean WebKitGtkEngine::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->client_ == nullptr) return FALSE;
  bool allow = true;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      allow = engine->client_->decidePolicyForNavigationAction(uri == nullptr ? "" : uri);
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      NavigationResponse info;
      info.is_main_frame =
          webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
      info.url = Utf8Text(webkit_uri_response_get_uri(response));
      SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
      const std::string scheme = UrlScheme(info.url);
      info.is_http = headers != nullptr && (scheme == "http" || scheme == "https");
      info.status_code = webkit_uri_response_get_status_code(response);
      info.headers = MergedHeaderFieldsOf(headers);
      allow = engine->client_->decidePolicyForNavigationResponse(info);
      break;
    }
    default:
      return FALSE;
  }
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void WebKitGtkEngine::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->client_ == nullptr) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      engine->load_failed_ = false;
      engine->client_->didStartNavigation();
      break;
    case WEBKIT_LOAD_REDIRECTED:
      engine->client_->didReceiveServerRedirect();
      break;
    case WEBKIT_LOAD_COMMITTED:
      engine->client_->didCommitNavigation();
      break;
    case WEBKIT_LOAD_FINISHED:
      for (WebKitUserScript* script : engine->first_load_scripts_) {
        webkit_user_content_manager_remove_script(
            webkit_web_view_get_user_content_manager(engine->view_), script);
        webkit_user_script_unref(script);
      }
      engine->first_load_scripts_.clear();
      // WebKitGTK reports FINISHED after a failure too; only a load that did not fail finished.
      if (!engine->load_failed_) engine->client_->didFinishNavigation();
      break;
  }
}

gboolean WebKitGtkEngine::OnLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri,
                                       GError* error, gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  // A committed document whose load was stopped (window.stop(), or the page navigating on while
  // an image still loads) stands; its FINISHED follows as for any load.
  if (event == WEBKIT_LOAD_COMMITTED &&
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return TRUE;
  }
  engine->load_failed_ = true;
  if (engine->client_ == nullptr) return TRUE;
  LoadError failed = LoadErrorOf(uri, error);
  // The engine says only that the connection ended ("Connection terminated unexpectedly"); the
  // egress point knows which host it refused, or could not reach, and why.
  if (engine->egress_ != nullptr) failed.refusal = engine->egress_->FailureFor(UrlHost(failed.url));
  if (event == WEBKIT_LOAD_COMMITTED) {
    engine->client_->didFailNavigation(failed);
  } else {
    engine->client_->didFailProvisionalNavigation(failed);
  }
  // Handled: no error page is loaded in its place.
  return TRUE;
}

void WebKitGtkEngine::OnWebProcessTerminated(WebKitWebView*,
                                             WebKitWebProcessTerminationReason reason,
                                             gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->client_ == nullptr) return;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      engine->client_->webContentProcessDidTerminate(WebProcessEnd::kExceededMemoryLimit);
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      engine->client_->webContentProcessDidTerminate(WebProcessEnd::kTerminatedByApi);
      break;
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      engine->client_->webContentProcessDidTerminate(WebProcessEnd::kCrashed);
      break;
  }
}

gboolean WebKitGtkEngine::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                         gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  const char* message = webkit_script_dialog_get_message(dialog);
  const std::string text = Utf8Text(message);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      if (engine->client_ != nullptr) engine->client_->runJavaScriptAlertPanel(text);
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(
          dialog, engine->client_ != nullptr && engine->client_->runJavaScriptConfirmPanel(text));
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      std::optional<std::string> answer;
      if (engine->client_ != nullptr) {
        answer = engine->client_->runJavaScriptTextInputPanel(
            text, Utf8Text(webkit_script_dialog_prompt_get_default_text(dialog)));
      }
      // Leaving the text unset answers null, as a cancelled prompt does.
      if (answer.has_value()) webkit_script_dialog_prompt_set_text(dialog, answer->c_str());
      break;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // Nobody is there to keep the page; let it go.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
  }
  // Handled: GTK's own dialog would wait for a person.
  return TRUE;
}

GtkWidget* WebKitGtkEngine::OnCreate(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  if (engine->client_ != nullptr) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    engine->client_->createWebView(uri == nullptr ? "" : uri);
  }
  // No pop-up window is ever made.
  return nullptr;
}

gboolean WebKitGtkEngine::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                         gpointer self) {
  auto* engine = static_cast<WebKitGtkEngine*>(self);
  std::optional<Credential> answer;
  if (engine->client_ != nullptr) {
    answer = engine->client_->didReceiveAuthenticationChallenge(ChallengeOf(request));
  }
  if (answer.has_value()) {
    // Kept for this session only, in the memory of the view's own session, so that the origin's
    // other resources are not challenged one by one.
    WebKitCredential* credential =
        webkit_credential_new(answer->username.c_str(), answer->password.c_str(),
                              WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    return TRUE;
  }
  // Nobody can type credentials; going on without them lets the server's answer (a 401 page)
  // load, where GTK's default would show a login form and wait for the time-out.
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

gboolean WebKitGtkEngine::OnPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  // window.print() would open GTK's print dialog and wait for a person.
  return TRUE;
}

}  // namespace k27::web_render::webkitgtk::internal
