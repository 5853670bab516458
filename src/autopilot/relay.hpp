#pragma once
// The shell wrapper's output relay: where the command writes (a pseudo-terminal standing in for
// the user's terminal, or pipes), the copying of what it writes to the wrapper's own streams and
// into the capture buffer, and the hand-over of streams a background process still holds once the
// wrapper ends.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "capture/runner.hpp"

namespace kelvane::autopilot::relay {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal for the command's output, made when the wrapper's standard output is a
// terminal, so the command writes live and in colour as it would to that terminal.
struct Terminal {
  base::UniqueFd outer;  // the side the wrapper reads
  base::UniqueFd inner;  // the command's standard output (and standard error when ours is a terminal too)
  bool for_stderr = false;
};

// None when the wrapper's standard output is no terminal or no pseudo-terminal can be had; the
// command then writes to pipes. The inner side takes the terminal's modes (without output
// processing, so bytes reach the terminal as written) and its size.
std::optional<Terminal> open_terminal();

// Gives the pseudo-terminal of `outer` the size of the wrapper's terminal. Async-signal-safe.
void copy_size(int outer);

// One stream of the command's output and where it is shown.
struct Stream {
  base::UniqueFd from;  // closed once the stream has ended
  int to = -1;          // STDOUT_FILENO or STDERR_FILENO
};

// Copies what comes on the streams still open to their targets and into the buffer until `wake`
// (-1 for none) is readable, every stream has ended, or `deadline` passes. A stream ends at its
// end of file, a read error, or when its target meets a closed reader (EPIPE) or a terminal that
// went away (EIO): it is closed then, so the command meets the closed reader as it would bare.
void copy(std::vector<Stream>& streams, capture::runner::OutputBuffer& buffer, int wake,
          std::optional<Clock::time_point> deadline);

// Whether any stream is still open.
bool any_open(const std::vector<Stream>& streams);

// Hands the streams still open to a detached forwarder process that copies them to their targets
// until the last writer closes them (a background process the command left keeps reaching the
// terminal), and closes them here. Nothing is done when none is open or no process can be made.
void forward_in_background(std::vector<Stream>& streams);

}  // namespace kelvane::autopilot::relay
