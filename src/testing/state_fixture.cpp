/*
 * Provides a temporary TREVALO_DIRECTORY, a thread that serves a queue of database operations, and
 * status texts. accessFn and query append operations under mu_; serve takes them from the front,
 * runs them with the mutex released and counts those that throw. The worker and the waiting
 * callers share one condition variable, so wake-ups go to all of them and each rechecks its own
 * condition.
 */
#include "testing/state_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

namespace trevalo::test_support {

TempTrevaloDirectory::TempTrevaloDirectory() : dir_("trevalo-state-test"), path_(dir_.path().string()) {
  // The value is copied before setenv, which may invalidate the pointer from getenv. An unset
  // variable leaves previous_ empty, so the destructor unsets it again instead of setting it to an
  // empty text.
  if (const char* old = std::getenv("TREVALO_DIRECTORY")) previous_ = old;
  ::setenv("TREVALO_DIRECTORY", path_.c_str(), 1);
}

TempTrevaloDirectory::~TempTrevaloDirectory() {
  if (previous_) {
    ::setenv("TREVALO_DIRECTORY", previous_->c_str(), 1);
  } else {
    ::unsetenv("TREVALO_DIRECTORY");
  }
}

// The database is opened on the calling thread, and the worker starts only in the body, when the
// members it uses are initialised.
FakeStateOwner::FakeStateOwner(const std::string& fileName) : db_(openDatabase("state", fileName)) {
  thread_ = std::thread([this] { serve(); });
}

FakeStateOwner::~FakeStateOwner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    // Lifts a pause so that held-back operations still run; otherwise serve would wait forever on
    // a non-empty queue and join would hang.
    paused_ = false;
  }
  cv_.notify_all();
  thread_.join();
}

DbAccessFn FakeStateOwner::accessFn() {
  // The key is ignored, so operations for whatever file run on this one database. The function
  // holds this and must not be called after the owner is gone.
  return [this](const DbFileKey&, DbOperation op) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ops_.push_back(std::move(op));
      ++queued_;
    }
    cv_.notify_all();
  };
}

void FakeStateOwner::pause() {
  std::lock_guard<std::mutex> lock(mu_);
  // An operation already taken off the queue still runs to its end; the pause holds back the ones
  // after it.
  paused_ = true;
}

void FakeStateOwner::resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  cv_.notify_all();
}

size_t FakeStateOwner::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_;
}

size_t FakeStateOwner::failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

bool FakeStateOwner::waitQueued(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  // False means that 10 seconds passed first. queued_ never goes down, so n counts from the
  // owner's creation.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return queued_ >= n; });
}

std::vector<DbRow> FakeStateOwner::query(const std::string& sql) {
  // Shared with the operation, which may still run and set the result after this call has timed
  // out.
  auto result = std::make_shared<std::promise<std::vector<DbRow>>>();
  auto rows = result->get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Pushed without raising queued_, so a test's own queries do not disturb waitQueued. A failing
    // query reaches the caller through the future and is not counted in failures_.
    ops_.push_back(DbOperation(DbTransaction::Shared, [result, sql](Database& db) {
      try {
        result->set_value(queryDatabase(db, sql, {}));
      } catch (...) {
        result->set_exception(std::current_exception());
      }
    }));
  }
  cv_.notify_all();
  if (rows.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("state owner did not answer");
  }
  return rows.get();
}

void FakeStateOwner::serve() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A stop request alone does not end the loop: the thread returns only once the queue is empty.
    cv_.wait(lock, [&] { return (!paused_ && !ops_.empty()) || (stop_ && ops_.empty()); });
    if (ops_.empty()) return;
    DbOperation op = std::move(ops_.front());
    ops_.pop_front();
    // Released while the operation runs, so other threads can queue, pause or read the counters
    // meanwhile.
    lock.unlock();
    bool failed = false;
    try {
      op(*db_);
    } catch (...) {
      failed = true;
    }
    op = DbOperation();  // drop the captures outside the lock's reach
    lock.lock();
    if (failed) ++failures_;
    cv_.notify_all();
  }
}

// name and pwd are inserted without escaping, so they must not contain quotes or backslashes. The
// counts are JSON numbers here, while largeStatusText writes them as strings.
std::string statusText(const std::string& name, int64_t ascensions, int64_t days, const std::string& pwd,
                       int64_t turns) {
  return "{\"status\":{\"name\":\"" + name + "\",\"turnsplayed\":" + std::to_string(turns) +
         ",\"ascensions\":" + std::to_string(ascensions) + ",\"daysthisrun\":" + std::to_string(days) +
         ",\"pwd\":\"" + pwd + "\"},\"inventory\":{\"1\":2}}";
}

std::string largeStatusText(const std::string& name, int64_t ascensions, int64_t days, int items) {
  std::string text = "{\"status\":{\"playerid\":\"1234567\",\"name\":\"" + name +
                     "\",\"hardcore\":\"0\",\"ascensions\":\"" + std::to_string(ascensions) +
                     "\",\"path\":\"0\",\"sign\":\"Wallaby\",\"roninleft\":\"0\",\"casual\":\"0\","
                     "\"drunk\":\"3\",\"full\":\"12\",\"turnsplayed\":\"48213\",\"familiar\":\"88\","
                     "\"hp\":\"412\",\"mp\":\"287\",\"meat\":\"1893456\",\"adventures\":\"41\","
                     "\"level\":\"13\",\"rawmuscle\":\"40112\",\"rawmysticality\":\"28877\","
                     "\"rawmoxie\":\"31020\",\"daysthisrun\":\"" + std::to_string(days) +
                     "\",\"pwd\":\"0123456789abcdef0123456789abcdef\",\"effects\":{\"a1b2c3\":[\"Smooth Movements\","
                     "\"17\",\"footprints\"],\"d4e5f6\":[\"Leash of Linguini\",\"5\",\"string\"]},"
                     "\"equipment\":{\"hat\":\"2069\",\"shirt\":\"0\",\"pants\":\"2491\",\"weapon\":\"1269\"}},"
                     "\"inventory\":{";
  for (int i = 0; i < items; ++i) {
    if (i) text += ",";
    // Ids rise by 7, so they never repeat, and amounts cycle from 1 to 23: i = 1 gives "1007":"2",
    // and i = 23 gives "1161":"1". With items of 0 the inventory is empty.
    text += "\"" + std::to_string(1000 + i * 7) + "\":\"" + std::to_string(1 + i % 23) + "\"";
  }
  return text + "}}";
}

}  // namespace trevalo::test_support
