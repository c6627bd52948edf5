#include "lua/instance.h"

#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace trevalo {
namespace {

TEST(LuaHeap, KeepsOneFreedLargeBlockForTheNextOfItsSize) {
  LuaHeap heap;
  auto alloc = [&](void* p, size_t o, size_t n) { return LuaHeap::allocate(&heap, p, o, n); };
  void* page = alloc(nullptr, 0, 100 * 1024);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(alloc(page, 100 * 1024, 0), nullptr);  // kept as the spare
  void* small = alloc(nullptr, 0, 64);
  EXPECT_NE(small, page);                           // small blocks never take it
  void* half = alloc(nullptr, 0, 40 * 1024);
  EXPECT_NE(half, page);                            // too wasteful
  EXPECT_EQ(alloc(nullptr, 0, 90 * 1024), page);    // about its size: reused
  void* bigger = alloc(nullptr, 0, 120 * 1024);
  EXPECT_NE(bigger, page);
  alloc(small, 64, 0);
  alloc(half, 40 * 1024, 0);   // becomes the spare
  alloc(bigger, 120 * 1024, 0);
  alloc(page, 90 * 1024, 0);
  // The destructor frees the spare; a leak checker sees nothing left.
}

// A block the size of a big form is given back at once: kept as the spare
// it would stay resident for the life of the instance.
TEST(LuaHeap, KeepsNoSpareBeyondPageSize) {
  LuaHeap heap;
  auto alloc = [&](void* p, size_t o, size_t n) { return LuaHeap::allocate(&heap, p, o, n); };
  const size_t form = 8 * 1024 * 1024;
  void* big = alloc(nullptr, 0, form);
  ASSERT_NE(big, nullptr);
  alloc(big, form, 0);
  EXPECT_EQ(heap.spareBytes(), 0u);
  void* page = alloc(nullptr, 0, 4 * 1024 * 1024);
  alloc(page, 4 * 1024 * 1024, 0);
  EXPECT_EQ(heap.spareBytes(), 4u * 1024 * 1024);
}

TEST(LuaHeap, CarriesAWholeInterpreter) {
  LuaStatePtr state = newLuaState();
  ASSERT_NE(state, nullptr);
  lua_State* L = state.get();
  luaL_openlibs(L);
  const char* code =
      "local s = string.rep('x', 200000) local n = 0 "
      "for i = 1, 50 do local t = s .. i n = n + #t collectgarbage() end return n";
  ASSERT_EQ(luaL_dostring(L, code), 0) << lua_tostring(L, -1);
  EXPECT_EQ(lua_tointeger(L, -1), 50 * 200000 + 9 * 1 + 41 * 2);
}

}  // namespace
}  // namespace trevalo
