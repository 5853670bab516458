#include "app/args.hpp"

#include <gtest/gtest.h>

#include "records/process_identity_json.hpp"

namespace kelvane::app {
namespace {

// The rejection of a read, or "<ok>".
template <class T>
std::string outcome(const std::expected<T, std::string>& read) {
  return read ? std::string("<ok>") : read.error();
}

TEST(Args, SeveralKeysAreReadInTheOrderAskedAndTheFirstBadOneRejects) {
  struct Case {
    nlohmann::json object;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"pid", 7}, {"name", "x"}}, "<ok>"},
      {{{"name", "x"}, {"pid", 7}, {"other", true}}, "<ok>"},
      // Both keys are bad: the one asked for first is the rejection, whatever the object's order.
      {{{"pid", "7"}}, "invalid args `name` for command `probe`: command probe missing required key name"},
      {{{"pid", "7"}, {"name", 5}}, "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
      {{{"name", "x"}, {"pid", -1}}, "invalid args `pid` for command `probe`: invalid value: integer `-1`, expected u32"},
      {{{"name", nullptr}, {"pid", 7}}, "invalid args `name` for command `probe`: invalid type: null, expected a string"},
      {{{"name", "x"}}, "invalid args `pid` for command `probe`: command probe missing required key pid"},
      // A value that is not an object has no keys.
      {nlohmann::json::array({"x", 7}), "invalid args `name` for command `probe`: command probe missing required key name"},
  };
  for (const auto& c : cases) {
    const Args args("probe", c.object);
    EXPECT_EQ(outcome(args.read<std::string, std::uint32_t>("name", "pid")), c.expected) << c.object.dump();
  }

  const nlohmann::json object = {{"name", "x"}, {"pid", 7}};
  const auto [name, pid] = Args("probe", object).read<std::string, std::uint32_t>("name", "pid").value();
  EXPECT_EQ(name, "x");
  EXPECT_EQ(pid, 7u);
}

TEST(Args, AnOptionalKeyIsNotGivenWhenAbsentOrNullAndStillCheckedWhenPresent) {
  using Read = std::tuple<std::optional<std::uint64_t>, std::optional<records::ProcessIdentity>>;
  const auto read = [](const nlohmann::json& object) {
    return Args("probe", object).read<std::optional<std::uint64_t>, std::optional<records::ProcessIdentity>>(
        "startedAt", "root");
  };
  EXPECT_EQ(read(nlohmann::json::object()).value(), Read(std::nullopt, std::nullopt));
  EXPECT_EQ(read({{"startedAt", nullptr}, {"root", nullptr}}).value(), Read(std::nullopt, std::nullopt));
  EXPECT_EQ(read({{"startedAt", 9}, {"root", {{"pid", 5}, {"startedAt", 9}}}}).value(),
            Read(9u, records::ProcessIdentity{5, 9}));
  EXPECT_EQ(outcome(read({{"startedAt", -5}, {"root", {{"pid", 5}}}})),
            "invalid args `startedAt` for command `probe`: invalid value: integer `-5`, expected u64");
  EXPECT_EQ(outcome(read({{"root", {{"pid", 5}}}})), "invalid args `root` for command `probe`: missing field `startedAt`");
}

}  // namespace
}  // namespace kelvane::app
