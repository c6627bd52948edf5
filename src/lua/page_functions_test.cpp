/*
 * Runs short Lua snippets against a fake page loader and checks what the page-loading,
 * link-building and item functions return, request, print and log. The fixture records each load
 * in fetches_, and run() wraps a snippet in pcall so that results and script errors both come back
 * as one string. luaLogTexts() empties the log as it reads it, so a test calls it first to drop
 * earlier lines and again to see what its own calls wrote. Most tests are tables of calls with the
 * expected result, traced by the call text when one fails.
 */
#include <gtest/gtest.h>

#include "lua/runner.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "testing/lua_scripts.h"

namespace trevalo {
namespace {

using test_support::fileLines;
using test_support::makeTestRef;
using test_support::runSnippet;
using test_support::ScratchDirectory;
using test_support::textOf;
using test_support::valuesOf;

// One load as the fake saw it. For a GET the parameters are already part of uri and params is
// nullopt; a POST carries its form in params, where an empty table gives an empty Params and not
// nullopt.
struct Fetch {
  std::string uri;
  OptParams params;
};

class PageFunctionsTest : public ::testing::Test {
 protected:
  // The fake's handler captures this and writes to fetches_, so loads from all calls in a test
  // pile up until the test clears them.
  void SetUp() override {
    test_support::installFakePages(t_.ref, "{}", [this](const Uri& uri, const OptParams& params) {
      // Recorded before the reply is chosen, so item API requests are counted as well as page
      // loads.
      fetches_.push_back({uri.toString(), params});
      if (uri.path == "/api.php") {
        return PageReply{R"({"id":"25","name":"Orcish Frat House blueprints","tags":[1,true]})", uri, {}};
      }
      // The game redirected: the final URI differs from the requested one.
      return PageReply{"page of " + uri.toString(), *Uri::parseAbsolute("http://game.test/final.php"), {}};
    });
  }

  // Runs the body at the automate level; a script error message comes back
  // as the text "ERR:" + message.
  std::string run(const std::string& body) {
    test_support::CapturedStdout capture;
    // At most two results survive: both are joined with "|", while a single one goes through
    // tostring, so a count of 0 comes back as "0". On failure a holds the error message.
    std::string result = textOf(runSnippet(
        t_.ref, "automate",
        "local ok, a, b = pcall(function() " + body + " end) if not ok then return 'ERR:' .. a end "
        "if b ~= nil then return a .. '|' .. b end return tostring(a)"));
    // Replaced on each run, so a check of the printed text must come before the next run().
    stdout_ = capture.take();
    return result;
  }

  std::vector<std::string> luaLogTexts() {
    // The logs have to be run before the file is read, or the lines of the latest calls could be
    // missing.
    t_.runLogs();
    std::vector<std::string> texts;
    for (const auto& line : fileLines("lua-log.txt")) {
      // Drops the varying timing prefix: the 4 skipped characters are "ms] " itself. A line
      // without that mark is kept whole.
      const auto close = line.find("ms] ");
      const std::string text = close == std::string::npos ? line : line.substr(close + 4);
      if (text.rfind("run_lua_code:", 0) != 0) texts.push_back(text);
    }
    // Removing the file makes the next call return only lines written after this one.
    std::filesystem::remove("lua-log.txt");
    return texts;
  }

  // Members are built in this order and destroyed in reverse, so the directory is there before the
  // reference and outlasts it.
  ScratchDirectory dir_;
  test_support::TestRef t_ = makeTestRef();
  std::vector<Fetch> fetches_;
  std::string stdout_;
};

TEST_F(PageFunctionsTest, SubmitPageRefusals) {
  struct Case {
    const char* call;
    const char* message;
  };
  // The cases also pin the order of the checks: arguments first, then the URL, then the method. So
  // 'get' with 'bad url' complains of the URL, and 'get' with '/a.php' of the method. A bare "?"
  // already counts as a query and is refused.
  const Case cases[] = {
      {"submit_page('GET')", "Not enough parameters to submit_page"},
      {"submit_page(nil, '/a.php')", "Wrong parameters to submit_page"},
      {"submit_page('GET', {})", "Wrong parameters to submit_page"},
      {"submit_page('GET', '/a.php', 'x=1')", "submit_page parameter 3 is not a table"},
      {"submit_page('GET', '/a.php?x=1')", "submit_page error: unknown url /a.php?x=1"},
      {"submit_page('GET', '/a.php?')", "submit_page error: unknown url /a.php?"},
      {"submit_page('GET', 'a.php')", "submit_page error: unknown url a.php"},
      {"submit_page('GET', 'http://[x')", "submit_page error: unknown url \"http://[x\""},
      {"submit_page('get', 'bad url')", "submit_page error: unknown url \"bad url\""},
      {"submit_page('get', '/a.php')", "submit_page error: unknown method \"get\", should be GET or POST"},
      {"submit_page('POST', '/a.php')", "submit_page error: parameters Nothing not recognized."},
      {"submit_page('POST', '/a.php', nil)", "submit_page error: parameters Nothing not recognized."},
      {"submit_page('GET', '/a.php', {{key='a', value=1}})",
       "Table keys/values are not strings: (TSTRING,TNUMBER)"},
      {"async_submit_page('GET')", "Not enough parameters to async_submit_page"},
      {"async_submit_page(true, '/a.php')", "Wrong parameters to async_submit_page"},
      {"async_submit_page('GET', '/a.php', 1)", "async_submit_page parameter 3 is not a table"},
      {"async_submit_page('GET', '/a.php?b')", "async_submit_page error: unknown url /a.php?b"},
      {"async_submit_page('PUT', '/a.php')", "async_submit_page error: unknown method \"PUT\", should be GET or POST"},
      {"async_submit_page('POST', '/a.php')", "async_submit_page error: parameters Nothing not recognized."},
      {"make_href()", "Not enough parameters to make_href"},
      {"make_href({})", "Wrong parameters to make_href"},
      {"make_href('/a.php', true)", "make_href parameter 2 is not a table"},
      {"make_href('/a.php?x')", "make_href error: unknown url /a.php?x"},
      {"make_href('x y')", "make_href error: unknown url \"x y\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string printed = std::string("user error (") + c.message + ")";
    EXPECT_EQ(run(std::string("return ") + c.call), "ERR:" + printed);
    // The name is the text before the first parenthesis: "submit_page('GET')" gives submit_page,
    // which the printed error line must name.
    const std::string function = std::string(c.call).substr(0, std::string(c.call).find('('));
    EXPECT_EQ(stdout_, "lua error in " + function + ": " + printed + "\n");
  }
  // Nothing clears fetches_ in the loop, so this covers all the cases: no refused call got as far
  // as a load.
  EXPECT_TRUE(fetches_.empty());
}

TEST_F(PageFunctionsTest, SubmitPageLoadsThroughThePageRoad) {
  struct Case {
    const char* call;
    const char* uri;
    OptParams params;
  };
  const Case cases[] = {
      {"submit_page('GET', '/a.php')", "/a.php", std::nullopt},
      {"submit_page('GET', 'http://other.host/a.php#top')", "/a.php", std::nullopt},
      {"submit_page('GET', '/a.php', {})", "/a.php?", std::nullopt},
      {"submit_page('GET', '/a.php', nil)", "/a.php", std::nullopt},
      {"submit_page('GET', '/a.php', {{key='b', value='2'}, {key='a', value='1'}, {key='b', value='3'}})",
       "/a.php?b=2&a=1&b=3", std::nullopt},
      {"submit_page('GET', '/a.php', {{key='q', value='x &[y]+%=\\233'}})", "/a.php?q=x+%26%5By%5D%2B%25%3D%E9",
       std::nullopt},
      {"submit_page(\"POST\", '/a.php', {})", "/a.php", Params{}},
      {"submit_page('POST', '/a.php', {{key='pwd', value='x y'}})", "/a.php", Params{{"pwd", "x y"}}},
      {"submit_page('POST', 'http://h/a.php#f', {{key='k', value='v'}})", "/a.php", Params{{"k", "v"}}},
      // Only a path on the game server: leading slashes never name a host.
      {"submit_page('GET', 'http://h//evil.invalid/x')", "/evil.invalid/x", std::nullopt},
      {"submit_page('GET', '////evil.invalid/x')", "/evil.invalid/x", std::nullopt},
      {"submit_page('GET', 'http://h//evil.invalid/x', {{key='a', value='1'}})", "/evil.invalid/x?a=1",
       std::nullopt},
      {"submit_page('POST', 'http://h//evil.invalid/x', {})", "/evil.invalid/x", Params{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fetches_.clear();
    // The text names the requested URI, while the second result is the final one after the
    // redirect; a mix-up of the two would show here.
    EXPECT_EQ(run(std::string("return ") + c.call), std::string("page of ") + c.uri + "|http://game.test/final.php");
    ASSERT_EQ(fetches_.size(), 1u);
    EXPECT_EQ(fetches_[0].uri, c.uri);
    EXPECT_EQ(fetches_[0].params, c.params);
  }
}

// What a script returns of the pages submit_page gave it comes back byte
// for byte, whether it is the page itself (taken over, not copied), a page
// it changed, another text of the same length, or the page twice.
TEST_F(PageFunctionsTest, APageFromSubmitPageComesBackAsTheScriptReturnedIt) {
  struct Case {
    const char* body;
    ScriptValues values;
  };
  const std::optional<std::string> a = "page of /a.php";
  const Case cases[] = {
      {"return submit_page('GET', '/a.php')", {a, "http://game.test/final.php"}},
      {"local p = submit_page('GET', '/a.php') return p .. '!'", {*a + "!"}},
      {"local p = submit_page('GET', '/a.php') return string.upper(p)", {"PAGE OF /A.PHP"}},
      {"local p = submit_page('GET', '/a.php') return p, p", {a, a}},
      {"local p = submit_page('GET', '/a.php') local q = submit_page('GET', '/b.php') return p, q",
       {a, "page of /b.php"}},
      {"local p = submit_page('GET', '/a.php') return 14", {"14"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test_support::CapturedStdout capture;
    // Bypasses run(), whose wrapper would join the values into one string and hide how many the
    // script returned. A number comes back as its text, 14 as "14".
    EXPECT_EQ(test_support::valuesOf(test_support::runSnippet(t_.ref, "automate", c.body)), c.values);
  }
}

TEST_F(PageFunctionsTest, SubmitPageTimingLines) {
  // Discards whatever was logged so far.
  luaLogTexts();
  run("return submit_page('GET', '/a.php')");
  // A timed step is logged when it finishes, so the nested steps appear from the innermost
  // outwards.
  EXPECT_EQ(luaLogTexts(), (std::vector<std::string>{"> submit_page_func", "submit_page GET", "submit_page results",
                                                     "submit_page", "< submit_page_func http://game.test/final.php"}));
  run("return submit_page('POST', '/a.php')");
  // A POST without parameters throws inside the innermost step. None of the three enclosing steps
  // logs a line, nor is the closing "<" line reached; the opening line was written before the
  // arguments were read.
  EXPECT_EQ(luaLogTexts(), (std::vector<std::string>{"> submit_page_func"}));
}

TEST_F(PageFunctionsTest, AsyncSubmitPageHandsBackACallback) {
  luaLogTexts();
  // The callback reads a shared result, so it can be called again and gives the same page; its
  // arguments are ignored.
  EXPECT_EQ(run("local cb = async_submit_page('GET', '/a.php', {{key='x', value='1'}}) "
                "local p1, u1 = cb() local p2, u2 = cb('ignored') "
                "assert(p1 == p2 and u1 == u2) return p1, u1"),
            "page of /a.php?x=1|http://game.test/final.php");
  EXPECT_EQ(fetches_.size(), 1u);
  // The "requested" line comes before any result, and the result line appears twice because it is
  // written by each call of the callback, not by the load.
  EXPECT_EQ(luaLogTexts(),
            (std::vector<std::string>{"> async_submit_page_func", "async_submit_page GET", "async_submit_page results",
                                      "async_submit_page", "< async_submit_page_func requested",
                                      "< async_submit_page_func result http://game.test/final.php",
                                      "< async_submit_page_func result http://game.test/final.php"}));
  // Never calling the callback still loads the page.
  EXPECT_EQ(run("return type(async_submit_page('POST', '/b.php', {{key='k', value='v'}}))"), "userdata");
  ASSERT_EQ(fetches_.size(), 2u);
  EXPECT_EQ(fetches_[1].uri, "/b.php");
  EXPECT_EQ(fetches_[1].params, (Params{{"k", "v"}}));
  // Leading slashes never name another host.
  EXPECT_EQ(run("return type(async_submit_page('GET', 'http://h//evil.invalid/x'))"), "userdata");
  ASSERT_EQ(fetches_.size(), 3u);
  EXPECT_EQ(fetches_[2].uri, "/evil.invalid/x");
}

TEST_F(PageFunctionsTest, AsyncCallbackFailuresNameTheCallback) {
  // A page operation that fails (it never should) reaches the script as an
  // error of the callback.
  t_.ref.processingStuff->processPageFn = [](const RefType&, const Uri&, const OptParams&) {
    // The failure is stored in the future instead of thrown, so async_submit_page itself succeeds
    // and the exception surfaces when the callback reads the result. The shared future keeps that
    // state after the promise is gone.
    std::promise<PageResult> p;
    p.set_exception(std::make_exception_ptr(InternalError("lost")));
    return p.get_future().share();
  };
  EXPECT_EQ(run("local cb = async_submit_page('GET', '/a.php') return cb()"), "ERR:InternalError \"lost\"");
  EXPECT_EQ(stdout_, "lua error in async_submit_page_callback: InternalError \"lost\"\n");
}

TEST_F(PageFunctionsTest, MakeHref) {
  struct Case {
    const char* call;
    const char* link;
  };
  const Case cases[] = {
      {"make_href('/a.php')", "/a.php"},
      {"make_href('http://user:secret@h:1/a.php#frag')", "http://user:...@h:1/a.php#frag"},
      {"make_href('http://h/a.php#frag', {{key='a', value='1'}})", "/a.php?a=1"},
      {"make_href('/a.php', {})", "/a.php?"},
      {"make_href('/a.php', nil)", "/a.php"},
      {"make_href('/a.php', {{key='which', value='a b&[c]'}, {key='which', value='2'}})",
       "/a.php?which=a+b%26%5Bc%5D&which=2"},
      {"make_href('/a.php', {{key='h', value='#x'}})", "/a.php?h=#x"},
      {"make_href('/a.php', {{key='s', value='/?:@!$()*,;~'}})", "/a.php?s=/?:@!$()*,;~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(run(std::string("return ") + c.call), c.link);
  }
  // Building a link loads no page and writes no timing line.
  EXPECT_TRUE(fetches_.empty());
  EXPECT_EQ(luaLogTexts(), std::vector<std::string>{});
}

TEST_F(PageFunctionsTest, ApiItemInfo) {
  luaLogTexts();
  for (const char* call : {"get_api_itemid_info()", "get_api_itemid_info({})", "get_api_itemid_info(true)",
                           "get_api_itemid_info('x')"}) {
    SCOPED_TRACE(call);
    // select('#') tells no result from a nil result: a returned nil would count as 1.
    EXPECT_EQ(run(std::string("return select('#', ") + call + ")"), "0");
  }
  EXPECT_TRUE(fetches_.empty());
  EXPECT_EQ(luaLogTexts(), std::vector<std::string>(4, "get_api_itemid_info"));

  // The string '25' is accepted because lua_isnumber also takes text that converts to a number.
  // The JSON array is indexed from 1 in Lua, and its boolean needs tostring because Lua cannot
  // concatenate one.
  EXPECT_EQ(run("local t = get_api_itemid_info('25') return t.name .. ',' .. t.id .. ',' .. t.tags[1] .. ',' .. "
                "tostring(t.tags[2])"),
            "Orcish Frat House blueprints,25,1,true");
  ASSERT_EQ(fetches_.size(), 1u);
  // Looks for the two parts separately, so the rest of the query may change without breaking the
  // test.
  EXPECT_NE(fetches_[0].uri.find("what=item"), std::string::npos);
  EXPECT_NE(fetches_[0].uri.find("&id=25"), std::string::npos);
}

}  // namespace
}  // namespace trevalo
