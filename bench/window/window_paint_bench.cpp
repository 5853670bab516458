// The page in the real window (src/host with the embedded page, under the X server it is given):
// how soon each of the actions of bench/support/window-actions.json (or of the file given with
// --actions, such as the page benchmark's bench/support/page-actions.json) is painted. The time runs
// from just before the action is handed to the page until the web view has drawn the frame that
// follows it (the widget's draw, in this process, after the page's frame is done), so it holds
// the web process's rendering and compositing and this process's drawing. Medians of 7.
//
//   window_paint_bench [--policy auto|never|always] [--target MS] [--actions FILE]
//
// auto chooses as the application does (host/render_policy.hpp); never and always force the web
// view's hardware-acceleration policy, to measure both roads. An action with a `check` has it run
// after each repeat: a text that is not empty says the action did not do what it is meant to. An
// action with `keys` in place of `act` types them on the keyboard, one key press and release each.
// Exits 1 when an action misses the target (100 ms) or its check. scripts/measure-window-paint
// runs it under Xvfb with 3 ports and with 500, and bench/page_bench.mjs with its own listeners.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "app/setup.hpp"
#include "base/files.hpp"
#include "commands/table.hpp"
#include "host/app_window.hpp"
#include "host/gtk_main_loop.hpp"
#include "host/host_events.hpp"
#include "host/render_policy_apply.hpp"
#include "support/web_view_script.hpp"

namespace {

using kelvane::testing::run_js;
using kelvane::testing::spin_until;

constexpr int kRepeats = 7;

// When the web view was drawn, as wall-clock microseconds (the page's clock is the wall clock too).
std::vector<gint64> draws;
gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
  draws.push_back(g_get_real_time());
  return FALSE;
}

constexpr const char* kFrameEnd = " await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));";

// A key typed on the keyboard, as the X server hands it to the window: a press and a release
// through the web view's own key handling (its input method, then the page's key events and the
// editing a typed key runs).
void type_key(WebKitWebView* view, char character) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(character)));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.send_event = FALSE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    if (count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// Milliseconds from just before the action (`act` run in the page, or the keys of `keys` typed)
// until the web view drew the frame after it.
double paint_ms(WebKitWebView* view, const nlohmann::json& action) {
  const gint64 start = g_get_real_time();
  std::string act;
  if (action.contains("keys")) {
    for (const char character : action["keys"].get<std::string>()) type_key(view, character);
  } else {
    act = action["act"].get<std::string>();
  }
  const std::string done = run_js(view, act + kFrameEnd + " return performance.timeOrigin + performance.now();");
  const double frame_done_ms = std::strtod(done.c_str(), nullptr);
  const gint64 frame_done = static_cast<gint64>(frame_done_ms * 1000.0);
  gint64 drawn = 0;
  spin_until(
      [&] {
        const auto found = std::find_if(draws.begin(), draws.end(), [&](gint64 at) { return at >= frame_done; });
        if (found == draws.end()) return false;
        drawn = *found;
        return true;
      },
      2000);
  if (drawn == 0) drawn = frame_done;  // nothing was drawn after the frame: its content was already shown
  return static_cast<double>(drawn - start) / 1000.0;
}

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string policy = arg(argc, argv, "--policy", "auto");
  const double target = std::strtod(arg(argc, argv, "--target", "100").c_str(), nullptr);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::puts("window paint: no display (scripts/measure-window-paint runs it under Xvfb)");
    return 1;
  }
  const std::string actions_file = arg(argc, argv, "--actions", KELVANE_WINDOW_ACTIONS);
  std::ifstream file(actions_file);
  std::stringstream text;
  text << file.rdbuf();
  const auto actions = nlohmann::json::parse(text.str(), nullptr, false);
  if (actions.is_discarded()) {
    std::printf("window paint: the actions file %s cannot be read\n", actions_file.c_str());
    return 1;
  }

  auto* loop = new kelvane::host::GtkMainLoop();
  auto application = kelvane::app::Application::start(*loop, kelvane::commands::command_table(),
                                                       kelvane::host::write_clipboard);
  if (!application) return std::puts(application.error().c_str()), 1;
  const auto data_dir = kelvane::app::resolve_data_dir().value();
  kelvane::base::create_private_dir(data_dir);
  auto window = kelvane::host::AppWindow::create(data_dir, (*application)->dispatcher());
  if (!window) return std::puts(window.error().c_str()), 1;
  WebKitWebView* view = (*window)->view();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  bool software = kelvane::host::choose_acceleration(settings, gdk_display_get_default());
  if (policy != "auto")
    webkit_settings_set_hardware_acceleration_policy(settings, policy == "never"
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  const bool composited =
      webkit_settings_get_hardware_acceleration_policy(settings) != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), nullptr);
  kelvane::host::HostEvents events(*loop, **window);
  if (auto setup = (*application)->setup(events, data_dir.parent_path()); !setup)
    return std::puts(kelvane::app::setup_failure_text(setup.error()).c_str()), 1;
  (*window)->load("/");
  gtk_widget_grab_focus(GTK_WIDGET(view));  // keys typed go to the page
  if (!spin_until([&] { return run_js(view, "return !!document.querySelector('tbody tr[data-id]')") == "true"; }, 60000))
    return std::puts("window paint: the first rows never came"), 1;
  // The first scans and their transitions settle before anything is timed.
  spin_until([] { return false; }, 3000);
  const std::string rows = run_js(view, "return document.querySelector('.table-footer')?.textContent ?? ''");
  std::printf("window (%s, GL %s, compositing %s): %s\n", policy.c_str(), software ? "software" : "accelerated",
              composited ? "on" : "off", rows.c_str());

  bool missed = false;
  for (const auto& action : actions["actions"]) {
    std::vector<double> times;
    std::string failed;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      run_js(view, action.value("prepare", std::string()) + kFrameEnd + kFrameEnd);
      spin_until([] { return false; }, 150);
      times.push_back(paint_ms(view, action));
      if (action.contains("check") && failed.empty()) {
        // The check's answer as JSON: "" when the action did what it is meant to.
        const std::string said = run_js(view, action["check"].get<std::string>());
        if (said != "\"\"") failed = said;
      }
      if (action.contains("after")) run_js(view, action["after"].get<std::string>() + kFrameEnd);
      spin_until([] { return false; }, 150);
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    missed = missed || median > target || !failed.empty();
    std::printf("  %-20s %6.1f ms%s%s\n", action["name"].get<std::string>().c_str(), median,
                median > target ? "  (above the target)" : "", failed.empty() ? "" : ("  (" + failed + ")").c_str());
  }
  std::printf("target: every action painted within %.0f ms\n", target);
  (*application)->exit();
  std::fflush(stdout);
  _exit(missed ? 1 : 0);
}
