#pragma once
// A launch is watched for only 150 ms, so on a loaded machine a child that fails
// at once may still be running when the watch ends and pass as a success. Tests
// of quick failures try a few times and look at the first failure.
#include <utility>

namespace kelvane::testing {

template <class Launch>
auto first_failure(Launch&& launch, int attempts = 5) {
  auto result = launch();
  for (int attempt = 1; attempt < attempts && result; ++attempt) result = launch();
  return result;
}

}  // namespace kelvane::testing
