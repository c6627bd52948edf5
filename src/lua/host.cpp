#include "lua/host.h"

extern "C" {
#include <lauxlib.h>
}

#include <cstdio>
#include <exception>
#include <new>

#include "qeth/printed.h"

namespace trevalo {

namespace {

constexpr const char* kHostMetatable = "NativeImportedFunction";

// Deeper JSON than this is refused rather than risking the C stack.
constexpr int kMaxJsonDepth = 200;

struct HostEntry {
  RawHostFunction fn;
  std::string name;
  HostKind kind;
};

// What a host function value holds in its userdata block. The entry is
// shared so that a call keeps it alive even when the script drops and
// collects the value while the function runs (a timed interval runs script
// code from inside a host function).
struct HostSlot {
  std::shared_ptr<const HostEntry> entry;
};

// Runs the function; never throws. Lua API calls inside the body are kept to
// pushes and raw reads, which raise nothing but memory errors. On failure the
// message is on top and the result is -1.
int runHostBody(lua_State* L, std::shared_ptr<const HostEntry> entry) noexcept {
  std::string message;
  try {
    return entry->fn(L);
  } catch (...) {
    message = showException(std::current_exception());
  }
  try {
    if (entry->kind == HostKind::Raw) {
      printLine("lua error in " + entry->name + ": " + message);
    }
  } catch (...) {
    // Printing is best effort; the script still gets its error.
  }
  pushText(L, message);
  return -1;
}

// The slot of the value at index 1 when it is a host function value, else
// null. Scripts reach __call and __gc through getmetatable and may pass them
// any value, so the block is trusted only when its metatable is the one the
// metamethod closure carries as its upvalue.
HostSlot* hostSlotAt(lua_State* L) {
  if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return nullptr;
  const bool ours = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
  lua_pop(L, 1);
  return ours ? static_cast<HostSlot*>(lua_touserdata(L, 1)) : nullptr;
}

int hostCall(lua_State* L) {
  // __call gets the userdata itself as argument 1; the host function sees
  // only the script's arguments.
  HostSlot* slot = hostSlotAt(L);
  lua_remove(L, 1);
  if (slot == nullptr || !slot->entry) {
    lua_pushliteral(L, "host function value is broken");
    return lua_error(L);
  }
  int count = runHostBody(L, slot->entry);
  // No C++ object is alive in this frame: raising is safe here. Stock Lua
  // would take a negative count for a yield, so the error is raised here.
  if (count < 0) return lua_error(L);
  if (count > lua_gettop(L)) count = lua_gettop(L);
  return count;
}

int hostGc(lua_State* L) {
  // Releasing the entry rather than destroying the slot keeps a second run
  // (a script may call __gc itself before the collector does) harmless; an
  // empty shared_ptr owns nothing, so its storage is simply given back.
  if (HostSlot* slot = hostSlotAt(L)) slot->entry.reset();
  return 0;
}

void pushHostMetatable(lua_State* L) {
  if (luaL_newmetatable(L, kHostMetatable)) {
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, hostCall, 1);
    lua_setfield(L, -2, "__call");
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, hostGc, 1);
    lua_setfield(L, -2, "__gc");
  }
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

void printLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void push_host_function(lua_State* L, RawHostFunction fn, std::string name, HostKind kind) {
  if (!lua_checkstack(L, 3)) throw std::bad_alloc();
  auto entry = std::make_shared<const HostEntry>(HostEntry{std::move(fn), std::move(name), kind});
  void* block = lua_newuserdata(L, sizeof(HostSlot));
  // Constructed in place so the userdata owns it; __gc destroys it.
  new (block) HostSlot{std::move(entry)};
  pushHostMetatable(L);
  lua_setmetatable(L, -2);
}

void registerLuaFunction(lua_State* L, const std::string& name, RawHostFunction fn, HostKind kind) {
  push_host_function(L, std::move(fn), name, kind);
  lua_setglobal(L, name.c_str());
}

std::string luaTypeName(lua_State* L, int index) {
  int type = lua_type(L, index);
  if (type == LUA_TNONE) return "no value";
  return lua_typename(L, type);
}

std::optional<std::string> optionalText(lua_State* L, int index) {
  int type = lua_type(L, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return std::nullopt;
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
  lua_createtable(L, 0, static_cast<int>(pairs.size()));
  for (const auto& [key, value] : pairs) {
    pushText(L, key);
    pushText(L, value);
    lua_rawset(L, -3);
  }
}

std::string luaStringLiteral(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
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
  std::string entries;
  int k = 1;
  for (const auto& [key, value] : *pairs) {
    if (k > 1) entries += ", ";
    entries += "[" + std::to_string(k++) + "] = { key = " + luaStringLiteral(key) +
               ", value = " + luaStringLiteral(value) + " }";
  }
  return "return { " + entries + " }";
}

}  // namespace trevalo
