/*
 * Runs the text a command printed through detect and compares the port it names, or the lack of
 * one, with the expected value. A table of labelled outputs drives one loop, so each rule of the
 * search is pinned by a row, often beside a near miss that must give nothing. A small helper
 * builds longer outputs for the rows about how many lines the search covers. A separate test holds
 * the inputs that give no port at all: a command that did not fail, and empty output.
 */
#include "autopilot/detector.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::autopilot::detector {
namespace {

struct Case {
  // Printed when the row fails, since the rows share one expectation and its line number would not
  // tell them apart.
  const char* what;
  std::string output;
  // Empty means that detect must name no port, be it because none is found, because two differ or
  // because the report itself does not count.
  std::optional<std::uint16_t> port;
};

std::string lines(int count, const std::string& last) {
  std::string text = "Error: address already in use\n";
  for (int i = 2; i < count; ++i) text += "  at frame " + std::to_string(i) + "\n";
  return text + last + "\n";
}

TEST(Detector, FindsTheOnePortOfAFailedCommand) {
  for (const Case& c : {
           Case{"address form", "Error: listen EADDRINUSE: address already in use :::3000\n", 3000},
           Case{"word form", "Error: Port 3000 is already in use\n", 3000},
           Case{"IPv4 address", "Error: listen EADDRINUSE: address already in use 127.0.0.1:8080", 8080},
           Case{"bracketed IPv6", "OSError: address already in use [::1]:5173\r\n", 5173},
           Case{"localhost in capitals", "ADDRESS ALREADY IN USE LOCALHOST:4000", 4000},
           Case{"port before the report, named again after",
                "listen tcp :8080: bind: address already in use\nretry on port 8080 failed", 8080},
           Case{"port before the report only", "listen tcp :8080: bind: address already in use\n", std::nullopt},
           Case{"two different ports", "EADDRINUSE port 3000\nlistening on 127.0.0.1:3001", std::nullopt},
           Case{"the same port twice", "EADDRINUSE port 3000\nlistening on 127.0.0.1:3000", 3000},
           Case{"port with a colon and quote", "EADDRINUSE: port: '4321'", 4321},
           Case{"port=", "EADDRINUSE port=4321", 4321},
           Case{"udp in any case", "Error: UdP address already in use :::3000", std::nullopt},
           Case{"udp alone", "udp: address already in use 127.0.0.1:53", std::nullopt},
           Case{"bind EADDRINUSE", "Error: bind EADDRINUSE 127.0.0.1:3000\naddress already in use :::3000", std::nullopt},
           Case{"bind eaddrinuse is another case", "Error: bind eaddrinuse\naddress already in use :::3000", 3000},
           Case{"port 0 and 70000 only", "EADDRINUSE port 0\nport 70000", std::nullopt},
           Case{"70000 beside a real port", "EADDRINUSE port 70000\non localhost:3000", 3000},
           Case{"six digits are no port", "EADDRINUSE localhost:123456", std::nullopt},
           Case{"trying another one is no conflict", "Port 5173 is in use, trying another one...", std::nullopt},
           Case{"port followed by a letter", "EADDRINUSE port 3000x", std::nullopt},
           Case{"port inside a word", "EADDRINUSE support 3000", std::nullopt},
           Case{"text before the report on its line is outside", "port 4000 is why: EADDRINUSE", std::nullopt},
           Case{"colours removed first", "\x1b[31mError: Port \x1b[1m3000\x1b[0m is already in use", 3000},
           Case{"Unicode spaces", "port\u00a03000\u2003is already in use", 3000},
           Case{"a non-ASCII letter before port", "EADDRINUSE éport 3000", std::nullopt},
           Case{"a non-ASCII letter after the number", "EADDRINUSE port 3000é", std::nullopt},
           Case{"a non-ASCII mark after the number", "EADDRINUSE 127.0.0.1:3000\u0301", std::nullopt},
           Case{"non-word non-ASCII after the number", "EADDRINUSE 127.0.0.1:3000\u2014ok", 3000},
           Case{"Arabic-Indic digits report a conflict", "port \u0663\u0660\u0660\u0660 already in use", std::nullopt},
           Case{"Arabic-Indic digits beside an ASCII port",
                "port \u0663\u0660\u0660\u0660 already in use\nlocalhost:3000", 3000},
           Case{"12th line is inside", lines(12, "localhost:3000"), 3000},
           Case{"13th line is outside", lines(13, "localhost:3000"), std::nullopt},
       }) {
    // A failed expectation does not stop the loop, so one run shows each row that broke.
    EXPECT_EQ(detect(c.output, true), c.port) << c.what;
  }
}

TEST(Detector, ACommandThatSucceededIsNeverExamined) {
  // Apart from the final newline this is the table's first row, which gives 3000, so the flag
  // alone accounts for the empty result.
  EXPECT_EQ(detect("Error: listen EADDRINUSE: address already in use :::3000", false), std::nullopt);
  EXPECT_EQ(detect("", true), std::nullopt);
}

}  // namespace
}  // namespace kelvane::autopilot::detector
