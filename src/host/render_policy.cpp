/*
 * Gathers the signs of software or GPU rendering from the environment, the device nodes and the
 * display server, then sets the web view's acceleration policy from the verdict of software_gl.
 */
#include "host/render_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include "host/render_policy_apply.hpp"

namespace kelvane::host {
namespace {

// Unset and empty look the same to the caller.
std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

bool openable_render_node() {
  std::error_code error;
  // Without a readable /dev/dri the error overload yields an empty range, so the answer is false.
  for (const auto& node : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (!node.path().filename().string().starts_with("renderD")) continue;
    // Opening the node tests permission as well as presence; one that fails is passed over for the
    // next.
    const int fd = ::open(node.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

// An X server without DRI3 (Xvfb, most VNC and RDP servers) gives clients software GL only.
bool direct_display(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (display && GDK_IS_X11_DISPLAY(display)) {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(gdk_x11_display_get_xdisplay(display), "DRI3", &opcode, &event, &error) != 0;
  }
#endif
  (void)display;
  // Any display that is not X11 counts as direct, leaving the decision to the other signs.
  return true;
}

}  // namespace

bool choose_acceleration(WebKitSettings* settings, GdkDisplay* display) {
  const GlSigns signs{variable("LIBGL_ALWAYS_SOFTWARE"), variable("GALLIUM_DRIVER"), openable_render_node(),
                      direct_display(display)};
  const bool software = software_gl(signs);
  webkit_settings_set_hardware_acceleration_policy(
      settings, software ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  return software;
}

}  // namespace kelvane::host
