// The trevalo program killed with SIGKILL in the middle of a burst of
// pages, again and again on the same files: every state value set by a page
// whose answer reached the browser is in the state database, every page
// answered at least 3 s before the kill has its row in the ascension's log
// (rows are written in the background, within moments of the page), no row
// is there twice, both files stay sound, and once the program has run
// again no journal or temporary file is left behind.
//
// Each test runs rounds on one working directory; a round starts the
// program (on the files the last kill left), sends a first burst of pages
// from several browser connections at once, lets 3 s pass, then sends a
// second burst and kills the program once a random number of its answers
// has arrived. Each round prints its figures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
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

using test_support::TrevaloProcess;

constexpr const char* kCookie = "PHPSESSID=k111session";
constexpr int kRoundsPerTest = 5;
constexpr int kBrowsers = 4;
constexpr int kPagesPerBrowser = 15;

// The page of number n sets the ascension value "kill <n>" and is answered
// "answered <n>".
void writeKillScripts() {
  test_support::writeMarkingScripts();
  test_support::writeFile("scripts/process-page.lua",
                     "return function(t)\n"
                     "  local n = string.match(t.query, 'n=(%d+)')\n"
                     "  if n then set_state('ascension', 'kill ' .. n, 'set') end\n"
                     "  return t.text\n"
                     "end\n");
  test_support::writeFile("scripts/printer.lua",
                     "return function(t) return 'answered ' .. (string.match(t.query, 'n=(%d+)') or '?') end\n");
}

std::string pageTarget(int n) { return "/kill.php?n=" + std::to_string(n); }

// How long after its answer a page's row is sure to be in the log.
constexpr std::chrono::seconds kRowDelay{3};

struct RoundFigures {
  size_t answered = 0;
  size_t settled = 0;      // answered at least kRowDelay before the kill
  size_t rowsFound = 0;    // rows of settled pages
  size_t rowsInAll = 0;    // answered or not
  size_t valuesFound = 0;  // values of answered pages
};

// The pages of one round: those answered long enough before the kill for
// their rows to be written, and all answered ones.
struct RoundPages {
  std::set<int> settled;
  std::set<int> answered;
};

class ProgramKillTest : public ::testing::TestWithParam<int> {
 protected:
  ProgramKillTest() {
    writeKillScripts();
    test_support::markGameDataFresh(dir_.path());
  }

  std::filesystem::path logFile() const {
    return dir_.path() / "base" / "logs" / "raw" / "Hero-5.ascension-log.sqlite3";
  }
  std::filesystem::path stateFile() const {
    return dir_.path() / "base" / "state" / "character-Hero.state.sqlite3";
  }

  // Sends pages first .. from several browsers at once and returns once
  // killAfter answers have arrived (or all pages are answered), with the
  // numbers of the pages answered by then; with kill set, it kills the
  // program at that moment, and broken answers after it are expected.
  std::set<int> burst(std::unique_ptr<TrevaloProcess>& program, int first, size_t killAfter, bool kill) {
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
            const auto reply = test_support::browserRequest(port_, "GET", pageTarget(n), kCookie);
            if (reply.code() == 200 && reply.body == "answered " + std::to_string(n)) {
              std::lock_guard lock(mu);
              answered.insert(n);
              cv.notify_all();
              if (!kill && answered.size() >= killAfter) break;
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
    std::set<int> seen;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return answered.size() >= killAfter || browsersDone == kBrowsers; });
      if (kill) killed = true;
      seen = answered;
    }
    if (kill) {
      printed_ = program->output();
      program.reset();  // SIGKILL, then reaped
    }
    for (auto& browser : browsers) browser.join();
    for (const auto& failure : failures) ADD_FAILURE() << failure;
    if (!kill) return answered;
    // Answers that arrived while the kill was under way count too.
    std::lock_guard lock(mu);
    return answered;
  }

  // Starts the program, sends a first burst of settleCount answered pages,
  // lets kRowDelay pass, then a second burst killed after killAfter answers.
  RoundPages round(int first, size_t settleCount, size_t killAfter) {
    auto program = std::make_unique<TrevaloProcess>(
        TrevaloProcess::Options{dir_.path(), dir_.path() / "base", game_.baseUrl(), port_});
    RoundPages pages;
    pages.settled = burst(program, first, settleCount, false);
    std::this_thread::sleep_for(kRowDelay);  // the promised time, not a wait for an event
    pages.answered = burst(program, first + kBrowsers * kPagesPerBrowser, killAfter, true);
    pages.answered.insert(pages.settled.begin(), pages.settled.end());
    return pages;
  }

  // Checks the files after a kill and counts what is in them.
  RoundFigures checkFiles(const RoundPages& pages) {
    RoundFigures figures;
    figures.answered = pages.answered.size();
    figures.settled = pages.settled.size();
    for (const auto& file : {logFile(), stateFile()}) {
      if (!std::filesystem::exists(file)) {
        EXPECT_TRUE(pages.answered.empty()) << file << " is missing after pages were answered";
        return figures;
      }
      // Opening it for writing rolls back what the kill left unfinished.
      Database db(file.string());
      const auto check = queryDatabase(db, "PRAGMA integrity_check", {});
      EXPECT_EQ(check, (std::vector<DbRow>{{"ok"}})) << file;
    }
    std::multiset<std::string> rows;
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
    for (int n : pages.settled) {
      if (rows.count(pageTarget(n))) {
        ++figures.rowsFound;
      } else {
        ADD_FAILURE() << "no log row for the page " << pageTarget(n) << ", answered 3 s before the kill";
      }
    }
    for (int n : pages.answered) {
      if (values.count("kill " + std::to_string(n))) {
        ++figures.valuesFound;
      } else {
        ADD_FAILURE() << "no state value for the answered page " << pageTarget(n);
      }
    }
    for (const auto& row : rows) {
      if (row.rfind("/kill.php?n=", 0) != 0) continue;
      ++figures.rowsInAll;
      EXPECT_EQ(rows.count(row), 1u) << "the row of " << row << " is in the log more than once";
    }
    return figures;
  }

  // The files below the base directory that a sound run leaves nowhere:
  // rollback journals and the atomic writes' temporary files.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "base")) {
      const std::string name = entry.path().filename().string();
      const bool journal = name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0;
      if (journal || name.rfind("temp-file", 0) == 0) found.push_back(entry.path().string());
    }
    return found;
  }

  test_support::ScratchDirectory dir_;
  test_support::FakeGame game_;
  std::string printed_;  // what the program printed up to the last kill
  uint16_t port_ = test_support::freeLocalPort();
};

TEST_P(ProgramKillTest, AnsweredPagesKeepTheirRowsAndValues) {
  unsetenv("TREVALO_USE_PROXY_SERVER");
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> pagesOf(1, kBrowsers * kPagesPerBrowser);
  size_t settledBefore = 0;
  for (int round = 0; round < kRoundsPerTest; ++round) {
    const size_t settle = pagesOf(random);
    const size_t killAfter = pagesOf(random);
    const int first = (GetParam() * kRoundsPerTest + round) * 1000;
    const RoundPages pages = this->round(first, settle, killAfter);
    settledBefore += pages.settled.size();
    const RoundFigures f = checkFiles(pages);
    std::printf("kill round %d (seed %u): %zu pages answered 3 s before the kill, %zu of their rows found; killed "
                "after %zu more answers; %zu pages answered in all, %zu of their values found; %zu page rows in the "
                "log\n",
                GetParam() * kRoundsPerTest + round + 1, seed, f.settled, f.rowsFound, killAfter, f.answered,
                f.valuesFound, f.rowsInAll);
    // Every round's rows stay: the log holds the rows of all earlier rounds too.
    EXPECT_GE(f.rowsInAll, settledBefore);
    if (HasFailure()) {
      ADD_FAILURE() << "the program printed:\n" << printed_;
      return;
    }
  }
  // The program runs again on what the last kill left and writes to both
  // files: nothing the kills left behind stays.
  {
    auto program = std::make_unique<TrevaloProcess>(
        TrevaloProcess::Options{dir_.path(), dir_.path() / "base", game_.baseUrl(), port_});
    const std::set<int> last = burst(program, (GetParam() + 1) * 100000, 1, false);
    ASSERT_FALSE(last.empty());
    const std::string target = pageTarget(*last.rbegin());
    // Its row shows that both files are open again and written.
    const bool written = test_support::waitForFiles(logFile().parent_path(), [&] {
      Database db(logFile().string());
      return !queryDatabase(db, "SELECT 1 FROM pageloads WHERE requestedurl = ?", {target}).empty();
    });
    EXPECT_TRUE(written) << "no row for " << target;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, ProgramKillTest, ::testing::Range(0, 4));

}  // namespace
}  // namespace trevalo
