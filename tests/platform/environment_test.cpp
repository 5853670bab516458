#include "platform/environment.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane::platform {
namespace {

TEST(Environment, SetUnsetAndLookUp) {
  std::vector<std::string> environment = {"A=1", "AB=2", "A=3", "C="};
  unset_variable(environment, "A");
  EXPECT_EQ(environment, (std::vector<std::string>{"AB=2", "C="}));
  set_variable(environment, "AB", "x=y");
  EXPECT_EQ(variable(environment, "AB"), "x=y");
  EXPECT_EQ(variable(environment, "C"), "");
  EXPECT_FALSE(variable(environment, "A"));
}

TEST(Environment, ByNameKeepsTheFirstOfANameAndLeavesOutWhatIsNotText) {
  using Variables = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    Variables variables;
    bool complete;
  };
  const Case cases[] = {
      {"plain entries", {"B=2", "A=1=1", "E="}, {{"A", "1=1"}, {"B", "2"}, {"E", ""}}, true},
      {"the first of a name counts", {"A=1", "A=2"}, {{"A", "1"}}, true},
      {"no name or no equals sign", {"=x", "LONE", "A=1"}, {{"A", "1"}}, true},
      {"a value that is not UTF-8", {"A=\xff", "B=2"}, {{"B", "2"}}, false},
      {"a name that is not UTF-8", {"\xc3=1", "B=2"}, {{"B", "2"}}, false},
  };
  for (const auto& test : cases) {
    const VariablesByName read = by_name(test.entries);
    EXPECT_EQ(read.variables, test.variables) << test.what;
    EXPECT_EQ(read.complete, test.complete) << test.what;
  }
}

TEST(Environment, TheCurrentEnvironmentByNameIsTheListByName) {
  const auto list = current_environment();
  const auto read = current_environment_by_name();
  EXPECT_EQ(read.variables, by_name(list).variables);
  if (const auto path = variable(list, "PATH")) EXPECT_EQ(read.variables.at("PATH"), *path);
}

}  // namespace
}  // namespace kelvane::platform
