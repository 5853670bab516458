#pragma once
// Driving the real window's page from this side of the main loop: waiting on the loop until a
// condition holds, and running a script in the page for its result. Header-only, for the programs
// built with the host (the host smoke test, the window paint benchmark); it needs GTK and WebKitGTK.
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kelvane::testing {

// Runs the main loop until `done` or `timeout_ms` have passed: false when the time ran out. It
// blocks between the loop's events (a busy loop would take the processor from the web process)
// and looks at `done` again at least every few milliseconds, for conditions that change in the
// page without an event on this side.
template <class Done>
bool spin_until(Done done, int timeout_ms = 30000) {
  constexpr guint kRecheckMs = 5;
  const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  const guint recheck = g_timeout_add(kRecheckMs, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && g_get_monotonic_time() <= deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(recheck);
  return held;
}

// Runs `body` as an async function in the page and answers its result as JSON text ("undefined"
// for none, "<error: ...>" when it threw or did not answer within 30 s).
inline std::string run_js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          state->result = std::string("<error: ") + (error ? error->message : "?") + ">";
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          state->result = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        state->done = true;
      },
      &state);
  if (!spin_until([&] { return state.done; })) return "<error: timed out>";
  return state.result;
}

}  // namespace kelvane::testing
