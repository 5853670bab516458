/*
 * Carries a C++ callable through GLib's C interface by boxing it on the heap: the callback runs it
 * once, and the destroy function then frees the box, even after a throw.
 */
#include "host/gtk_main_loop.hpp"

#include <glib.h>

namespace kelvane::host {

void GtkMainLoop::post(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // A task's failure must not unwind through GLib.
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kelvane::host
