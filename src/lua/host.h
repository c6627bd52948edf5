// How system functions are offered to scripts, and the one place where
// values move between script tables and the system's own values.
//
// A host function is a userdata value whose metatable "NativeImportedFunction"
// has __call (runs the function) and __gc (releases it). The function itself
// lives in the HostRegistry beside the interpreter state, keyed by the
// value's block: a script can hand __call and __gc any value, or take the
// metatable away, and still reach nothing but live host functions; whatever
// it did, closing the state releases them all. The C++ body of every host
// function runs inside a catch-all; a failure is turned into a message, every
// C++ scope is left, and only then is the script error raised, so a Lua error
// never unwinds C++ frames and a C++ exception never crosses Lua frames. Host
// bodies read the stack only raw (no metamethods run), so the Lua errors left
// that could start inside a body are the interpreter running out of memory
// and an error of a script finalizer that one of its allocations runs.
//
// Thread-safety: a lua_State is used by one thread at a time; the functions
// here keep no state of their own: what a state's host values need lives
// beside that state (LuaStateData, lua/instance.h).
#pragma once

extern "C" {
#include <lua.h>
}

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lua/host_registry.h"
#include "qeth/util_types.h"
#include "support/json.h"

namespace trevalo {

// RawHostFunction, HostKind, HostFunction, HostRegistry: lua/host_registry.h.

// A failure whose printed form is exactly its message (the typed binding's
// "string expected, got nil").
class ScriptArgumentError : public TrevaloError {
 public:
  explicit ScriptArgumentError(std::string message) : message_(std::move(message)) {}
  std::string printed() const override { return message_; }

 private:
  std::string message_;
};

// Runs fn under lua_cpcall, so that a Lua error raised in it (the
// interpreter running out of memory, above all) comes back as a status
// instead of reaching the panic handler. fn finds data as a light userdata
// at index 1 and the top `args` values of the caller's stack (moved there)
// at 2 upward; the top `results` values it leaves are moved onto the
// caller's stack. Returns 0, or the Lua status with the error value pushed
// in place of the arguments.
// REQUIRES: L made by newLuaState, with room for three more values; args
// and results at most 16; fn throws no C++ exception and holds no object
// with a destructor while it calls the Lua API. Protected calls nest up to
// 8 deep; a deeper one fails with a nil error value.
int protectedLuaCall(lua_State* L, lua_CFunction fn, void* data, int args, int results) noexcept;

// Pushes a host function value that runs fn inside the failure wrapper under
// the given name. The state owns fn until the value is collected or the
// state closes.
// REQUIRES: L made by newLuaState.
// THROWS std::bad_alloc when memory runs out (nothing is pushed then).
void push_host_function(lua_State* L, RawHostFunction fn, std::string name, HostKind kind = HostKind::Raw);

// push_host_function, then pops the value into the global name.
void registerLuaFunction(lua_State* L, const std::string& name, RawHostFunction fn,
                         HostKind kind = HostKind::Raw);

// A full collection, in protected mode (a finalizer may raise). Not for
// code running inside protectedLuaCall.
void collectAtOnce(lua_State* L) noexcept;

// Inputs of a script call, or a form a script hands over, of this many bytes
// are big: collectBigGarbage follows them. Their garbage (the inputs'
// copies, whatever the script made of a big form) would otherwise wait for
// the collector's next cycle, which a cached instance may not reach for many
// calls, so each instance that saw a big form would keep several times its
// size. Pages are far smaller, and a full collection of a script's state
// costs little beside handling a megabyte of input.
inline constexpr size_t kBigInputBytes = 1024 * 1024;

// Collects the garbage after big inputs. The interpreter's own buffers (the
// one a concatenation uses, the string table) shrink by half at each
// collection only, so collections go on while one still gives back
// kBigInputBytes, a few at the most.
// REQUIRES: L made by newLuaState.
void collectBigGarbage(lua_State* L) noexcept;

// The bytes of the names and values.
size_t paramsBytes(const Params& params);

// For code running inside protectedLuaCall: pushes a new host function value
// first and then calls make(data) for its function, so that no C++ object
// is alive when the interpreter raises. Raises a Lua error when memory runs
// out, make failing included.
using HostFunctionMaker = HostFunction (*)(void* data);
void pushHostFunctionProtected(lua_State* L, HostFunctionMaker make, void* data);

// ------------------------------------------------------------ typed binding

// The interpreter's own name of the value's type ("nil", "number", ...), or
// "no value" for an index above the top.
std::string luaTypeName(lua_State* L, int index);

// The typed binding's reading of argument `index` as a text: a string, or a
// number as the interpreter writes it.
// THROWS ScriptArgumentError "string expected, got " + type name otherwise.
std::string checkTextArgument(lua_State* L, int index);

// The text of a stack value that is a string or a number (as the
// interpreter writes numbers), else nullopt. Leaves the value as it is and
// asks the interpreter for no memory.
std::optional<std::string> optionalText(lua_State* L, int index);

// The text of an error value or traceback: the string or number as text, or
// a placeholder naming the value's type for anything else.
std::string errorText(lua_State* L, int index);

// The printed type names used in messages: "TNONE", "TNIL", "TSTRING", ...
std::string_view printedTypeName(int luaType);

// Pushes a string with its length (NUL-safe bytes).
inline void pushText(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }

// --------------------------------------------------------------- conversion

// The (key, value) pairs of the parameter table at stack index t, in array
// order, stopping at the first nil. Reads the table without metamethods.
// THROWS UserError "Wrong types for params table",
//        "Table keys/values are not strings: (TKEY,TVALUE)",
//        "key or value missing from param table".
Params read_params_table(lua_State* L, int t);

// Pushes one script value for v. Nesting is bounded (a deeper value fails).
// THROWS InternalError when the value nests too deeply or the stack cannot grow.
void push_json_value(lua_State* L, const Json& v);

// Pushes a new table with texts[k-1] at integer key k.
void push_string_array(lua_State* L, const std::vector<std::string>& texts);
// Pushes a new table with each value under its key, in list order.
void push_string_table(lua_State* L, const Params& pairs);
// The same for code running inside protectedLuaCall: raises a Lua error
// instead of throwing.
void pushStringTableProtected(lua_State* L, const Params& pairs);

// A Lua string literal (double-quoted) that Lua reads back to exactly the
// given bytes.
std::string luaStringLiteral(std::string_view bytes);

// "return { [1] = { key = K, value = V }, ... }" for the printed list of
// pairs in s; for text that is not one, prints "parse_table_string error: "
// and the printed s, and returns "". Never throws.
std::string parse_table_string(const std::string& s);

}  // namespace trevalo
