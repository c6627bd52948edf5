#include "qeth/info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "qeth/http.h"
#include "qeth/network.h"
#include "testing/fake_game_server.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

using test_support::FakeGameServer;
using test_support::FakeReply;
using test_support::FakeRequest;

// The pwd value is the form token that has to turn up in the chat query.
constexpr const char* kStatus =
    "{\"status\":{\"name\":\"Me\",\"turnsplayed\":10,\"ascensions\":2,\"daysthisrun\":3,\"pwd\":\"tok3n\"},"
    "\"inventory\":{}}";

std::string profileLink(const std::string& id) {
  return "<a target=mainpane href=\"showplayer.php?who=" + id + "\">";
}

TEST(PlayerIdFromWhoisAnswer, NeedsExactlyOneProfileLink) {
  struct Case {
    std::string page;
    std::optional<int64_t> id;
  };
  const Case cases[] = {
      {"<b>" + profileLink("1234") + "Some Body</a> (#1234)</b>", 1234},
      {"no such player", std::nullopt},
      {profileLink("7") + " and again " + profileLink("7"), std::nullopt},
      {profileLink("7") + profileLink("8"), std::nullopt},
      {"<a target=mainpane href=\"showplayerXphp?who=55\">", 55},  // the dot is any character
      {"<a target=mainpane href=\"showplayer.php?who=\">", std::nullopt},
      {profileLink("99999999999999999999999"), std::nullopt},  // no such id fits
  };
  for (const Case& c : cases) EXPECT_EQ(playerIdFromWhoisAnswer(c.page), c.id) << c.page;
}

class PlayerLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TREVALO_USE_PROXY_SERVER");
    t_ = test_support::makeTestRef();
  }

  void useGame(FakeGameServer& game) {
    auto& connection = t_.ref.otherStuff.connection;
    connection.serverUri = *Uri::parseAbsolute(game.baseUrl());
    connection.requestChannel = openServerConnection(game.baseUrl());
    test_support::installFakePages(t_.ref, kStatus);
    // Raw page fetches go to the game over the session connection.
    t_.ref.processingStuff->fetchPageFn = [](const RefType& r, const Uri& u, const OptParams& p) {
      return pipedRequest(r, u, p, false);
    };
  }

  test_support::TestRef t_;
};

TEST_F(PlayerLookup, AsksTheChatWithTheFormTokenAndReadsTheProfileLink) {
  FakeGameServer game([](const FakeRequest&) { return FakeReply::ok("<font>" + profileLink("4321") + "Some Body</a>"); });
  useGame(game);

  EXPECT_EQ(getPlayerId("Some Body", t_.ref), 4321);
  auto seen = game.requests();
  // A single request, as the token came from kStatus and not from the server.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // In the query the blanks of "/whois Some Body" become "+", while the slash stays as it is.
  EXPECT_EQ(seen[0].pathAndQuery(), "/submitnewchat.php?pwd=tok3n&graf=/whois+Some+Body");
}

TEST_F(PlayerLookup, LoggedOutSessionFails) {
  FakeGameServer game([](const FakeRequest& r) {
    // Compares the start only, since the query carries token and name. The redirect target gets
    // the plain page below.
    if (r.pathAndQuery().rfind("/submitnewchat.php", 0) == 0) {
      return FakeReply::status(302, "Found").with("Location", "/login.php");
    }
    return FakeReply::ok("login form");
  });
  useGame(game);

  try {
    getPlayerId("Nobody", t_.ref);
    FAIL() << "expected a failure";
  } catch (const ConnectionException& e) {
    // A logged-out session must throw; nullopt would look like an unknown player.
    EXPECT_EQ(e.kind(), ConnectionException::Kind::NotLoggedIn);
  }
}

}  // namespace
}  // namespace trevalo
