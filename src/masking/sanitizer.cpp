#include "masking/sanitizer.hpp"

#include <algorithm>
#include <array>

#include "base/code_points.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "masking/shell_words.hpp"
#include "masking/url_mask.hpp"

namespace kelvane::masking::sanitizer {
namespace {

constexpr std::array kSensitiveWords{"AUTH",    "TOKEN",    "SECRET",     "PASSWD",     "COOKIE",
                                     "SESSION", "PASSWORD", "CREDENTIAL", "CREDENTIALS"};
constexpr std::array kSensitiveSuffixes{"API_KEY", "PRIVATE_KEY", "ACCESS_KEY", "DATABASE_URL"};
constexpr std::array kSensitiveNames{"KEY", "MYSQL_PWD", "PGPASSWORD", "AUTHORIZATION"};

// Shells whose `-c` string is split into words by the POSIX quoting rules.
constexpr std::array kShells{"sh", "bash", "zsh", "dash"};
// Shell strings inside shell strings are split this deep; deeper ones get the text rule alone.
constexpr int kShellDepth = 4;

// Schemes of credentials carried in HTTP headers, whose token follows the scheme word.
constexpr std::array kAuthorizationSchemes{"bearer", "basic", "token", "digest", "negotiate", "ntlm"};

constexpr std::size_t kMinimumSecret = 4;
constexpr std::size_t kMinimumExactArgument = 8;
// Secrets this long are masked wherever they occur in shown output, not only as whole tokens.
constexpr std::size_t kMinimumAnywhereSecret = 8;

// A URL of any scheme in running text, up to white space, quotes or angle brackets.
const RE2& url_pattern() {
  static const RE2 pattern(base::regex::unicode_pattern(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s'"<>]+)"), base::regex::utf8_options());
  return pattern;
}
const RE2& option_pattern() {
  static const RE2 pattern(base::regex::unicode_pattern(R"((--[a-z][\w-]*)(\s+)("[^"]*"|'[^']*'|[^\s;|&]+))"), base::regex::utf8_options());
  return pattern;
}
const RE2& assignment_pattern() {
  static const RE2 pattern(base::regex::unicode_pattern(R"((?i)([a-z_][\w-]*)(["']?\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s,;}]+))"), base::regex::utf8_options());
  return pattern;
}
// A long option in a shell string: quoted or not, any letter case, then blanks or a line
// continuation, then its value as one shell word (quoted parts, escapes and plain characters).
const RE2& shell_option_pattern() {
  static const RE2 pattern(
      base::regex::unicode_pattern(
          R"re((['"]?)(--[A-Za-z][\w-]*)(['"]?)((?:\s|\\\s)+))re"
          R"re(((?:"(?:[^"\\]|\\.)*"|\$'(?:[^'\\]|\\.)*'|'[^']*'|\\.|[^\s;|&'"\\])+))re"),
      base::regex::utf8_options());
  return pattern;
}
// The token after an authorization scheme word: blanks, then the credential itself.
const RE2& authorization_token_pattern() {
  static const RE2 pattern(base::regex::unicode_pattern(R"([ \t]+[^\s,;}'"]+)"), base::regex::utf8_options());
  return pattern;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool authorization_scheme(std::string_view word) {
  return std::any_of(kAuthorizationSchemes.begin(), kAuthorizationSchemes.end(),
                     [&](const char* scheme) { return ascii_iequals(word, scheme); });
}

// The sensitive-assignment pass, which also takes the credential after an authorization scheme
// word ("Authorization: Bearer <token>" keeps the scheme and masks the token).
std::string mask_assignments(std::string_view text) {
  const RE2& pattern = assignment_pattern();
  const re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, 4> groups;
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size() &&
         pattern.Match(input, position, text.size(), RE2::UNANCHORED, groups.data(), 4)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    out.append(text.substr(position, start - position));
    const std::string_view name(groups[1].data(), groups[1].size());
    const std::string_view separator(groups[2].data(), groups[2].size());
    const std::string_view value(groups[3].data(), groups[3].size());
    if (!sensitive(name)) {
      out.append(text.substr(start, end - start));
    } else {
      out.append(name);
      out.append(separator);
      re2::StringPiece token;
      if (authorization_scheme(value) &&
          authorization_token_pattern().Match(input, end, text.size(), RE2::ANCHOR_START, &token, 1)) {
        const std::string_view blanks_and_token(token.data(), token.size());
        const std::size_t blanks = blanks_and_token.find_first_not_of(" \t");
        out.append(value);
        out.append(blanks_and_token.substr(0, blanks));
        end += token.size();
      }
      out.append(kSecretMask);
    }
    position = end;
  }
  if (position < text.size()) out.append(text.substr(position));
  return out;
}

bool token_boundary(std::optional<char32_t> c) {
  if (!c) return true;
  if (*c == U'_' || *c == U'.' || *c == U'/' || *c == U'-') return false;
  return !base::unicode::is_alphanumeric(*c);
}

std::string replace_secret(const std::string& text, const std::string& secret, bool anywhere) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (true) {
    const std::size_t found = text.find(secret, position);
    if (found == std::string::npos) break;
    const std::size_t end = found + secret.size();
    out.append(text, position, found - position);
    const bool whole = token_boundary(base::code_points::code_point_before(text, found)) &&
                       token_boundary(base::code_points::code_point_at(text, end));
    if (anywhere || whole) out.append(kSecretMask);
    else out.append(secret);
    position = end;
  }
  out.append(text, position, std::string::npos);
  return out;
}

// The value split into lines the usual way: after each line feed, a carriage return before it
// dropped, no empty last line.
std::vector<std::string_view> lines(std::string_view value) {
  std::vector<std::string_view> result;
  std::size_t position = 0;
  while (position < value.size()) {
    std::size_t newline = value.find('\n', position);
    std::string_view line = value.substr(position, newline == std::string_view::npos ? std::string_view::npos
                                                                                      : newline - position);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    result.push_back(line);
    if (newline == std::string_view::npos) break;
    position = newline + 1;
  }
  return result;
}

// The part of a masked argument that is the secret: what follows its first "=", or all of it.
std::string_view secret_part(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  return equals == std::string_view::npos ? argument : argument.substr(equals + 1);
}

bool shell_program(std::string_view argument) {
  const std::size_t slash = argument.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? argument : argument.substr(slash + 1);
  return std::any_of(kShells.begin(), kShells.end(), [&](const char* shell) { return name == shell; });
}

// The position of the command string of a shell at `shell` started with -c (alone or among other
// single-letter options, as in -lc), if it has one.
std::optional<std::size_t> command_string_of(const std::vector<std::string>& argv, std::size_t shell) {
  bool command = false;
  std::size_t at = shell + 1;
  while (at < argv.size()) {
    const std::string& option = argv[at];
    if (option == "--" || option == "-") {
      ++at;
      break;
    }
    if (option.size() < 2 || (option[0] != '-' && option[0] != '+')) break;
    if (option.starts_with("--")) {
      at += option == "--rcfile" || option == "--init-file" ? 2 : 1;
      continue;
    }
    std::size_t operands = 0;  // -o and -O take the next argument
    for (const char letter : std::string_view(option).substr(1)) {
      if (letter == 'c' && option[0] == '-') command = true;
      if (letter == 'o' || letter == 'O') ++operands;
    }
    at += 1 + operands;
  }
  if (!command || at >= argv.size()) return std::nullopt;
  return at;
}

// A masked word written back into a shell string: as it is when the shell would read it so,
// else in apostrophes.
std::string shell_rendered(std::string_view word) {
  constexpr std::string_view kSpecial = " \t\n'\"\\$`;&|()<>*?[]#~{}!";
  if (!word.empty() && word.find_first_of(kSpecial) == std::string_view::npos) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// The single-text rule for a shell string: URLs, long options (quoted or not, their value one
// shell word after blanks or a line continuation) and assignments.
std::string shell_text(std::string_view text) {
  std::string urls = base::regex::replace_all(url_pattern(), text, [](const base::regex::Groups& groups) {
    return url_mask::mask(groups[0]);
  });
  std::string options =
      base::regex::replace_all(shell_option_pattern(), urls, [](const base::regex::Groups& groups) {
        if (!sensitive(groups[2])) return std::string(groups[0]);
        std::string masked(groups[1]);
        masked.append(groups[2]);
        masked.append(groups[3]);
        masked.append(groups[4]);
        masked.append(kSecretMask);
        return masked;
      });
  return mask_assignments(options);
}

std::vector<std::string> mask_list(const std::vector<std::string>& argv, const Environment& env, int depth,
                                   std::vector<std::string>* secrets);

// A shell's command string: each simple command's words masked as an argument list and written
// back in place of the words they came from, then the single-text rule over the whole. From where
// the string stops splitting (an unterminated quote, a here-document) its text stays as it is,
// under that rule alone.
std::string mask_command_string(const std::string& script, const Environment& env, int depth,
                                std::vector<std::string>* secrets) {
  const auto split = shell_words::split(script);
  std::string rebuilt;
  std::size_t copied = 0;
  std::vector<const shell_words::Token*> command;
  const auto flush = [&] {
    std::vector<std::string> words;
    words.reserve(command.size());
    for (const auto* token : command) words.push_back(token->text);
    const auto masked = mask_list(words, env, depth, secrets);
    for (std::size_t index = 0; index < command.size(); ++index) {
      if (masked[index] == words[index]) continue;
      rebuilt.append(script, copied, command[index]->begin - copied);
      rebuilt += shell_rendered(masked[index]);
      copied = command[index]->end;
    }
    command.clear();
  };
  for (const auto& token : split.tokens) {
    if (token.kind == shell_words::Token::Kind::Operator) flush();
    else command.push_back(&token);
  }
  flush();
  rebuilt.append(script, copied, std::string::npos);
  return shell_text(rebuilt);
}

// The masked list, and in `secrets` (when given) the secret part of each argument that was masked.
std::vector<std::string> mask_list(const std::vector<std::string>& argv, const Environment& env, int depth,
                                   std::vector<std::string>* secrets) {
  std::vector<bool> command_strings(argv.size(), false);
  for (std::size_t index = 0; index < argv.size(); ++index) {
    if (!shell_program(argv[index])) continue;
    if (const auto at = command_string_of(argv, index)) command_strings[*at] = true;
  }

  std::vector<std::string> result;
  result.reserve(argv.size());
  bool mask_next = false;
  for (std::size_t index = 0; index < argv.size(); ++index) {
    const std::string& argument = argv[index];
    const std::size_t equals = argument.find('=');
    bool collected = false;  // the secrets of a split command string are its masked words
    std::string masked;
    if (mask_next) {
      masked = kSecretMask;
    } else if (!command_strings[index] && equals != std::string::npos &&
               sensitive(std::string_view(argument).substr(0, equals))) {
      masked = argument.substr(0, equals + 1) + std::string(kSecretMask);
    } else {
      if (!command_strings[index]) {
        masked = assignments(url_value(argument));
      } else if (depth < kShellDepth) {
        masked = mask_command_string(argument, env, depth + 1, secrets);
        collected = true;
      } else {
        masked = shell_text(url_value(argument));
      }
      for (const auto& [name, value] : env) {
        if (value.size() >= kMinimumExactArgument && value == argument && sensitive(name)) {
          masked = std::string(kSecretMask);
          collected = false;
          break;
        }
      }
    }
    if (secrets != nullptr && !collected && masked != argument) secrets->emplace_back(secret_part(argument));
    result.push_back(std::move(masked));
    mask_next = !argument.empty() && argument.starts_with('-') && equals == std::string::npos && sensitive(argument);
  }
  return result;
}

}  // namespace

bool sensitive(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  std::string normalised(name);
  for (char& c : normalised) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (c == '-') c = '_';
  }
  std::size_t position = 0;
  while (position <= normalised.size()) {
    std::size_t underscore = normalised.find('_', position);
    if (underscore == std::string::npos) underscore = normalised.size();
    const std::string_view word(normalised.data() + position, underscore - position);
    for (const char* sensitive_word : kSensitiveWords)
      if (word == sensitive_word) return true;
    position = underscore + 1;
  }
  const std::string_view whole(normalised);
  for (const char* suffix : kSensitiveSuffixes) {
    const std::string_view tail(suffix);
    if (whole == tail) return true;
    if (whole.size() > tail.size() && whole.ends_with(tail) && whole[whole.size() - tail.size() - 1] == '_')
      return true;
  }
  return std::any_of(kSensitiveNames.begin(), kSensitiveNames.end(),
                     [&](const char* exact) { return whole == exact; });
}

std::string url_value(std::string_view text) { return url_mask::mask(text); }

std::string assignments(std::string_view text) {
  std::string urls = base::regex::replace_all(url_pattern(), text, [](const base::regex::Groups& groups) {
    return url_value(groups[0]);
  });
  std::string options = base::regex::replace_all(option_pattern(), urls, [](const base::regex::Groups& groups) {
    if (!sensitive(groups[1])) return std::string(groups[0]);
    std::string masked(groups[1]);
    masked.append(groups[2]);
    masked.append(kSecretMask);
    return masked;
  });
  return mask_assignments(options);
}

std::vector<std::string> arguments(const std::vector<std::string>& argv, const Environment& env) {
  return mask_list(argv, env, 0, nullptr);
}

std::string output(std::string_view text, const std::vector<std::string>& argv, const Environment& env,
                   SecretMatch match) {
  std::string working = assignments(url_value(text));

  std::vector<std::string> secrets;
  const auto collect = [&](std::string_view secret) {
    if (secret.size() >= kMinimumSecret) secrets.emplace_back(secret);
  };
  for (const auto& [name, value] : env) {
    if (!sensitive(name)) continue;
    collect(value);
    for (const std::string_view line : lines(value)) collect(line);
  }
  std::vector<std::string> masked_values;
  (void)mask_list(argv, env, 0, &masked_values);
  for (const std::string& value : masked_values) collect(value);
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  for (const std::string& secret : secrets) {
    const bool anywhere = match == SecretMatch::Shown && secret.size() >= kMinimumAnywhereSecret;
    working = replace_secret(working, secret, anywhere);
  }
  return working;
}

}  // namespace kelvane::masking::sanitizer
