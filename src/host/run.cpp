#include "host/run.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "app/application.hpp"
#include "app/setup.hpp"
#include "base/files.hpp"
#include "commands/table.hpp"
#include "host/app_window.hpp"
#include "host/gtk_main_loop.hpp"
#include "host/host_events.hpp"

namespace kelvane::host {
namespace {

constexpr int kStartupFailure = 101;

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return kStartupFailure;
}

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("Unable to start Kelvane: no display is available.");

  // Everything below lives until the process ends; the process never unwinds it.
  auto* loop = new GtkMainLoop();
  auto started = app::Application::start(*loop, commands::command_table(), write_clipboard);
  if (!started) return fail(started.error());
  app::Application* application = started->release();

  // The web view keeps its storage in the data directory, so it is resolved (and made
  // private) before the window; the set-up step resolves it again for the services. In a
  // directory that cannot be made ours the page's storage lasts only as long as the window.
  auto data_dir = app::resolve_data_dir();
  if (!data_dir) return fail(app::setup_failure_text(data_dir.error()));
  std::optional<std::filesystem::path> web_storage;
  if (base::claim_private_dir(*data_dir)) web_storage = *data_dir;

  auto window = AppWindow::create(web_storage, application->dispatcher());
  if (!window) return fail("Failed to setup app: " + window.error());
  AppWindow* shown = window->release();
  g_signal_connect(shown->window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, quit_on_signal, nullptr);

  auto* events = new HostEvents(*loop, *shown);
  // Commands arrive only once the page has loaded, so every service is set first.
  if (auto setup = application->setup(*events); !setup) return fail(app::setup_failure_text(setup.error()));
  shown->load("/");

  gtk_main();
  application->exit();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace kelvane::host
