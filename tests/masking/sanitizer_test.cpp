#include "masking/sanitizer.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kelvane::masking::sanitizer {
namespace {

// What the masking rules see of a command: its arguments and its environment.
struct Command {
  std::vector<std::string> argv;
  Environment env;
};

std::vector<std::string> arguments(const Command& command) { return sanitizer::arguments(command.argv, command.env); }
std::string output(std::string_view text, const Command& command, SecretMatch match = SecretMatch::Shown) {
  return sanitizer::output(text, command.argv, command.env, match);
}

const std::string M(masking::kSecretMask);

Command with(std::vector<std::string> argv, Environment env = {}) { return {std::move(argv), std::move(env)}; }

TEST(Sensitive, NamesByRule) {
  for (const char* name : {"DEPLOY_TOKEN", "session-id", "Authorization", "key", "--api-key", "x-api-key",
                           "AWS_SECRET_ACCESS_KEY", "MY_DATABASE_URL", "PGPASSWORD", "MYSQL_PWD", "auth",
                           "GITHUB_CREDENTIALS", "--password", "api_key", "PRIVATE_KEY",
                           // camelCase names are split into words
                           "--apiKey", "accessToken", "sessionId", "clientSecret", "XAuthToken", "APIKey",
                           // words that name a secret, the short ones when they end the name
                           "--passphrase", "GPG_PASSPHRASE", "--db-pass", "SMTP_PASS", "GH_PAT", "GITHUB_PAT",
                           "SSH_KEY", "STRIPE_KEY", "--ssh-key", "signingKey", "MySQL_PWD", "PGPassword",
                           // a Java property or option after one dash
                           "-Dpassword", "-Ddb_token", "-Xauth"})
    EXPECT_TRUE(sensitive(name)) << name;
  for (const char* name : {"AWS_ACCESS_KEY_ID", "PWD", "AUTHOR", "sessionid", "APIKEY", "DATABASE_URL_POOL", "-p", "",
                           "--", "PATH", "KEYS", "TOKENS",
                           // a key's or token's place, id or list is no secret; nor is a public key
                           "KEY_PATH", "SSH_KEY_PATH", "KEY_FILE", "API_KEYS", "NODE_PATH", "GOPATH", "PATHS",
                           "PASS_THROUGH", "BYPASS", "PASSENGER", "KEYBOARD", "PUBLIC_KEY",
                           "NEXT_PUBLIC_MAPS_KEY", "STRIPE_PUBLISHABLE_KEY",
                           // the controls beside secrets
                           "PORT", "--port", "NODE_ENV", "CLASSPATH", "GIT_PAGER", "-Xmx1g", "-Dserver.port", "-D"})
    EXPECT_FALSE(sensitive(name)) << name;
}

struct TextCase {
  const char* input;
  std::string expected;
};

class Assignments : public ::testing::TestWithParam<TextCase> {};

TEST_P(Assignments, MasksFreeText) { EXPECT_EQ(assignments(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    LongOptions, Assignments,
    ::testing::Values(TextCase{"run --password hunter2 now", "run --password " + M + " now"},
                    TextCase{"run --api-key \"a b c\" x", "run --api-key " + M + " x"},
                    TextCase{"run --token 'x y'", "run --token " + M},
                    TextCase{"run --verbose hunter2", "run --verbose hunter2"},
                    // The first letter after the dashes must be a lower-case ASCII letter.
                    TextCase{"run --Password hunter2", "run --Password hunter2"},
                    // Every long option takes the next token, so a value after two options leaks
                    // from free text (argument lists mask it).
                    TextCase{"--verbose --password hunter2", "--verbose --password hunter2"},
                    TextCase{"--password abc;ls", "--password " + M + ";ls"}));

INSTANTIATE_TEST_SUITE_P(
    NamedValues, Assignments,
    ::testing::Values(TextCase{"API_KEY=abc123 next", "API_KEY=" + M + " next"},
                    TextCase{"password: hunter2, user: bob", "password: " + M + ", user: bob"},
                    TextCase{R"({"password": "hunter2"})", R"({"password": )" + M + "}"},
                    TextCase{"Token = 'x y z'", "Token = " + M},
                    TextCase{"user=bob mode=dev", "user=bob mode=dev"},
                    TextCase{"SESSION_ID=s1;next", "SESSION_ID=" + M + ";next"},
                    TextCase{"café_secret=x", "café_secret=" + M}));

INSTANTIATE_TEST_SUITE_P(
    AuthorizationHeaders, Assignments,
    ::testing::Values(TextCase{"Authorization: Bearer eyJhbGciOi.xyz", "Authorization: Bearer " + M},
                    TextCase{"authorization: basic dXNlcjpwYXNz", "authorization: basic " + M},
                    TextCase{"Authorization: Token abc123, next", "Authorization: Token " + M + ", next"},
                    TextCase{"Authorization: Digest username", "Authorization: Digest " + M},
                    TextCase{"-H 'Authorization: Bearer abc123'", "-H 'Authorization: Bearer " + M + "'"},
                    TextCase{"Authorization: Bearer\nnext line", "Authorization: " + M + "\nnext line"},
                    TextCase{"Authorization: abc123 x", "Authorization: " + M + " x"},
                    TextCase{R"("Authorization": "Bearer abc")", R"("Authorization": )" + M}));

TEST(Arguments, FollowTheOptionRules) {
  EXPECT_EQ(arguments(with({"app", "--password", "hunter2", "x"})),
            (std::vector<std::string>{"app", "--password", M, "x"}));
  EXPECT_EQ(arguments(with({"app", "--api-key=abc", "--mode=dev"})),
            (std::vector<std::string>{"app", "--api-key=" + M, "--mode=dev"}));
  // A sensitive option followed by another sensitive option passes the flag on.
  EXPECT_EQ(arguments(with({"app", "--token", "--password", "v"})),
            (std::vector<std::string>{"app", "--token", M, M}));
  // An option as the last argument leaves nothing to mask.
  EXPECT_EQ(arguments(with({"app", "--password"})), (std::vector<std::string>{"app", "--password"}));
  EXPECT_TRUE(arguments(with({})).empty());
  // "-p" is no sensitive option.
  EXPECT_EQ(arguments(with({"app", "-p", "3000"})), (std::vector<std::string>{"app", "-p", "3000"}));
}

TEST(Arguments, MatchSensitiveEnvironmentValuesOfEightBytesOrMore) {
  const std::map<std::string, std::string> env{{"GITHUB_TOKEN", "ghp_12345678"}, {"SHORT_TOKEN", "1234567"},
                                               {"PLAIN", "visible-value"}};
  EXPECT_EQ(arguments(with({"gh", "ghp_12345678", "1234567", "visible-value"}, env)),
            (std::vector<std::string>{"gh", M, "1234567", "visible-value"}));
}

TEST(Arguments, MaskAuthorizationHeaderArguments) {
  EXPECT_EQ(arguments(with({"curl", "-H", "Authorization: Bearer abc.def"})),
            (std::vector<std::string>{"curl", "-H", "Authorization: Bearer " + M}));
}

class OutputTokens : public ::testing::TestWithParam<TextCase> {};

// Secrets shorter than eight bytes are replaced only as whole tokens.
TEST_P(OutputTokens, ShortSecretsAsWholeTokens) {
  const auto command = with({"app"}, {{"API_TOKEN", "s3cr7"}});
  EXPECT_EQ(output(GetParam().input, command), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    WholeToken, OutputTokens,
    ::testing::Values(TextCase{"got s3cr7 ok", "got " + M + " ok"}, TextCase{"\"s3cr7\"", "\"" + M + "\""},
                    TextCase{"v=s3cr7", "v=" + M}, TextCase{"x:s3cr7:y", "x:" + M + ":y"},
                    TextCase{"xs3cr7", "xs3cr7"}, TextCase{"s3cr7_x", "s3cr7_x"}, TextCase{"a.s3cr7", "a.s3cr7"},
                    TextCase{"/s3cr7/", "/s3cr7/"}, TextCase{"-s3cr7", "-s3cr7"}, TextCase{"és3cr7", "és3cr7"},
                    TextCase{"s3cr7", M}));

TEST(Output, LongSecretsAnywhereInShownOutput) {
  const auto command = with({"app"}, {{"API_TOKEN", "s3cr3t-value"}});
  EXPECT_EQ(output("GET /hook/s3cr3t-value/x", command), "GET /hook/" + M + "/x");
  EXPECT_EQ(output("ends with s3cr3t-value.", command), "ends with " + M + ".");
  EXPECT_EQ(output("id-s3cr3t-value", command), "id-" + M);
  EXPECT_EQ(output("xs3cr3t-valuex", command), "x" + M + "x");
}

TEST(Output, WholeTokensOnlyForKeepingValues) {
  const auto command = with({"app"}, {{"SESSION_DIR", "/home/user"}});
  EXPECT_EQ(output("/home/user/bin:/usr/bin", command, SecretMatch::WholeTokens), "/home/user/bin:/usr/bin");
  EXPECT_EQ(output("/home/user", command, SecretMatch::WholeTokens), M);
  EXPECT_EQ(output("/home/user/bin:/usr/bin", command), M + "/bin:/usr/bin");
}

TEST(Output, MultiLineValuesWholeAndLineByLine) {
  const auto command = with({"app"}, {{"PRIVATE_KEY", "line-one-aaaa\r\nline-two-bbbb\n"}});
  EXPECT_EQ(output("dump\nline-one-aaaa\r\nline-two-bbbb\n", command), "dump\n" + M);
  EXPECT_EQ(output("only line-two-bbbb here", command), "only " + M + " here");
}

TEST(Output, ShortSecretsNeverReplacedAndLongerFirst) {
  EXPECT_EQ(output("abc abc", with({"app"}, {{"API_TOKEN", "abc"}})), "abc abc");
  // "abcd" is contained in "abcd efgh": the longer one goes first and leaves nothing for it.
  const auto nested = with({"app"}, {{"A_TOKEN", "abcd"}, {"B_TOKEN", "abcd efgh"}});
  EXPECT_EQ(output("x abcd efgh y abcd", nested), "x " + M + " y " + M);
}

TEST(Output, SecretArgumentsAreCollected) {
  const auto command = with({"app", "--password", "hunter22", "--api-key=k3y-value"});
  EXPECT_EQ(output("login hunter22 with k3y-value", command), "login " + M + " with " + M);
}

TEST(Output, PlainServerLinesStayUnchanged) {
  const auto command = with({"vite"}, {{"PATH", "/usr/bin"}});
  for (const char* line : {"  Local:   http://localhost:5173/", "ready in 320 ms", "http://127.0.0.1:3000/?page=2"})
    EXPECT_EQ(output(line, command), line);
}

// No collected secret of eight bytes or more survives in shown output, wherever it is planted.
TEST(Output, PropertyNoLongSecretSurvives) {
  std::mt19937 random(20261215);
  const std::string alphabet = "abcXYZ019_-./:=@ \"'\n\té";
  const auto pick = [&](std::size_t length) {
    std::string text;
    while (text.size() < length) {
      const auto index = std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random);
      if (static_cast<unsigned char>(alphabet[index]) >= 0x80) text += "é";
      else text += alphabet[index];
    }
    return text;
  };
  for (int round = 0; round < 400; ++round) {
    Command command = with({"app"});
    std::vector<std::string> secrets;
    const int count = std::uniform_int_distribution<int>(1, 3)(random);
    for (int n = 0; n < count; ++n) {
      std::string secret = pick(std::uniform_int_distribution<std::size_t>(8, 20)(random));
      command.env["SECRET_" + std::to_string(n)] = secret;
      secrets.push_back(secret);
    }
    if (round % 3 == 0) {
      std::string value = "arg-" + pick(8);
      std::erase(value, '=');  // the part after "=" would be the secret
      command.argv = {"app", "--password", value};
      secrets.push_back(command.argv[2]);
    }
    std::string text;
    for (int piece = 0; piece < 6; ++piece) {
      text += pick(std::uniform_int_distribution<std::size_t>(0, 6)(random));
      text += secrets[std::uniform_int_distribution<std::size_t>(0, secrets.size() - 1)(random)];
    }
    const std::string masked = output(text, command);
    for (const auto& secret : secrets) {
      // Lines of a multi-line secret count as secrets of their own.
      std::vector<std::string> parts{secret};
      std::size_t start = 0;
      for (std::size_t at; (at = secret.find('\n', start)) != std::string::npos; start = at + 1)
        parts.push_back(secret.substr(start, at - start));
      parts.push_back(secret.substr(start));
      for (const auto& part : parts)
        if (part.size() >= 8) {
          EXPECT_EQ(masked.find(part), std::string::npos)
              << "secret: " << ::testing::PrintToString(part) << "\ntext: " << ::testing::PrintToString(text)
              << "\nmasked: " << ::testing::PrintToString(masked);
        }
    }
  }
}

// A shell's -c string is masked word by word as an argument list, in place, whatever the quoting.
TEST(ShellStrings, MaskedWordByWordInPlace) {
  struct Case {
    std::vector<std::string> argv;  // the command string is the last argument
    std::string expected;
    Environment env = {};
  };
  const std::string S = "supersecret123";
  const std::vector<Case> cases = {
      {{"sh", "-c", "node app.js '--password' '" + S + "'"}, "node app.js '--password' " + M},
      {{"sh", "-c", "node app.js \"--token\" \"" + S + "\""}, "node app.js \"--token\" " + M},
      {{"bash", "-c", "node app.js '--api-key' '" + S + "' --port 3000"}, "node app.js '--api-key' " + M + " --port 3000"},
      {{"/bin/zsh", "-c", "node app.js '--Password' '" + S + "'"}, "node app.js '--Password' " + M},
      {{"dash", "-c", "node app.js '--client-secret' '" + S + "'"}, "node app.js '--client-secret' " + M},
      {{"sh", "-c", "node app.js --password \\\n  " + S}, "node app.js --password \\\n  " + M},
      {{"sh", "-c", "node app.js --password=\"" + S + "\" --mode=dev"}, "node app.js --password=" + M + " --mode=dev"},
      {{"sh", "-c", "node app.js '--token='" + S}, "node app.js --token=" + M},
      {{"sh", "-c", "node app.js --token $'super\\tsecret'"}, "node app.js --token " + M},
      {{"sh", "-c", "cd /app && PGPASSWORD='" + S + "' psql -h db"}, "cd /app && PGPASSWORD=" + M + " psql -h db"},
      {{"sh", "-c", "export API_TOKEN=" + S + "; exec node app.js"}, "export API_TOKEN=" + M + "; exec node app.js"},
      {{"sh", "-c", "curl -H 'Authorization: Bearer " + S + "' http://x/"}, "curl -H 'Authorization: Bearer " + M + "' http://x/"},
      {{"sh", "-c", "psql postgres://u:" + S + "@db/app"}, "psql postgres://u:REDACTED@db/app"},
      // Words that cross the word rule still meet the free-text rule.
      {{"sh", "-c", "echo password = " + S}, "echo password = " + M},
      // Shell options before -c, and -c among other letters.
      {{"bash", "-o", "pipefail", "-lc", "node --token '" + S + "'"}, "node --token " + M},
      {{"bash", "--norc", "-e", "-c", "node --token '" + S + "'"}, "node --token " + M},
      // A shell string inside a shell string.
      {{"sh", "-c", "exec bash -c \"node --password '" + S + "'\""}, "exec bash -c 'node --password " + M + "'"},
      // A value equal to a sensitive variable's is masked where it stands.
      {{"sh", "-c", "deploy --target prod " + S}, "deploy --target prod " + M, {{"DEPLOY_TOKEN", S}}},
      {{"sh", "-c", "node app.js '--password' '" + S + "' $(date)"}, "node app.js '--password' " + M + " $(date)"},
      {{"sh", "-c", "node \"--Token\" \\\n \"a\\\"b c\" `x`"}, "node \"--Token\" \\\n " + M + " `x`"},
      // Words before where splitting stops are masked as words; the rest keeps its text under the
      // quote-aware free-text rule.
      {{"sh", "-c", "node '--password' " + S + " 'unclosed"}, "node '--password' " + M + " 'unclosed"},
      {{"sh", "-c", "node 'oops \"--password\" " + S}, "node 'oops \"--password\" " + M},
      {{"sh", "-c", "cat <<EOF\n'--token' '" + S + "'\nEOF"}, "cat <<EOF\n'--token' " + M + "\nEOF"},
  };
  for (const auto& c : cases) {
    const auto masked = arguments(with(c.argv, c.env));
    ASSERT_EQ(masked.size(), c.argv.size());
    EXPECT_EQ(masked.back(), c.expected) << c.argv.back();
    for (std::size_t index = 0; index + 1 < c.argv.size(); ++index) EXPECT_EQ(masked[index], c.argv[index]);
  }
}

TEST(ShellStrings, WithoutSecretsStayByteForByte) {
  for (const char* script : {"npm run dev -- --port 3000 && echo \"done; ok\"", "FOO='a  b'  node\t'x y' \\\n z",
                             "node $(cat cfg) --verbose", "python -m http.server 8000 # note", "a 'unclosed"}) {
    const std::vector<std::string> argv{"sh", "-c", script};
    EXPECT_EQ(arguments(with(argv)), argv) << script;
  }
}

TEST(ShellStrings, OnlyTheCommandStringOfAShellIsSplit) {
  // Not a shell, or a shell without -c: the string is one argument under the ordinary rules.
  EXPECT_EQ(arguments(with({"python", "-c", "run('--password', 'x')"})),
            (std::vector<std::string>{"python", "-c", "run('--password', 'x')"}));
  EXPECT_EQ(arguments(with({"sh", "script.sh", "'--password' 'x'"})),
            (std::vector<std::string>{"sh", "script.sh", "'--password' 'x'"}));
  // Arguments after the string are the script's own and follow the ordinary rules.
  EXPECT_EQ(arguments(with({"sh", "-c", "exec node \"$@\"", "sh", "--password", "hunter2"})),
            (std::vector<std::string>{"sh", "-c", "exec node \"$@\"", "sh", "--password", M}));
}

TEST(ShellStrings, OutputLosesTheMaskedWordsOnly) {
  const auto command = with({"sh", "-c", "node app.js '--password' 'supersecret123' --port 3000"});
  EXPECT_EQ(output("started with supersecret123 on 3000", command), "started with " + M + " on 3000");
}

// Every quoting of a sensitive option and its value hides the value.
TEST(ShellStrings, PropertyNoQuotedSecretSurvives) {
  std::mt19937 random(20260428);
  const std::vector<std::string> options{"--password", "--token", "--api-key", "--Password", "--client-secret",
                                         "--auth", "--session-id", "--db-password"};
  const auto quoted = [&](const std::string& word) {
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
      case 0: return word;
      case 1: return "'" + word + "'";
      case 2: return "\"" + word + "\"";
      case 3: return "$'" + word + "'";
      default: return "'" + word.substr(0, 3) + "'\"" + word.substr(3) + "\"";
    }
  };
  const std::vector<std::string> separators{" ", "\t", "  ", " \\\n", "\\\n ", "="};
  const std::vector<std::string> tails{"",        " --port 3000", "; echo done", " && wait",      " $(date)",
                                      " `x y`", " &",           " 'unclosed",  " <<EOF\nx\nEOF", " # note"};
  for (int round = 0; round < 500; ++round) {
    const std::string secret = "Zq" + std::to_string(std::uniform_int_distribution<int>(100000, 999999)(random)) + "xW";
    const std::string& option = options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(random)];
    const std::string& separator =
        separators[std::uniform_int_distribution<std::size_t>(0, separators.size() - 1)(random)];
    const std::string pair = separator == "=" ? quoted(option + "=" + secret) : quoted(option) + separator + quoted(secret);
    const std::string script =
        "exec node server.js " + pair + tails[std::uniform_int_distribution<std::size_t>(0, tails.size() - 1)(random)];
    const auto masked = arguments(with({"sh", "-c", script}));
    EXPECT_EQ(masked[2].find(secret), std::string::npos) << "script: " << ::testing::PrintToString(script)
                                                         << "\nmasked: " << ::testing::PrintToString(masked[2]);
  }
}

// The forms a secret takes in a command, each beside controls that stay readable, for every sink
// family: argument lists, the environment as shown, and printed output.
const std::string kGithub = "ghp_" + std::string(36, 'a');
const std::vector<std::pair<std::string, std::string>> kTokenShapes = {
    {"github classic", kGithub},
    {"github oauth", "gho_16C7e42F292c6912E7710c838347Ae178B4a"},
    {"github server", "ghs_16C7e42F292c6912E7710c838347Ae178B4a"},
    {"github fine-grained", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz0123456789"},
    {"stripe secret", "sk_live_4eC39HqLyjWDarjtT1zdp7dc"},
    {"stripe restricted", "rk_live_4eC39HqLyjWDarjtT1zdp7dc"},
    {"slack bot", "xoxb-1234567890-abcdefghijkl"},
    {"slack user", "xoxp-1234567890-abcdefghijkl"},
    {"aws access key id", "AKIAIOSFODNN7EXAMPLE"},
    {"gitlab", "glpat-abcdefghij0123456789"},
};

TEST(SecretForms, ArgumentLists) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"assignment inside a value", {"app", "DB_OPTS=password=s3cretA01"}, {"app", "DB_OPTS=password=" + M}},
      {"pair list inside a value", {"app", "--opts=user=dev,password=s3cretA02"}, {"app", "--opts=user=dev,password=" + M}},
      {"java property", {"java", "-Dpassword=s3cretA03", "-jar", "app.jar"}, {"java", "-Dpassword=" + M, "-jar", "app.jar"}},
      {"java options in one word",
       {"env", "JAVA_OPTS=-Xmx1g -Dpassword=s3cretA04", "java"},
       {"env", "JAVA_OPTS=-Xmx1g -Dpassword=" + M, "java"}},
      {"camelCase options", {"node", "--apiKey", "s3cretA05", "--accessToken=s3cretA06"},
       {"node", "--apiKey", M, "--accessToken=" + M}},
      {"pass and passphrase", {"app", "--passphrase", "s3cretA07", "--db-pass", "s3cretA08"},
       {"app", "--passphrase", M, "--db-pass", M}},
      {"key and personal access token", {"env", "GH_PAT=s3cretA09", "SSH_KEY=s3cretA10", "deploy"},
       {"env", "GH_PAT=" + M, "SSH_KEY=" + M, "deploy"}},
      {"controls",
       {"app", "PORT=3000", "--port", "3000", "NODE_ENV=development", "CLASSPATH=/opt/lib/a.jar:/opt/lib/b.jar",
        "GIT_PAGER=less -R", "KEY_PATH=/keys/id.pem", "-Xmx1g", "-Dserver.port=8080", "PATH=/home/dev/auth:/usr/bin",
        "--cache-key", "v2"},
       {"app", "PORT=3000", "--port", "3000", "NODE_ENV=development", "CLASSPATH=/opt/lib/a.jar:/opt/lib/b.jar",
        "GIT_PAGER=less -R", "KEY_PATH=/keys/id.pem", "-Xmx1g", "-Dserver.port=8080", "PATH=/home/dev/auth:/usr/bin",
        "--cache-key", M}},
  };
  for (const auto& [shape, token] : kTokenShapes) {
    cases.push_back({shape.c_str(), {"app", token, "--github=" + token, "x-" + token},
                     {"app", M, "--github=" + M, "x-" + M}});
    // Inside a longer word of letters and digits it is no token.
    cases.push_back({shape.c_str(), {"app", "x" + token}, {"app", "x" + token}});
  }
  for (const auto& c : cases) EXPECT_EQ(arguments(with(c.argv)), c.expected) << c.name;
}

TEST(SecretForms, EnvironmentAsShown) {
  const Command command = with({"app", "--password", "s3cretB01"},
                               {{"GITHUB_TOKEN", "s3cretB02"},
                                {"NOTE", "token s3cretB02, argument s3cretB01"},
                                {"DB_OPTS", "password=s3cretB03"},
                                {"JAVA_OPTS", "-Xmx1g -Dpassword=s3cretB04"},
                                {"GH_PAT", kGithub},
                                {"SSH_KEY", "s3cretB05"},
                                {"CI_NOTE", "deploy with " + kGithub},
                                {"SERVICE", "postgres://app:s3cretB06@db/app"},
                                {"PORT", "3000"},
                                {"NODE_ENV", "development"},
                                {"CLASSPATH", "/opt/lib/a.jar:/opt/lib/b.jar"},
                                {"GIT_PAGER", "less -R"},
                                {"PATH", "/usr/local/bin:/usr/bin"}});
  const std::vector<ShownVariable> expected = {
      {"CI_NOTE", "deploy with " + M},
      {"CLASSPATH", "/opt/lib/a.jar:/opt/lib/b.jar"},
      {"DB_OPTS", "password=" + M},
      {"GH_PAT", std::nullopt},
      {"GITHUB_TOKEN", std::nullopt},
      {"GIT_PAGER", "less -R"},
      {"JAVA_OPTS", "-Xmx1g -Dpassword=" + M},
      {"NODE_ENV", "development"},
      {"NOTE", "token " + M + ", argument " + M},
      {"PATH", "/usr/local/bin:/usr/bin"},
      {"PORT", "3000"},
      {"SERVICE", "postgres://app:REDACTED@db/app"},
      {"SSH_KEY", std::nullopt},
  };
  const auto shown = environment(command.argv, command.env);
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t index = 0; index < shown.size(); ++index) {
    EXPECT_EQ(shown[index].name, expected[index].name);
    EXPECT_EQ(shown[index].value, expected[index].value) << expected[index].name;
  }
}

TEST(SecretForms, OutputText) {
  const Command command = with({"app"}, {{"PATH", "/usr/bin"}});
  std::vector<TextCase> cases = {
      {"DB_OPTS=password=s3cretC01 ready", "DB_OPTS=password=" + M + " ready"},
      {"opts: {user=dev&password=s3cretC02}", "opts: {user=dev&password=" + M + "}"},
      {"JAVA_OPTS=-Xmx1g -Dpassword=s3cretC03", "JAVA_OPTS=-Xmx1g -Dpassword=" + M},
      {"exec java -Dpassword=s3cretC04 -jar app.jar", "exec java -Dpassword=" + M + " -jar app.jar"},
      {"node cli --apiKey s3cretC05 accessToken: s3cretC06", "node cli --apiKey " + M + " accessToken: " + M},
      {"--passphrase s3cretC07 --db-pass s3cretC08", "--passphrase " + M + " --db-pass " + M},
      {"GH_PAT=s3cretC09 SSH_KEY=s3cretC10", "GH_PAT=" + M + " SSH_KEY=" + M},
      // controls
      {"listening PORT=3000 --port 3000 NODE_ENV=development", "listening PORT=3000 --port 3000 NODE_ENV=development"},
      {"CLASSPATH=/opt/lib/a.jar:/opt/lib/b.jar GIT_PAGER=less", "CLASSPATH=/opt/lib/a.jar:/opt/lib/b.jar GIT_PAGER=less"},
      {"KEY_PATH=/keys/id.pem -Xmx1g -Dserver.port=8080", "KEY_PATH=/keys/id.pem -Xmx1g -Dserver.port=8080"},
      {"PATH=/home/dev/auth:/usr/bin", "PATH=/home/dev/auth:/usr/bin"},
      // A URL's user name is its own: a DSN keeps it, as the URL rules do.
      {"dsn https://abc123@o1.ingest.example.io/1", "dsn https://abc123@o1.ingest.example.io/1"},
  };
  std::vector<std::string> owned;
  owned.reserve(kTokenShapes.size());
  for (const auto& [shape, token] : kTokenShapes) {
    owned.push_back("using " + token + ", \"" + token + "\"");
    cases.push_back({owned.back().c_str(), "using " + M + ", \"" + M + "\""});
  }
  for (const auto& c : cases) EXPECT_EQ(output(c.input, command), c.expected) << c.input;
}

TEST(Masked, FourBulletsMarkMaskedText) {
  EXPECT_TRUE(masked("x" + M));
  EXPECT_TRUE(masked("\u2022\u2022\u2022\u2022"));
  EXPECT_FALSE(masked("\u2022\u2022\u2022"));
  EXPECT_EQ(masking::kSecretMask.size(), 24u);
}

}  // namespace
}  // namespace kelvane::masking::sanitizer
