#include "lua/host.h"

extern "C" {
#include <lauxlib.h>
}

#include <cstdio>
#include <exception>
#include <new>

#include "lua/instance.h"
#include "support/printed.h"
#include "support/print_line.h"

namespace trevalo {

namespace {

constexpr const char* kHostMetatable = "NativeImportedFunction";

// Their addresses key the carrier threads in the interpreter's registry, one
// per depth of nested protected calls.
const char kCarrierKeys[LuaStateData::kMaxProtectedDepth] = {};

// Deeper JSON than this is refused rather than risking the C stack.
constexpr int kMaxJsonDepth = 200;

// ------------------------------------------------------- protected calls

struct ProtectedCall {
  lua_CFunction fn;
  void* data;
  lua_State* carrier;
  int args;
  int results;
};

void* carrierKey(int depth) { return const_cast<char*>(&kCarrierKeys[depth]); }

struct CarrierRequest {
  LuaStateData* data;
  int depth;
};

int makeCarrier(lua_State* L) {
  const auto* request = static_cast<const CarrierRequest*>(lua_touserdata(L, 1));
  lua_pushlightuserdata(L, carrierKey(request->depth));
  lua_State* carrier = lua_newthread(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  request->data->carriers[request->depth] = carrier;
  return 0;
}

// The carrier of the depth when it is there and idle, pushed, else null
// with nothing pushed; asks for no memory. A script can reach the registry
// and replace the entry, so the thread found is used only when it is the one
// made here, and it stays on the stack while it is used, so that a finalizer
// changing the registry meanwhile cannot get it collected. Calls of one
// depth never overlap (a protected call cannot yield), so a deeper call (a
// finalizer run by an allocation, say) never meets a busy carrier.
lua_State* pushIdleCarrier(lua_State* L, const LuaStateData& data, int depth) noexcept {
  lua_State* made = data.carriers[depth];
  if (made == nullptr) return nullptr;
  lua_pushlightuserdata(L, carrierKey(depth));
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_State* found = lua_tothread(L, -1);
  if (found != made || lua_status(found) != 0 || lua_gettop(found) != 0) {
    lua_pop(L, 1);
    return nullptr;
  }
  return found;
}

int runProtected(lua_State* L) {
  auto* call = static_cast<ProtectedCall*>(lua_touserdata(L, 1));
  lua_pushlightuserdata(L, call->data);
  lua_replace(L, 1);
  lua_xmove(call->carrier, L, call->args);
  call->fn(L);
  if (lua_gettop(L) < call->results) return luaL_error(L, "protected call left too few values");
  // Grown here, the stack lets the caller take the results without growing.
  luaL_checkstack(L, call->results, "protected call results");
  lua_xmove(L, call->carrier, call->results);
  return 0;
}

// Drops the `args` values under the error value on top.
void dropUnderTop(lua_State* L, int args) {
  lua_insert(L, -(args + 1));
  lua_pop(L, args);
}

// --------------------------------------------------------- host values

// Runs the live host function of block, if there is one (found tells);
// never throws. On failure the error value is on top and the result is -1.
int runHostBody(lua_State* L, const void* block, bool& found) noexcept {
  LuaStateData* data = luaStateData(L);
  // The call keeps its own share of the function: a script can drop and
  // collect the value while it runs (a timed interval runs script code from
  // inside a host function).
  std::shared_ptr<const HostFunction> entry = data != nullptr ? data->hosts.find(block) : nullptr;
  found = entry != nullptr;
  if (!found) return -1;
  std::string message;
  try {
    return entry->fn(L);
  } catch (...) {
    try {
      message = showException(std::current_exception());
    } catch (...) {
      // Out of memory for the message: the script gets an empty one.
    }
  }
  try {
    if (entry->kind == HostKind::Raw) printLine("lua error in " + entry->name + ": " + message);
  } catch (...) {
    // Printing is best effort; the script still gets its error.
  }
  // Pushing may run out of memory; the memory error is then the error value.
  protectedLuaCall(
      L,
      [](lua_State* state) {
        const auto* text = static_cast<const std::string*>(lua_touserdata(state, 1));
        pushText(state, *text);
        return 1;
      },
      &message, 0, 1);
  return -1;
}

int raiseBrokenValue(lua_State* L) {
  lua_pushliteral(L, "host function value is broken");
  return lua_error(L);
}

int hostCall(lua_State* L) {
  // __call gets the value itself as argument 1; the host function sees only
  // the script's arguments. Through getmetatable a script can call __call
  // with anything, nothing included.
  if (lua_gettop(L) == 0) return raiseBrokenValue(L);
  const void* block = lua_type(L, 1) == LUA_TUSERDATA ? lua_touserdata(L, 1) : nullptr;
  lua_remove(L, 1);
  bool found = false;
  // The time a host function takes (a page load, say) is none of the
  // script's own: its clock stops here for every host function.
  LuaStateData* data = luaStateData(L);
  if (data != nullptr) data->clock.pause();
  int count = runHostBody(L, block, found);
  if (data != nullptr) data->clock.resume();
  // No C++ object is alive in this frame: raising is safe here. Stock Lua
  // would take a negative count for a yield, so the error is raised here.
  if (!found) return raiseBrokenValue(L);
  if (count < 0) return lua_error(L);
  if (count > lua_gettop(L)) count = lua_gettop(L);
  return count;
}

int hostGc(lua_State* L) {
  // Anything a script hands to __gc that is no live host value is left
  // alone; a second run for the same value finds nothing.
  if (lua_type(L, 1) != LUA_TUSERDATA) return 0;
  if (LuaStateData* data = luaStateData(L)) data->hosts.release(lua_touserdata(L, 1));
  return 0;
}

bool isHostMetatable(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TTABLE) return false;
  lua_pushliteral(L, "__call");
  lua_rawget(L, index < 0 ? index - 1 : index);
  const bool call = lua_tocfunction(L, -1) == &hostCall;
  lua_pop(L, 1);
  lua_pushliteral(L, "__gc");
  lua_rawget(L, index < 0 ? index - 1 : index);
  const bool gc = lua_tocfunction(L, -1) == &hostGc;
  lua_pop(L, 1);
  return call && gc;
}

// Pushes the metatable of host function values, made anew (and put in the
// registry) when a script has replaced or changed the registry's one.
void pushHostMetatable(lua_State* L) {
  lua_pushstring(L, kHostMetatable);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (isHostMetatable(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, hostCall);
  lua_setfield(L, -2, "__call");
  lua_pushcfunction(L, hostGc);
  lua_setfield(L, -2, "__gc");
  lua_pushstring(L, kHostMetatable);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

bool adoptHostFunction(HostRegistry& hosts, const void* block, HostFunctionMaker make, void* data) noexcept {
  try {
    return hosts.add(block, std::make_shared<const HostFunction>(make(data)));
  } catch (...) {
    return false;
  }
}

// What push_host_function and registerLuaFunction hand to the protected push.
struct PushRequest {
  HostFunction function;
  const char* global;  // null: leave the value on the stack
};

int pushRequested(lua_State* L) {
  auto* request = static_cast<PushRequest*>(lua_touserdata(L, 1));
  pushHostFunctionProtected(
      L, [](void* data) { return std::move(static_cast<PushRequest*>(data)->function); }, request);
  if (request->global == nullptr) return 1;
  lua_setglobal(L, request->global);
  return 0;
}

void pushRequest(lua_State* L, PushRequest& request) {
  const int results = request.global == nullptr ? 1 : 0;
  const int status = protectedLuaCall(L, pushRequested, &request, 0, results);
  if (status == 0) return;
  const std::string message = errorText(L, -1);
  lua_pop(L, 1);
  if (status == LUA_ERRMEM) throw std::bad_alloc();
  throw InternalError("Cannot make host function " + request.function.name + ": " + message);
}

void pushJsonAt(lua_State* L, const Json& v, int depth) {
  if (depth > kMaxJsonDepth) throw InternalError("JSON value nested too deeply for a script");
  if (!lua_checkstack(L, 3)) throw InternalError("Lua stack cannot grow for a JSON value");
  switch (v.kind) {
    case Json::Kind::Null:
      lua_pushnil(L);
      return;
    case Json::Kind::Bool:
      lua_pushboolean(L, v.boolean ? 1 : 0);
      return;
    case Json::Kind::Number:
      lua_pushnumber(L, v.isInteger ? static_cast<lua_Number>(v.integer) : v.real);
      return;
    case Json::Kind::String:
      pushText(L, v.string);
      return;
    case Json::Kind::Array: {
      lua_createtable(L, static_cast<int>(v.array.size()), 0);
      int k = 1;
      for (const Json& item : v.array) {
        pushJsonAt(L, item, depth + 1);
        lua_rawseti(L, -2, k++);
      }
      return;
    }
    case Json::Kind::Object:
      lua_createtable(L, 0, static_cast<int>(v.object.size()));
      for (const auto& [name, value] : v.object) {
        pushText(L, name);
        pushJsonAt(L, value, depth + 1);
        lua_rawset(L, -3);
      }
      return;
  }
}

}  // namespace

int protectedLuaCall(lua_State* L, lua_CFunction fn, void* data, int args, int results) noexcept {
  LuaStateData* state = luaStateData(L);
  if (state == nullptr || state->protectedDepth >= LuaStateData::kMaxProtectedDepth) {
    lua_pop(L, args);
    lua_pushnil(L);
    return LUA_ERRRUN;
  }
  struct Nesting {
    int& depth;
    ~Nesting() { --depth; }
  } nesting{++state->protectedDepth};
  const int depth = state->protectedDepth - 1;
  lua_State* carrier = pushIdleCarrier(L, *state, depth);
  if (carrier == nullptr) {
    CarrierRequest request{state, depth};
    const int status = lua_cpcall(L, makeCarrier, &request);
    if (status != 0) {
      dropUnderTop(L, args);
      return status;
    }
    carrier = pushIdleCarrier(L, *state, depth);
    if (carrier == nullptr) {
      lua_pop(L, args);
      lua_pushnil(L);
      return LUA_ERRRUN;
    }
  }
  // The carrier goes under the arguments, which move over to it.
  lua_insert(L, -(args + 1));
  lua_xmove(L, carrier, args);
  ProtectedCall call{fn, data, carrier, args, results};
  const int status = lua_cpcall(L, runProtected, &call);
  if (status != 0) {
    lua_settop(carrier, 0);
    lua_remove(L, -2);
    return status;
  }
  lua_xmove(carrier, L, results);
  lua_remove(L, -(results + 1));
  return 0;
}

void pushHostFunctionProtected(lua_State* L, HostFunctionMaker make, void* data) {
  LuaStateData* state = luaStateData(L);
  if (state == nullptr) luaL_error(L, "host functions need an interpreter made by newLuaState");
  void* block = lua_newuserdata(L, 0);
  pushHostMetatable(L);
  lua_setmetatable(L, -2);
  if (!adoptHostFunction(state->hosts, block, make, data)) luaL_error(L, "not enough memory");
}

void push_host_function(lua_State* L, RawHostFunction fn, std::string name, HostKind kind) {
  PushRequest request{HostFunction{std::move(fn), std::move(name), kind}, nullptr};
  pushRequest(L, request);
}

void registerLuaFunction(lua_State* L, const std::string& name, RawHostFunction fn, HostKind kind) {
  PushRequest request{HostFunction{std::move(fn), name, kind}, name.c_str()};
  pushRequest(L, request);
}

std::string luaTypeName(lua_State* L, int index) {
  int type = lua_type(L, index);
  if (type == LUA_TNONE) return "no value";
  return lua_typename(L, type);
}

std::optional<std::string> optionalText(lua_State* L, int index) {
  int type = lua_type(L, index);
  if (type == LUA_TNUMBER) {
    // Written here as the interpreter writes numbers, instead of asking it
    // to convert the value in place, which takes memory it may not have.
    char digits[LUAI_MAXNUMBER2STR + 8];
    const int length = std::snprintf(digits, sizeof digits, LUA_NUMBER_FMT, lua_tonumber(L, index));
    return std::string(digits, static_cast<size_t>(length));
  }
  if (type != LUA_TSTRING) return std::nullopt;
  size_t length = 0;
  const char* data = lua_tolstring(L, index, &length);
  return std::string(data, length);
}

std::string checkTextArgument(lua_State* L, int index) {
  if (auto text = optionalText(L, index)) return std::move(*text);
  throw ScriptArgumentError("string expected, got " + luaTypeName(L, index));
}

std::string errorText(lua_State* L, int index) {
  if (auto text = optionalText(L, index)) return std::move(*text);
  return "(error object is a " + luaTypeName(L, index) + " value)";
}

std::string_view printedTypeName(int luaType) {
  switch (luaType) {
    case LUA_TNONE: return "TNONE";
    case LUA_TNIL: return "TNIL";
    case LUA_TBOOLEAN: return "TBOOLEAN";
    case LUA_TLIGHTUSERDATA: return "TLIGHTUSERDATA";
    case LUA_TNUMBER: return "TNUMBER";
    case LUA_TSTRING: return "TSTRING";
    case LUA_TTABLE: return "TTABLE";
    case LUA_TFUNCTION: return "TFUNCTION";
    case LUA_TUSERDATA: return "TUSERDATA";
    case LUA_TTHREAD: return "TTHREAD";
    default: return "TUNKNOWN";
  }
}

Params read_params_table(lua_State* L, int t) {
  if (t < 0) t = lua_gettop(L) + t + 1;
  if (!lua_checkstack(L, 4)) throw InternalError("Lua stack cannot grow for a parameter table");
  Params result;
  if (lua_type(L, t) != LUA_TTABLE) throw UserError("Wrong types for params table");
  for (int i = 1;; ++i) {
    lua_rawgeti(L, t, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return result;
    }
    if (lua_type(L, -1) != LUA_TTABLE) {
      lua_pop(L, 1);
      throw UserError("Wrong types for params table");
    }
    std::optional<std::string> key;
    std::optional<std::string> value;
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      int keyType = lua_type(L, -2);
      int valueType = lua_type(L, -1);
      if (keyType != LUA_TSTRING || valueType != LUA_TSTRING) {
        lua_pop(L, 3);
        throw UserError("Table keys/values are not strings: (" + std::string(printedTypeName(keyType)) + "," +
                        std::string(printedTypeName(valueType)) + ")");
      }
      size_t keyLength = 0;
      size_t valueLength = 0;
      const char* keyData = lua_tolstring(L, -2, &keyLength);
      const char* valueData = lua_tolstring(L, -1, &valueLength);
      std::string_view fieldName(keyData, keyLength);
      if (fieldName == "key") key.emplace(valueData, valueLength);
      if (fieldName == "value") value.emplace(valueData, valueLength);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    if (!key || !value) throw UserError("key or value missing from param table");
    result.emplace_back(std::move(*key), std::move(*value));
  }
}

void push_json_value(lua_State* L, const Json& v) { pushJsonAt(L, v, 0); }

void push_string_array(lua_State* L, const std::vector<std::string>& texts) {
  if (!lua_checkstack(L, 2)) throw InternalError("Lua stack cannot grow for a table");
  lua_createtable(L, static_cast<int>(texts.size()), 0);
  int k = 1;
  for (const std::string& text : texts) {
    pushText(L, text);
    lua_rawseti(L, -2, k++);
  }
}

void push_string_table(lua_State* L, const Params& pairs) {
  if (!lua_checkstack(L, 3)) throw InternalError("Lua stack cannot grow for a table");
  pushStringTableProtected(L, pairs);
}

void pushStringTableProtected(lua_State* L, const Params& pairs) {
  luaL_checkstack(L, 3, "a table of texts");
  lua_createtable(L, 0, static_cast<int>(pairs.size()));
  for (const auto& [key, value] : pairs) {
    pushText(L, key);
    pushText(L, value);
    lua_rawset(L, -3);
  }
}

namespace {

int collectGarbage(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

}  // namespace

void collectAtOnce(lua_State* L) noexcept {
  if (protectedLuaCall(L, collectGarbage, nullptr, 0, 0) != 0) lua_pop(L, 1);
}

void collectBigGarbage(lua_State* L) noexcept {
  const LuaHeap& heap = luaStateData(L)->heap;
  for (int i = 0; i < 6; ++i) {
    const size_t before = heap.bytesInUse();
    collectAtOnce(L);
    if (before < heap.bytesInUse() + kBigInputBytes) return;
  }
}

size_t paramsBytes(const Params& params) {
  size_t bytes = 0;
  for (const auto& [name, value] : params) bytes += name.size() + value.size();
  return bytes;
}

namespace {

// luaStringLiteral of the bytes, appended to out.
void appendLuaStringLiteral(std::string& out, std::string_view bytes) {
  out += '"';
  for (char c : bytes) {
    auto code = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (code >= 32 && code < 127) {
      out += c;
    } else {
      // Always three digits, so a digit that follows cannot join the escape.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(code));
      out += escape;
    }
  }
  out += '"';
}

}  // namespace

std::string luaStringLiteral(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  appendLuaStringLiteral(out, bytes);
  return out;
}

std::string parse_table_string(const std::string& s) {
  std::optional<Params> pairs = tryRead<Params>(s);
  if (!pairs) {
    try {
      printLine("parse_table_string error: " + showText(s));
    } catch (...) {
    }
    return "";
  }
  // Written into one string sized for texts without escapes: a form value
  // can be tens of megabytes, and every copy of it counts.
  size_t size = 12;
  for (const auto& [key, value] : *pairs) size += key.size() + value.size() + 48;
  std::string out;
  out.reserve(size);
  out += "return { ";
  int k = 1;
  for (auto& [key, value] : *pairs) {
    if (k > 1) out += ", ";
    out += "[" + std::to_string(k++) + "] = { key = ";
    appendLuaStringLiteral(out, key);
    out += ", value = ";
    appendLuaStringLiteral(out, value);
    out += " }";
    std::string().swap(value);
  }
  out += " }";
  return out;
}

}  // namespace trevalo
