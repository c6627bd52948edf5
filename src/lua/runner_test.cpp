/*
 * Drives the script runner through real Lua files: each runner test writes a script into a scratch
 * directory, calls an entry point or the runner under it, and checks the returned variant, the
 * lines printed to stdout, the Lua stack height or the session's script cache. The flag stateValid
 * of the test reference decides the path taken: while it is false an instance is built for each
 * call, once it is true the instance is kept in the cache between calls. One fixture adds fake
 * page loads whose hook runs in the middle of a host call, which lets tests interleave threads or
 * change the session at that point. The memory and time fixtures pass their own limits to
 * setupLuaInstance, and the time tests mostly use a clock that advances by being read.
 */
#include "lua/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "state.h"

#include "lua/host.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "testing/lua_scripts.h"

namespace trevalo {
namespace {

using test_support::fileLines;
using test_support::makeTestRef;
using test_support::ScratchDirectory;
using test_support::writeFile;

// The parse result is dereferenced unchecked, so text has to be a valid reference. The malformed
// URI needed by the intercept test is therefore returned by the script and does not pass through
// here.
Uri uri(const char* text) { return *Uri::parseReference(text); }

// stateValid is left as makeTestRef gives it, which means no caching; a test that wants the cached
// instance sets it to true before its first call.
class RunnerTest : public ::testing::Test {
 protected:
  // Cached instances hold the reference that holds the cache: the session
  // keeps them alive until the cache is emptied.
  void TearDown() override { t_.ref.sessionData().luaScriptCache->set(nullptr); }
  // Declared ahead of t_, so it is built first and destroyed last: the reference is gone before
  // the directory that holds its scripts and logs.
  ScratchDirectory dir_;
  test_support::TestRef t_ = makeTestRef();

  // The requested and retrieved URIs differ on purpose, so a mix-up of the two shows in any script
  // that returns its path fields. No parameters are passed.
  PageScriptResult process(const std::string& text = "page") {
    return run_process_page_script(t_.ref, uri("/req.php?x=1"), uri("/main.php"), text, {});
  }
  // Null means that nothing has been stored since the cache was last emptied, so tests can tell
  // "never cached" from "cached with entries".
  std::shared_ptr<LuaScriptCache> cache() const { return t_.ref.sessionData().luaScriptCache->get(); }
  // The pending log work has to run before the file is read, or lines written by the call under
  // test could be absent. The piece is matched anywhere in a line, because lines carry varying
  // text around it.
  bool logContains(const std::string& file, const std::string& piece) {
    t_.runLogs();
    for (const auto& line : fileLines(file)) {
      if (line.find(piece) != std::string::npos) return true;
    }
    return false;
  }
};

// A page is turned into a ScriptError carrying the text, so an unexpected success shows up as a
// readable mismatch instead of an exception from std::get.
ScriptError errorOf(const PageScriptResult& r) {
  if (const auto* e = std::get_if<ScriptError>(&r)) return *e;
  return ScriptError{"NO ERROR, text: " + std::get<std::string>(r), ""};
}
// The mirror of errorOf: an unexpected script error becomes a text that no expected page equals,
// with its message visible in the test output.
std::string pageOf(const PageScriptResult& r) {
  if (const auto* e = std::get_if<ScriptError>(&r)) return "SCRIPT ERROR: " + e->message;
  return std::get<std::string>(r);
}

// The page is accepted by the number of values and their kind: exactly one, and a string or
// number. The error text lists what came back, with Nothing for a value that has no text.
TEST_F(RunnerTest, ReturnValueRulesOfThePageEntryPoints) {
  struct Case {
    const char* body;
    const char* page;   // expected page, or nullptr
    const char* error;  // expected message otherwise
  };
  // A bare return gives an empty list while return nil gives a list of one Nothing, so the two
  // messages differ. The number 42 is accepted and arrives as the text "42".
  const Case cases[] = {
      {"return t.text .. '!'", "page!", nullptr},
      {"return 42", "42", nullptr},
      {"return", nullptr, "Lua process call error, return values = []"},
      {"return 'a', 'b'", nullptr, "Lua process call error, return values = [Just \"a\",Just \"b\"]"},
      {"return {}", nullptr, "Lua process call error, return values = [Nothing]"},
      {"return nil", nullptr, "Lua process call error, return values = [Nothing]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The same file is rewritten for every case. That works because stateValid is still false and
    // each call reads the file again; with caching on, the first case's function would answer all
    // of them.
    writeFile("scripts/process-page.lua", std::string("return function(t) ") + c.body + " end");
    PageScriptResult result = process();
    if (c.page) {
      EXPECT_EQ(pageOf(result), c.page);
    } else {
      // The traceback is empty since the function itself ended normally; the error is made
      // afterwards from its return values.
      EXPECT_EQ(errorOf(result), (ScriptError{c.error, ""}));
    }
  }
  writeFile("scripts/printer.lua", "return function(t) return 'a', 'b' end");
  EXPECT_EQ(errorOf(run_printer_script(t_.ref, uri("/a"), uri("/a"), "", {})).message,
            "Lua printer call error, return values = [Just \"a\",Just \"b\"]");
}

// Checks which URI feeds which field: path and query come from the retrieved URI, requestpath and
// requestquery from the requested one.
TEST_F(RunnerTest, ScriptsSeeTheRequestFields) {
  // table.concat raises an error on a nil element, so a field that is not set at all fails the
  // test, while one set to an empty string shows as nothing between two bars.
  const char* dump =
      "return function(t) return table.concat({t.path, t.query, t.raw_input_params, t.requestpath, "
      "t.requestquery, t.text}, '|') end";
  writeFile("scripts/process-page.lua", dump);
  // The text holds a NUL byte and is built with an explicit length of 3, because a string made
  // from the bare literal would end after "p". It has to reach the script and come back with all
  // three bytes.
  EXPECT_EQ(pageOf(run_process_page_script(t_.ref, uri("/req.php?x=1"), uri("/main.php"), std::string("p\0q", 3),
                                           Params{{"a", "b"}})),
            std::string("/main.php||[(\"a\",\"b\")]|/req.php|?x=1|") + std::string("p\0q", 3));
  writeFile("scripts/automate.lua", dump);
  // Prints something no default printer would, so the "printed 1" below proves that the automate
  // entry point renders the parameters through the function it was given.
  auto printer = [](const ParamGroups& p) { return "printed " + std::to_string(p.size()); };
  // "/s?" has an empty but present query and gives "?", while "/r" has none and gives an empty
  // field: the two must stay apart.
  EXPECT_EQ(pageOf(run_automate_script(printer, t_.ref, uri("/r"), uri("/s?"), "x", Params{{"a", "b"}})),
            "/s|?|printed 1|/r||x");

  // An intercept script runs before there is a page, so path is nil and goes through tostring to
  // keep table.concat from failing; text is present but empty.
  writeFile("scripts/intercept.lua",
            "return function(t) return table.concat({t.requestpath, t.requestquery, t.raw_input_params, "
            "t.request_type, t.text, tostring(t.path)}, '|'), '/main.php' end");
  InterceptScriptResult intercepted = run_intercept_script(printer, t_.ref, uri("/inv.php?w=1"), {}, "POST");
  ASSERT_TRUE(std::holds_alternative<InterceptPage>(intercepted));
  EXPECT_EQ(std::get<InterceptPage>(intercepted), (InterceptPage{"/inv.php|?w=1|printed 0|POST||nil", uri("/main.php")}));

  t_.runLogs();
  bool marker = false;
  bool interceptMarker = false;
  for (const auto& line : fileLines("lua-log.txt")) {
    // The parameter length is that of the printed form: [("a","b")] has 11 characters. In the
    // intercept line below, "printed 0" has 9, and the path shows as Nothing because that call has
    // no such field.
    marker |= line.find("] run_lua_code:scripts/process-page.lua [Just \"/main.php\", param length 11, no text]") !=
              std::string::npos;
    interceptMarker |=
        line.find("] run_lua_code:scripts/intercept.lua [Nothing, param length 9, no text]") != std::string::npos;
  }
  EXPECT_TRUE(marker);
  EXPECT_TRUE(interceptMarker);
}

// Separates the two kinds of failure: a wrong number of values is returned as a ScriptError, a
// second value that is no URI is raised.
TEST_F(RunnerTest, InterceptNeedsTwoTexts) {
  writeFile("scripts/intercept.lua", "return function(t) return 'only one' end");
  auto printer = [](const ParamGroups& p) { return showParams(p); };
  InterceptScriptResult r = run_intercept_script(printer, t_.ref, uri("/a"), {}, "GET");
  ASSERT_TRUE(std::holds_alternative<ScriptError>(r));
  EXPECT_EQ(std::get<ScriptError>(r), (ScriptError{"Lua intercept call error, return values = [Just \"only one\"]", ""}));
  // The opened bracket of the host is never closed, so the second value cannot be parsed. Both
  // values are strings, which gets the call past the count check and on to the URI.
  writeFile("scripts/intercept.lua", "return function(t) return 'x', 'http://[bad' end");
  EXPECT_THROW(run_intercept_script(printer, t_.ref, uri("/a"), {}, "GET"), InternalError);
}

// Caching is switched on first, so the empty cache at the end shows that the failed setup was not
// stored rather than that caching was off.
TEST_F(RunnerTest, SyntaxErrorIsReportedAndNotCached) {
  t_.ref.stateValid = true;
  writeFile("scripts/automate.lua", "return function(t) return 'x' en");
  auto printer = [](const ParamGroups& p) { return showParams(p); };
  test_support::CapturedStdout capture;
  PageScriptResult r = run_automate_script(printer, t_.ref, uri("/a"), uri("/a"), "", {});
  const std::string out = capture.take();
  const ScriptError e = errorOf(r);
  // rfind with position 0 can match only at the very start, which makes it a prefix test; the rest
  // of the message is Lua's own wording. The 3 is LUA_ERRSYNTAX, the status for a chunk that does
  // not compile.
  EXPECT_EQ(e.message.rfind("error 3 loading code (scripts/automate.lua):\n[string \"return function(t)", 0), 0)
      << e.message;
  // A chunk that does not compile never runs, so no message handler had a chance to build a
  // traceback.
  EXPECT_EQ(e.traceback, "");
  // The reported top of 2 is the message handler at the bottom of the stack with the error message
  // above it.
  EXPECT_EQ(out.rfind("luaload error!\nluaload error, top = 2\nluaload error: [string \"return function(t)", 0), 0)
      << out;
  EXPECT_EQ(cache(), nullptr);
  // The corrected file takes effect on the next call with no emptying of the cache, since the
  // failure left nothing behind in it.
  writeFile("scripts/automate.lua", "return function(t) return 'fixed' end");
  EXPECT_EQ(pageOf(run_automate_script(printer, t_.ref, uri("/a"), uri("/a"), "", {})), "fixed");
}

// A script is read and run whole: a NUL byte inside it (in a string, say)
// does not cut the code short.
TEST_F(RunnerTest, AScriptWithANulByteRunsWhole) {
  using namespace std::string_literals;
  // The s suffix makes a std::string with the literal's full length; as a plain C string the code
  // would end at the NUL.
  const std::string code = "return function(t) local s = 'x\0y' return tostring(#s) .. t.text end\n"s;
  // Makes sure that the byte really is in the code handed to the runner, inside the quoted Lua
  // string, before anything is concluded from the result.
  ASSERT_EQ(code.find('\0'), 31u);
  writeFile("scripts/process-page.lua", code);
  // The Lua string is x, NUL and y, so its length is 3, and the page text "!" is appended to it.
  EXPECT_EQ(pageOf(process("!")), "3!");
}

// The chunk compiles here and fails while running, so unlike a syntax error it comes with a
// traceback from the message handler.
TEST_F(RunnerTest, ChunkErrorsComeBackWithTraceback) {
  struct Case {
    const char* chunk;
    const char* errorLine;
  };
  // Level 0 keeps Lua from putting a source position in front of "at load". A table has no text of
  // its own, so the message has to name the type of the error object instead.
  const Case cases[] = {
      {"error('at load', 0)", "lua error: at load\n"},
      {"error({})", "lua error: (error object is a table value)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    writeFile("scripts/process-page.lua", c.chunk);
    test_support::CapturedStdout capture;
    const ScriptError e = errorOf(process());
    const std::string out = capture.take();
    EXPECT_EQ(e.message.rfind("error running loading code (scripts/process-page.lua):\n", 0), 0) << e.message;
    EXPECT_NE(e.traceback.find("stack traceback:"), std::string::npos) << e.traceback;
    EXPECT_EQ(out.rfind(std::string("lua error!\nlua error, top = 2\n") + c.errorLine + "traceback: ", 0), 0) << out;
  }
}

// The script counts its calls in a global before it decides to fail, so the final "3" stands for
// two failed calls and one good one on a single instance.
TEST_F(RunnerTest, CallErrorsLeaveTheInstanceReady) {
  t_.ref.stateValid = true;
  writeFile("scripts/process-page.lua",
            "calls = 0 return function(t) calls = calls + 1 if t.text == 'fail' then error('bad page', 0) end "
            "if t.text == 'table' then error({}) end return tostring(calls) end");
  test_support::CapturedStdout capture;
  ScriptError e = errorOf(process("fail"));
  std::string out = capture.take();
  EXPECT_EQ(e.message, "error running code (scripts/process-page.lua):\nbad page");
  EXPECT_NE(e.traceback.find("stack traceback:"), std::string::npos);
  EXPECT_EQ(out.rfind("lua-call error!\nlua-call error, top = 2\nlua-call error: bad page\ncall-traceback: ", 0), 0)
      << out;

  test_support::CapturedStdout capture2;
  e = errorOf(process("table"));
  out = capture2.take();
  EXPECT_EQ(e.message, "error running code (scripts/process-page.lua):\n(error object is a table value)");

  // Same cached instance, no leftover values, globals kept.
  test_support::CapturedStdout capture3;
  EXPECT_EQ(pageOf(process()), "3");
  // A stack that was not cleaned up after the failures would print the "Lua top is" warning here,
  // so silence is part of the check.
  EXPECT_EQ(capture3.take(), "");
}

// Between calls the stack should hold only the message handler. Setup may leave more, and the
// first call then warns and clears it.
TEST_F(RunnerTest, StackHoldsOnlyTheHandlerBetweenCalls) {
  // The chunk returns two values; the last one is taken as the script function and 'extra' is left
  // lying on the stack.
  writeFile("scripts/s.lua", "return 'extra', function(t) return t.text end");
  // Called directly, so no cache is involved: the variant owns the instance and must outlive the
  // reference taken from it.
  auto setup = setupLuaInstance(t_.ref, "scripts/s.lua", "process");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ScriptInstance>>(setup));
  ScriptInstance& instance = *std::get<1>(setup);
  // The handler at index 1 and the left-over 'extra' at index 2.
  EXPECT_EQ(lua_gettop(instance.state()), 2);
  test_support::CapturedStdout capture;
  RunResult r = run_lua_code(t_.ref, "scripts/s.lua", {}, "once", instance);
  EXPECT_EQ(capture.take(), "Warning: Lua top is 2\n");
  EXPECT_EQ(std::get<ScriptValues>(r), ScriptValues{"once"});
  EXPECT_EQ(lua_gettop(instance.state()), 1);
  test_support::CapturedStdout capture2;
  run_lua_code(t_.ref, "scripts/s.lua", {}, "twice", instance);
  // The first call brought the stack down to the handler, so the second has nothing to warn about.
  EXPECT_EQ(capture2.take(), "");
  EXPECT_EQ(lua_gettop(instance.state()), 1);
}

// With no return value there is nothing above the handler. A setup that simply took the top value
// as the script function would take the handler, leaving an empty stack and later calls without
// tracebacks.
TEST_F(RunnerTest, ChunkReturningNothingKeepsTheHandler) {
  writeFile("scripts/s.lua", "x = 1");
  auto setup = setupLuaInstance(t_.ref, "scripts/s.lua", "process");
  ScriptInstance& instance = *std::get<1>(setup);
  EXPECT_EQ(lua_gettop(instance.state()), 1);
  // The second round shows that a failed call does not use up the handler either.
  for (int i = 0; i < 2; ++i) {
    test_support::CapturedStdout capture;
    RunResult r = run_lua_code(t_.ref, "scripts/s.lua", {}, "", instance);
    capture.take();
    ASSERT_TRUE(std::holds_alternative<ScriptError>(r));
    const ScriptError& e = std::get<ScriptError>(r);
    EXPECT_NE(e.message.find("attempt to call a nil value"), std::string::npos) << e.message;
    // The handler still ran, so the traceback is there.
    EXPECT_NE(e.traceback.find("stack traceback:"), std::string::npos) << e.traceback;
    EXPECT_EQ(lua_gettop(instance.state()), 1);
  }
}

// The global n is set by the chunk and raised by the function. A count that goes on proves that
// the same instance was used, and a count back at 1 proves that the chunk ran again.
TEST_F(RunnerTest, CachedInstancesKeepGlobalsUntilTheCacheIsEmptied) {
  t_.ref.stateValid = true;
  writeFile("scripts/process-page.lua", "n = 0 return function(t) n = n + 1 return tostring(n) end");
  EXPECT_EQ(pageOf(process()), "1");
  EXPECT_EQ(pageOf(process()), "2");
  ASSERT_NE(cache(), nullptr);
  EXPECT_EQ(cache()->entries().size(), 1u);
  // The key is the pair of file and run level, so one file could have an instance for each level.
  EXPECT_NE(cache()->find({"scripts/process-page.lua", "process"}), nullptr);
  t_.ref.sessionData().luaScriptCache->set(nullptr);
  EXPECT_EQ(pageOf(process()), "1");
}

// The counter stays at 1 for two different reasons: first because stateValid is false, then, with
// it true, because chat scripts get a new instance for every call.
TEST_F(RunnerTest, FreshInstancesWhileStateIsUnreadableAndForChat) {
  writeFile("scripts/process-page.lua", "n = 0 return function(t) n = n + 1 return tostring(n) end");
  writeFile("scripts/chat.lua", "n = 0 return function(t) n = n + 1 return tostring(n) end");
  EXPECT_EQ(pageOf(process()), "1");
  EXPECT_EQ(pageOf(process()), "1");
  EXPECT_EQ(cache(), nullptr);
  t_.ref.stateValid = true;
  EXPECT_EQ(pageOf(run_chat_script(t_.ref, uri("/newchatmessages.php"), uri("/newchatmessages.php"), "", {})), "1");
  EXPECT_EQ(pageOf(run_chat_script(t_.ref, uri("/newchatmessages.php"), uri("/newchatmessages.php"), "", {})), "1");
  EXPECT_EQ(cache(), nullptr);
  EXPECT_TRUE(logContains("timing-log.txt", "<] close lua ("));
}

// Uses a finalizer as the witness that the interpreter state is closed: the collector has no
// reason to run it earlier, since the global keep holds the object.
TEST_F(RunnerTest, DroppedInstancesAreClosed) {
  t_.ref.stateValid = true;
  // A userdata with __gc writes a file when its interpreter state is closed.
  writeFile("scripts/process-page.lua",
            "keep = newproxy(true) getmetatable(keep).__gc = function() io.open('closed', 'w'):close() end "
            "return function(t) return 'ok' end");
  EXPECT_EQ(pageOf(process()), "ok");
  EXPECT_FALSE(std::filesystem::exists("closed"));
  // The cache is the last owner of the instance here, so emptying it closes the state before set
  // returns and the file can be checked at once.
  t_.ref.sessionData().luaScriptCache->set(nullptr);
  EXPECT_TRUE(std::filesystem::exists("closed"));

  // A half-built instance whose chunk fails is closed as well.
  std::filesystem::remove("closed");
  // The cache is empty at this point, so the new file is read. The object is created before the
  // error, which means that its finalizer runs only if the failed setup closes the state.
  writeFile("scripts/process-page.lua",
            "keep = newproxy(true) getmetatable(keep).__gc = function() io.open('closed', 'w'):close() end "
            "error('no')");
  test_support::CapturedStdout capture;
  process();
  capture.take();
  EXPECT_TRUE(std::filesystem::exists("closed"));
}

// Covers the failures that are raised instead of returned: a file that is not there, one that
// cannot be read, and a run level that does not exist.
TEST_F(RunnerTest, SetupFailuresAreRaised) {
  test_support::CapturedStdout capture;
  EXPECT_THROW(process(), std::system_error);
  const std::string out = capture.take();
  EXPECT_NE(out.find("log:setup lua: scripts/process-page.lua exception: "), std::string::npos) << out;
  EXPECT_NE(out.find("log:setup lua instance: scripts/process-page.lua|process exception: "), std::string::npos);
  // A directory can be opened for reading on POSIX systems but not read, so this reaches a later
  // step than the absent file does. It has to end in the same kind of exception.
  std::filesystem::create_directory("scripts/process-page.lua");
  test_support::CapturedStdout capture2;
  EXPECT_THROW(process(), std::system_error);
  capture2.take();
  // The file exists and is valid Lua, so the run level is the only thing left that can fail.
  writeFile("scripts/x.lua", "return function() end");
  test_support::CapturedStdout capture3;
  // Written out instead of EXPECT_THROW because the exception's message is checked too.
  try {
    run_script_file("nightly", "scripts/x.lua", t_.ref, {}, "");
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid Lua run level: nightly");
  }
  capture3.take();
}

// After the chunk has run, reading or writing an undeclared global through the metatable raises an
// error, so the runner's own stack and registry work must not go that way.
TEST_F(RunnerTest, StrictGlobalsDoNotBreakTheRunner) {
  t_.ref.stateValid = true;
  // A script that makes unknown globals an error must still be callable.
  writeFile("scripts/process-page.lua",
            "local f = function(t) return 'strict' end "
            "setmetatable(_G, {__index = function(_, k) error('undeclared ' .. k, 2) end, "
            "__newindex = function(_, k) error('no new global ' .. k, 2) end}) return f");
  // The first call sets the instance up and runs it, the second finds it in the cache; the
  // metatable is in place for both.
  EXPECT_EQ(pageOf(process()), "strict");
  EXPECT_EQ(pageOf(process()), "strict");
}

TEST_F(RunnerTest, StrictGlobalsKeepTheScriptsErrorMessage) {
  t_.ref.stateValid = true;
  // The common strict-globals module refuses assignments to undeclared
  // globals from inside functions; the message handler assigns one.
  writeFile("scripts/process-page.lua",
            "local declared = {} "
            "setmetatable(_G, {__newindex = function(t, k, v) "
            "  local w = debug.getinfo(2, 'S').what "
            "  if not declared[k] and w ~= 'main' and w ~= 'C' then error('assign to undeclared ' .. k, 2) end "
            "  declared[k] = true rawset(t, k, v) end}) "
            "return function(t) error('real problem', 0) end");
  // Two rounds, because the second runs on the cached instance in which the handler has already
  // been through one failure. An error inside the handler would replace "real problem" with the
  // refusal's own text.
  for (int i = 0; i < 2; ++i) {
    test_support::CapturedStdout capture;
    const ScriptError e = errorOf(process());
    capture.take();
    EXPECT_EQ(e.message, "error running code (scripts/process-page.lua):\nreal problem");
    EXPECT_NE(e.traceback.find("stack traceback:"), std::string::npos) << e.traceback;
  }
}

}  // namespace
}  // namespace trevalo

namespace trevalo {
namespace {

// Adds to the plain fixture a loaded state with an identity and page loads answered by a fake, so
// scripts can call host functions that fetch.
class RunnerSessionTest : public ::testing::Test {
 protected:
  // Cached instances hold the reference that holds the cache: the session
  // keeps them alive until the cache is emptied.
  void TearDown() override { t_.ref.sessionData().luaScriptCache->set(nullptr); }
  void SetUp() override {
    // The lambda reads onFetch_ at every fetch, so a test can swap the hook at any time after
    // SetUp has run.
    test_support::installFakePages(t_.ref, "{}", [this](const Uri&, const OptParams&) {
      onFetch_();
      return PageReply{"{}", *Uri::parseReference("/api.php"), {}};
    });
    auto state = std::make_shared<LoadedState>();
    state->identity = SessionIdentity{"Hero", 1, 1, "0123456789abcdef0123456789abcdef"};
    t_.ref.sessionData().loadedState->set(state);
    t_.ref.stateValid = true;
  }
  PageScriptResult process() {
    return run_process_page_script(t_.ref, *Uri::parseReference("/a"), *Uri::parseReference("/a"), "", {});
  }

  ScratchDirectory dir_;
  test_support::TestRef t_ = makeTestRef();
  // Does nothing by default. TearDown empties the cache while the members still exist, so a
  // finalizer that loads a page at that moment still finds a callable hook.
  std::function<void()> onFetch_ = [] {};
};

// One thread is stopped inside a host function while the test's thread tries the lock of the
// cached instance.
TEST_F(RunnerSessionTest, TheInstanceLockIsHeldForTheWholeCall) {
  writeFile("scripts/process-page.lua",
            "return function(t) if t.text == 'wait' then get_api_itemid_info(1) end return 'done' end");
  // Puts the instance in the cache first; the text is empty, so no page is loaded and the hook is
  // not needed yet.
  ASSERT_EQ(pageOf(process()), "done");
  auto entry = t_.ref.sessionData().luaScriptCache->get()->find({"scripts/process-page.lua", "process"});
  ASSERT_NE(entry, nullptr);

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  onFetch_ = [&] {
    // A promise can be fulfilled once only, so the script must lead to a single fetch while this
    // hook is installed.
    entered.set_value();
    released.wait();
  };
  std::thread first([&] {
    run_process_page_script(t_.ref, *Uri::parseReference("/a"), *Uri::parseReference("/a"), "wait", {});
  });
  // Returns only when the hook has been entered, so the lock is tried while the first call is
  // surely in the host function, with no sleep and no guess at timing.
  entered.get_future().wait();
  // The first call is inside a host function: a second call would wait.
  EXPECT_FALSE(entry->mu.try_lock());
  // Has to come before join, since the first thread cannot finish until it is released.
  release.set_value();
  first.join();
  ASSERT_TRUE(entry->mu.try_lock());
  // Must be given back before the next call, which takes the same lock on this thread.
  entry->mu.unlock();
  EXPECT_EQ(pageOf(process()), "done");
}

// Plays both sides of the race on one call: the chunk of the script itself loads a page, and the
// hook uses that moment to store a rival under the same key.
TEST_F(RunnerSessionTest, RacingFirstCallsShareOneInstance) {
  // While this call sets its instance up, another first call of the same key
  // stores its own: this call then runs on the stored one.
  onFetch_ = [this] {
    writeFile("scripts/other.lua", "return function(t) return 'stored first' end");
    // Goes around the cache and runs a chunk that loads no page, so the hook does not call itself
    // again.
    auto setup = setupLuaInstance(t_.ref, "scripts/other.lua", "process");
    auto entry = std::make_shared<CachedScript>();
    entry->instance = std::move(std::get<1>(setup));
    // The rival comes from other.lua but is filed under the key of process-page.lua, which makes
    // the two instances distinguishable by what they return.
    t_.ref.sessionData().luaScriptCache->set(std::make_shared<LuaScriptCache>(
        std::map<ScriptKey, std::shared_ptr<CachedScript>>{{{"scripts/process-page.lua", "process"}, entry}}));
  };
  writeFile("scripts/process-page.lua", "get_api_itemid_info(1) return function(t) return 'mine' end");
  EXPECT_EQ(pageOf(process()), "stored first");
  onFetch_ = [] {};
  // The hook is idle by now, so this answer comes from the cache: the call that lost the race did
  // not put its own instance over the stored one.
  EXPECT_EQ(pageOf(process()), "stored first");
  EXPECT_EQ(t_.ref.sessionData().luaScriptCache->get()->entries().size(), 1u);
}

// The call whose setup was overtaken still gets its answer, but its instance belongs to an
// identity that is gone and must not serve later calls.
TEST_F(RunnerSessionTest, AnInstanceSetUpAcrossAReloadIsNotCached) {
  // The chunk's host call stands for a state reload for another identity
  // that happens while the instance is being set up.
  onFetch_ = [this] {
    auto state = std::make_shared<LoadedState>();
    state->identity = SessionIdentity{"Other", 1, 1, "0123456789abcdef0123456789abcdef"};
    t_.ref.sessionData().loadedState->set(state);
    t_.ref.sessionData().luaScriptCache->set(nullptr);
  };
  writeFile("scripts/process-page.lua", "get_api_itemid_info(1) return function(t) return 'ran' end");
  EXPECT_EQ(pageOf(process()), "ran");
  EXPECT_EQ(t_.ref.sessionData().luaScriptCache->get(), nullptr);
  onFetch_ = [] {};
  // Nothing changes during this setup, so the instance is stored. The earlier empty cache was
  // therefore due to the reload and not to the script.
  EXPECT_EQ(pageOf(process()), "ran");
  EXPECT_NE(t_.ref.sessionData().luaScriptCache->get(), nullptr);
}


// Guards the order inside the cache's emptying: instances have to be closed after the holder is
// usable again, or a finalizer that needs the cache would wait for itself.
TEST_F(RunnerSessionTest, EmptyingTheCacheLetsAFinalizerLoadAPage) {
  // The automate instance's finalizer loads a page; the page's processing
  // runs on another thread and needs the session's script cache, which is
  // being emptied when the finalizer runs.
  writeFile("scripts/process-page.lua", "return function(t) return 'processed' end");
  writeFile("scripts/automate.lua",
            "keep = newproxy(true) getmetatable(keep).__gc = function() submit_page('GET', '/from-finalizer.php') end "
            "return function(t) return 'automated' end");
  // Written by the thread started in the hook and read by the test's thread.
  std::atomic<bool> processed{false};
  onFetch_ = [&] {
    // Joining makes the finalizer wait for the other thread, so the page load cannot end before
    // process() has been through the script cache.
    std::thread([&] { processed = pageOf(process()) == "processed"; }).join();
  };
  auto printer = [](const ParamGroups& p) { return showParams(p); };
  ASSERT_EQ(pageOf(run_automate_script(printer, t_.ref, *Uri::parseReference("/a"), *Uri::parseReference("/a"), "",
                                       {})),
            "automated");
  // The finalizer must not have run yet, or the check at the end would prove nothing about
  // emptying the cache.
  EXPECT_FALSE(processed);

  std::promise<void> emptied;
  std::future<void> done = emptied.get_future();
  // Done on a thread of its own so that the test can stop waiting for it.
  std::thread clearer([&] {
    t_.ref.sessionData().luaScriptCache->set(nullptr);
    emptied.set_value();
  });
  // A stuck thread could be neither joined nor left behind, so the whole process is ended after 30
  // seconds instead of hanging.
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: emptying the script cache waits for its own finalizer\n");
    std::abort();
  }
  clearer.join();
  EXPECT_TRUE(processed);
}

// Only the number of bytes is changed; the own time and the clock keep the defaults of
// ScriptLimits.
ScriptLimits memoryLimit(size_t bytes) {
  ScriptLimits limits;
  limits.memoryBytes = bytes;
  return limits;
}

class RunnerMemoryTest : public RunnerTest {
 protected:
  // The bytes a fully set-up instance of the script holds.
  size_t setupBytes(const std::string& file, const std::string& level) {
    auto setup = setupLuaInstance(t_.ref, file, level);
    return luaStateData(std::get<1>(setup)->state())->heap.bytesInUse();
  }
};

TEST_F(RunnerMemoryTest, RunningOutOfMemoryInTheSetupIsAScriptError) {
  writeFile("scripts/automate.lua", "return function(t) return 'ok' end");
  const size_t needed = setupBytes("scripts/automate.lua", "automate");
  // Every limit below what the setup needs stops it at another step; each
  // one must come back as a script error, never end the process.
  size_t failures = 0;
  // Steps of 512 bytes from zero to just above the need, so that the failing allocation moves
  // through the whole setup.
  for (size_t limit = 0; limit < needed + 4096; limit += 512) {
    SCOPED_TRACE(limit);
    test_support::CapturedStdout capture;
    auto setup = setupLuaInstance(t_.ref, "scripts/automate.lua", "automate", memoryLimit(limit));
    const std::string out = capture.take();
    if (auto* error = std::get_if<ScriptError>(&setup)) {
      ++failures;
      EXPECT_NE(error->message.find("(scripts/automate.lua):\n"), std::string::npos) << error->message;
      EXPECT_NE(out.find("error"), std::string::npos) << out;
      continue;
    }
    ScriptInstance& instance = *std::get<1>(setup);
    // An instance that was set up within a narrow limit must look like any other, with only the
    // handler on its stack.
    EXPECT_EQ(lua_gettop(instance.state()), 1);
    RunResult result = run_lua_code(t_.ref, "scripts/automate.lua", {}, "", instance);
    // Just above the need the setup may fit while the call does not, so a script error is accepted
    // here and only a successful result is compared.
    if (const auto* values = std::get_if<ScriptValues>(&result)) {
      EXPECT_EQ(*values, ScriptValues{"ok"});
    }
  }
  // Keeps the loop from passing without any failure. With a need of 51200 bytes, for example, 100
  // limits lie below it and more than 50 of them must fail.
  EXPECT_GT(failures, needed / 512 / 2);
  auto enough = setupLuaInstance(t_.ref, "scripts/automate.lua", "automate", memoryLimit(needed + 64 * 1024));
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ScriptInstance>>(enough));
}

// The limit leaves 1 MiB above the setup and the page is 4 MiB, so the call fails while its table
// is being filled, before the script function starts.
TEST_F(RunnerMemoryTest, RunningOutOfMemoryWhilePreparingACallIsAScriptError) {
  writeFile("scripts/s.lua", "return function(t) return #t.text end");
  const size_t needed = setupBytes("scripts/s.lua", "process");
  auto setup = setupLuaInstance(t_.ref, "scripts/s.lua", "process", memoryLimit(needed + 1024 * 1024));
  ScriptInstance& instance = *std::get<1>(setup);
  const std::string page(4 * 1024 * 1024, 'x');
  test_support::CapturedStdout capture;
  RunResult result = run_lua_code(t_.ref, "scripts/s.lua", {{"path", "/a"}}, page, instance);
  const std::string out = capture.take();
  ASSERT_TRUE(std::holds_alternative<ScriptError>(result));
  // The word "preparing" tells this failure from one inside the script, and with no Lua function
  // running there is no traceback.
  EXPECT_EQ(std::get<ScriptError>(result), (ScriptError{"error preparing code (scripts/s.lua):\nnot enough memory", ""}));
  EXPECT_EQ(out, "lua-prepare error: not enough memory\n");
  // The instance is as before and takes the next call.
  EXPECT_EQ(lua_gettop(instance.state()), 1);
  EXPECT_EQ(std::get<ScriptValues>(run_lua_code(t_.ref, "scripts/s.lua", {}, "four", instance)), ScriptValues{"4"});
}

// A cached instance that was handed a big form lets go of it, and of what
// the script made of it, once the call is over: the garbage would otherwise
// wait for the collector's next cycle, which may come many pages later.
TEST_F(RunnerMemoryTest, ACallOverABigFormLeavesNoGarbageInTheInstance) {
  writeFile("scripts/s.lua",
            "return function(t) local copy = t.raw_input_params .. '!' local up = string.upper(copy) "
            "return #up end");
  auto setup = setupLuaInstance(t_.ref, "scripts/s.lua", "automate");
  ScriptInstance& instance = *std::get<1>(setup);
  // A reference into the state's own data, so every later bytesInUse() gives the current figure;
  // it is valid as long as the instance is.
  const LuaHeap& heap = luaStateData(instance.state())->heap;
  // A small call comes first so that the figure taken next already includes whatever one call
  // leaves behind. "x!" gives the length 2.
  EXPECT_EQ(std::get<ScriptValues>(run_lua_code(t_.ref, "scripts/s.lua", {{"raw_input_params", "x"}}, "", instance)),
            ScriptValues{"2"});
  const size_t before = heap.bytesInUse();
  const size_t form = 8 * 1024 * 1024;
  RunResult result = run_lua_code(t_.ref, "scripts/s.lua", {{"raw_input_params", std::string(form, 'x')}}, "", instance);
  EXPECT_EQ(std::get<ScriptValues>(result), ScriptValues{std::to_string(form + 1)});
  // Allows 1 MiB of growth. The form, its copy and the upper-case text are 8 MiB each, so even one
  // of them left behind would fail the check.
  EXPECT_LT(heap.bytesInUse(), before + form / 8);
}

// A big page is not collected at once after its call (that would hold up
// the answer): the collector's own steps free the earlier texts, so a cached
// instance that sees one big page after another keeps a few at the most.
TEST_F(RunnerMemoryTest, BigPagesOneAfterAnotherLeaveAFewTextsAtTheMost) {
  writeFile("scripts/s.lua", "return function(t) return t.text end");
  auto setup = setupLuaInstance(t_.ref, "scripts/s.lua", "process");
  ScriptInstance& instance = *std::get<1>(setup);
  const LuaHeap& heap = luaStateData(instance.state())->heap;
  const size_t before = heap.bytesInUse();
  const size_t page = 2 * 1024 * 1024;
  size_t most = 0;
  for (int i = 0; i < 30; ++i) {
    // Neighbouring pages use different letters, because Lua may keep equal strings as one object
    // and identical pages would then hide a pile-up.
    const std::string text(page, static_cast<char>('a' + i % 26));
    RunResult result = run_lua_code(t_.ref, "scripts/s.lua", {{"path", "/big.php"}}, text, instance);
    // Compared inside ASSERT_TRUE so that a mismatch does not print two texts of 2 MiB each.
    ASSERT_TRUE(std::get<ScriptValues>(result) == ScriptValues{text});
    most = std::max(most, heap.bytesInUse());
  }
  // At most four pages, or 8 MiB, above the start, where 30 uncollected pages would come to 60
  // MiB.
  EXPECT_LT(most, before + 4 * page) << "pages held: " << static_cast<double>(most - before) / page;
}

// Any text that is not a positive whole number in range leaves the default in place, and each of
// the two settings is judged for itself.
TEST(ScriptLimits, TheSettingsGiveTheLimits) {
  struct Case {
    std::optional<std::string> memory;
    std::optional<std::string> time;
    size_t bytes;
    std::chrono::nanoseconds ownTime;
    const char* message;
  };
  constexpr size_t kMiB = size_t{1} << 20;
  // "2.5" is a number but not a whole one, and the row of twenty nines does not fit in 64 bits;
  // both fall back to 512 MiB and 30 s. The message gives the default as 30 s, while 1500 stays in
  // milliseconds.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 512 * kMiB, std::chrono::seconds(30), "script ran for more than 30 s of its own time"},
      {"64", "200", 64 * kMiB, std::chrono::milliseconds(200), "script ran for more than 200 ms of its own time"},
      {"1", "1500", kMiB, std::chrono::milliseconds(1500), "script ran for more than 1500 ms of its own time"},
      {"0", "0", 512 * kMiB, std::chrono::seconds(30), "script ran for more than 30 s of its own time"},
      {"-8", "-1", 512 * kMiB, std::chrono::seconds(30), "script ran for more than 30 s of its own time"},
      {"", "", 512 * kMiB, std::chrono::seconds(30), "script ran for more than 30 s of its own time"},
      {"lots", "2.5", 512 * kMiB, std::chrono::seconds(30), "script ran for more than 30 s of its own time"},
      {"99999999999999999999", "99999999999999999999", 512 * kMiB, std::chrono::seconds(30),
       "script ran for more than 30 s of its own time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory.value_or("unset") + " / " + c.time.value_or("unset"));
    const ScriptLimits limits = scriptLimitsFrom(c.memory, c.time);
    EXPECT_EQ(limits.memoryBytes, c.bytes);
    EXPECT_EQ(limits.ownTime, c.ownTime);
    // The message is read from the clock of a real state, which shows that the limit gets there
    // and not only into the struct.
    LuaStatePtr state = newLuaState(limits);
    EXPECT_EQ(luaStateData(state.get())->clock.message(), c.message);
  }
}

// Own time read from a clock of the test's: every reading moves it on by
// a millisecond, and a host function of the test moves it on by a minute
// (a page load's time).
std::atomic<int64_t> testClockMillis{0};
// Returns the count before the step, so successive readings are one millisecond apart whatever the
// machine's speed. A limit of 200 ms is thus used up after about 200 readings.
ScriptClock::Time testClock() noexcept {
  return ScriptClock::Time(std::chrono::milliseconds(testClockMillis.fetch_add(1)));
}

class RunnerTimeTest : public RunnerTest {
 protected:
  static constexpr const char* kFile = "scripts/loop.lua";
  // Spells out both kFile and the 200 ms set in instanceRunning, so the three have to be changed
  // together.
  static constexpr const char* kOverran = "error running code (scripts/loop.lua):\n"
                                          "script ran for more than 200 ms of its own time";

  // An instance of a script whose function runs body for the path /run and
  // returns "fine" for any other.
  std::unique_ptr<ScriptInstance> instanceRunning(const std::string& body, ScriptClock::Reading clock = &testClock) {
    // The body fills the whole then-branch, which is why it may end in a return statement of its
    // own.
    writeFile(kFile, "return function(t) if t.path == '/run' then " + body + " end return 'fine' end\n");
    ScriptLimits limits;
    limits.ownTime = std::chrono::milliseconds(200);
    limits.clock = clock;
    auto setup = setupLuaInstance(t_.ref, kFile, "automate", limits);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ScriptInstance>>(setup));
    auto instance = std::move(std::get<1>(setup));
    // Registered after the chunk has run. The script function looks the name up only when it is
    // called, so it finds the global then, but a chunk could not use it while loading.
    registerLuaFunction(instance->state(), "load_a_page", [](lua_State*) {
      // Moves the clock by 60 s, 300 times the limit, so a single load counted as the script's own
      // time would end the call.
      testClockMillis += 60000;
      return 0;
    });
    return instance;
  }
  // The capture swallows the error lines that failing calls print, for the length of this one
  // call.
  RunResult call(ScriptInstance& instance, const char* path) {
    test_support::CapturedStdout out;
    return run_lua_code(t_.ref, kFile, {{"path", path}}, "", instance);
  }
};

// Each body tries another way to outlive the limit: catching the error, looping in a coroutine or
// message handler, or running inside a callback. The whole call has to fail all the same.
TEST_F(RunnerTimeTest, ALoopingCallFailsOnceItsOwnTimeIsUpWhateverItCatches) {
  // The bodies that return after a pcall or xpcall would give an ordinary result if the limit's
  // error could be caught like any other. The load_a_page loop is stopped by its own steps, since
  // the loads do not count.
  const char* loops[] = {
      "while true do end",
      "while true do pcall(function() while true do end end) end",
      "return pcall(function() while true do end end)",
      "pcall(function() while true do end end) return 'caught it'",
      "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
      "xpcall(function() error('x') end, function() while true do end end) return 'handled'",
      "trevalo_log_time_interval('spin', function() while true do end end)",
      "while true do load_a_page() end",
      "string.rep('x', 64):gsub('.', function() while true do end end)",
  };
  for (const char* loop : loops) {
    SCOPED_TRACE(loop);
    auto instance = instanceRunning(loop);
    const RunResult result = call(*instance, "/run");
    ASSERT_TRUE(std::holds_alternative<ScriptError>(result));
    EXPECT_EQ(std::get<ScriptError>(result).message, kOverran);
    // The traceback starts with the place in the script where it was stopped, not with the "stack
    // traceback:" of an ordinary error.
    EXPECT_EQ(std::get<ScriptError>(result).traceback.rfind("stopped at [string \"return function(t) if", 0), 0u)
        << std::get<ScriptError>(result).traceback;
    // The next call has its own time again.
    EXPECT_EQ(lua_gettop(instance->state()), 1);
    // The same instance answers again, so neither the used-up time nor the stop itself sticks to
    // it.
    EXPECT_EQ(std::get<ScriptValues>(call(*instance, "/other")), ScriptValues{"fine"});
  }
}

// Five loads move the clock by 300 s against a limit of 200 ms. The counting loop after them gives
// the limit a chance to be noticed if that time had been charged to the script.
TEST_F(RunnerTimeTest, TimeInsideHostFunctionsIsNotTheScriptsOwn) {
  const char* waits[] = {
      "for i = 1, 5 do load_a_page() end for i = 1, 200000 do end",
      "trevalo_log_time_interval('pages', function() for i = 1, 5 do load_a_page() end end) for i = 1, 200000 do end",
  };
  for (const char* wait : waits) {
    SCOPED_TRACE(wait);
    auto instance = instanceRunning(wait);
    EXPECT_EQ(test_support::valuesOf(call(*instance, "/run")), ScriptValues{"fine"});
  }
}

// The limit applies to the chunk as well, and "running loading code" in the message tells the
// setup from a later call.
TEST_F(RunnerTimeTest, ALoadingChunkThatLoopsFailsItsSetup) {
  writeFile(kFile, "while true do end return function(t) return 'never' end\n");
  ScriptLimits limits;
  limits.ownTime = std::chrono::milliseconds(200);
  limits.clock = &testClock;
  test_support::CapturedStdout out;
  auto setup = setupLuaInstance(t_.ref, kFile, "automate", limits);
  ASSERT_TRUE(std::holds_alternative<ScriptError>(setup));
  EXPECT_EQ(std::get<ScriptError>(setup).message,
            "error running loading code (scripts/loop.lua):\nscript ran for more than 200 ms of its own time");
}

TEST_F(RunnerTimeTest, TheSteadyClockEndsALoopAndTheSettingReachesFreshInstances) {
  auto instance = instanceRunning("while true do end", &ScriptClock::steadyNow);
  const auto began = std::chrono::steady_clock::now();
  const RunResult result = call(*instance, "/run");
  // Only a lower bound is checked, because how late a busy machine notices the limit cannot be
  // foreseen.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
  ASSERT_TRUE(std::holds_alternative<ScriptError>(result));
  EXPECT_EQ(std::get<ScriptError>(result).message, kOverran);

  // A chat script is set up for each call, with the limits of the settings.
  writeFile("scripts/chat.lua", "return function(t) while true do end end\n");
  // Set before the call, since the environment is read whenever an instance is set up, and removed
  // right after it so that later tests get the default.
  setenv(kScriptTimeSetting, "200", 1);
  PageScriptResult chat;
  {
    // Lives in a block of its own so that stdout is back to normal before the checks report
    // anything.
    test_support::CapturedStdout out;
    chat = run_chat_script(t_.ref, uri("/newchatmessages.php"), uri("/newchatmessages.php"), "", {});
  }
  unsetenv(kScriptTimeSetting);
  EXPECT_EQ(errorOf(chat).message,
            "error running code (scripts/chat.lua):\nscript ran for more than 200 ms of its own time");
}

// Two things must not carry over between calls: the memory that the failed call filled, and the
// traceback of an earlier failure.
TEST_F(RunnerMemoryTest, ACallThatRunsOutOfMemoryFailsAndTheNextHasTheMemoryAgain) {
  writeFile("scripts/s.lua",
            "return function(t)\n"
            "  if t.path == '/fail' then error('an earlier failure') end\n"
            "  if t.path == '/fill' then local parts = {} for i = 1, 1e9 do parts[i] = string.rep('x', 65536) .. i end end\n"
            "  return #string.rep('y', 2 * 1024 * 1024)\n"
            "end\n");
  const size_t needed = setupBytes("scripts/s.lua", "process");
  // Leaves 24 MiB above the setup. Each part made by /fill is a little over 64 KiB, so fewer than
  // 384 of them fit, and the 2 MiB string of /other fits only once they are let go.
  auto setup = setupLuaInstance(t_.ref, "scripts/s.lua", "process", memoryLimit(needed + 24 * 1024 * 1024));
  ScriptInstance& instance = *std::get<1>(setup);
  auto call = [&](const char* path) {
    test_support::CapturedStdout out;
    return run_lua_code(t_.ref, "scripts/s.lua", {{"path", path}}, "", instance);
  };
  // Leaves a real traceback behind first; without it, the empty one expected below would prove
  // nothing.
  ASSERT_NE(std::get<ScriptError>(call("/fail")).traceback, "");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const RunResult filled = call("/fill");
    ASSERT_TRUE(std::holds_alternative<ScriptError>(filled));
    // No handler runs for a memory error: the earlier call's traceback is
    // not this one's.
    EXPECT_EQ(std::get<ScriptError>(filled), (ScriptError{"error running code (scripts/s.lua):\nnot enough memory", ""}));
    EXPECT_EQ(lua_gettop(instance.state()), 1);
    // 2 * 1024 * 1024 is 2097152. The second round shows that the memory comes back every time and
    // not just once.
    EXPECT_EQ(test_support::valuesOf(call("/other")), ScriptValues{"2097152"});
  }
}

// A text handed over as an rvalue: taken over by the result only when the
// script returns it unchanged; any other outcome leaves it as given, and a
// script that changes the text gets its change through.
TEST_F(RunnerTest, AGivenTextIsTakenOverOnlyWhenReturnedUnchanged) {
  t_.ref.stateValid = true;
  writeFile("scripts/process-page.lua",
            "return function(t) "
            "if t.path == '/same' then return t.text end "
            "if t.path == '/equal' then return (t.text:gsub('z', 'z')) end "
            "if t.path == '/changed' then return t.text .. '!' end "
            "if t.path == '/dropped' then local n = #t.text t.text = nil collectgarbage() "
            "  return string.rep('y', n) end "
            "if t.path == '/twice' then return t.text, t.text end "
            "error('bad page', 0) end");
  // Contains a byte that is not valid UTF-8 and a NUL, so a comparison that stops early or decodes
  // the text would show. The explicit 6 counts the two bytes, the space and "end".
  const std::string page = std::string(300000, 'x') + std::string("\xff\0 end", 6) + std::string(10, 'z');
  struct Case {
    const char* path;
    std::optional<std::string> result;  // nullopt: a script error
    bool takenOver;
    const char* error = "";     // the script error's message
    bool errorIsStart = false;  // error is only the start of the message
  };
  const Case cases[] = {
      {"same", page, true},
      {"equal", page, true},
      {"changed", page + "!", false},
      {"dropped", std::string(page.size(), 'y'), false},
      {"error", std::nullopt, false, "error running code (scripts/process-page.lua):\nbad page"},
      // Two values are no page: the text must stay for the error box.
      {"twice", std::nullopt, false, "Lua process call error, return values = ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string text = page;
    // The script picks its branch by the path field, which comes from the retrieved URI. "/error"
    // matches no branch and so reaches the error call at the end.
    const std::string retrieved = std::string("/") + c.path;
    test_support::CapturedStdout errorLines;
    // std::move only permits the taking; the entry point decides whether text is emptied, and that
    // is what the last check looks at.
    PageScriptResult r = run_process_page_script(t_.ref, uri("/req.php"), uri(retrieved.c_str()), std::move(text), {});
    (void)errorLines.take();
    if (c.result) {
      EXPECT_EQ(pageOf(r), *c.result);
    } else {
      // Binding the reference to a member of the returned temporary keeps the whole temporary
      // alive to the end of the block.
      const std::string& message = errorOf(r).message;
      // The message for two values goes on to print both copies of the page, so only its fixed
      // start is compared.
      EXPECT_EQ(c.errorIsStart ? message.substr(0, std::strlen(c.error)) : message, c.error);
    }
    EXPECT_EQ(text, c.takenOver ? "" : page);  // NOLINT(bugprone-use-after-move): left as given by contract
  }
}

}  // namespace
}  // namespace trevalo
