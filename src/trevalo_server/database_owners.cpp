#include "trevalo_server/database_owners.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "state.h"

namespace trevalo {

namespace {

void printLine(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Runs a statement of the owner's own (BEGIN, SAVEPOINT, ...) silently.
// Returns whether it succeeded.
bool run(Database& db, const char* sql) { return sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool inTransaction(Database& db) { return sqlite3_get_autocommit(db.handle()) == 0; }

// A statement of the owner's own, prepared once because it runs around every
// grouped operation. Finalized before the handle closes.
class OwnStatement {
 public:
  OwnStatement(Database& db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &statement, nullptr) == SQLITE_OK) statement_.reset(statement);
  }
  bool run() {
    if (!statement_) return false;
    int rc = sqlite3_step(statement_.get());
    sqlite3_reset(statement_.get());
    return rc == SQLITE_DONE;
  }

 private:
  Statement statement_;
};

// One opened file: its handle, its queue and the thread that owns both.
class Owner {
 public:
  Owner(std::string fileName, std::unique_ptr<Database> db, bool groupCommits)
      : fileName_(std::move(fileName)),
        db_(std::move(db)),
        groupCommits_(groupCommits),
        savepoint_(*db_, "SAVEPOINT trevalo_operation"),
        release_(*db_, "RELEASE trevalo_operation"),
        rollbackTo_(*db_, "ROLLBACK TO trevalo_operation") {
    thread_ = std::thread([this] { serve(); });
  }
  ~Owner() {
    queue_.push(Item{});  // stop after everything queued so far
    if (thread_.joinable()) thread_.join();
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  void push(DbOperation operation) { queue_.push(Item{std::move(operation)}); }

 private:
  struct Item {
    DbOperation operation;  // empty: stop
  };

  // The owner thread. Nothing escapes it: every failure is caught per
  // operation or per group statement.
  void serve() noexcept {
    bool stopping = false;
    while (!stopping) {
      std::vector<DbOperation> batch;
      Item first = queue_.pop();
      if (!first.operation) break;
      batch.push_back(std::move(first.operation));
      // Only what is queued now: a steady stream of writers must not keep
      // a group open for ever.
      for (size_t more = queue_.size(); more > 0; --more) {
        std::optional<Item> next = queue_.tryPop();
        if (!next) break;
        if (!next->operation) {
          stopping = true;
          break;
        }
        batch.push_back(std::move(next->operation));
      }
      try {
        runBatch(batch);
      } catch (...) {
        // Only the owner's own bookkeeping can get here (out of memory while
        // printing); the operations themselves are caught one by one.
        std::fputs("database owner error\n", stdout);
      }
    }
  }

  void runBatch(std::vector<DbOperation>& batch) {
    size_t i = 0;
    while (i < batch.size()) {
      if (!groupCommits_ || runsOwnTransaction(batch[i])) {
        runAlone(batch[i]);
        ++i;
        continue;
      }
      size_t end = i;
      while (end < batch.size() && !runsOwnTransaction(batch[end])) ++end;
      runGroup(batch, i, end);
      i = end;
    }
  }

  using Settle = database_owners_detail::ResultOperation::Settle;

  // Runs operation; a waiter's result (dbOperationWithResult) is returned to
  // be settled once the outcome of the transaction is known.
  static std::optional<Settle> runOperation(const DbOperation& operation, Database& db) {
    if (const auto* withResult = operation.target<database_owners_detail::ResultOperation>()) {
      return withResult->run(db);
    }
    operation(db);
    return std::nullopt;
  }

  // The failure handed to waiters whose work did not reach the file.
  std::exception_ptr lostFailure(const std::string& why) const {
    return std::make_exception_ptr(InternalError("Database operation on " + fileName_ + " rolled back: " + why));
  }

  static void settleAll(std::vector<Settle>& pending, const std::exception_ptr& failure) {
    for (const Settle& settle : pending) settle(failure);
    pending.clear();
  }

  void runAlone(const DbOperation& operation) {
    try {
      std::optional<Settle> settle = runOperation(operation, *db_);
      std::exception_ptr failure;
      // A transaction left open would swallow the next operations' work.
      if (inTransaction(*db_) && !run(*db_, "COMMIT")) {
        const std::string message = sqlite3_errmsg(db_->handle());
        printLine("database commit failed for " + fileName_ + ": " + message);
        run(*db_, "ROLLBACK");
        failure = lostFailure("commit failed: " + message);
      }
      if (settle) (*settle)(failure);
    } catch (...) {
      reportFailure(std::current_exception());
      // An operation that failed inside its own transaction must not leave
      // it open for the next one.
      if (inTransaction(*db_)) run(*db_, "ROLLBACK");
    }
  }

  // Operations [begin, end) in one transaction, each in a savepoint. The
  // waiters of the operations that ran are settled when the transaction
  // ends: with their results after the commit, with a failure when the
  // transaction was rolled back.
  void runGroup(const std::vector<DbOperation>& batch, size_t begin, size_t end) {
    if (!run(*db_, "BEGIN")) {
      printLine("database group commit unavailable for " + fileName_ + ": " + sqlite3_errmsg(db_->handle()));
      for (size_t i = begin; i < end; ++i) runAlone(batch[i]);
      return;
    }
    std::vector<Settle> pending;
    size_t done = 0;  // operations that ran in the current transaction
    for (size_t i = begin; i < end; ++i) {
      if (!inTransaction(*db_) && !run(*db_, "BEGIN")) {
        runAlone(batch[i]);  // an earlier operation ended the transaction
        continue;
      }
      savepoint_.run();
      try {
        std::optional<Settle> settle = runOperation(batch[i], *db_);
        if (settle) pending.push_back(std::move(*settle));
        ++done;
        if (inTransaction(*db_)) {
          release_.run();
        } else {
          // The operation committed what the group had done so far.
          settleAll(pending, nullptr);
          done = 0;
        }
      } catch (...) {
        reportFailure(std::current_exception());
        if (inTransaction(*db_)) {
          rollbackTo_.run();
          release_.run();
        } else if (done > 0) {
          // SQLite rolled the whole transaction back (an interrupt, a full
          // disk, an I/O error): the earlier operations' work is gone too.
          printLine(std::to_string(done) + " earlier operations on " + fileName_ +
                    " were rolled back with the failing one");
          settleAll(pending, lostFailure("a later operation of its transaction failed"));
          done = 0;
        }
      }
    }
    if (inTransaction(*db_) && !run(*db_, "COMMIT")) {
      const std::string message = sqlite3_errmsg(db_->handle());
      printLine("database commit failed for " + fileName_ + ": " + message);
      run(*db_, "ROLLBACK");
      settleAll(pending, lostFailure("commit failed: " + message));
    }
    settleAll(pending, nullptr);
  }

  void reportFailure(const std::exception_ptr& failure) {
    printLine("database operation failed on " + fileName_ + ": " + showException(failure));
  }

  const std::string fileName_;
  const std::unique_ptr<Database> db_;  // touched only by the owner thread
  const bool groupCommits_;
  // Owner thread only; declared after db_ so they are finalized first.
  OwnStatement savepoint_;
  OwnStatement release_;
  OwnStatement rollbackTo_;
  Channel<Item> queue_;  // provides its own synchronization
  std::thread thread_;
};

// Keeps the file (and so the journals SQLite makes beside it, which take its
// permissions) readable by the owner only.
void restrictToOwner(Database& db) {
  const char* path = sqlite3_db_filename(db.handle(), "main");
  if (path && *path) ::chmod(path, 0600);
}

// One map of open files with its lock.
class FileMap {
 public:
  FileMap(std::string kind, std::string openingMessage, const char* createSql)
      : kind_(std::move(kind)), openingMessage_(std::move(openingMessage)), createSql_(createSql) {}

  void queue(const DatabaseOwners::Options& options, const std::string& fileName, DbOperation operation) {
    checkSafeFileName(fileName);
    std::shared_ptr<Owner> owner;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto found = owners_.find(fileName);
      if (found != owners_.end()) {
        owner = found->second;
      } else {
        printLine(openingMessage_ + fileName);
        std::unique_ptr<Database> db = options.opener(kind_, fileName);
        restrictToOwner(*db);
        if (createSql_) queryDatabase(*db, createSql_, {});
        owner = std::make_shared<Owner>(fileName, std::move(db), options.groupCommits);
        owners_.emplace(fileName, owner);
      }
    }
    owner->push(std::move(operation));
  }

  // Stops the owners in name order after their queued operations.
  void stopAll() {
    std::map<std::string, std::shared_ptr<Owner>> owners;
    {
      std::lock_guard<std::mutex> lock(mu_);
      owners.swap(owners_);
    }
    owners.clear();
  }

 private:
  const std::string kind_;
  const std::string openingMessage_;
  const char* const createSql_;  // may be null
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Owner>> owners_;  // guarded by mu_; entries only added
};

}  // namespace

struct DatabaseOwners::Rep {
  Options options;
  FileMap logFiles{"sqlite3 log", "opening log db: ", kCreatePageloadsSql};
  FileMap stateFiles{"state", "opening state db: ", nullptr};
};

DatabaseOwners::DatabaseOwners() : DatabaseOwners(Options{}) {}

DatabaseOwners::DatabaseOwners(Options options) : rep_(std::make_unique<Rep>()) {
  if (!options.opener) {
    options.opener = [](const std::string& kind, const std::string& fileName) { return openDatabase(kind, fileName); };
  }
  rep_->options = std::move(options);
}

DatabaseOwners::~DatabaseOwners() {
  rep_->logFiles.stopAll();
  rep_->stateFiles.stopAll();
}

void DatabaseOwners::openLogDatabase(const std::string& fileName, DbOperation operation) {
  rep_->logFiles.queue(rep_->options, fileName, std::move(operation));
}

void DatabaseOwners::openStateDatabase(const std::string& fileName, DbOperation operation) {
  rep_->stateFiles.queue(rep_->options, fileName, std::move(operation));
}

}  // namespace trevalo
