// The baseline of bench_session_startup: a GTK window with a WebKit view that serves the same
// embedded page on app://localhost/ and prints "first-script" when the page's first script
// runs, with nothing else of the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <vector>

#include "shell/assets.h"

namespace {

qm::WebAssets g_assets;

void on_scheme(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  auto stored = g_assets.find(path);
  auto bytes = stored ? qm::shell::decompress_asset(*stored)
                      : std::expected<std::vector<uint8_t>, std::string>(std::unexpected("404"));
  if (!bytes) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  auto* heap = new std::vector<uint8_t>(std::move(*bytes));
  GBytes* gb = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
      heap);
  GInputStream* in = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, gint64(g_bytes_get_size(gb)));
  std::string type = qm::shell::content_type_for(path);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(gb);
}

void on_probe(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool once = false;
  if (once) return;
  once = true;
  std::fputs("first-script\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_assets = qm::shell::embedded_web_assets();
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "app", on_scheme, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* s = webkit_user_script_new(
      "window.webkit.messageHandlers.qmprobe.postMessage(0);", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  g_signal_connect(ucm, "script-message-received::qmprobe", G_CALLBACK(on_probe), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "qmprobe");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 460, 640);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                              "settings", settings, nullptr));
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(win);
  gtk_main();
}
