/*
 * These tests cover the parts of the start that can be checked without running a server: reading
 * the port, judging the server address, and building the printed lines. Tables pair inputs with
 * exact expected results, and temporary directories stand in for the working directory. The full
 * texts are compared, so a change of wording in the program has to be made here too.
 */
#include "proxy/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hardcoded_game_stuff/game_data_parsers.h"
#include "qeth/util_types.h"
#include "testing/temp_directory.h"

namespace trevalo {
namespace {

// Zero, negative and too large port numbers pass through as read. Trailing text or a trailing
// space makes the value absent, and so does the long row of nines, which does not fit into
// int64_t.
TEST(PortSetting, UnsetIsTheDefaultAndOnlyWholeIntegersRead) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<int64_t> port;
  } cases[] = {
      {std::nullopt, 18481}, {"8080", 8080}, {"70000", 70000}, {"0", 0},   {"-5", -5},
      {"", std::nullopt},    {"abc", std::nullopt},            {"80 ", std::nullopt}, {"8080x", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portFromSetting(c.setting), c.port) << c.setting.value_or("(unset)");
}

const std::string kWarning = "WARNING: Trying to start without required files in the \"scripts\" directory.";
// The nine leading spaces are as wide as "WARNING: ", which lines the two texts up.
const std::string kUnzip = "         Did you unzip the files correctly?";
const std::string kNoIntercept =
    "Missing scripts/intercept.lua: while automation is on, every game page fails with status 500.";
const std::string kNoProcessPage =
    "Missing scripts/process-page.lua: every game page shows a \"process-page.lua exception\" box instead of the page.";
const std::string kNoAutomate =
    "Missing scripts/automate.lua: while automation is on, every game page fails with status 500.";
const std::string kNoPrinter = "Missing scripts/printer.lua: every page fails with status 500.";
const std::string kNoChat =
    "Missing scripts/chat.lua: every chat poll fails with status 500, so the chat shows no new messages.";

// The rows separate the greeting from the list: process-page.lua alone brings "Starting..." with
// four missing lines, and the four others without it bring the warning with one.
TEST(StartLines, WarnWhenThePageScriptIsMissingAndNameEveryMissingScript) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {kWarning, kUnzip, kNoIntercept, kNoProcessPage, kNoAutomate, kNoPrinter, kNoChat}},
      {{"process-page.lua"}, {"Starting...", kNoIntercept, kNoAutomate, kNoPrinter, kNoChat}},
      {{"intercept.lua", "automate.lua", "printer.lua", "chat.lua"}, {kWarning, kUnzip, kNoProcessPage}},
      {{"process-page.lua", "intercept.lua", "automate.lua", "printer.lua"}, {"Starting...", kNoChat}},
      {{"process-page.lua", "intercept.lua", "automate.lua", "printer.lua", "chat.lua"}, {"Starting..."}},
  };
  for (const auto& c : cases) {
    test_support::TempDirectory dir("trevalo-start");
    // The directory is made even for the row with no scripts, so that row tests missing files in
    // an existing directory.
    std::filesystem::create_directories(dir.path() / "scripts");
    for (const auto& file : c.present) std::ofstream(dir.path() / "scripts" / file) << "return text\n";
    EXPECT_EQ(startLines(dir.path()), c.lines) << ::testing::PrintToString(c.present);
  }
}

TEST(ServerSetting, HttpUrlsWithAHostAreAcceptedAndAllElseRefusedWithTheReason) {
  // Upper case, a missing final slash, user info, a port, a path, a query and a fragment are all
  // accepted.
  for (const char* good : {"http://127.0.0.1:18611/", "http://localhost:18611", "HTTP://Game.Example/",
                           "http://user@game.example:8080/base/", "http://game.example/?x#y"}) {
    EXPECT_NO_THROW(checkServerSetting(std::string(good))) << good;
  }
  EXPECT_NO_THROW(checkServerSetting(std::nullopt));
  struct Case {
    // The reason is part of each row because the checks run in order: "localhost:18611" parses
    // with "localhost:" as its scheme and so fails as not http. A leading space is not trimmed,
    // and port 0 is refused here although portFromSetting lets it through.
    std::string value;
    std::string reason;
  } refused[] = {
      {"127.0.0.1:18611", "is not an absolute URL"}, {"localhost:18611", "is not an http URL"},
      {"https://game.example/", "is not an http URL"}, {"http://", "names no usable host"},
      {"http://:80/", "names no usable host"},        {"http://x:0/", "names no usable host"},
      {" http://x/", "is not an absolute URL"},
  };
  for (const auto& c : refused) {
    try {
      checkServerSetting(c.value);
      // Reached when nothing was thrown. It records the failure without ending the test, so the
      // remaining values are still tried.
      ADD_FAILURE() << c.value << " was accepted";
    } catch (const UserError& e) {
      // printed() wraps the message in "user error (...)", and the quotes around the value come
      // from showText.
      EXPECT_EQ(e.printed(), "user error (TREVALO_SERVER value \"" + c.value + "\" " + c.reason +
                                 "; write it as http://host/ or http://host:port/)");
    }
  }
}

TEST(GameDataLine, LoadedOnlyWhenEveryCacheFileIsThere) {
  test_support::TempDirectory dir("trevalo-start");
  // The names must stand in the order of kGameDataFiles, joined by commas.
  const std::string all =
      "cache/data/items, cache/data/recipes, cache/data/semirares, cache/data/choice-spoilers, "
      "cache/data/pulverize-groups, cache/data/faxbot-monsterlist";
  const std::string tail =
      "): the scripts' game-data functions fail until an update succeeds; it is tried again with a page request "
      "two hours after the last attempt.";
  // The cache directory does not exist yet, which counts as all files missing and is no error.
  EXPECT_EQ(gameDataLine(dir.path()), "Game data missing (" + all + tail);
  // Needed before the writes below, since std::ofstream does not create directories.
  std::filesystem::create_directories(dir.path() / kGameDataDirectory);
  for (const char* file : kGameDataFiles) std::ofstream(dir.path() / game_data_path(file)) << "[]";
  EXPECT_EQ(gameDataLine(dir.path()), "Game data loaded.");
  // With one file gone its name stands alone, without a separator.
  std::filesystem::remove(dir.path() / game_data_path(kRecipesFile));
  EXPECT_EQ(gameDataLine(dir.path()), "Game data missing (cache/data/recipes" + tail);
}

TEST(ServingLine, NamesTheAddressToOpen) {
  EXPECT_EQ(servingLine(18481), "Trevalo is serving on http://localhost:18481/");
}

}  // namespace
}  // namespace trevalo
