/*
 * Turns each row of a prepared pageloads statement into a LogPageload or leaves the row out. The
 * columns are first checked for type and turned into five texts; go_build_thing parses the two
 * status texts and hands them to buildRow, which fills the fields in a fixed order. Failures split
 * in two: a wrong column type or an unusable status text throws out of the whole read, while a
 * field that cannot be made is printed and drops just its row.
 */
#include "log_parser/log_rows.h"

#include <cmath>
#include <exception>
#include <string_view>

#include "support/print_line.h"
#include "support/printed.h"
#include "qeth/database.h"
#include "qeth/util.h"
#include "qeth/util_types.h"

namespace trevalo {

namespace {

constexpr const char* kTrailEffect = "91635be2834f8a07c8ff9e3b47d2e43a";

// The text is fetched before its length, since sqlite3_column_bytes then reports the UTF-8 size of
// that same text. The explicit length keeps what follows an embedded zero byte.
std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  const int bytes = sqlite3_column_bytes(statement, column);
  // The logger stores each byte of a text as its UTF-8 character.
  return fromUtf8(std::string_view(text ? text : "", static_cast<size_t>(bytes)));
}

// The five row texts of the current row, checked for their storage classes.
std::vector<std::string> rowTexts(sqlite3_stmt* statement) {
  static constexpr int kTypes[] = {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT, SQLITE_TEXT, SQLITE_TEXT};
  // Indexed by SQLite's type codes, which run from 1 (integer) to 5 (NULL); the entry at 0 is a
  // filler.
  static constexpr const char* kTypeNames[] = {"", "integer", "real", "text", "blob", "NULL"};
  if (sqlite3_column_count(statement) != 5) {
    throw InternalError("Unexpected pageloads row: " + std::to_string(sqlite3_column_count(statement)) +
                        " columns instead of 5");
  }
  std::vector<std::string> texts;
  texts.reserve(5);
  // All five types are checked before any value is fetched, because SQLite leaves
  // sqlite3_column_type undefined once a value has been converted.
  for (int c = 0; c < 5; ++c) {
    const int type = sqlite3_column_type(statement, c);
    if (type != kTypes[c]) {
      const char* column = sqlite3_column_name(statement, c);
      throw InternalError(std::string("Unexpected pageloads row: column ") + (column ? column : "?") + " holds " +
                          (type >= 1 && type <= 5 ? kTypeNames[type] : "an unknown value") + " instead of " +
                          kTypeNames[kTypes[c]]);
    }
  }
  texts.push_back(std::to_string(sqlite3_column_int64(statement, 0)));
  for (int c = 1; c < 5; ++c) texts.push_back(columnText(statement, c));
  return texts;
}

// which names the object in the failure ("the status before").
int64_t requiredNumber(const std::string& name, const Json& object, const std::string& which) {
  // A null member passes as 0; a string that is not an integer throws inside json_number_field
  // with its own message.
  std::optional<int64_t> value = json_number_field(name, object);
  if (!value) throw InternalError(showText(name) + " of " + which + " gives no number");
  return *value;
}

// The day rule: "daysthisrun", else "rollover", of the status before.
int64_t ascensionDay(const Json& before) {
  // The optional is tested, not the number, so day 0 counts as given. A bad string throws here and
  // "rollover" is not tried.
  if (std::optional<int64_t> days = json_number_field("daysthisrun", before)) return *days;
  if (std::optional<int64_t> rollover = json_number_field("rollover", before)) return *rollover;
  throw InternalError("the status before has neither \"daysthisrun\" nor \"rollover\" as a number");
}

const Json& lastAdventure(const Json& after) {
  const Json* lastadv = after.find("lastadv");
  if (!lastadv || !lastadv->isObject()) throw InternalError("the status after has no object \"lastadv\"");
  return *lastadv;
}

StatTriple rawStats(const Json& status, const std::string& which) {
  StatTriple stats;
  stats.muscle = requiredNumber("rawmuscle", status, which);
  stats.mysticality = requiredNumber("rawmysticality", status, which);
  stats.moxie = requiredNumber("rawmoxie", status, which);
  return stats;
}

// The number of the turn about to be played: "turnsthisrun" plus 1.
int64_t turnNumber(const Json& status, const std::string& which) {
  // A stored 41 gives turn 42. Adding 1 to the largest int64_t would be undefined, hence the
  // checked addition.
  int64_t turn = 0;
  if (__builtin_add_overflow(requiredNumber("turnsthisrun", status, which), 1, &turn)) {
    throw InternalError("\"turnsthisrun\" of " + which + " is the largest integer");
  }
  return turn;
}

// The order of the assignments decides which failure is reported for a row with several bad
// fields: a bad URI comes before a missing stat.
LogPageload buildRow(const std::vector<std::string>& texts, const Json& before, const Json& after) {
  LogPageload row;
  row.logidx = read_e(texts[0]);
  row.uri = makeUri(texts[1]);
  row.effuri = makeUri(texts[2]);
  row.turn_before = turnNumber(before, "the status before");
  row.turn_after = turnNumber(after, "the status after");
  row.ascensionday = ascensionDay(before);
  row.zonename = json_text_field("name", lastAdventure(after));
  row.zonecontainer = json_text_field("container", lastAdventure(after));
  row.stats_before = rawStats(before, "the status before");
  row.stats_after = rawStats(after, "the status after");
  row.trail_before = has_trail_effect(before);
  row.trail_after = has_trail_effect(after);
  return row;
}

}  // namespace

std::vector<LogPageload> read_pageload_rows(sqlite3_stmt* statement) {
  std::vector<LogPageload> rows;
  while (true) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) throw SqliteError(rc, sqlite3_errmsg(sqlite3_db_handle(statement)));
    // An exception from either call leaves the loop, and the rows gathered so far are lost with
    // it.
    if (std::optional<LogPageload> row = go_build_thing(rowTexts(statement))) rows.push_back(std::move(*row));
  }
}

std::optional<LogPageload> go_build_thing(const std::vector<std::string>& rowTexts) {
  if (rowTexts.size() != 5) throw InternalError("A pageloads row needs five texts");
  // Both texts are parsed outside the try blocks, so a bad one throws to the caller even for a row
  // that "freedralph" would skip.
  const Json before = status_object(rowTexts[3]);
  const Json after = status_object(rowTexts[4]);
  // A number too large for an integer is no 1: the row goes on and is
  // dropped below with that failure, as a bad field would be. A string that
  // is not an integer still ends the reading.
  std::exception_ptr freedralphFailure;
  try {
    // An absent member compares unequal to 1, while 1.4 is rounded to 1 and skips the row.
    if (json_number_field("freedralph", before) == 1) return std::nullopt;
  } catch (...) {
    const Json* member = before.find("freedralph");
    if (!member || member->kind != Json::Kind::Number) throw;
    freedralphFailure = std::current_exception();
  }
  try {
    // Rethrown inside this try so that the handler below prints it like a field failure, ahead of
    // anything buildRow could report.
    if (freedralphFailure) std::rethrow_exception(freedralphFailure);
    return buildRow(rowTexts, before, after);
  } catch (...) {
    printLine("Error parsing row: " + showText(rowTexts[0]) + ": " +
                          showException(std::current_exception()));
    printLine("  contents: " + show(rowTexts));
    return std::nullopt;
  }
}

Json status_object(const std::string& statusText) {
  std::optional<Json> parsed = Json::parse(statusText);
  if (!parsed || !parsed->isObject()) throw InternalError("Status text is not a JSON object: " + showText(statusText));
  const Json* status = parsed->find("status");
  if (!status || !status->isObject()) {
    throw InternalError("Status text has no object member \"status\": " + showText(statusText));
  }
  // Returned as a copy, because parsed ends with this call.
  return *status;
}

std::string json_text_field(const std::string& name, const Json& object) {
  const Json* member = object.find(name);
  if (!member || member->kind != Json::Kind::String) throw InternalError("No text member " + showText(name));
  return member->string;
}

std::optional<int64_t> json_number_field(const std::string& name, const Json& object) {
  const Json* member = object.find(name);
  if (!member) return std::nullopt;
  switch (member->kind) {
    case Json::Kind::Null:
      return 0;
    case Json::Kind::Number: {
      // Integers skip the double below, which cannot hold every value above 2^53 exactly.
      if (member->isInteger) return member->integer;
      // The default rounding mode takes halves to the even neighbour.
      const double rounded = std::nearbyint(member->real);
      // Checked before the cast, which is undefined for a value out of range. -2^63 fits and is
      // let through; 2^63 is one past the largest int64_t, hence the >=.
      if (!std::isfinite(rounded) || rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) {
        throw InternalError("Member " + showText(name) + " is a number beyond 64 bits: " + member->numberText);
      }
      return static_cast<int64_t>(rounded);
    }
    case Json::Kind::String: {
      if (std::optional<int64_t> value = tryRead<int64_t>(member->string)) return value;
      throw InternalError("Member " + showText(name) + " is not an integer: " + showText(member->string));
    }
    // Booleans, lists and objects count as absent, which is what lets ascensionDay move on to
    // "rollover".
    default:
      return std::nullopt;
  }
}

bool has_trail_effect(const Json& status) {
  const Json* effects = status.find("effects");
  // An "effects" that is a list, such as [], gives false.
  return effects && effects->isObject() && effects->find(kTrailEffect) != nullptr;
}

StatTriple raw_stats(const Json& status) { return rawStats(status, "the status object"); }

}  // namespace trevalo
