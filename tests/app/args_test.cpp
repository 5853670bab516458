#include "app/args.hpp"

#include <gtest/gtest.h>

#include "records/process_identity_json.hpp"

namespace kelvane::app {
namespace {

Args of(const nlohmann::json& object) { return Args("probe", json::from_parsed(object).value()); }
Args of_text(std::string_view text) { return Args("probe", json::parse(text).value()); }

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
    const Args args = of(c.object);
    EXPECT_EQ(outcome(args.read<std::string, std::uint32_t>("name", "pid")), c.expected) << c.object.dump();
  }

  const nlohmann::json object = {{"name", "x"}, {"pid", 7}};
  const auto [name, pid] = of(object).read<std::string, std::uint32_t>("name", "pid").value();
  EXPECT_EQ(name, "x");
  EXPECT_EQ(pid, 7u);
}

TEST(Args, AnOptionalKeyIsNotGivenWhenAbsentOrNullAndStillCheckedWhenPresent) {
  using Read = std::tuple<std::optional<std::uint64_t>, std::optional<records::ProcessIdentity>>;
  const auto read = [](const nlohmann::json& object) {
    return of(object).read<std::optional<std::uint64_t>, std::optional<records::ProcessIdentity>>(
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

// Read from the message's text, a repeated key is seen: at the arguments' level it refuses the key
// when it is read, inside an argument record the record's reader refuses it.
TEST(Args, AKeyGivenTwiceIsRefusedAtBothLevels) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"name":"x","pid":7})", "<ok>"},
      {R"({"name":"x","pid":7,"pid":7})", "invalid args `pid` for command `probe`: duplicate field `pid`"},
      {R"({"pid":1,"name":"x","pid":2})", "invalid args `pid` for command `probe`: duplicate field `pid`"},
      // Asked first, `name` is refused before the repeated `pid` is looked at.
      {R"({"pid":1,"pid":2,"name":"x","name":"y"})", "invalid args `name` for command `probe`: duplicate field `name`"},
      // A key that is not read may repeat, as unknown keys are skipped.
      {R"({"name":"x","pid":7,"other":1,"other":2})", "<ok>"},
      {R"({"name":"x","pid":7,"root":{"pid":5,"startedAt":9,"pid":6}})",
       "invalid args `root` for command `probe`: duplicate field `pid`"},
  };
  for (const auto& c : cases) {
    const auto read = of_text(c.text).read<std::string, std::uint32_t, std::optional<records::ProcessIdentity>>(
        "name", "pid", "root");
    EXPECT_EQ(outcome(read), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kelvane::app
