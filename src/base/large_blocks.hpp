#pragma once
// Texts of megabytes (command replies) written without growing them step by step.
#include <cstddef>
#include <functional>
#include <string>

namespace kelvane::base {

// From this size on a block is large: the desktop application has each mapped on its own
// (`platform::memory`), and a large text's pages are mapped in one request.
inline constexpr std::size_t kLargeBlock = 128 * 1024;

// Runs `write` on an empty text and returns what it appended. A text grown by appending is copied
// at every doubling, and a large block is fresh memory whose every page faults in on first write
// (on some virtual machines a fault costs more than writing the page). So the text is written into
// one buffer kept for the next call (up to 8 MiB), and the result is one block of exactly its size,
// its pages mapped in one request before the copy. While another thread uses the buffer, `write`
// gets a text of its own.
std::string write_large_text(const std::function<void(std::string&)>& write);

}  // namespace kelvane::base
