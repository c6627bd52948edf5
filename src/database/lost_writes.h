// The writes of one game session that the database owners gave up (a full
// disk, an I/O error, a lock held for too long), kept until the player has
// been told. Standard output alone is not enough: the page looks as usual
// while its values vanish at the next restart. So every state value and
// page-load row the session queues is watched, and the next page answered to
// the session carries one red box saying what was lost, where and why
// (tellLostWrites, trevalo_server/lost_writes_page.h); each loss is told
// once.
//
// Thread-safety: safe for concurrent use. The owner threads note losses, the
// page handler takes them; no lock is held while anything else runs.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/owners.h"

namespace trevalo {

class LostWrites {
 public:
  enum class What { StateValue, PageLoadRow };

  // One line per file and kind of write lost since the last call, in file
  // order, such as "Trevalo could not save 3 state values to
  // character-Hero.state.sqlite3: database or disk is full" (with the
  // reason of the latest of those losses); empty when nothing was lost.
  // What it returns is forgotten.
  std::vector<std::string> take();

 private:
  friend std::pair<DbOperation, Waitable<void>> watchedWrite(const std::shared_ptr<LostWrites>& lost, What what,
                                                             const DbFileKey& key,
                                                             std::function<void(Database&)> body);
  struct Losses {
    size_t count = 0;
    std::exception_ptr latest;
  };
  using Key = std::pair<std::string, What>;  // file name, kind of write
  class Watch;  // the watch on one operation

  // The record of key, made now so that noting a loss later allocates
  // nothing. Records are never removed: a session writes few files.
  Losses& losses(const Key& key);
  // Counts one loss. Allocates nothing and does not throw.
  void note(Losses& losses, const std::exception_ptr& why) noexcept;

  std::mutex mu_;
  std::map<Key, Losses> losses_;  // guarded by mu_; entries only added
};

// The operation (Shared) that runs body(db), a write of one value of the
// kind what to the file of key (the state database, or the page-load log,
// of the character named there), and the waitable of its outcome, as
// dbOperationWithResult gives them, with its loss noted in lost before its
// waiter learns of it: when body fails, when the transaction holding its
// work is lost for good, and when it is dropped without having run. Work
// that the owner runs again after its group was lost counts by the outcome
// of that run. Null lost: dbOperationWithResult alone.
// THROWS InternalError for a character name no file may have; std::bad_alloc.
std::pair<DbOperation, Waitable<void>> watchedWrite(const std::shared_ptr<LostWrites>& lost, LostWrites::What what,
                                                    const DbFileKey& key, std::function<void(Database&)> body);

}  // namespace trevalo
