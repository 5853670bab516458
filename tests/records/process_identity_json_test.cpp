/*
 * Checks how process identities and metadata access records are read from object and array forms,
 * written back, and refused with a fixed message. Identities are read from parsed JSON values, so
 * their errors are compared whole, while metadata access goes through text, where the refusal is
 * compared by its beginning.
 */
#include "records/process_identity_json.hpp"

#include <gtest/gtest.h>

namespace kelvane::records {
namespace {

TEST(ProcessIdentityJson, ObjectAndArrayFormsAgree) {
  // Braced pairs that begin with a string become an object in nlohmann::json; the next line calls
  // array explicitly to get the positional form.
  auto object = records::read_identity(nlohmann::json{{"pid", 812}, {"startedAt", 1700000000}});
  auto array = records::read_identity(nlohmann::json::array({812, 1700000000}));
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(json::write(records::to_json(*object)), R"({"pid":812,"startedAt":1700000000})");

  struct Case {
    nlohmann::json value;
    const char* error;
  };
  // 4294967296 is 2^32, one above the largest u32, and -1 must be refused rather than wrapped. An
  // array that is too short and one that is too long get different messages.
  for (const Case& c : {
           Case{{{"startedAt", 1}}, "missing field `pid`"},
           Case{nlohmann::json::array({812}), "invalid length 1, expected struct ProcessIdentity with 2 elements"},
           Case{nlohmann::json::array({1, 2, 3}), "invalid length 3, expected fewer elements in array"},
           Case{{{"pid", 4294967296}, {"startedAt", 1}}, "invalid value: integer `4294967296`, expected u32"},
           Case{{{"pid", -1}, {"startedAt", 1}}, "invalid value: integer `-1`, expected u32"},
           Case{{{"pid", "1"}, {"startedAt", 1}}, "invalid type: string \"1\", expected u32"},
           Case{"x", "invalid type: string \"x\", expected struct ProcessIdentity"},
       }) {
    auto identity = records::read_identity(c.value);
    ASSERT_FALSE(identity.has_value()) << c.value.dump();
    EXPECT_EQ(identity.error(), c.error);
  }
}

TEST(MetadataAccessJson, RoundTripsEveryState) {
  struct Case {
    MetadataAccess access;
    const char* text;
  };
  for (const Case& c : {
           // Each case uses three different states, so a state written under the wrong key would
           // show.
           Case{{AccessState::Available, AccessState::PermissionDenied, AccessState::ProtectedResource},
                R"({"cwd":"available","executable":"permissionDenied","command":"protectedResource"})"},
           Case{{AccessState::Unsupported, AccessState::Unknown, AccessState::Available},
                R"({"cwd":"unsupported","executable":"unknown","command":"available"})"},
       }) {
    EXPECT_EQ(json::write(to_json(c.access)), c.text);
    auto back = json::read_text<MetadataAccess>(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.access);
  }
  // A state may also come as a unit object, and the record as an array.
  auto loose = json::read_text<MetadataAccess>(R"([{"unknown":null},"available",{"unsupported":null}])");
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ(*loose, (MetadataAccess{AccessState::Unknown, AccessState::Available, AccessState::Unsupported}));
  // The object form of a state accepts null as its content, so the 1 here turns the object into a
  // type error.
  auto wrong = json::read_text<MetadataAccess>(R"({"cwd":{"unknown":1},"executable":"available","command":"available"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind("invalid type: map, expected enum AccessState", 0), 0u) << wrong.error();
}

}  // namespace
}  // namespace kelvane::records
