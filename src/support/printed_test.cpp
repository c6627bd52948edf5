/*
 * Pins the printed form from both sides: literal expected texts for the writers, and tables of
 * accepted and refused texts for the readers. Text, maps and lists also go through show or
 * showText and back through tryRead, so writer and reader have to change together. One group
 * compares the size worked out in advance with the length really written. In the reading tables
 * nullopt stands for a refused text, and the tests share no state.
 */
#include "support/printed.h"

#include <gtest/gtest.h>

#include "qeth/util_types.h"

namespace trevalo {
namespace {

using namespace std::chrono;

// The \& cases matter most: it separates an escape from a character that would otherwise be read
// as part of it. Byte 200 before "5" needs it, or the reader would see \2005; \SO before "H" needs
// it, or it would read as \SOH, byte 1. \SO before "I" or "1" is unambiguous and gets none. The
// split literals do the same job for C++, where "\xc85" would be one hex escape.
TEST(PrintedTest, ShowText) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", R"("")"},
      {"plain 'text' ~", R"("plain 'text' ~")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a", R"("\a")"},
      {"\t", R"("\t")"},
      {"\b\t\n\v\f\r", R"("\b\t\n\v\f\r")"},
      {std::string("\0", 1), R"("\NUL")"},
      {"\x01\x06\x1b\x1f", R"("\SOH\ACK\ESC\US")"},
      {"\x7f", R"("\DEL")"},
      {"\xc8"
       "5",
       R"("\200\&5")"},
      {"\xe9"
       "1",
       R"("\233\&1")"},
      {"\xe9x", R"("\233x")"},
      {"\xff\xfe", R"("\255\254")"},
      {"\x0eH", R"("\SO\&H")"},
      {"\x0eI", R"("\SOI")"},
      {"\x0e"
       "1",
       R"("\SO1")"},
      {"\x01H", R"("\SOHH")"},
      {"\x7f"
       "1",
       R"("\DEL1")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(showText(c.text), c.shown);
    EXPECT_EQ(tryRead<std::string>(c.shown), c.text) << c.shown;
  }
}

TEST(PrintedTest, AllBytesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Byte 255 comes last and is written \255, so the "1" after it reads back only if the writer
  // puts \& between them.
  all += "1H";
  EXPECT_EQ(tryRead<std::string>(showText(all)), all);
}

// The printed form is sized before it is written: a size that disagrees
// with the text would cost a second allocation of a big text.
template <class T>
void expectSizedExactly(const T& value) {
  // The false matches what show passes for an outermost value; true would count parentheses that
  // show does not write.
  EXPECT_EQ(printed_detail::shownSize(value, false), show(value).size()) << show(value);
}

TEST(PrintedTest, EveryKindIsSizedExactlyBeforeItIsWritten) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Adds both places where \& is needed, \SO before "H" and \233 before "1", so the size has to
  // count those two extra characters each time.
  all += "\x0e" "H\xe9" "1";
  expectSizedExactly(all);
  expectSizedExactly(std::string());
  expectSizedExactly(int64_t{-12});
  expectSizedExactly(std::optional<int64_t>(-12));
  // The text is "Just (Just (-3))": 5 for the outer "Just ", then 5 + 2 for the inner one with its
  // parentheses, then 4 for "(-3)", 16 in all.
  expectSizedExactly(std::optional<std::optional<int64_t>>(std::optional<int64_t>(-3)));
  expectSizedExactly(std::optional<std::optional<int64_t>>(std::optional<int64_t>()));
  expectSizedExactly(std::optional<std::string>());
  expectSizedExactly(std::vector<int64_t>{});
  expectSizedExactly(std::vector<std::string>{"a\"", "\xff", ""});
  expectSizedExactly(std::make_tuple(std::string("a"), int64_t{-1}, true, false));
  // With no items the fold yields 1, for one parenthesis; the extra 1 for an empty tuple makes up
  // the 2 of "()".
  expectSizedExactly(std::tuple<>());
  const std::map<std::string, std::string> map{{"b", "2\n"}, {"a", "1"}};
  expectSizedExactly(map);
  expectSizedExactly(std::map<std::string, std::string>());
  expectSizedExactly(std::optional<std::map<std::string, std::string>>(map));
  // The pair holds a reference, so the map is sized and written where it stands; it must outlive
  // the vector.
  expectSizedExactly(std::vector<std::pair<std::string, const std::map<std::string, std::string>&>>{{"day", map}});
  expectSizedExactly(*Uri::parseReference("http://u:pw@h/x?q"));
}

TEST(PrintedTest, ShowCompositeValues) {
  // Only an argument of "Just" puts a negative number in parentheses; list and tuple items are
  // written bare.
  EXPECT_EQ(show(std::vector<int64_t>{-5, 3}), "[-5,3]");
  EXPECT_EQ(show(std::vector<int64_t>{}), "[]");
  EXPECT_EQ(show(std::optional<int64_t>(-5)), "Just (-5)");
  EXPECT_EQ(show(std::optional<int64_t>(5)), "Just 5");
  EXPECT_EQ(show(std::optional<int64_t>()), "Nothing");
  EXPECT_EQ(show(std::optional<std::optional<int64_t>>(std::optional<int64_t>(1))), "Just (Just 1)");
  EXPECT_EQ(show(std::optional<std::optional<int64_t>>(std::optional<int64_t>())), "Just Nothing");
  EXPECT_EQ(show(std::make_pair(std::string("a"), int64_t{1})), R"(("a",1))");
  EXPECT_EQ(show(std::make_tuple(std::string("a"), int64_t{-1}, true)), R"(("a",-1,True))");
  std::map<std::string, std::string> map{{"b", "2"}, {"a", "1"}, {"ab", "3"}};
  EXPECT_EQ(show(map), R"(fromList [("a","1"),("ab","3"),("b","2")])");
  EXPECT_EQ(show(std::optional<std::map<std::string, std::string>>(map)),
            R"(Just (fromList [("a","1"),("ab","3"),("b","2")]))");
  // The password comes out as "...", so a printed address cannot be turned back into the original.
  EXPECT_EQ(show(*Uri::parseReference("http://u:pw@h/x?q")), "http://u:...@h/x?q");
  EXPECT_EQ(show(std::optional<Uri>(*Uri::parseReference("/x"))), "Just /x");
}

TEST(PrintedTest, ShowUtcTime) {
  struct Case {
    // Clock ticks must be nanoseconds or finer: a time point does not convert implicitly to a
    // coarser one, so the nanosecond rows would not compile.
    system_clock::time_point time;
    const char* shown;
  } cases[] = {
      {sys_days{2011y / 6 / 1} + 17h + 3min + 9s + 500ms, "2011-06-01 17:03:09.5 UTC"},
      {sys_days{2011y / 6 / 1} + 17h + 3min + 9s, "2011-06-01 17:03:09 UTC"},
      {sys_days{1970y / 1 / 1}, "1970-01-01 00:00:00 UTC"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 250ms, "1969-12-31 23:59:59.25 UTC"},
      {sys_days{2024y / 2 / 29} + 1h + 2min + 3s + 123456789ns, "2024-02-29 01:02:03.123456789 UTC"},
      {sys_days{2024y / 2 / 29} + 1us, "2024-02-29 00:00:00.000001 UTC"},
      {sys_days{2024y / 12 / 31} + 23h + 59min + 59s + 999999999ns, "2024-12-31 23:59:59.999999999 UTC"},
      {sys_days{2000y / 10 / 10} + 10h + 10min + 10s + 100ms, "2000-10-10 10:10:10.1 UTC"},
      {sys_days{1700y / 3 / 1} + 3h, "1700-03-01 03:00:00 UTC"},
      {sys_days{1900y / 1 / 1} + 1ns, "1900-01-01 00:00:00.000000001 UTC"},
  };
  // The fraction loses its trailing zeros, and its point too when nothing is left. Times before
  // 1970 are negative counts and must be rounded down to the second: 0.75 s before the epoch is
  // 23:59:59.25 on the day before.
  for (const auto& c : cases) EXPECT_EQ(showUtcTime(c.time), c.shown);
}

TEST(PrintedTest, ReadIntegers) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"5", 5},
      {" 5", 5},
      {"\n\t 5", 5},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"(5)", 5},
      {"((  5 ) )", 5},
      {"-5", -5},
      {"(-5)", -5},
      {"-0", 0},
      {"007", 7},
      {"0x1F", 31},
      {"0o17", 15},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999999999999999999", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"12a", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"+5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"(5", std::nullopt},
      {"5)", std::nullopt},
      {"\"5\"", std::nullopt},
      {"0x", std::nullopt},
      {"(5,6)", std::nullopt},
  };
  // Blanks may precede any token, including a closing parenthesis, but not follow the value. The
  // range is checked on both sides, and 0x8000000000000000 is 2^63, one more than INT64_MAX.
  for (const auto& c : cases) EXPECT_EQ(tryRead<int64_t>(c.text), c.value) << c.text;
}

// Integers far too long for 64 bits come from files written by others only;
// they must be refused at once, not converted digit by digit.
TEST(PrintedTest, VeryLongIntegersAreRefusedQuickly) {
  // The digit 7 is valid in decimal, hexadecimal and octal, so one string serves for all the
  // prefixes.
  const std::string digits(200000, '7');
  for (const std::string& text : {digits, "-" + digits, "0x" + digits, "0o" + digits}) {
    EXPECT_FALSE(tryRead<int64_t>(text)) << text.substr(0, 8);
  }
  EXPECT_FALSE(tryRead<std::vector<int64_t>>("[1,0x" + digits + "]"));
  // Leading zeros are not significant, so length alone must not cause a refusal.
  EXPECT_EQ(tryRead<int64_t>(std::string(200000, '0') + "42"), 42);
  EXPECT_EQ(tryRead<int64_t>("0x" + std::string(200000, '0') + "2a"), 42);
}

TEST(PrintedTest, ReadTextEscapes) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  } cases[] = {
      {R"("a\'b")", "a'b"},
      {R"("\^A\^@\^[\^_")", std::string("\x01\0\x1b\x1f", 4)},
      {R"("\o101\x41\65")", "AAA"},
      {R"("\x4a\x4A")", "JJ"},
      {R"("a\&b\&")", "ab"},
      {"\"a\\  \n\t \\b\"", "ab"},
      {R"("\SOH\SO\&H\DEL\SP")", "\x01\x0eH\x7f "},
      {"\"raw\nline\xe9\"", "raw\nline\xe9"},
      {R"("\256")", std::nullopt},      // not a byte
      {R"("\x110000")", std::nullopt},  // not a byte
      {R"("\q")", std::nullopt},
      {R"("\^a")", std::nullopt},
      {R"("abc)", std::nullopt},
      {R"("a\ b")", std::nullopt},  // unterminated gap
      {R"("a"b")", std::nullopt},
  };
  // A caret escape gives the character's code less 64, so \^A is 1 and \^[ is 27. \& and a gap of
  // white space between two backslashes add nothing to the text.
  for (const auto& c : cases) EXPECT_EQ(tryRead<std::string>(c.text), c.value) << c.text;
}

TEST(PrintedTest, ReadCompositeValues) {
  EXPECT_EQ(tryRead<std::vector<int64_t>>("[-5, 3 ]"), (std::vector<int64_t>{-5, 3}));
  EXPECT_EQ(tryRead<std::vector<int64_t>>("[]"), std::vector<int64_t>{});
  EXPECT_FALSE(tryRead<std::vector<int64_t>>("[1,]"));
  EXPECT_FALSE(tryRead<std::vector<int64_t>>("[1 2]"));
  EXPECT_EQ(tryRead<std::optional<int64_t>>("Just (-5)"), std::optional<std::optional<int64_t>>(-5));
  // The outer optional tells whether the read succeeded, the inner one is the value read; in_place
  // builds a success holding Nothing, which a plain nullopt would not.
  EXPECT_EQ(tryRead<std::optional<int64_t>>("Nothing"), std::optional<std::optional<int64_t>>(std::in_place));
  EXPECT_FALSE(tryRead<std::optional<int64_t>>("Just -5"));
  EXPECT_FALSE(tryRead<std::optional<int64_t>>("Just"));
  EXPECT_FALSE(tryRead<std::optional<int64_t>>("Just 1 2"));
  EXPECT_FALSE(tryRead<std::optional<int64_t>>("Nothing 1"));
  EXPECT_EQ((tryRead<std::optional<std::optional<int64_t>>>("Just Nothing")),
            std::optional<std::optional<std::optional<int64_t>>>(std::in_place, std::in_place));
  EXPECT_FALSE((tryRead<std::pair<std::string, int64_t>>(R"( ( "a" , 1 ) )")));  // trailing blank
  EXPECT_EQ((tryRead<std::pair<std::string, int64_t>>(R"( ( "a" , 1 ))")), std::make_pair(std::string("a"), int64_t{1}));
  EXPECT_EQ((tryRead<std::tuple<std::string, int64_t, bool>>(R"(("x",-2,False))")),
            std::make_tuple(std::string("x"), int64_t{-2}, false));
  EXPECT_FALSE((tryRead<std::tuple<std::string, int64_t, bool>>(R"(("x",-2))")));
  EXPECT_EQ(tryRead<bool>("True"), true);
  EXPECT_EQ(tryRead<bool>("(False)"), false);
  EXPECT_FALSE(tryRead<bool>("true"));
}

TEST(PrintedTest, ReadMapKeepsLastDuplicateAndWritesSorted) {
  using Map = std::map<std::string, std::string>;
  auto map = tryRead<Map>(R"(fromList [("b","2"),("a","1")])");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (Map{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(show(*map), R"(fromList [("a","1"),("b","2")])");
  // Pairs are assigned in text order, so the later "2" overwrites "1".
  EXPECT_EQ(tryRead<Map>(R"(fromList [("a","1"),("a","2")])"), (Map{{"a", "2"}}));
  EXPECT_EQ(tryRead<std::optional<Map>>(R"(Just (fromList []))"), std::optional<std::optional<Map>>(Map{}));
  // "Just" takes exactly one argument, so the map needs its parentheses here.
  EXPECT_FALSE(tryRead<std::optional<Map>>(R"(Just fromList [])"));
  EXPECT_FALSE(tryRead<Map>(R"(fromList)"));
}

TEST(PrintedTest, ShownValuesReadBack) {
  using State = std::map<std::string, std::string>;
  State state{{"x", "\"quoted\"\n"}, {"\xe9t\xe9", "12"}, {"", ""}};
  EXPECT_EQ(tryRead<State>(show(state)), state);
  std::vector<std::pair<std::string, std::optional<int64_t>>> items{{"a", -1}, {"b", std::nullopt}, {"c", 7}};
  // decltype also keeps the type's commas out of the macro call, where they would split the
  // arguments.
  EXPECT_EQ(tryRead<decltype(items)>(show(items)), items);
}

TEST(PrintedTest, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // The brackets balance, so depth is the only ground for refusal; the parentheses below count as
  // levels too, although they add nothing to the value.
  EXPECT_FALSE(parsePrinted(deep));
  std::string parens = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_FALSE(tryRead<int64_t>(parens));
}

TEST(PrintedTest, ReadE) {
  EXPECT_EQ(read_e("42"), 42);
  EXPECT_EQ(read_e(" -7"), -7);
  try {
    read_e("12a");
    // Reached only if read_e returns; without it a missing exception would pass unnoticed.
    FAIL() << "no failure";
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe Integer: ("12a",Nothing))");
    EXPECT_EQ(e.printed(), R"(user error (read_e error: for type Maybe Integer: ("12a",Nothing)))");
  }
  EXPECT_THROW(read_e("99999999999999999999"), UserError);
}

}  // namespace
}  // namespace trevalo
