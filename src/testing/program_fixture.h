// The fixture of tests that run the trevalo program as a process: a scratch
// working directory with the marking scripts and fresh game data, a fake
// game, and the program serving on a free port against it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/pipeline_session.h"
#include "testing/sockets.h"
#include "testing/trevalo_process.h"

namespace trevalo::test_support {

class ProgramFixture : public ::testing::Test {
 protected:
  static constexpr const char* kCookie = "PHPSESSID=e2e0session";
  using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

  // settings: environment variables of the program beside the fixture's.
  explicit ProgramFixture(std::map<std::string, std::string> settings = {}) : settings_(std::move(settings)) {
    writeMarkingScripts();
    markGameDataFresh(dir_.path());
    start();
  }

  // (Re)starts the program.
  void start() {
    process_.reset();
    process_ = std::make_unique<TrevaloProcess>(
        TrevaloProcess::Options{dir_.path(), dir_.path() / "base", game_.baseUrl(), port_, settings_});
  }

  BrowserReply get(const std::string& target, const std::optional<std::string>& cookie = kCookie) {
    return browserRequest(port_, "GET", target, cookie);
  }
  BrowserReply post(const std::string& target, const std::string& body,
                    const std::optional<std::string>& cookie = kCookie) {
    return browserRequest(port_, "POST", target, cookie, body);
  }
  BrowserReply post(const std::string& target, const std::string& body, const HeaderPairs& extraHeaders) {
    return browserRequest(port_, "POST", target, kCookie, body, extraHeaders);
  }

  // The character's state files below the program's base directory.
  std::filesystem::path stateDirectory() const { return dir_.path() / "base" / "state"; }

  // Every line of the four text logs in the working directory.
  std::string textLogs() const {
    std::string all;
    for (const char* log : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
      for (const auto& line : fileLines((dir_.path() / log).string())) all += line + "\n";
    }
    return all;
  }

  static const HeaderPairs& htmlHeaders() {
    static const HeaderPairs headers = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
    return headers;
  }

  const std::map<std::string, std::string> settings_;
  ScratchDirectory dir_;
  FakeGame game_;
  uint16_t port_ = freeLocalPort();
  std::unique_ptr<TrevaloProcess> process_;
};

}  // namespace trevalo::test_support
