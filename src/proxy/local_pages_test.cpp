/*
 * Calls the page functions directly, with the arguments a dispatch would give them, and compares
 * the headers and body of the answer exactly. The fixture turns a target and an optional form body
 * into one request whose password check is bound to that request's own merged parameters. Effects
 * are then read from the places a page can change: the state behind prepared_, the session's Lua
 * script cache, and the fake game's recorded requests and action bar. Tests that depend on a
 * script write it under "scripts/" before the page runs, and those relative paths need the
 * fixture's working directory.
 */
#include "proxy/local_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lua/instance.h"
#include "page_messages.h"
#include "proxy/request_context.h"
#include "proxy/request_operations.h"
#include "proxy/state_gate.h"
#include "qeth/util.h"
#include "state.h"
#include "testing/pipeline_fixture.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

using test_support::gamePage;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::StdoutLines;
using test_support::writeFile;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// The order counts: tests compare this as a vector, so a swapped, repeated or additional header
// fails them.
const HeaderPairs kHtmlHeaders = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

// Keeps order and duplicates, which a map would lose, so that a comparison covers the header list
// as a whole.
HeaderPairs headerPairs(const Response& response) {
  HeaderPairs pairs;
  for (const auto& header : response.headers) pairs.emplace_back(header.name.text(), header.value);
  return pairs;
}

class LocalPagesTest : public test_support::PipelineFixture {
 protected:
  // A request for target with an optional form body, as the dispatch hands
  // it to a page.
  struct Request {
    Uri uri;
    OptParams body;
    // Query and body merged. Where both hold a name, the tests below expect the query's value to
    // win.
    Params all;
    PasswordCheck check;
  };
  Request request(const std::string& target, const OptParams& body = std::nullopt) {
    // The check starts as null because it needs the finished parameter list, which exists once r
    // is built.
    Request r{makeUri(target), body, allParameters(makeUri(target), body), nullptr};
    // Captures its own copy of the parameters. A reference to r.all would dangle as soon as this
    // function's r is gone, while the check is called later by the page.
    r.check = [all = r.all](const RefType& ref) { return pagePasswordCheck(all, ref); };
    return r;
  }
  Response settings(const std::string& target, const OptParams& body = std::nullopt) {
    const Request r = request(target, body);
    return settingsPage(r.uri, r.body, r.all, r.check, prepared_);
  }
  Response automation(const std::string& target, const OptParams& body = std::nullopt) {
    const Request r = request(target, body);
    return automationPage(r.uri, r.body, r.all, r.check, prepared_);
  }
  // Runs after the base fixture is constructed. GoogleTest builds a new fixture object for each
  // test, so state set through this reference starts afresh there.
  RefType prepared_ = prepare();
};

// Every page behind the check refuses a missing or wrong "pwd" and then
// does nothing at all.
TEST_F(LocalPagesTest, APageWithoutTheFormTokenDoesNothing) {
  // The script leaves a mark in the state, so an automation page that ran it before checking the
  // password would be noticed below.
  writeFile("scripts/intercept.lua", "return function(t) set_state('session', 'ran', 'yes') return 'x', '/x' end\n");
  // The refused requests all ask to clear this value, so a settings page that acted on one of them
  // would remove it.
  setState(prepared_, "session", "kept", "1");
  using Page = std::function<Response(const Request&)>;
  // The pages take different arguments; the lambdas bring them to one signature so that one loop
  // can try each refusal on each page.
  const std::pair<const char*, Page> pages[] = {
      {"clear-cache", [&](const Request& r) { return clearScriptCachePage(r.uri, r.check, prepared_); }},
      {"load-settings", [&](const Request& r) { return loadSettingsPage(r.uri, r.check, prepared_); }},
      {"settings", [&](const Request& r) { return settingsPage(r.uri, r.body, r.all, r.check, prepared_); }},
      {"store-settings", [&](const Request& r) { return storeSettingsPage(r.uri, r.check, prepared_); }},
      {"automation", [&](const Request& r) { return automationPage(r.uri, r.body, r.all, r.check, prepared_); }},
  };
  // No "pwd" at all, a wrong one, and an empty one. The second also carries the right token in its
  // body and must still fail: the query's "pwd" is the one that counts, and a good body field does
  // not make up for it.
  const std::pair<std::string, OptParams> refused[] = {
      {"/p?action=set+state&stateset=session&name=kept&value=", std::nullopt},
      {"/p?pwd=wrong&action=set+state&stateset=session&name=kept&value=", Params{{"pwd", "formtoken"}}},
      {"/p?pwd=", Params{{"action", "set state"}, {"stateset", "session"}, {"name", "kept"}, {"value", ""}}},
  };
  // A known cache object to compare by pointer afterwards. If a page put another cache, or none,
  // in its place, the comparison would fail.
  const auto cacheBefore = std::make_shared<LuaScriptCache>();
  session_.requestRef().sessionData().luaScriptCache->set(cacheBefore);
  // Taken after the setup, so requests made while preparing the fixture do not disturb the
  // comparison.
  const size_t gameRequestsBefore = game_.pageRequests().size();
  for (const auto& [name, page] : pages) {
    for (const auto& [target, body] : refused) {
      SCOPED_TRACE(std::string(name) + " " + target);
      const Response response = page(request(target, body));
      // The status is held as three digits, so this is 200: a refusal is an ordinary page with a
      // message, not an HTTP error.
      EXPECT_EQ(response.code, (std::array<int, 3>{2, 0, 0}));
      EXPECT_EQ(headerPairs(response), kHtmlHeaders);
      EXPECT_EQ(response.body, "Invalid pwd field");
    }
  }
  // Each of these checks watches different pages: the cache for clear-cache, "kept" for settings,
  // "ran" for automation, and the game's request count for loading and storing, which both talk to
  // the game.
  EXPECT_EQ(session_.requestRef().sessionData().luaScriptCache->get(), cacheBefore);
  EXPECT_EQ(getState(prepared_, "session", "kept"), "1");
  EXPECT_EQ(getState(prepared_, "session", "ran"), std::nullopt);
  EXPECT_EQ(game_.pageRequests().size(), gameRequestsBefore);
}

TEST_F(LocalPagesTest, TheClearCachePageClosesTheDroppedInstances) {
  // A cached printer instance that leaves a mark when it is closed.
  writeFile(
      "scripts/printer.lua",
      "local keep = newproxy(true)\n"
      "getmetatable(keep).__gc = function() local f = io.open('closed.txt', 'w') f:write('closed') f:close() end\n"
      "return function(t) return t.text .. tostring(keep ~= nil) end\n");
  // This run puts the instance into the cache. "page" followed by tostring(true) gives "pagetrue".
  // Because the returned function uses keep, the proxy stays reachable as long as that function
  // does, and its __gc cannot fire early.
  ASSERT_EQ(std::get<std::string>(run_printer_script(prepared_, makeUri("/a"), makeUri("/a"), "page", {})), "pagetrue");
  // Both preconditions matter: without a filled cache and a missing file, the checks at the end
  // could pass although the page closed nothing.
  ASSERT_TRUE(session_.requestRef().sessionData().luaScriptCache->get());
  ASSERT_FALSE(std::filesystem::exists("closed.txt"));

  const Request r = request("/custom-clear-lua-script-cache?pwd=formtoken");
  const Response response = clearScriptCachePage(r.uri, r.check, prepared_);
  EXPECT_EQ(headerPairs(response), kHtmlHeaders);
  // The exact text shows that this answer skips the printer script, which would have appended
  // "true".
  EXPECT_EQ(response.body, "Cleared Lua script cache.");
  const auto cache = session_.requestRef().sessionData().luaScriptCache->get();
  // Having no cache and having an empty one are equally good outcomes. The file is the stronger
  // proof: it is read straight after the call, so the instance has to be closed by the time the
  // page returns, not at some later collection.
  EXPECT_TRUE(!cache || cache->entries().empty());
  EXPECT_EQ(test_support::readFile("closed.txt"), "closed");
}

TEST_F(LocalPagesTest, TheLoadSettingsPageSaysWhatItTookOver) {
  // Here the token comes from the body alone. The same request is used twice, before and after the
  // game has a bar, so the differing answers come from the stored settings.
  const Request r = request("/custom-load-settings", Params{{"pwd", "formtoken"}});
  EXPECT_EQ(loadSettingsPage(r.uri, r.check, prepared_).body, "Error: No trevalo settings stored on server.");
  // A stored bar with character, ascension and day entries whose state texts are all "fromList
  // []", so the load succeeds without bringing in any values.
  game_.setActionBar(
      "{\"trevalo state\":{\"character\":{\"name\":\"Hero\",\"state\":\"fromList []\"},"
      "\"ascension\":{\"ascension\":\"5\",\"state\":\"fromList []\"},"
      "\"day\":{\"ascension-day\":\"5-2\",\"state\":\"fromList []\"},\"timestamp\":{\"turnsplayed\":\"5\"}}}");
  const Response response = loadSettingsPage(r.uri, r.check, prepared_);
  EXPECT_EQ(headerPairs(response), kHtmlHeaders);
  EXPECT_EQ(response.body, "Settings loaded: [\"Nothing\"].");
}

TEST_F(LocalPagesTest, TheStoreSettingsPageCountsThePostedBar) {
  // A recognisable name to look for in what the game receives.
  setState(prepared_, "ascension", "mark", "stored");
  const Request r = request("/custom-store-settings?pwd=formtoken");
  const Response response = storeSettingsPage(r.uri, r.check, prepared_);
  EXPECT_EQ(headerPairs(response), kHtmlHeaders);
  EXPECT_THAT(game_.actionBar(), HasSubstr("mark"));
  // The count is the size of the whole bar as the game received it, not of the state alone: a bar
  // of 300 bytes must give "Stored 300 bytes.".
  EXPECT_EQ(response.body, "Stored " + std::to_string(game_.actionBar().size()) + " bytes.");
}

TEST_F(LocalPagesTest, TheLogPagesChooseTheLogFromTheRawQueryDecoded) {
  // The name runs from "which=" to the end of the query or to the first dot, and "&" does not end
  // it. The cut comes before the decoding: "Bob-3.ascension-log" loses its ending, while the
  // encoded dot of "Mr%2E%20X-4" survives as "Mr. X-4". An empty name, as in "which=" or
  // "which=.x", asks for the list.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/custom-logs", std::nullopt},
      {"/custom-logs?which=Bob-3", "Bob-3"},
      {"/custom-logs?x=1&which=Bob-3", "Bob-3"},
      {"/custom-logs?which=Bob-3&x=1", "Bob-3&x=1"},
      // The name comes back decoded, as the list's links encode it.
      {"/custom-logs?which=Bob%2D3", "Bob-3"},
      {"/custom-logs?which=Bob%20Smith-1", "Bob Smith-1"},
      {"/custom-logs?which=Bob+Smith-1", "Bob Smith-1"},
      {"/custom-logs?which=Zo%C3%AB-2", "Zo\xc3\xab-2"},
      {"/custom-logs?which=Mr%2E%20X-4", "Mr. X-4"},
      {"/custom-logs?which=a%2Fb-1", "a/b-1"},
      {"/custom-logs?which=Bob-3.ascension-log", "Bob-3"},
      {"/custom-logs?which=", std::nullopt},
      {"/custom-logs?which=.x", std::nullopt},
      {"/custom-logs?which=a.b&which=c", std::nullopt},
  };
  for (const auto& [target, which] : cases) {
    SCOPED_TRACE(target);
    // The outer optional tells whether the callback ran, the inner one what it was given. With a
    // single optional, a call for the list (nullopt) would look like no call.
    std::optional<std::optional<std::string>> asked;
    const Response response = logsPage(makeUri(target), [&](const std::optional<std::string>& name) {
      asked = name;
      return std::string("log page ") + name.value_or("list");
    });
    // Must stop the test here, since the next line dereferences the outer optional.
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, which);
    EXPECT_EQ(headerPairs(response), kHtmlHeaders);
    EXPECT_EQ(response.body, "log page " + which.value_or("list"));
  }
}

TEST_F(LocalPagesTest, TheSettingsPageSetsOrClearsOneValue) {
  struct Case {
    std::string target;
    OptParams body;
    std::optional<std::string> after;  // of session "x", which starts as "old"
  };
  // A value is set or cleared only when action, state set, name and value are all present. An
  // empty value clears, a missing one changes nothing. In the last case the query's "value=query"
  // and right "pwd" come before the body's "b" and "wrong", so the state ends as "query".
  const Case cases[] = {
      {"/custom-settings?pwd=formtoken", std::nullopt, "old"},
      {"/custom-settings?pwd=formtoken&action=set+state&stateset=session&name=x&value=new", std::nullopt, "new"},
      {"/custom-settings?pwd=formtoken&action=set+state&stateset=session&name=x&value=", std::nullopt, std::nullopt},
      {"/custom-settings?pwd=formtoken&action=set+state&stateset=session&name=x", std::nullopt, "old"},
      {"/custom-settings?pwd=formtoken&action=set+state&name=x&value=new", std::nullopt, "old"},
      {"/custom-settings",
       Params{{"pwd", "formtoken"}, {"action", "set state"}, {"stateset", "session"}, {"name", "x"}, {"value", "b"}},
       "b"},
      {"/custom-settings?value=query&pwd=formtoken",
       Params{{"pwd", "wrong"}, {"action", "set state"}, {"stateset", "session"}, {"name", "x"}, {"value", "b"}},
       "query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Reset on each pass, since the case before may have changed or removed the value.
    setState(prepared_, "session", "x", "old");
    const Response response = settings(c.target, c.body);
    EXPECT_EQ(headerPairs(response), kHtmlHeaders);
    // The answer is the same whether or not anything was changed, so the state below is the real
    // evidence. The suffix comes from the printer script.
    EXPECT_EQ(response.body, "Empty page.[printed]");
    EXPECT_EQ(getState(prepared_, "session", "x"), c.after);
  }
}

TEST_F(LocalPagesTest, TheSettingsPageFailsOnAnUnknownAction) {
  // The comparison is exact after decoding: "Set+State" differs in case, and "set+state+" becomes
  // "set state " with a trailing space. An empty action fails too, unlike a missing one, which
  // does nothing.
  for (const std::string action : {"", "Set+State", "set+state+"}) {
    SCOPED_TRACE(action);
    setState(prepared_, "session", "x", "old");
    // Caught by hand rather than with EXPECT_THROW, because the message has to be compared as
    // well.
    try {
      settings("/custom-settings?pwd=formtoken&stateset=session&name=x&value=new&action=" + action);
      ADD_FAILURE() << "no failure";
    } catch (const InternalError& failure) {
      // Decodes the action as a form value, so "set+state+" is expected as "set state ". The "a="
      // prefix makes a single pair, which gives [0] something to refer to even for the empty
      // action.
      EXPECT_EQ(failure.message(), "Custom settings action not recognized: " + decodeFormText("a=" + action)[0].second);
    }
    EXPECT_EQ(getState(prepared_, "session", "x"), "old");
  }
  // The action is right here; the unknown state set alone causes the failure.
  EXPECT_THROW(settings("/custom-settings?pwd=formtoken&action=set+state&stateset=weekly&name=x&value=1"),
               InternalError);
}

TEST_F(LocalPagesTest, TheAutomationPageRunsTheInterceptScript) {
  // The script returns a text and a path with a query. The printer below is given the path without
  // "?q=1".
  writeFile("scripts/intercept.lua",
            "return function(t) return t.request_type .. ' ' .. t.raw_input_params, '/shown.php?q=1' end\n");
  writeFile("scripts/printer.lua", "return function(t) return t.text .. ' as ' .. t.path .. '[printed]' end\n");
  const Response get = automation("/trevalo-automation-script?pwd=formtoken&a=1");
  EXPECT_EQ(headerPairs(get), kHtmlHeaders);
  EXPECT_EQ(get.body, "GET [(\"pwd\",\"formtoken\"),(\"a\",\"1\")] as /shown.php[printed]");
  // The presence of a body turns the request into a POST, and the script sees the query's
  // parameters before the body's.
  const Response post = automation("/trevalo-automation-script?pwd=formtoken", Params{{"b", "2"}});
  EXPECT_EQ(post.body, "POST [(\"pwd\",\"formtoken\"),(\"b\",\"2\")] as /shown.php[printed]");
}

TEST_F(LocalPagesTest, TheAutomationPageHonoursTheCharacterSetting) {
  writeFile("scripts/intercept.lua", "return function(t) return 'ran', '/x' end\n");
  // Exactly "no" disables the page. Any other spelling tried here, and an unset value, leaves it
  // enabled.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"no", false}, {"No", true}, {"NO", true}, {"yes", true}, {std::nullopt, true}};
  for (const auto& [setting, runs] : cases) {
    SCOPED_TRACE(setting.value_or("unset"));
    if (setting) {
      setState(prepared_, "character", "run automation scripts", *setting);
    } else {
      // The case before left "yes" behind, so the unset case has to remove it.
      unsetState(prepared_, "character", "run automation scripts");
    }
    const Response response = automation("/trevalo-automation-script?pwd=formtoken");
    EXPECT_EQ(headerPairs(response), kHtmlHeaders);
    // The notice has no "[printed]", so a disabled page skips the printer as well as the intercept
    // script.
    EXPECT_EQ(response.body, runs ? "ran[printed]"
                                  : "Automation is currently disabled (scripts are not allowed to download pages). Go "
                                    "to the trevalo settings to change it.");
  }
}

TEST_F(LocalPagesTest, AFailingInterceptScriptShowsItsErrorThroughThePrinter) {
  writeFile("scripts/intercept.lua", "return function(t) error('intercept broke') end\n");
  writeFile("scripts/printer.lua", "return function(t) return t.text .. ' at ' .. t.path end\n");
  // Captures standard output, so it has to exist before the page runs.
  StdoutLines out;
  const Response response = automation("/trevalo-automation-script?pwd=formtoken");
  EXPECT_EQ(response.code, (std::array<int, 3>{2, 0, 0}));
  EXPECT_EQ(headerPairs(response), kHtmlHeaders);
  const std::string open = "<pre style=\"color: red\">";
  // The printer adds " at " and its path after the closing text, which shows that a failed script
  // is printed under "/error".
  const std::string close = "</pre>{ Trevalo automation script. } at /error";
  // Both ends are asserted before the cut below. On a shorter body the lengths would underflow or
  // substr would throw.
  ASSERT_THAT(response.body, StartsWith(open + "intercept.lua error: "));
  ASSERT_THAT(response.body, ::testing::EndsWith(close));
  const std::string report = response.body.substr(open.size(), response.body.size() - open.size() - close.size());
  EXPECT_THAT(report, HasSubstr("intercept broke\n"));
  EXPECT_THAT(report, HasSubstr("stack traceback:"));
  // Rebuilds the page from the cut-out report, to show that the error box holds exactly the report
  // and nothing else.
  EXPECT_EQ(response.body, add_error_message_to_page(report, "{ Trevalo automation script. }") + " at /error");
  // The same report also goes to standard output, followed by a line break.
  EXPECT_THAT(out.text(), HasSubstr(report + "\n"));
}

}  // namespace
}  // namespace trevalo
