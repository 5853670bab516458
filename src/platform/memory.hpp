#pragma once
// How the application's freed memory goes back to the system: large blocks mapped on their own,
// and the one rule for when the allocator hands its free pages back. The system folder defines
// the two calls into the allocator.
#include <cstddef>
#include <mutex>
#include <optional>

namespace kelvane::platform::memory {

// From `base::kLargeBlock` on, every block is mapped and unmapped on its own, so that its memory
// goes back to the system when it is freed. By default the allocator raises that size to the
// largest block freed so far and places later ones inside the threads' arenas, whose free tops it
// then keeps (up to twice that size each, which handing free pages back does not return). Called
// once, at start-up, by the desktop application.
void map_large_blocks_separately();

// Hands the allocator's free pages back to the system.
void return_free_pages();

// When a scan round hands free pages back. A round's entries, its owners' metadata, its timeline
// records and its reply are freed as it ends, and the allocator keeps freed pages in the arena of
// the thread that freed them, while the next round runs on another thread.
// Handing pages back costs every thread a flush of its address translations and the next round
// its page faults, so a steady list keeps its pages for the next round to reuse. What is let go
// between rounds (the timeline forgetting the owners of released sockets, caches pruned after
// their processes ended) is handed back by the next round due, at the latest `kSteadyRounds`
// rounds after the last one that did.
class ReturnRule {
 public:
  // A list counts as large from this many entries.
  static constexpr std::size_t kLargeList = 256;
  // Rounds at the most between two that hand free pages back: a minute at the page's 2 s refresh.
  static constexpr int kSteadyRounds = 30;

  // Whether a round that has let go of its `entries` (none when its scan failed) hands free pages
  // back: after a shrink, and once `kSteadyRounds` rounds have gone by without; a failed scan
  // counts as no round.
  bool after_round(std::optional<std::size_t> entries);
  // Whether a shrink makes this round hand free pages back: once the list has fallen below half of
  // its largest size (a large list) since the last shrink, this round and the next do (by then
  // the last large reply and records have been let go).
  bool after_shrink(std::size_t entries);

 private:
  std::size_t largest_since_shrink_ = 0;
  int rounds_due_ = 0;
  int rounds_since_return_ = 0;
};

// The application's rule, kept across rounds, applied once a scan round is over: the one place
// that hands free pages back. Safe from any thread.
void after_scan_round(std::optional<std::size_t> entries);

}  // namespace kelvane::platform::memory
