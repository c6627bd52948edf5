/*
 * Both directions first fetch the whole action bar as a JSON object. The load picks one member out
 * of it, hands it to loadStateJSON together with the current turn count, and then writes the state
 * to the database. The store copies the other members, adds a freshly made mirror and posts the
 * complete bar back. Errors pass through to the caller.
 */
#include "proxy/settings_mirror.h"

#include "qeth/api.h"
#include "qeth/http.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "state.h"

namespace trevalo {

namespace {

constexpr const char* kMirrorMember = "trevalo state";

Json fetchActionBar(const RefType& ref) {
  const std::string text = rawGetPage(actionBarFetchPath(), ref);
  std::optional<Json> bar = Json::parse(text);
  // Text that does not parse and valid JSON such as [1,2] end the same way, before a store could
  // post a bar without the game's own members.
  if (!bar || !bar->isObject()) throw InternalError("The action bar from the game server is not a JSON object");
  return std::move(*bar);
}

}  // namespace

std::string actionBarFetchPath() {
  return "/actionbar.php?action=fetch&for=trevalo+" + std::string(versionNumber) + "+by+Pellam&format=json";
}

std::optional<std::string> loadSettingsFromServer(const RefType& ref) {
  const Json bar = fetchActionBar(ref);
  const Json* mirror = bar.find(kMirrorMember);
  if (!mirror) return std::nullopt;
  // The fetch replaced the status slot: this waits for the status after it.
  const ApiInfo info = getApiInfo(ref);
  const std::vector<std::string> loaded = loadStateJSON(ref, *mirror, info.apiTurnsPlayed);
  mirrorStateIntoDatabase(ref);
  return show(loaded);
}

std::string storeSettingsOnServer(const RefType& ref) {
  const Json bar = fetchActionBar(ref);
  // Asked for after the fetch, for the same reason as in the load.
  const ApiInfo info = getApiInfo(ref);
  Json mirror = makeStateJSON(ref, info.apiTurnsPlayed);
  std::vector<std::pair<std::string, Json>> members;
  // Order is kept: members mirror, pages, mirror, x become pages, x, mirror.
  for (const auto& member : bar.object) {
    if (member.first != kMirrorMember) members.push_back(member);
  }
  members.emplace_back(kMirrorMember, std::move(mirror));
  const std::string text = Json::fromObject(std::move(members)).dump();
  rawPostPage("/actionbar.php",
              Params{{"action", "set"},
                     {"for", "trevalo " + std::string(versionNumber) + " by Pellam"},
                     {"format", "json"},
                     {"bar", text}},
              ref);
  return text;
}

}  // namespace trevalo
