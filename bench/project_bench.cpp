// project_bench: attributing port entries to their projects.
//
//   project_bench [--compare]   builds 20 real project directories (git repositories with a remote,
//                               a manifest, 60 tracked files and one uncommitted change each) under a
//                               private temporary HOME, starts 200 sleeping processes whose working
//                               directories lie in them (10 per project, in the root or below it),
//                               reads each process's working directory from /proc into a port entry,
//                               and measures resolving the projects of all 200 entries:
//   1. cold: on a freshly built set of projects (git's index and the kernel's caches not yet warm for
//      them), three fresh sets, median reported;
//   2. warm: the same set resolved again, 10 rounds;
//   each as the root search for all 200 entries (`candidate`) plus one `identity` per distinct root
//   (the engine caches identities by root). With --compare, beside the shell commands a user would
//   otherwise run for the same facts in each of the 20 projects:
//   `git rev-parse --show-toplevel; git symbolic-ref --short HEAD; git remote get-url origin;
//    git status --porcelain`.
//
// The sleeping processes are killed and reaped by pid when the benchmark ends.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "projects/resolver.hpp"
#include "support/stats.hpp"

namespace {

namespace fs = std::filesystem;
namespace resolver = kelvane::projects::resolver;
using kelvane::bench::Clock;
using kelvane::bench::median;
using kelvane::bench::milliseconds;
using kelvane::platform::ChildProcess;
using kelvane::platform::SpawnRequest;
using kelvane::records::PortEntry;

// 20 projects with 10 processes each give the 200 entries that every pass resolves.
constexpr int kProjects = 20;
constexpr int kProcessesPerProject = 10;
// Files are spread ten to a directory, so 60 of them create module0 to module5. Fixture starts
// processes in module1, module3 and module5, so with 50 files or fewer the last of these would not
// exist.
constexpr int kTrackedFiles = 60;
constexpr int kColdSets = 3;
constexpr int kWarmRounds = 10;

// The private HOME and GIT_CONFIG_NOSYSTEM keep the user's and the machine's git settings out of
// the fixture. The author and committer variables let `git commit` work without any configured
// identity.
std::vector<std::string> fixture_environment(const fs::path& home) {
  return {"HOME=" + home.string(),    "PATH=/usr/bin:/bin",         "GIT_CONFIG_NOSYSTEM=1",
          "GIT_AUTHOR_NAME=Bench",     "GIT_AUTHOR_EMAIL=b@example.invalid",
          "GIT_COMMITTER_NAME=Bench", "GIT_COMMITTER_EMAIL=b@example.invalid"};
}

// Runs one set-up command to completion and throws if it cannot run, times out or exits with a
// failure, so a half-built project is never measured.
void run(const fs::path& directory, const fs::path& home, std::vector<std::string> argv) {
  SpawnRequest request;
  // argv[0] has to be read here, before argv is moved into the request on the next statement. Only
  // "git" is mapped to a full path; another program would have to be given as a path.
  request.program = argv[0] == "git" ? "/usr/bin/git" : argv[0];
  request.argv = std::move(argv);
  request.environment = fixture_environment(home);
  request.cwd = directory.string();
  auto result = kelvane::platform::run_captured(request, 1 << 20, Clock::now() + std::chrono::seconds(60));
  if (!result || !result->status.success()) throw std::runtime_error("fixture command failed in " + directory.string());
}

// Creates missing parent directories and replaces existing content. make_project relies on the
// replacement when it modifies a file that is already committed.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// One project of each kind in turn: Node.js, Rust, Python, Go.
fs::path make_project(const fs::path& home, int index) {
  const fs::path root = home / "src" / ("service-" + std::to_string(index));
  // The remainder picks the manifest: index 6 gives 6 % 4 = 2, a pyproject.toml named api-6.
  // Twenty projects make five of each kind.
  switch (index % 4) {
    case 0:
      write(root / "package.json",
            R"({"name":"@bench/web-)" + std::to_string(index) +
                R"(","dependencies":{"next":"14","react":"18"},"devDependencies":{"vite":"5"}})");
      break;
    case 1:
      write(root / "Cargo.toml", "[package]\nname = \"edge-" + std::to_string(index) + "\"\nversion = \"0.1.0\"\n");
      break;
    case 2:
      write(root / "pyproject.toml", "[project]\nname = \"api-" + std::to_string(index) +
                                         "\"\ndependencies = [\"fastapi>=0.110\", \"uvicorn\"]\n");
      break;
    default:
      write(root / "go.mod", "module github.com/bench/worker-" + std::to_string(index) + "\n\ngo 1.22\n");
  }
  // Integer division groups the files: file 37 goes to src/module3/file37.txt.
  for (int file = 0; file < kTrackedFiles; ++file)
    write(root / "src" / ("module" + std::to_string(file / 10)) / ("file" + std::to_string(file) + ".txt"),
          "line " + std::to_string(file) + "\n");
  // Naming the branch explicitly makes it independent of git's default. The remote added next is
  // only recorded in the configuration, and nothing contacts it.
  run(root, home, {"git", "init", "-q", "-b", "main"});
  run(root, home, {"git", "remote", "add", "origin", "git@github.com:bench/service-" + std::to_string(index) + ".git"});
  run(root, home, {"git", "add", "-A"});
  run(root, home, {"git", "commit", "-q", "-m", "initial"});
  write(root / "src" / "module0" / "file0.txt", "changed\n");
  return root;
}

// Owns one complete set: the project directories, the sleeping processes and the entries
// describing them. Everything is built in the constructor, outside the timed passes. The child
// handles are kept for as long as the entries are in use.
struct Fixture {
  fs::path base;
  fs::path home;
  std::vector<fs::path> roots;
  std::vector<ChildProcess> sleepers;
  std::vector<kelvane::records::PortEntry> entries;

  explicit Fixture(const fs::path& parent, int set) {
    // A separate directory per set means that no pass has touched these paths before the cold one.
    base = parent / ("set-" + std::to_string(set));
    home = base / "home";
    fs::create_directories(home);
    for (int project = 0; project < kProjects; ++project) roots.push_back(make_project(home, project));
    // Ports run from 20000 to 20199, one per entry. They are only numbers in the entries; no
    // socket is opened.
    std::uint16_t port = 20000;
    for (int project = 0; project < kProjects; ++project) {
      for (int process = 0; process < kProcessesPerProject; ++process) {
        // Even processes sit in the project root and odd ones below it: 1, 3, 5, 7 and 9 go to
        // module1, module3, module5, module1 and module3. Half of the searches therefore have to
        // climb from a subdirectory to find the root.
        const fs::path cwd = process % 2 == 0 ? roots[project] : roots[project] / "src" / ("module" + std::to_string(process % 6));
        SpawnRequest request;
        request.program = "/bin/sleep";
        request.argv = {"sleep", "300"};
        request.cwd = cwd.string();
        auto child = ChildProcess::spawn(request);
        if (!child) throw std::runtime_error(child.error());
        kelvane::records::PortEntry entry;
        // The pid is taken before the child is moved into sleepers. The process name and command
        // below are made up, the same for all project kinds; the pid and the working directory
        // belong to the real sleep process.
        entry.pid = static_cast<std::uint32_t>(child->pid());
        entry.process = "node";
        entry.command = {"node", "server.js"};
        entry.port = port++;
        entry.system = false;
        sleepers.push_back(std::move(*child));
        entries.push_back(std::move(entry));
      }
    }
    // What the metadata inspector reads for each process: its working directory from /proc.
    for (auto& entry : entries) {
      std::error_code error;
      // The error_code overload does not throw, so a failure is reported with the message below.
      // The pid can be dereferenced because the constructor set it for every entry.
      const auto cwd = fs::read_symlink("/proc/" + std::to_string(*entry.pid) + "/cwd", error);
      if (error) throw std::runtime_error("cannot read a fixture process's working directory");
      entry.cwd = cwd.string();
    }
  }
};

// Figures of one run over all entries: the two timed phases, how many entries got a project, and
// how many distinct roots they share.
struct Pass {
  double candidates_ms = 0;
  double identities_ms = 0;
  std::size_t attributed = 0;
  std::size_t roots = 0;
  double total() const { return candidates_ms + identities_ms; }
};

// Searches the root of each entry first, then reads one identity per distinct root. For a full
// fixture that means 200 searches but only 20 identities.
Pass resolve_all(const std::vector<kelvane::records::PortEntry>& entries) {
  Pass pass;
  const auto started = Clock::now();
  std::map<fs::path, std::vector<std::string>> roots;
  for (const auto& entry : entries) {
    if (auto found = resolver::candidate(entry)) {
      ++pass.attributed;
      // emplace does nothing when the root is already present, so the markers found by the first
      // entry of a project are the ones passed to `identity`.
      roots.emplace(found->root, found->markers);
    }
  }
  // This one timestamp ends the search phase and starts the identity phase, so the two add up
  // without a gap.
  const auto searched = Clock::now();
  std::size_t dirty = 0;
  for (const auto& [root, markers] : roots) {
    const auto project = resolver::identity(root, markers);
    // An unknown git state counts as not dirty, so it shows up in the warning below. That warning
    // is printed after both times are taken and does not affect the exit code.
    dirty += project.gitDirty.value_or(false);
  }
  pass.candidates_ms = milliseconds(searched - started);
  pass.identities_ms = milliseconds(Clock::now() - searched);
  pass.roots = roots.size();
  if (dirty != roots.size()) std::fprintf(stderr, "warning: %zu of %zu roots seen dirty\n", dirty, roots.size());
  return pass;
}

// Runs the commands project by project, one shell each, and returns the time for all of them
// together, the same scope as Pass::total.
double shell_equivalent(const Fixture& fixture) {
  const auto started = Clock::now();
  for (const auto& root : fixture.roots) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.argv = {"sh", "-c",
                    "git rev-parse --show-toplevel; git symbolic-ref --short HEAD; git remote get-url origin; "
                    "git status --porcelain"};
    request.environment = fixture_environment(fixture.home);
    request.cwd = root.string();
    auto result = kelvane::platform::run_captured(request, 1 << 20, Clock::now() + std::chrono::seconds(30));
    if (!result || !result->status.success()) throw std::runtime_error("shell comparison failed");
  }
  return milliseconds(Clock::now() - started);
}

}  // namespace

int main(int argc, char** argv) {
  const bool compare = argc > 1 && std::string(argv[1]) == "--compare";
  try {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and the pattern holds
    // the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "kelvane-project-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The working directories read from /proc have symbolic links resolved. Making the parent
    // canonical gives the fixture's own paths the same form, even if the temporary directory is
    // reached through a link.
    const fs::path parent = fs::canonical(pattern);
    int result = 0;
    {
      std::vector<double> cold_total, cold_candidates, cold_identities, cold_shell;
      std::vector<Pass> warm;
      for (int set = 0; set < kColdSets; ++set) {
        Fixture fixture(parent, set);
        ::setenv("HOME", fixture.home.c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        // resolve_all takes no environment, so HOME, PATH and the git setting are put into this
        // process first. HOME differs for each set, which is why this is repeated in the loop.
        const Pass cold = resolve_all(fixture.entries);
        // All 200 entries must lead to exactly 20 roots. Otherwise the exit code becomes 1, but
        // the remaining sets still run and the figures are still printed.
        if (cold.attributed != fixture.entries.size() || cold.roots != static_cast<std::size_t>(kProjects)) {
          std::fprintf(stderr, "attributed %zu of %zu entries to %zu roots\n", cold.attributed,
                       fixture.entries.size(), cold.roots);
          result = 1;
        }
        cold_total.push_back(cold.total());
        cold_candidates.push_back(cold.candidates_ms);
        cold_identities.push_back(cold.identities_ms);
        // The warm rounds reuse the last set, which the cold pass has just read. They must run
        // inside this iteration, because the fixture is destroyed at its end.
        if (set == kColdSets - 1) {
          for (int round = 0; round < kWarmRounds; ++round) warm.push_back(resolve_all(fixture.entries));
          // The shell rounds come after the warm ones on the same set, so they too work on warm
          // caches and are compared with the warm total.
          if (compare)
            for (int round = 0; round < kWarmRounds; ++round) cold_shell.push_back(shell_equivalent(fixture));
        }
      }
      // Each column gets its own median, so the printed total need not equal the sum of its parts.
      // Passes of 1+9, 2+2 and 9+1 ms have a median total of 10, while the medians of the parts
      // are 2 and 2.
      std::vector<double> warm_total, warm_candidates, warm_identities;
      for (const auto& pass : warm) {
        warm_total.push_back(pass.total());
        warm_candidates.push_back(pass.candidates_ms);
        warm_identities.push_back(pass.identities_ms);
      }
      std::printf("projects of %d entries in %d project directories (median ms)\n", kProjects * kProcessesPerProject,
                  kProjects);
      std::printf("  cold: total %8.1f   root search %7.2f   identities %8.1f   (%d fresh sets)\n",
                  median(cold_total), median(cold_candidates), median(cold_identities), kColdSets);
      std::printf("  warm: total %8.1f   root search %7.2f   identities %8.1f   (%d rounds)\n", median(warm_total),
                  median(warm_candidates), median(warm_identities), kWarmRounds);
      // Converts milliseconds per pass to microseconds per entry: 4 ms over 200 entries is 4 *
      // 1000 / 200 = 20 us.
      std::printf("  per entry root search (warm): %.1f us\n", median(warm_candidates) * 1000.0 / (kProjects * kProcessesPerProject));
      if (compare) {
        std::printf("  shell: rev-parse + symbolic-ref + remote get-url + status in each project: %8.1f\n",
                    median(cold_shell));
        // Below 1 means that resolving all entries took less time than the shell commands.
        std::printf("  ratio warm total / shell: %.2f\n", median(warm_total) / median(cold_shell));
      }
    }
    // By now every fixture has gone out of scope. A failed removal is ignored so that it cannot
    // change the result.
    std::error_code ignored;
    fs::remove_all(parent, ignored);
    // The timings have no target here; 1 means a wrong attribution or, from the handler below, an
    // error.
    return result;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "project_bench: %s\n", error.what());
    return 1;
  }
}
