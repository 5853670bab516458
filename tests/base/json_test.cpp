#include "base/json.hpp"

#include <gtest/gtest.h>

#include "base/json_record.hpp"

namespace kelvane::json {
namespace {

struct Pair {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
};

const Record<Pair>& pair_record() {
  static const auto record = Record<Pair>("Pair")
                                 .required("name", &Pair::name)
                                 .required("port", &Pair::port)
                                 .optional("note", &Pair::note);
  return record;
}

Status read(const Value& value, Pair& out) { return pair_record().read(value, out); }
Ordered to_json(const Pair& pair) { return pair_record().write(pair); }

// One of each kind of value a field list writes, read back from what it wrote.
struct Everything {
  std::string text;
  bool flag = false;
  std::int32_t code = 0;
  std::optional<float> ratio;
  std::vector<Pair> pairs;
  std::map<std::string, std::string> names;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> both;
  std::vector<std::string> shouted;
  std::uint16_t later = 7;
};

Ordered shout(const std::vector<std::string>& words) {
  Ordered out = Ordered::array();
  for (const auto& word : words) out.push_back(word + "!");
  return out;
}

const Record<Everything>& everything_record() {
  using E = Everything;
  static const auto record = Record<E>("Everything")
                                 .required("text", &E::text)
                                 .required("flag", &E::flag)
                                 .required("code", &E::code)
                                 .optional("ratio", &E::ratio)
                                 .required("pairs", &E::pairs)
                                 .required("names", &E::names)
                                 .optional("both", &E::both)
                                 .required("shouted", &E::shouted, shout)
                                 .defaulted("later", &E::later, 9)
                                 .deny_unknown();
  return record;
}

Status read(const Value& value, Everything& out) { return everything_record().read(value, out); }

TEST(JsonRecord, WritesItsFieldsInTheOrderItReadsThem) {
  Everything value{.text = "t",
                   .flag = true,
                   .code = -3,
                   .ratio = 0.1f,
                   .pairs = {{"web", 80, std::nullopt}},
                   .names = {{"b", "2"}, {"a", "1"}},
                   .both = std::pair<std::uint64_t, std::uint64_t>{5, 6},
                   .shouted = {"hi"},
                   .later = 7};
  const std::string text = write(everything_record().write(value));
  EXPECT_EQ(text,
            R"({"text":"t","flag":true,"code":-3,"ratio":0.1,"pairs":[{"name":"web","port":80,"note":null}],)"
            R"("names":{"a":"1","b":"2"},"both":[5,6],"shouted":["hi!"],"later":7})");
  auto back = read_text<Everything>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->names, value.names);
  EXPECT_EQ(back->both, value.both);
  EXPECT_EQ(back->shouted, std::vector<std::string>{"hi!"});  // its own writer, the plain reader
  EXPECT_EQ(back->ratio, 0.1f);

  const std::string absent = write(everything_record().write(Everything{}));
  EXPECT_EQ(absent, R"({"text":"","flag":false,"code":0,"ratio":null,"pairs":[],"names":{},"both":null,)"
                    R"("shouted":[],"later":7})");
  // The array form follows the same order; a defaulted field may be left off its end.
  auto short_array = read_text<Everything>(R"(["t",false,1,null,[],{},null,[]])");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->later, 9);
}

TEST(JsonRecord, WritesGivenFieldTextsInPlace) {
  const Pair pair{"web", 80, "x"};
  EXPECT_EQ(pair_record().write_text(pair), write(to_json(pair)));
  EXPECT_EQ(pair_record().write_text(pair, {{"port", "[1]"}}), R"({"name":"web","port":[1],"note":"x"})");
}

TEST(JsonRecord, ContainerAndIntegerMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  const char* head = R"({"text":"t","flag":true,"pairs":[],)";
  for (const Case& c : {
           Case{R"("code":2147483648,"names":{},"shouted":[]})", "invalid value: integer `2147483648`, expected i32"},
           Case{R"("code":-2147483649,"names":{},"shouted":[]})", "invalid value: integer `-2147483649`, expected i32"},
           Case{R"("code":1.0,"names":{},"shouted":[]})", "invalid type: floating point `1.0`, expected i32"},
           Case{R"("code":1,"names":[],"shouted":[]})", "invalid type: sequence, expected a map"},
           Case{R"("code":1,"names":{"a":1},"shouted":[]})", "invalid type: integer `1`, expected a string"},
           Case{R"("code":1,"names":{},"shouted":[],"both":[1]})", "invalid length 1, expected a tuple of size 2"},
           Case{R"("code":1,"names":{},"shouted":[],"both":{"a":1}})", "invalid type: map, expected a tuple of size 2"},
           Case{R"("code":1,"names":{},"shouted":[],"extra":1})",
                "unknown field `extra`, expected one of `text`, `flag`, `code`, `ratio`, `pairs`, `names`, `both`, "
                "`shouted`, `later`"},
       }) {
    auto result = read_parsed<Everything>(nlohmann::json::parse(std::string(head) + c.text));
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
  // A name given twice in a map keeps its later value.
  auto twice = read_text<Everything>(std::string(head) + R"("code":1,"names":{"a":"1","a":"2"},"shouted":[]})");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->names.at("a"), "2");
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

enum class Colour : std::uint8_t { Red };
constexpr auto kColourTexts = std::to_array<std::pair<std::string_view, Colour>>({{"red", Colour::Red}});
Variants<Colour> variants(Colour) { return {"Colour", kColourTexts}; }

// Every value a reader's description quotes is cut at 100 characters, whatever its size; a
// character of several bytes is never split.
TEST(JsonParse, QuotedValuesInDescriptionsAreCut) {
  const std::string long_a(5 * 1024 * 1024, 'a');
  const std::string a100(100, 'a');
  std::string euros;
  for (int i = 0; i < 150; ++i) euros += "\u20ac";
  const std::string euro100 = euros.substr(0, 300);
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"name":")" + long_a + "\"}", "missing field `port`"},
      {R"({"name":")" + long_a.substr(0, 100) + R"(","port":"x"})", R"(invalid type: string "x", expected u16)"},
      {R"({"name":"a","port":")" + long_a + "\"}", "invalid type: string \"" + a100 + "\u2026\", expected u16"},
      {R"({"name":"a","port":")" + a100 + "\"}", "invalid type: string \"" + a100 + "\", expected u16"},
      {R"({"name":"a","port":")" + euros + "\"}", "invalid type: string \"" + euro100 + "\u2026\", expected u16"},
      {R"({"name":"a","port":1.)" + std::string(300, '5') + "}",
       "invalid type: floating point `1." + std::string(98, '5') + "\u2026`, expected u16"},
      {R"({"name":")" + long_a, "invalid string: missing closing quote; last read: '\"" + std::string(99, 'a') + "\u2026'"},
  };
  for (const auto& c : cases) {
    auto result = read_text<Pair>(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().substr(0, result.error().rfind(" at line")), c.error) << c.text.substr(0, 60);
  }
  // Keys and variant names are values too.
  auto unknown = read_text<Everything>("{\"" + long_a + "\":1}");
  EXPECT_TRUE(unknown.error().starts_with("unknown field `" + a100 + "\u2026`, expected one of `text`, "))
      << unknown.error().substr(0, 200);
  EXPECT_LT(unknown.error().size(), 400u);
  auto variant = read_text<Colour>("\"" + long_a + "\"");
  EXPECT_EQ(variant.error(), "unknown variant `" + a100 + "\u2026`, expected `red` at line 1 column " +
                                 std::to_string(long_a.size() + 2));
  EXPECT_EQ(excerpt(""), "");
  EXPECT_EQ(excerpt(a100), a100);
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
