/*
 * Checks the game-data parsers on fixture files and on small texts written into the tests. The
 * fixture test sends each source through its parser, prints the value with show() and compares the
 * text byte for byte with an expected cache file, so a change in parsing or in the printed form
 * shows up there. The other tests pin edge cases: rows that do not fit, empty tables, failed
 * sanity checks, oversized numbers and broken blocks. The tests share only a constant path and can
 * run in any order.
 */
#include "hardcoded_game_stuff/game_data_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/printed.h"
#include "qeth/util_types.h"

namespace trevalo {
namespace {

// __FILE__ is the path as the compiler was given it, so with a relative path the fixtures are
// found only from the directory the build compiled in.
const std::filesystem::path kTestData = std::filesystem::path(__FILE__).parent_path() / "testdata";

// Binary mode keeps carriage returns and a final line feed, which the exact comparisons depend on.
// A missing fixture fails the test but still returns "", since ASSERT_TRUE cannot be used in a
// function that returns a value.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
std::string source(const std::string& name) { return readFile(kTestData / "sources" / name); }
std::string expected(const std::string& name) { return readFile(kTestData / "expected" / name); }

std::string itemsText() {
  auto descriptions = parse_tsv_data<ItemDescription>(source("itemdescs.txt"), "itemdescs.txt", parse_itemdesc_row);
  // The one name picks the fixture and is also the file name the parser gets for its error text.
  auto table = [](const char* name) { return parse_tsv_data<ConsumableRow>(source(name), name, parse_consumable_row); };
  return show(build_item_records(descriptions, table("fullness.txt"), table("inebriety.txt"), table("spleenhit.txt")));
}

// Every source fixture, parsed and printed, gives exactly its hand-written
// cache file.
TEST(GameDataParsers, FixtureSourcesGiveExactCacheFiles) {
  // The first member is the file name below testdata/expected. The parsers run only when the loop
  // calls them, and an exception from one ends the test before the later cases.
  const std::vector<std::pair<std::string, std::function<std::string()>>> cases = {
      {"items", itemsText},
      {"recipes",
       [] {
         return show(parse_tsv_data<RecipeEntry>(source("concoctions.txt"), "concoctions.txt", parse_recipe_row));
       }},
      {"semirares", [] { return show(parse_semirares(source("Moltrak.java"))); }},
      {"choice-spoilers", [] { return show(parse_choice_spoilers(source("68727.user.js"))); }},
      {"pulverize-groups", [] { return show(parse_pulverize_groups(source("67792.user.js"))); }},
      {"faxbot-monsterlist", [] { return show(parse_faxbot_monsters(source("faxbot.xml"))); }},
  };
  for (const auto& [file, produce] : cases) EXPECT_EQ(produce(), expected(file)) << file;
}

TEST(GameDataParsers, LinesKeepCarriageReturnsAndDropOnlyTheFinalLineFeed) {
  // A lone line feed ends one empty line and so gives {""}, while "" gives no line. Of the two
  // feeds in "a\n\n" only the last adds nothing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}}, {"\n", {""}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\n\nb\r\n", {"a", "", "b\r"}}, {"a\n\n", {"a", ""}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_data_lines(text), lines) << show(text);
}

TEST(GameDataParsers, TabSeparatedRows) {
  using Rows = std::vector<TsvFields>;
  EXPECT_EQ(parse_tsv_rows("header only", "f"), Rows{});
  EXPECT_EQ(parse_tsv_rows("header\n", "f"), Rows{});
  // The header, the empty line and the "#" line drop out. Three tabs in "a\t\tb\t" give four
  // fields, and the blank before "x" is kept.
  EXPECT_EQ(parse_tsv_rows("h\n\n#c\ta\na\t\tb\t\n x\n", "f"), (Rows{{"a", "", "b", ""}, {" x"}}));
  // Caught by hand because the message must name the file, which EXPECT_THROW would not check.
  try {
    parse_tsv_rows("", "fullness.txt");
    FAIL() << "an empty table must fail";
  } catch (const InternalError& e) {
    EXPECT_THAT(e.message(), ::testing::HasSubstr("fullness.txt"));
  }
}

TEST(GameDataParsers, RowParsersSkipRowsThatDoNotFit) {
  EXPECT_FALSE(parse_itemdesc_row({"1", "2", "3"}));
  EXPECT_FALSE(parse_itemdesc_row({"one", "2", "3", "name"}));
  // A blank after the digits is enough to make the id no integer.
  EXPECT_FALSE(parse_itemdesc_row({"1 ", "2", "3", "name"}));
  EXPECT_FALSE(parse_consumable_row({"pie", ""}));
  EXPECT_FALSE(parse_consumable_row({"pie"}));
  auto row = parse_consumable_row({"Big PIE", "12", "ignored"});
  // ASSERT ends the test here, so an empty optional is never dereferenced below.
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (ConsumableRow{"big pie", 12}));
}

TEST(GameDataParsers, ConsumableKeysMatchInEitherLetterCase) {
  std::vector<ItemDescription> items = {{1, "BIG pie"}, {2, "small pie"}};
  auto records = build_item_records(items, {{"big pie", 2}}, {{lower_data_text("SMALL PIE"), 1}}, {{"big pie", 3}});
  // "BIG pie" finds the key "big pie" but keeps its own spelling in the record. A table without
  // the key adds no field, so it has no "drunkenness".
  EXPECT_EQ(show(records),
            "[[(\"name\",\"BIG pie\"),(\"id\",\"1\"),(\"fullness\",\"2\"),(\"spleen\",\"3\")],"
            "[(\"name\",\"small pie\"),(\"id\",\"2\"),(\"drunkenness\",\"1\")]]");
}

TEST(GameDataParsers, ItemListWithoutTheKnownItemIsReported) {
  std::vector<DataRecord> records = {{{"name", "rock"}, {"id", "1"}}};
  EXPECT_FALSE(item_records_look_sane(records));
  // The known item is matched with its exact capitals.
  EXPECT_FALSE(item_records_look_sane({{{"name", "orcish frat house blueprints"}, {"id", "2"}}}));
  EXPECT_TRUE(item_records_look_sane({{{"name", "Orcish Frat House blueprints"}, {"id", "2"}}}));
  EXPECT_EQ(item_sanity_failure_lines(records),
            (std::vector<std::string>{"  ---   ", "Error parsing item names!", "  ---   ",
                                      "  1 items, data:", "      [[(\"name\",\"rock\"),(\"id\",\"1\")]]", "  ---   ",
                                      "Error parsing item names!", "  ---   "}));
}

TEST(GameDataParsers, SemirareSanityNeedsTheKnownEncounter) {
  EXPECT_TRUE(semirares_look_sane(parse_semirares(source("Moltrak.java"))));
  EXPECT_FALSE(semirares_look_sane(parse_semirares("{ \"all the rave\", SEMIRARE }\n")));
  // The rebuild writes the semirares file only when this check passes, so an empty list leaves the
  // earlier file in place.
  EXPECT_FALSE(semirares_look_sane({}));
}

TEST(GameDataParsers, ChoiceSectionStartsOnItsOwnLineAndMayBeEmpty) {
  // Neither the entry on the opening line nor the one on the line after it is read.
  EXPECT_EQ(show(parse_choice_spoilers("var advOptions = { 1:[\"t\",\"x\"], };\n2:[\"t\",\"y\"],\n")), "[]");
  EXPECT_EQ(show(parse_choice_spoilers("no table here\n1:[\"t\",\"x\"],\n")), "[]");
  // An entry with nothing but its title still gives a record, whose spoilers are the text "[]".
  EXPECT_EQ(show(parse_choice_spoilers("var advOptions = {\n 12:[\"t\"],\n")),
            "[[(\"choice number\",\"12\"),(\"spoilers\",\"[]\")]]");
}

TEST(GameDataParsers, PulverizeFailuresAndEmptyLabels) {
  const std::string labels = "var groupNames = [\"A\"];\n";
  // In order: no label line, the label line twice, and a group entry with nothing before its
  // comma.
  const std::vector<std::string> failing = {
      "no labels at all\n",
      labels + labels,
      labels + "var groupList = {\n 5:[,0]\n});\n",
  };
  for (const auto& text : failing) EXPECT_THROW(parse_pulverize_groups(text), InternalError) << text;
  try {
    // The loop has already shown that this text throws; this call checks the message, so the
    // unreadable group entry must stay last in the list.
    parse_pulverize_groups(failing.back());
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing pulverize data");
  }
  // With no labels, item 5 in group 0 has no group to join and is dropped without an error.
  EXPECT_EQ(show(parse_pulverize_groups("var groupNames = [];\nvar groupList = {\n 5:[0]\n});\n")), "[]");
}

TEST(GameDataParsers, PulverizeNumbersBeyondSixtyFourBitsSkipTheirEntry) {
  // Twenty digits, while the largest int64_t, 9223372036854775807, has nineteen.
  const std::string huge = "99999999999999999999";
  const std::string script = "var groupNames = [\"Worthless\", \"B\"];\n"
                             "var worthless = {\n " + huge + ":1, 7:1\n});\n"
                             "var groupList = {\n " + huge + ":[1], 5:[" + huge + "], 6:[0], 8:[1]\n});\n";
  // Item 5 goes because its group number is too large, and both entries with the huge id go too.
  // Group 0 is "Worthless" and takes 6 beside the 7 of the worthless table; group 1 is "B" and
  // takes 8.
  EXPECT_EQ(show(parse_pulverize_groups(script)), "[(\"Worthless\",[6,7]),(\"B\",[8])]");
}

TEST(GameDataParsers, FaxbotBlocks) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"x", "<monsterdata>", "<a>", "</monsterdata>", "<monsterdata>", "tail"}, {"<monsterdata><a></monsterdata>"}},
      {{"</monsterdata>"}, {}},
      {{"<a>", "</monsterdata>", "<monsterdata>", "<b>", "</monsterdata>", "</monsterdata>"},
       {"<monsterdata><b></monsterdata>"}},
      {{"<monsterdata>", "<a>", "<monsterdata>", "<b>", "</monsterdata>"}, {"<monsterdata><b></monsterdata>"}},
  };
  // The markers stay in the block text. A block still open at the end is dropped, and a second
  // start discards the "<a>" gathered before it.
  for (const auto& [lines, blocks] : cases) EXPECT_EQ(split_monsterdata_blocks(lines), blocks) << show(lines);
  // Indented markers do not count as markers: a block with only a name would throw instead of
  // giving an empty list.
  EXPECT_EQ(show(parse_faxbot_monsters("  <monsterdata>\n<name>a</name>\n  </monsterdata>\n")), "[]");

  // The record's "name" comes from actual_name, and the name element becomes its "description".
  const std::string whole = "<name>n</name><actual_name>a</actual_name><command>c</command><category>k</category>";
  EXPECT_EQ(show(parse_faxbot_monsters("<monsterdata>\n" + whole + "\n</monsterdata>\n")),
            "[[(\"name\",\"a\"),(\"command\",\"c\"),(\"category\",\"k\"),(\"description\",\"n\")]]");
  // Element lines before a lone end line are no record.
  EXPECT_EQ(show(parse_faxbot_monsters(whole + "\n</monsterdata>\n")), "[]");
  // The first body lacks its category, the second has two commands.
  const std::vector<std::string> broken = {
      "<name>n</name><actual_name>a</actual_name><command>c</command>",
      whole + "<command>again</command>",
  };
  for (const auto& body : broken) {
    EXPECT_THROW(parse_faxbot_monsters("<monsterdata>\n" + body + "\n</monsterdata>\n"), InternalError) << body;
  }
}

}  // namespace
}  // namespace trevalo
