#include "testing/fake_game.h"

#include "qeth/util.h"

namespace trevalo::test_support {

namespace {

std::string pathOf(const std::string& pathAndQuery) { return pathAndQuery.substr(0, pathAndQuery.find('?')); }

std::string formValue(const std::string& body, const std::string& name) {
  for (const auto& [key, value] : decodeFormText(body)) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace

std::string gamePage(const std::string& body) {
  return "<html><head><title>Qeth</title></head><body><div style='overflow: auto'><center><table><tr><td>" + body +
         "</td></tr></table></center></div></body></html>";
}

FakeGame::FakeGame() : server_([this](const FakeRequest& request) { return answer(request); }) {}

void FakeGame::setCharacter(std::string name, int64_t ascensions, int64_t days, std::string pwd) {
  std::lock_guard<std::mutex> lock(mu_);
  name_ = std::move(name);
  ascensions_ = ascensions;
  days_ = days;
  pwd_ = std::move(pwd);
}

void FakeGame::setLoggedIn(bool loggedIn) {
  std::lock_guard<std::mutex> lock(mu_);
  loggedIn_ = loggedIn;
}

void FakeGame::setReply(const std::string& path, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path] = std::move(reply);
}

void FakeGame::setStatusReply(std::optional<FakeReply> reply) {
  std::lock_guard<std::mutex> lock(mu_);
  statusReply_ = std::move(reply);
}

void FakeGame::failStatusUntilNextPage() {
  std::lock_guard<std::mutex> lock(mu_);
  failStatusUntilPage_ = true;
}

void FakeGame::setInventoryItems(size_t items) {
  std::string json = "{";
  for (size_t id = 1; id <= items; ++id) {
    if (id > 1) json += ",";
    json += "\"" + std::to_string(id) + "\":" + std::to_string(id % 9 + 1);
  }
  json += "}";
  std::lock_guard<std::mutex> lock(mu_);
  inventory_ = std::move(json);
}

void FakeGame::setReplyDelays(std::chrono::milliseconds pageDelay, std::chrono::milliseconds statusExtra) {
  std::lock_guard<std::mutex> lock(mu_);
  pageDelay_ = pageDelay;
  statusExtra_ = statusExtra;
}

void FakeGame::setActionBar(std::string json) {
  std::lock_guard<std::mutex> lock(mu_);
  actionBar_ = std::move(json);
}

std::string FakeGame::actionBar() const {
  std::lock_guard<std::mutex> lock(mu_);
  return actionBar_;
}

std::string FakeGame::statusText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "{\"status\":{\"name\":\"" + name_ + "\",\"turnsplayed\":" + std::to_string(turns_) +
         ",\"ascensions\":" + std::to_string(ascensions_) + ",\"daysthisrun\":" + std::to_string(days_) +
         ",\"pwd\":\"" + pwd_ + "\"},\"inventory\":" + inventory_ + "}";
}

size_t FakeGame::statusRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return statusRequests_;
}

std::vector<FakeRequest> FakeGame::pageRequests() const {
  std::vector<FakeRequest> pages;
  for (auto& request : server_.requests()) {
    if (pathOf(request.pathAndQuery()) != "/api.php") pages.push_back(std::move(request));
  }
  return pages;
}

FakeReply FakeGame::answer(const FakeRequest& request) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    delay = pageDelay_ + (pathOf(request.pathAndQuery()) == "/api.php" ? statusExtra_ : std::chrono::milliseconds(0));
  }
  FakeReply reply = answerNow(request);
  reply.delay += delay;
  return reply;
}

FakeReply FakeGame::answerNow(const FakeRequest& request) {
  const std::string path = pathOf(request.pathAndQuery());
  std::unique_lock<std::mutex> lock(mu_);
  if (!loggedIn_ && path != "/login.php") {
    return FakeReply::status(302, "Found").with("Location", "/login.php");
  }
  if (path == "/login.php" && !loggedIn_) return FakeReply::ok(gamePage("Please log in"));
  if (path == "/api.php") {
    ++statusRequests_;
    if (statusReply_) return *statusReply_;
    if (failStatusUntilPage_) return FakeReply::ok("<html>The game is busy</html>");
    lock.unlock();
    return FakeReply::ok(statusText());
  }
  if (path == "/actionbar.php") {
    if (request.method == "POST" && formValue(request.body, "action") == "set") {
      actionBar_ = formValue(request.body, "bar");
      return FakeReply::ok("{\"done\":true}");
    }
    return FakeReply::ok(actionBar_);
  }
  ++turns_;
  failStatusUntilPage_ = false;
  if (auto it = replies_.find(path); it != replies_.end()) return it->second;
  return FakeReply::ok(gamePage("page " + request.pathAndQuery()));
}

}  // namespace trevalo::test_support
