// A reference for the window's idle figures: one GTK window holding one WebKit view with a small
// static page, and nothing else (no services, no bridge, no polling). What it costs at rest is
// what the toolkit and the web engine cost by themselves. With --tick the page changes one short
// text once a second, the least a live view does.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr const char* kStaticPage = "<!doctype html><title>bare</title><p>bare window</p>";
constexpr const char* kTickingPage =
    "<!doctype html><title>bare</title><p>bare window <span id=t>0</span></p>"
    "<script>let n = 0; setInterval(() => { document.getElementById('t').textContent = String(++n); }, 1000);</script>";

}  // namespace

int main(int argc, char** argv) {
  const bool tick = argc > 1 && std::strcmp(argv[1], "--tick") == 0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display is available\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), tick ? kTickingPage : kStaticPage, "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  for (int signal : {SIGTERM, SIGINT})
    g_unix_signal_add(signal, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
