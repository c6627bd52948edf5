// How system functions are offered to scripts, and the one place where
// values move between script tables and the system's own values.
//
// A host function is a userdata value whose metatable "NativeImportedFunction"
// has __call (runs the function) and __gc (releases it). The C++ body of every
// host function runs inside a catch-all; a failure is turned into a message,
// every C++ scope is left, and only then is the script error raised, so a Lua
// error never unwinds C++ frames and a C++ exception never crosses Lua frames.
// Host bodies read the stack only raw (no metamethods run), so the one Lua
// error left that could start inside a body is the interpreter running out
// of memory.
//
// Thread-safety: a lua_State is used by one thread at a time; the functions
// here keep no state of their own.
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
#include <utility>
#include <vector>

#include "qeth/util_types.h"
#include "support/json.h"

namespace trevalo {

// A raw host function: reads its arguments from stack index 1 upward, pushes
// its results and returns their count. It may throw anything; a negative
// count means failure with the value on top of the stack as the error.
using RawHostFunction = std::function<int(lua_State*)>;

// How the failure wrapper reports what a host function throws.
enum class HostKind {
  Raw,    // prints "lua error in NAME: FAILURE", then raises FAILURE
  Typed,  // raises FAILURE without printing anything
};

// A failure whose printed form is exactly its message (the typed binding's
// "string expected, got nil").
class ScriptArgumentError : public TrevaloError {
 public:
  explicit ScriptArgumentError(std::string message) : message_(std::move(message)) {}
  std::string printed() const override { return message_; }

 private:
  std::string message_;
};

// Pushes a host function value that runs fn inside the failure wrapper under
// the given name. The value owns fn until it is collected.
// THROWS std::bad_alloc.
void push_host_function(lua_State* L, RawHostFunction fn, std::string name, HostKind kind = HostKind::Raw);

// push_host_function, then pops the value into the global name.
void registerLuaFunction(lua_State* L, const std::string& name, RawHostFunction fn,
                         HostKind kind = HostKind::Raw);

// ------------------------------------------------------------ typed binding

// The interpreter's own name of the value's type ("nil", "number", ...), or
// "no value" for an index above the top.
std::string luaTypeName(lua_State* L, int index);

// The typed binding's reading of argument `index` as a text: a string, or a
// number as the interpreter writes it.
// THROWS ScriptArgumentError "string expected, got " + type name otherwise.
std::string checkTextArgument(lua_State* L, int index);

// The text of a stack value that is a string or a number, else nullopt. A
// number is converted in place, as the interpreter does.
std::optional<std::string> optionalText(lua_State* L, int index);

// The text of an error value or traceback: the string or number as text, or
// a placeholder naming the value's type for anything else.
std::string errorText(lua_State* L, int index);

// The printed type names used in messages: "TNONE", "TNIL", "TSTRING", ...
std::string_view printedTypeName(int luaType);

// Writes line and a line feed to standard output as one write.
void printLine(std::string_view line);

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

// A Lua string literal (double-quoted) that Lua reads back to exactly the
// given bytes.
std::string luaStringLiteral(std::string_view bytes);

// "return { [1] = { key = K, value = V }, ... }" for the printed list of
// pairs in s; for text that is not one, prints "parse_table_string error: "
// and the printed s, and returns "". Never throws.
std::string parse_table_string(const std::string& s);

}  // namespace trevalo
