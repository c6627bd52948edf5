#include "lua/instance.h"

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
  if (newSize == 0) {
    if (ptr != nullptr && oldSize >= kLargeBlock && heap->spare_ == nullptr) {
      heap->spare_ = ptr;
      heap->spareSize_ = oldSize;
      return nullptr;
    }
    std::free(ptr);
    return nullptr;
  }
  // A spare block serves a new block that needs at least half of it.
  if (ptr == nullptr && heap->spare_ != nullptr && newSize <= heap->spareSize_ && heap->spareSize_ / 2 < newSize) {
    void* block = heap->spare_;
    heap->spare_ = nullptr;
    return block;
  }
  return std::realloc(ptr, newSize);
}

LuaStatePtr newLuaState() {
  auto heap = std::make_unique<LuaHeap>();
  lua_State* L = lua_newstate(&LuaHeap::allocate, heap.get());
  if (L == nullptr) return LuaStatePtr(nullptr, LuaStateCloser{});
  lua_atpanic(L, [](lua_State* state) -> int {
    // Only reached for an error outside every protected call; the process
    // cannot go on with a state in that condition.
    const char* message = lua_tostring(state, -1);
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", message ? message : "?");
    std::fflush(stderr);
    return 0;
  });
  return LuaStatePtr(L, LuaStateCloser{std::move(heap)});
}

}  // namespace trevalo
