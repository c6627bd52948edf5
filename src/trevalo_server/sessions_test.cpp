/*
 * Checks the request helpers with tables of inputs and expected results, and the sessions map with
 * connectors that never reach a network. CountingSessions records each connector call, so tests
 * can tell a created session from a found one. Channel and cell pointers are compared for
 * identity, which shows that sessions are shared rather than rebuilt.
 */
#include "trevalo_server/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "lua/instance.h"
#include "qeth/network.h"
#include "qeth/util.h"

namespace trevalo {
namespace {

TEST(UpstreamUserAgent, VersionPlatformBrowserAndTheSafariWorkaround) {
  const std::string start = "trevalo/3.0-beta (linux)";
  const std::string workaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  struct Case {
    std::optional<std::string> browser;
    // An empty browser text still adds the blank, unlike an absent one, and the lower-case
    // "safari" row shows that the search minds letter case.
    std::string expected;
  } cases[] = {
      {std::nullopt, start},
      {"", start + " "},
      {"Mozilla/5.0 Firefox/120.0", start + " Mozilla/5.0 Firefox/120.0"},
      {"Mozilla/5.0 Version/17.0 Safari/605.1.15", start + " Mozilla/5.0 Version/17.0 Safari/605.1.15" + workaround},
      {"Mozilla/5.0 Chrome/120.0 Safari/537.36", start + " Mozilla/5.0 Chrome/120.0 Safari/537.36"},
      {"mozilla safari", start + " mozilla safari"},
  };
  // value_or labels a failing row even when the browser text is absent.
  for (const auto& c : cases) EXPECT_EQ(upstreamUserAgent(c.browser), c.expected) << c.browser.value_or("(none)");
}

TEST(RepairRequestTarget, KeepsOnlyTheLocationOnTheGameServer) {
  struct Case {
    std::string target;
    std::string repaired;
  } cases[] = {
      {"/main.php?x=1", "/main.php?x=1"},
      {"//trevalo-test", "/trevalo-test"},
      {"///favicon.ico", "/favicon.ico"},
      {"//", "/"},
      {"//a//b?c", "/a//b?c"},
      // Absolute form: the named host never counts.
      {"http://evil.example/fight.php?a=1", "/fight.php?a=1"},
      {"http://evil.example", "/"},
      {"https://user:pw@evil.example:81//x?q", "/x?q"},
  };
  for (const auto& c : cases) {
    // Dereferenced without a check, so each target in the table must parse as a reference.
    // "//trevalo-test" parses with a host and no path, which the repair has to turn back into a
    // path.
    Uri parsed = *Uri::parseReference(c.target);
    Uri repaired = repairRequestTarget(parsed);
    EXPECT_EQ(repaired.toRawString(), c.repaired) << c.target;
    EXPECT_FALSE(repaired.hasScheme()) << c.target;
    // The raw text alone would not show how it was parsed; a host left in the authority could
    // still redirect the request when it is resolved.
    EXPECT_FALSE(repaired.authority.has_value()) << c.target;
  }
}

TEST(ChatRequests, ExactPathsOnly) {
  struct Case {
    std::string target;
    bool chat;
  } cases[] = {
      {"/favicon.ico", true},          {"/newchatmessages.php", true}, {"/newchatmessages.php?lasttime=5", true},
      {"/submitnewchat.php?graf=hi", true}, {"/newchatmessages.php/", false}, {"/NewChatMessages.php", false},
      {"/main.php", false},            {"/", false},
  };
  // Parsing splits off the query first, so "?lasttime=5" does not spoil the match, while a
  // trailing slash belongs to the path and does.
  for (const auto& c : cases) EXPECT_EQ(isChatRequest(*Uri::parseReference(c.target)), c.chat) << c.target;
}

TEST(ServerSettings, BaseUrlAndServerKey) {
  struct Case {
    std::optional<std::string> server;
    std::optional<std::string> proxy;
    std::string baseUrl;
    std::string key;
  } cases[] = {
      {std::nullopt, std::nullopt, kDefaultServerUrl, kDefaultServerUrl},
      {"http://127.0.0.1:9/", std::nullopt, "http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"", std::nullopt, "", ""},
      {"http://127.0.0.1:9/", "127.0.0.1:3128", "http://127.0.0.1:9/", "proxy://127.0.0.1:3128/"},
      {std::nullopt, "", kDefaultServerUrl, "proxy:///"},
  };
  for (const auto& c : cases) {
    ServerSettings settings = serverSettingsFrom(c.server, c.proxy);
    EXPECT_EQ(settings.baseUrl, c.baseUrl);
    EXPECT_EQ(settings.serverKey, c.key);
  }
  // makeRequestRef throws on a base URL that is not absolute, so the default has to pass this
  // parse for requests to work with TREVALO_SERVER unset.
  EXPECT_TRUE(Uri::parseAbsolute(kDefaultServerUrl).has_value());
}

// A request channel whose connections never open: no network in these tests.
RequestChannel offlineChannel(const std::string& key) {
  ConnectionOptions options;
  // Replaces the step that opens a stream, so a channel can be created and compared while any
  // attempt to connect fails with NetworkError.
  options.connector = [](const std::string&) -> std::unique_ptr<BufferedStream> {
    throw NetworkError("no network in this test");
  };
  return openServerConnection(key, std::move(options));
}

// A sessions map whose game-server connections are counted, not opened.
struct CountingSessions {
  // This counter and keys are declared before map, so they exist before its connector can run and
  // are destroyed after it.
  std::atomic<int> connections{0};
  std::vector<std::string> keys;
  SessionsMap map{std::make_shared<DatabaseOwners>(), [this](const std::string& key) {
                    ++connections;
                    // A plain vector is enough: the map calls its connector under its own lock, so
                    // no two calls push at once.
                    keys.push_back(key);
                    return offlineChannel(key);
                  }};
};

TEST(SessionsMap, KeyedBySessionIdAndServerKey) {
  CountingSessions sessions;
  const std::string game = "http://127.0.0.1:9/";
  // The id that stands for "no session id"; the cookies in the loop below must give the same one.
  auto noId = getSessionId(std::nullopt);
  ServerSessionType a = sessions.map.findOrCreateSession({noId, game});
  // No cookie, no PHPSESSID, two of them: all the one session without an id.
  for (std::optional<std::string> cookie : {std::optional<std::string>("other=1"),
                                             std::optional<std::string>("PHPSESSID=ab; PHPSESSID=cd")}) {
    // Equal channels mean the stored session was found, since each creation makes a new channel.
    EXPECT_EQ(sessions.map.findOrCreateSession({getSessionId(cookie), game}).pageConnection, a.pageConnection);
  }
  ServerSessionType b = sessions.map.findOrCreateSession({getSessionId(std::string("PHPSESSID=ab")), game});
  ServerSessionType c = sessions.map.findOrCreateSession({getSessionId(std::string("PHPSESSID=cd")), game});
  // Same id as the first session but another server key, so this must be a separate session.
  ServerSessionType d = sessions.map.findOrCreateSession({noId, "proxy://127.0.0.1:3128/"});
  EXPECT_NE(b.pageConnection, a.pageConnection);
  EXPECT_NE(c.pageConnection, b.pageConnection);
  EXPECT_NE(d.pageConnection, a.pageConnection);
  // One connection each for a, b, c and d; the two lookups in the loop added none.
  EXPECT_EQ(sessions.connections, 4);
  EXPECT_EQ(sessions.keys.back(), "proxy://127.0.0.1:3128/");
  EXPECT_EQ(sessions.map.size(), 4u);
  // The earlier session stays, with its cells.
  ServerSessionType again = sessions.map.findOrCreateSession({getSessionId(std::string("PHPSESSID=ab")), game});
  // Both copies point to the same cell, so a state loaded through one is seen through the other.
  EXPECT_EQ(again.serverSessionData.loadedState, b.serverSessionData.loadedState);
}

TEST(SessionsMap, NewSessionStartsEmpty) {
  CountingSessions sessions;
  // Taken ahead of the creation, so the session's first request time can't be earlier.
  auto before = std::chrono::system_clock::now();
  ServerSessionType s = sessions.map.findOrCreateSession({std::nullopt, "http://127.0.0.1:9/"});
  EXPECT_EQ(s.chatConnection, s.pageConnection);
  const auto& data = s.serverSessionData;
  // The cell holds a slot from the start and only the status inside is null, whereas the item data
  // and loaded state cells hold null themselves.
  EXPECT_EQ(data.cachedStatus->get()->status, nullptr);
  EXPECT_GE(data.lastRequestTime->get(), before);
  EXPECT_EQ(data.itemDataCache->get(), nullptr);
  EXPECT_EQ(data.loadedState->get(), nullptr);
  ASSERT_NE(data.luaScriptCache->get(), nullptr);
  EXPECT_TRUE(data.luaScriptCache->get()->entries().empty());
  EXPECT_TRUE(data.logDatabase && data.stateDatabase);
}

TEST(SessionsMap, TwoRequestsWithANewKeyCreateOneSession) {
  CountingSessions sessions;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized up front, so each thread writes its own element and the vector never reallocates under
  // them.
  std::vector<RequestChannel> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Lets no thread go on until all eight have arrived, which makes the lookups likely to
      // overlap.
      start.arrive_and_wait();
      seen[i] = sessions.map.findOrCreateSession({getSessionId(std::string("PHPSESSID=same")), "k://x/"}).pageConnection;
    });
  }
  // Joining first makes the reads of seen below free of races.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sessions.connections, 1);
  for (const auto& channel : seen) EXPECT_EQ(channel, seen[0]);
}

// The connector throws on its first call and succeeds on the second, so the same key can be tried
// twice.
TEST(SessionsMap, AFailedCreationLeavesTheMapAsItWas) {
  int calls = 0;
  SessionsMap map(std::make_shared<DatabaseOwners>(), [&](const std::string&) -> RequestChannel {
    if (++calls == 1) throw InternalError("cannot start");
    // A null channel is stored like any other, as the map doesn't inspect what the connector
    // returns.
    return nullptr;
  });
  EXPECT_THROW(map.findOrCreateSession({std::nullopt, "k"}), InternalError);
  EXPECT_EQ(map.size(), 0u);
  map.findOrCreateSession({std::nullopt, "k"});
  // The second lookup called the connector again, so the failure was not remembered.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(map.size(), 1u);
}

TEST(RequestRef, PageAndChatRequestsDifferOnlyWhereTheyShould) {
  RequestChannel pageChannel = offlineChannel("k://x/");
  RequestChannel chatChannel = offlineChannel("k://y/");
  // Unlike sessions made by the map, this one has two different channels, so picking the wrong one
  // shows up. The order is chat, then page.
  ServerSessionType session{chatChannel, pageChannel, {}};
  session.serverSessionData.loadedState = std::make_shared<Cell<std::shared_ptr<const LoadedState>>>();
  auto logQueue = std::make_shared<Channel<LogAction>>();
  auto discardQueue = std::make_shared<Channel<LogAction>>();
  // The pointer is compared below, not the 3: the reference must share this counter rather than
  // copy its value.
  auto shared = std::make_shared<std::atomic<int>>(3);
  struct Case {
    bool chat;
    LogChannel logChannel;
    RequestChannel requestChannel;
  } cases[] = {{false, logQueue, pageChannel}, {true, discardQueue, chatChannel}};
  for (const auto& c : cases) {
    RefType ref = makeRequestRef(session, c.chat, shared, requestCookie("PHPSESSID=ab"), "agent", "http://127.0.0.1:9/",
                                 logQueue, discardQueue);
    EXPECT_EQ(ref.logStuff.logChannel, c.logChannel);
    EXPECT_EQ(ref.logStuff.mainLogChannel, logQueue);
    EXPECT_EQ(ref.connection().requestChannel, c.requestChannel);
    EXPECT_EQ(ref.connection().cookie.text, "PHPSESSID=ab");
    // The session id is the hash of the cookie's value "ab", not of the whole text "PHPSESSID=ab".
    EXPECT_EQ(ref.connection().cookie.sessionId, md5Hex("ab"));
    EXPECT_EQ(ref.connection().userAgent, "agent");
    EXPECT_EQ(ref.connection().serverUri.toRawString(), "http://127.0.0.1:9/");
    EXPECT_EQ(ref.sessionData().loadedState, session.serverSessionData.loadedState);
    EXPECT_EQ(ref.otherStuff.intervalDepth, shared);
    EXPECT_FALSE(ref.processingStuff.has_value());
    EXPECT_FALSE(ref.stateValid);
  }
  // The text has no scheme, so it fails to parse as an absolute URI and no reference is returned.
  EXPECT_THROW(makeRequestRef(session, false, shared, requestCookie(std::nullopt), "a", "not absolute", logQueue, discardQueue),
               InternalError);
}

}  // namespace
}  // namespace trevalo
