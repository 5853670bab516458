#include "host/tooltips.hpp"

namespace kelvane::host {
namespace {

gboolean on_input(GtkWidget* view, GdkEvent*, gpointer) {
  // Without a tooltip GTK hides the one shown; the web view sets its text again when the pointer
  // reaches an element with a title.
  gtk_widget_set_has_tooltip(view, FALSE);
  return FALSE;
}

gboolean on_motion(GtkWidget* view, GdkEvent*, gpointer) {
  if (!gtk_widget_get_has_tooltip(view)) gtk_widget_set_has_tooltip(view, TRUE);
  return FALSE;
}

}  // namespace

void hide_tooltips_on_input(GtkWidget* view) {
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_input), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_input), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
}

}  // namespace kelvane::host
