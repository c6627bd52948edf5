// The five script entry points of the request pipeline and the runner under
// them: turns a script file into a script instance with the host functions
// of its run level, keeps instances in the session's script cache, calls the
// function the script file returned with one table of request fields, and
// turns what comes back into a page text (intercept: a page text and a URI)
// or a script error with a traceback.
//
// Script problems are returned, never raised. Raised: a script file that
// cannot be read, an unknown run level, and an intercept URI that is not one.
//
// Thread-safety: every entry point may be called from any thread. A cached
// instance's lock is held for its whole call (host functions that wait for a
// page load wait with it held); fresh instances are private to one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lua/instance.h"
#include "qeth/util_types.h"
#include "support/uri.h"

namespace trevalo {

// A script failure: message and interpreter traceback (possibly empty).
struct ScriptError {
  std::string message;
  std::string traceback;
  bool operator==(const ScriptError&) const = default;
};

// The script function's return values: the text of a string or number,
// nullopt for any other value.
using ScriptValues = std::vector<std::optional<std::string>>;
using RunResult = std::variant<ScriptError, ScriptValues>;
using PageScriptResult = std::variant<ScriptError, std::string>;

struct InterceptPage {
  std::string text;
  Uri uri;
  bool operator==(const InterceptPage&) const = default;
};
using InterceptScriptResult = std::variant<ScriptError, InterceptPage>;

using ParamsPrinter = std::function<std::string(const ParamGroups&)>;

// The script files, relative to the working directory.
inline constexpr const char* kProcessPageScript = "scripts/process-page.lua";
inline constexpr const char* kPrinterScript = "scripts/printer.lua";
inline constexpr const char* kChatScript = "scripts/chat.lua";
inline constexpr const char* kAutomateScript = "scripts/automate.lua";
inline constexpr const char* kInterceptScript = "scripts/intercept.lua";

// ------------------------------------------------------------ entry points
// Each returns the page text when the script function returned exactly one
// string or number, else a ScriptError ("Lua <name> call error, return
// values = [...]" or the runner's failure).
// THROWS what setup raises (unreadable script file).
//
// The overloads taking the text as an rvalue hand it on without a copy:
// when the script returns the text it was given unchanged, the result
// takes text over (moved from); in every other case (a changed text, a
// script error, a failure raised) text is left as it was given, so the
// caller may still use it, for an error box say.

PageScriptResult run_process_page_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                         const std::string& text, const ParamGroups& params);
PageScriptResult run_process_page_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                         std::string&& text, const ParamGroups& params);
PageScriptResult run_printer_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                    const std::string& text, const ParamGroups& params);
PageScriptResult run_printer_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                    std::string&& text, const ParamGroups& params);
// Always a fresh instance, closed after the call.
PageScriptResult run_chat_script(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                 const std::string& text, const ParamGroups& params);
PageScriptResult run_automate_script(const ParamsPrinter& printParams, const RefType& ref, const Uri& requested,
                                     const Uri& retrieved, const std::string& text, const ParamGroups& params);
PageScriptResult run_automate_script(const ParamsPrinter& printParams, const RefType& ref, const Uri& requested,
                                     const Uri& retrieved, std::string&& text, const ParamGroups& params);
// The page text and makeUri of the second value, when the function returned
// exactly two strings or numbers. THROWS InternalError when the second is
// not a URI reference.
InterceptScriptResult run_intercept_script(const ParamsPrinter& printParams, const RefType& ref,
                                           const Uri& requestUri, const ParamGroups& params,
                                           const std::string& requestType);

// ------------------------------------------------------------------ runner

// Runs the script file at the level over the fields and page text: a fresh
// instance (closed after the call) at level "whenever" or while the state
// cannot be read, else the session's cached instance for (file, level).
// THROWS std::system_error when the file cannot be read; InternalError
// "Invalid Lua run level: " + level.
RunResult run_script_file(const std::string& level, const std::string& file, const RefType& ref, Params fields,
                          const std::string& text);

// ------------------------------------------------------------ limits
// Every interpreter state is held to a number of bytes (a script asking
// for more gets the script error "not enough memory"), and every script
// call to an own time: the time it spends running Lua code itself, host
// functions (page loads above all) not counted. A call that runs longer
// fails with "script ran for more than 30 s of its own time".

// Settings: a positive whole number of MiB and of milliseconds; anything
// else (unset included) leaves the default (512 MiB, 30 s).
inline constexpr const char* kScriptMemorySetting = "TREVALO_SCRIPT_MEMORY_LIMIT_MB";
inline constexpr const char* kScriptTimeSetting = "TREVALO_SCRIPT_TIME_LIMIT_MS";

// The limits the two settings' texts give.
ScriptLimits scriptLimitsFrom(const std::optional<std::string>& memoryMiB, const std::optional<std::string>& timeMs);
// The limits the environment's settings give; read for every instance set up.
ScriptLimits scriptLimitsFromEnvironment();

// A new instance for (file, level) bound to ref, or the load or chunk
// failure (the half-built state is closed). Running out of memory while the
// interpreter is set up is such a failure too, and so is a chunk that runs
// longer than its own time. limits: a seam for tests.
// THROWS as run_script_file.
std::variant<ScriptError, std::unique_ptr<ScriptInstance>> setupLuaInstance(
    const RefType& ref, const std::string& file, const std::string& level,
    const ScriptLimits& limits = scriptLimitsFromEnvironment());

// One call of the instance's stored script function with a table of the
// fields plus "text". Log lines go through ref (the calling request). The
// fields are let go once the script's table holds them; a call whose fields
// and text reach a megabyte is followed by a full collection, so a big
// form's garbage does not stay in the instance after it.
// Running out of memory while the call is prepared is a script error; the
// call's own time is bounded by the instance's limit.
RunResult run_lua_code(const RefType& ref, const std::string& file, Params fields, const std::string& text,
                       ScriptInstance& instance);

}  // namespace trevalo
