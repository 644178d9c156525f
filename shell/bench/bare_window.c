/* The benchmark's baseline: a bare GTK 3 + WebKitGTK window of 900 by 780 that shows the same
 * page files (read from a folder) under the same origin, with the least bridge the page needs to
 * find the hub server: get_port and get_control_token from the environment, null for the rest.
 * Usage: BENCH_PORT=... BENCH_TOKEN=... bare_window <page folder> */

#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Set from argv[1] in main before the window loads anything; serve joins it with each request's
   path. */
static const char* page_dir;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  /* A missing path or "/" serves index.html. */
  if (path == NULL || strcmp(path, "/") == 0) path = "/index.html";
  char* file = g_build_filename(page_dir, path, NULL);
  gchar* bytes = NULL;
  gsize size = 0;
  /* Any path containing ".." is answered as not found, as is any file that cannot be read. */
  if (strstr(path, "..") != NULL || !g_file_get_contents(file, &bytes, &size, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  /* The type follows the suffix: "/app.js" gives text/javascript, any unknown suffix
     application/octet-stream. */
  const char* type = g_str_has_suffix(path, ".js")     ? "text/javascript"
                     : g_str_has_suffix(path, ".css")  ? "text/css"
                     : g_str_has_suffix(path, ".html") ? "text/html"
                                                       : "application/octet-stream";
  /* The stream takes the file's bytes and frees them with g_free. */
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, type);
  g_object_unref(stream);
  g_free(file);
}

/* Answers with JSON text parsed in the page's context: BENCH_PORT is used as it stands, so 8123
   becomes the number 8123; the token is wrapped in quotes to become a string; any other cmd gets
   null. Returning TRUE marks the message handled. */
static gboolean on_message(WebKitUserContentManager* m, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  (void)m;
  (void)data;
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  char* name = jsc_value_to_string(cmd);
  const char* answer = "null";
  char buf[128];
  if (strcmp(name, "get_port") == 0) {
    answer = g_getenv("BENCH_PORT");
  } else if (strcmp(name, "get_control_token") == 0) {
    g_snprintf(buf, sizeof buf, "\"%s\"", g_getenv("BENCH_TOKEN"));
    answer = buf;
  }
  JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  g_object_unref(cmd);
  g_free(name);
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  page_dir = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "velmo", serve, NULL, NULL);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  /* The page posts to a handler named "velmo" and waits for a reply, which on_message gives
     through the detailed signal below. */
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmo", NULL);
  g_signal_connect(ucm, "script-message-with-reply-received::velmo", G_CALLBACK(on_message),
                   NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 780);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velmo://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
