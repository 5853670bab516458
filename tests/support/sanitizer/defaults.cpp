// The sanitizers' options for every test executable, read by their runtimes at start. Built into
// each executable rather than passed through the environment, so a test run by hand behaves as
// under ctest: leaks are not reported (the tests' children and fixtures outlive some objects on
// purpose) and undefined behaviour prints where it happened.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
