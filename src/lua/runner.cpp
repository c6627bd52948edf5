#include "lua/runner.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <cerrno>
#include <iterator>
#include <new>
#include <system_error>

#include "logging.h"
#include "lua/function_table.h"
#include "lua/host.h"
#include "support/printed.h"
#include "support/quoted_text.h"
#include "qeth/util.h"
#include "state.h"
#include "support/print_line.h"
#include "support/files.h"

namespace trevalo {

namespace {

constexpr const char* kStoredFunction = "trevalo_stored_wrapped_function";
constexpr const char* kTracebackGlobal = "trevalo_debug_traceback";
constexpr const char* kTracebackChunk =
    "local dtb = debug.traceback; return function(e) trevalo_debug_traceback = dtb(\"\", 2) return e end";

// Globals are read and written raw: a script may give _G a metatable whose
// __index raises (strict mode), and nothing here runs under a protected call.
void getGlobalRaw(lua_State* L, const char* name) {
  lua_pushstring(L, name);
  lua_rawget(L, LUA_GLOBALSINDEX);
}

// Pops the top value into the global.
void setGlobalRaw(lua_State* L, const char* name) {
  lua_pushstring(L, name);
  lua_insert(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
}

// __newindex of the handler chunk's environment: stores straight into the
// globals table carried as upvalue.
int rawSetGlobal(lua_State* L) {
  lua_rawset(L, lua_upvalueindex(1));
  return 0;
}

// Gives the loaded handler chunk on top an environment that reads the
// globals and writes them raw. The handler assigns a global while an error is
// being handled; a script that guards its globals (a __newindex refusing
// undeclared names, as strict-mode modules do) would make that assignment
// fail, and every script error would come back as "error in error handling"
// with its message and traceback lost.
void giveRawGlobalsEnvironment(lua_State* L) {
  lua_newtable(L);
  lua_newtable(L);
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_pushcclosure(L, rawSetGlobal, 1);
  lua_setfield(L, -2, "__newindex");
  lua_setmetatable(L, -2);
  lua_setfenv(L, -2);
}

// The field's value, or null; it lives as long as fields.
const std::string* findField(const Params& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

// "run_lua_code:" + file + " [" + show(the path field as an optional) +
// ", param length " + the printed parameters' length + ", no text]", made
// in one string: one is written for every script call.
std::string runLuaCodeLine(const std::string& file, const Params& fields) {
  const std::string* path = findField(fields, "path");
  const std::string* printedParams = findField(fields, "raw_input_params");
  const std::string paramLength = std::to_string(printedParams ? printedParams->size() : 0);
  std::string line;
  line.reserve(file.size() + (path ? path->size() + 8 : 7) + paramLength.size() + 48);
  line.append("run_lua_code:").append(file).append(" [");
  if (path) {
    line.append("Just ");
    appendText(line, *path);
  } else {
    line.append("Nothing");
  }
  line.append(", param length ").append(paramLength).append(", no text]");
  return line;
}

std::optional<SessionIdentity> loadedIdentity(const RefType& ref) {
  std::shared_ptr<const LoadedState> state = ref.sessionData().loadedState->get();
  if (!state) return std::nullopt;
  return state->identity;
}

PageScriptResult singleText(RunResult result, const std::string& name) {
  if (auto* error = std::get_if<ScriptError>(&result)) return std::move(*error);
  auto& values = std::get<ScriptValues>(result);
  if (values.size() == 1 && values[0]) return std::move(*values[0]);
  return ScriptError{"Lua " + name + " call error, return values = " + show(values), ""};
}

RunResult runScriptFile(const std::string& level, const std::string& file, const RefType& ref, Params fields,
                        const std::string& text, std::string* takeOver);

// The fields are put in one by one: a list written in braces would be
// copied whole, and the printed parameters of a big form are big.
Params pageFields(const Uri& requested, const Uri& retrieved, std::string printedParams) {
  Params fields;
  fields.reserve(5);
  fields.emplace_back("path", retrieved.path);
  fields.emplace_back("query", retrieved.query);
  fields.emplace_back("raw_input_params", std::move(printedParams));
  fields.emplace_back("requestpath", requested.path);
  fields.emplace_back("requestquery", requested.query);
  return fields;
}

PageScriptResult runPageScript(const char* level, const char* file, const std::string& name, const RefType& ref,
                               const Uri& requested, const Uri& retrieved, const std::string& text,
                               std::string* takeOver, std::string printedParams) {
  return singleText(
      runScriptFile(level, file, ref, pageFields(requested, retrieved, std::move(printedParams)), text, takeOver),
      name);
}

// ------------------------------------------------- protected Lua steps
// Each runs inside protectedLuaCall, so running out of memory in it comes
// back as a status. They hold no C++ object while they call the interpreter.

struct InterpreterSetup {
  const std::shared_ptr<const RefType>* ref;
  RunLevelBit level;
};

// The libraries, the level's host functions and, as the one result, the
// message handler.
int setUpInterpreter(lua_State* L) {
  const auto* setup = static_cast<const InterpreterSetup*>(lua_touserdata(L, 1));
  luaL_openlibs(L);
  registerHostFunctions(L, *setup->ref, setup->level);
  if (luaL_loadstring(L, kTracebackChunk) == 0) giveRawGlobalsEnvironment(L);
  // Both statuses are ignored: whatever comes back stays as the handler.
  lua_pcall(L, 0, 1, 0);
  return 1;
}

// Stores the value given (nil when none) as the script function.
int storeScriptFunction(lua_State* L) {
  if (lua_gettop(L) < 2) lua_pushnil(L);
  setGlobalRaw(L, kStoredFunction);
  return 0;
}

int pushTracebackGlobal(lua_State* L) {
  getGlobalRaw(L, kTracebackGlobal);
  return 1;
}

struct CallPreparation {
  const Params* fields;
  const std::string* text;
};

// Where the page text given to a script call stays on the stack for the
// whole call, so that a value the script returns can be told to be that
// very text: Lua keeps one object per distinct string, so a returned
// string equal to the text is this object, and the text being held here,
// no other string can take its place. The results follow it.
constexpr int kGivenTextIndex = 2;
constexpr int kFirstResultIndex = 3;

// The text given, then the script function and its table of fields plus
// "text".
int prepareScriptCall(lua_State* L) {
  const auto* call = static_cast<const CallPreparation*>(lua_touserdata(L, 1));
  luaL_checkstack(L, 5, "a script call");
  pushText(L, *call->text);
  getGlobalRaw(L, kStoredFunction);
  pushStringTableProtected(L, *call->fields);
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "text");
  return 3;
}

// The text of the traceback global, the interpreter's error if it cannot
// even be read. Leaves one value more on the stack.
std::string tracebackText(lua_State* L) {
  protectedLuaCall(L, pushTracebackGlobal, nullptr, 0, 1);
  return errorText(L, -1);
}

// After running out of memory the garbage of the failed call may still
// fill the state's memory, and the collector, going step by step, could
// make the next call fail too: it is collected at once.
void collectAfterMemoryError(lua_State* L, int status) {
  if (status == LUA_ERRMEM) collectAtOnce(L);
}


// How a script call (the loading chunk's or the script function's) went.
struct CallFailure {
  std::string message;
  std::string traceback;
};

// The failure of the call that lua_pcall answered with status (its error
// value on top when not 0), or nullopt when it succeeded. A call that ran
// longer than its own time fails with the clock's message, whatever it
// raised or returned after, and tells where it was stopped in place of a
// traceback. The handler cannot run for a memory error, so that has no
// traceback. Leaves one value more on the stack when it reads the
// traceback.
std::optional<CallFailure> callFailure(lua_State* L, int status) {
  const ScriptClock& clock = luaStateData(L)->clock;
  if (clock.expired()) return CallFailure{clock.message(), std::string("stopped at ") + clock.stoppedAt()};
  if (status == 0) return std::nullopt;
  CallFailure failure{errorText(L, -1), ""};
  if (status != LUA_ERRMEM) failure.traceback = tracebackText(L);
  return failure;
}

// A script call of the function under nargs arguments on top, with the
// handler at index 1, under the state's own-time bound.
int callScript(lua_State* L, int nargs) {
  const int status = lua_pcall(L, nargs, LUA_MULTRET, 1);
  endScriptCall(L);
  return status;
}

// An instance that could not be set up for want of memory.
ScriptError setupFailure(int status, const std::string& message, const std::string& file) {
  printLine("luasetup error: " + message);
  return ScriptError{"error " + std::to_string(status) + " setting up (" + file + "):\n" + message, ""};
}

struct LoadedChunk {
  LuaStatePtr state;
  int status = 0;
  bool setUp = true;  // false: running out of memory stopped the setup
};

}  // namespace

// ------------------------------------------------------------ entry points

PageScriptResult run_process_page_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                         const std::string& text, const ParamGroups& params) {
  return runPageScript("process", kProcessPageScript, "process", ref, requested, retrieved, text, nullptr,
                       showParams(params));
}

PageScriptResult run_process_page_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                         std::string&& text, const ParamGroups& params) {
  return runPageScript("process", kProcessPageScript, "process", ref, requested, retrieved, text, &text,
                       showParams(params));
}

PageScriptResult run_printer_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                    const std::string& text, const ParamGroups& params) {
  return runPageScript("printer", kPrinterScript, "printer", ref, requested, retrieved, text, nullptr, showParams(params));
}

PageScriptResult run_printer_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                    std::string&& text, const ParamGroups& params) {
  return runPageScript("printer", kPrinterScript, "printer", ref, requested, retrieved, text, &text, showParams(params));
}

PageScriptResult run_chat_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                 const std::string& text, const ParamGroups& params) {
  return runPageScript("whenever", kChatScript, "chat", ref, requested, retrieved, text, nullptr, showParams(params));
}

PageScriptResult run_automate_script(const ParamsPrinter& printParams, const RefType& ref, const Uri& requested,
                                     const Uri& retrieved, const std::string& text, const ParamGroups& params) {
  return runPageScript("automate", kAutomateScript, "automate", ref, requested, retrieved, text, nullptr,
                       printParams(params));
}

PageScriptResult run_automate_script(const ParamsPrinter& printParams, const RefType& ref, const Uri& requested,
                                     const Uri& retrieved, std::string&& text, const ParamGroups& params) {
  return runPageScript("automate", kAutomateScript, "automate", ref, requested, retrieved, text, &text,
                       printParams(params));
}

InterceptScriptResult run_intercept_script(const ParamsPrinter& printParams, const RefType& ref,
                                           const Uri& requestUri, const ParamGroups& params,
                                           const std::string& requestType) {
  Params fields;
  fields.reserve(4);
  fields.emplace_back("requestpath", requestUri.path);
  fields.emplace_back("requestquery", requestUri.query);
  fields.emplace_back("raw_input_params", printParams(params));
  fields.emplace_back("request_type", requestType);
  RunResult result = run_script_file("intercept", kInterceptScript, ref, std::move(fields), "");
  if (auto* error = std::get_if<ScriptError>(&result)) return std::move(*error);
  auto& values = std::get<ScriptValues>(result);
  if (values.size() == 2 && values[0] && values[1]) return InterceptPage{std::move(*values[0]), makeUri(*values[1])};
  return ScriptError{"Lua intercept call error, return values = " + show(values), ""};
}

// ------------------------------------------------------------------ runner

namespace {

RunResult runLuaCode(const RefType& ref, const std::string& file, Params fields, const std::string& text,
                     std::string* takeOver, ScriptInstance& instance);

// run_script_file; a single returned value that is text unchanged takes
// over *takeOver (when given: the same bytes as text, left as they are
// otherwise).
RunResult runScriptFile(const std::string& level, const std::string& file, const RefType& ref, Params fields,
                        const std::string& text, std::string* takeOver) {
  const bool readable = canReadState(ref);
  auto runFresh = [&](std::unique_ptr<ScriptInstance> instance) -> RunResult {
    RunResult result = runLuaCode(ref, file, std::move(fields), text, takeOver, *instance);
    log_time_interval(ref, "close lua", [&] { instance.reset(); });
    return result;
  };

  if (level == "whenever" || !readable) {
    auto setup = setupLuaInstance(ref, file, level);
    if (auto* error = std::get_if<ScriptError>(&setup)) return std::move(*error);
    return runFresh(std::move(std::get<1>(setup)));
  }

  const ScriptKey key{file, level};
  const auto& cacheCell = ref.sessionData().luaScriptCache;
  if (!cacheCell || !ref.sessionData().loadedState) throw InternalError("Session has no script cache");
  std::shared_ptr<LuaScriptCache> cache = cacheCell->get();
  std::shared_ptr<CachedScript> entry = cache ? cache->find(key) : nullptr;
  if (!entry) {
    const std::optional<SessionIdentity> identityBefore = loadedIdentity(ref);
    auto setup = setupLuaInstance(ref, file, level);
    if (auto* error = std::get_if<ScriptError>(&setup)) return std::move(*error);
    auto made = std::make_shared<CachedScript>();
    made->instance = std::move(std::get<1>(setup));
    // A state reload for another identity while this instance was being set
    // up empties the cache; an instance made before it must not enter the
    // emptied cache, so it serves this call only.
    if (loadedIdentity(ref) != identityBefore) return runFresh(std::move(made->instance));
    entry = made;
    cacheCell->update([&](std::shared_ptr<LuaScriptCache> current) {
      std::map<ScriptKey, std::shared_ptr<CachedScript>> entries;
      if (current) entries = current->entries();
      // A racing first call may have stored its instance already: use that
      // one, so every call of the key runs on one instance under one lock.
      auto [it, inserted] = entries.emplace(key, made);
      if (!inserted) entry = it->second;
      return std::make_shared<LuaScriptCache>(std::move(entries));
    });
  }
  std::lock_guard<std::mutex> lock(entry->mu);
  return runLuaCode(ref, file, std::move(fields), text, takeOver, *entry->instance);
}

}  // namespace

RunResult run_script_file(const std::string& level, const std::string& file, const RefType& ref, Params fields,
                          const std::string& text) {
  return runScriptFile(level, file, ref, std::move(fields), text, nullptr);
}

namespace {

std::optional<int64_t> positiveSetting(const std::optional<std::string>& setting, int64_t largest) {
  if (!setting) return std::nullopt;
  std::optional<int64_t> value = tryRead<int64_t>(*setting);
  if (!value || *value <= 0 || *value > largest) return std::nullopt;
  return value;
}

}  // namespace

ScriptLimits scriptLimitsFrom(const std::optional<std::string>& memoryMiB, const std::optional<std::string>& timeMs) {
  ScriptLimits limits;
  if (auto mib = positiveSetting(memoryMiB, static_cast<int64_t>(SIZE_MAX >> 21))) {
    limits.memoryBytes = static_cast<size_t>(*mib) << 20;
  }
  // Up to a year, well inside the clock's range.
  if (auto ms = positiveSetting(timeMs, int64_t{366} * 24 * 3600 * 1000)) {
    limits.ownTime = std::chrono::milliseconds(*ms);
  }
  return limits;
}

ScriptLimits scriptLimitsFromEnvironment() {
  return scriptLimitsFrom(getEnvironmentSetting(kScriptMemorySetting), getEnvironmentSetting(kScriptTimeSetting));
}

std::variant<ScriptError, std::unique_ptr<ScriptInstance>> setupLuaInstance(const RefType& ref,
                                                                             const std::string& file,
                                                                             const std::string& level,
                                                                             const ScriptLimits& limits) {
  auto boundRef = std::make_shared<const RefType>(ref);
  LoadedChunk loaded = log_time_interval(ref, "setup lua instance: " + file + "|" + level, [&] {
    return log_time_interval(ref, {"setup lua: ", file}, [&] {
      const std::string code = readWholeFile(file);
      const RunLevelBit levelBit = runLevelBit(level);
      (void)hostFunctionTable();  // made before any protected step needs it
      LuaStatePtr state = newLuaState(limits);
      if (!state) return LoadedChunk{std::move(state), LUA_ERRMEM, false};
      lua_State* L = state.get();
      // The handler stays at stack index 1 for the instance's whole life.
      InterpreterSetup setup{&boundRef, levelBit};
      const int setupStatus = protectedLuaCall(L, setUpInterpreter, &setup, 0, 1);
      if (setupStatus != 0) return LoadedChunk{std::move(state), setupStatus, false};
      // The whole text, NUL bytes and all; named as luaL_loadstring names a
      // chunk, so messages read as before.
      const int status = luaL_loadbuffer(L, code.data(), code.size(), code.c_str());
      return LoadedChunk{std::move(state), status};
    });
  });
  lua_State* L = loaded.state.get();

  if (!loaded.setUp) return setupFailure(loaded.status, L != nullptr ? errorText(L, -1) : "not enough memory", file);

  if (loaded.status != 0) {
    const std::string message = errorText(L, -1);
    printLine("luaload error!");
    printLine("luaload error, top = " + std::to_string(lua_gettop(L)));
    printLine("luaload error: " + message);
    return ScriptError{"error " + std::to_string(loaded.status) + " loading code (" + file + "):\n" + message, ""};
  }

  const int status = log_time_interval(ref, {"do lua loading code: ", file}, [&] {
    startScriptCall(L);
    return callScript(L, 0);
  });
  if (status != 0 || luaStateData(L)->clock.expired()) {
    printLine("lua error!");
    printLine("lua error, top = " + std::to_string(lua_gettop(L)));
    const CallFailure failure = *callFailure(L, status);
    printLine("lua error: " + failure.message);
    printLine("traceback: " + failure.traceback);
    return ScriptError{"error running loading code (" + file + "):\n" + failure.message, failure.traceback};
  }
  // The chunk's last value is the script function; a chunk that returned
  // nothing leaves the handler alone on the stack, which must stay.
  const int storeStatus = protectedLuaCall(L, storeScriptFunction, nullptr, lua_gettop(L) > 1 ? 1 : 0, 0);
  if (storeStatus != 0) return setupFailure(storeStatus, errorText(L, -1), file);
  return std::make_unique<ScriptInstance>(std::move(loaded.state), std::move(boundRef));
}

RunResult run_lua_code(const RefType& ref, const std::string& file, Params fields, const std::string& text,
                       ScriptInstance& instance) {
  return runLuaCode(ref, file, std::move(fields), text, nullptr, instance);
}

namespace {

RunResult runLuaCode(const RefType& ref, const std::string& file, Params fields, const std::string& text,
                     std::string* takeOver, ScriptInstance& instance) {
  lua_State* L = instance.state();
  // Only a big form is collected after the call. The page text is one
  // string whose garbage the collector's own steps, paid for by the next
  // text's allocation, free within a call or two; collecting it here would
  // hold up the page's answer and the next page's scripts (the instance is
  // locked), several full collections per megabyte page.
  const bool bigInputs = paramsBytes(fields) >= kBigInputBytes;
  // The call's own time counts from here, its preparation included.
  startScriptCall(L);
  try {
    lua_log_line(ref, runLuaCodeLine(file, fields), [] {});
  } catch (...) {
    printLine("run_lua_code error: " + showException(std::current_exception()));
  }

  const int prepared = log_time_interval(ref, "prepare for lua code", [&] {
    const int top = lua_gettop(L);
    if (top > 1) {
      printLine("Warning: Lua top is " + std::to_string(top));
      lua_settop(L, 1);
    }
    CallPreparation call{&fields, &text};
    return protectedLuaCall(L, prepareScriptCall, &call, 0, 3);
  });
  // The script's table holds its own copies now; a big form's printed
  // parameters are not kept twice while the script runs.
  Params().swap(fields);
  if (prepared != 0) {
    const std::string message = errorText(L, -1);
    printLine("lua-prepare error: " + message);
    lua_settop(L, 1);
    collectAfterMemoryError(L, prepared);
    return ScriptError{"error preparing code (" + file + "):\n" + message, ""};
  }

  const int status =
      log_time_interval(ref, {"run lua code: ", file}, [&] { return callScript(L, 1); });

  return log_time_interval(ref, "retrieving results", [&]() -> RunResult {
    if (status == 0 && !luaStateData(L)->clock.expired()) {
      const int height = lua_gettop(L);
      ScriptValues values;
      values.reserve(height >= kFirstResultIndex ? height - kFirstResultIndex + 1 : 0);
      // The text handed back unchanged is taken over, not copied out of
      // the interpreter (a page passes several scripts that most often
      // leave it as it is); only as the one value, the page: with more
      // values the call is a script error and the caller still needs text.
      if (takeOver && height != kFirstResultIndex) takeOver = nullptr;
      for (int i = kFirstResultIndex; i <= height; ++i) {
        if (takeOver && lua_rawequal(L, kGivenTextIndex, i)) {
          values.push_back(std::move(*takeOver));
          takeOver = nullptr;
        } else {
          values.push_back(optionalText(L, i));
        }
      }
      lua_settop(L, 1);
      if (bigInputs) collectBigGarbage(L);
      return values;
    }
    // The text given has no part in the failure: the stack is the handler
    // and the error value.
    lua_remove(L, kGivenTextIndex);
    printLine("lua-call error!");
    printLine("lua-call error, top = " + std::to_string(lua_gettop(L)));
    const CallFailure failure = *callFailure(L, status);
    printLine("lua-call error: " + failure.message);
    printLine("call-traceback: " + failure.traceback);
    lua_settop(L, 1);
    if (bigInputs) {
      collectBigGarbage(L);
    } else {
      collectAfterMemoryError(L, status);
    }
    return ScriptError{"error running code (" + file + "):\n" + failure.message, failure.traceback};
  });
}

}  // namespace

}  // namespace trevalo
