#include "database/owners.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qeth/database.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "support/files.h"
#include "support/print_line.h"

namespace trevalo {

const std::exception_ptr& droppedDatabaseOperationFailure() {
  static const std::exception_ptr failure =
      std::make_exception_ptr(InternalError("Database operation was dropped without running"));
  return failure;
}

namespace {

// How often a COMMIT answered "database is locked" is tried; each try waits
// up to the connection's busy timeout for the other connection's lock.
constexpr int kCommitAttempts = 12;

// SQLite names its rollback journal after the database file.
constexpr const char* kJournalSuffix = "-journal";

bool isBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

// The path the connection opened ("" for a file in memory).
std::string databasePath(Database& db) {
  const char* path = sqlite3_db_filename(db.handle(), "main");
  return path ? path : "";
}

bool inTransaction(Database& db) { return sqlite3_get_autocommit(db.handle()) == 0; }

std::string operations(size_t n) { return std::to_string(n) + (n == 1 ? " operation" : " operations"); }

// A file in write-ahead log mode is checkpointed (the log copied back into
// the file) once its log holds this many pages, SQLite's own default.
constexpr int kCheckpointPages = 1000;
// Checkpoints one after another while writes go on beside them: each copies
// what was written during the one before, until one reaches the end.
constexpr int kPassesPerCheckpoint = 8;
// A log that has grown this far although checkpoints were asked for (writes
// never paused long enough for one to reach the end of the log, or the
// checkpointer could not start) is checkpointed by the owner itself, as
// SQLite would, so the log never grows for ever.
constexpr int kOwnerCheckpointPages = 16 * kCheckpointPages;

// Checkpoints of one file in write-ahead log mode, run on a thread of their
// own with a connection of their own. A checkpoint syncs the log and the
// file to disk, tens of milliseconds; run inside a commit, as SQLite does
// by default, it would hold up every operation queued behind that commit,
// and so every answer that waits for a state value or for room among the
// page-load rows. A passive checkpoint neither waits for nor holds up the
// owner's writes. SQLite starts the log over at the first write after a
// checkpoint has reached its end (that write syncs the log's new header).
//
// Thread-safety: afterCommit() is called by the owner thread only.
class Checkpointer {
 public:
  Checkpointer(std::string path, std::string fileName) : path_(std::move(path)), fileName_(std::move(fileName)) {}
  // Stops and joins the thread, after the checkpoint it runs, if any.
  // Allocates nothing: it may run when memory has run out.
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // After a commit of db that left walPages pages in its log.
  void afterCommit(sqlite3* db, const char* name, int walPages) {
    if (walPages < kCheckpointPages) return;
    bool handed = false;
    if (walPages < kOwnerCheckpointPages) {
      std::lock_guard<std::mutex> lock(mu_);
      handed = startThread();
      wanted_ = wanted_ || handed;
    }
    if (handed) {
      wake_.notify_one();
    } else {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }

 private:
  // REQUIRES: mu_ held. Whether the thread runs (false: it could not start).
  bool startThread() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { serve(); });
      return true;
    } catch (...) {
      return false;
    }
  }

  void serve() noexcept {
    std::unique_ptr<Database> db;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
      }
      try {
        if (!db) {
          db = std::make_unique<Database>(path_, Database::Mode::ReadWrite);
          // A connection finds the file's log on its first read; until then
          // a checkpoint through it does nothing.
          (void)queryDatabase(*db, "SELECT count(*) FROM sqlite_master", {});
        }
        // Busy (another connection checkpoints right now) says nothing of
        // whether checkpoints of the file work again.
        if (checkpoint(*db)) failing_ = false;
      } catch (...) {
        tellFailure(std::current_exception());
        db.reset();  // opened again for the next one
      }
    }
  }

  // The first failure of a run of them: a file that cannot be checkpointed
  // (a full disk, say) fails again at every commit past the bound.
  void tellFailure(const std::exception_ptr& failure) noexcept {
    if (failing_) return;
    failing_ = true;
    try {
      printFailure("database checkpoint failed for " + fileName_ + " (told once until one succeeds): ", failure);
    } catch (...) {
      std::fputs("database checkpoint failed\n", stdout);
    }
  }

  // Whether the passes ran; false when another connection checkpoints
  // right now. THROWS SqliteError when a pass fails otherwise.
  bool checkpoint(Database& db) {
    for (int pass = 0; pass < kPassesPerCheckpoint; ++pass) {
      int logPages = 0;
      int copied = 0;
      const int rc = sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
      if (isBusy(rc)) return false;
      if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db.handle()));
      if (copied >= logPages) break;
    }
    return true;
  }

  const std::string path_;
  const std::string fileName_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool wanted_ = false;    // guarded by mu_: a commit since the last checkpoint began
  bool stopping_ = false;  // guarded by mu_
  bool failing_ = false;   // the checkpoint thread's own: the last checkpoint failed
  std::thread thread_;     // started by the owner thread on the first checkpoint
};

// A statement of the owner's own, prepared once because it runs around every
// grouped operation. Finalized before the handle closes.
class OwnStatement {
 public:
  OwnStatement(Database& db, const char* sql) : db_(db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &statement, nullptr) == SQLITE_OK) {
      statement_.reset(statement);
    } else {
      message_ = sqlite3_errmsg(db.handle());
    }
  }

  // SQLITE_DONE when it ran; otherwise the failure, told by message().
  int run() {
    if (!statement_) return SQLITE_ERROR;
    const int rc = sqlite3_step(statement_.get());
    if (rc != SQLITE_DONE) message_ = sqlite3_errmsg(db_.handle());
    sqlite3_reset(statement_.get());
    return rc;
  }
  const std::string& message() const { return message_; }

 private:
  Database& db_;
  Statement statement_;
  std::string message_;
};

// One opened file: its handle, its queue and the thread that owns both.
class Owner {
 public:
  Owner(std::string fileName, std::unique_ptr<Database> db, bool groupCommits)
      : fileName_(std::move(fileName)),
        db_(std::move(db)),
        groupCommits_(groupCommits),
        begin_(*db_, "BEGIN IMMEDIATE"),
        commit_(*db_, "COMMIT"),
        rollback_(*db_, "ROLLBACK"),
        savepoint_(*db_, "SAVEPOINT trevalo_operation"),
        release_(*db_, "RELEASE trevalo_operation"),
        rollbackTo_(*db_, "ROLLBACK TO trevalo_operation"),
        checkpointer_(databasePath(*db_), fileName_) {
    sqlite3_commit_hook(db_->handle(), &Owner::onCommit, this);
    sqlite3_rollback_hook(db_->handle(), &Owner::onRollback, this);
    // Takes the place of SQLite's checkpoint inside the commit.
    sqlite3_wal_hook(db_->handle(), &Owner::onLogWritten, this);
    thread_ = std::thread([this] { serve(); });
  }
  // Allocates nothing: it may run when memory has run out.
  ~Owner() {
    queue_.close();  // the thread stops after everything queued so far
    if (thread_.joinable()) thread_.join();
    sqlite3_commit_hook(db_->handle(), nullptr, nullptr);
    sqlite3_rollback_hook(db_->handle(), nullptr, nullptr);
    sqlite3_wal_hook(db_->handle(), nullptr, nullptr);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  void push(DbOperation operation) { queue_.push(std::move(operation)); }

 private:
  // An operation that ran in the current transaction and how to settle its
  // waiter once the transaction has ended.
  struct Ran {
    const DbOperation* operation;
    DbOperation::Settle settle;
  };
  // How the last transaction ended, as the hooks saw it.
  enum class End { Open, Committed, RolledBack };

  // The hooks run on the owner thread, inside the statement that ends the
  // transaction. A commit that fails after its hook is followed by the
  // rollback hook, so the last one seen is the outcome.
  static int onCommit(void* self) {
    static_cast<Owner*>(self)->lastEnd_ = End::Committed;
    return 0;
  }
  static void onRollback(void* self) { static_cast<Owner*>(self)->lastEnd_ = End::RolledBack; }
  // After a commit in write-ahead log mode, with the pages now in the log.
  static int onLogWritten(void* self, sqlite3* db, const char* name, int walPages) {
    static_cast<Owner*>(self)->checkpointer_.afterCommit(db, name, walPages);
    return SQLITE_OK;
  }

  // The owner thread. Nothing escapes it: every failure is caught per
  // operation or per group statement, and running out of memory while a
  // group is gathered drops only the operations taken for it (their
  // waiters are told).
  void serve() noexcept {
    for (;;) {
      try {
        std::optional<DbOperation> first = queue_.take();
        if (!first) return;
        runBatch(gatherBatch(std::move(*first)));
      } catch (...) {
        // Only the owner's own bookkeeping can get here (out of memory while
        // gathering or printing); the operations themselves are caught one
        // by one.
        std::fputs("database owner error\n", stdout);
      }
    }
  }

  // first and what is queued now: a steady stream of writers must not keep
  // a group open for ever. The room is made before anything more is taken,
  // so no operation is taken and then dropped for want of it.
  std::vector<DbOperation> gatherBatch(DbOperation first) {
    std::vector<DbOperation> batch;
    batch.reserve(1 + queue_.size());
    batch.push_back(std::move(first));
    while (batch.size() < batch.capacity()) {
      std::optional<DbOperation> next = queue_.tryPop();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    return batch;
  }

  void runBatch(const std::vector<DbOperation>& batch) {
    size_t i = 0;
    while (i < batch.size()) {
      if (!groupCommits_ || batch[i].transaction() == DbTransaction::Own) {
        runAlone(batch[i]);
        ++i;
        continue;
      }
      size_t end = i;
      while (end < batch.size() && batch[end].transaction() == DbTransaction::Shared) ++end;
      while (i < end) i = runTransaction(batch, i, end);
    }
  }

  // The failure handed to waiters whose work did not reach the file.
  std::exception_ptr lostFailure(const std::string& why) const {
    return std::make_exception_ptr(LostDatabaseWork(fileName_, why));
  }

  static void settleAll(const std::vector<Ran>& ran, const std::exception_ptr& failure) {
    for (const Ran& r : ran) {
      if (r.settle) r.settle(failure);
    }
  }

  void reportFailure(const std::exception_ptr& failure) {
    printLine("database operation failed on " + fileName_ + ": " + showException(failure));
  }

  // Whether no transaction is open, after rolling back one that an earlier
  // failed ROLLBACK left. Otherwise nothing may run: whatever ran would
  // commit with the work that was to be undone.
  bool outsideTransaction(size_t waiting) {
    rollback();
    if (!inTransaction(*db_)) return true;
    printLine("database " + fileName_ + " is left in a transaction that cannot be rolled back; " +
              operations(waiting) + " lost");
    return false;
  }

  // BEGIN IMMEDIATE: the write lock is taken (waiting for another writer)
  // before anything is read. A transaction that has read first is refused
  // the write lock at once while another connection writes, without the
  // busy timeout's wait, and its writes would be lost.
  // Began, or refused by another connection's lock for the whole busy
  // timeout (waiting: operations to run in it, lost then, as running them
  // would only wait for the same lock again), or unavailable otherwise (the
  // operations then run without one).
  // REQUIRES: outside a transaction.
  enum class Begin { Began, Locked, Unavailable };
  Begin beginTransaction(size_t waiting) {
    lastEnd_ = End::Open;
    const int rc = begin_.run();
    if (rc == SQLITE_DONE) return Begin::Began;
    const bool locked = isBusy(rc);
    printLine("database transaction unavailable for " + fileName_ + ": " + begin_.message() + "; " +
              (locked ? operations(waiting) + " lost" : "running without one"));
    return locked ? Begin::Locked : Begin::Unavailable;
  }

  // COMMIT, tried again while another connection's lock refuses it (the
  // transaction then stays open). SQLITE_DONE, or the last failure.
  int commit() {
    int rc = commit_.run();
    for (int attempt = 1; isBusy(rc) && inTransaction(*db_) && attempt < kCommitAttempts; ++attempt) rc = commit_.run();
    return rc;
  }

  void rollback() {
    if (inTransaction(*db_) && rollback_.run() != SQLITE_DONE) {
      printLine("database rollback failed for " + fileName_ + ": " + rollback_.message());
    }
  }

  // The transaction was lost after the operations in ran had run in it:
  // each runs again in a transaction of its own.
  void runAgainAlone(const std::vector<Ran>& ran) {
    for (const Ran& r : ran) runAlone(*r.operation);
  }

  // An operation ended the owner's transaction itself: the operations that
  // ran before it (in ran) committed with it, or were rolled back and run
  // again alone.
  void endedByOperation(const std::vector<Ran>& ran) {
    const bool committed = lastEnd_ == End::Committed;
    printLine("database operation on " + fileName_ + " ended its group's transaction itself (" +
              (committed ? "committed" : "rolled back") + ")");
    if (committed) {
      settleAll(ran, nullptr);
    } else {
      runAgainAlone(ran);
    }
  }

  // A savepoint statement of the owner's failed around operation: the
  // transaction is rolled back and the operations that ran in it run again
  // alone, followed by operation.
  void abandon(const char* what, const OwnStatement& failed, std::vector<Ran>& ran, const DbOperation& operation) {
    printLine(std::string("database ") + what + " failed on " + fileName_ + ": " + failed.message() + "; running " +
              operations(ran.size() + 1) + " again one by one");
    rollback();
    ran.push_back(Ran{&operation, nullptr});
    runAgainAlone(ran);
  }

  // Operations [begin, end) in one transaction, each in a savepoint.
  // Returns the index of the first operation not yet run: end, or an
  // earlier one when the transaction was lost on the way (the operations
  // that had run in it have then run again alone). At least one operation
  // is always run.
  size_t runTransaction(const std::vector<DbOperation>& batch, size_t begin, size_t end) {
    if (!outsideTransaction(end - begin)) return end;
    switch (beginTransaction(end - begin)) {
      case Begin::Began:
        break;
      case Begin::Locked:
        return end;
      case Begin::Unavailable:
        for (size_t i = begin; i < end; ++i) runAlone(batch[i]);
        return end;
    }
    std::vector<Ran> ran;
    for (size_t i = begin; i < end; ++i) {
      const DbOperation& operation = batch[i];
      if (savepoint_.run() != SQLITE_DONE) {
        // Without a savepoint a failure could not be undone on its own.
        abandon("savepoint", savepoint_, ran, operation);
        return i + 1;
      }
      try {
        DbOperation::Settle settle = operation.run(*db_);
        if (!inTransaction(*db_)) {
          if (lastEnd_ == End::Committed) {
            ran.push_back(Ran{&operation, std::move(settle)});
          } else if (settle) {
            settle(lostFailure("it rolled its transaction back"));
          }
          endedByOperation(ran);
          return i + 1;
        }
        if (release_.run() != SQLITE_DONE) {
          abandon("savepoint release", release_, ran, operation);
          return i + 1;
        }
        ran.push_back(Ran{&operation, std::move(settle)});
      } catch (...) {
        reportFailure(std::current_exception());
        if (inTransaction(*db_)) {
          if (rollbackTo_.run() == SQLITE_DONE && release_.run() == SQLITE_DONE) continue;
          // Its partial work cannot be undone alone: nothing of this
          // transaction may commit.
          printLine("database savepoint rollback failed on " + fileName_ + ": " + rollbackTo_.message() +
                    "; running " + operations(ran.size()) + " again one by one");
          rollback();
        } else if (lastEnd_ == End::Committed) {
          // It committed the work before it failed: nothing is run again.
          endedByOperation(ran);
          return i + 1;
        } else if (!ran.empty()) {
          // SQLite dropped the whole transaction with the failure.
          printLine(operations(ran.size()) + " on " + fileName_ +
                    " were rolled back with a failing one; running them again one by one");
        }
        runAgainAlone(ran);
        return i + 1;
      }
    }
    const int rc = commit();
    if (rc == SQLITE_DONE) {
      settleAll(ran, nullptr);
      return end;
    }
    const std::string message = commit_.message();
    rollback();
    if (isBusy(rc)) {
      // Another connection held its lock through every attempt: running the
      // operations again would only wait as long once more for each.
      printLine("database commit failed for " + fileName_ + ": " + message + "; " + operations(ran.size()) +
                " lost");
      settleAll(ran, lostFailure("commit failed: " + message));
    } else {
      printLine("database commit failed for " + fileName_ + ": " + message + "; running " +
                operations(ran.size()) + " again one by one");
      runAgainAlone(ran);
    }
    return end;
  }

  // One operation in a transaction of its own: the owner's for a Shared
  // operation, the operation's own for an Own one.
  void runAlone(const DbOperation& operation) {
    if (!outsideTransaction(1)) return;
    bool owned = false;
    if (operation.transaction() == DbTransaction::Shared) {
      const Begin begun = beginTransaction(1);
      if (begun == Begin::Locked) return;
      owned = begun == Begin::Began;
    }
    try {
      DbOperation::Settle settle = operation.run(*db_);
      std::exception_ptr lost;
      if (inTransaction(*db_)) {
        // The owner's transaction, or one the operation left open, which
        // would otherwise swallow the next operations' work.
        const int rc = commit();
        if (rc != SQLITE_DONE) {
          const std::string message = commit_.message();
          printLine("database commit failed for " + fileName_ + ": " + message + "; 1 operation lost");
          rollback();
          lost = lostFailure("commit failed: " + message);
        }
      } else if (owned && lastEnd_ != End::Committed) {
        printLine("database operation on " + fileName_ + " ended its transaction itself (rolled back)");
        lost = lostFailure("it rolled its transaction back");
      }
      if (settle) settle(lost);
    } catch (...) {
      reportFailure(std::current_exception());
      rollback();
    }
  }

  const std::string fileName_;
  const std::unique_ptr<Database> db_;  // touched only by the owner thread
  const bool groupCommits_;
  End lastEnd_ = End::Open;  // owner thread only (set by the hooks)
  // Owner thread only; declared after db_ so they are finalized first.
  OwnStatement begin_;
  OwnStatement commit_;
  OwnStatement rollback_;
  OwnStatement savepoint_;
  OwnStatement release_;
  OwnStatement rollbackTo_;
  Checkpointer checkpointer_;   // stopped after the owner thread, before db_ closes
  Channel<DbOperation> queue_;  // provides its own synchronization
  std::thread thread_;
};

// Keeps the file (and so the journals SQLite makes beside it, which take its
// permissions) readable by the owner only.
void restrictToOwner(Database& db) {
  const std::string path = databasePath(db);
  if (!path.empty()) ::chmod(path.c_str(), 0600);
}

// A name that leaves no room for the journal beside it gives a file that
// opens and then fails every write with "unable to open database file".
void checkDatabaseFileName(const std::string& fileName) {
  checkSafeFileName(fileName);
  if (fileName.size() + std::strlen(kJournalSuffix) > NAME_MAX) {
    throw InternalError("Refusing the database file name " + showText(fileName) + ": the name of SQLite's journal " +
                        "beside it (the name and \"" + kJournalSuffix + "\") would be longer than the " +
                        std::to_string(NAME_MAX) + " bytes a file name may have");
  }
}

// One map of open files with its lock.
class FileMap {
 public:
  FileMap(std::string kind, std::string openingMessage, const char* createSql)
      : kind_(std::move(kind)), openingMessage_(std::move(openingMessage)), createSql_(createSql) {}

  void queue(const DatabaseOwners::Options& options, const std::string& fileName, DbOperation operation) {
    if (!operation) throw InternalError("Refusing an empty database operation for " + fileName);
    checkDatabaseFileName(fileName);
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

// ------------------------------------------------------------ file routing

std::string logDatabaseFileName(const DbFileKey& key) {
  checkSafeFileName(key.characterName);
  return key.characterName + "-" + std::to_string(key.ascension) + kLogDatabaseSuffix;
}

std::string stateDatabaseFileName(const DbFileKey& key) {
  checkSafeFileName(key.characterName);
  return "character-" + key.characterName + ".state.sqlite3";
}

DbAccessFn makeLogDatabaseAccess(std::shared_ptr<DatabaseOwners> owners) {
  return [owners = std::move(owners)](const DbFileKey& key, DbOperation operation) {
    owners->openLogDatabase(logDatabaseFileName(key), std::move(operation));
  };
}

DbAccessFn makeStateDatabaseAccess(std::shared_ptr<DatabaseOwners> owners) {
  return [owners = std::move(owners)](const DbFileKey& key, DbOperation operation) {
    owners->openStateDatabase(stateDatabaseFileName(key), std::move(operation));
  };
}

}  // namespace trevalo
