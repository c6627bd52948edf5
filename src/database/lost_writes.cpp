#include "database/lost_writes.h"

#include <atomic>

#include "database/owners.h"

namespace trevalo {

namespace {

std::string countOf(size_t n, LostWrites::What what) {
  const char* noun = what == LostWrites::What::StateValue ? "state value" : "page-load row";
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Why the work was lost, in the words of whoever refused it.
std::string reasonOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const LostDatabaseWork& lost) {
    return lost.why();
  } catch (const SqliteError& refused) {
    return refused.message();
  } catch (const InternalError& error) {
    return error.message();
  } catch (...) {
    return showException(std::current_exception());
  }
}

std::string fileNameOf(LostWrites::What what, const DbFileKey& key) {
  return what == LostWrites::What::StateValue ? stateDatabaseFileName(key) : logDatabaseFileName(key);
}

}  // namespace

LostWrites::Losses& LostWrites::losses(const Key& key) {
  std::lock_guard lock(mu_);
  return losses_[key];
}

void LostWrites::note(Losses& losses, const std::exception_ptr& why) noexcept {
  std::lock_guard lock(mu_);
  ++losses.count;
  losses.latest = why;
}

std::vector<std::string> LostWrites::take() {
  std::vector<std::pair<Key, Losses>> taken;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, losses] : losses_) {
      if (losses.count == 0) continue;
      taken.emplace_back(key, losses);
      losses = Losses{};
    }
  }
  // The failures are released here, outside the lock.
  std::vector<std::string> lines;
  for (const auto& [key, losses] : taken) {
    lines.push_back("Trevalo could not save " + countOf(losses.count, key.second) + " to " + key.first + ": " +
                    reasonOf(losses.latest));
  }
  return lines;
}

// Shared by every copy of the watched operation. The loss is noted once:
// by a failure of the body, by the settling of its transaction, or, when
// neither came, by the last copy gone. Everything the destructor needs is
// made beforehand: it may run when memory has run out.
class LostWrites::Watch {
 public:
  Watch(std::shared_ptr<LostWrites> lost, Losses& losses)
      : lost_(std::move(lost)), losses_(losses), dropped_(droppedDatabaseOperationFailure()) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { settle(dropped_); }
  // Null failure: the work was kept.
  void settle(const std::exception_ptr& failure) noexcept {
    if (settled_.exchange(true)) return;
    if (failure) lost_->note(losses_, failure);
  }

 private:
  const std::shared_ptr<LostWrites> lost_;
  Losses& losses_;  // owned by lost_, never removed
  const std::exception_ptr dropped_;
  std::atomic<bool> settled_{false};
};

std::pair<DbOperation, Waitable<void>> watchedWrite(const std::shared_ptr<LostWrites>& lost, LostWrites::What what,
                                                    const DbFileKey& key, std::function<void(Database&)> body) {
  if (!lost) return dbOperationWithResult(DbTransaction::Shared, std::move(body));
  auto watch = std::make_shared<LostWrites::Watch>(lost, lost->losses({fileNameOf(what, key), what}));
  // The failure of the body is noted before the waiter's slot gets it; a
  // failing operation is never run again, so its work is lost.
  auto [inner, committed] = dbOperationWithResult(DbTransaction::Shared, [watch, body = std::move(body)](Database& db) {
    try {
      body(db);
    } catch (...) {
      watch->settle(std::current_exception());
      throw;
    }
  });
  DbOperation outer(DbTransaction::Shared, [watch, inner = std::move(inner)](Database& db) -> DbOperation::Settle {
    DbOperation::Settle settle = inner.run(db);
    return [watch, settle = std::move(settle)](const std::exception_ptr& failure) {
      watch->settle(failure);
      if (settle) settle(failure);
    };
  });
  return {std::move(outer), std::move(committed)};
}

}  // namespace trevalo
