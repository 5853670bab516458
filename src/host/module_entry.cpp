// The module's one entry point, which the executable looks up by name after loading it.
#include "host/run.hpp"

extern "C" __attribute__((visibility("default"))) int kelvane_host_run() { return kelvane::host::run(); }
