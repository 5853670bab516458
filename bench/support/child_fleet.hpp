#pragma once
// Forked fixture processes that live until the fleet goes away (or this process dies: each child
// has PR_SET_PDEATHSIG). Each child runs `setup` (which calls _exit on failure), reports that it
// is ready and then waits; the fleet kills and reaps exactly its own pids at the end.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvane::bench {

// For a child's `setup`: opens `count` TCP listeners on 127.0.0.1, each on a port of the kernel's
// choosing, and keeps them open; _exit(3) when one cannot be opened.
void hold_loopback_listeners(int count);

class ChildFleet {
 public:
  ChildFleet(int count, const std::function<void()>& setup);
  ~ChildFleet();
  ChildFleet(const ChildFleet&) = delete;
  ChildFleet& operator=(const ChildFleet&) = delete;

  const std::vector<pid_t>& pids() const { return pids_; }
  const std::set<std::uint32_t>& pid_set() const { return pid_set_; }
  bool owns(std::optional<std::uint32_t> pid) const { return pid && pid_set_.contains(*pid); }
  // The pids as "1,2,3", for tools that take a pid list.
  std::string pid_list() const;

 private:
  void start_one(const std::function<void()>& setup);
  void stop();

  int control_read_ = -1;
  int control_write_ = -1;
  std::vector<pid_t> pids_;
  std::set<std::uint32_t> pid_set_;
};

}  // namespace kelvane::bench
