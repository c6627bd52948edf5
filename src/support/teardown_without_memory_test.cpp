// The destructors of the result slots, of database operations and of the
// database owners run while every allocation of their thread fails: none
// may allocate (a destructor that throws std::bad_alloc ends the program),
// and every waiter still learns what became of its operation.
//
// This executable replaces operator new: a thread's allocations fail while
// it holds a NoMemory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "qeth/database.h"
#include "qeth/util_types.h"
#include "support/concurrency.h"
#include "testing/captured_stdout.h"
#include "testing/temp_directory.h"
#include "database/owners.h"

namespace {
thread_local bool allocationsFail = false;
}  // namespace

// The replacements below pair malloc with free, as the warning cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (allocationsFail) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace trevalo {
namespace {

// Every allocation of this thread fails while one lives.
class NoMemory {
 public:
  NoMemory() { allocationsFail = true; }
  ~NoMemory() { allocationsFail = false; }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

// The failure a waitable holds, printed; "no failure" for a value.
template <class T>
std::string failureOf(const Waitable<T>& result) {
  try {
    result.get();
    return "no failure";
  } catch (...) {
    return showException(std::current_exception());
  }
}

TEST(TeardownWithoutMemory, TheAllocationSwitchWorks) {
  NoMemory none;
  EXPECT_THROW((void)std::make_unique<std::string>(100, 'x'), std::bad_alloc);
}

TEST(TeardownWithoutMemory, AResultSlotDroppedUnsetFailsItsWaiters) {
  std::optional<OneShot<int>> slot(std::in_place);
  std::optional<OneShot<void>> voidSlot(std::in_place);
  const Waitable<int> result = slot->waitable();
  const Waitable<void> voidResult = voidSlot->waitable();
  {
    NoMemory none;
    slot.reset();
    voidSlot.reset();
  }
  EXPECT_EQ(failureOf(result), "InternalError \"Result slot was dropped without a result\"");
  EXPECT_EQ(failureOf(voidResult), "InternalError \"Result slot was dropped without a result\"");
}

// A database operation's copies dropped in each state its waiter can be in.
TEST(TeardownWithoutMemory, ADatabaseOperationDroppedInAnyStateAllocatesNothing) {
  struct Case {
    const char* name;
    bool run;
    bool settle;
    const char* waiterGets;
  };
  const Case cases[] = {
      {"never run", false, false, "InternalError \"Database operation was dropped without running\""},
      {"run, not settled", true, false, "InternalError \"Database operation was dropped without running\""},
      {"run and settled", true, true, "no failure"},
  };
  test_support::TempDirectory dir("trevalo-teardown");
  Database db((dir.path() / "ops.sqlite3").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = dbOperationWithResult(DbTransaction::Shared, [](Database&) { return std::string(40, 'r'); });
    std::optional<DbOperation> operation(std::move(made.first));
    if (c.run) {
      DbOperation::Settle settle = operation->run(db);
      if (c.settle) settle(nullptr);
    }
    {
      NoMemory none;
      operation.reset();
    }
    EXPECT_EQ(failureOf(made.second), c.waiterGets);
  }
}

// The owner's stop must not be queued as one more item: a queue whose
// block is full needs a new one for it. Each count of operations queued
// before the stop leaves the queue's block at another fill.
TEST(TeardownWithoutMemory, DatabaseOwnersStopWithoutMemoryAfterTheirQueuedOperations) {
  test_support::TempDirectory dir("trevalo-teardown");
  DatabaseOwners::Options options;
  options.opener = [&dir](const std::string&, const std::string& fileName) {
    return std::make_unique<Database>((dir.path() / fileName).string());
  };
  for (int queued = 0; queued <= 12; ++queued) {
    SCOPED_TRACE(queued);
    std::optional<DatabaseOwners> owners(std::in_place, options);
    std::vector<Waitable<int>> results;
    const std::string file = "owners" + std::to_string(queued) + ".sqlite3";
    test_support::CapturedStdout out;
    for (int i = 0; i < queued; ++i) {
      auto [operation, result] = dbOperationWithResult(DbTransaction::Shared, [i](Database&) { return i; });
      owners->openStateDatabase(file, std::move(operation));
      results.push_back(result);
    }
    {
      NoMemory none;
      owners.reset();
    }
    for (int i = 0; i < queued; ++i) EXPECT_EQ(results[i].get(), i);
  }
}

}  // namespace
}  // namespace trevalo
