#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/utf8.h"

namespace trevalo {
namespace {

using namespace std::string_literals;

TEST(JsonTest, ParsesAndDumpsCompactly) {
  struct Case {
    std::string text;
    std::string dumped;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\n\tfalse\r\n", "false"},
      {"0", "0"},
      {"-12", "-12"},
      {"1.50", "1.50"},
      {"-0.0", "-0.0"},
      {"1e3", "1e3"},
      {"2E-2", "2E-2"},
      {"\"\"", "\"\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [ 2 , { } ] ]", "[1,[2,{}]]"},
      {R"({ "b" : 1 , "a" : [true, null] })", R"({"b":1,"a":[true,null]})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"("q\"b\\s\/ \b\f\n\r\t")", R"("q\"b\\s/ \b\f\n\r\t")"},
      {R"("\u0041\u00e9\u0000")", "\"A\\u00e9\\u0000\""},
      {R"("\u0141\u20ac")", "\"\xc5\x81\xe2\x82\xac\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {"\"raw \xe9\xff bytes\"", "\"raw \\u00e9\\u00ff bytes\""},
      {"\"utf-8 \xc3\xa9\xe2\x82\xac kept\"", "\"utf-8 \xc3\xa9\xe2\x82\xac kept\""},
      {"\"tab\there\"", R"("tab\there")"},
      {"\"\x01\x1f\x7f\"", "\"\\u0001\\u001f\x7f\""},
  };
  for (const auto& c : cases) {
    auto json = Json::parse(c.text);
    ASSERT_TRUE(json) << c.text;
    EXPECT_EQ(json->dump(), c.dumped) << c.text;
  }
}

// Some cases fail only after a valid start: in "01" and "0x10" the number ends at the zero, and
// the characters left over cause the refusal.
TEST(JsonTest, RejectsWhatIsNotJson) {
  const char* cases[] = {
      "", " ", "nul", "True", "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "{a:1}", "[", "{", "\"abc",
      "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "01", "-", "+1", "1.", ".5", "1e", "1e+", "0x10", "[1]]",
      "1 2", "<html>", "NaN", "Infinity", "'a'",
  };
  for (const char* text : cases) EXPECT_FALSE(Json::parse(text)) << text;
}

// Reading only one member checks the rest as strictly as a whole reading:
// a fault anywhere, also deep inside a dropped member, refuses the text.
TEST(JsonTest, KeepingOneMemberRefusesWhatParseRefuses) {
  const char* refused[] = {
      "", "{", "{\"a\":1,}", "{\"a\":[1,]}", "{\"a\":{\"b\":01}}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12g4\"}",
      "{\"a\":1} x", "{\"a\":{\"b\":tru}}", "{\"a\":[\"unterminated]}", "{\"k\":1,\"a\":1e}",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(Json::parse(text)) << text;
    EXPECT_FALSE(Json::parseKeeping(text, "k")) << text;
  }
  std::string deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_FALSE(Json::parseKeeping(deep, "k"));

  struct Case {
    const char* text;
    const char* kept;  // the dump of what is kept
  } cases[] = {
      {R"({"a":{"x":[1,2.5,"s\u00e9"]},"k":{"n":[1,{"m":null}]},"b":true})", R"({"k":{"n":[1,{"m":null}]}})"},
      {R"({"k":1,"k":2})", R"({"k":1})"},
      {R"({"a":{"k":1}})", "{}"},
      {R"([{"k":1}])", R"([{"k":1}])"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    auto kept = Json::parseKeeping(c.text, "k");
    ASSERT_TRUE(kept) << c.text;
    EXPECT_EQ(kept->dump(), c.kept) << c.text;
  }
}

// The range cases sit at the edge of int64_t: its minimum is still an integer, while one above its
// maximum is held only in real.
TEST(JsonTest, NumbersRememberWhetherTheyWereIntegers) {
  struct Case {
    const char* text;
    bool isInteger;
    int64_t integer;
    double real;
  } cases[] = {
      {"42", true, 42, 42},
      {"-9223372036854775808", true, INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", false, 0, 9223372036854775808.0},
      {"42.0", false, 0, 42},
      {"4e2", false, 0, 400},
      {"-0", true, 0, 0},
      {"0.5", false, 0, 0.5},
  };
  for (const auto& c : cases) {
    auto json = Json::parse(c.text);
    ASSERT_TRUE(json) << c.text;
    EXPECT_EQ(json->kind, Json::Kind::Number);
    EXPECT_EQ(json->isInteger, c.isInteger) << c.text;
    // For the other rows the 0 in the integer column is a filler and is not compared.
    if (c.isInteger) {
      EXPECT_EQ(json->integer, c.integer) << c.text;
    }
    EXPECT_DOUBLE_EQ(json->real, c.real) << c.text;
    EXPECT_EQ(json->numberText, c.text);
  }
  // Beyond the range of double, real becomes infinite, yet the dump is unchanged because it uses
  // the stored text.
  auto huge = Json::parse("1e999");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(huge->real));
  EXPECT_EQ(huge->dump(), "1e999");
}

TEST(JsonTest, FindTakesTheFirstMember) {
  auto json = Json::parse(R"({"name":"first","x":{},"name":"second"})");
  ASSERT_TRUE(json);
  ASSERT_TRUE(json->isObject());
  ASSERT_EQ(json->object.size(), 3u);
  ASSERT_NE(json->find("name"), nullptr);
  EXPECT_EQ(json->find("name")->string, "first");
  EXPECT_EQ(json->find("missing"), nullptr);
  // A number has no members, so the search ends with nullptr.
  EXPECT_EQ(Json::fromInteger(1).find("name"), nullptr);
}

TEST(JsonTest, BuiltValuesDump) {
  Json doc = Json::fromObject({
      {"z", Json::fromInteger(-3)},
      {"a", Json::fromArray({Json::fromReal(0.1), Json::fromReal(5), Json::fromReal(1e300), Json::fromBool(false),
                             Json::null()})},
      {"s", Json::fromString("line\n\"q\"\xe9")},
      {"n", Json::fromReal(std::nan(""))},
  });
  EXPECT_EQ(doc.dump(), "{\"z\":-3,\"a\":[0.1,5.0,1e+300,false,null],\"s\":\"line\\n\\\"q\\\"\\u00e9\",\"n\":null}");
  // NaN was written as null and comes back as a Null value, so the two dumps are compared rather
  // than the two trees.
  auto back = Json::parse(doc.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("s")->string, "line\n\"q\"\xe9");
  // The 5 was written as 5.0, which keeps it from turning into an integer on the way back.
  EXPECT_FALSE(back->find("a")->array[1].isInteger);
  EXPECT_EQ(back->dump(), doc.dump());
}

TEST(JsonTest, EveryByteInAStringRoundTripsThroughUtf8Text) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string texts[] = {
      all,
      "\xc3\xa9 \xc3 \xa9 \xe2\x82 \xe2\x82\xac \xed\xa0\x80 \xf4\x90\x80\x80 \xf0\x9f\x98\x80 \xc0\xaf \xe9\xc3\xa9",
      "\xff\xfe" + all + "\xc3",
  };
  for (const std::string& text : texts) {
    const std::string dumped = Json::fromString(text).dump();
    EXPECT_TRUE(test_support::isUtf8(dumped)) << dumped;
    auto back = Json::parse(dumped);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->string, text);
  }
}

TEST(JsonTest, DeepNestingIsRefusedNotFollowed) {
  // 500 levels lie under the reader's limit of 512; the 600 further down lie over it.
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(Json::parse(ok));
  // Unclosed text would be refused in any case; what counts here is that the parse returns instead
  // of exhausting the stack.
  for (char open : {'[', '{'}) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open == '[' ? "[" : "{\"a\":";
    EXPECT_FALSE(Json::parse(deep));
  }
  // Properly closed, so depth is the only reason left to refuse it.
  std::string closed = std::string(600, '[') + std::string(600, ']');
  EXPECT_FALSE(Json::parse(closed));
}

TEST(JsonTest, LoneSurrogatesAreKept) {
  auto json = Json::parse(R"("\ud800x\udc00")");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->string, "\xed\xa0\x80x\xed\xb0\x80");
  // The second escape is no low surrogate, so the reader must go back and read it again as a plain
  // A.
  auto pair = Json::parse(R"("\ud800\u0041")");
  ASSERT_TRUE(pair);
  // The literal is split because A is a hex digit and would otherwise be taken into the \x80
  // escape.
  EXPECT_EQ(pair->string, "\xed\xa0\x80" "A");
}

}  // namespace
}  // namespace trevalo
