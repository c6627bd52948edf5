// The trevalo program killed with SIGKILL in the middle of a burst of
// pages, again and again on the same files: every page whose answer reached
// the browser has its row in the ascension's log, every state value set by
// such a page is in the state database, and both files stay sound.
//
// Each test runs rounds on one working directory; a round starts the
// program (on the files the last kill left), sends pages from several
// browser connections at once, and kills the program once a random number
// of answers has arrived. Each round prints its figures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qeth/database.h"
#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/pipeline_session.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

using testing::TrevaloProcess;

constexpr const char* kCookie = "PHPSESSID=k111session";
constexpr int kRoundsPerTest = 5;
constexpr int kBrowsers = 4;
constexpr int kPagesPerBrowser = 15;

// The page of number n sets the ascension value "kill <n>" and is answered
// "answered <n>".
void writeKillScripts() {
  testing::writeMarkingScripts();
  testing::writeFile("scripts/process-page.lua",
                     "return function(t)\n"
                     "  local n = string.match(t.query, 'n=(%d+)')\n"
                     "  if n then set_state('ascension', 'kill ' .. n, 'set') end\n"
                     "  return t.text\n"
                     "end\n");
  testing::writeFile("scripts/printer.lua",
                     "return function(t) return 'answered ' .. (string.match(t.query, 'n=(%d+)') or '?') end\n");
}

std::string pageTarget(int n) { return "/kill.php?n=" + std::to_string(n); }

struct RoundFigures {
  size_t answered = 0;
  size_t rowsFound = 0;    // rows of answered pages
  size_t rowsInAll = 0;    // answered or not
  size_t valuesFound = 0;  // values of answered pages
};

class ProgramKillTest : public ::testing::TestWithParam<int> {
 protected:
  ProgramKillTest() {
    writeKillScripts();
    testing::markGameDataFresh(dir_.path());
  }

  std::filesystem::path logFile() const {
    return dir_.path() / "base" / "logs" / "raw" / "Hero-5.ascension-log.sqlite3";
  }
  std::filesystem::path stateFile() const {
    return dir_.path() / "base" / "state" / "character-Hero.state.sqlite3";
  }

  // Starts the program, sends pages first .. from several browsers at once
  // and kills the program once killAfter answers have arrived (or all
  // pages are answered). Returns the numbers of the pages answered.
  std::set<int> burstAndKill(int first, size_t killAfter) {
    auto program = std::make_unique<TrevaloProcess>(
        TrevaloProcess::Options{dir_.path(), dir_.path() / "base", game_.baseUrl(), port_});
    std::mutex mu;
    std::condition_variable cv;
    std::set<int> answered;        // guarded by mu
    bool killed = false;           // guarded by mu
    int browsersDone = 0;          // guarded by mu
    std::vector<std::string> failures;  // guarded by mu; before the kill only
    std::vector<std::thread> browsers;
    for (int b = 0; b < kBrowsers; ++b) {
      browsers.emplace_back([&, b] {
        for (int i = 0; i < kPagesPerBrowser; ++i) {
          const int n = first + b * kPagesPerBrowser + i;
          std::string failure;
          try {
            const auto reply = testing::browserRequest(port_, "GET", pageTarget(n), kCookie);
            if (reply.code() == 200 && reply.body == "answered " + std::to_string(n)) {
              std::lock_guard lock(mu);
              answered.insert(n);
              cv.notify_all();
              continue;
            }
            failure = pageTarget(n) + " answered " + reply.statusLine + ": " + reply.body.substr(0, 300);
          } catch (const std::exception& e) {
            failure = pageTarget(n) + ": " + e.what();
          }
          // A broken answer is what the kill makes; before it, a fault.
          std::lock_guard lock(mu);
          if (!killed) failures.push_back(failure);
          break;
        }
        std::lock_guard lock(mu);
        ++browsersDone;
        cv.notify_all();
      });
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return answered.size() >= killAfter || browsersDone == kBrowsers; });
      killed = true;
    }
    printed_ = program->output();
    program.reset();  // SIGKILL, then reaped
    for (auto& browser : browsers) browser.join();
    for (const auto& failure : failures) ADD_FAILURE() << failure;
    return answered;
  }

  // Checks the files after a kill and counts what is in them.
  RoundFigures checkFiles(const std::set<int>& answered) {
    RoundFigures figures;
    figures.answered = answered.size();
    for (const auto& file : {logFile(), stateFile()}) {
      if (!std::filesystem::exists(file)) {
        EXPECT_TRUE(answered.empty()) << file << " is missing after pages were answered";
        return figures;
      }
      // Opening it for writing rolls back what the kill left unfinished.
      Database db(file.string());
      const auto check = queryDatabase(db, "PRAGMA integrity_check", {});
      EXPECT_EQ(check, (std::vector<DbRow>{{"ok"}})) << file;
    }
    std::set<std::string> rows;
    {
      Database db(logFile().string());
      for (const auto& row : queryDatabase(db, "SELECT requestedurl FROM pageloads", {})) rows.insert(row[0].value_or(""));
    }
    std::set<std::string> values;
    {
      Database db(stateFile().string());
      for (const auto& row : queryDatabase(db, "SELECT name FROM ascension_5 WHERE value = 'set'", {})) {
        values.insert(row[0].value_or(""));
      }
    }
    for (int n : answered) {
      if (rows.count(pageTarget(n))) {
        ++figures.rowsFound;
      } else {
        ADD_FAILURE() << "no log row for the answered page " << pageTarget(n);
      }
      if (values.count("kill " + std::to_string(n))) {
        ++figures.valuesFound;
      } else {
        ADD_FAILURE() << "no state value for the answered page " << pageTarget(n);
      }
    }
    for (const auto& row : rows) figures.rowsInAll += row.rfind("/kill.php?n=", 0) == 0;
    return figures;
  }

  testing::ScratchDirectory dir_;
  testing::FakeGame game_;
  std::string printed_;  // what the program printed up to the last kill
  uint16_t port_ = testing::freeLocalPort();
};

TEST_P(ProgramKillTest, AnsweredPagesKeepTheirRowsAndValues) {
  unsetenv("TREVALO_USE_PROXY_SERVER");
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> killAfter(1, kBrowsers * kPagesPerBrowser);
  size_t answeredBefore = 0;
  for (int round = 0; round < kRoundsPerTest; ++round) {
    const size_t after = killAfter(random);
    const int first = (GetParam() * kRoundsPerTest + round) * 1000;
    const std::set<int> answered = burstAndKill(first, after);
    answeredBefore += answered.size();
    const RoundFigures f = checkFiles(answered);
    std::printf("kill round %d (seed %u): killed after %zu answers; %zu pages answered, %zu of their rows and %zu of "
                "their values found; %zu page rows in the log\n",
                GetParam() * kRoundsPerTest + round + 1, seed, after, f.answered, f.rowsFound, f.valuesFound,
                f.rowsInAll);
    // Every round's rows stay: the log holds the rows of all earlier rounds too.
    EXPECT_GE(f.rowsInAll, answeredBefore);
    if (HasFailure()) {
      ADD_FAILURE() << "the program printed:\n" << printed_;
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, ProgramKillTest, ::testing::Range(0, 4));

}  // namespace
}  // namespace trevalo
