/*
 * Masks argument lists and remembers the resulting text per process. `text` fills or refreshes an
 * entry and marks it, `keep` only marks it, and `drop_unasked` removes the unmarked ones, so it
 * belongs after all requests of a pass.
 */
#include "records/masked_argv.hpp"

#include "base/json_record.hpp"
#include "masking/sanitizer.hpp"

namespace kelvane::records {
namespace {

// The same text as json::write(serialize_argv(arguments)), without building the tree.
std::string masked_text(const std::vector<std::string>& arguments) {
  return json::write_text(masking::sanitizer::arguments(arguments));
}

}  // namespace

json::Ordered serialize_argv(const std::vector<std::string>& arguments) {
  json::Ordered out = json::Ordered::array();
  for (auto& argument : masking::sanitizer::arguments(arguments)) out.push_back(std::move(argument));
  return out;
}

std::string_view MaskedArgvTexts::text(const std::optional<ProcessIdentity>& owner,
                                       const std::vector<std::string>& argv) {
  if (owner) {
    auto found = by_owner_.find(*owner);
    if (found != by_owner_.end()) {
      Masked& masked = found->second;
      if (masked.argv != argv) {
        masked.argv = argv;
        masked.text = masked_text(argv);
      }
      masked.asked = true;
      return masked.text;
    }
    // When the map is full, a new owner falls through to the unkept path; owners already present
    // are still served above.
    if (by_owner_.size() < kMaxKept) {
      auto [added, _] = by_owner_.emplace(*owner, Masked{argv, masked_text(argv)});
      return added->second.text;
    }
  }
  // The member gives the returned view storage that outlives this call, until the next unkept text
  // replaces it.
  unkept_ = masked_text(argv);
  return unkept_;
}

void MaskedArgvTexts::keep(const std::optional<ProcessIdentity>& owner) {
  if (!owner) return;
  if (auto found = by_owner_.find(*owner); found != by_owner_.end()) found->second.asked = true;
}

// Survivors lose their mark, so each must be requested again before the next drop.
void MaskedArgvTexts::drop_unasked() {
  for (auto item = by_owner_.begin(); item != by_owner_.end();) {
    if (!item->second.asked) {
      item = by_owner_.erase(item);
      continue;
    }
    item->second.asked = false;
    ++item;
  }
}

}  // namespace kelvane::records
