/*
 * Runs the script functions the way scripts reach them: small Lua snippets are executed against a
 * test reference with fake pages, and their result is compared as text. The cache files are
 * written into a scratch directory first, since the readers take relative paths there. Item tables
 * live in the session of a reference, so a test that needs a fresh cache makes a second reference.
 * The chat state tests also use the C++ function directly, to change one file from several
 * threads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "hardcoded_game_stuff/game_data_parsers.h"
#include "lua/function_bodies.h"
#include "lua/runner.h"
#include "support/printed.h"
#include "state.h"
#include "testing/captured_stdout.h"
#include "testing/lua_scripts.h"

namespace trevalo {
namespace {

using test_support::fileLines;
using test_support::makeTestRef;
using test_support::runSnippet;
using test_support::ScratchDirectory;
using test_support::textOf;
using test_support::writeFile;

// Numbers come in both spellings on purpose: level and the count of item 7 are text, the count of
// item 25 is a number.
constexpr const char* kStatus =
    R"({"status":{"name":"Hero","turnsplayed":10,"ascensions":2,"daysthisrun":3,"pwd":"tok","level":"4"},)"
    R"("inventory":{"25":2,"7":"3"}})";

// The printed form that the cache files use: a list of records, each a list of name and value
// pairs. Ids are quoted, so they are text until parsed.
const char* const kItems =
    R"([[("name","Orcish Frat House blueprints"),("id","25")],[("name","pie"),("id","7"),("fullness","2")]])";

// Gives each test its own directory, session and fake pages. The members are built in the order
// they are declared, so dir_ is there before t_ is made and outlives it.
class DataFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::installFakePages(t_.ref, kStatus, [this](const Uri& uri, const OptParams&) {
      requests_.push_back(uri.toString());
      std::string body = "no such player";
      // A search for Buddy gets a page with a player link, from which the id 1234 is read. Any
      // other query gets a page without a link, which must come out as "-1".
      if (uri.query.find("Buddy") != std::string::npos) {
        body = "<a target=mainpane href=\"showplayer.php?who=1234\">Buddy</a>";
      }
      return PageReply{body, uri, {}};
    });
  }

  // Returns the first value of the snippet as text, so no value and nil both read "nil"; tests
  // that care about the difference count results with select('#'). A script error comes back with
  // "ERR:" in front instead of failing the run. What was printed is left in stdout_ until the next
  // run replaces it.
  std::string run(const std::string& body, const std::string& level = "process") {
    test_support::CapturedStdout capture;
    std::string result = textOf(runSnippet(
        t_.ref, level,
        "local ok, a = pcall(function() " + body + " end) if not ok then return 'ERR:' .. a end return tostring(a)"));
    stdout_ = capture.take();
    return result;
  }

  ScratchDirectory dir_;
  test_support::TestRef t_ = makeTestRef();
  std::vector<std::string> requests_;
  std::string stdout_;
};

TEST_F(DataFunctionsTest, CacheReadersBuildTheirTables) {
  writeFile("cache/data/semirares", R"(["All The Rave","Lucky \"Day\""])");
  writeFile("cache/data/faxbot-monsterlist",
            R"([[("name","Blooper"),("command","blooper"),("category","Misc"),("description","a blooper")]])");
  writeFile("cache/data/pulverize-groups", R"([("Worthless",[11,12]),("Twinkly",[])])");
  // Choice 5 stands twice, to show that the later record wins: the result "1c0nil" below is one
  // entry "c" for 5, none for 9 and nil for 1.
  writeFile("cache/data/choice-spoilers",
            R"([[("choice number","5"),("spoilers","[\"a\",\"b\"]")],)"
            R"([("choice number","9"),("spoilers","[]")],)"
            R"([("choice number","5"),("spoilers","[\"c\"]")]])");
  writeFile("cache/data/recipes", R"([("drink",[("type","still"),("ingredient","\"x\"")])])");
  struct Case {
    const char* body;
    const char* result;
  };
  // Each result is several values joined without separators. For the groups, "2" is their number,
  // then follow the first label, true for items 11 and 12, nil for item 1, the second label, and
  // nil because its set is empty.
  const Case cases[] = {
      {"local t = get_semirare_encounters() return #t .. t[1] .. t[2]", "2All The RaveLucky \"Day\""},
      {"local t = get_faxbot_monsterlist() local m = t[1] "
       "return #t .. m.name .. m.command .. m.category .. m.description",
       "1BlooperblooperMisca blooper"},
      {"local t = get_pulverize_groups() local g = t[1] "
       "return #t .. g.label .. tostring(g.items[11]) .. tostring(g.items[12]) .. tostring(g.items[1]) .. "
       "t[2].label .. tostring(next(t[2].items))",
       "2WorthlesstruetruenilTwinklynil"},
      {"local t = get_fallback_choicespoilers() return #t[5] .. t[5][1] .. #t[9] .. tostring(t[1])", "1c0nil"},
      {"return get_recipes()", R"([("drink",[("type","still"),("ingredient","\"x\"")])])"},
      {"return get_current_trevalo_version()", "v3.0-beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(run(c.body), c.result);
  }
  t_.runLogs();
  std::vector<std::string> timed;
  for (const auto& line : fileLines("lua-log.txt")) {
    const auto at = line.find("ms] ");
    // Skips the four characters of "ms] " to keep the name alone. Lines for running the snippets
    // themselves are left out.
    if (at != std::string::npos && line.find("run_lua_code") == std::string::npos) timed.push_back(line.substr(at + 4));
  }
  // Five names for six snippets: asking for the current version leaves no timed line.
  EXPECT_EQ(timed, (std::vector<std::string>{"get_semirare_encounters", "get_faxbot_monsterlist",
                                             "get_pulverize_groups", "get_fallback_choicespoilers",
                                             "get_recipes"}));

  // Each call reads its file anew.
  writeFile("cache/data/semirares", R"(["New"])");
  EXPECT_EQ(run("return get_semirare_encounters()[1]"), "New");
}

// The readers take the files where the rebuild puts them, in the form it
// writes: the printed values of the parser's own types.
TEST_F(DataFunctionsTest, ReadsTheFilesTheRebuildWrites) {
  // Uses game_data_path for the place and show for the text, so a change to either the directory
  // or the printed form that the readers do not follow fails here.
  const auto put = [](const char* file, const std::string& text) {
    std::filesystem::create_directories(kGameDataDirectory);
    writeFile(game_data_path(file).string(), text);
  };
  put(kItemsFile, show(std::vector<DataRecord>{{{"name", "pie"}, {"id", "7"}, {"spleen", "1"}}}));
  // The ingredient is printed twice, once by itself and once as part of the entry, since the field
  // holds printed text. The spoilers below are nested in the same way.
  put(kRecipesFile, show(std::vector<RecipeEntry>{{"gin", {{"type", "still"}, {"ingredient", show(std::string("x"))}}}}));
  put(kSemiraresFile, show(std::vector<std::string>{"All The Rave"}));
  put(kChoiceSpoilersFile,
      show(std::vector<DataRecord>{{{"choice number", "3"}, {"spoilers", show(std::vector<std::string>{"go"})}}}));
  put(kPulverizeGroupsFile, show(std::vector<PulverizeGroup>{{"Worthless", {42}}}));
  put(kFaxbotMonstersFile, show(std::vector<DataRecord>{
                               {{"name", "Bat"}, {"command", "bat"}, {"category", "Cave"}, {"description", "a bat"}}}));
  // Joined in the order of the calls: spleen 1, id 7, "All The Rave", "go", true, "a bat".
  EXPECT_EQ(run("return get_item_data_by_id(7).spleen .. get_item_data_by_name('pie').id .. "
                "get_semirare_encounters()[1] .. get_fallback_choicespoilers()[3][1] .. "
                "tostring(get_pulverize_groups()[1].items[42]) .. get_faxbot_monsterlist()[1].description"),
            "17All The Ravegotruea bat");
  EXPECT_EQ(run("return get_recipes()"), show(std::vector<RecipeEntry>{
                                             {"gin", {{"type", "still"}, {"ingredient", show(std::string("x"))}}}}));
}

// An unreadable number, an unreadable list and a missing field all end in the same error. The
// quotes in it are escaped because the message is itself printed as a text.
TEST_F(DataFunctionsTest, CacheReaderFailures) {
  writeFile("cache/data/choice-spoilers", R"([[("choice number","x5"),("spoilers","[]")]])");
  EXPECT_EQ(run("return get_fallback_choicespoilers()"),
            "ERR:InternalError \"Invalid choice spoiler, id: [(\\\"choice number\\\",\\\"x5\\\"),"
            "(\\\"spoilers\\\",\\\"[]\\\")]\"");
  writeFile("cache/data/choice-spoilers", R"([[("choice number","5"),("spoilers","not a list")]])");
  // rfind with position 0 can match at the start alone, so this is a test for a prefix; the rest
  // of the message is left open.
  EXPECT_EQ(run("return get_fallback_choicespoilers()").rfind("ERR:InternalError \"Invalid choice spoiler, id: ", 0),
            0u);
  writeFile("cache/data/choice-spoilers", R"([[("spoilers","[]")]])");
  EXPECT_EQ(run("return get_fallback_choicespoilers()").rfind("ERR:InternalError \"Invalid choice spoiler, id: ", 0),
            0u);

  // A valid list followed by anything more is refused, so a damaged file is not read in part.
  writeFile("cache/data/semirares", R"(["a"] trailing)");
  EXPECT_EQ(run("return get_semirare_encounters()"), "ERR:InternalError \"Error parsing cache file: cache/data/semirares\"");
  std::filesystem::remove("cache/data/semirares");
  // A missing file gives an error that starts with the path, without the InternalError wrapping
  // that a parse failure has.
  EXPECT_EQ(run("return get_semirare_encounters()").rfind("ERR:cache/data/semirares: ", 0), 0u);
  // The failure is also printed with the name of the function, even though the script caught it.
  EXPECT_EQ(stdout_.rfind("lua error in get_semirare_encounters: cache/data/semirares: ", 0), 0u) << stdout_;
  EXPECT_EQ(run("return get_recipes()").rfind("ERR:cache/data/recipes: ", 0), 0u);
}

TEST_F(DataFunctionsTest, ItemTablesAreReadOncePerSession) {
  // A wrong argument reads nothing, so no file is needed for it.
  for (const char* call : {"get_item_data_by_name()", "get_item_data_by_name({})", "get_item_data_by_name(true)",
                           "get_item_data_by_id()", "get_item_data_by_id('pie')", "get_item_data_by_id({})"}) {
    SCOPED_TRACE(call);
    // Counts the results, since a nil would look the same as no value in the text that run
    // returns.
    EXPECT_EQ(run(std::string("return select('#', ") + call + ")"), "0");
  }
  // A file that cannot be read is tried again at the next call.
  EXPECT_EQ(run("return get_item_data_by_name('pie')").rfind("ERR:cache/data/items: ", 0), 0u);
  // Same session as the failed read above, so the lookup can succeed now just because that failure
  // stored nothing.
  writeFile("cache/data/items", kItems);
  EXPECT_EQ(run("local t = get_item_data_by_name('Orcish Frat House blueprints') return type(t.id) .. t.id"),
            "string25");
  // The text '25' is taken as the number. Were the two records different, the snippet would return
  // false instead of the name.
  EXPECT_EQ(run("local a = get_item_data_by_id(25) local b = get_item_data_by_id('25') "
                "return a.name == b.name and a.name"),
            "Orcish Frat House blueprints");
  EXPECT_EQ(run("local t = get_item_data_by_id(7) return t.name .. t.fullness"), "pie2");
  EXPECT_EQ(run("return select('#', get_item_data_by_name('orcish frat house blueprints'))"), "0");
  EXPECT_EQ(run("return select('#', get_item_data_by_id(99))"), "0");
  // The session keeps the tables it read first.
  writeFile("cache/data/items", R"([[("name","cake"),("id","8")]])");
  // The file now has just "cake", yet "pie" is still found and "cake" is not: the answers come
  // from the tables in memory.
  EXPECT_EQ(run("return get_item_data_by_name('pie').id"), "7");
  EXPECT_EQ(run("return select('#', get_item_data_by_name('cake'))"), "0");
}

TEST_F(DataFunctionsTest, BrokenItemDataKeepsFailing) {
  writeFile("cache/data/items", R"([[("name","pie")]])");
  // The names read, the ids do not: only the lookup by id fails.
  EXPECT_EQ(run("return get_item_data_by_name('pie').name"), "pie");
  EXPECT_EQ(run("return get_item_data_by_id(7)").rfind("ERR:InternalError \"Invalid item record, id: ", 0), 0u);
  writeFile("cache/data/items", kItems);
  // The file is good by now, but the session kept the error along with its tables and does not
  // read again.
  EXPECT_EQ(run("return get_item_data_by_id(7)").rfind("ERR:InternalError \"Invalid item record, id: ", 0), 0u);

  // A new reference brings its own empty session. With t_ the tables stored above would answer,
  // and the unreadable file would not be opened.
  test_support::TestRef other = makeTestRef();
  test_support::installFakePages(other.ref, kStatus);
  writeFile("cache/data/items", "not items");
  test_support::CapturedStdout capture;
  const std::string result = textOf(runSnippet(other.ref, "printer", "return select(2, pcall(get_item_data_by_name, 'pie'))"));
  capture.take();
  EXPECT_EQ(result, "InternalError \"Error parsing cache file: cache/data/items\"");
}

TEST_F(DataFunctionsTest, StatusAndInventory) {
  // "Hero", then level "4", then 2 ascensions.
  EXPECT_EQ(run("local s = get_status_info() return s.name .. s.level .. s.ascensions"), "Hero42");
  // 2 of item 25 and 3 of item 7 make 5, although one count was text in the JSON. The text key
  // '25' finds nothing.
  EXPECT_EQ(run("local t = get_inventory_counts() return t[25] + t[7] .. tostring(t['25'])"), "5nil");
}

TEST_F(DataFunctionsTest, ChatFunctions) {
  EXPECT_EQ(run("return get_character_name()", "whenever"), "Hero");
  EXPECT_EQ(run("return get_chat_state('colour')", "whenever"), "");
  // Reading before anything was stored is not an error: the script gets an empty text and this
  // notice is printed.
  EXPECT_EQ(stdout_, "State file chat-Hero.state does not already exist.\n");
  // The second change replaces the first, so the value read back is the last one set.
  EXPECT_EQ(run("set_chat_state('colour', 'red') set_chat_state('colour', 'blue') return get_chat_state('colour')",
                "whenever"),
            "blue");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "state" / "chat-Hero.state"));
  EXPECT_EQ(run("return get_player_id('Buddy')", "whenever"), "1234");
  EXPECT_EQ(run("return get_player_id('Nobody Here')", "whenever"), "-1");
  ASSERT_FALSE(requests_.empty());
  // The space in the name must be sent encoded, as a plus sign.
  EXPECT_NE(requests_.back().find("Nobody+Here"), std::string::npos) << requests_.back();
}

// Chat requests run in parallel; every change rewrites the whole file, and
// none may be lost.
TEST_F(DataFunctionsTest, ParallelChatStateChangesAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kChanges = 20;
  // One reference per thread, as separate chat requests would have. They share the status page and
  // with it the character name, so all of them write the same file. The vector is complete before
  // the first thread starts, as growing it later would move its elements.
  std::vector<test_support::TestRef> refs;
  for (int i = 0; i < kThreads; ++i) {
    refs.push_back(makeTestRef());
    test_support::installFakePages(refs.back().ref, kStatus);
  }
  test_support::CapturedStdout capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is copied, because the loop goes on changing i while the thread runs.
    threads.emplace_back([&refs, i] {
      for (int k = 0; k < kChanges; ++k) {
        script_fn::set_chat_state(refs[i].ref, std::to_string(i) + "." + std::to_string(k), "v");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  capture.take();
  // Each thread and step uses its own key, such as "2.17", so 4 * 20 = 80 entries must remain. A
  // change made from an outdated copy of the file would leave fewer.
  EXPECT_EQ(readMapFromFile("chat-Hero.state").size(), static_cast<size_t>(kThreads * kChanges));
}

TEST_F(DataFunctionsTest, ChatStateRefusesUnsafeCharacterNames) {
  // The names as the API's JSON writes them.
  for (const char* name : {R"("")", R"("../x")", R"("a/b")", R"("..")", R"("a\u0000b")"}) {
    SCOPED_TRACE(name);
    test_support::TestRef t = makeTestRef();
    test_support::installFakePages(t.ref, std::string(R"({"status":{"name":)") + name +
                                         R"(,"turnsplayed":1,"ascensions":0,"daysthisrun":1,"pwd":"p"},"inventory":{}})");
    test_support::CapturedStdout capture;
    // Both calls have to fail, which gives "falsefalse" followed by the message of the failed set.
    // So reading is refused for these names as well as writing.
    const std::string result = textOf(runSnippet(t.ref, "whenever",
                                                 "local set, e = pcall(set_chat_state, 'k', 'v') "
                                                 "return tostring(set) .. tostring(pcall(get_chat_state, 'k')) .. e"));
    capture.take();
    EXPECT_EQ(result.rfind("falsefalseInternalError ", 0), 0u) << result;
    // The second character of the JSON text is a quote just for the empty name, which has its own
    // message; the others are refused for their file name.
    EXPECT_NE(result.find(name[1] == '"' ? "Invalid character name" : "Refusing the file name"), std::string::npos)
        << result;
  }
  // Either the state directory was not created at all or nothing was put into it.
  EXPECT_TRUE(!std::filesystem::exists(dir_.path() / "state") || std::filesystem::is_empty(dir_.path() / "state"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "state" / "a"));
}

}  // namespace
}  // namespace trevalo
