// The host functions of one interpreter state: what a host value stands
// for, kept beside the state (LuaStateData, lua/instance.h) and reached by
// the value's block. How host values are made and called: lua/host.h.
//
// Thread-safety: a HostRegistry belongs to one interpreter state and is used
// by the thread running that state.
#pragma once

extern "C" {
#include <lua.h>
}

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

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

struct HostFunction {
  RawHostFunction fn;
  std::string name;
  HostKind kind = HostKind::Raw;
};

// The host functions of one interpreter state, by the block of the value
// that stands for each. Owned beside the state (lua/instance.h).
class HostRegistry {
 public:
  // The function of the live host value with this block, or null.
  std::shared_ptr<const HostFunction> find(const void* block) const noexcept;
  // Records the function for a new value's block; false (and nothing
  // recorded) when memory ran out.
  bool add(const void* block, std::shared_ptr<const HostFunction> function) noexcept;
  // Forgets the block's function; a call running it keeps its own share.
  void release(const void* block) noexcept;
  size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<const void*, std::shared_ptr<const HostFunction>> entries_;
};

}  // namespace trevalo
