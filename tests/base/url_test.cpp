#include "base/url.hpp"

#include <gtest/gtest.h>

namespace kelvane::base {
namespace {

struct UrlCase {
  const char* input;
  const char* serialized;  // nullptr: the parse fails
  const char* host = "";   // "-": no host
  int port = -1;           // -1: no explicit port
  const char* path = nullptr;
};

TEST(Url, ParsesAndSerialisesLikeABrowser) {
  const UrlCase cases[] = {
      {"HTTPS://User:Pa ss@EXAMPLE.com:443/a/./b/../c?q=1 2#frag",
       "https://User:Pa%20ss@example.com/a/c?q=1%202#frag", "example.com", -1, "/a/c"},
      {"http://example.com", "http://example.com/", "example.com", -1, "/"},
      {"http://example.com:8080", "http://example.com:8080/", "example.com", 8080, "/"},
      {"http://example.com:80/", "http://example.com/", "example.com"},
      {"http://example.com:/x", "http://example.com/x", "example.com"},
      {"  http://x.com/\t\n ", "http://x.com/", "x.com"},
      {"http://exa\tmple.com/", "http://example.com/", "example.com"},
      {"http://[0:0:0:0:0:0:0:1]:3000/", "http://[::1]:3000/", "[::1]", 3000},
      {"http://[2001:DB8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
      {"http://ex%41mple.com/", "http://example.com/", "example.com"},
      {"http://münchen.de/", "http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
      {"http://@example.com/", "http://example.com/", "example.com"},
      {"http://a:b@c:d@host/", "http://a:b%40c%3Ad@host/", "host"},
      {"http://example.com/ä?ä#ä", "http://example.com/%C3%A4?%C3%A4#%C3%A4", "example.com"},
      {"http://example.com/a\\b/%2e%2E/c", "http://example.com/a/c", "example.com"},
      {"http://x/?a='b", "http://x/?a=%27b", "x"},
      {"http://x/#a b`", "http://x/#a%20b%60", "x"},
      {"ssh://git@GitLab.example:22/group/sub/project.git", "ssh://git@GitLab.example:22/group/sub/project.git",
       "GitLab.example", 22, "/group/sub/project.git"},
      {"foo://x/?a='b", "foo://x/?a='b", "x"},
      {"foo://host", "foo://host", "host", -1, ""},
      {"foo://", "foo://", ""},
      {"redis://:s3cret@localhost:6379/0", "redis://:s3cret@localhost:6379/0", "localhost", 6379, "/0"},
      {"postgres://u:p%40ss@db/app", "postgres://u:p%40ss@db/app", "db"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "-", -1, "Someone@Example.com"},
      {"non-special:/.//p", "non-special:/.//p", "-"},
      {"a:", "a:", "-", -1, ""},
      {"file:///home/u/a.txt", "file:///home/u/a.txt", ""},
      {"file://localhost/etc", "file:///etc", ""},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:8a/", nullptr},
      {"http://256.256.256.256/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://exa%20mple.com/", nullptr},
      {"http://user@/", nullptr},
      {"http:///", nullptr},
      {"http://[::1/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"1http://x", nullptr},
      {"//example.com/x", nullptr},
      {"/relative/path", nullptr},
      {"", nullptr},
      {"foo://a b/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(url) << url->serialize();
      if (!url) {
        EXPECT_FALSE(url.error().empty());
      }
      continue;
    }
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->serialize(), c.serialized);
    if (std::string_view(c.host) == "-") {
      EXPECT_FALSE(url->host());
    } else {
      EXPECT_EQ(url->host().value_or("<none>"), c.host);
    }
    if (c.port < 0) {
      EXPECT_FALSE(url->port());
    } else {
      EXPECT_EQ(url->port(), c.port);
    }
    if (c.path) {
      EXPECT_EQ(url->path(), c.path);
    }
    // The serialisation is a fixed point.
    auto again = Url::parse(url->serialize());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->serialize(), url->serialize());
  }
}

TEST(Url, ComponentsAndDefaults) {
  auto url = Url::parse("HTTPS://me:pw@Example.COM/a/b.git?x=1#top").value();
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_TRUE(url.is_special());
  EXPECT_EQ(url.username(), "me");
  EXPECT_EQ(url.password(), "pw");
  EXPECT_EQ(url.port_or_default(), 443);
  EXPECT_EQ(url.path_segments(), (std::vector<std::string>{"a", "b.git"}));
  EXPECT_EQ(url.query(), "x=1");
  EXPECT_EQ(url.fragment(), "top");
  EXPECT_FALSE(Url::parse("ssh://h/x").value().port_or_default());
  EXPECT_EQ(default_port("ftp"), 21);
}

TEST(Url, ReplacingCredentialsAndQueries) {
  auto url = Url::parse("postgres://admin:hunter2@db.local:5432/app?sslmode=require&password=x%20y").value();
  ASSERT_TRUE(url.set_password("••"));
  EXPECT_EQ(url.serialize(), "postgres://admin:%E2%80%A2%E2%80%A2@db.local:5432/app?sslmode=require&password=x%20y");
  ASSERT_TRUE(url.set_password(""));
  ASSERT_TRUE(url.set_username(""));
  auto pairs = parse_form(*url.query());
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"password", "x y"}));
  pairs[1].second = "hidden value";
  url.set_query_pairs(pairs);
  EXPECT_EQ(url.serialize(), "postgres://db.local:5432/app?sslmode=require&password=hidden+value");
  url.set_query_pairs({});
  url.set_fragment("a b");
  EXPECT_EQ(url.serialize(), "postgres://db.local:5432/app#a%20b");
  url.set_query("?q=a b");
  EXPECT_EQ(url.query(), "q=a%20b");

  auto mail = Url::parse("mailto:x@y").value();
  EXPECT_FALSE(mail.set_password("secret"));
  EXPECT_EQ(mail.serialize(), "mailto:x@y");
  auto file = Url::parse("file:///tmp/x").value();
  EXPECT_FALSE(file.set_username("me"));
}

TEST(Url, FormEncodedQueries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form("a=1&b=x+y&&c&d=%zz&e=%E2%82%AC&f=a=b&=v&g=%FF"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "%zz"}, {"e", "€"}, {"f", "a=b"}, {"", "v"},
                   {"g", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(parse_form(""), Pairs{});
  EXPECT_EQ(serialize_form({{"a b", "c&d"}, {"€", "*-._~"}, {"k", ""}}), "a+b=c%26d&%E2%82%AC=*-._%7E&k=");
  EXPECT_EQ(percent_decode("%41%4a%zz%4"), "AJ%zz%4");
}

}  // namespace
}  // namespace kelvane::base
