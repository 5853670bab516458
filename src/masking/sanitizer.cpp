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

constexpr std::array kSensitiveWords{"AUTH",    "TOKEN",    "SECRET",     "PASSWD",      "COOKIE",    "SESSION",
                                     "PASSWORD", "CREDENTIAL", "CREDENTIALS", "PASSPHRASE"};
constexpr std::array kSensitiveSuffixes{"API_KEY", "PRIVATE_KEY", "ACCESS_KEY", "DATABASE_URL"};
constexpr std::array kSensitiveNames{"KEY", "MYSQL_PWD", "PGPASSWORD", "AUTHORIZATION"};
// Short words that name a credential when they end the name (SSH_KEY, GH_PAT, --db-pass), and
// something else before another word (KEY_PATH, AWS_ACCESS_KEY_ID, PASS_THROUGH). *_PATH and
// *_KEYS hold other words and stay readable.
constexpr std::array kSensitiveLastWords{"KEY", "PAT", "PASS"};
// Words of a name for a value meant to be seen (NEXT_PUBLIC_MAP_KEY, STRIPE_PUBLISHABLE_KEY): they
// keep the last-word rule from calling the name secret-bearing.
constexpr std::array kPublicWords{"PUBLIC", "PUBLISHABLE"};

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
// Credentials whose shape names them, wherever they stand: GitHub tokens, GitLab personal access
// tokens, Stripe secret and restricted keys, Slack tokens, AWS access key ids, Google API keys and
// npm tokens. ASCII only, case-sensitive.
const RE2& token_shape_pattern() {
  static const RE2 pattern(
      R"((?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\-]{20,})"
      R"(|[sr]k_(?:live|test)_[A-Za-z0-9]{10,}|xox[abeoprs]-[A-Za-z0-9\-]{10,}|(?:AKIA|ASIA)[A-Z0-9]{16})"
      R"(|AIza[A-Za-z0-9_\-]{35}|npm_[A-Za-z0-9]{36}))",
      base::regex::utf8_options());
  return pattern;
}
// The token after an authorization scheme word: blanks, then the credential itself.
const RE2& authorization_token_pattern() {
  static const RE2 pattern(base::regex::unicode_pattern(R"([ \t]+[^\s,;}'"]+)"), base::regex::utf8_options());
  return pattern;
}

// The name upper-cased (ASCII letters only) with "-" read as "_"; with `camel_words`, a "_" put
// between the words of a camelCase name as well: after a lower-case letter or digit before a
// capital (apiKey), and before the last capital of a run that a lower-case letter follows (APIKey).
std::string normalised_name(std::string_view name, bool camel_words) {
  const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t index = 0; index < name.size(); ++index) {
    const char c = name[index];
    if (camel_words && index > 0 && upper(c)) {
      const char before = name[index - 1];
      const bool run_ends = upper(before) && index + 1 < name.size() && name[index + 1] >= 'a' && name[index + 1] <= 'z';
      if (lower(before) || run_ends) out += '_';
    }
    if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 32);
    else if (c == '-') out += '_';
    else out += c;
  }
  return out;
}

// Whether a normalised name is secret-bearing by the word, suffix and exact-name tables.
bool sensitive_normalised(std::string_view whole) {
  const auto holds = [](const auto& table, std::string_view word) {
    return std::any_of(table.begin(), table.end(), [&](const char* entry) { return word == entry; });
  };
  // Its words, split at every "_" (empty ones match nothing).
  std::string_view last_word;
  bool public_value = false;
  for (std::size_t position = 0; position <= whole.size();) {
    std::size_t underscore = whole.find('_', position);
    if (underscore == std::string_view::npos) underscore = whole.size();
    last_word = whole.substr(position, underscore - position);
    if (holds(kSensitiveWords, last_word)) return true;
    public_value = public_value || holds(kPublicWords, last_word);
    position = underscore + 1;
  }
  for (const char* suffix : kSensitiveSuffixes) {
    const std::string_view tail(suffix);
    if (whole == tail) return true;
    if (whole.size() > tail.size() && whole.ends_with(tail) && whole[whole.size() - tail.size() - 1] == '_')
      return true;
  }
  if (holds(kSensitiveNames, whole)) return true;
  return holds(kSensitiveLastWords, last_word) && !public_value;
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

// Characters after which a name inside another assignment's value starts an assignment of its
// own (a list of options or pairs); a name after anything else is part of a word, as a directory
// of a path list is.
bool opens_inner_assignment(char c) { return std::string_view(" \t\r\n,;&\"'({[").find(c) != std::string_view::npos; }

// The sensitive-assignment pass, which also takes the credential after an authorization scheme
// word ("Authorization: Bearer <token>" keeps the scheme and masks the token). The value of a
// name that is not secret-bearing is looked into again, so DB_OPTS=password=... and
// JAVA_OPTS="-Xmx1g -Dpassword=..." lose their inner secrets; a name after a single "-" is read
// as a -D/-X property as well.
std::string mask_assignments(std::string_view text) {
  const RE2& pattern = assignment_pattern();
  const re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, 4> groups;
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  std::size_t inside_until = 0;  // the end of the values being looked into
  std::size_t value_begins = 0;  // where the latest of them begins
  while (position < text.size() &&
         pattern.Match(input, position, text.size(), RE2::UNANCHORED, groups.data(), 4)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    const std::string_view name(groups[1].data(), groups[1].size());
    const std::string_view separator(groups[2].data(), groups[2].size());
    const std::string_view value(groups[3].data(), groups[3].size());
    std::size_t opened = start;  // before the dashes of an option or property
    while (opened > 0 && start - opened < 2 && text[opened - 1] == '-') --opened;
    if (start < inside_until && opened != value_begins && opened > 0 && !opens_inner_assignment(text[opened - 1])) {
      out.append(text.substr(position, start + name.size() - position));
      position = start + name.size();
      continue;
    }
    out.append(text.substr(position, start - position));
    const std::string_view judged = opened < start ? text.substr(start - 1, name.size() + 1) : name;
    if (!sensitive(judged)) {
      value_begins = start + name.size() + separator.size();
      inside_until = std::max(inside_until, end);
      out.append(text.substr(start, value_begins - start));
      position = value_begins;
      continue;
    }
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
    position = end;
  }
  if (position < text.size()) out.append(text.substr(position));
  return out;
}

bool ascii_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The text with every well-known token shape masked, when it stands apart from the letters and
// digits around it.
std::string mask_token_shapes(std::string&& text) {
  const RE2& pattern = token_shape_pattern();
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::string out;
  std::size_t position = 0;
  std::size_t copied = 0;
  while (position < text.size() && pattern.Match(input, position, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = start + match.size();
    const bool apart = (start == 0 || !ascii_alphanumeric(text[start - 1])) &&
                       (end == text.size() || !ascii_alphanumeric(text[end]));
    if (apart) {
      out.append(text, copied, start - copied);
      out.append(kSecretMask);
      copied = end;
    }
    position = apart ? end : start + 1;
  }
  if (copied == 0) return std::move(text);
  out.append(text, copied, std::string::npos);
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
  return shell_words::apostrophe_quoted(word, "'\\''");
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
  return mask_token_shapes(mask_assignments(options));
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
  // A Java system property or option (-Dpassword=..., -Xtoken...) is judged by its own name too.
  if (name.size() > 2 && name[0] == '-' && (name[1] == 'D' || name[1] == 'X') && sensitive(name.substr(2)))
    return true;
  while (name.starts_with('-')) name.remove_prefix(1);
  const std::string whole = normalised_name(name, false);
  if (sensitive_normalised(whole)) return true;
  const std::string camel_words = normalised_name(name, true);
  return camel_words != whole && sensitive_normalised(camel_words);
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
  return mask_token_shapes(mask_assignments(options));
}

std::vector<std::string> arguments(const std::vector<std::string>& argv, const Environment& env) {
  return mask_list(argv, env, 0, nullptr);
}

namespace {

// The secrets a command holds, longest first (a stable order among equal lengths): the values of
// its secret-bearing variables, whole and line by line, and the secret parts of its masked
// arguments; none shorter than 4 bytes.
std::vector<std::string> command_secrets(const std::vector<std::string>& argv, const Environment& env) {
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
  return secrets;
}

std::string masked_output(std::string_view text, const std::vector<std::string>& secrets, SecretMatch match) {
  std::string working = assignments(url_value(text));
  for (const std::string& secret : secrets) {
    const bool anywhere = match == SecretMatch::Shown && secret.size() >= kMinimumAnywhereSecret;
    working = replace_secret(working, secret, anywhere);
  }
  return working;
}

}  // namespace

std::string output(std::string_view text, const std::vector<std::string>& argv, const Environment& env,
                   SecretMatch match) {
  return masked_output(text, command_secrets(argv, env), match);
}

std::vector<ShownVariable> environment(const std::vector<std::string>& argv, const Environment& env) {
  const auto secrets = command_secrets(argv, env);
  std::vector<ShownVariable> shown;
  shown.reserve(env.size());
  for (const auto& [name, value] : env) {
    if (sensitive(name)) shown.push_back({name, std::nullopt});
    else shown.push_back({name, masked_output(value, secrets, SecretMatch::Shown)});
  }
  return shown;
}

}  // namespace kelvane::masking::sanitizer
