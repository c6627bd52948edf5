// The settings mirror document: how it is made and how much of a stored one
// is taken back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/printed.h"
#include "state.h"
#include "testing/captured_stdout.h"
#include "testing/test_ref.h"
#include "testing/utf8.h"

namespace trevalo {
namespace {

using Labels = std::vector<std::string>;

// Starts each test with Hero on day 3 of ascension 12 in memory. Values in memory read "memory"
// and those of document() read "stored", so a map's content tells where it came from.
class MirrorTest : public ::testing::Test {
 protected:
  MirrorTest() {
    t_.ref.stateValid = true;
    LoadedState state;
    state.identity = SessionIdentity{"Hero", 12, 3, std::string(32, 'a')};
    state.request = {{"r", "1"}};
    // The name and numbers stand here as well as in the identity because the mirror functions read
    // them from the session map.
    state.session = {{"character", "Hero"}, {"ascension number", "12"}, {"day", "3"}, {"pwd", "pw"}};
    state.character = {{"c", "memory"}, {"only", "in memory"}};
    state.ascension = {{"a", "memory"}};
    state.day = {{"d", "memory"}};
    put(state);
  }
  void put(const LoadedState& state) {
    // Replaces the whole snapshot; a holder of the old pointer keeps the old state.
    t_.ref.otherStuff.sessionData.loadedState->set(std::make_shared<const LoadedState>(state));
  }
  // A copy, so a later put() does not change what a test has kept for comparison.
  LoadedState loaded() const { return *t_.ref.otherStuff.sessionData.loadedState->get(); }

  // A stored document whose maps hold "stored" values.
  static Json document(const std::string& name, const std::string& ascension, const std::string& ascensionDay,
                       const std::string& turns) {
    auto strings = [](std::vector<std::pair<std::string, std::string>> members) {
      std::vector<std::pair<std::string, Json>> object;
      for (auto& [k, v] : members) object.emplace_back(k, Json::fromString(v));
      return Json::fromObject(object);
    };
    // The order of the members matters: tests below reach them by index, with character 0,
    // ascension 1, day 2 and timestamp 3.
    return Json::fromObject({
        {"character", strings({{"name", name}, {"state", show(StateMap{{"c", "stored"}})}})},
        {"ascension", strings({{"ascension", ascension}, {"state", show(StateMap{{"a", "stored"}})}})},
        {"day", strings({{"ascension-day", ascensionDay}, {"state", show(StateMap{{"d", "stored"}})}})},
        {"timestamp", strings({{"turnsplayed", turns}})},
    });
  }

  std::pair<Labels, std::string> apply(const Json& stored, int64_t turns) {
    test_support::CapturedStdout capture;  // ends on a throw too
    Labels labels = loadStateJSON(t_.ref, stored, turns);
    return {labels, capture.take()};
  }

  test_support::TestRef t_ = test_support::makeTestRef();
};

// Each row is one outcome of the checks in loadStateJSON, which go from turns to name to ascension
// to day and stop taking maps at the first mismatch.
TEST_F(MirrorTest, DecisionTable) {
  const StateMap memC = {{"c", "memory"}, {"only", "in memory"}}, memA = {{"a", "memory"}}, memD = {{"d", "memory"}};
  const StateMap newC = {{"c", "stored"}}, newA = {{"a", "stored"}}, newD = {{"d", "stored"}};
  const Labels nothing = {"Nothing"}, account = {"account", "skills"},
               ascension = {"account", "skills", "ascension flags"},
               everything = {"account", "skills", "ascension flags", "day flags"};
  struct Case {
    Json stored;
    int64_t turns;
    Labels labels;
    StateMap c, a, d;
    std::string printed;
  };
  const std::string all = "loading character state\nloading ascension state\nloading day state\n";
  // With 121 turns played, stored turns of 121 and 500 are taken and 120 is old. Ascension "012"
  // matches because it is compared as the number 12, while "12-03" fails because the day is
  // compared as text. An unreadable ascension "x" counts as a different one. The printed lines
  // come before the comparison they announce, so "loading ascension state" appears even when the
  // ascension differs.
  const Case cases[] = {
      {document("Hero", "12", "12-3", "121"), 121, everything, newC, newA, newD, all},
      {document("Hero", "12", "12-3", "500"), 121, everything, newC, newA, newD, all},
      {document("Hero", "12", "12-3", "120"), 121, nothing, memC, memA, memD, "server settings are old (120,121)\n"},
      {document("Other", "12", "12-3", "121"), 121, nothing, memC, memA, memD, "loading character state\n"},
      {document("hero", "12", "12-3", "121"), 121, nothing, memC, memA, memD, "loading character state\n"},
      {document("Hero", "11", "12-3", "121"), 121, account, newC, memA, memD,
       "loading character state\nloading ascension state\n"},
      {document("Hero", "x", "12-3", "121"), 121, account, newC, memA, memD,
       "loading character state\nloading ascension state\n"},
      {document("Hero", "012", "12-3", "121"), 121, everything, newC, newA, newD, all},
      {document("Hero", "12", "12-03", "121"), 121, ascension, newC, newA, memD, all},
      {document("Hero", "12", "12-4", "121"), 121, ascension, newC, newA, memD, all},
      {Json::fromObject({{"character", Json::fromObject({})}}), 121, nothing, memC, memA, memD,
       "no turnsplayed timestamp for server settings\n"},
  };
  const LoadedState original = loaded();
  for (const auto& c : cases) {
    // An earlier row may have replaced the maps, so each starts from the same state.
    put(original);
    const auto [labels, printed] = apply(c.stored, c.turns);
    const std::string which = c.stored.dump();
    EXPECT_EQ(labels, c.labels) << which;
    EXPECT_EQ(printed, c.printed) << which;
    const LoadedState after = loaded();
    EXPECT_EQ(after.character, c.c) << which;
    EXPECT_EQ(after.ascension, c.a) << which;
    EXPECT_EQ(after.day, c.d) << which;
    // These parts are not taken from a document, whatever it holds.
    EXPECT_EQ(after.identity, original.identity);
    EXPECT_EQ(after.request, original.request);
    EXPECT_EQ(after.session, original.session);
  }
}

TEST_F(MirrorTest, FailuresLeaveTheStateUnchanged) {
  Json garbledCharacter = document("Hero", "12", "12-3", "121");
  // Member 1 of the character object is its "state" text, which then no longer parses as a map.
  garbledCharacter.object[0].second.object[1].second = Json::fromString("garbage");
  Json noDay = document("Hero", "12", "12-3", "121");
  // Fails late: the character and ascension maps have been parsed by the time the day is looked
  // up, so this case shows that nothing is applied before the whole document is read.
  noDay.object.erase(noDay.object.begin() + 2);
  Json noTurns = document("Hero", "12", "12-3", "121");
  // The timestamp is still there but empty, which is a failure; a document with no timestamp at
  // all just loads "Nothing".
  noTurns.object[3].second.object.clear();
  Json textTurns = document("Hero", "12", "12-3", "many");

  // The first four have the wrong shape: a member or inner value of the wrong kind, a string that
  // merely looks like an object, and an array.
  const Json cases[] = {
      Json::fromObject({{"timestamp", Json::fromInteger(5)}}),
      Json::fromObject({{"character", Json::fromObject({{"name", Json::fromInteger(1)}})}}),
      Json::fromString("{}"),
      Json::fromArray({}),
      garbledCharacter,
      noDay,
      noTurns,
      textTurns,
  };
  const LoadedState original = loaded();
  for (const auto& stored : cases) {
    EXPECT_THROW(apply(stored, 121), InternalError) << stored.dump();
    EXPECT_EQ(loaded(), original) << stored.dump();
  }
}

TEST_F(MirrorTest, SessionValuesAreNeeded) {
  const Json stored = document("Hero", "12", "12-3", "121");
  struct Case {
    std::string name;
    std::optional<std::string> value;  // nullopt: removed
  };
  // The last two are present but are not whole integers.
  const Case cases[] = {{"character", std::nullopt}, {"ascension number", std::nullopt}, {"day", std::nullopt},
                        {"ascension number", "twelve"}, {"day", "3rd"}};
  const LoadedState original = loaded();
  for (const auto& c : cases) {
    LoadedState changed = original;
    if (c.value) {
      changed.session[c.name] = *c.value;
    } else {
      changed.session.erase(c.name);
    }
    put(changed);
    EXPECT_THROW(apply(stored, 121), InternalError) << c.name;
    // The expected state is the one with the broken session value, not the original.
    EXPECT_EQ(loaded(), changed) << c.name;
    // makeStateJSON prints its timestamp line before it parses the numbers, so output can appear
    // even though the call throws.
    test_support::CapturedStdout capture;
    EXPECT_THROW(makeStateJSON(t_.ref, 121), InternalError) << c.name;
    capture.take();
  }
  put(original);
  // The session values are whole again, so the failure comes from the invalid state alone.
  t_.ref.stateValid = false;
  EXPECT_THROW(apply(stored, 121), InternalError);
  EXPECT_THROW(makeStateJSON(t_.ref, 121), InternalError);
}

TEST_F(MirrorTest, MadeDocument) {
  test_support::CapturedStdout capture;
  const Json made = makeStateJSON(t_.ref, 121);
  EXPECT_EQ(capture.take(),
            "new server settings timestamp: (121,{\"turnsplayed\":\"121\"})\n");
  // Each map is stored as its printed "fromList [...]" text inside a JSON string, which is why its
  // quotes are escaped.
  EXPECT_EQ(made.dump(),
            R"({"character":{"name":"Hero","state":"fromList [(\"c\",\"memory\"),(\"only\",\"in memory\")]"},)"
            R"("ascension":{"ascension":"12","state":"fromList [(\"a\",\"memory\")]"},)"
            R"("day":{"ascension-day":"12-3","state":"fromList [(\"d\",\"memory\")]"},)"
            R"("timestamp":{"turnsplayed":"121"}})");
}

TEST_F(MirrorTest, NumbersAreWrittenCanonically) {
  LoadedState state = loaded();
  // Both texts parse as integers, 12 and 3, and the document must hold their plain decimal form
  // and not a copy of the session's text.
  state.session["ascension number"] = "0x0C";
  state.session["day"] = " 3";
  put(state);
  test_support::CapturedStdout capture;
  // Negative turns are written like other numbers.
  const Json made = makeStateJSON(t_.ref, -5);
  EXPECT_EQ(capture.take(),
            "new server settings timestamp: (-5,{\"turnsplayed\":\"-5\"})\n");
  EXPECT_EQ(made.find("ascension")->find("ascension")->string, "12");
  EXPECT_EQ(made.find("day")->find("ascension-day")->string, "12-3");
}

TEST_F(MirrorTest, RoundTripRestoresTheMaps) {
  LoadedState state = loaded();
  // A quote, a backslash, a newline, a high byte and a control byte must each survive the escaping
  // of the map text and of the JSON around it.
  state.character = {{"q\"uote", "back\\slash"}, {"line", "a\nb"}, {"\xe9", "\x01"}};
  state.ascension = {};
  state.day = {{"fight.x", "1"}};
  put(state);
  test_support::CapturedStdout capture;
  const Json made = makeStateJSON(t_.ref, 121);
  capture.take();

  // Every mirrored map is changed first, so equality at the end can come only from the document.
  LoadedState changed = state;
  changed.character = {{"other", "1"}};
  changed.ascension = {{"x", "y"}};
  changed.day = {};
  put(changed);
  const auto [labels, printed] = apply(made, 121);
  EXPECT_EQ(labels, (Labels{"account", "skills", "ascension flags", "day flags"}));
  // The stored ascension map is empty, so this also shows that loading replaces a map and does not
  // merge into it.
  EXPECT_EQ(loaded(), state);
}

// The document goes to the game server as text: that text is UTF-8 JSON
// whatever bytes the character's name and values hold, and reading it back
// gives the same state.
TEST_F(MirrorTest, PostedTextIsUtf8AndReadsBackTheSameState) {
  LoadedState state = loaded();
  // Mixes a lone high byte, a valid two-byte sequence and bytes that cannot stand in UTF-8, so
  // neither reading of the name as a whole fits.
  const std::string name = "H\xe9ro \xc3\xa9\xff\x80";
  state.identity.characterName = name;
  // loadStateJSON compares the stored name with this session value.
  state.session["character"] = name;
  state.character = {{"\xe9t\xe9", "\xff\xfe\x80"}, {"utf-8", "\xc3\xa9"}};
  state.day = {{"\x7f\x80", "\x01"}};
  put(state);
  test_support::CapturedStdout capture;
  const std::string posted = makeStateJSON(t_.ref, 121).dump();
  capture.take();
  EXPECT_TRUE(test_support::isUtf8(posted)) << posted;

  LoadedState changed = state;
  changed.character = {};
  changed.day = {{"other", "1"}};
  put(changed);
  const auto stored = Json::parse(posted);
  // Stops here on a failed parse, since the next step dereferences the result.
  ASSERT_TRUE(stored);
  const auto [labels, printed] = apply(*stored, 121);
  // A first label of "account" needs the name to have come back byte for byte.
  EXPECT_EQ(labels, (Labels{"account", "skills", "ascension flags", "day flags"}));
  EXPECT_EQ(loaded(), state);
}

}  // namespace
}  // namespace trevalo
