#include "qeth/info.h"

#include <charconv>

#include "qeth/api.h"
#include "qeth/http.h"
#include "qeth/http_lowlevel/game_server_side.h"
#include "qeth/util.h"

namespace trevalo {

namespace {
// The profile link of a whois answer. The unescaped dot before "php" matches
// any character, which the game's markup never makes ambiguous.
constexpr std::string_view kProfileLink = "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">";
}  // namespace

std::optional<int64_t> playerIdFromWhoisAnswer(const std::string& page) {
  auto matches = getAllMatchGroups(kProfileLink, page);
  if (matches.size() != 1 || matches[0].size() != 1) return std::nullopt;
  const std::string& digits = matches[0][0];
  int64_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::optional<int64_t> getPlayerId(const std::string& name, const RefType& ref) {
  std::string pwd = getApiInfo(ref).apiPwd;
  std::string query = encodeFormBody(Params{{"pwd", pwd}, {"graf", "/whois " + name}});
  return playerIdFromWhoisAnswer(rawGetPage("/submitnewchat.php?" + query, ref));
}

}  // namespace trevalo
