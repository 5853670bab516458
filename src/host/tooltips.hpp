#pragma once
// The web view's tooltips (the page's `title` texts, shown by GTK).
#include <gtk/gtk.h>

namespace kelvane::host {

// A click or a key hides the tooltip shown, and none comes back before the pointer moves: a
// dialog opened from the hovered button is not covered by that button's tooltip.
void hide_tooltips_on_input(GtkWidget* view);

}  // namespace kelvane::host
