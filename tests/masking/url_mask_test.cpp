#include "masking/url_mask.hpp"

#include <gtest/gtest.h>

#include "masking/sanitizer.hpp"

namespace kelvane::masking {
namespace {

const std::string M(masking::kSecretMask);

struct UrlCase {
  const char* input;
  const char* expected;
};

class UrlValue : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlValue, MasksPasswordsAndSensitiveQueries) {
  EXPECT_EQ(sanitizer::url_value(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Unchanged, UrlValue,
    ::testing::Values(UrlCase{"http://localhost:5173", "http://localhost:5173"},
                      UrlCase{"HTTP://Example.COM:80/a/../b?x=1", "HTTP://Example.COM:80/a/../b?x=1"},
                      UrlCase{"postgres://user@db/app", "postgres://user@db/app"},
                      UrlCase{"ftp://u@h/?token=x", "ftp://u@h/?token=x"},
                      UrlCase{"mongodb://h/db?password=x", "mongodb://h/db?password=x"},
                      UrlCase{"not a url", "not a url"}, UrlCase{"", ""}));

INSTANTIATE_TEST_SUITE_P(
    Passwords, UrlValue,
    ::testing::Values(UrlCase{"https://u:p@example.com", "https://u:REDACTED@example.com/"},
                      UrlCase{"postgres://app:s3cret@db:5432/app", "postgres://app:REDACTED@db:5432/app"},
                      UrlCase{"mongodb://u:p@h:27017/db", "mongodb://u:REDACTED@h:27017/db"},
                      UrlCase{"amqp://guest:guest@localhost:5672/", "amqp://guest:REDACTED@localhost:5672/"},
                      UrlCase{"rediss://:pw@cache:6380", "rediss://:REDACTED@cache:6380"},
                      UrlCase{"mssql://sa:pw@db/x", "mssql://sa:REDACTED@db/x"},
                      UrlCase{"postgresql+psycopg://u:pw@h/db", "postgresql+psycopg://u:REDACTED@h/db"},
                      UrlCase{"FTP://u:pw@h/f", "ftp://u:REDACTED@h/f"},
                      // Refused by the parser (several hosts): the user information is masked by its text.
                      UrlCase{"mongodb://u:p@h1:27017,h2:27017/db", "mongodb://u:REDACTED@h1:27017,h2:27017/db"},
                      UrlCase{"mongodb+srv://admin:pa:ss@h1,h2/db?x=1", "mongodb+srv://admin:REDACTED@h1,h2/db?x=1"},
                      UrlCase{"http://u:p@[bad/x", "http://u:REDACTED@[bad/x"}));

INSTANTIATE_TEST_SUITE_P(
    Queries, UrlValue,
    ::testing::Values(UrlCase{"https://api.test/x?token=abc&page=2&q=a%20b",
                              "https://api.test/x?token=REDACTED&page=2&q=a+b"},
                      UrlCase{"redis://h/0?password=pw", "redis://h/0?password=REDACTED"},
                      UrlCase{"http://h/?api_key=1&API-KEY=2", "http://h/?api_key=REDACTED&API-KEY=REDACTED"},
                      UrlCase{"http://u:p@h/?a=1&b=2", "http://u:REDACTED@h/?a=1&b=2"}));

TEST(UrlsInText, EveryArgumentEnvironmentValueAndOutput) {
  const std::vector<std::string> argv{"app", "--db", "amqp://guest:hunter2@mq:5672/", "mongodb://u:p4ss@h1,h2/db"};
  const sanitizer::Environment env{{"BROKER", "rediss://:pw@cache:6380/0"}};
  EXPECT_EQ(sanitizer::arguments(argv, env),
            (std::vector<std::string>{"app", "--db", "amqp://guest:REDACTED@mq:5672/", "mongodb://u:REDACTED@h1,h2/db"}));
  EXPECT_EQ(sanitizer::assignments("connecting to mssql://sa:pw@db/x now"), "connecting to mssql://sa:REDACTED@db/x now");
  EXPECT_EQ(sanitizer::assignments("HTTP://u:pw@h/ up"), "http://u:REDACTED@h/ up");
  EXPECT_EQ(sanitizer::output("broker rediss://:pw@cache:6380/0 and 'mongodb://u:p@a,b/db'", argv, env),
            "broker rediss://:REDACTED@cache:6380/0 and 'mongodb://u:REDACTED@a,b/db'");
  EXPECT_EQ(sanitizer::output("https://u:p@example.com", argv, env), "https://u:REDACTED@example.com/");
}

}  // namespace
}  // namespace kelvane::masking
