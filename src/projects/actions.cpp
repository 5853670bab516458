/*
 * Carries out one user action on a project: opening it in an editor or a terminal, revealing its
 * directory, or opening its repository page. `act` is the gate: it asks the engine for the root,
 * resolves it on disk and compares the result with the root before it picks an action. The editor
 * and terminal branches end in `launch`, which hands an argument vector to the desktop, while
 * revealing and the repository page call the desktop directly. Failures come back as text, and no
 * state is kept here between calls.
 */
#include "projects/actions.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/desktop.hpp"
#include "projects/paths.hpp"

namespace kelvane::projects::actions {

namespace {

std::optional<std::string> find_tool(std::string_view name) { return platform::desktop().find_tool(name); }

std::string launch_failure_text(const platform::LaunchFailure& failure) {
  switch (failure.kind) {
    case platform::LaunchFailure::Kind::NotStarted:
      return fmt::format("Could not open application: {}. Configure your preferred application in Settings.",
                         failure.detail);
    case platform::LaunchFailure::Kind::Failed:
      return fmt::format(
          "Application could not open the project ({}). Check your preferred application in Settings.",
          failure.detail);
    // This kind gets the bare detail, without advice about Settings. Leaving the switch instead of
    // returning here also gives a value outside the enumerators a text.
    case platform::LaunchFailure::Kind::Unobservable:
      break;
  }
  return failure.detail;
}

std::string terminal_missing(std::string_view application) {
  return fmt::format("{} could not be found. Configure your terminal in Settings.", application);
}

bool is_regular_file(const std::string& path) {
  struct stat status {};
  // `stat` follows symbolic links, so a link to a regular file passes, while a directory or a
  // missing path gives false.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::expected<void, std::string> open_editor(const std::string& directory, std::string_view preference,
                                             const std::optional<std::string>& custom) {
  std::string chosen(preference);
  // "auto" turns into the first installed id in `kEditors` order and then takes the same path as
  // an explicit choice: with only `zed` and `cursor` installed, it becomes "cursor".
  if (chosen == "auto") {
    Applications installed = applications();
    if (installed.editors.empty())
      return std::unexpected(std::string("No supported editor was found. Configure your preferred editor in Settings."));
    chosen = installed.editors.front();
  }
  if (chosen == "custom") {
    // The order matters: `custom` is dereferenced only once it is known to be set, and a relative
    // path never reaches `stat`. The whole string counts as one path, so "/opt/ed -n" passes only
    // if a file has exactly that name.
    if (!custom || !custom->starts_with('/') || !is_regular_file(*custom))
      return std::unexpected(std::string(
          "Choose an absolute executable path in Settings. Arguments and shell commands are not accepted."));
    return launch({*custom, directory});
  }
  for (const Editor& editor : kEditors) {
    if (editor.id != chosen) continue;
    // After "auto" this is a second lookup, so a tool removed in between is reported by name
    // instead of being launched.
    auto program = editor_executable(editor.tool);
    if (!program)
      return std::unexpected(
          fmt::format("{} could not be found. Configure your preferred editor in Settings.", editor.application));
    return launch({*program, directory});
  }
  return std::unexpected(std::string("Unsupported editor preference"));
}

std::expected<void, std::string> open_repository(const records::ProjectIdentity& identity) {
  if (!identity.repository || !identity.repository->webUrl)
    return std::unexpected(std::string("A safe repository web URL is not available."));
  auto url = base::Url::parse(*identity.repository->webUrl);
  if (!url) return std::unexpected(std::string("Invalid repository URL"));
  if (url->scheme() != "https" || !url->username().empty() || !url->password().empty() || !url->host() ||
      url->host()->empty())
    return std::unexpected(std::string("Unsupported repository URL"));
  // The parsed form, not the stored text: what was checked is what is opened.
  return platform::desktop().open(url->serialize());
}

std::expected<void, std::string> reveal(const std::string& directory) {
  auto revealed = platform::desktop().reveal(directory);
  if (!revealed) return std::unexpected(launch_failure_text(revealed.error()));
  return {};
}

}  // namespace

std::optional<std::string> editor_executable(std::string_view tool) { return find_tool(tool); }

Applications applications() {
  Applications out;
  for (const Editor& editor : kEditors)
    if (editor_executable(editor.tool)) out.editors.emplace_back(editor.id);
  // Listed without a lookup, so the list is never empty; `terminal` reports a missing system
  // terminal when it is asked for one.
  out.terminals.emplace_back("terminal");
  if (find_tool("warp-terminal")) out.terminals.emplace_back("warp");
  if (find_tool("ghostty")) out.terminals.emplace_back("ghostty");
  return out;
}

std::expected<void, std::string> terminal(const std::filesystem::path& directory, std::string_view preference) {
  const std::string dir = directory.native();
  if (preference == "auto" || preference == "terminal" || preference == "system") {
    auto argv = platform::desktop().system_terminal(dir);
    if (!argv) return std::unexpected(terminal_missing("Terminal"));
    return launch(*argv, dir);
  }
  if (preference == "iterm") return std::unexpected(terminal_missing("iTerm"));
  if (preference == "ghostty") {
    auto program = find_tool("ghostty");
    if (!program) return std::unexpected(terminal_missing("Ghostty"));
    // Option and directory form a single argument, so a space in the path does not split it.
    return launch({*program, "--working-directory=" + dir}, dir);
  }
  if (preference == "warp") {
    auto program = find_tool("warp-terminal");
    if (!program) return std::unexpected(terminal_missing("Warp"));
    auto url = base::Url::parse(kWarpNewWindow);
    if (!url) return std::unexpected(std::string("Invalid repository URL"));
    // Warp receives the directory inside a URL, so invalid UTF-8 is replaced first; the working
    // directory passed to `launch` keeps the original bytes.
    url->set_query_pairs({{"path", base::lossy_utf8(dir)}});
    return launch({*program, url->serialize()}, dir);
  }
  return std::unexpected(std::string("This terminal is not supported on Linux."));
}

std::expected<void, std::string> launch(const std::vector<std::string>& argv, const std::optional<std::string>& cwd) {
  auto launched = platform::desktop().launch(argv, cwd);
  if (!launched) return std::unexpected(launch_failure_text(launched.error()));
  return {};
}

std::expected<void, std::string> act(ProjectEngine& engine, const std::string& root, std::string_view action,
                                     std::string_view preference, const std::optional<std::string>& custom) {
  auto identity = engine.known(root);
  if (!identity) return std::unexpected(identity.error());
  std::error_code error;
  // Resolves symbolic links and fails when the path no longer exists; the error code overload
  // reports that without throwing.
  const std::filesystem::path canonical = std::filesystem::canonical(root, error);
  if (error) return std::unexpected(std::string("This project directory is no longer available."));
  // If /work/app has become a link to /srv/app, the canonical path no longer matches the root and
  // the action stops here. A failing directory check gives false and is refused the same way.
  if (!std::filesystem::is_directory(canonical, error) || !same_path(canonical.native(), root))
    return std::unexpected(std::string("Project location changed. Refresh project metadata before opening it."));
  const std::string directory = canonical.native();
  if (action == "reveal") return reveal(directory);
  if (action == "editor") return open_editor(directory, preference, custom);
  if (action == "terminal") return terminal(canonical, preference);
  if (action == "repository") return open_repository(*identity);
  return std::unexpected(std::string("Unknown project action"));
}

}  // namespace kelvane::projects::actions
