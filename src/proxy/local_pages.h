// The pages the proxy answers itself, each behind the state gate:
//   "/custom-clear-lua-script-cache"  empties the session's script cache
//   "/custom-load-settings"           loads the settings mirror from the game
//   "/custom-logs"                    the stored logs, or the report of one
//   "/custom-settings"                sets or clears one state value
//   "/custom-store-settings"          stores the settings mirror on the game
//   "/trevalo-automation-script"      runs the intercept script on demand
// Every page but "/custom-logs" acts only when the password check passes,
// and answers "Invalid pwd field" otherwise. No page catches failures: they
// end the request with the failure answer.
//
// Thread-safety: runs in the page turn, one request at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "qeth/http_message.h"
#include "qeth/util_types.h"

namespace trevalo {

inline constexpr const char* kInvalidPwdText = "Invalid pwd field";

// Whether the request's first "pwd" equals the character's form token, read
// through the given reference. THROWS what reading the status throws.
using PasswordCheck = std::function<bool(const RefType&)>;

// The page text of the log list (no name) or of the report of one log.
// THROWS what building the page throws.
using LogsPageFn = std::function<std::string(const std::optional<std::string>& which)>;

// Replaces the session's script cache by an empty one; the dropped
// instances are closed (an instance in use when its call ends).
Response clearScriptCachePage(const Uri& uri, const PasswordCheck& check, const RefType& prepared);

// "Settings loaded: " and the applied list, or "Error: No trevalo settings
// stored on server.". THROWS what loadSettingsFromServer throws.
Response loadSettingsPage(const Uri& uri, const PasswordCheck& check, const RefType& prepared);

// The log chosen by the one match of "which=([^.]+)" in the raw query,
// form-decoded ("+" a blank, %XX a byte), else the list. THROWS what
// logsPage throws.
Response logsPage(const Uri& uri, const LogsPageFn& logsPage);

// "action" absent: nothing; "set state": setState, or unsetState for an
// empty "value" (nothing when "stateset", "name" or "value" is missing);
// then "Empty page." through the printer script.
// THROWS InternalError "Custom settings action not recognized: " + action
// for any other action (nothing changed), and the state functions' failures.
Response settingsPage(const Uri& uri, const OptParams& bodyParams, const ParamGroups& allParams, const PasswordCheck& check,
                      const RefType& prepared);

// "Stored " + the length of the posted bar + " bytes.".
// THROWS what storeSettingsOnServer throws.
Response storeSettingsPage(const Uri& uri, const PasswordCheck& check, const RefType& prepared);

// The disabled notice when the character setting "run automation scripts"
// is "no"; otherwise the intercept script's page (a script error: a red box
// under "/error", one line printed), through the printer script.
// THROWS the script runner's failures other than script errors.
Response automationPage(const Uri& uri, const OptParams& bodyParams, const ParamGroups& allParams,
                        const PasswordCheck& check, const RefType& prepared);

}  // namespace trevalo
