// The game's JSON API at "/api.php": the character's status with its
// inventory, and the description of one item.
//
// The status answer is kept per session (cachedStatus); every reader here
// except getStatus and getItemInfoObj works on that kept text through
// runGetStatus, so it sends no request of its own when an answer is kept.
// API requests go out through the reference's requestFn with the reset flag
// false, so they never drop the kept status.
//
// Thread-safety: reentrant; the session cells provide their own locking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qeth/util_types.h"
#include "support/json.h"

namespace trevalo {

// The API status text, unchanged, when the answer is a JSON object text
// (see parseStrictJson). Not meant to be called directly: the server installs
// it behind getStatusFn.
// THROWS ConnectionException ApiPageException (after printing the answer
// between "  ===" lines) for any other answer; NotLoggedInException and
// UrlMismatchException when the game answered from another page; whatever
// the request throws.
std::string getStatus(const RefType& ref);
// The same for a status request already sent (statusApiPath through the
// reference's requestFn without reset): waits for its reply and checks it.
std::string getStatusFromReply(const Waitable<PageReply>& reply);

// The item description; not stored anywhere.
// THROWS ApiPageException (after printing "API item returned:" and the
// framed answer) when the answer is not strict JSON; as getStatus otherwise.
Json getItemInfoObj(int64_t itemId, const RefType& ref);

// The character summary of the kept status answer, read once per answer
// (makeStatusAnswer). All five fields are read; the first malformed one, in
// field order, raises its error.
// THROWS InternalError "Error parsing API text " + member /
// "Error parsing API number " + member; InternalError when the text has no
// "status" object; whatever runGetStatus throws.
ApiInfo getApiInfo(const RefType& ref);
// The same from a status text, without any request.
ApiInfo parseApiInfo(std::string_view statusText);

// The status handle of slot, as the page operations' getStatusFn gives it
// for the current slot: waiting takes the slot's lock and fills an empty
// slot while holding it, from the status request its page fetch sent
// (taken once: a failed one leaves the slot empty for the next reader to
// ask again) or else with getStatus. Also a page's status after: the slot
// its own fetch put in (PageReply::statusSlot).
StatusAction slotStatus(const RefType& ref, std::shared_ptr<StatusSlot> slot);

// The summary of answer. THROWS the failure that kept it from having one.
const ApiInfo& statusSummary(const StatusAnswer& answer);

// The answer a status slot keeps for text: the text and its summary
// (parseApiInfo), or the failure that parseApiInfo raised. Never throws a
// parse failure; getApiInfo raises it for every reader of the answer.
std::shared_ptr<const StatusAnswer> makeStatusAnswer(std::string text);

// Member "status" of the kept status text. THROWS InternalError when missing.
Json getCharStatusObj(const RefType& ref);
// Member "inventory" of the kept status text, an object.
// THROWS InternalError when missing or not an object.
Json getInventoryObj(const RefType& ref);
// (item id, count) per inventory member, in text order.
// THROWS UserError (read_e) for a name or string count that is not an
// integer; InternalError for a count of another type or one that does not fit.
std::vector<std::pair<int64_t, int64_t>> getInventoryCounts(const RefType& ref);

// ------------------------------------------------------- reading helpers

// The value of a strict JSON text: its very first character is "{" (or "["
// when arrays are allowed), it is one complete JSON value, and only white
// space follows. nullopt otherwise.
std::optional<Json> parseStrictJson(std::string_view text, bool allowArray);

// A JSON number rounded to the nearest integer, a half to the even
// neighbour, computed exactly from its text; nullopt when the result does not
// fit 64 bits or the value is not a number.
std::optional<int64_t> roundJsonNumber(const Json& value);

// Member name of obj as an API text.
// THROWS InternalError "Error parsing API text " + name unless it is a string.
std::string readApiText(const Json& obj, std::string_view name);
// Member name of obj as an API integer: a number rounded half to even, a
// string holding one printed integer, or null (0).
// THROWS InternalError "Error parsing API number " + name otherwise, also
// when the value does not fit 64 bits.
int64_t readApiNumber(const Json& obj, std::string_view name);

}  // namespace trevalo
