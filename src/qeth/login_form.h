// What makes a request a login, and which of a request's form fields are
// secrets. One place decides both, so that the login's refusal, the
// dispatch to it and the hiding of secrets in logs and page-load rows can
// never disagree.
//
// The login page is named as a game server would read the path: percent-
// decoded, "." and ".." resolved, ";..." parameters of a segment dropped,
// empty segments skipped, letter case ignored; anything after
// "/login.php/" (path information) still runs the login page.
//
// A password field is what a form reader would take for the password:
// "password" in any letter case, after any leading blanks, alone or as an
// array ("password[]", "password[0]"). On a login request the hash login's
// "response" is a secret as well: with the challenge beside it, it allows
// an offline guess of a weak password.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "qeth/util_types.h"
#include "support/uri.h"

namespace trevalo {

// The text put in place of a secret in logs and page-load rows.
inline constexpr const char* kHiddenValue = "<hidden>";

// Whether the URI's path names the game's login page "/login.php".
bool isLoginPage(const Uri& uri);

// Whether a decoded form field name is a password field.
bool isPasswordField(std::string_view name);
// isPasswordField, or, when loginRequest, the "response" field of the hash
// login (same spelling rules).
bool isSecretField(std::string_view name, bool loginRequest);
// Whether the text ends in a name that isSecretField(name, true) takes for
// a secret ("xpassword", "a b password[]"): for free text, where the start
// of a name cannot be told.
bool endsInSecretField(std::string_view text);

enum class LoginKind {
  // Not the login page, or the login page without a body and without a
  // password in its query: an ordinary page.
  NotALogin,
  // The game's hash form: the body has a field named exactly "password" and
  // no password field of the body or the query holds a value.
  HashLogin,
  // Any other request of the login page: it would send a password in clear
  // text, or is no form the game's login sends.
  ClearTextLogin,
};
// What the request is, by its URI (path and query) and its body's form
// fields (absent without a body).
LoginKind loginKind(const Uri& uri, const OptParams& body);

// The params with the value of every secret field replaced by kHiddenValue.
Params hideSecretFields(Params params, bool loginRequest);
// The URI with the value of every secret field of its query replaced by
// kHiddenValue ("response" counts when the URI names the login page); the
// names and every other character as written.
Uri hideQuerySecrets(const Uri& uri);

}  // namespace trevalo
