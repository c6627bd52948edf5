// A small game on the fake game server for tests of the request pipeline:
// the API status answer (the turn count grows by one per game page served),
// a logged-out mode that sends every request to "/login.php", the action
// bar store, and game pages in the game's page layout, with replies the
// test sets per path.
//
// Thread-safety: safe for concurrent use; the server's threads read the
// settings under the game's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_game_server.h"

namespace trevalo::test_support {

// A page in the game's layout, with body inside its content table.
std::string gamePage(const std::string& body);

class FakeGame {
 public:
  FakeGame();

  FakeGameServer& server() { return server_; }
  std::string baseUrl() const { return server_.baseUrl(); }

  // The character of the status answer.
  void setCharacter(std::string name, int64_t ascensions, int64_t days, std::string pwd);
  // Logged out: every request is redirected to "/login.php", whose page says so.
  void setLoggedIn(bool loggedIn);
  // The reply for a path (query ignored) instead of the default page.
  void setReply(const std::string& path, FakeReply reply);
  // The action bar's JSON text ("{}" at first). A POST to "/actionbar.php"
  // with action=set stores the posted bar.
  void setActionBar(std::string json);
  std::string actionBar() const;

  // Status requests get reply instead of the status answer (nullopt: the
  // status answer again); a held reply waits for its gate.
  void setStatusReply(std::optional<FakeReply> reply);

  // The status answer's inventory lists this many items (ids from 1, each
  // held 1 to 9 times); one item at first. 1,500 items make a status answer
  // of about 15 KB, as a long-played character's is.
  void setInventoryItems(size_t items);

  // Every reply waits pageDelay before it is written; status replies wait
  // statusExtra more, as a busy game's do. Both 0 at first.
  void setReplyDelays(std::chrono::milliseconds pageDelay, std::chrono::milliseconds statusExtra);

  // Status requests fail (an answer that is not JSON) until the next game
  // page is served.
  void failStatusUntilNextPage();

  // The status answer as it is now.
  std::string statusText() const;
  // Requests for the status and for everything else, so far.
  size_t statusRequests() const;
  std::vector<FakeRequest> pageRequests() const;

 private:
  // The reply with its delays; answerNow: the reply itself.
  FakeReply answer(const FakeRequest& request);
  FakeReply answerNow(const FakeRequest& request);

  mutable std::mutex mu_;
  std::string name_ = "Hero";          // guarded by mu_
  int64_t ascensions_ = 4;             // guarded by mu_
  int64_t days_ = 2;                   // guarded by mu_
  std::string pwd_ = "formtoken";      // guarded by mu_
  int64_t turns_ = 100;                // guarded by mu_
  bool loggedIn_ = true;               // guarded by mu_
  std::map<std::string, FakeReply> replies_;  // guarded by mu_
  std::string actionBar_ = "{}";       // guarded by mu_
  size_t statusRequests_ = 0;          // guarded by mu_
  std::optional<FakeReply> statusReply_;  // guarded by mu_
  bool failStatusUntilPage_ = false;      // guarded by mu_
  std::string inventory_ = "{\"1\":2}";  // guarded by mu_
  std::chrono::milliseconds pageDelay_{0};    // guarded by mu_
  std::chrono::milliseconds statusExtra_{0};  // guarded by mu_
  FakeGameServer server_;  // last: its threads use the fields above
};

}  // namespace trevalo::test_support
