// Which systems get the web view painted on the CPU: those whose OpenGL would be software.
#include <gtest/gtest.h>

#include "host/render_policy.hpp"

namespace kelvane::host {
namespace {

// The first row is the hardware case, and each later row changes just one of its signs, so a wrong
// result points at that sign. The signs are, in order, the two environment values, the render node
// and the display's DRI3. "0" and "false" count like an unset variable, and a Gallium driver
// matters only if it is a software one.
TEST(RenderPolicy, SoftwareGlIsToldByTheEnvironmentTheRenderNodeAndTheDisplay) {
  struct Case {
    GlSigns signs;
    bool software;
    const char* what;
  };
  const Case cases[] = {
      {{"", "", true, true}, false, "a GPU's render node and a direct display"},
      {{"1", "", true, true}, true, "LIBGL_ALWAYS_SOFTWARE=1"},
      {{"true", "", true, true}, true, "LIBGL_ALWAYS_SOFTWARE=true"},
      {{"0", "", true, true}, false, "LIBGL_ALWAYS_SOFTWARE=0"},
      {{"false", "", true, true}, false, "LIBGL_ALWAYS_SOFTWARE=false"},
      {{"", "llvmpipe", true, true}, true, "GALLIUM_DRIVER=llvmpipe"},
      {{"", "softpipe", true, true}, true, "GALLIUM_DRIVER=softpipe"},
      {{"", "iris", true, true}, false, "a hardware Gallium driver"},
      {{"", "", false, true}, true, "no render node (a virtual machine without a GPU driver)"},
      {{"", "", true, false}, true, "an X server without DRI3 (Xvfb, VNC, RDP)"},
  };
  for (const Case& c : cases) EXPECT_EQ(software_gl(c.signs), c.software) << c.what;
}

}  // namespace
}  // namespace kelvane::host
