// The owner threads of the SQLite files the proxy writes: the per-ascension
// page-load logs ("sqlite3 log" directory, with their pageloads table) and the
// per-character state databases ("state" directory). Each file is opened on
// the first operation queued for it and then held by exactly one owner
// thread until the owners are destroyed (at the end of the process); every
// access is an operation queued for that thread. Files are opened in
// write-ahead log mode with synchronous=NORMAL (openDatabase): a commit
// costs no disk sync and survives a killed program; a power failure can
// lose the last commits but leaves every file whole.
//
// Group commit: an owner thread takes every operation already queued for its
// file and runs the Shared ones (util_types.h) in one transaction, each in a
// savepoint of its own, so a burst of single writes costs one commit and a
// failing operation undoes only itself. When the transaction as a whole is
// lost (SQLite drops it after a full disk, an I/O error or an interrupt;
// its COMMIT fails; one of the owner's savepoint statements fails), it is
// rolled back and the operations that had run in it are run again one by
// one, each in a transaction of its own, so only the operation that really
// fails is lost. Own operations run alone. Locks of other connections are
// waited for (the connection's busy timeout; the owner's transactions take
// the write lock when they begin, and a COMMIT answered "database is locked",
// which only a file left in rollback mode gives, is tried again); other
// connections' reads never hold up a commit of a file in write-ahead log
// mode; work is lost only when the database refuses
// it, and the printed line then says how many operations were lost.
// Operations of one file run one at a time in queue order; a failing
// operation is printed and the owner goes on with the next. A waiter
// (dbOperationWithResult) gets its result once the commit is known.
//
// Thread-safety: safe for concurrent use. Each map has its own lock, held
// while a missing file is opened; no other lock is taken while it is held.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qeth/database.h"
#include "qeth/util_types.h"
#include "support/channel.h"

namespace trevalo {

inline constexpr const char* kCreatePageloadsSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

class DatabaseOwners {
 public:
  // Opens the file of that name in the kind's directory ("sqlite3 log" or
  // "state"). The default is openDatabase; tests substitute their own.
  using Opener = std::function<std::unique_ptr<Database>(const std::string& kind, const std::string& fileName)>;

  struct Options {
    Opener opener;             // empty: openDatabase
    bool groupCommits = true;  // false: every operation commits on its own
  };

  DatabaseOwners();
  explicit DatabaseOwners(Options options);
  // Lets every owner thread finish the operations queued so far, then stops
  // and joins them and closes the files.
  ~DatabaseOwners();
  DatabaseOwners(const DatabaseOwners&) = delete;
  DatabaseOwners& operator=(const DatabaseOwners&) = delete;

  // Queues operation for the page-load log fileName, opening it first when
  // it is not open yet: prints "opening log db: " + fileName, opens the file
  // and creates the pageloads table. Returns once the operation is queued.
  // THROWS InternalError for an empty operation, for a fileName that is
  // empty or holds "/", a NUL byte or "..", and for one too long to have
  // SQLite's journal ("-journal" appended) beside it; the failure of the
  // open or of the CREATE TABLE statement (the map is then unchanged,
  // nothing is queued, and the next operation tries to open the file again).
  void openLogDatabase(const std::string& fileName, DbOperation operation);

  // The same for the state database fileName: prints "opening state db: "
  // + fileName; creates no table.
  void openStateDatabase(const std::string& fileName, DbOperation operation);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace trevalo
