// Game sessions and the per-request reference: the sessions map keyed by
// (session id, server key), the game-server settings read for every request,
// the User-Agent sent upstream, the repair of the browser's request target,
// the chat/page classification and the RefType built for each request.
//
// Thread-safety: SessionsMap is safe for concurrent use; its lock is held for
// the whole lookup-or-create and no other lock is taken while it is held.
// The free functions are pure unless stated.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qeth/util_types.h"
#include "support/uri.h"
#include "database/owners.h"

namespace trevalo {

// The game-server base URL when TREVALO_SERVER is unset.
inline constexpr const char* kDefaultServerUrl = "http://www.qeth.invalid/";

// (session id of the Cookie text, server key).
using SessionKey = std::pair<std::optional<std::string>, std::string>;

// Where the requests of a browser request go.
struct ServerSettings {
  std::string baseUrl;    // TREVALO_SERVER, else kDefaultServerUrl
  std::string serverKey;  // "proxy://" + TREVALO_USE_PROXY_SERVER + "/" when set, else baseUrl
};
// The settings from the two values as read (absent: unset; empty counts as
// set).
ServerSettings serverSettingsFrom(const std::optional<std::string>& server, const std::optional<std::string>& proxy);
// serverSettingsFrom with the environment as it is now.
ServerSettings currentServerSettings();

// Opens the request channel of a new session's game-server connection for
// a server key. The default is openServerConnection.
using SessionConnector = std::function<RequestChannel(const std::string& serverKey)>;

// The sessions of the process. Entries are only added, never removed.
class SessionsMap {
 public:
  // owners serve the sessions' database access operations.
  // REQUIRES: owners outlive every session's use of its databases.
  explicit SessionsMap(std::shared_ptr<DatabaseOwners> owners, SessionConnector connector = nullptr);

  // The session of the key, created (game-server connection started, fresh
  // cells, the wall clock as last request time) when missing.
  // THROWS whatever creating it throws; the map is then unchanged.
  ServerSessionType findOrCreateSession(const SessionKey& key);

  size_t size() const;

 private:
  std::shared_ptr<DatabaseOwners> owners_;  // constant after construction
  SessionConnector connector_;              // constant after construction
  mutable std::mutex mu_;
  std::map<SessionKey, ServerSessionType> sessions_;  // guarded by mu_
};

// versionString " (linux)", then a blank and the browser's User-Agent when
// there is one, then " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)"
// when the text holds "Safari" and not "Chrome".
std::string upstreamUserAgent(const std::optional<std::string>& browserUserAgent);

// The target to resolve against the game server: an absolute-form target
// ("http://host/path?q") is cut to its path and query, so the request (and
// with it the game cookie) can never be sent to another host; leading
// slashes beyond the first are dropped. Parsed again as a URI reference.
// THROWS InternalError "Invalid URI: " + text when the result is not one.
Uri repairRequestTarget(const Uri& requestUri);

// True for the paths "/favicon.ico", "/newchatmessages.php" and
// "/submitnewchat.php" exactly (query ignored, letter case counts).
bool isChatRequest(const Uri& uri);

// The reference of one browser request: chat and favicon requests log their
// text lines to the discard queue and use the session's chatConnection, page
// requests use the log queue and the pageConnection; the HTTP log always
// goes to the log queue. processingStuff unset, stateValid false.
// THROWS InternalError when baseUrl is not an absolute URI.
RefType makeRequestRef(const ServerSessionType& session, bool chatRequest,
                       std::shared_ptr<std::atomic<int>> intervalDepth, const RequestCookie& cookie,
                       const std::string& userAgent, const std::string& baseUrl, const LogChannel& logQueue,
                       const LogChannel& discardQueue);

}  // namespace trevalo
