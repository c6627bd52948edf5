/*
 * Turns settings and a browser's request into what is needed to talk to the game server. The
 * server key from the settings, paired with a session id, picks a session in SessionsMap, which
 * builds it on first use. makeRequestRef then joins that session with the cookie, agent text and
 * base URL of one request. Copies of a session share their cells through shared pointers, so
 * requests of one session see each other's updates.
 */
#include "trevalo_server/sessions.h"

#include <chrono>
#include <utility>

#include "state.h"
#include "lua/instance.h"
#include "platform.h"
#include "qeth/network.h"
#include "qeth/util.h"
#include "database/lost_writes.h"
#include "database/owners.h"

namespace trevalo {

ServerSettings serverSettingsFrom(const std::optional<std::string>& server, const std::optional<std::string>& proxy) {
  ServerSettings settings;
  settings.baseUrl = server ? *server : kDefaultServerUrl;
  settings.serverKey = proxy ? "proxy://" + *proxy + "/" : settings.baseUrl;
  return settings;
}

ServerSettings currentServerSettings() {
  return serverSettingsFrom(getEnvironmentSetting("TREVALO_SERVER"), getEnvironmentSetting("TREVALO_USE_PROXY_SERVER"));
}

// ------------------------------------------------------------ sessions map

SessionsMap::SessionsMap(std::shared_ptr<DatabaseOwners> owners, SessionConnector connector)
    : owners_(std::move(owners)), connector_(std::move(connector)) {
  if (!connector_) connector_ = [](const std::string& key) { return openServerConnection(key); };
}

ServerSessionType SessionsMap::findOrCreateSession(const SessionKey& key) {
  // Held through creation, so two requests with the same new key cannot both connect. The mutex is
  // not recursive: a connector must not call back into this map.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto found = sessions_.find(key); found != sessions_.end()) return found->second;

  // Runs before anything is stored, so a throw here leaves no half-built entry and the next call
  // tries again.
  RequestChannel channel = connector_(key.second);
  SessionDataType data;
  data.cachedStatus = std::make_shared<Cell<std::shared_ptr<StatusSlot>>>(std::make_shared<StatusSlot>());
  data.lastRequestTime = std::make_shared<Cell<WallTime>>(std::chrono::system_clock::now());
  // This cell and loadedState start out holding null, while the status and script cells start with
  // an object.
  data.itemDataCache = std::make_shared<Cell<std::shared_ptr<const ItemDataCache>>>();
  data.loadedState = std::make_shared<Cell<std::shared_ptr<const LoadedState>>>();
  data.luaScriptCache = std::make_shared<Cell<std::shared_ptr<LuaScriptCache>>>(std::make_shared<LuaScriptCache>());
  data.logDatabase = makeLogDatabaseAccess(owners_);
  data.stateDatabase = makeStateDatabaseAccess(owners_);
  data.stateWrites = std::make_shared<StateWriteCommits>();
  data.lostWrites = std::make_shared<LostWrites>();
  // Chat and page requests share one channel here; the two fields still let makeRequestRef choose
  // between them.
  ServerSessionType session{channel, channel, std::move(data)};
  sessions_.emplace(key, session);
  return session;
}

size_t SessionsMap::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

// ------------------------------------------------------- request values

std::string upstreamUserAgent(const std::optional<std::string>& browserUserAgent) {
  std::string agent = std::string(versionString) + " (" + std::string(platform_name()) + ")";
  if (browserUserAgent) agent += " " + *browserUserAgent;
  // Tested on the joined text, so "Version/17.0 Safari/605.1.15" gains the suffix, while
  // "Chrome/120.0 Safari/537.36" does not.
  if (agent.find("Safari") != std::string::npos && agent.find("Chrome") == std::string::npos) {
    agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  }
  return agent;
}

Uri repairRequestTarget(const Uri& requestUri) {
  std::string text;
  if (requestUri.hasScheme()) {
    // Absolute form: only where on the game server counts, never which host
    // was named.
    text = requestUri.path.empty() || requestUri.path[0] != '/' ? "/" + requestUri.path : requestUri.path;
    // No "?" is added, because the query carries its own.
    text += requestUri.query;
  } else {
    text = requestUri.toRawString();
  }
  while (text.size() >= 2 && text[0] == '/' && text[1] == '/') text.erase(0, 1);
  // Parsing comes after the slashes are cut, since a leading "//" would make the next part a host:
  // "//a//b?c" becomes "/a//b?c", with the inner pair kept.
  return makeUri(text);
}

bool isChatRequest(const Uri& uri) {
  for (const char* path : {"/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"}) {
    if (uri.path == path) return true;
  }
  return false;
}

RefType makeRequestRef(const ServerSessionType& session, bool chatRequest,
                       std::shared_ptr<std::atomic<int>> intervalDepth, const RequestCookie& cookie,
                       const std::string& userAgent, const std::string& baseUrl, const LogChannel& logQueue,
                       const LogChannel& discardQueue) {
  // Parsed first, so a bad base URL throws before any part of the reference is filled in.
  auto serverUri = Uri::parseAbsolute(baseUrl);
  if (!serverUri) throw InternalError("Invalid game server URL: " + baseUrl);
  RefType ref;
  ref.logStuff.logChannel = chatRequest ? discardQueue : logQueue;
  ref.logStuff.mainLogChannel = logQueue;
  ref.otherStuff.connection.cookie = cookie;
  ref.otherStuff.connection.userAgent = userAgent;
  ref.otherStuff.connection.serverUri = std::move(*serverUri);
  ref.otherStuff.connection.requestChannel = chatRequest ? session.chatConnection : session.pageConnection;
  ref.otherStuff.sessionData = session.serverSessionData;
  ref.otherStuff.intervalDepth = std::move(intervalDepth);
  ref.stateValid = false;
  return ref;
}

}  // namespace trevalo
