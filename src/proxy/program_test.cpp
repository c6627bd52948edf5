// The trevalo program as the player starts it: the built executable run as
// a process in a scratch directory, talking over real sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "hardcoded_game_stuff/game_data_update.h"
#include "qeth/util.h"
#include "testing/fake_game_server.h"
#include "testing/program_process.h"
#include "testing/sockets.h"
#include "testing/temp_directory.h"
#include "testing/trevalo_process.h"

namespace trevalo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kAlive =
    "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nTrevalo is alive.";
const std::string kLoading =
    "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
    "Error: Trevalo is still loading data files. Try again in a minute.";
const std::string kLivenessRequest = "GET /trevalo-test HTTP/1.1\r\nHost: localhost\r\n\r\n";

using Settings = std::map<std::string, std::optional<std::string>>;

// The line of a program that found its port taken by another process: at
// the bind, or, when both sockets allow address reuse, at the listen.
bool portTakenLine(const std::string& line) {
  const std::string taken = "Address already in use";
  return line.rfind("mainError: ", 0) == 0 && line.size() >= taken.size() &&
         line.compare(line.size() - taken.size(), taken.size(), taken) == 0;
}

// The program says that it serves once it listens, but answers 503 until
// its start-up data update has ended: ask until it answers other than 503
// or ends, bounded, and return that answer.
std::string askWhenServing(test_support::ProgramProcess& program, uint16_t port, const std::string& request) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string answer;
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    try {
      answer = test_support::exchange(port, request);
      if (answer != kLoading) return answer;
    } catch (const std::runtime_error&) {
      // not listening yet
    }
    std::this_thread::sleep_for(10ms);
  }
  return answer;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work() / "scripts");
    for (const char* script : {"process-page.lua", "printer.lua", "automate.lua", "intercept.lua", "chat.lua"}) {
      std::ofstream(work() / "scripts" / script) << "return function(t) return t.text end\n";
    }
  }
  fs::path work() const { return dir_.path() / "work"; }

  // The game data counts as just updated, so the start downloads nothing.
  void freshGameData() {
    fs::create_directories(work() / kGameDataDirectory);
    std::ofstream(work() / kGameDataDirectory / "last_update")
        << show_update_stamp(std::string(versionString), std::chrono::system_clock::now());
  }

  // An "xdg-open" that prints its argument, first on the program's PATH.
  std::string stubPath() {
    fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    fs::path stub = bin / "xdg-open";
    std::ofstream(stub) << "#!/bin/sh\necho \"xdg-open called with $1\"\n";
    fs::permissions(stub, fs::perms::owner_all);
    return bin.string() + ":/usr/bin:/bin";
  }

  // Starts the program on a free port and returns the port once ready says
  // it is up. The port may be taken by another process between the choice
  // and the program's bind: the program then ends, and starts again on
  // another port.
  uint16_t startOnFreePort(Settings s, const std::function<bool(test_support::ProgramProcess&, uint16_t)>& ready) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint16_t port = test_support::freeLocalPort();
      s["TREVALO_PORT"] = std::to_string(port);
      program_.emplace(TREVALO_PROGRAM, work(), s);
      if (ready(*program_, port)) return port;
      bool taken = program_->waitForExit() == 1 &&
                   std::any_of(program_->lines().begin(), program_->lines().end(), portTakenLine);
      if (!taken) break;
    }
    ADD_FAILURE() << "the program did not start: " << ::testing::PrintToString(program_->lines());
    return 0;
  }
  uint16_t startServing(Settings s) {
    return startOnFreePort(std::move(s), [](test_support::ProgramProcess& program, uint16_t port) {
      return askWhenServing(program, port, kLivenessRequest) == kAlive;
    });
  }
  static std::function<bool(test_support::ProgramProcess&, uint16_t)> printed(std::string prefix) {
    return [prefix](test_support::ProgramProcess& program, uint16_t) {
      return program.waitForLineStarting(prefix).has_value();
    };
  }

  Settings settings(uint16_t port) const {
    return {{"TREVALO_PORT", std::to_string(port)},
            {"TREVALO_DIRECTORY", (dir_.path() / "base").string()},
            {"TREVALO_SERVER", game_.baseUrl()},
            {"TREVALO_LAUNCH_BROWSER", "0"}};
  }

  test_support::TempDirectory dir_{"trevalo-program"};
  test_support::FakeGameServer game_;
  std::optional<test_support::ProgramProcess> program_;
};

// A take of the output with a short wait gets a line that is already in
// the pipe: tests read the program's output that way.
TEST_F(ProgramTest, AShortWaitForOutputReadsWhatHasArrived) {
  const fs::path program = dir_.path() / "prints-then-waits";
  std::ofstream(program) << "#!/bin/sh\necho printed first\n: > \"$MARK\"\nexec sleep 60\n";
  fs::permissions(program, fs::perms::owner_all);
  const fs::path mark = dir_.path() / "printed";
  test_support::ProgramProcess process(program.string(), dir_.path(), {{"MARK", mark.string()}});
  ASSERT_TRUE(test_support::waitForFiles(dir_.path(), [&] { return fs::exists(mark); }));
  process.waitForLine([](const std::string&) { return false; }, 1ms);
  EXPECT_EQ(process.lines(), (std::vector<std::string>{"printed first"}));
}

TEST_F(ProgramTest, StartsServesTheLivenessPathAndSaysWhereAndWithWhichData) {
  freshGameData();
  const uint16_t port = startServing(settings(1));
  ASSERT_NE(port, 0);
  ASSERT_TRUE(program_->waitForLineStarting("Game data "));
  EXPECT_EQ(program_->lines(),
            (std::vector<std::string>{"Starting...", "Trevalo is serving on http://localhost:" + std::to_string(port) + "/",
                                      "Game data missing (cache/data/items, cache/data/recipes, cache/data/semirares, "
                                      "cache/data/choice-spoilers, cache/data/pulverize-groups, "
                                      "cache/data/faxbot-monsterlist): the scripts' game-data functions fail until an "
                                      "update succeeds; it is tried again with a page request two hours after the "
                                      "last attempt."}));
}

TEST_F(ProgramTest, WarnsWithoutThePageScriptAndStartsAllTheSame) {
  fs::remove_all(work() / "scripts");
  freshGameData();
  ASSERT_NE(startServing(settings(1)), 0);
  ASSERT_TRUE(program_->waitForLineStarting("         Did you unzip the files correctly?"));
  EXPECT_EQ(program_->lines().front(), "WARNING: Trying to start without required files in the \"scripts\" directory.");
}

TEST_F(ProgramTest, UnusablePortsEndTheProgramWithStatusOne) {
  uint16_t takenPort = 0;
  FileDescriptor taken = test_support::occupyLocalPort(takenPort);
  struct Case {
    std::string value;
    std::string mainError;
  } cases[] = {
      {"not a number", "mainError: user error (TREVALO_PORT value missing: it is not an integer)"},
      {"", "mainError: user error (TREVALO_PORT value missing: it is not an integer)"},
      {"70000", "mainError: user error (TREVALO_PORT value 70000 is outside the port range 1..65535)"},
      {"0", "mainError: user error (TREVALO_PORT value 0 is outside the port range 1..65535)"},
      {"-5", "mainError: user error (TREVALO_PORT value -5 is outside the port range 1..65535)"},
      {std::to_string(takenPort), "mainError: bind 127.0.0.1:" + std::to_string(takenPort) + ": Address already in use"},
  };
  freshGameData();
  for (const auto& c : cases) {
    Settings s = settings(1);
    s["TREVALO_PORT"] = c.value;
    test_support::ProgramProcess program(TREVALO_PROGRAM, work(), s);
    EXPECT_EQ(program.waitForExit(), 1) << c.value;
    EXPECT_EQ(program.lines(), (std::vector<std::string>{"Starting...", c.mainError, "Done! (main finished)"}))
        << c.value;
  }
}

TEST_F(ProgramTest, WithoutAPortSettingItListensOn18481) {
  freshGameData();
  Settings s = settings(1);
  s["TREVALO_PORT"] = std::nullopt;
  // The launch says that this program listens: its data thread starts only
  // once the bind has worked. Another program may hold the port (another
  // test run on this machine): the bind then fails, and there is nothing to
  // see here.
  s["TREVALO_LAUNCH_BROWSER"] = std::nullopt;
  s["PATH"] = stubPath();
  test_support::ProgramProcess program(TREVALO_PROGRAM, work(), s);
  auto line = program.waitForLine([](const std::string& l) {
    return l.rfind("xdg-open called with ", 0) == 0 || l.rfind("mainError: ", 0) == 0;
  });
  ASSERT_TRUE(line) << ::testing::PrintToString(program.lines());
  if (portTakenLine(*line)) GTEST_SKIP() << "port 18481 is in use here";
  EXPECT_EQ(*line, "xdg-open called with http://localhost:18481/");
  EXPECT_EQ(test_support::exchange(18481, kLivenessRequest), kAlive);
}

TEST_F(ProgramTest, OpensTheBrowserOnItsAddressWhenTheLaunchIsNotTurnedOff) {
  freshGameData();
  Settings s = settings(1);
  s["TREVALO_LAUNCH_BROWSER"] = std::nullopt;
  s["PATH"] = stubPath();
  uint16_t port = startOnFreePort(s, printed("xdg-open called with "));
  ASSERT_NE(port, 0);
  EXPECT_EQ(program_->lines().back(), "xdg-open called with http://localhost:" + std::to_string(port) + "/");
}

TEST_F(ProgramTest, Answers503UntilTheStartupDataUpdateHasEnded) {
  // Every game-data download goes through the upstream proxy (the fake
  // server), which holds its answers until the test lets them go.
  auto gate = std::make_shared<test_support::Gate>();
  game_.setScript([gate](const test_support::FakeRequest&) {
    test_support::FakeReply reply = test_support::FakeReply::status(404, "Not Found", "missing");
    reply.holdUntil = gate;
    return reply;
  });
  Settings s = settings(1);
  s["TREVALO_USE_PROXY_SERVER"] = game_.hostPort();
  s["TREVALO_LAUNCH_BROWSER"] = std::nullopt;  // the launch tells that the flag is set
  s["PATH"] = stubPath();
  uint16_t port = startOnFreePort(s, printed("Downloading data files..."));
  ASSERT_NE(port, 0);
  ASSERT_TRUE(game_.waitForRequests(1));
  EXPECT_EQ(test_support::exchange(port, kLivenessRequest), kLoading);
  EXPECT_EQ(test_support::exchange(port, "GET /main.php HTTP/1.1\r\n\r\n"), kLoading);
  gate->open();
  ASSERT_TRUE(program_->waitForLineStarting("xdg-open called with ")) << ::testing::PrintToString(program_->lines());
  EXPECT_EQ(test_support::exchange(port, kLivenessRequest), kAlive);
  // The downloads asked the proxy for the data hosts, never the game.
  for (const auto& request : game_.requests()) EXPECT_EQ(request.target.rfind("http://", 0), 0u) << request.target;
}

}  // namespace
}  // namespace trevalo
