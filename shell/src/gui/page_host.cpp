// The page host: the page's files under the shell's own origin, the bridge between page and
// native half, and the rules that keep the page where it belongs.

#include <libsoup/soup.h>

#include "desktop.h"
#include "page_host_core.h"
#include "platform/paths.h"
#include "platform_commands.h"
#include "random_hex.h"
#include "shell_config.h"

namespace gui {
namespace {

constexpr const char* kBridgeName = "velmo";

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  PageResponse answer = answer_page_request(*app.page, webkit_uri_scheme_request_get_uri(request));

  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  std::string mime = answer.content_type.substr(0, answer.content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page_response_headers(answer)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  handle_bridge_message(*static_cast<App*>(data), manager, message, reply);
  return TRUE;
}

// The page stays at the shell's origin. A link with target "_blank" whose address the opener
// rule admits opens in the default browser instead; everything else that leaves is refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (uri != nullptr && is_openable_url(uri) &&
        webkit_navigation_action_get_navigation_type(action) ==
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (uri != nullptr && is_page_or_own_document(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<App*>(data)->subscriptions.clear();
}

}  // namespace

bool build_application(App& app, const PageBundle& page, std::string& error) {
  app.page = &page;
  try {
    app.bridge_secret = random_hex(32);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  app.web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(app.web_context, std::string(kPageScheme).c_str(),
                                         serve_page, &app, nullptr);

  app.content_manager = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          app.content_manager, kBridgeName, nullptr)) {
    error = "cannot register the page bridge";
    return false;
  }
  g_signal_connect(app.content_manager, "script-message-with-reply-received::velmo",
                   G_CALLBACK(on_bridge_message), &app);

  // The secret reaches the top frame of the shell's own page and nothing else: frames inside the
  // page can reach the message handler too, and the native side cannot tell them apart.
  const char* allow[] = {"velmo://localhost/*", nullptr};
  std::string source = "window.__velmoBridgeSecret = \"" + app.bridge_secret + "\";";
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(app.content_manager, script);
  webkit_user_script_unref(script);
  return true;
}

WebKitWebView* create_page_view(App& app) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                            "user-content-manager", app.content_manager, nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &app);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
  return view;
}

void handle_bridge_message(App& app, WebKitUserContentManager* manager, JSCValue* message,
                           WebKitScriptMessageReply* reply) {
  // Only the window "main" showing the shell's own page is served.
  const char* document = app.view != nullptr ? webkit_web_view_get_uri(app.view) : nullptr;
  if (manager != app.content_manager || document == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "acceso denegado");
    return;
  }
  char* text = jsc_value_to_json(message, 0);
  BridgeAnswer answer =
      answer_bridge_message(app.table, app.bridge_secret, document, text != nullptr ? text : "");
  g_free(text);
  switch (answer.kind) {
    case BridgeAnswer::Kind::fatal:
      die(app, answer.text);
    case BridgeAnswer::Kind::refusal:
      webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
      return;
    case BridgeAnswer::Kind::value: {
      JSCValue* value =
          jsc_value_new_from_json(jsc_value_get_context(message), answer.text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      return;
    }
  }
}

}  // namespace gui
