/*
 * Judges how risky it is to stop the process that holds a port. The checks run from strict to
 * lenient: a missing, protected, incompletely known or critical owner returns early, and only then
 * do the name lists choose a category and a starting risk. Later findings can raise that risk but
 * not lower it, and each adds a reason for the user to read. Project roots are found along the way
 * to tell whether owner and blocked command belong to the same project.
 */
#include "autopilot/classifier.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/path_name.hpp"
#include "base/utf8.hpp"
#include "process/privacy.hpp"
#include "projects/resolver.hpp"

namespace kelvane::autopilot::classifier {
namespace {

using namespace std::string_view_literals;

constexpr auto kSystemNames = std::to_array({"init"sv, "sshd"sv, "systemd"sv, "launchd"sv, "lsass.exe"sv, "svchost.exe"sv});
constexpr auto kInfrastructureNames =
    std::to_array({"sshd"sv, "mysql"sv, "redis"sv, "nginx"sv, "mysqld"sv, "mongod"sv, "docker"sv, "dockerd"sv,
                   "kubelet"sv, "postgres"sv, "mariadbd"sv, "postgresql"sv, "containerd"sv, "redis-server"sv,
                   "rabbitmq-server"sv, "com.docker.backend"sv});
constexpr auto kDevServerNames =
    std::to_array({"vite"sv, "next"sv, "flask"sv, "vite.js"sv, "webpack"sv, "nodemon"sv, "uvicorn"sv,
                   "next-server"sv, "react-scripts"sv, "webpack-dev-server"sv});
constexpr auto kInterpreterNames = std::to_array({"python3"sv, "node"sv});
constexpr auto kDevMarkers = std::to_array({"http.server"sv, "--watch"sv, "dev"sv});

// The whole name must match, so "node" is found but "nodejs" is not. Entries must be lower case
// wherever they are compared with the output of names_of.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

template <std::size_t N>
bool any_listed(const std::array<std::string_view, N>& list, const std::vector<std::string>& names) {
  return std::ranges::any_of(names, [&](const std::string& name) { return listed(list, name); });
}

// Leaves a High or Blocked risk alone, so findings can be applied in sequence without weakening an
// earlier one.
void raise_to_medium(Safety& safety) {
  if (safety.risk == ConflictRisk::Low) safety.risk = ConflictRisk::Medium;
}

// A path as its components: whether it is absolute, then every part that is neither empty nor ".",
// so "/a//b/" and "/a/b" are the same path. A leading "." stays, as it names where a relative path starts.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path) {
  std::vector<std::string_view> parts;
  const bool absolute = path.starts_with('/');
  if (path.starts_with("./") || path == ".") parts.emplace_back(".");
  std::size_t at = 0;
  // The position may equal the size after a trailing slash; that last part is empty and is
  // dropped.
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return {absolute, std::move(parts)};
}

// Compares the text of the paths only: links are not followed and ".." is not resolved, so two
// spellings of one directory can count as different.
bool same_path(const std::filesystem::path& left, const std::filesystem::path& right) {
  return components(left.native()) == components(right.native());
}

// The names the lists are compared with: the last path component of the process name, the
// executable and every argument, as text with ASCII letters lower-cased.
std::vector<std::string> names_of(const records::PortEntry& owner) {
  std::vector<std::string> names;
  const auto add = [&](std::string_view item) {
    const auto name = base::file_name(item);
    if (!name) return;
    std::string text = base::lossy_utf8(*name);
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    names.push_back(std::move(text));
  };
  add(owner.process);
  if (owner.executable) add(*owner.executable);
  // Arguments matter because an interpreter hides the real program: "node
  // /app/node_modules/.bin/vite" yields "vite" and is recognised as a development server.
  for (const std::string& argument : owner.command) add(argument);
  return names;
}

enum class Kind { DevServer, Infrastructure, Other };

Kind kind_of(const records::PortEntry& owner, const std::vector<std::string>& names) {
  // Infrastructure wins over the other lists, so an owner whose names include both "nodemon" and
  // "nginx" gets the more cautious category.
  const bool infrastructure = any_listed(kInfrastructureNames, names);
  if (infrastructure) return Kind::Infrastructure;
  if (any_listed(kDevServerNames, names)) return Kind::DevServer;
  if (any_listed(kInterpreterNames, names)) {
    // Markers are compared with the raw arguments, whole and case-sensitive: "python3 -m
    // http.server" counts as a development server, while "--watch=src" is no match.
    const bool marked = std::ranges::any_of(owner.command, [](const std::string& argument) { return listed(kDevMarkers, argument); });
    return marked ? Kind::DevServer : Kind::Other;
  }
  return Kind::Other;
}

}  // namespace

// Falls back step by step: without an accessible path the given directory is used, and without a
// project root the path itself is the result.
std::filesystem::path project_root(std::string_view directory) {
  const auto allowed = process::privacy::accessible_path(directory);
  std::filesystem::path path = allowed ? std::filesystem::path(*allowed) : std::filesystem::path(directory);
  if (auto root = projects::resolver::find_root(path)) return std::move(root->root);
  return path;
}

std::string project_name(std::string_view directory) {
  const std::filesystem::path root = project_root(directory);
  const auto name = base::file_name(root.native());
  // A root without a last component has no name, so the directory is returned as it was given.
  if (!name) return std::string(directory);
  return base::lossy_utf8(*name);
}

Safety classify(const std::optional<records::PortEntry>& owner, std::string_view command_cwd,
                bool previously_observed) {
  return classify(owner, command_cwd, previously_observed, base::now());
}

// Takes the time as a parameter, so the result depends on the clock only through the caller. The
// early returns leave risk at the value a new Safety starts with.
Safety classify(const std::optional<records::PortEntry>& owner, std::string_view command_cwd,
                bool previously_observed, std::uint64_t now) {
  Safety safety;
  safety.heading = kUnverifiedHeading;
  safety.previouslyObserved = previously_observed;
  if (!owner) {
    safety.reasons.emplace_back(kNoOwner);
    return safety;
  }
  const records::PortEntry& entry = *owner;

  // Done before the early returns below, so a protected owner is still shown with its project.
  // Without a working directory, the project fields are left unset.
  if (entry.cwd) {
    const std::filesystem::path root = project_root(*entry.cwd);
    safety.project = project_name(*entry.cwd);
    safety.projectPath = base::lossy_utf8(root.native());
    safety.differentProject = !same_path(root, project_root(command_cwd));
  }

  if (entry.isProtected || entry.system || entry.user == "root" || !entry.pid || *entry.pid < kLowestStoppablePid) {
    safety.category = Category::SystemProcess;
    safety.heading = kProtectedHeading;
    safety.reasons.emplace_back(kProtected);
    return safety;
  }

  // Past this point the start time, user, executable and command are known, which the age
  // calculation below relies on when it reads startedAt.
  if (!entry.startedAt || !entry.user || !entry.executable || entry.command.empty()) {
    safety.reasons.emplace_back(kIncomplete);
    return safety;
  }

  const std::vector<std::string> names = names_of(entry);
  if (any_listed(kSystemNames, names)) {
    safety.category = Category::SystemProcess;
    safety.heading = kCriticalHeading;
    safety.reasons.emplace_back(kCritical);
    return safety;
  }

  switch (kind_of(entry, names)) {
    case Kind::DevServer:
      safety.category = Category::DevServer;
      safety.risk = ConflictRisk::Low;
      safety.heading = kDevServerHeading;
      safety.reasons.emplace_back(kDevServer);
      break;
    case Kind::Infrastructure:
      safety.category = Category::Infrastructure;
      safety.risk = ConflictRisk::High;
      safety.heading = kInfrastructureHeading;
      safety.reasons.push_back(fmt::format(fmt::runtime(kInfrastructure), entry.process));
      break;
    case Kind::Other:
      safety.category = entry.cwd ? Category::UserProcess : Category::Unknown;
      safety.risk = ConflictRisk::High;
      safety.heading = kOtherHeading;
      safety.reasons.emplace_back(kOther);
      break;
  }

  if (safety.differentProject) {
    raise_to_medium(safety);
    safety.reasons.emplace_back(kDifferentProject);
  }
  if (!previously_observed) {
    raise_to_medium(safety);
    safety.reasons.emplace_back(kNotObserved);
  }
  // Overrides everything before it. A development server starts Low and becomes Medium for another
  // project, but ends High if its parent process is unknown.
  if (!entry.cwd || !entry.parentPid) {
    safety.risk = ConflictRisk::High;
    safety.reasons.emplace_back(kAttributionIncomplete);
  }

  if (safety.category == Category::DevServer && safety.differentProject) {
    // The subtraction is unsigned, so a start time later than now counts as age 0 instead of
    // wrapping to a huge value. A stale server gets a flag and a reason, but its risk stays the
    // same.
    const std::uint64_t age = now > *entry.startedAt ? now - *entry.startedAt : 0;
    if (age >= kStaleAge) {
      safety.possiblyStale = true;
      safety.reasons.emplace_back(kPossiblyStale);
    }
  }
  return safety;
}

}  // namespace kelvane::autopilot::classifier
