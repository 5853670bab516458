/*
 * Exercises the JSON layer from both ends: field lists that write records and read them back, and
 * the parser with its error messages. Pair, Everything and Colour give the readers something to
 * fill, through read_text for text and read_parsed for a tree that is already built. The later
 * tests compare paired implementations, where the tree writer sets the expected answer for the
 * text writer and the checked reading for the quick one. Messages are mostly compared in full, so
 * a change of wording in the readers shows up here.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include "base/json_parse.hpp"
#include "base/json_record.hpp"
#include "base/json_text.hpp"

namespace kelvane::json {
namespace {

struct Pair {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
};

// The order of the calls is the order of the fields in written objects and in the array form. The
// record is built once, on the first call.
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
  // Differs from the 9 given to defaulted: a default object writes 7, while a field absent from
  // the input reads as 9, so the two defaults cannot be confused.
  std::uint16_t later = 7;
};

// Works in the writing direction only. Reading does not undo it, so hi goes out as hi! and comes
// back as hi!.
Ordered shout(const std::vector<std::string>& words) {
  Ordered out = Ordered::array();
  for (const auto& word : words) out.push_back(word + "!");
  return out;
}

const Record<Everything>& everything_record() {
  using E = Everything;
  // deny_unknown turns an extra key into an error, while the list for Pair skips it.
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
  // names comes out as a, b although b was given first, because std::map sorts its keys, and 0.1f
  // is written as 0.1 rather than with the digits of its double value.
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
  // Eight of the nine elements are given, so later takes its default of 9.
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->later, 9);
}

TEST(JsonRecord, WritesGivenFieldTextsInPlace) {
  const Pair pair{"web", 80, "x"};
  EXPECT_EQ(pair_record().write_text(pair), write(to_json(pair)));
  // The given text replaces the field's value as it stands: port becomes [1] although its type is
  // a number, and the other fields are written as usual.
  EXPECT_EQ(pair_record().write_text(pair, {{"port", "[1]"}}), R"({"name":"web","port":[1],"note":"x"})");
}

TEST(JsonRecord, ContainerAndIntegerMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The opening that each case completes. It leaves out ratio and both, which are optional, so a
  // case fails only for what its own text contains.
  const char* head = R"({"text":"t","flag":true,"pairs":[],)";
  // The first two codes lie one step outside the 32-bit range, which ends at 2147483647 and
  // -2147483648.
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
  // Inside a map a repeated name is data, whereas a repeated field of a record is an error, as the
  // position test below shows.
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->names.at("a"), "2");
}

TEST(JsonWrite, IsCompactAndReplacesInvalidUtf8) {
  Ordered value = Ordered::object();
  value["b"] = 1;
  // The byte ff cannot occur in UTF-8 and becomes U+FFFD, the three bytes ef bf bd. The control
  // character is escaped, and b stays before a because the ordered object keeps insertion order.
  value["a"] = std::string("x\xff\x01y\"\\\n");
  EXPECT_EQ(write(value), "{\"b\":1,\"a\":\"x\xEF\xBF\xBD\\u0001y\\\"\\\\\\n\"}");
}

TEST(JsonWrite, FloatsUseTheShortestSinglePrecisionText) {
  struct Case {
    std::optional<float> value;
    const char* text;
  };
  // Whole numbers keep a .0 so that they still read as floating point. JSON has no way to write
  // NaN or infinity, so they become null like an absent value.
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
// Supplies the type name and the accepted texts for reading a Colour. The argument only selects
// the overload; its value is unused.
Variants<Colour> variants(Colour) { return {"Colour", kColourTexts}; }

// Every value a reader's description quotes is cut at 100 characters, whatever its size; a
// character of several bytes is never split.
TEST(JsonParse, QuotedValuesInDescriptionsAreCut) {
  const std::string long_a(5 * 1024 * 1024, 'a');
  const std::string a100(100, 'a');
  std::string euros;
  for (int i = 0; i < 150; ++i) euros += "\u20ac";
  // The euro sign takes three bytes in UTF-8, so 100 characters are 300 of the 450 bytes built
  // above. A cut at 100 bytes would fall inside the 34th sign.
  const std::string euro100 = euros.substr(0, 300);
  struct Case {
    std::string text;
    std::string error;
  };
  // The first case has a valid name of 5 MiB and fails for its missing port, so no value is
  // quoted. A value of exactly 100 characters gets no ellipsis. For the number, "1." and 98 fives
  // make up the 100 characters; for the unclosed string, the opening quote and 99 letters do.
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
    // Drops the position, which varies with the length of the input. rfind takes the last match,
    // as the position stands at the end of the message.
    EXPECT_EQ(result.error().substr(0, result.error().rfind(" at line")), c.error) << c.text.substr(0, 60);
  }
  // Keys and variant names are values too.
  auto unknown = read_text<Everything>("{\"" + long_a + "\":1}");
  EXPECT_TRUE(unknown.error().starts_with("unknown field `" + a100 + "\u2026`, expected one of `text`, "))
      << unknown.error().substr(0, 200);
  // The key has over five million characters, so this bound holds only if the message carries the
  // excerpt.
  EXPECT_LT(unknown.error().size(), 400u);
  auto variant = read_text<Colour>("\"" + long_a + "\"");
  // The column is that of the closing quote: the letters plus two quotes, 5242880 + 2 = 5242882.
  EXPECT_EQ(variant.error(), "unknown variant `" + a100 + "\u2026`, expected `red` at line 1 column " +
                                 std::to_string(long_a.size() + 2));
  EXPECT_EQ(excerpt(""), "");
  EXPECT_EQ(excerpt(a100), a100);
}

TEST(JsonParse, AcceptsObjectAndArrayFormsAndSkipsUnknownKeys) {
  // The fields come in another order than the list has them, and the unknown key holds a nested
  // object that must be skipped whole.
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
  // A parser that recursed for each bracket without a limit could exhaust the stack on this input;
  // an error is expected instead.
  std::string deep(100000, '[');
  auto result = parse(deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("recursion limit exceeded"), std::string::npos);
  // A tree built elsewhere needs a depth limit too, since no text parser has counted its levels;
  // here 200 arrays are wrapped round an empty one.
  nlohmann::json parsed = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) parsed = nlohmann::json::array({parsed});
  EXPECT_FALSE(from_parsed(parsed).has_value());
}

TEST(JsonParsed, ErrorsCarryNoPosition) {
  auto result = read_parsed<Pair>(nlohmann::json{{"name", "a"}, {"port", "80"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid type: string \"80\", expected u16");
  // The same four elements given as text are reported as trailing characters in the position test;
  // with a finished tree the length is known and is named instead.
  auto longer = read_parsed<Pair>(nlohmann::json::array({"a", 1, nullptr, 4}));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error(), "invalid length 4, expected fewer elements in array");
}


// ---- The text writer beside the tree writer, and the quick reading beside the checked one ----

// Texts that a writer or a lexer treats specially: escapes, every control character, characters
// of two to four bytes, and ill-formed UTF-8 of each kind (a lone continuation, a character cut
// short in the middle and at the end, overlong forms, surrogates, above U+10FFFF, bytes that start
// nothing).
std::vector<std::string> awkward_texts() {
  std::vector<std::string> texts = {
      "", "plain", "quote \" and \\ backslash", "slash / and DEL \x7f", "tab\tnew\nline\rcr\bbs\fff",
      "é ü ß", "€ ✓ 中文", "😀 𝄞", "\xff", "a\x80z", "\xc3", "\xc3(", "\xe2\x82", "\xe2\x82x", "\xf0\x9f\x98",
      "\xc0\x80", "\xe0\x80\xaf", "\xed\xa0\x80", "\xed\x9f\xbf", "\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xf5\x80",
      "\xfe\xff", "ok\xe2\x82\xacok\xe2", std::string("nul\0byte", 8)};
  std::string controls;
  // Collects the 32 characters from 0 to 31, NUL included, into one text.
  for (char c = 0; c < 0x20; ++c) controls += c;
  texts.push_back(controls);
  return texts;
}

TEST(JsonText, WritesWhatTheTreeWriterWrites) {
  for (const auto& text : awkward_texts()) {
    std::string written;
    text::string(written, text);
    EXPECT_EQ(written, write(Ordered(text))) << testing::PrintToString(text);
  }
  // Random bytes, weighted towards the ones that matter, against the tree writer.
  std::uint32_t seed = 12345;
  // The fixed seed makes every run draw the same bytes, so a failure can be repeated. The unsigned
  // arithmetic wraps at 32 bits, which the generator relies on.
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  // The length of 20 takes in the 19 characters written here and the literal's closing NUL, so NUL
  // is drawn as well.
  const std::string alphabet = std::string("a\"\\\x01\x1f\x7f\x80\xbf\xc2\xdf\xe0\xa0\xed\x9f\xf0\x90\xf4\x8f\xff", 20);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(next() % 12, ' ');
    // About one byte in three is arbitrary, taken from the top eight bits because the low bits of
    // such a generator repeat quickly; the others come from the alphabet.
    for (auto& byte : bytes) byte = next() % 3 == 0 ? static_cast<char>(next() >> 24) : alphabet[next() % alphabet.size()];
    std::string written;
    text::string(written, bytes);
    ASSERT_EQ(written, write(Ordered(bytes))) << testing::PrintToString(bytes);
  }

  struct Numbers {
    std::uint64_t big = 0;
    std::int64_t small = 0;
    // An 8-bit value must come out as a number such as 255, not as a character.
    std::uint8_t byte = 0;
    double wide = 0;
    std::vector<float> ratios;
  };
  static const auto numbers = Writer<Numbers>()
                                  .field("big", &Numbers::big)
                                  .field("small", &Numbers::small)
                                  .field("byte", &Numbers::byte)
                                  .field("wide", &Numbers::wide)
                                  .field("ratios", &Numbers::ratios);
  for (const Numbers& value :
       {Numbers{}, Numbers{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 255,
                           -0.0, {0.1f, -3.5f, 1e-7f, 3.4e38f, 16777216.0f, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min()}},
        Numbers{1, -1, 1, 1e300, {}}, Numbers{0, 0, 0, 1.0 / 3, {100.0f}}}) {
    std::string text;
    numbers.append(text, value);
    EXPECT_EQ(text, write(numbers.write(value)));
  }

  // A record of every kind of field, full and empty, with awkward texts in its keys and values.
  for (const auto& awkward : awkward_texts()) {
    // When awkward is the empty text, the two entries of names share a key and the map keeps one
    // of them.
    const Everything full{.text = awkward,
                          .flag = true,
                          .code = std::numeric_limits<std::int32_t>::min(),
                          .ratio = 2.5f,
                          .pairs = {{awkward, 1, awkward}, {"", 0, std::nullopt}},
                          .names = {{awkward, awkward}, {"", ""}},
                          .both = std::pair<std::uint64_t, std::uint64_t>{0, 1},
                          .shouted = {awkward, ""},
                          .later = 65535};
    for (const Everything& value : {full, Everything{}}) {
      std::string text;
      everything_record().append(text, value);
      EXPECT_EQ(text, write(everything_record().write(value))) << testing::PrintToString(awkward);
      EXPECT_EQ(everything_record().write_text(value), text);
    }
  }
}

// Documents the quick reading must take, with the value and every position the checked reading
// gives: numbers of each kind and at each kind of end, escapes, surrogate pairs, nesting,
// repeated keys, and whitespace with newlines between tokens.
const std::vector<std::string>& well_formed_documents() {
  // The long integers straddle the 64-bit limits: -9223372036854775808 is the smallest signed
  // value and 18446744073709551615 the largest unsigned one, each followed by its neighbour
  // outside the range. 128 nested arrays are the deepest here; the next test leaves 129 to the
  // checked reading.
  static const std::vector<std::string> documents = {
      "0", "-0", "5", " 12 ", "\n7\n", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "1.50", "-0.0", "1e2", "1E+2", "2.5e-3", "123456789012345678901234567890", "true",
      "false", "null", "\"\"", "[]", "{}", "[[]]", "[1,2\n,3]", "[1\n]", "[1\r\n]", "{\"a\":1\n}",
      R"({"a" : [ 1 , -2 , 3.5 , "x" , null , true , false , { } , [ ] ] })",
      R"({"name":"a","port":1,"name":"b"})",
      R"({"esc":"\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u20AC \ud83d\ude00 \uD834\uDD1E"})",
      "{\n  \"name\": 5,\n\t\"list\": [\n    1,\n    \"é€😀\"\n  ]\n}\n",
      std::string(128, '[') + std::string(128, ']'),
      R"([{"id":"x","env":[{"name":"PATH","value":"/usr/bin"},{"name":"SECRET","value":null}],"n":3000}])",
  };
  return documents;
}

TEST(JsonParse, QuickReadingGivesTheCheckedReadingsValues) {
  for (const auto& document : well_formed_documents()) {
    const auto checked = reading::checked(document);
    ASSERT_TRUE(checked.has_value()) << document << ": " << checked.error();
    const auto quick = reading::quick(document);
    // A refusal has to fail here, because it would go unnoticed through parse, which still answers
    // with the checked reading's result.
    ASSERT_TRUE(quick.has_value()) << document;
    EXPECT_EQ(*quick, *checked) << document;
  }
  // Left to the checked reading, which reads them all the same.
  for (const std::string& document :
       std::vector<std::string>{"\xEF\xBB\xBF[1]", "1e-400", std::string(129, '[') + std::string(129, ']')}) {
    // A byte order mark, a number too small for a double and a depth of 129 are refused by the
    // quick reading; parse must then accept or refuse as the checked one does.
    EXPECT_FALSE(reading::quick(document).has_value()) << document.substr(0, 10);
    EXPECT_EQ(parse(document).has_value(), reading::checked(document).has_value());
  }
}

// Every document above cut short at each byte and with each byte replaced by a character that
// matters to a lexer: `parse` answers exactly as the checked reading does, value or message.
TEST(JsonParse, AnyTextReadsAsTheCheckedReadingReadsIt) {
  // The length of 23 takes in the literal's closing NUL after its 22 characters.
  const std::string replacements = std::string("\"\\{}[],:0-.eE+ \n\x01\x80\xc3\xed\xffu", 23);
  std::size_t quick_taken = 0;
  std::size_t texts = 0;
  // Reads one text three ways. quick may refuse a text, but what it takes the checked reading must
  // take too, with an equal value; parse must agree with the checked reading in either case, down
  // to the message.
  const auto compare = [&](const std::string& text) {
    ++texts;
    const auto checked = reading::checked(text);
    const auto quick = reading::quick(text);
    if (quick) {
      ++quick_taken;
      ASSERT_TRUE(checked.has_value()) << testing::PrintToString(text);
      ASSERT_EQ(*quick, *checked) << testing::PrintToString(text);
    }
    const auto parsed = parse(text);
    ASSERT_EQ(parsed.has_value(), checked.has_value()) << testing::PrintToString(text);
    if (!parsed) {
      ASSERT_EQ(parsed.error(), checked.error()) << testing::PrintToString(text);
    }
  };
  for (const auto& document : well_formed_documents()) {
    // Each byte of a document gives 24 texts, one cut and 23 replacements, so 100 bytes already
    // make 2400; longer documents would add many more.
    if (document.size() > 100) continue;
    for (std::size_t at = 0; at < document.size(); ++at) {
      // At 0 this is the empty text, and the last cut lacks only the final byte.
      compare(document.substr(0, at));
      for (const char byte : replacements) {
        std::string changed = document;
        changed[at] = byte;
        compare(changed);
      }
    }
  }
  EXPECT_GT(quick_taken, texts / 20);  // the quick reading is not simply refusing everything
}

}  // namespace
}  // namespace kelvane::json
