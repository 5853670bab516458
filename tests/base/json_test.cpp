#include "base/json.hpp"

#include <gtest/gtest.h>

namespace kelvane::json {
namespace {

struct Pair {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
};

Status read(const Value& value, Pair& out) {
  static const auto reader = StructReader<Pair>("Pair")
                                 .required("name", &Pair::name)
                                 .required("port", &Pair::port)
                                 .optional("note", &Pair::note);
  return reader.read(value, out);
}

TEST(JsonWrite, IsCompactAndReplacesInvalidUtf8) {
  Ordered value = Ordered::object();
  value["b"] = 1;
  value["a"] = std::string("x\xff\x01y\"\\\n");
  EXPECT_EQ(write(value), "{\"b\":1,\"a\":\"x\xEF\xBF\xBD\\u0001y\\\"\\\\\\n\"}");
}

TEST(JsonWrite, FloatsUseTheShortestSinglePrecisionText) {
  struct Case {
    std::optional<float> value;
    const char* text;
  };
  for (const Case& c : {Case{0.0f, "0.0"}, Case{12.0f, "12.0"}, Case{12.5f, "12.5"}, Case{0.1f, "0.1"},
                        Case{3.3333333f, "3.3333333"}, Case{std::nullopt, "null"},
                        Case{std::numeric_limits<float>::quiet_NaN(), "null"},
                        Case{std::numeric_limits<float>::infinity(), "null"}}) {
    EXPECT_EQ(write(f32(c.value)), c.text);
  }
}

TEST(JsonParse, ReportsWhereReadingStopped) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"name":"a","port":1,"name":"b"})", "duplicate field `name` at line 1 column 27"},
           Case{R"({"name":"a"})", "missing field `port` at line 1 column 12"},
           Case{"{\n  \"name\": 5}", "invalid type: integer `5`, expected a string at line 2 column 11"},
           Case{R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
           Case{R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
           Case{R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
           Case{R"({"name":"a","port":1e2})", "invalid type: floating point `1e2`, expected u16 at line 1 column 22"},
           Case{R"(["a"])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 5"},
           Case{R"(["a",1,null,4])", "trailing characters at line 1 column 14"},
           Case{R"("a")", "invalid type: string \"a\", expected struct Pair at line 1 column 3"},
       }) {
    auto result = read_text<Pair>(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(JsonParse, AcceptsObjectAndArrayFormsAndSkipsUnknownKeys) {
  auto object = read_text<Pair>(R"( { "zzz": {"deep": [1, 2]}, "port": 80, "name": "web", "note": null } )");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->name, "web");
  EXPECT_EQ(object->port, 80);
  EXPECT_FALSE(object->note);
  auto array = read_text<Pair>(R"(["web", 80, "hi"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->note, "hi");
}

TEST(JsonParse, MalformedTextNeverCrashes) {
  for (const char* text : {"", "{", "{\"a\":", "[1,]", "nul", "\"\xff\"", "{\"a\" 1}", "01", "[1] 2", "\"\\u12\""}) {
    auto result = parse(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
  }
}

TEST(JsonParse, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  auto result = parse(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("recursion limit exceeded"), std::string::npos);
  nlohmann::json parsed = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) parsed = nlohmann::json::array({parsed});
  EXPECT_FALSE(from_parsed(parsed).has_value());
}

TEST(JsonParsed, ErrorsCarryNoPosition) {
  auto result = read_parsed<Pair>(nlohmann::json{{"name", "a"}, {"port", "80"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid type: string \"80\", expected u16");
  auto longer = read_parsed<Pair>(nlohmann::json::array({"a", 1, nullptr, 4}));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error(), "invalid length 4, expected fewer elements in array");
}

}  // namespace
}  // namespace kelvane::json
