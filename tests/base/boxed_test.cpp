// A value held out of line behaves as std::optional does, copies deeply, and is written and read
// as an optional field is.
#include "base/boxed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_parse.hpp"
#include "base/json_record.hpp"

namespace kelvane::base {
namespace {

using Text = std::optional<std::string>;

// Compares the box's observers with the same calls on an optional in the same state. The first
// check is an ASSERT because the branch below dereferences both sides; a mismatch leaves only this
// helper, and the caller goes on to its next step.
void expect_same(const Boxed<std::string>& boxed, const Text& optional, const std::string& step) {
  ASSERT_EQ(boxed.has_value(), optional.has_value()) << step;
  EXPECT_EQ(static_cast<bool>(boxed), static_cast<bool>(optional)) << step;
  EXPECT_EQ(boxed.value_or("none"), optional.value_or("none")) << step;
  EXPECT_TRUE(boxed == optional) << step;
  EXPECT_EQ(boxed == std::nullopt, optional == std::nullopt) << step;
  if (optional) {
    EXPECT_EQ(*boxed, *optional) << step;
    EXPECT_EQ(boxed->size(), optional->size()) << step;
    EXPECT_TRUE(boxed == *optional) << step;
  } else {
    // An empty box must throw the standard library's own exception type, so code that catches it
    // for an optional works for a box too.
    EXPECT_THROW((void)boxed.value(), std::bad_optional_access) << step;
  }
}

TEST(Boxed, FollowsOptionalThroughEveryChange) {
  struct Step {
    std::string name;
    std::function<void(Boxed<std::string>&)> boxed;
    std::function<void(Text&)> optional;
  };
  const Boxed<std::string> other_boxed{"other"};
  const Text other_optional{"other"};
  // The steps run in order on one box and one optional, so each starts from what the one before it
  // left. Reordering them changes what is tested: "nullopt again" needs an empty box, "emplace
  // over a value" a full one, and the last two change the value left by the self-assignment, from
  // self to self! and then self!?.
  const std::vector<Step> steps = {
      {"a value", [](auto& b) { b = "first"; }, [](auto& o) { o = "first"; }},
      {"a value over a value", [](auto& b) { b = std::string(100, 'x'); }, [](auto& o) { o = std::string(100, 'x'); }},
      {"nullopt", [](auto& b) { b = std::nullopt; }, [](auto& o) { o = std::nullopt; }},
      {"nullopt again", [](auto& b) { b = std::nullopt; }, [](auto& o) { o = std::nullopt; }},
      {"emplace", [](auto& b) { b.emplace(3, 'e'); }, [](auto& o) { o.emplace(3, 'e'); }},
      {"emplace over a value", [](auto& b) { b.emplace("again"); }, [](auto& o) { o.emplace("again"); }},
      {"reset", [](auto& b) { b.reset(); }, [](auto& o) { o.reset(); }},
      {"a copy", [&](auto& b) { b = other_boxed; }, [&](auto& o) { o = other_optional; }},
      {"an empty optional", [](auto& b) { b = Text{}; }, [](auto& o) { o = Text{}; }},
      {"a full optional", [](auto& b) { b = Text{"kept"}; }, [](auto& o) { o = Text{"kept"}; }},
      {"a moved box", [](auto& b) { b = Boxed<std::string>{"moved"}; }, [](auto& o) { o = Text{"moved"}; }},
      {"an empty box", [](auto& b) { b = Boxed<std::string>{}; }, [](auto& o) { o = Text{}; }},
      {"itself", [](auto& b) { b = "self"; auto& same = b; b = same; }, [](auto& o) { o = "self"; }},
      {"a change through ->", [](auto& b) { b->append("!"); }, [](auto& o) { o->append("!"); }},
      {"a change through *", [](auto& b) { *b += "?"; }, [](auto& o) { *o += "?"; }},
  };
  Boxed<std::string> boxed;
  Text optional;
  expect_same(boxed, optional, "a new box");
  for (const Step& step : steps) {
    step.boxed(boxed);
    step.optional(optional);
    expect_same(boxed, optional, step.name);
    // Builds another box from the optional after each step, so the conversion is tried with both
    // empty and full sources.
    expect_same(Boxed<std::string>(optional), optional, step.name + ", made from the optional");
    EXPECT_EQ(boxed.optional(), optional) << step.name;
  }
}

TEST(Boxed, CopiesHoldTheirOwnValue) {
  Boxed<std::vector<std::string>> first{std::vector<std::string>{"a", "b"}};
  Boxed<std::vector<std::string>> copy = first;
  // Grows only the copy, so the sizes become 2 and 3; boxes sharing storage would both show 3.
  copy->push_back("c");
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(copy->size(), 3u);
  EXPECT_FALSE(first == copy);

  Boxed<std::vector<std::string>> assigned;
  assigned = first;
  // Clearing the source after the assignment shows that assigned owns its two strings.
  first->clear();
  EXPECT_EQ(assigned->size(), 2u);

  Boxed<std::vector<std::string>> moved = std::move(copy);
  EXPECT_EQ(moved->size(), 3u);
  EXPECT_FALSE(copy.has_value());  // NOLINT(bugprone-use-after-move): a moved box is empty
}

// A record whose defaulted equality compares its box by value.
struct Counted {
  Boxed<std::string> note;
  int count = 0;
  // Relies on the comparison of Boxed itself. If that compared addresses, two records each built
  // with "x" would differ, since each box holds its own string.
  friend bool operator==(const Counted&, const Counted&) = default;
};

TEST(Boxed, EqualityComparesValues) {
  struct Case {
    Boxed<int> left;
    Boxed<int> right;
    bool equal;
  };
  const std::vector<Case> cases = {
      {{}, {}, true}, {{1}, {1}, true}, {{1}, {2}, false}, {{1}, {}, false}, {{}, {1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.left == c.right, c.equal);
    EXPECT_EQ(c.left != c.right, !c.equal);
  }
  EXPECT_EQ((Counted{"x", 1}), (Counted{"x", 1}));
  EXPECT_NE((Counted{"x", 1}), (Counted{{}, 1}));
  // Bounds the box at the size of one pointer although a vector is larger, so an empty field costs
  // no room for the vector itself.
  EXPECT_LE(sizeof(Boxed<std::vector<std::string>>), sizeof(void*));
}

// A record with the same field once as an optional and once boxed.
struct Plain {
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> tags;
};
struct Held {
  Boxed<std::string> note;
  Boxed<std::vector<std::string>> tags;
};

// Built once on the first call and shared afterwards. note is declared optional here but defaulted
// in held_record, under the same record name, so output and messages can be compared word for
// word.
const json::Record<Plain>& plain_record() {
  static const auto record = json::Record<Plain>("Note").optional("note", &Plain::note).defaulted("tags", &Plain::tags);
  return record;
}
const json::Record<Held>& held_record() {
  static const auto record = json::Record<Held>("Note").defaulted("note", &Held::note).defaulted("tags", &Held::tags);
  return record;
}

TEST(Boxed, WrittenAndReadAsAnOptionalField) {
  // The texts cover full fields, explicit nulls, an escaped NUL beside a two-byte character, and
  // absent fields.
  for (const std::string_view text :
       {R"({"note":"a","tags":["x","y"]})", R"({"note":null,"tags":null})", R"({"note":"é \u0000"})", R"({})"}) {
    SCOPED_TRACE(text);
    const auto value = json::reading::checked(text);
    ASSERT_TRUE(value);
    Plain plain;
    Held held;
    ASSERT_TRUE(plain_record().read(*value, plain));
    ASSERT_TRUE(held_record().read(*value, held));
    EXPECT_EQ(held.note, plain.note);
    EXPECT_EQ(held.tags, plain.tags);
    EXPECT_EQ(json::write(held_record().write(held)), json::write(plain_record().write(plain)));
    EXPECT_EQ(held_record().write_text(held), plain_record().write_text(plain));
  }
  // A number where a string belongs: both records must fail, and with the same message.
  const auto wrong = json::reading::checked(R"({"note":3})");
  ASSERT_TRUE(wrong);
  Plain plain;
  Held held;
  const auto plain_status = plain_record().read(*wrong, plain);
  const auto held_status = held_record().read(*wrong, held);
  ASSERT_FALSE(plain_status);
  ASSERT_FALSE(held_status);
  EXPECT_EQ(held_status.error().message, plain_status.error().message);
}

}  // namespace
}  // namespace kelvane::base
