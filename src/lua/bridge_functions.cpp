// The script functions that belong to the bridge itself.
#include "logging.h"
#include "lua/function_bodies.h"
#include "lua/host.h"

namespace trevalo::script_fn {

int trevalo_log_time_interval(lua_State* L, const RefType& ref) {
  const std::string label = optionalText(L, 1).value_or("");
  if (lua_gettop(L) > 0) lua_remove(L, 1);
  // Nothing to call still fails inside the protected call, as calling nil.
  if (lua_gettop(L) == 0) lua_pushnil(L);
  // The protected call catches every script error, so nothing unwinds the
  // C++ frames of the interval.
  const int status = log_time_interval(ref, {"lua:", label}, [&] { return lua_pcall(L, 0, LUA_MULTRET, 0); });
  if (status != 0) throw UserError(errorText(L, -1));
  return lua_gettop(L);
}

void trevalo_debug_print(const RefType& ref, const std::string& text) {
  lua_log_line(ref, "trevalo_debug_print: " + text, [] {});
}

std::string parse_table_string(const RefType&, const std::string& text) { return trevalo::parse_table_string(text); }

}  // namespace trevalo::script_fn
