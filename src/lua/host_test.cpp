/*
 * Checks how values cross between Lua and C++ and how host functions behave when scripts call,
 * break or drop them. The conversion tests use a bare interpreter from newState: a value is put on
 * its stack or in a global, then judged by a C++ read or a Lua expression. The HostFunctionsTest
 * cases instead run whole snippets at a named level and compare the returned text, along with
 * captured standard output or log files where those matter. The closing tests register a function
 * directly and watch a shared_ptr's use count to see when the state lets go of it.
 */
#include "lua/host.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <gtest/gtest.h>

#include "lua/function_table.h"
#include "lua/instance.h"
#include "support/printed.h"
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

// This state comes from plain luaL_newstate, so it has the standard libraries but cannot hold host
// functions: registering one on such a state throws InternalError. The conversions tested with it
// need only the interpreter.
LuaStatePtr newState() {
  LuaStatePtr state(luaL_newstate());
  luaL_openlibs(state.get());
  return state;
}

// Evaluates a Lua expression onto the stack.
void evaluate(lua_State* L, const std::string& expression) {
  // The results stay on the stack for the caller. A failed ASSERT leaves only this helper, not the
  // test that called it, so the test goes on with the error message on top of the stack.
  ASSERT_EQ(luaL_dostring(L, ("return " + expression).c_str()), 0) << lua_tostring(L, -1);
}

// One table constructor and its outcome. When error is set, the read must throw and expected is
// not looked at.
struct ParamsCase {
  const char* table;
  Params expected;
  const char* error;  // nullptr: reads
};

// The list ends at the first nil, so {nil,{...}} reads as empty, and with keys 1 and 3 only the
// first pair is returned. Lua escapes are decimal while the C++ ones are hexadecimal: "\200" in
// the script is the byte written "\xC8" here. A zero byte inside a key must survive, hence the
// std::string built with length 3.
TEST(ReadParamsTable, ReadsArrayOrderAndRefusesBadEntries) {
  const ParamsCase cases[] = {
      {R"({{key="a",value="1"},{key="b",value="2"}})", {{"a", "1"}, {"b", "2"}}, nullptr},
      {R"({{value="1",key="a",extra="x"}})", {{"a", "1"}}, nullptr},
      {R"({{key="a\0b",value="\200"}})", {{std::string("a\0b", 3), "\xC8"}}, nullptr},
      {R"({{key="a",value="1"},{key="a",value="2"}})", {{"a", "1"}, {"a", "2"}}, nullptr},
      {"{}", {}, nullptr},
      {R"({nil,{key="b",value="2"}})", {}, nullptr},
      {R"({[1]={key="a",value="1"},[3]={key="c",value="3"}})", {{"a", "1"}}, nullptr},
      {R"({{key="a",value=1}})", {}, "user error (Table keys/values are not strings: (TSTRING,TNUMBER))"},
      {R"({{[1]="a"}})", {}, "user error (Table keys/values are not strings: (TNUMBER,TSTRING))"},
      {R"({{key="a",value={}}})", {}, "user error (Table keys/values are not strings: (TSTRING,TTABLE))"},
      {R"({{key="a"}})", {}, "user error (key or value missing from param table)"},
      {R"({"x"})", {}, "user error (Wrong types for params table)"},
      {R"({{key="a",value="1"},true})", {}, "user error (Wrong types for params table)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // A new state for each case puts the table at index 1, whatever an earlier case left behind
    // when it threw.
    LuaStatePtr state = newState();
    lua_State* L = state.get();
    evaluate(L, c.table);
    try {
      EXPECT_EQ(read_params_table(L, 1), c.expected);
      // Reached only when the read returned, so a case that should have thrown fails here instead
      // of passing by its empty expected list.
      EXPECT_EQ(c.error, nullptr);
      // A successful read leaves just the table on the stack.
      EXPECT_EQ(lua_gettop(L), 1);
    } catch (const UserError& e) {
      ASSERT_NE(c.error, nullptr) << e.printed();
      EXPECT_EQ(e.printed(), c.error);
    }
  }
}

TEST(ReadParamsTable, IgnoresMetatables) {
  LuaStatePtr state = newState();
  lua_State* L = state.get();
  // An __index that raises would longjmp through C++ frames if it ran.
  evaluate(L, R"(setmetatable({}, {__index = function() error("boom") end}))");
  // The raw read of key 1 finds nil and ends the list at once, so the result is empty and __index
  // has no part in it.
  EXPECT_EQ(read_params_table(L, 1), Params{});
}

// Sets only real and leaves isInteger at its default, whereas jsonInteger turns the flag on and
// fills integer.
Json jsonNumber(double v) {
  Json j;
  j.kind = Json::Kind::Number;
  j.real = v;
  return j;
}
Json jsonInteger(int64_t v) {
  Json j;
  j.kind = Json::Kind::Number;
  j.isInteger = true;
  j.integer = v;
  return j;
}
Json jsonString(std::string v) {
  Json j;
  j.kind = Json::Kind::String;
  j.string = std::move(v);
  return j;
}
Json jsonBool(bool v) {
  Json j;
  j.kind = Json::Kind::Bool;
  j.boolean = v;
  return j;
}
Json jsonArray(std::vector<Json> items) {
  Json j;
  j.kind = Json::Kind::Array;
  j.array = std::move(items);
  return j;
}
// Members are a list of pairs, not a map, so a test can give the same key twice and see which one
// wins.
Json jsonObject(std::vector<std::pair<std::string, Json>> members) {
  Json j;
  j.kind = Json::Kind::Object;
  j.object = std::move(members);
  return j;
}

// Pushes the value as global v and evaluates check, which must be true.
void expectJson(const Json& value, const std::string& check) {
  SCOPED_TRACE(check);
  LuaStatePtr state = newState();
  lua_State* L = state.get();
  // A Json null arrives as nil, and setting a global to nil is allowed, so the check "v == nil"
  // works for it too.
  push_json_value(L, value);
  lua_setglobal(L, "v");
  evaluate(L, check);
  EXPECT_TRUE(lua_toboolean(L, -1));
}

// A null in an array takes its position but stores nothing, so v[3] reads as nil. Of two members
// named "x", with values 1 and 2, the later one is kept.
TEST(PushJsonValue, ConvertsEveryKind) {
  expectJson(jsonArray({jsonInteger(1), jsonString("a"), Json{}}), R"(v[1] == 1 and v[2] == "a" and v[3] == nil)");
  expectJson(jsonObject({{"x", jsonBool(true)}}), "v.x == true");
  expectJson(jsonObject({{"x", jsonInteger(1)}, {"x", jsonInteger(2)}}), "v.x == 2");
  expectJson(jsonNumber(2.5), "v == 2.5");
  expectJson(jsonString(std::string("a\0b", 3)), R"(v == "a\0b")");
  expectJson(jsonObject({{"inner", jsonArray({jsonObject({{"k", jsonBool(false)}})})}}), "v.inner[1].k == false");
  expectJson(Json{}, "v == nil");
}

TEST(PushJsonValue, RefusesDeepNestingInsteadOfCrashing) {
  Json deep = jsonInteger(1);
  // Each round moves the value built so far into a new one-element array, so 10000 levels are made
  // without copying the inner ones.
  for (int i = 0; i < 10000; ++i) {
    Json outer;
    outer.kind = Json::Kind::Array;
    outer.array.push_back(std::move(deep));
    deep = std::move(outer);
  }
  LuaStatePtr state = newState();
  EXPECT_THROW(push_json_value(state.get(), deep), InternalError);
  // Unwinding a value this deep recursively would itself be a risk.
  while (deep.kind == Json::Kind::Array) {
    // The child is moved out to a local first: assigning deep.array[0] straight to deep would
    // replace the array that owns the source. Each round peels one level, and the loop ends at the
    // innermost number.
    Json inner = std::move(deep.array[0]);
    deep = std::move(inner);
  }
}

TEST(PushStringTables, ArrayAndTable) {
  LuaStatePtr state = newState();
  lua_State* L = state.get();
  push_string_array(L, {"a", "b"});
  lua_setglobal(L, "a");
  // The key "k" is given twice, and since pairs are set in list order the table ends with "3", not
  // "1".
  push_string_table(L, {{"k", "1"}, {"j", "2"}, {"k", "3"}});
  lua_setglobal(L, "t");
  evaluate(L, R"(#a == 2 and a[1] == "a" and a[2] == "b" and t.k == "3" and t.j == "2")");
  EXPECT_TRUE(lua_toboolean(L, -1));
}

TEST(ParseTableString, WritesChunksThatReadBack) {
  // The input is the printed form of a pair list, which show produces here, and not Lua source. An
  // empty list still gives a chunk that loads, with nothing between the braces.
  EXPECT_EQ(parse_table_string(show(Params{{"a", "b"}})), R"(return { [1] = { key = "a", value = "b" } })");
  EXPECT_EQ(parse_table_string("[]"), "return {  }");
  EXPECT_EQ(parse_table_string(show(Params{{"a", "b"}, {"c", "d"}})),
            R"(return { [1] = { key = "a", value = "b" }, [2] = { key = "c", value = "d" } })");

  test_support::CapturedStdout capture;
  EXPECT_EQ(parse_table_string("not a \"table"), "");
  // The refused text is echoed in printed form, so its inner quote appears with a backslash and
  // the line has quotes around it.
  EXPECT_EQ(capture.take(), "parse_table_string error: \"not a \\\"table\"\n");
}

TEST(ParseTableString, EveryByteRoundTrips) {
  // Bytes of 128 and more followed by digits, control characters and quotes
  // all come back unchanged through Lua's reader.
  std::string key;
  // The digit after each byte catches decimal escapes that are too short. Lua reads up to three
  // digits, so byte 1 followed by the character 1, if written as \1 and then 1, would come back as
  // the single byte 11.
  for (int c = 0; c < 256; ++c) {
    key += static_cast<char>(c);
    key += static_cast<char>('0' + c % 10);
  }
  // These are C++ octal escapes, which end after three digits: \016H is byte 14 and then H, and
  // \2005 is byte 128 and then the character 5.
  const std::string value = "\"\\\n\r\t\016H\2005";
  const std::string chunk = parse_table_string(show(Params{{key, value}}));
  ASSERT_FALSE(chunk.empty());
  LuaStatePtr state = newState();
  lua_State* L = state.get();
  // The length is passed along, so the chunk is not taken as a NUL-terminated string.
  ASSERT_EQ(luaL_loadbuffer(L, chunk.data(), chunk.size(), "chunk"), 0) << lua_tostring(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  // The chunk returns the outer table, and this pushes its first pair, from which both fields are
  // read.
  lua_rawgeti(L, -1, 1);
  lua_getfield(L, -1, "key");
  size_t length = 0;
  const char* data = lua_tolstring(L, -1, &length);
  EXPECT_EQ(std::string(data, length), key);
  // The key string now lies on top of the pair, so the pair is at -2. The key has already been
  // copied and compared by then.
  lua_getfield(L, -2, "value");
  data = lua_tolstring(L, -1, &length);
  EXPECT_EQ(std::string(data, length), value);
}

// Members are built in order and destroyed in reverse, so the scratch directory exists before t_
// is made and outlives it.
class HostFunctionsTest : public ::testing::Test {
 protected:
  ScratchDirectory dir_;
  test_support::TestRef t_ = makeTestRef();
};

// A raw host function reports twice: the failure is printed with the function's name in front,
// while the value pcall hands back is the failure alone.
TEST_F(HostFunctionsTest, RawFailurePrintsItsLineAndRaisesThePrintedFailure) {
  test_support::CapturedStdout capture;
  const std::string result = textOf(runSnippet(t_.ref, "process", "local ok, e = pcall(make_href) return e"));
  const std::string out = capture.take();
  EXPECT_EQ(result, "user error (Not enough parameters to make_href)");
  EXPECT_EQ(out, "lua error in make_href: user error (Not enough parameters to make_href)\n");
}

TEST_F(HostFunctionsTest, TypedArgumentsAreCheckedBeforeTheCall) {
  struct Case {
    const char* call;
    const char* error;
  };
  // An absent argument is told apart from an explicit nil: get_state('day') lacks its second
  // argument and gives "no value", while get_state(nil, 'x') gives "nil". In the last case the
  // numbers pass as text, so the body runs and fails with its own message, which quotes "2".
  const Case cases[] = {
      {"parse_table_string()", "string expected, got no value"},
      {"parse_table_string(nil)", "string expected, got nil"},
      {"parse_table_string({})", "string expected, got table"},
      {"parse_table_string(true)", "string expected, got boolean"},
      {"parse_table_string(print)", "string expected, got function"},
      {"parse_table_string(make_href)", "string expected, got userdata"},
      {"get_state(nil, 'x')", "string expected, got nil"},
      {"get_state('day')", "string expected, got no value"},
      {"set_state('day', 'x', nil)", "string expected, got nil"},
      {"get_state(1, 2)", "user error (Error: Trying to get state \"2\" before state is available.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    test_support::CapturedStdout capture;
    const std::string result =
        textOf(runSnippet(t_.ref, "process", std::string("local ok, e = pcall(function() return ") + c.call +
                                                 " end) return tostring(ok) .. ':' .. tostring(e)"));
    // Typed functions print nothing of their own.
    EXPECT_EQ(capture.take(), "");
    // The snippet joins pcall's status and error with a colon, so a typed failure reads, for
    // example, "false:string expected, got nil".
    EXPECT_EQ(result, std::string("false:") + c.error);
  }
}

TEST_F(HostFunctionsTest, NumbersAreTakenAsTheirTextAndResultsPushed) {
  // The number is accepted as the text "5", which is not a printed pair list, so the function
  // returns an empty string instead of raising.
  EXPECT_EQ(textOf(runSnippet(t_.ref, "process", "return parse_table_string(5)")), "");
  // Lua's type raises an error when called with no argument, so the answer "nil" shows that the
  // function pushes a nil and does not return zero results.
  EXPECT_EQ(textOf(runSnippet(t_.ref, "process", "return type(trevalo_debug_print(1.5))")), "nil");
  t_.runLogs();
  const auto lines = fileLines("lua-log.txt");
  // This must stop the test, because calling back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("] trevalo_debug_print: 1.5"), std::string::npos) << lines.back();
}

// The callback clears the global that names its own caller and forces two collections, so the host
// value can be finalized in the middle of its call. The function is held by shared_ptr: releasing
// the registry's share must not destroy it while the call holds another.
TEST_F(HostFunctionsTest, AValueCollectedWhileItRunsIsKeptAlive) {
  const std::string body = R"(
    local r = trevalo_log_time_interval("gc", function()
      trevalo_log_time_interval = nil
      collectgarbage() collectgarbage()
      return "survived"
    end)
    return r)";
  EXPECT_EQ(textOf(runSnippet(t_.ref, "process", body)), "survived");
}

TEST_F(HostFunctionsTest, TimeIntervalReturnsResultsAndWrapsErrors) {
  ScriptValues values = valuesOf(runSnippet(
      t_.ref, "process", R"(return trevalo_log_time_interval("t", function() return "a", 2, nil end))"));
  // Results come back as text, so 2 is "2", and the trailing nil is counted as a third value and
  // not dropped.
  EXPECT_EQ(values, (ScriptValues{"a", "2", std::nullopt}));

  test_support::CapturedStdout capture;
  // Level 0 stops error from adding a source position, so the raised value is exactly "oops"
  // before it is wrapped as a user error.
  std::string error = textOf(runSnippet(t_.ref, "process", R"(
    local ok, e = pcall(trevalo_log_time_interval, "bad", function() error("oops", 0) end)
    return e)"));
  std::string out = capture.take();
  EXPECT_EQ(error, "user error (oops)");
  EXPECT_EQ(out, "lua error in trevalo_log_time_interval: user error (oops)\n");

  // Nothing to call is a script error, not a crash.
  test_support::CapturedStdout capture2;
  error = textOf(runSnippet(t_.ref, "process", R"(local ok, e = pcall(trevalo_log_time_interval) return e)"));
  capture2.take();
  // Only the prefix is compared, so the wording of the failure inside the parentheses is left
  // open.
  EXPECT_NE(error.find("user error ("), std::string::npos) << error;

  t_.runLogs();
  int starts = 0;
  int ends = 0;
  for (const auto& line : fileLines("timing-log.txt")) {
    if (line.find(">] lua:t") != std::string::npos || line.find(">] lua:bad") != std::string::npos) ++starts;
    if (line.find("<] lua:t (") != std::string::npos || line.find("<] lua:bad (") != std::string::npos) ++ends;
  }
  // One interval named t and one named bad give two starts. The call without arguments has neither
  // name and is not counted.
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(ends, 2);  // the failing function's interval ends too
}

// The script looks up every name in the host function table at each level, not just the expected
// ones, so a function offered at the wrong level fails the test as surely as a missing one. A new
// table entry therefore has to be added to common or to the levels that offer it.
TEST_F(HostFunctionsTest, EachLevelGetsExactlyItsFunctions) {
  const std::vector<std::string> common = {"make_href", "get_semirare_encounters", "get_inventory_counts",
                                           "get_status_info", "get_item_data_by_id", "get_item_data_by_name",
                                           "get_fallback_choicespoilers", "get_pulverize_groups",
                                           "get_faxbot_monsterlist", "get_current_trevalo_version",
                                           "get_latest_trevalo_version", "trevalo_log_time_interval",
                                           "can_read_state", "parse_table_string", "get_recipes",
                                           "trevalo_debug_print"};
  const std::map<std::string, std::vector<std::string>> perLevel = {
      {"automate", {"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"}},
      {"intercept", {"set_state", "get_state", "submit_page", "async_submit_page", "get_api_itemid_info"}},
      {"printer", {"get_state", "reset_fight_state", "get_api_itemid_info"}},
      {"process", {"set_state", "get_state", "reset_fight_state", "get_api_itemid_info"}},
      {"whenever", {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"}},
  };
  std::string allNames;
  // The names become a quoted Lua list, whose trailing comma a table constructor accepts.
  for (const auto& entry : hostFunctionTable()) allNames += "'" + std::string(entry.name) + "',";
  for (const auto& [level, own] : perLevel) {
    SCOPED_TRACE(level);
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), own.begin(), own.end());
    // The script sorts its findings too, so the order of the function table does not affect the
    // comparison.
    std::sort(expected.begin(), expected.end());
    // Every offered name is a host function value; the others are absent.
    const std::string body = "local found = {} for _, n in ipairs({" + allNames +
                             "}) do local v = _G[n] if v ~= nil then "
                             "assert(type(v) == 'userdata') table.insert(found, n) end end "
                             "table.sort(found) return table.concat(found, ',')";
    std::string joined;
    for (const auto& name : expected) joined += (joined.empty() ? "" : ",") + name;
    EXPECT_EQ(textOf(runSnippet(t_.ref, level, body)), joined);
  }
  EXPECT_EQ(hostFunctionTable().back().name, "trevalo_debug_print");
  // Level names are case-sensitive: "Process" is refused although "process" is a level.
  EXPECT_THROW(runLevelBit("Process"), InternalError);
}

TEST_F(HostFunctionsTest, HostValuesCarryTheirMetatable) {
  EXPECT_EQ(textOf(runSnippet(t_.ref, "process", R"(
    local mt = getmetatable(make_href)
    return tostring(mt == debug.getregistry().NativeImportedFunction and
                    type(mt.__call) == "function" and type(mt.__gc) == "function"))")),
            "true");
}

TEST_F(HostFunctionsTest, MetamethodsReachedThroughGetmetatableRefuseForeignValues) {
  // A script can take __call and __gc from any host function value and hand
  // them something else, or run __gc early; none of that may touch memory
  // that is not a live host function.
  test_support::CapturedStdout capture;
  // The three foreign values, a file handle, a bare proxy and a number, each give one false. Their
  // __gc calls stand outside pcall, so an error there would end the snippet. After f is released,
  // twice over, calling it directly or through __call gives two more. The final entry is
  // make_href's usual failure, which shows that the shared metatable still serves other functions.
  const std::string result = textOf(runSnippet(t_.ref, "process", R"(
    local mt = getmetatable(make_href)
    local out = {}
    for _, v in ipairs({io.stdout, newproxy(false), 5}) do
      out[#out + 1] = tostring(pcall(mt.__call, v))
      mt.__gc(v)
    end
    local f = parse_table_string
    mt.__gc(f)
    mt.__gc(f)
    out[#out + 1] = tostring(pcall(f, "[]"))
    out[#out + 1] = tostring(pcall(mt.__call, f, "[]"))
    out[#out + 1] = select(2, pcall(make_href))
    return table.concat(out, ","))"));
  capture.take();
  EXPECT_EQ(result, "false,false,false,false,false,user error (Not enough parameters to make_href)");
}


TEST_F(HostFunctionsTest, ForgedHostValuesAreRefusedWithoutHarm) {
  // Page requests are answered with the body "page", which is what the callbacks from
  // async_submit_page must return in the cases below.
  test_support::installFakePages(t_.ref, "{}", [](const Uri& uri, const OptParams&) {
    return PageReply{"page", uri, {}};
  });
  struct Case {
    const char* level;
    const char* body;
    const char* result;
  };
  const char* kBroken = "false:host function value is broken";
  // A body that raises yields "false:" and the message; one that ends without returning yields
  // "true:nil". The callback cases go on to call the new value, so getting "page" proves that it
  // works although the script spoiled the registry entry, the metatable or the stored threads
  // beforehand.
  const Case cases[] = {
      {"process", "debug.setmetatable(io.stdout, getmetatable(make_href)) io.stdout()", kBroken},
      {"process", "local p = newproxy(false) debug.setmetatable(p, debug.getregistry().NativeImportedFunction) p('x')",
       kBroken},
      {"process", "getmetatable(make_href).__call()", kBroken},
      {"process", "getmetatable(make_href).__call({})", kBroken},
      // Collected with the host metatable: __gc finds nothing to release.
      {"process",
       "local p = newproxy(false) debug.setmetatable(p, debug.getregistry().NativeImportedFunction) p = nil "
       "debug.setmetatable(io.stdout, getmetatable(make_href)) collectgarbage() collectgarbage() getmetatable(make_href).__gc()",
       "true:nil"},
      // A replaced registry entry is not taken for the metatable of new values.
      {"automate",
       "debug.getregistry().NativeImportedFunction = 5 local cb = async_submit_page('GET', '/a.php') "
       "return type(cb) .. ',' .. cb()",
       "true:userdata,page"},
      {"automate",
       "getmetatable(make_href).__gc = nil local cb = async_submit_page('GET', '/a.php') "
       "return tostring(getmetatable(cb) ~= getmetatable(make_href)) .. ',' .. cb()",
       "true:true,page"},
      // Threads the bridge keeps in the registry, replaced by a script.
      {"automate",
       "local r = debug.getregistry() for k, v in pairs(r) do if type(v) == 'thread' then "
       "r[k] = coroutine.create(function() end) end end collectgarbage() collectgarbage() "
       "local ok = pcall(make_href) return async_submit_page('GET', '/a.php')()",
       "true:page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test_support::CapturedStdout capture;
    const std::string result =
        textOf(runSnippet(t_.ref, c.level, std::string("local ok, e = pcall(function() ") + c.body +
                                               " end) return tostring(ok) .. ':' .. tostring(e)"));
    capture.take();
    EXPECT_EQ(result, c.result);
  }
}

// With __gc removed or the metatable taken away, collecting the value cannot release its function,
// so closing the state has to. In the last script the first __gc call releases it and the second
// finds nothing left.
TEST(HostRegistry, EveryHostFunctionIsReleasedWhenItsStateCloses) {
  // Whatever a script does to a host value or the shared metatable, the
  // function and what it holds go when the state is closed.
  const char* scripts[] = {
      "",
      "f = nil collectgarbage() collectgarbage()",
      "debug.setmetatable(f, nil) f = nil collectgarbage() collectgarbage()",
      "getmetatable(f).__gc = nil f = nil collectgarbage() collectgarbage()",
      "getmetatable(f).__gc(f) getmetatable(f).__gc(f)",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto token = std::make_shared<int>(0);
    {
      // Has to be newLuaState: a state from luaL_newstate would make the registration below throw.
      LuaStatePtr state = newLuaState();
      lua_State* L = state.get();
      luaL_openlibs(L);
      // The capture copies the token, tying one share of it to the life of the registered
      // function.
      registerLuaFunction(L, "f", [token](lua_State*) { return 0; });
      // One share is the local token and one the stored function's, so registering leaves no stray
      // copy behind.
      EXPECT_EQ(token.use_count(), 2);
      ASSERT_EQ(luaL_dostring(L, script), 0) << lua_tostring(L, -1);
    }
    // The state was closed at the end of the inner block. A count of 2 here would mean that the
    // function outlived it.
    EXPECT_EQ(token.use_count(), 1);
  }
}

TEST(HostRegistry, HostFunctionsNeedAStateOfTheirOwnKind) {
  LuaStatePtr state(luaL_newstate());
  EXPECT_THROW(registerLuaFunction(state.get(), "f", [](lua_State*) { return 0; }), InternalError);
  // The refusal comes with a clean stack: no half-made value is left on it.
  EXPECT_EQ(lua_gettop(state.get()), 0);
}

}  // namespace
}  // namespace trevalo
