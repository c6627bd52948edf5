// Facts about other players that the game offers no API for.
//
// Thread-safety: reentrant; blocks until the game has answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qeth/util_types.h"

namespace trevalo {

// The numeric id of the player called name, asked for with the chat command
// "/whois " + name through "/submitnewchat.php". nullopt when the answer does
// not link exactly one profile (or the id does not fit 64 bits).
// THROWS what getApiInfo throws (the form token is needed) and what
// rawGetPage throws (NotLoggedInException, UrlMismatchException,
// HttpRequestException).
std::optional<int64_t> getPlayerId(const std::string& name, const RefType& ref);

// The player id linked in a whois answer; nullopt unless exactly one
// profile link is there. Never throws.
std::optional<int64_t> playerIdFromWhoisAnswer(const std::string& page);

}  // namespace trevalo
