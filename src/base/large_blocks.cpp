#include "base/large_blocks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace kelvane::base {
namespace {

constexpr std::size_t kKeptBuffer = 8 * 1024 * 1024;

// Maps the whole pages of [data, data + size) at once; where the system cannot, each page faults
// in when it is first written, as it would anyway.
void map_pages(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (address + page - 1) & ~(page - 1);
  const std::uintptr_t end = (address + size) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

std::string write_large_text(const std::function<void(std::string&)>& write) {
  static std::mutex buffer_mutex;
  static std::string buffer;
  std::unique_lock lock(buffer_mutex, std::try_to_lock);
  if (!lock) {
    std::string own;
    write(own);
    return own;
  }
  buffer.clear();
  write(buffer);
  std::string text;
  text.reserve(buffer.size());
  if (buffer.size() >= kLargeBlock) map_pages(text.data(), buffer.size());
  text.append(buffer);
  if (buffer.capacity() > kKeptBuffer) std::string().swap(buffer);
  return text;
}

}  // namespace kelvane::base
