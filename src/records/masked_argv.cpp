#include "records/masked_argv.hpp"

#include "masking/sanitizer.hpp"

namespace kelvane::records {

json::Ordered serialize_argv(const std::vector<std::string>& arguments) {
  json::Ordered out = json::Ordered::array();
  for (auto& argument : masking::sanitizer::arguments(arguments)) out.push_back(std::move(argument));
  return out;
}

}  // namespace kelvane::records
