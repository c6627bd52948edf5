// Carrying the settings mirror to and from the game server: the
// character's persistent state lives as JSON under the member
// "trevalo state" of the game's per-character action bar.
//
// Thread-safety: may be called from any thread; each call blocks until the
// game server (and, for the load, the state database) has answered.
#pragma once

#include <optional>
#include <string>

#include "qeth/util_types.h"

namespace trevalo {

// "/actionbar.php?action=fetch&for=trevalo+3.0-beta+by+Pellam&format=json"
std::string actionBarFetchPath();

// Fetches the action bar and applies its first "trevalo state" member with
// loadStateJSON, then writes the character, ascension and day sets to the
// state database (also when nothing was taken over). Returns the printed
// list of what was taken over, or nullopt when the bar has no mirror (then
// nothing is touched).
// THROWS the fetch's failures (NotLoggedInException, UrlMismatchException,
// HttpRequestException), InternalError for an action bar that is not a JSON
// object, and the failures of getApiInfo, loadStateJSON and
// mirrorStateIntoDatabase.
std::optional<std::string> loadSettingsFromServer(const RefType& ref);

// Fetches the action bar, replaces every "trevalo state" member by one new
// mirror at the end, and posts the whole bar back through the page
// processing. Returns the JSON text that was posted.
// THROWS as loadSettingsFromServer (nothing posted for a bar that is not an
// object), makeStateJSON's failures, and UrlMismatchException when the
// post did not end on "/actionbar.php".
std::string storeSettingsOnServer(const RefType& ref);

}  // namespace trevalo
