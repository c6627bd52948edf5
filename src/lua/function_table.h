// The registration table of every function offered to scripts: its name, its
// kind (raw or typed), whether its calls are timed into "lua-log.txt", and
// the run levels at which it is registered. An instance gets exactly the
// functions its level may see, in table order.
//
// Thread-safety: the table is constant; registration touches only the given
// interpreter state.
#pragma once

extern "C" {
#include <lua.h>
}

#include <memory>
#include <string_view>
#include <vector>

#include "lua/host.h"
#include "qeth/util_types.h"

namespace trevalo {

// Run levels as bits, so an entry can name several.
enum RunLevelBit : unsigned {
  kLevelAutomate = 1u << 0,
  kLevelIntercept = 1u << 1,
  kLevelPrinter = 1u << 2,
  kLevelProcess = 1u << 3,
  kLevelWhenever = 1u << 4,
  kLevelEvery = kLevelAutomate | kLevelIntercept | kLevelPrinter | kLevelProcess | kLevelWhenever,
};

// The bit of "automate", "intercept", "printer", "process" or "whenever".
// THROWS InternalError "Invalid Lua run level: " + level for any other text.
RunLevelBit runLevelBit(std::string_view level);

struct HostFunctionEntry {
  std::string_view name;
  HostKind kind;
  bool timed;
  unsigned levels;
  // The host function bound to the instance's reference.
  RawHostFunction (*bind)(std::shared_ptr<const RefType> ref);
};

// Every script function in registration order; trevalo_debug_print last.
const std::vector<HostFunctionEntry>& hostFunctionTable();

// Registers, as globals of L, every entry of the table offered at level,
// each bound to ref (timed ones inside lua_log_line under their name).
// REQUIRES: runs inside protectedLuaCall (lua/host.h), after a first call of
// hostFunctionTable(): it raises a Lua error when memory runs out and holds
// no C++ object while it can.
void registerHostFunctions(lua_State* L, const std::shared_ptr<const RefType>& ref, RunLevelBit level);

}  // namespace trevalo
