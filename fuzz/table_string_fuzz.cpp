// The Lua table-string parser: for a printed list of pairs, the Lua code it
// gives builds a table holding exactly those pairs, byte for byte; for any
// other text it gives "".
#include <lua.hpp>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "lua/host.h"
#include "lua/instance.h"
#include "support/printed.h"

namespace {

using namespace trevalo;

std::string fieldText(lua_State* L, int table, const char* name) {
  lua_getfield(L, table, name);
  size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  std::string text = s ? std::string(s, len) : std::string("<not a string>");
  lua_pop(L, 1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string code = parse_table_string(text);
  auto pairs = tryRead<Params>(text);
  if (!pairs) {
    fuzz::check(code.empty(), "unreadable text gives no code", text);
    return 0;
  }
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  fuzz::check(luaL_loadbuffer(L, code.data(), code.size(), "table") == 0, "code loads", code);
  fuzz::check(lua_pcall(L, 0, 1, 0) == 0, "code runs", code);
  fuzz::check(lua_istable(L, -1), "code returns a table", code);
  fuzz::check(lua_objlen(L, -1) == pairs->size(), "one entry per pair", code);
  for (size_t k = 0; k < pairs->size(); ++k) {
    lua_rawgeti(L, -1, static_cast<int>(k + 1));
    fuzz::check(lua_istable(L, -1), "entry is a table", code);
    int entry = lua_gettop(L);
    fuzz::check(fieldText(L, entry, "key") == (*pairs)[k].first, "key bytes kept", code);
    fuzz::check(fieldText(L, entry, "value") == (*pairs)[k].second, "value bytes kept", code);
    lua_pop(L, 1);
  }
  return 0;
}
