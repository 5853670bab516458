// The real wrapper against a capture server of the real socket code, both as uid 65534 in a /tmp
// of their own (run-private-tmp), with a real port clash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "autopilot/ipc_client.hpp"
#include "autopilot/wrapper.hpp"
#include "base/json.hpp"
#include "capture/capture_json.hpp"
#include "support/run_as_user.hpp"
#include "wrapper_support.hpp"

namespace kelvane::autopilot {
namespace {

namespace fs = std::filesystem;

// A 0755 directory under /var/tmp that uid 65534 can read, removed at the end.
class Stage {
 public:
  Stage() {
    std::string pattern = "/var/tmp/kelvane-e2e-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
    for (const char* writable : {"out", "work"}) {
      fs::create_directory(path_ / writable);
      if (::chown((path_ / writable).c_str(), kelvane::testing::kNobodyUid, kelvane::testing::kNobodyUid) != 0)
        throw std::runtime_error("chown failed");
    }
  }
  ~Stage() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path copy(const fs::path& program) const {
    const fs::path target = path_ / program.filename();
    fs::copy_file(program, target);
    fs::permissions(target, fs::perms(0755));
    return target;
  }
  fs::path write(const std::string& name, const std::string& text, fs::perms mode = fs::perms(0644)) const {
    std::ofstream(path_ / name) << text;
    fs::permissions(path_ / name, mode);
    return path_ / name;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / "out" / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path path_;
};

bool can_sandbox() {
  return ::geteuid() == 0 && fs::exists("/usr/bin/unshare") && fs::exists("/usr/bin/setpriv") &&
         fs::exists("/usr/bin/node");
}

// Listens on the port of its first argument, or fails the way Node reports a taken port. Prints a
// coloured line with a carriage return first, as development servers do.
constexpr const char* kServerJs = R"(const port = Number(process.argv[2]);
const server = require('net').createServer();
server.on('listening', () => { if (process.argv[3]) require('fs').writeFileSync(process.argv[3], 'up'); });
process.stdout.write('\x1b[31mstarting\x1b[0m\r\n');
server.listen(port, '127.0.0.1');
)";

// Runs as uid 65534 inside run-private-tmp: the occupant, the recording server, then the clash
// with the server up and once more with it gone.
constexpr const char* kScenario = R"(#!/bin/sh
stage=$1 port=$2
out=$stage/out
# Through a link: the shell's $PWD then names the link, the capture the real directory.
cd "$stage/link" || exit 90
node "$stage/server.js" "$port" "$out/occupant.up" & occupant=$!
"$stage/kv-capture-engine" /tmp "$out/engine.jsonl" > "$out/engine.said" 2>&1 & engine=$!
i=0
while { [ ! -e "$out/occupant.up" ] || ! grep -q ready "$out/engine.said"; } && [ $i -lt 400 ]; do
  sleep 0.05; i=$((i + 1))
done
KV_E2E_MARK='marked é' "$stage/kelvane" --autopilot-run node "$stage/server.js" "$port" > "$out/clash.out" 2> "$out/clash.err"
echo $? > "$out/clash.code"
kill $engine; wait $engine 2>/dev/null
"$stage/kelvane" --autopilot-run node "$stage/server.js" "$port" > /dev/null 2> "$out/alone.err"
echo $? > "$out/alone.code"
ls -ld /tmp/kelvane-65534 > "$out/directory"
kill $occupant; wait $occupant 2>/dev/null
exit 0
)";

std::uint16_t free_port() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(socket);
  return ntohs(address.sin_port);
}

TEST(EndToEnd, AClashIsNoticedCapturedAndSentByTheRealWrapper) {
  if (!can_sandbox()) GTEST_SKIP() << "needs root, unshare, setpriv and node";
  Stage stage;
  const fs::path kelvane = stage.copy(KELVANE_BINARY);
  stage.copy(KELVANE_TEST_CAPTURE_ENGINE);
  stage.write("server.js", kServerJs);
  const fs::path scenario = stage.write("scenario.sh", kScenario, fs::perms(0755));
  fs::create_directory_symlink(stage.path() / "work", stage.path() / "link");
  const std::uint16_t port = free_port();

  const auto ran = testing::run_program({KELVANE_TEST_PRIVATE_TMP, scenario.string(), stage.path().string(),
                                         std::to_string(port)});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  ASSERT_EQ(stage.read("engine.said").substr(0, 6), "ready ") << stage.read("engine.said");

  // The wrapper: the command's output live and unchanged, its status, the captured line.
  EXPECT_EQ(stage.read("clash.code"), "1\n");
  EXPECT_EQ(stage.read("clash.out"), "\x1b[31mstarting\x1b[0m\r\n");
  const std::string err = stage.read("clash.err");
  EXPECT_NE(err.find(fmt::format("EADDRINUSE: address already in use 127.0.0.1:{}", port)), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(wrapper::kCaptured)) << err;

  // What the server received: the launch notice first, then the conflict.
  std::vector<json::Value> lines;
  std::istringstream log(stage.read("engine.jsonl"));
  for (std::string line; std::getline(log, line);) {
    auto value = json::parse(line);
    ASSERT_TRUE(value.has_value()) << line;
    lines.push_back(std::move(*value));
  }
  ASSERT_EQ(lines.size(), 2u) << stage.read("engine.jsonl");
  const auto member = [](const json::Value& object, std::string_view key) -> const json::Value& {
    for (const auto& m : object.members)
      if (m.key == key) return m.value;
    throw std::runtime_error("no key " + std::string(key));
  };
  capture::Capture launch;
  capture::Capture conflict;
  ASSERT_TRUE(capture::read(member(lines[0], "capture"), launch).has_value());
  ASSERT_TRUE(capture::read(member(lines[1], "capture"), conflict).has_value());
  EXPECT_EQ(member(lines[0], "kind").text, "launch");
  // The start second the notice carries is the one every identity check reads.
  EXPECT_EQ(member(lines[0], "identity").text, "verified");
  EXPECT_EQ(member(lines[1], "kind").text, "conflict");

  const std::vector<std::string> argv = {"node", (stage.path() / "server.js").string(), std::to_string(port)};
  for (const capture::Capture* sent : {&launch, &conflict}) {
    EXPECT_EQ(sent->argv, argv);
    EXPECT_EQ(sent->executable, "/usr/bin/node");
    EXPECT_EQ(sent->cwd, (stage.path() / "work").string());
    EXPECT_EQ(sent->env.at("KV_E2E_MARK"), "marked é");
  }
  EXPECT_EQ(launch.error, "");
  EXPECT_EQ(launch.exitCode, 1);
  EXPECT_EQ(conflict.exitCode, 1);
  // Cleaned: no escape sequences, no carriage returns; both streams in one text.
  EXPECT_TRUE(conflict.error.starts_with("starting\n")) << conflict.error;
  EXPECT_EQ(conflict.error.find('\x1b'), std::string::npos);
  EXPECT_EQ(conflict.error.find('\r'), std::string::npos);
  EXPECT_NE(conflict.error.find("EADDRINUSE"), std::string::npos);

  // With the application gone, the same clash says so and keeps the command's status.
  EXPECT_EQ(stage.read("alone.code"), "1\n");
  const std::string alone = stage.read("alone.err");
  EXPECT_TRUE(alone.ends_with(fmt::format("\nKelvane: {}\n", ipc::kNotRunning))) << alone;
  EXPECT_TRUE(stage.read("directory").starts_with("drwx------")) << stage.read("directory");
}

}  // namespace
}  // namespace kelvane::autopilot
