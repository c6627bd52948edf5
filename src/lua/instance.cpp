#include "lua/instance.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace trevalo {

namespace {
// Blocks below this size are left to malloc alone.
constexpr size_t kLargeBlock = 64 * 1024;
}  // namespace

LuaHeap::~LuaHeap() { std::free(spare_); }

void* LuaHeap::allocate(void* ud, void* ptr, size_t oldSize, size_t newSize) noexcept {
  auto* heap = static_cast<LuaHeap*>(ud);
  if (ptr == nullptr) oldSize = 0;  // the interpreter passes a type code there for new blocks
  if (newSize == 0) {
    heap->inUse_ -= oldSize;
    if (ptr != nullptr && oldSize >= kLargeBlock && heap->spare_ == nullptr) {
      heap->spare_ = ptr;
      heap->spareSize_ = oldSize;
      return nullptr;
    }
    std::free(ptr);
    return nullptr;
  }
  // Shrinking never fails: the interpreter counts on that.
  if (newSize > oldSize && newSize - oldSize > heap->limit_ - std::min(heap->inUse_, heap->limit_)) return nullptr;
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

namespace {

void* allocateForState(void* ud, void* ptr, size_t oldSize, size_t newSize) noexcept {
  return LuaHeap::allocate(&static_cast<LuaStateData*>(ud)->heap, ptr, oldSize, newSize);
}

}  // namespace

LuaStateData* luaStateData(lua_State* L) noexcept {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != &allocateForState) return nullptr;
  return static_cast<LuaStateData*>(ud);
}

LuaStatePtr newLuaState(size_t heapLimit) {
  auto data = std::make_unique<LuaStateData>();
  data->heap.setLimit(heapLimit);
  lua_State* L = lua_newstate(&allocateForState, data.get());
  if (L == nullptr) return LuaStatePtr(nullptr, LuaStateCloser{});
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
