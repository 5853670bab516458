// A reference for the window's idle figures: one GTK window holding one WebKit view with a small
// static page, and nothing else (no services, no bridge, no polling). What it costs at rest is
// what the toolkit and the web engine cost by themselves. With --tick the page changes one short
// text once a second, the least a live view does. With --poll it also asks the window for an
// answer every 1.5 s and every 2 s, as the real page does for its projects and its scans, and the
// window answers at once with a fixed text: the web engine's own cost of that message rhythm.
// `--poll FILE` answers the scans with the text in FILE instead (the real backend's answer on the
// same machine, from scripts/scan-reply), so both windows carry replies of the same size.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

namespace {

constexpr const char* kStaticPage = "<!doctype html><title>bare</title><p>bare window</p>";
constexpr const char* kTickingPage =
    "<!doctype html><title>bare</title><p>bare window <span id=t>0</span></p>"
    "<script>let n = 0; setInterval(() => { document.getElementById('t').textContent = String(++n); }, 1000);</script>";

constexpr const char* kPollingPage =
    "<!doctype html><title>bare</title><p>bare window <span id=t>0</span></p>"
    "<script>let n = 0; setInterval(() => { document.getElementById('t').textContent = String(++n); }, 1000);"
    "const ask = (text) => window.webkit.messageHandlers.bare.postMessage(text).then((answer) => JSON.parse(answer));"
    "setInterval(() => ask('{\"cmd\":\"projects_snapshot\",\"args\":{}}'), 1500);"
    "setInterval(() => ask('{\"cmd\":\"scan_ports\",\"args\":{\"recordHistory\":true}}'), 2000);</script>";

// About the size of the real page's answer for three listeners.
std::string fixed_answer() {
  std::string entries;
  for (int i = 0; i < 3; ++i) {
    if (i) entries += ',';
    entries += R"({"metadataAccess":null,"launch":null,"project":null,"serviceName":null,"id":"TCP:127.0.0.1:3000:101",)"
               R"("port":3000,"protocol":"TCP","address":"127.0.0.1","pid":101,"process":"python3","command":["python3",)"
               R"("-m","http.server","--bind","127.0.0.1","3000"],"executable":"/usr/bin/python3.11","cwd":"/tmp",)"
               R"("parentPid":1,"user":"root","startedAt":1765850000,"memory":19234816,"cpu":0.0,"system":false,)"
               R"("protected":false,"restartable":false,"restartReason":"No launch record","permissionLimited":false})";
  }
  return R"({"ok":true,"value":[)" + entries + "]}";
}

int answered = 0;
std::string scan_answer = fixed_answer();

gboolean answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  static const std::string text = fixed_answer();
  ++answered;
  char* asked = jsc_value_to_string(message);
  const bool scan = asked != nullptr && std::strstr(asked, "\"scan_ports\"") != nullptr;
  g_free(asked);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), scan ? scan_answer.c_str() : text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tick = argc > 1 && std::strcmp(argv[1], "--tick") == 0;
  const bool poll = argc > 1 && std::strcmp(argv[1], "--poll") == 0;
  if (poll && argc > 2) {
    std::ifstream file(argv[2]);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file || text.str().empty()) {
      std::fprintf(stderr, "cannot read the answer in %s\n", argv[2]);
      return 2;
    }
    scan_answer = text.str();
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display is available\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(answer), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  const char* page = poll ? kPollingPage : tick ? kTickingPage : kStaticPage;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  for (int signal : {SIGTERM, SIGINT})
    g_unix_signal_add(signal, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  if (poll) std::fprintf(stderr, "answered %d messages\n", answered);
  return 0;
}
