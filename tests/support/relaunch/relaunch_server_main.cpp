// kv-relaunch-server: a small development server for relaunch tests. It listens on 127.0.0.1 on a
// free port and prints what a test checks in its output, one line each, flushed at once:
//   listening 127.0.0.1 PORT
//   secret VALUE        (the value of $API_TOKEN, which the relaunch log must mask)
//   fds 0 1 2           (the descriptors it was started with)
//   colour              (wrapped in a terminal colour sequence the log must drop)
// Then every connection is answered with "pid PID\n" and closed. With --partial it also prints a
// line without its line feed. It ends by itself after 120 seconds, so a failed test leaves nothing.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (put <= 0) return;
    written += static_cast<std::size_t>(put);
  }
}

std::string open_descriptors() {
  std::string list = "fds";
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return list + " unknown";
  const int own = ::dirfd(directory);
  std::string numbers[64];
  int count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own || count == 64) continue;
    numbers[count++] = entry->d_name;
  }
  ::closedir(directory);
  for (int i = 0; i < count; ++i) list += " " + numbers[i];
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(120);
  const bool partial = argc > 1 && std::strcmp(argv[1], "--partial") == 0;
  const std::string inherited = open_descriptors();  // before it opens anything itself
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    say("cannot listen\n");
    return 3;
  }
  const char* secret = std::getenv("API_TOKEN");
  say(inherited + "\n");
  say("secret " + std::string(secret ? secret : "") + "\n");
  say("\x1b[32mcolour\x1b[0m\r\n");
  say("listening 127.0.0.1 " + std::to_string(ntohs(address.sin_port)) + "\n");
  if (partial) say("unfinished");
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const std::string answer = "pid " + std::to_string(::getpid()) + "\n";
    (void)::write(connection, answer.data(), answer.size());
    ::close(connection);
  }
}
