// The rebuild end to end: real downloads through the upstream-proxy setting,
// answered by the fake server standing in for every data host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "hardcoded_game_stuff/game_data_update.h"
#include "qeth/util.h"
#include "testing/fake_game_server.h"
#include "testing/temp_directory.h"

namespace trevalo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::FakeGameServer;
using test_support::FakeReply;
using test_support::FakeRequest;

const fs::path kTestData = fs::path(__FILE__).parent_path() / "testdata";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Routes every outgoing request of the test to the fake server.
class ProxySetting {
 public:
  explicit ProxySetting(const std::string& hostPort) { ::setenv("TREVALO_USE_PROXY_SERVER", hostPort.c_str(), 1); }
  ~ProxySetting() { ::unsetenv("TREVALO_USE_PROXY_SERVER"); }
};

class GameDataDownloadTest : public ::testing::Test {
 protected:
  GameDataDownloadTest() : proxy_(server_.hostPort()) {
    const auto& h = hosts_;
    for (const auto& name : {"itemdescs.txt", "fullness.txt", "inebriety.txt", "spleenhit.txt", "concoctions.txt",
                             "Moltrak.java", "68727.user.js", "67792.user.js", "faxbot.xml"}) {
      served_[mirror_url(h, name)] = readFile(kTestData / "sources" / name);
    }
    // The primary hosts hold the same files.
    served_[tsv_primary_url(h, "fullness.txt")] = served_[mirror_url(h, "fullness.txt")];
  }

  FakeGameServer server_;
  ProxySetting proxy_;
  test_support::TempDirectory temp_{"gamedata-e2e"};
  test_support::WorkingDirectory inside_{temp_.path()};  // the cache lies below the working directory
  GameDataHosts hosts_ = defaultGameDataHosts();
  std::map<std::string, std::string> served_;
};

TEST_F(GameDataDownloadTest, RebuildThroughTheUpstreamProxy) {
  const std::string silentMirror = mirror_url(hosts_, "fullness.txt");
  const std::string missingMirror = mirror_url(hosts_, "faxbot.xml");
  server_.setScript([&](const FakeRequest& request) {
    if (request.target == silentMirror) {
      FakeReply reply;
      reply.closeInstead = true;  // the mirror hangs up without an answer
      return reply;
    }
    if (request.target == missingMirror) return FakeReply::status(404, "Not Found", "<html>no such file</html>\n");
    auto found = served_.find(request.target);
    if (found == served_.end()) return FakeReply::status(404, "Not Found", "unexpected " + request.target);
    return FakeReply::ok(found->second);
  });

  std::vector<std::string> lines;
  GameDataOptions options;
  options.printLine = [&](const std::string& line) { lines.push_back(line); };
  GameDataUpdater updater(options);
  updater.update_data_files(std::chrono::system_clock::now());

  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Downloading data files...");
  EXPECT_THAT(lines[1], ::testing::StartsWith("load_data_file exception: "));
  EXPECT_EQ(lines.back(), "Data files updated.");
  EXPECT_EQ(lines.size(), 3u);
  // The mirror's error page is taken as the file: it holds no monsters.
  const fs::path cache = temp_.path() / "cache" / "data";
  EXPECT_EQ(readFile(cache / "faxbot-monsterlist"), "[]");
  for (const char* name : {"items", "recipes", "semirares", "choice-spoilers", "pulverize-groups"}) {
    EXPECT_EQ(readFile(cache / name), readFile(kTestData / "expected" / name)) << name;
  }

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 10u);  // nine mirrors and the primary of the silent one
  EXPECT_EQ(requests[1].target, silentMirror);
  EXPECT_EQ(requests[2].target, tsv_primary_url(hosts_, "fullness.txt"));
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), std::string(versionString));
    EXPECT_FALSE(request.header("Cookie"));
  }
}

TEST_F(GameDataDownloadTest, LatestVersionAndSilentHost) {
  auto gate = std::make_shared<test_support::Gate>();
  server_.setScript([&](const FakeRequest& request) {
    if (request.pathAndQuery() == "/trevalo/latest-version") return FakeReply::ok("v3.2\n");
    FakeReply held = FakeReply::ok("too late");
    held.holdUntil = gate;
    return held;
  });
  EXPECT_EQ(GameDataUpdater().get_latest_version(), "v3.2");
  EXPECT_EQ(server_.requests().at(0).target, latest_version_url(hosts_));

  // A host that accepts the request and then stays silent fails the
  // download once the idle limit has passed, instead of holding it.
  EXPECT_THROW(download_game_data_url(makeUri(mirror_url(hosts_, "itemdescs.txt")), 200ms), std::exception);
  gate->open();
}

}  // namespace
}  // namespace trevalo
