/*
 * These tests run the settings load and store against a fake game whose action bar is set per
 * test. They look at the posted form, the state held in memory, the database rows and the printed
 * lines. prepare() supplies the RefType that the calls need, and barPosts() shows what reached the
 * game.
 */
#include "proxy/settings_mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy/request_operations.h"
#include "qeth/util.h"
#include "state.h"
#include "support/json.h"
#include "testing/pipeline_fixture.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using test_support::StdoutLines;

class SettingsMirrorTransportTest : public test_support::PipelineFixture {
 protected:
  // The posts to "/actionbar.php" the game got, as form pairs.
  std::vector<Params> barPosts() {
    std::vector<Params> posts;
    for (const auto& request : game_.pageRequests()) {
      // The fetch goes to the same page with a query, so comparing path and query together counts
      // the posts alone.
      if (request.method == "POST" && request.pathAndQuery() == "/actionbar.php") {
        posts.push_back(decodeFormText(request.body));
      }
    }
    return posts;
  }
  // A mirror of the character Hero in ascension 5, day 2, at turns.
  static std::string mirror(int64_t turns) {
    // The inner state is text within JSON, so its quotes are escaped once for JSON and once more
    // for C++. Parsed, the first one reads fromList [("skill","yes")].
    return "{\"character\":{\"name\":\"Hero\",\"state\":\"fromList [(\\\"skill\\\",\\\"yes\\\")]\"},"
           "\"ascension\":{\"ascension\":\"5\",\"state\":\"fromList [(\\\"a\\\",\\\"1\\\")]\"},"
           "\"day\":{\"ascension-day\":\"5-2\",\"state\":\"fromList []\"},"
           "\"timestamp\":{\"turnsplayed\":\"" + std::to_string(turns) + "\"}}";
  }
};

TEST_F(SettingsMirrorTransportTest, TheActionBarPathNamesTheProgram) {
  // Spaces appear as plus signs here because this is a query; the posted "for" field, compared
  // after decoding, has plain spaces.
  EXPECT_EQ(actionBarFetchPath(), "/actionbar.php?action=fetch&for=trevalo+3.0-beta+by+Pellam&format=json");
}

TEST_F(SettingsMirrorTransportTest, StoreKeepsTheGamesMembersAndPutsTheMirrorLast) {
  const RefType ref = prepare();
  setState(ref, "ascension", "a", "1");
  // The mirror's name occurs twice, at the front and in the middle, so the test fails if the store
  // drops just one of them or puts the new mirror in an old one's place.
  game_.setActionBar("{\"trevalo state\":{\"old\":1},\"pages\":[1,2],\"trevalo state\":2,\"x\":\"y\"}");
  StdoutLines out;
  const std::string stored = storeSettingsOnServer(ref);
  EXPECT_THAT(out.text(), HasSubstr("new server settings timestamp: "));

  const auto posts = barPosts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].size(), 4u);
  EXPECT_EQ(posts[0][0], (std::pair<std::string, std::string>{"action", "set"}));
  EXPECT_EQ(posts[0][1], (std::pair<std::string, std::string>{"for", "trevalo 3.0-beta by Pellam"}));
  EXPECT_EQ(posts[0][2], (std::pair<std::string, std::string>{"format", "json"}));
  EXPECT_EQ(posts[0][3].first, "bar");
  EXPECT_EQ(posts[0][3].second, stored);

  const std::optional<Json> bar = Json::parse(stored);
  ASSERT_TRUE(bar && bar->isObject());
  // Four members went in, two old mirrors were dropped and one new mirror was added, which leaves
  // three.
  ASSERT_EQ(bar->object.size(), 3u);
  EXPECT_EQ(bar->object[0].first, "pages");
  EXPECT_EQ(bar->object[1].first, "x");
  EXPECT_EQ(bar->object[2].first, "trevalo state");
  EXPECT_TRUE(bar->object[2].second.isObject());
  // Equal text needs the same state and the same turn count, so the store must have got 100 turns
  // from the game's status.
  EXPECT_EQ(bar->object[2].second.dump(), makeStateJSON(ref, 100).dump());
  // The post went through the page processing: it has its row with the form.
  const auto rows = session_.pageloads(1);
  ASSERT_EQ(rows.size(), 1u);
  // Column 7 holds the path and column 8 the printed form, which is optional and has to be
  // dereferenced.
  EXPECT_EQ(rows[0][7], "/actionbar.php");
  EXPECT_THAT(*rows[0][8], HasSubstr("(\"action\",\"set\")"));
}

TEST_F(SettingsMirrorTransportTest, LoadWithoutAMirrorTouchesNothing) {
  const RefType ref = prepare();
  game_.setActionBar("{\"pages\":[]}");
  const auto state = ref.sessionData().loadedState->get();
  // nullopt means the bar had no mirror; a mirror from which nothing is taken gives the printed
  // list ["Nothing"] instead.
  EXPECT_EQ(loadSettingsFromServer(ref), std::nullopt);
  EXPECT_EQ(ref.sessionData().loadedState->get(), state);
}

TEST_F(SettingsMirrorTransportTest, LoadTakesOverANewerMirrorAndStoresTheSets) {
  const RefType ref = prepare();
  // The first mirror has to win: 500 turns is ahead of the game's 100 and is taken over, while the
  // second, at 1 turn, would be too old.
  game_.setActionBar("{\"trevalo state\":" + mirror(500) + ",\"trevalo state\":" + mirror(1) + "}");
  StdoutLines out;
  const std::optional<std::string> loaded = loadSettingsFromServer(ref);
  ASSERT_TRUE(loaded);
  EXPECT_THAT(*loaded, HasSubstr("\"account\""));
  EXPECT_THAT(out.text(), HasSubstr("storing loaded settings."));
  EXPECT_EQ(getState(ref, "character", "skill"), "yes");
  // The value must also have reached the database, not just the state in memory.
  EXPECT_EQ(session_.stateRows("SELECT name, value FROM character"),
            (std::vector<DbRow>{{std::string("skill"), std::string("yes")}}));
}

TEST_F(SettingsMirrorTransportTest, LoadOfAnOldMirrorTakesNothingButStillStoresTheSets) {
  const RefType ref = prepare();
  setState(ref, "ascension", "mine", "kept");
  // With 5 turns against the game's 100 this mirror is older, so the local value "mine" has to
  // survive.
  game_.setActionBar("{\"trevalo state\":" + mirror(5) + "}");
  StdoutLines out;
  EXPECT_EQ(loadSettingsFromServer(ref), std::optional<std::string>("[\"Nothing\"]"));
  EXPECT_THAT(out.text(), HasSubstr("storing loaded settings."));
  EXPECT_EQ(getState(ref, "ascension", "mine"), "kept");
}

TEST_F(SettingsMirrorTransportTest, FailuresOfTheFetchStopBothBeforeAnything) {
  const RefType ref = prepare();
  // A valid JSON array gets past the parser and is stopped by the object check.
  game_.setActionBar("[1,2]");
  EXPECT_THROW(loadSettingsFromServer(ref), InternalError);
  EXPECT_THROW(storeSettingsOnServer(ref), InternalError);
  game_.setLoggedIn(false);
  StdoutLines out;
  // Caught by hand because the printed text is checked as well as the type.
  try {
    storeSettingsOnServer(ref);
    ADD_FAILURE() << "stored while logged out";
  } catch (const ConnectionException& e) {
    EXPECT_EQ(e.printed(), "Not logged in");
  }
  EXPECT_THROW(loadSettingsFromServer(ref), ConnectionException);
  // Checked last, so it covers both failed stores: the one with the array and the one while logged
  // out.
  EXPECT_TRUE(barPosts().empty());
}

}  // namespace
}  // namespace trevalo
