// The page loads of a stored ascension log as the report reads them: one
// LogPageload per pageloads row that can be understood, with the turn, day,
// zone, stats and trail effect taken from the game API status texts stored
// before and after the page load. Page texts are not read here.
//
// Thread-safety: pure functions over the caller's statement; one thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "page_load_log.h"
#include "support/json.h"
#include "support/uri.h"

namespace trevalo {

struct StatTriple {
  int64_t muscle = 0;
  int64_t mysticality = 0;
  int64_t moxie = 0;
  bool operator==(const StatTriple&) const = default;
};

// One page load of a stored log. Complete when handed out.
struct LogPageload {
  int64_t logidx = 0;  // the row's idx
  Uri uri;             // requested
  Uri effuri;          // finally retrieved
  int64_t turn_before = 0;
  int64_t turn_after = 0;
  int64_t ascensionday = 0;
  std::string zonename;
  std::string zonecontainer;
  StatTriple stats_before;
  StatTriple stats_after;
  bool trail_before = false;
  bool trail_after = false;
};

// Steps statement (kPageloadRowsSql of page_load_log.h, prepared and not yet stepped; owned by
// the caller, who finalizes it) to its end and returns the rows
// go_build_thing makes, in the order delivered. Prints two lines per dropped
// row. THROWS SqliteError for a failed step; InternalError for a row whose
// columns are not integer, text, text, text, text; what go_build_thing
// throws. Nothing is returned then.
std::vector<LogPageload> read_pageload_rows(sqlite3_stmt* statement);

// One row from its five texts (idx in decimal, requestedurl, retrievedurl,
// statusbefore, statusafter). nullopt for a row whose status before has
// "freedralph" 1 (silently) and for a row whose fields cannot all be made
// (after printing "Error parsing row: " and "  contents: " lines).
// THROWS InternalError for a status text without an object "status" and for
// a "freedralph" string that is not an integer.
std::optional<LogPageload> go_build_thing(const std::vector<std::string>& rowTexts);

// The object member "status" of a status text.
// THROWS InternalError when the text is not such a JSON object.
Json status_object(const std::string& statusText);

// The text of the string member name. THROWS InternalError when it is
// absent or not a string.
std::string json_text_field(const std::string& name, const Json& object);

// The member as an integer: absent, a boolean, a list or an object give
// nullopt; null gives 0; a number is rounded to the nearest integer (halves
// to even); a string must be one printed integer.
// THROWS InternalError for any other string, and for a number beyond 64 bits.
std::optional<int64_t> json_number_field(const std::string& name, const Json& object);

// Whether the status object's "effects" object names the trail effect.
bool has_trail_effect(const Json& status);

// ("rawmuscle", "rawmysticality", "rawmoxie") of the status object.
// THROWS InternalError for the first of them that gives no integer.
StatTriple raw_stats(const Json& status);

}  // namespace trevalo
