#pragma once
// A capture in the forms that may be shown and stored: the masked display launch context, the
// display text of a command and its masked argument vector.
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.hpp"
#include "records/display_launch_context.hpp"
#include "records/process_identity.hpp"

namespace kelvane::capture::display {

// A new masked description of the capture's launch; never fails.
records::DisplayLaunchContext from_capture(const capture::Capture& capture, const records::ProcessIdentity& root,
                                  records::Source source);

// One line: each argument quoted for a POSIX shell when needed, joined by single spaces.
std::string display(const std::vector<std::string>& arguments);

// The capture's argument vector with its secrets masked.
std::vector<std::string> safe_argv(const capture::Capture& capture);

}  // namespace kelvane::capture::display
