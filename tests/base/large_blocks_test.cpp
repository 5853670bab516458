#include "base/large_blocks.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace kelvane::base {
namespace {

std::string pattern(std::size_t size, char first) {
  std::string text(size, first);
  for (std::size_t index = 0; index < size; index += 4093) text[index] = static_cast<char>('a' + index % 26);
  return text;
}

TEST(LargeText, GivesBackExactlyWhatWasWrittenWhateverItsSize) {
  // Small, large, larger than the kept buffer, then small again after it was let go.
  for (const std::size_t size : {0UL, 17UL, 300'000UL, 9'000'000UL, 5UL}) {
    const std::string expected = pattern(size, 'x');
    const std::string text = write_large_text([&](std::string& out) {
      EXPECT_TRUE(out.empty()) << "each write starts on an empty text";
      out.append(expected.data(), expected.size() / 2);
      out.append(expected.data() + expected.size() / 2, expected.size() - expected.size() / 2);
    });
    EXPECT_EQ(text, expected) << size;
  }
}

TEST(LargeText, AWriterThatFindsTheBufferInUseWritesItsOwn) {
  std::promise<void> inside;
  std::promise<void> release;
  auto first = std::async(std::launch::async, [&] {
    return write_large_text([&](std::string& out) {
      out = pattern(200'000, 'f');
      inside.set_value();
      release.get_future().wait();
      out += "end";
    });
  });
  inside.get_future().wait();
  const std::string second = write_large_text([](std::string& out) { out = pattern(150'000, 's'); });
  release.set_value();
  EXPECT_EQ(second, pattern(150'000, 's'));
  EXPECT_EQ(first.get(), pattern(200'000, 'f') + "end");
}

}  // namespace
}  // namespace kelvane::base
