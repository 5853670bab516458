#pragma once
// The suite runs as root (CI does): tests that drop to other users or read what only root may
// read skip, with the reason, when it does not:
//
//   TEST(Area, Name) {
//     KELVANE_SKIP_UNLESS_ROOT("dropping to another user");
//     ...
#include <unistd.h>

#include <gtest/gtest.h>

// A statement of its own (no dangling else), and the reason can be streamed on like GTEST_SKIP's.
#define KELVANE_SKIP_UNLESS_ROOT(what_needs_it) \
  if (::geteuid() == 0) {                       \
  } else                                        \
    GTEST_SKIP() << "needs root: " << (what_needs_it)
