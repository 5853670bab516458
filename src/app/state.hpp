#pragma once
// The application's long-lived services, registered once each under their own type
// and looked up by that type for the life of the process.
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <fmt/format.h>

namespace kelvane::app {

class AppState {
 public:
  // Registers `service` under T. A second registration of T leaves the first in place
  // and answers false.
  template <class T>
  bool manage(std::shared_ptr<T> service) {
    std::unique_lock lock(mutex_);
    return services_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(service))).second;
  }

  // The service registered under T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    const auto found = services_.find(std::type_index(typeid(T)));
    if (found == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

  // The service a command needs, or the text that rejects the command without it.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> require(std::string_view field, std::string_view command) const {
    if (auto service = get<T>()) return service;
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        field, command));
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

}  // namespace kelvane::app
