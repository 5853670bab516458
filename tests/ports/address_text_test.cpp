/*
 * Checks the text form of addresses: dotted decimal for IPv4, and for IPv6 the shortest lower-case
 * form, with dotted decimal kept for mapped IPv4 addresses.
 */
#include "ports/address_text.hpp"

#include <gtest/gtest.h>

#include "support/fake_platform.hpp"

namespace kelvane::ports {
namespace {

TEST(AddressText, Ipv4IsDottedDecimal) {
  EXPECT_EQ(address_text(platform::IpAddress::v4(0, 0, 0, 0)), "0.0.0.0");
  EXPECT_EQ(address_text(platform::IpAddress::v4(127, 0, 0, 1)), "127.0.0.1");
  EXPECT_EQ(address_text(platform::IpAddress::v4(255, 10, 0, 99)), "255.10.0.99");
}

TEST(AddressText, Ipv6FollowsRfc5952) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"::1.2.3.4", "::102:304"},                    // no embedded IPv4 outside the mapped form
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"0:0:0:0:0:ffff:0:1", "::ffff:0.0.0.1"},
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"FE80:0000:0000:0000:0202:B3FF:FE1E:8329", "fe80::202:b3ff:fe1e:8329"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},   // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"0:1:0:1:0:1:0:1", "0:1:0:1:0:1:0:1"},
      {"abcd:00ef::", "abcd:ef::"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(address_text(testing::ipv6(input)), expected) << input;
}

}  // namespace
}  // namespace kelvane::ports
