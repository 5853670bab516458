/*
 * Tunes glibc's malloc: blocks from `kLargeBlock` up get their own mapping, and free heap memory
 * can be returned.
 */
#include "platform/memory.hpp"

#include <malloc.h>

#include "base/large_blocks.hpp"

namespace kelvane::platform::memory {

void map_large_blocks_separately() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(base::kLargeBlock)); }

void return_free_pages() { ::malloc_trim(0); }

}  // namespace kelvane::platform::memory
