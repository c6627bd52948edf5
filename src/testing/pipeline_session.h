// A game session for tests of the request pipeline: the browser's
// reference as the connection thread builds it, around a real session
// connection to a fake game, with real state and page-load databases (their
// owner threads) below the TREVALO_DIRECTORY of its making, and the
// page-load rows that the test can wait for.
//
// REQUIRES: a ScratchDirectory (lua_scripts.h) is the working directory and
// TREVALO_DIRECTORY for the session's whole life.
// Thread-safety: safe for concurrent use.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qeth/util.h"
#include "qeth/util_types.h"
#include "testing/fake_game.h"
#include "database/owners.h"

namespace trevalo::test_support {

// Scripts that mark what they did: process-page appends "[processed]",
// automate "[automated]", printer "[printed]"; intercept loads the request
// with submit_page (GET or POST with its parameters) and appends
// "[intercepted]".
void writeMarkingScripts();

class PipelineSession {
 public:
  explicit PipelineSession(FakeGame& game, std::optional<std::string> cookie = "PHPSESSID=abc123");
  ~PipelineSession();
  PipelineSession(const PipelineSession&) = delete;
  PipelineSession& operator=(const PipelineSession&) = delete;

  // The reference of a new page request of this session: no page
  // operations, stateValid false.
  const RefType& requestRef() const { return ref_; }

  // Runs every text-log line queued so far.
  void runLogs() const;

  // Waits (bounded) until n page-load rows have been queued, then returns
  // every row of the current log file, in idx order, after all of them ran.
  // THROWS std::runtime_error when they do not come.
  std::vector<DbRow> pageloads(size_t n, const std::string& fileName = "Hero-5.ascension-log.sqlite3");
  size_t pageloadsQueued() const;

  // The owners of the session's files, for operations of a test's own.
  DatabaseOwners& owners() const { return *owners_; }

  // Runs sql on the state database's owner after everything queued so far.
  std::vector<DbRow> stateRows(const std::string& sql, const std::string& fileName = "character-Hero.state.sqlite3");

 private:
  // Shared with the session's logDatabase, which late logging threads may
  // still call after the session object is gone.
  struct Rows {
    std::mutex mu;
    std::condition_variable cv;
    size_t queued = 0;  // guarded by mu
  };
  std::shared_ptr<DatabaseOwners> owners_;
  std::shared_ptr<Rows> rows_ = std::make_shared<Rows>();
  RefType ref_;
};

}  // namespace trevalo::test_support
