#pragma once
// Blocks of megabytes: how the desktop application has them allocated, and texts of that size
// (command replies) written without growing them step by step.
#include <functional>
#include <string>

namespace kelvane::base {

// From 128 KiB on, every block is mapped and unmapped on its own, so that its memory goes back to
// the system when it is freed. By default the allocator raises that size to the largest block
// freed so far and places later ones inside the threads' arenas, whose free tops it then keeps
// (up to twice that size each, which malloc_trim does not return). Called once, at start-up.
void map_large_blocks_separately();

// Runs `write` on an empty text and returns what it appended. A text grown by appending is copied
// at every doubling, and a large block is fresh memory whose every page faults in on first write
// (on some virtual machines a fault costs more than writing the page). So the text is written into
// one buffer kept for the next call (up to 8 MiB), and the result is one block of exactly its size,
// its pages mapped in one request before the copy. While another thread uses the buffer, `write`
// gets a text of its own.
std::string write_large_text(const std::function<void(std::string&)>& write);

}  // namespace kelvane::base
