#include "lua/instance.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace trevalo {

namespace {
// Blocks below this size are left to malloc alone.
constexpr size_t kLargeBlock = 64 * 1024;
// Nor is a block above this kept: game pages stay well below it, and a
// spare the size of a big form would stay resident, unused, for the life of
// the instance.
constexpr size_t kLargestSpare = 4 * 1024 * 1024;
}  // namespace

LuaHeap::~LuaHeap() { std::free(spare_); }

void* LuaHeap::allocate(void* ud, void* ptr, size_t oldSize, size_t newSize) noexcept {
  auto* heap = static_cast<LuaHeap*>(ud);
  if (ptr == nullptr) oldSize = 0;  // the interpreter passes a type code there for new blocks
  if (newSize == 0) {
    heap->inUse_ -= oldSize;
    if (ptr != nullptr && oldSize >= kLargeBlock && oldSize <= kLargestSpare && heap->spare_ == nullptr) {
      heap->spare_ = ptr;
      heap->spareSize_ = oldSize;
      return nullptr;
    }
    std::free(ptr);
    return nullptr;
  }
  // Shrinking never fails: the interpreter counts on that.
  if (newSize > oldSize &&
      (heap->refusing_ || newSize - oldSize > heap->limit_ - std::min(heap->inUse_, heap->limit_))) {
    return nullptr;
  }
  // A spare block serves a new block that needs at least half of it.
  if (ptr == nullptr && heap->spare_ != nullptr && newSize <= heap->spareSize_ && heap->spareSize_ / 2 < newSize) {
    void* block = heap->spare_;
    heap->spare_ = nullptr;
    heap->inUse_ += newSize;
    return block;
  }
  void* block = std::realloc(ptr, newSize);
  if (block != nullptr) heap->inUse_ = heap->inUse_ - oldSize + newSize;
  return block;
}

// ------------------------------------------------------------ own time

void ScriptClock::configure(std::chrono::nanoseconds limit, Reading now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const bool wholeSeconds = limit % seconds(1) == std::chrono::nanoseconds::zero();
  const std::string amount = wholeSeconds ? std::to_string(duration_cast<seconds>(limit).count()) + " s"
                                          : std::to_string(duration_cast<milliseconds>(limit).count()) + " ms";
  message_ = "script ran for more than " + amount + " of its own time";
  limit_ = limit;
  now_ = now;
}

void ScriptClock::start() noexcept {
  spent_ = std::chrono::nanoseconds::zero();
  expired_ = false;
  stoppedAt_[0] = '\0';
  running_ = true;
  since_ = now_();
}

void ScriptClock::pause() noexcept {
  if (!running_) return;
  spent_ += now_() - since_;
  running_ = false;
}

void ScriptClock::resume() noexcept {
  if (running_) return;
  since_ = now_();
  running_ = true;
}

void ScriptClock::noteStop(const char* source, int line) noexcept {
  if (stoppedAt_[0] != '\0') return;  // the first place is the one that overran
  std::snprintf(stoppedAt_, sizeof stoppedAt_, "%s:%d", source, line);
}

bool ScriptClock::overrun() noexcept {
  if (!expired_) {
    const std::chrono::nanoseconds spent = running_ ? spent_ + (now_() - since_) : spent_;
    expired_ = spent > limit_;
  }
  return expired_;
}

namespace {

// Lua instructions between two looks at the clock: a look costs about as
// much as a few instructions, and a script learns it overran within a few
// tens of microseconds.
constexpr int kCheckInstructions = 10000;

// The count hook. It runs inside Lua, and a Lua error may leave it: no C++
// object with a destructor lives in it.
void checkOwnTime(lua_State* L, lua_Debug*) {
  LuaStateData* data = luaStateData(L);
  if (data == nullptr) return;
  ScriptClock& clock = data->clock;
  // Hooks fire only in Lua code, which is the script's own time also when
  // a host function runs it.
  clock.resume();
  if (!clock.overrun()) {
    // A thread that ran on after a call overran goes back to the usual pace.
    if (lua_gethookcount(L) != kCheckInstructions) lua_sethook(L, checkOwnTime, LUA_MASKCOUNT, kCheckInstructions);
    return;
  }
  // From now on every instruction of this thread fails, so the error leaves
  // any pcall of the script's at the first instruction after it.
  if (lua_gethookcount(L) != 1) {
    lua_sethook(L, checkOwnTime, LUA_MASKCOUNT, 1);
    lua_Debug where;
    if (lua_getstack(L, 0, &where) != 0 && lua_getinfo(L, "Sl", &where) != 0) {
      clock.noteStop(where.short_src, where.currentline);
    }
  }
  // The memory error runs no message handler (see ScriptClock).
  data->heap.refuseGrowth(true);
  lua_newuserdata(L, 0);
}

void* allocateForState(void* ud, void* ptr, size_t oldSize, size_t newSize) noexcept {
  return LuaHeap::allocate(&static_cast<LuaStateData*>(ud)->heap, ptr, oldSize, newSize);
}

}  // namespace

void startScriptCall(lua_State* L) noexcept {
  LuaStateData* data = luaStateData(L);
  if (data == nullptr) return;
  data->heap.refuseGrowth(false);
  data->clock.start();
  lua_sethook(L, checkOwnTime, LUA_MASKCOUNT, kCheckInstructions);
}

void endScriptCall(lua_State* L) noexcept {
  LuaStateData* data = luaStateData(L);
  if (data == nullptr) return;
  data->clock.pause();
  data->heap.refuseGrowth(false);
}

LuaStateData* luaStateData(lua_State* L) noexcept {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != &allocateForState) return nullptr;
  return static_cast<LuaStateData*>(ud);
}

LuaStatePtr newLuaState(const ScriptLimits& limits) {
  auto data = std::make_unique<LuaStateData>();
  data->heap.setLimit(limits.memoryBytes);
  data->clock.configure(limits.ownTime, limits.clock);
  lua_State* L = lua_newstate(&allocateForState, data.get());
  if (L == nullptr) return LuaStatePtr(nullptr, LuaStateCloser{});
  // Every thread a script makes takes its hook from this one.
  startScriptCall(L);
  lua_atpanic(L, [](lua_State* state) -> int {
    // Only reached for an error outside every protected call; the process
    // cannot go on with a state in that condition.
    const char* message = lua_tostring(state, -1);
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", message ? message : "?");
    std::fflush(stderr);
    return 0;
  });
  return LuaStatePtr(L, LuaStateCloser{std::move(data)});
}

}  // namespace trevalo
