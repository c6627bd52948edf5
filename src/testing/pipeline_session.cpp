/*
 * Builds a page-request reference whose logging and state work runs against real database files,
 * and lets tests wait for that work. Page-load operations go through a lambda that hands them to
 * the database owners and then counts them under a mutex. pageloads waits on that count before it
 * queues its own read, and like stateRows it then blocks for a bounded time on the owner's answer.
 * Text-log lines stay in two channels until runLogs runs them on the calling thread.
 */
#include "testing/pipeline_session.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "state.h"
#include "qeth/network.h"
#include "testing/lua_scripts.h"
#include "database/lost_writes.h"
#include "database/owners.h"

namespace trevalo::test_support {

void writeMarkingScripts() {
  writeFile("scripts/process-page.lua", "return function(t) return t.text .. '[processed]' end\n");
  writeFile("scripts/automate.lua", "return function(t) return t.text .. '[automated]' end\n");
  writeFile("scripts/printer.lua", "return function(t) return t.text .. '[printed]' end\n");
  writeFile("scripts/chat.lua", "return function(t) return t.text end\n");
  writeFile("scripts/intercept.lua",
            "return function(t)\n"
            "  local params = loadstring(parse_table_string(t.raw_input_params))()\n"
            "  local page, uri\n"
            "  if t.request_type == 'POST' then page, uri = submit_page('POST', t.requestpath, params)\n"
            "  elseif #params > 0 then page, uri = submit_page('GET', t.requestpath, params)\n"
            "  else page, uri = submit_page('GET', t.requestpath) end\n"
            "  return page .. '[intercepted]', uri\n"
            "end\n");
}

namespace {

template <class T>
T waitFor(const Waitable<T>& result) {
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("the database owner did not answer");
  }
  return result.get();
}

}  // namespace

namespace {

// Opens the session's files below the base directory it was made with, so a
// logging thread that ends after its test never writes into the next test's
// directory. Nothing is made once the base directory is gone.
DatabaseOwners::Opener openerBelow(std::filesystem::path base) {
  return [base](const std::string& kind, const std::string& fileName) {
    // create_directories also makes missing parents, so without this check a late open would bring
    // a removed base directory back.
    if (!std::filesystem::exists(base)) throw InternalError("the test's directory is gone");
    // The page-load log goes to logs/raw; another kind is itself the directory name, so "state"
    // gives base/state.
    const std::filesystem::path directory = base / (kind == "sqlite3 log" ? "logs/raw" : kind);
    std::filesystem::create_directories(directory);
    return std::make_unique<Database>((directory / fileName).string());
  };
}

}  // namespace

// TREVALO_DIRECTORY is read once here, with the working directory as the fallback, so a later
// change of the variable does not move this session's files.
PipelineSession::PipelineSession(FakeGame& game, std::optional<std::string> cookie)
    : owners_(std::make_shared<DatabaseOwners>(DatabaseOwners::Options{
          openerBelow(std::filesystem::path(getEnvironmentSetting("TREVALO_DIRECTORY").value_or("."))), true})) {
  ref_.logStuff.logChannel = std::make_shared<Channel<LogAction>>();
  ref_.logStuff.mainLogChannel = std::make_shared<Channel<LogAction>>();
  auto& session = ref_.otherStuff.sessionData;
  session.cachedStatus = std::make_shared<Cell<std::shared_ptr<StatusSlot>>>(std::make_shared<StatusSlot>());
  session.lastRequestTime = std::make_shared<Cell<WallTime>>(std::chrono::system_clock::now());
  session.itemDataCache = std::make_shared<Cell<std::shared_ptr<const ItemDataCache>>>();
  session.loadedState = std::make_shared<Cell<std::shared_ptr<const LoadedState>>>();
  session.luaScriptCache = std::make_shared<Cell<std::shared_ptr<LuaScriptCache>>>();
  DbAccessFn logAccess = makeLogDatabaseAccess(owners_);
  // Captures copies of the shared pointers and not this, so a call after the session's destruction
  // still finds a live mutex and counter.
  session.logDatabase = [rows = rows_, logAccess](const DbFileKey& key, DbOperation operation) {
    // Hand over first, count second: once queued reaches n, n operations are already with the
    // owner, so a read queued after that comes behind them. Counting first would let pageloads
    // slip its SELECT in ahead of a row.
    logAccess(key, std::move(operation));
    {
      std::lock_guard<std::mutex> lock(rows->mu);
      ++rows->queued;
    }
    rows->cv.notify_all();
  };
  session.stateDatabase = makeStateDatabaseAccess(owners_);
  session.stateWrites = std::make_shared<StateWriteCommits>();
  session.lostWrites = std::make_shared<LostWrites>();
  ref_.otherStuff.intervalDepth = std::make_shared<std::atomic<int>>(0);
  auto& connection = ref_.otherStuff.connection;
  connection.cookie = requestCookie(std::move(cookie));
  connection.userAgent = "trevalo/3.0-beta (linux)";
  connection.serverUri = *Uri::parseAbsolute(game.baseUrl());
  connection.requestChannel = openServerConnection(game.baseUrl());
}

PipelineSession::~PipelineSession() = default;

// Does not wait: each channel is drained until tryPop finds it empty. Because logChannel goes
// first, a line that it adds to mainLogChannel while running is still picked up in the same call.
void PipelineSession::runLogs() const {
  for (const auto& channel : {ref_.logStuff.logChannel, ref_.logStuff.mainLogChannel}) {
    while (auto op = channel->tryPop()) (*op)();
  }
}

size_t PipelineSession::pageloadsQueued() const {
  std::lock_guard<std::mutex> lock(rows_->mu);
  return rows_->queued;
}

std::vector<DbRow> PipelineSession::pageloads(size_t n, const std::string& fileName) {
  {
    std::unique_lock<std::mutex> lock(rows_->mu);
    // n is a total since the session was made, not since the previous call: after two page loads
    // and then one more, a test asks for 3. The count covers whichever log files the rows went to,
    // while fileName only chooses the file to read.
    if (!rows_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return rows_->queued >= n; })) {
      throw std::runtime_error("the page-load rows did not come");
    }
  }
  // Splits the query into an operation, which is moved to the owner, and a result handle, which
  // stays here to be waited on.
  auto [operation, rows] = dbOperationWithResult(DbTransaction::Shared, [](Database& db) {
    return queryDatabase(db, "SELECT * FROM pageloads ORDER BY idx", {});
  });
  owners_->openLogDatabase(fileName, std::move(operation));
  return waitFor(rows);
}

std::vector<DbRow> PipelineSession::stateRows(const std::string& sql, const std::string& fileName) {
  // sql is captured by copy because the operation runs later on the owner's side, possibly after
  // this call has timed out and the caller's string is gone.
  auto [operation, rows] = dbOperationWithResult(DbTransaction::Shared, [sql](Database& db) { return queryDatabase(db, sql, {}); });
  owners_->openStateDatabase(fileName, std::move(operation));
  return waitFor(rows);
}

}  // namespace trevalo::test_support
