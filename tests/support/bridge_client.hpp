#pragma once
// The loopback test bridge as a test drives it: started with an environment and arguments of the
// test's choosing (directly or through a runner), its address read from its first line, and
// commands sent over HTTP the way the page's bridge script sends them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "platform/child_process.hpp"

namespace kelvane::testing {

class BridgeProcess {
 public:
  // Starts `argv` (the bridge, or a runner that ends in it) and waits for its address line.
  // Throws std::runtime_error when it prints none within `wait`.
  BridgeProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                std::chrono::seconds wait = std::chrono::seconds(60));
  // Closes its standard input and waits for it to end (killed after 10 s).
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // The command's answer envelope {"ok":..., "value" or "error"}; throws when there is none.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::seconds wait = std::chrono::seconds(60)) const;
  // Closes standard input and waits for the bridge to end; true when it did.
  bool stop();

  pid_t pid() const { return child_->pid(); }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // A new connection to its HTTP port; throws when it cannot connect.
  base::UniqueFd connect() const;

 private:
  std::optional<platform::ChildProcess> child_;
  std::string token_;
  std::uint16_t port_ = 0;
};

}  // namespace kelvane::testing
