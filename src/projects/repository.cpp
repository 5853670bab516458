/*
 * Turns the text of a git remote into provider, owner, repository and addresses, or into nothing
 * when a part is unacceptable. parse_remote trims and limits the text, has url_form or scp_form
 * split it, and puts both results through the same host and segment checks. The addresses are
 * rebuilt from host and path alone, so the login and port of a URL do not appear in them.
 */
#include "projects/repository.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/url.hpp"

namespace kelvane::projects::repository {
namespace {

namespace unicode = base::unicode;
constexpr std::size_t kLongestRemote = 2048;

struct RemoteParts {
  std::string host;
  std::string path;
  bool plain_https = false;
};

// Text that cannot be decoded as a code point counts as bad too. The caller trims first, so only
// inner white space leads to a refusal.
bool has_control_or_space(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto c = unicode::next_code_point(text, offset);
    if (!c || unicode::is_control(*c) || unicode::is_white_space(*c)) return true;
  }
  return false;
}

std::string_view without_leading_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

std::optional<RemoteParts> url_form(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return std::nullopt;
  const std::string& scheme = url->scheme();
  if (scheme != "https" && scheme != "http" && scheme != "ssh") return std::nullopt;
  if (!url->host()) return std::nullopt;
  // plain_https records that the remote itself shows HTTPS without a port of its own, which
  // parse_remote needs before it offers a web address for an unknown host.
  return RemoteParts{.host = *url->host(),
                     .path = std::string(without_leading_slashes(url->path())),
                     .plain_https = scheme == "https" && !url->port()};
}

// Splits at the first colon: "git@host:acme/tool.git" gives the host "host" and the path
// "acme/tool.git". A slash before that colon means a local path such as "./dir:name", which is no
// remote host.
std::optional<RemoteParts> scp_form(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, colon);
  if (before.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  const std::size_t at = before.rfind('@');
  const std::string_view host = at == std::string_view::npos ? before : before.substr(at + 1);
  return RemoteParts{.host = std::string(host),
                     .path = std::string(without_leading_slashes(text.substr(colon + 1))),
                     .plain_https = false};
}

// Also catches the empty host that scp_form returns for text starting with a colon. Bracketed IPv6
// addresses do not pass.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

// Dot segments are refused because a browser would resolve them to a different path in the web
// address.
bool valid_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  std::size_t offset = 0;
  while (offset < segment.size()) {
    const auto c = unicode::next_code_point(segment, offset);
    if (!c) return false;
    if (!unicode::is_alphanumeric(*c) && *c != '-' && *c != '_' && *c != '.') return false;
  }
  return true;
}

// Slashes go first so that the suffix of "acme/tool.git/" is exposed, leaving "acme/tool". A path
// like "acme/.git" shrinks to "acme/", whose empty last segment is refused later.
std::string_view clean_path(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  return path;
}

std::optional<std::string> provider_of(std::string_view host) {
  if (host == kGitHubHost) return "GitHub";
  if (host == kGitLabHost) return "GitLab";
  if (host == kBitbucketHost) return "Bitbucket";
  return std::nullopt;
}

}  // namespace

std::optional<records::RepositoryInfo> parse_remote(std::string_view remote) {
  const std::string_view text = unicode::trim(remote);
  if (text.size() > kLongestRemote) return std::nullopt;
  if (has_control_or_space(text)) return std::nullopt;

  std::optional<RemoteParts> parts;
  if (text.starts_with("https://") || text.starts_with("http://") || text.starts_with("ssh://"))
    parts = url_form(text);
  else if (text.find("://") == std::string_view::npos)
    parts = scp_form(text);
  if (!parts || !valid_host(parts->host)) return std::nullopt;

  // This view and the segments point into parts->path, so parts must stay unchanged until info is
  // filled.
  const std::string_view path = clean_path(parts->path);
  std::vector<std::string_view> segments;
  // Pushes at least one segment, even for an empty path, so back() below is valid; that empty
  // segment then fails the check.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto segment : segments)
    if (!valid_segment(segment)) return std::nullopt;

  records::RepositoryInfo info;
  info.provider = provider_of(parts->host);
  // The owner is all but the last segment: "group/sub/tool" has 14 characters, minus 4 for "tool"
  // and 1 for the slash leaves the 9 of "group/sub". A lone segment has no owner, and the
  // subtraction would underflow for it.
  if (segments.size() > 1) info.owner = std::string(path.substr(0, path.size() - segments.back().size() - 1));
  info.repository = std::string(segments.back());
  info.remoteUrl = fmt::format("{}/{}", parts->host, path);
  // A known provider gets a web address even for an SSH remote; another host needs plain_https.
  if (info.provider || parts->plain_https) info.webUrl = fmt::format("https://{}/{}", parts->host, path);
  return info;
}

}  // namespace kelvane::projects::repository
