/*
 * Turns the loaded character, ascension and day maps into one JSON object of objects of texts, and
 * puts such an object back into the loaded state. makeStateJSON stamps the object with the turn
 * count it is given. loadStateJSON compares that stamp with the current count, then accepts the
 * maps in the order character, ascension, day and stops at the first whose key differs from the
 * session's. Both take the character name, ascension number and day from the session map, so these
 * must be set before either is called. The request and session maps are not part of the object.
 */
#include "state.h"

#include <optional>
#include <utility>
#include <vector>

#include "qeth/util.h"
#include "support/json.h"
#include "support/printed.h"
#include "state_internal.h"

namespace trevalo {

using namespace state_detail;

namespace {

std::string sessionValue(const RefType& ref, const char* name) {
  auto value = getState(ref, "session", name);
  if (!value) throw InternalError(std::string("The session state has no value \"") + name + "\"");
  return *value;
}

int64_t sessionNumber(const std::string& text, const char* name) {
  auto number = tryRead<int64_t>(text);
  if (!number) throw InternalError(std::string("The session value \"") + name + "\" is not an integer: " + showText(text));
  return *number;
}

const Json& mirrorMember(const Json& object, const char* name) {
  const Json* member = object.find(name);
  if (!member) throw InternalError(std::string("Stored settings have no member \"") + name + "\"");
  return *member;
}

// The result refers into stored, which must outlive it. The kind of the member is not tested here;
// loadStateJSON has checked the whole shape with isObjectOfStringObjects before it calls this.
const std::string& mirrorText(const Json& stored, const char* outer, const char* inner) {
  return mirrorMember(mirrorMember(stored, outer), inner).string;
}

StateMap mirrorMap(const Json& stored, const char* outer) {
  auto map = tryRead<StateMap>(mirrorText(stored, outer, "state"));
  if (!map) throw InternalError(std::string("Stored settings hold an unreadable \"") + outer + "\" state");
  return std::move(*map);
}

// An empty object passes, as do empty inner objects: this checks kinds, and missing members are
// found later.
bool isObjectOfStringObjects(const Json& value) {
  if (!value.isObject()) return false;
  for (const auto& [name, inner] : value.object) {
    if (!inner.isObject()) return false;
    for (const auto& [innerName, text] : inner.object) {
      if (text.kind != Json::Kind::String) return false;
    }
  }
  return true;
}

Json jsonObject(std::vector<std::pair<std::string, std::string>> members) {
  std::vector<std::pair<std::string, Json>> object;
  for (auto& [name, text] : members) object.emplace_back(std::move(name), Json::fromString(std::move(text)));
  return Json::fromObject(std::move(object));
}

}  // namespace

// ================================================================ mirror

Json makeStateJSON(const RefType& ref, int64_t turnsPlayed) {
  const std::string character = sessionValue(ref, "character");
  const std::string ascensionText = sessionValue(ref, "ascension number");
  const std::string dayText = sessionValue(ref, "day");
  const auto state = requireLoaded(getStateRef(ref)->get());

  const Json timestamp = jsonObject({{"turnsplayed", showInteger(turnsPlayed)}});
  printLine("new server settings timestamp: (" + showInteger(turnsPlayed) + "," + timestamp.dump() + ")");

  // The numbers are parsed and printed again instead of copied, so a session text that is no
  // integer throws, and the key has the form that loadStateJSON rebuilds for its comparison.
  const int64_t ascension = sessionNumber(ascensionText, "ascension number");
  const int64_t day = sessionNumber(dayText, "day");
  return Json::fromObject({
      {"character", jsonObject({{"name", character}, {"state", show(state->character.get())}})},
      {"ascension", jsonObject({{"ascension", showInteger(ascension)}, {"state", show(state->ascension.get())}})},
      {"day", jsonObject({{"ascension-day", showInteger(ascension) + "-" + showInteger(day)},
                          {"state", show(state->day.get())}})},
      {"timestamp", timestamp},
  });
}

std::vector<std::string> loadStateJSON(const RefType& ref, const Json& stored, int64_t currentTurnsPlayed) {
  const std::string character = sessionValue(ref, "character");
  const std::string ascensionText = sessionValue(ref, "ascension number");
  const std::string dayText = sessionValue(ref, "day");
  StateCell& cell = *getStateRef(ref);
  (void)requireLoaded(cell.get());

  if (!isObjectOfStringObjects(stored)) {
    throw InternalError("Stored settings are not an object of objects of texts");
  }
  const Json* timestamp = stored.find("timestamp");
  if (!timestamp) {
    printLine("no turnsplayed timestamp for server settings");
    return {"Nothing"};
  }
  const Json* storedTurnsText = timestamp->find("turnsplayed");
  const auto storedTurns = storedTurnsText ? tryRead<int64_t>(storedTurnsText->string) : std::nullopt;
  if (!storedTurns) throw InternalError("Stored settings have no usable turnsplayed timestamp");
  // Equal counts are accepted: a stamp of 500 loads at 500 turns and gives "Nothing" at 501.
  if (*storedTurns < currentTurnsPlayed) {
    printLine("server settings are old (" + showInteger(*storedTurns) + "," + showInteger(currentTurnsPlayed) + ")");
    return {"Nothing"};
  }

  printLine("loading character state");
  if (mirrorText(stored, "character", "name") != character) return {"Nothing"};

  std::vector<std::string> result = {"account", "skills"};
  // The maps are read into locals first, so an unreadable one throws before the loaded state has
  // changed.
  std::optional<StateMap> characterMap, ascensionMap, dayMap;
  printLine("loading ascension state");
  characterMap = mirrorMap(stored, "character");
  const auto storedAscension = tryRead<int64_t>(mirrorText(stored, "ascension", "ascension"));
  const int64_t ascension = sessionNumber(ascensionText, "ascension number");
  // A stored ascension that is no integer counts as a different ascension, not as an error: the
  // character map is still loaded and the day is not looked at.
  if (storedAscension && *storedAscension == ascension) {
    printLine("loading day state");
    ascensionMap = mirrorMap(stored, "ascension");
    result.push_back("ascension flags");
    const int64_t day = sessionNumber(dayText, "day");
    // For ascension 12 and day 3 the stored key must be exactly "12-3".
    if (mirrorText(stored, "day", "ascension-day") == showInteger(ascension) + "-" + showInteger(day)) {
      dayMap = mirrorMap(stored, "day");
      result.push_back("day flags");
    }
  }

  // The accepted maps go in with one change, and a map that was not accepted keeps its present
  // values. No database write is queued here; mirrorStateIntoDatabase stores the three maps.
  changeLoadedState(cell, [&](LoadedState& state) {
    if (characterMap) state.character = std::move(*characterMap);
    if (ascensionMap) state.ascension = std::move(*ascensionMap);
    if (dayMap) state.day = std::move(*dayMap);
  });
  return result;
}

}  // namespace trevalo
