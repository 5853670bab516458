// The host smoke test: the real window code (src/host) with the real embedded page under Xvfb,
// driven from this side. Two test-only commands are added to its command table; nothing here
// is part of the product.
//   kelvane-host-smoke check               the bridge, events, clipboard, policy and navigation
//   kelvane-host-smoke store <value>       writes localStorage "kv-smoke", then exits as the app does
//   kelvane-host-smoke expect <value>      reads it back after a restart
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "app/setup.hpp"
#include "base/files.hpp"
#include "commands/table.hpp"
#include "host/app_window.hpp"
#include "host/gtk_main_loop.hpp"
#include "host/host_events.hpp"
#include "support/web_view_script.hpp"

namespace {

using kelvane::host::AppWindow;
using kelvane::testing::run_js;
using kelvane::testing::spin_until;
int failures = 0;

void check(bool ok, const std::string& what, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

void pause_ms(int ms) {
  spin_until([] { return false; }, ms);
}

bool wait_for_page(AppWindow& window) {
  return spin_until([&] {
    return !webkit_web_view_is_loading(window.view()) &&
           run_js(window.view(), "return document.readyState") == "\"complete\"";
  });
}

std::string uri_of(AppWindow& window) {
  const char* uri = webkit_web_view_get_uri(window.view());
  return uri ? uri : "";
}

// What the window manager reads from the window's _NET_WM_ICON: for each icon its width, its
// height and the ARGB word of its centre pixel.
struct ShownIcon {
  long width = 0, height = 0;
  unsigned long centre = 0;
};
std::vector<ShownIcon> shown_icons(GtkWindow* window) {
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  std::vector<ShownIcon> icons;
  if (!gdk_property_get(gtk_widget_get_window(GTK_WIDGET(window)), gdk_atom_intern_static_string("_NET_WM_ICON"),
                        GDK_NONE, 0, G_MAXINT, FALSE, &type, &format, &length, &data))
    return icons;
  // Items of format 32 arrive as longs: width, height, then width x height pixels, icon after icon.
  const auto* words = reinterpret_cast<const unsigned long*>(data);
  const std::size_t count = format == 32 ? std::size_t(length) / sizeof(long) : 0;
  for (std::size_t at = 0; at + 2 <= count;) {
    const long width = long(words[at]), height = long(words[at + 1]);
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    if (at + 2 + pixels > count) break;
    icons.push_back({width, height, words[at + 2 + std::size_t(height / 2) * std::size_t(width) + std::size_t(width / 2)]});
    at += 2 + pixels;
  }
  g_free(data);
  return icons;
}

void run_checks(AppWindow& window, kelvane::app::EventSink& events) {
  WebKitWebView* view = window.view();

  int width = 0, height = 0;
  gtk_window_get_size(window.window(), &width, &height);
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default())
                               ?: gdk_display_get_monitor(gdk_display_get_default(), 0),
                           &area);
  const int expected_width = std::max(1000, std::min(1440, area.width));
  const int expected_height = std::max(680, std::min(940, area.height));
  check(width == expected_width && height == expected_height, "window opens at 1440x940 clamped to the work area",
        std::to_string(width) + "x" + std::to_string(height));
  check(std::string(gtk_window_get_title(window.window())) == "Kelvane", "window title");
  // The desktop's sizes of the anchor drawing: each opaque at its centre, where from 64 pixels on
  // the anchor's shaft is sharp enough to show its dark green (#16271b).
  std::string icons;
  bool anchors = true;
  for (const ShownIcon& icon : shown_icons(window.window())) {
    icons += (icons.empty() ? "" : " ") + std::to_string(icon.width) + "x" + std::to_string(icon.height);
    const auto channel = [&](int shift) { return long((icon.centre >> shift) & 0xFF); };
    const bool dark_green = std::abs(channel(16) - 0x16) <= 6 && std::abs(channel(8) - 0x27) <= 6 &&
                            std::abs(channel(0) - 0x1B) <= 6;
    anchors = anchors && channel(24) == 0xFF && (icon.width < 64 || dark_green);
  }
  check(icons == "16x16 24x24 32x32 48x48 64x64 128x128 256x256" && anchors,
        "the window offers its icon in the desktop's sizes", icons);
  gtk_window_resize(window.window(), 400, 300);
  pause_ms(300);
  gtk_window_get_size(window.window(), &width, &height);
  check(width >= 1000 && height >= 680, "window never below 1000x680",
        std::to_string(width) + "x" + std::to_string(height));
  gtk_window_resize(window.window(), expected_width, expected_height);

  check(run_js(view, R"JS(
    const k = window.__KELVANE__;
    const shaped = typeof k === 'object' && Object.isFrozen(k) && k.platform === 'linux' &&
      ['invoke', 'listen', 'writeText'].every((name) => typeof k[name] === 'function');
    window.__KELVANE__ = null;
    return shaped && window.__KELVANE__ === k;)JS") == "true",
        "marker window.__KELVANE__ exists, frozen, not replaceable");

  check(run_js(view, "return await window.__KELVANE__.invoke('smoke_echo', {value: {a: [1, 'x', null]}})") ==
            R"({"a":[1,"x",null]})",
        "invoke resolves with the command's result");
  // A poll whose answer is the one the page holds is answered with the mark for it: the same object.
  check(run_js(view, "const reuse = {reuseUnchanged: true}; "
                     "const a = await window.__KELVANE__.invoke('smoke_echo', {value: {a: [1]}}, reuse); "
                     "const b = await window.__KELVANE__.invoke('smoke_echo', {value: {a: [1]}}, reuse); "
                     "const c = await window.__KELVANE__.invoke('smoke_echo', {value: {a: [2]}}, reuse); "
                     "return a === b && c.a[0] === 2 && a.a[0] === 1") == "true",
        "a poll answered as before reads the answer the page holds");
  // The answer is handed to the page as UTF-8 with its length: every character arrives as sent.
  check(run_js(view, "const text = 'caf\\u00e9 \\u65e5\\u672c \\ud83d\\ude80 \\u0000 end'; "
                     "return await window.__KELVANE__.invoke('smoke_echo', {value: text}) === text") == "true",
        "an answer of characters beyond ASCII arrives as sent");
  check(run_js(view, "try { await window.__KELVANE__.invoke('smoke_fail', {}); return 'resolved'; } "
                     "catch (e) { return e; }") == R"("Smoke failure: the backend's own text.")",
        "invoke rejects with the backend's text");
  check(run_js(view, "try { await window.__KELVANE__.invoke('x'); return 'resolved'; } catch (e) { return e; }") ==
            R"("Command x not found")",
        "an unknown command is not found");
  check(run_js(view, "try { await window.__KELVANE__.invoke('plugin:clipboard|read_text'); return 'read'; } "
                     "catch (e) { return e; }") == R"("Command plugin:clipboard|read_text not allowed by ACL")",
        "clipboard reading is refused");
  const std::string scan = run_js(view, "const e = await window.__KELVANE__.invoke('scan_ports', {}); "
                                        "return Array.isArray(e) && e.every((x) => 'permissionLimited' in x);");
  check(scan == "true", "scan_ports answers port entries through the window", scan);

  // Usage reporting belongs to the browser preview only: the window's page keeps no reporting ids,
  // and its policy would stop a request to a collector even if the page tried.
  check(run_js(view, "return [...Object.keys(localStorage), ...Object.keys(sessionStorage)]"
                     ".filter((key) => key.startsWith('tm_'))") == "[]",
        "the window stores no usage-reporting key");
  const std::string blocked = run_js(view, R"JS(
    const seen = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
      (event) => resolve(event.effectiveDirective), { once: true }));
    fetch('https://collector.example/api/collect', { method: 'POST', body: '{}' }).catch(() => {});
    return await Promise.race([seen, new Promise((resolve) => setTimeout(() => resolve('no violation'), 3000))]);)JS");
  check(blocked == R"("connect-src")", "the window's policy refuses a request to another origin", blocked);

  const std::string copied = "kelvane smoke ✓ " + std::to_string(::getpid());
  run_js(view, "return await window.__KELVANE__.writeText(" + nlohmann::json(copied).dump() + ")");
  gchar* clipboard = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  check(clipboard && copied == clipboard, "writeText reaches the clipboard", clipboard ? clipboard : "(empty)");
  g_free(clipboard);

  // The scan above may make the project engine emit its own projects-resolved event at any time:
  // the listener keeps only the events this test sends, which carry a "quote".
  run_js(view, "window.__smokeEvents = []; window.__smokeStop = window.__KELVANE__.listen('projects-resolved', "
               "(m) => { if (m.payload.some((x) => 'quote' in x)) window.__smokeEvents.push(m); }); return true;");
  std::thread([&events] { events.emit("projects-resolved", R"([{"port":5173,"quote":"it's \"ok\""}])"); }).join();
  std::string received;
  spin_until([&] {
    received = run_js(view, "return window.__smokeEvents");
    return received != "[]";
  });
  // Keys may come back in another order from the page; compare the values.
  check(nlohmann::json::parse(received, nullptr, false) ==
            nlohmann::json::parse(R"([{"event":"projects-resolved","payload":[{"port":5173,"quote":"it's \"ok\""}]}])"),
        "an emitted event reaches a listener", received);
  run_js(view, "window.__smokeStop(); return true;");
  events.emit("projects-resolved", R"([{"port":5174,"quote":"after"}])");
  pause_ms(200);
  check(run_js(view, "return window.__smokeEvents.length") == "1", "an unlistened handler hears nothing more");

  check(run_js(view, "try { return eval('1 + 1'); } catch (e) { return e.name; }") == R"("EvalError")",
        "eval is refused by the content security policy");
  check(run_js(view, "try { return new Function('return 1')(); } catch (e) { return e.name; }") == R"("EvalError")",
        "new Function is refused by the content security policy");

  run_js(view, "location.href = 'file:///etc/'; return true;");
  pause_ms(500);
  check(uri_of(window).starts_with("kelvane://app/"), "navigation to file:/// is refused", uri_of(window));
  run_js(view, "location.href = 'http://127.0.0.1:9/'; return true;");
  pause_ms(300);
  check(uri_of(window).starts_with("kelvane://app/"), "navigation to the web is refused", uri_of(window));
  run_js(view, "window.open('kelvane://app/other'); return true;");
  pause_ms(300);
  check(uri_of(window) == "kelvane://app/", "new windows are refused", uri_of(window));

  window.load("/ports");
  wait_for_page(window);
  check(run_js(view, "return document.title + ' ' + typeof window.__KELVANE__") == R"("Kelvane object")",
        "an unknown path shows the page with its bridge", uri_of(window));
}

// The value as the strict reader gave it, for echoing back.
nlohmann::json as_json(const kelvane::json::Value& value) {
  using Kind = kelvane::json::Value::Kind;
  switch (value.kind) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return value.boolean;
    case Kind::Unsigned: return value.unsigned_number;
    case Kind::Negative: return value.negative_number;
    case Kind::Float: return value.float_number;
    case Kind::String: return value.text;
    case Kind::Array: {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& item : value.items) items.push_back(as_json(item));
      return items;
    }
    case Kind::Object: {
      nlohmann::json members = nlohmann::json::object();
      for (const auto& member : value.members) members[member.key] = as_json(member.value);
      return members;
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "check";
  const std::string value = argc > 2 ? argv[2] : "";
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("no display\n", stderr);
    return 2;
  }
  auto* loop = new kelvane::host::GtkMainLoop();
  kelvane::app::CommandTable table = kelvane::commands::command_table();
  table.add_async("smoke_echo", [](const kelvane::app::Args& args, kelvane::app::Services&) -> kelvane::app::JobOrError {
    const auto found = args.find("value");
    if (!found) return std::unexpected(found.error());
    const nlohmann::json value = *found ? as_json(**found) : nlohmann::json();
    return kelvane::app::Job([value]() -> kelvane::app::Reply { return value.dump(); });
  });
  table.add_async("smoke_fail", [](const kelvane::app::Args&, kelvane::app::Services&) -> kelvane::app::JobOrError {
    return kelvane::app::Job(
        []() -> kelvane::app::Reply { return std::unexpected(std::string("Smoke failure: the backend's own text.")); });
  });
  auto application = kelvane::app::Application::start(*loop, std::move(table), kelvane::host::write_clipboard);
  if (!application) {
    std::fprintf(stderr, "%s\n", application.error().c_str());
    return 2;
  }
  const auto data_dir = kelvane::app::resolve_data_dir().value();
  kelvane::base::create_private_dir(data_dir);
  auto window = AppWindow::create(data_dir, (*application)->dispatcher());
  if (!window) {
    std::fprintf(stderr, "window: %s\n", window.error().c_str());
    return 2;
  }
  kelvane::host::HostEvents events(*loop, **window);
  // The capture socket beside the data directory the run chose, never the user's real one.
  if (auto setup = (*application)->setup(events, data_dir.parent_path()); !setup) {
    std::fprintf(stderr, "%s\n", kelvane::app::setup_failure_text(setup.error()).c_str());
    return 2;
  }
  (*window)->load("/");
  check(wait_for_page(**window), "the page loads over kelvane://app/", uri_of(**window));

  if (mode == "check") {
    run_checks(**window, events);
  } else if (mode == "store") {
    const std::string stored = run_js((*window)->view(), "localStorage.setItem('kv-smoke', " +
                                                             nlohmann::json(value).dump() +
                                                             "); return localStorage.getItem('kv-smoke');");
    check(stored == nlohmann::json(value).dump(), "localStorage takes the value", stored);
    // Exits at once: what the page stored must be on disk without a grace period.
  } else if (mode == "expect") {
    const std::string stored = run_js((*window)->view(), "return localStorage.getItem('kv-smoke');");
    check(stored == nlohmann::json(value).dump(), "localStorage survives a restart", stored);
  }
  // The product's exit path: the exit handler, then the process ends at once.
  (*application)->exit();
  std::fflush(stdout);
  _exit(failures == 0 ? 0 : 1);
}
