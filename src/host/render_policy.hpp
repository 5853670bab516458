#pragma once
// How the web view paints. Where OpenGL is accelerated, WebKit composites the page on the GPU.
// Where it would be software (llvmpipe in a virtual machine, a remote desktop, Xvfb, a machine
// without a GPU driver), compositing spends most of the web process's time rasterising in
// software GL, and painting on the CPU without it is quicker: every action then paints in about
// a third of the time. This header decides from what the system shows (no GTK here, so tests
// read it); render_policy.cpp reads those signs and sets the web view.
#include <string_view>

namespace kelvane::host {

// What the system shows of its OpenGL.
struct GlSigns {
  std::string_view always_software;  // LIBGL_ALWAYS_SOFTWARE
  std::string_view gallium_driver;   // GALLIUM_DRIVER
  bool render_node = false;          // a /dev/dri/renderD* node this user may open
  bool direct_display = true;        // the display server hands GL to the GPU (on X11: has DRI3)
};

// Whether OpenGL would be rendered in software.
inline bool software_gl(const GlSigns& signs) {
  const std::string_view forced = signs.always_software;
  if (!forced.empty() && forced != "0" && forced != "false") return true;
  for (const std::string_view driver : {"llvmpipe", "softpipe", "swr"})
    if (signs.gallium_driver == driver) return true;
  return !signs.render_node || !signs.direct_display;
}

}  // namespace kelvane::host
