#pragma once
// Absolute URLs parsed and written the way browsers do (the WHATWG URL rules, without relative
// references): lower-cased schemes, special schemes with normalised hosts (IDNA, IPv4, IPv6), default
// ports dropped, dot segments resolved, percent-encoding of each component, and the
// application/x-www-form-urlencoded form of query strings.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::base {

class Url {
 public:
  // Parses an absolute URL. The error is a short phrase such as "invalid port number".
  static std::expected<Url, std::string> parse(std::string_view input);

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  bool is_special() const;                               // http, https, ws, wss, ftp, file
  const std::string& username() const { return username_; }  // percent-encoded
  const std::string& password() const { return password_; }  // percent-encoded
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); absent for URLs such as "mailto:x".
  const std::optional<std::string>& host() const { return host_; }
  // The port written in the URL; absent when none was written or it equals the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised path: "/a/b" (possibly empty) or, for an opaque path, its text ("x" in "mailto:x").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::vector<std::string>& path_segments() const { return segments_; }
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // The whole URL in its normal form.
  std::string serialize() const;

  // A URL without a host (or with an empty one), and a file URL, has no user name or password:
  // these setters then change nothing and answer false. Values are percent-encoded as needed.
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  // Sets the query from text that is percent-encoded as needed; nothing removes it.
  void set_query(std::optional<std::string_view> value);
  // Sets the query to the form-encoded pairs (no query at all when the list is empty).
  void set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
  void set_fragment(std::optional<std::string_view> value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: "a=1&b=x+y" <-> [("a","1"), ("b","x y")]. Parsing turns "+" into a
// space, decodes percent escapes and replaces ill-formed UTF-8 with U+FFFD; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);

// Decodes %XX escapes (a "%" not followed by two hex digits stays as it is); the result is bytes.
std::string percent_decode(std::string_view text);

}  // namespace kelvane::base
