// Test fixtures for the state store: a temporary TREVALO_DIRECTORY and an
// owner thread for one state database file that the test can hold back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/owners.h"
#include "qeth/database.h"
#include "qeth/util_types.h"
#include "testing/temp_directory.h"

namespace trevalo::test_support {

// Creates a fresh directory, points TREVALO_DIRECTORY at it, and on
// destruction restores the variable and removes the directory.
class TempTrevaloDirectory {
 public:
  TempTrevaloDirectory();
  ~TempTrevaloDirectory();
  TempTrevaloDirectory(const TempTrevaloDirectory&) = delete;
  TempTrevaloDirectory& operator=(const TempTrevaloDirectory&) = delete;
  // Without a final "/".
  const std::string& path() const { return path_; }

 private:
  TempDirectory dir_;
  std::string path_;
  std::optional<std::string> previous_;
};

// One state database file in the "state" directory and the thread that runs
// the operations queued for it, one at a time in queue order. A failing
// operation is counted and the thread goes on. Safe for concurrent use.
class FakeStateOwner {
 public:
  explicit FakeStateOwner(const std::string& fileName = "character-Hero.state.sqlite3");
  // Runs what is queued, then stops the thread.
  ~FakeStateOwner();
  FakeStateOwner(const FakeStateOwner&) = delete;
  FakeStateOwner& operator=(const FakeStateOwner&) = delete;

  // A stateDatabase access operation that queues on this owner.
  DbAccessFn accessFn();
  // While paused the thread runs nothing.
  void pause();
  void resume();
  // Operations queued so far (run or not), and those that failed.
  size_t queued() const;
  size_t failures() const;
  // Waits (at most a few seconds) until n operations have been queued.
  bool waitQueued(size_t n);
  // Runs sql on the owner thread after everything queued so far and returns
  // the rows. REQUIRES: not paused.
  std::vector<DbRow> query(const std::string& sql);

 private:
  void serve();

  std::unique_ptr<Database> db_;  // touched only by thread_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DbOperation> ops_;  // guarded by mu_
  size_t queued_ = 0;            // guarded by mu_
  size_t failures_ = 0;          // guarded by mu_
  bool paused_ = false;          // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  std::thread thread_;
};

// An API status text with the inventory {"1": 2}.
std::string statusText(const std::string& name, int64_t ascensions, int64_t days, const std::string& pwd = "pw",
                       int64_t turns = 100);

// A status text the size the game sends for a long-played character: the
// character's usual members and an inventory of items entries (1,500 make
// about 18 KB).
std::string largeStatusText(const std::string& name, int64_t ascensions, int64_t days, int items);

}  // namespace trevalo::test_support
