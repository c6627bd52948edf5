// A script instance: one Lua interpreter state set up for one script file and
// run level, together with the request reference its host functions are
// bound to, and the session's cache of such instances.
//
// Thread-safety: a ScriptInstance is used by one thread at a time; cached
// instances are guarded by the lock of their CachedScript. LuaScriptCache is
// immutable once it is in the session's cell: adding an entry puts a changed
// copy in its place.
#pragma once

extern "C" {
#include <lua.h>
}

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lua/host_registry.h"
#include "qeth/util_types.h"

namespace trevalo {

// The memory of one interpreter state: plain malloc, except that the last
// freed large block of page size (64 KiB to 4 MiB: a page text, typically)
// is kept for the next large allocation of about its size. Pages arrive one after another, so this
// saves the heap from shrinking and growing again around every call.
// It may also hold the interpreter to a number of bytes in use; the
// interpreter then fails like any allocation that finds no memory.
class LuaHeap {
 public:
  LuaHeap() = default;
  ~LuaHeap();
  LuaHeap(const LuaHeap&) = delete;
  LuaHeap& operator=(const LuaHeap&) = delete;

  // The interpreter's allocation function; ud is the LuaHeap.
  static void* allocate(void* ud, void* ptr, size_t oldSize, size_t newSize) noexcept;

  // Refuses every growth that would take the bytes in use above limit.
  void setLimit(size_t limit) { limit_ = limit; }
  // While set, refuses every growth whatever the limit.
  void refuseGrowth(bool refuse) noexcept { refusing_ = refuse; }
  size_t bytesInUse() const { return inUse_; }
  // The size of the freed block kept for reuse, 0 when none.
  size_t spareBytes() const { return spare_ != nullptr ? spareSize_ : 0; }

 private:
  void* spare_ = nullptr;
  size_t spareSize_ = 0;
  size_t inUse_ = 0;  // bytes the interpreter holds (the spare not counted)
  size_t limit_ = SIZE_MAX;
  bool refusing_ = false;
};

// The own time of the script call running on a state: the time from the
// call's start on, less the time spent inside host functions (a page load
// is no time of the script's). A count hook reads it every few thousand
// Lua instructions; once the call has used more than its limit, the hook
// raises an error at every instruction until the call ends, so no pcall of
// the script's can hold the call for ever. The error is the interpreter's
// memory error (the state's heap refuses to grow until the call ends): any
// other error would run the message handler of a script's xpcall, and a
// handler that loops would do so with the hook off. The runner reports the
// call with message().
// Lua code that a host function runs in turn (a timed interval's function)
// counts again from the first hook inside it.
class ScriptClock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Reading = Time (*)() noexcept;
  static Time steadyNow() noexcept { return std::chrono::steady_clock::now(); }

  // The limit, the clock it is read from, and the message
  // "script ran for more than 30 s of its own time" (whole seconds, else
  // milliseconds). THROWS std::bad_alloc.
  void configure(std::chrono::nanoseconds limit, Reading now);

  // A call begins: nothing spent, the clock running.
  void start() noexcept;
  // A host function is entered, and left again.
  void pause() noexcept;
  void resume() noexcept;
  // Whether the call has used more than its limit by now; once true, true
  // until the next start.
  bool overrun() noexcept;
  bool expired() const noexcept { return expired_; }
  const std::string& message() const noexcept { return message_; }
  // Where the call was when it overran: "chunk:line", kept without
  // allocating.
  void noteStop(const char* source, int line) noexcept;
  const char* stoppedAt() const noexcept { return stoppedAt_; }

 private:
  Reading now_ = &steadyNow;
  std::chrono::nanoseconds limit_ = std::chrono::nanoseconds::max();
  std::chrono::nanoseconds spent_{0};
  Time since_{};
  bool running_ = false;
  bool expired_ = false;
  std::string message_;
  char stoppedAt_[LUA_IDSIZE + 16] = {};
};

// What one interpreter state may take: the bytes its allocator hands out,
// and the own time of each script call on it.
struct ScriptLimits {
  static constexpr size_t kDefaultMemoryBytes = size_t{512} << 20;
  static constexpr std::chrono::milliseconds kDefaultOwnTime{30000};
  size_t memoryBytes = kDefaultMemoryBytes;
  std::chrono::nanoseconds ownTime = kDefaultOwnTime;
  ScriptClock::Reading clock = &ScriptClock::steadyNow;  // tests give their own
};

// What lives beside one interpreter state for its whole life, out of every
// script's reach: its memory, the clock of its script calls, the host
// functions its values stand for, and the threads through which protected
// calls move their values (protectedLuaCall), one per depth of nested
// protected calls. The state's allocator data points at it.
struct LuaStateData {
  static constexpr int kMaxProtectedDepth = 8;
  LuaHeap heap;
  ScriptClock clock;
  HostRegistry hosts;
  lua_State* carriers[kMaxProtectedDepth] = {};  // each anchored in the state's registry
  int protectedDepth = 0;                         // protected calls running now
};

// Starts a script call on L: its own time from nothing, and the hook that
// bounds it put back in place (a script may have changed it).
// REQUIRES: L made by newLuaState.
void startScriptCall(lua_State* L) noexcept;
// Ends it: the clock stops and the heap grows again (after an overrun).
void endScriptCall(lua_State* L) noexcept;

struct LuaStateCloser {
  std::unique_ptr<LuaStateData> data;  // outlives the state: freed after the close
  void operator()(lua_State* L) const noexcept {
    if (L == nullptr) return;
    startScriptCall(L);  // the finalizers that closing runs are bounded too
    lua_close(L);
  }
};
// Sole owner of an interpreter state; closing it runs every __gc, then
// releases every host function of the state, whatever scripts did to their
// values.
using LuaStatePtr = std::unique_ptr<lua_State, LuaStateCloser>;

// A new state using its own LuaHeap and ScriptClock under the limits, with
// the clock's hook installed, or a null pointer when out of memory.
LuaStatePtr newLuaState(const ScriptLimits& limits = {});

// The data of a state made by newLuaState; null for any other state.
LuaStateData* luaStateData(lua_State* L) noexcept;

class ScriptInstance {
 public:
  // Takes ownership of the state. ref is the reference the instance's host
  // functions were bound to.
  ScriptInstance(LuaStatePtr state, std::shared_ptr<const RefType> ref)
      : state_(std::move(state)), ref_(std::move(ref)) {}
  ScriptInstance(const ScriptInstance&) = delete;
  ScriptInstance& operator=(const ScriptInstance&) = delete;

  lua_State* state() const { return state_.get(); }
  const RefType& ref() const { return *ref_; }

 private:
  LuaStatePtr state_;
  std::shared_ptr<const RefType> ref_;
};

// One cached instance and the lock held for each call of it.
struct CachedScript {
  std::mutex mu;
  std::unique_ptr<ScriptInstance> instance;  // guarded by mu
};

// Key: (script file, run level).
using ScriptKey = std::pair<std::string, std::string>;

// The session's cached instances. A null cell value stands for an empty
// cache. Dropping the cache closes every instance that no call is using; an
// instance in use is closed when its call ends.
class LuaScriptCache {
 public:
  LuaScriptCache() = default;
  explicit LuaScriptCache(std::map<ScriptKey, std::shared_ptr<CachedScript>> entries)
      : entries_(std::move(entries)) {}

  // The entry for key, or null.
  std::shared_ptr<CachedScript> find(const ScriptKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  const std::map<ScriptKey, std::shared_ptr<CachedScript>>& entries() const { return entries_; }

 private:
  std::map<ScriptKey, std::shared_ptr<CachedScript>> entries_;
};

}  // namespace trevalo
