#include "records/entry_texts.hpp"

#include <deque>

#include "base/json_text.hpp"
#include "records/port_entry_json.hpp"

namespace kelvane::records {

std::string EntryTexts::write(const std::vector<PortEntry>& entries) {
  std::lock_guard lock(mutex_);
  std::unordered_map<std::string, Written> written;
  written.reserve(entries.size());
  std::vector<std::string_view> texts;  // in list order; a map's values stay where they are
  texts.reserve(entries.size());
  std::deque<std::string> repeated;       // entries that share an id with an earlier, different one
  const auto fresh = [this](const PortEntry& entry) {
    return to_json_text(entry, argvs_.text(entry.identity(), entry.command));
  };
  for (const PortEntry& entry : entries) {
    // Two sockets of one owner on the same address and port share an id (SO_REUSEPORT).
    if (auto earlier = written.find(entry.id); earlier != written.end()) {
      texts.push_back(earlier->second.entry == entry ? earlier->second.text : repeated.emplace_back(fresh(entry)));
      continue;
    }
    auto found = last_.find(entry.id);
    if (found == last_.end()) {
      auto added = written.emplace(entry.id, Written{entry, fresh(entry)}).first;
      texts.push_back(added->second.text);
      continue;
    }
    auto node = last_.extract(found);
    if (node.mapped().entry == entry) {
      argvs_.keep(entry.identity());
    } else {
      node.mapped().entry = entry;
      node.mapped().text = fresh(entry);
    }
    texts.push_back(written.insert(std::move(node)).position->second.text);
  }
  last_ = std::move(written);
  argvs_.drop_unasked();

  return json::text::array(texts);
}

std::size_t EntryTexts::kept_entries() const {
  std::lock_guard lock(mutex_);
  return last_.size();
}

std::size_t EntryTexts::kept_owners() const {
  std::lock_guard lock(mutex_);
  return argvs_.kept();
}

}  // namespace kelvane::records
