#include "capture/launch_match.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "platform/platform.hpp"

namespace kelvane::capture {
namespace {

constexpr int kArgumentTries = 100;

bool same_file(const std::string& a, const std::string& b) {
  struct stat first{};
  struct stat second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The interpreter a script's "#!" line names ("node" for "#!/usr/bin/env node"); empty for a file
// that is no script.
std::string interpreter_of(const std::string& script) {
  std::ifstream in(script, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("#!")) return {};
  std::vector<std::string> words;
  std::string word;
  for (const char c : std::string_view(line).substr(2)) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return {};
  std::string name = std::filesystem::path(words.front()).filename().string();
  if (name == "env") {
    const auto program = std::find_if(words.begin() + 1, words.end(), [](const std::string& w) {
      return !w.starts_with("-") && w.find('=') == std::string::npos;
    });
    name = program == words.end() ? std::string() : std::filesystem::path(*program).filename().string();
  }
  return name;
}

// Whether `executable` is an interpreter `name` stands for ("python3" for python3.11).
bool interprets(const std::string& executable, const std::string& name) {
  return !name.empty() && std::filesystem::path(executable).filename().string().starts_with(name);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace

bool runs_capture(const Capture& capture, const RunningCommand& running) {
  if (capture.argv.empty()) return false;
  const auto& line = running.command_line;
  const std::size_t tail = capture.argv.size() - 1;
  if (line.size() > tail &&
      std::equal(capture.argv.begin() + 1, capture.argv.end(), line.end() - static_cast<std::ptrdiff_t>(tail))) {
    const std::string& head = line[line.size() - tail - 1];
    if (head == capture.executable) return true;
    if (head == capture.argv.front() && same_file(running.executable, capture.executable)) return true;
  }
  // A process that set its title (npm does) shows the command as one text; only a script run by
  // the process's own interpreter may show it so.
  std::string title = joined(line);
  while (!title.empty() && title.back() == ' ') title.pop_back();
  return title == joined(capture.argv) && interprets(running.executable, interpreter_of(capture.executable));
}

std::expected<void, std::string> check_launch(const Capture& capture, std::uint32_t pid) {
  auto& system = platform::current();
  // A notice can come while the kernel still sets up the new program's arguments, which then read
  // empty for a moment.
  auto line = system.command_line(pid);
  for (int tries = 0; line && line->empty() && tries < kArgumentTries; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    line = system.command_line(pid);
  }
  const auto executable = system.executable_path(pid);
  if (!line || !executable || !runs_capture(capture, {*line, *executable}))
    return std::unexpected(std::string(kLaunchMismatch));
  return {};
}

}  // namespace kelvane::capture
