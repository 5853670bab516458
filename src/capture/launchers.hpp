#pragma once
// Which launchers a relaunch supports, which ancestor started a development command, and which
// processes belong to a container runtime or a service manager.
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::capture::launchers {

// The argument list (argument zero first) starts a launcher that relaunch supports.
bool supported(const std::vector<std::string>& argv);

// A process of a port owner's ancestry is the one that started the development command.
bool launch_root(std::string_view process_name, const std::vector<std::string>& argv);

// The text (a process name) names a container runtime or a service manager. A pure text test:
// where a Linux ancestry ends is decided where the ancestry is read.
bool excluded(std::string_view text);

// Argument zero and the executable name the same program.
bool compatible(const std::vector<std::string>& argv, std::string_view executable);

}  // namespace kelvane::capture::launchers
