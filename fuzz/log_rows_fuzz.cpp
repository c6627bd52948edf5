// The page-load row reader: a row stored the way the logger stores it reads
// back as the row its five texts make, and that row's fields are the ones
// its status texts hold.
//
// The first byte picks the form of the rest. Even: the requested URL, the
// retrieved URL and the two status texts as they are, split at NUL bytes.
// Odd: the rest chooses the members of two status texts (each number in one
// of the forms the game writes, or missing), and the row read must hold
// exactly the values chosen.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "log_parser/log_rows.h"
#include "log_parser/report.h"
#include "logging.h"
#include "page_load_log.h"
#include "qeth/database.h"
#include "qeth/util.h"
#include "qeth/util_types.h"
#include "support/json.h"
#include "database/owners.h"

namespace {

using namespace trevalo;

constexpr const char* kTrailEffect = "91635be2834f8a07c8ff9e3b47d2e43a";

// What reading a row gave: a row, a dropped row, or a failure of the read.
struct Outcome {
  std::optional<LogPageload> row;
  bool failed = false;
};

bool sameRow(const LogPageload& a, const LogPageload& b) {
  return a.logidx == b.logidx && a.uri == b.uri && a.effuri == b.effuri && a.turn_before == b.turn_before &&
         a.turn_after == b.turn_after && a.ascensionday == b.ascensionday && a.zonename == b.zonename &&
         a.zonecontainer == b.zonecontainer && a.stats_before == b.stats_before && a.stats_after == b.stats_after &&
         a.trail_before == b.trail_before && a.trail_after == b.trail_after;
}

bool sameOutcome(const Outcome& a, const Outcome& b) {
  if (a.failed || b.failed) return a.failed == b.failed;
  if (a.row.has_value() != b.row.has_value()) return false;
  return !a.row || sameRow(*a.row, *b.row);
}

Outcome readDirectly(const std::vector<std::string>& texts) {
  Outcome outcome;
  try {
    outcome.row = go_build_thing(texts);
  } catch (const InternalError&) {
    outcome.failed = true;
  }
  return outcome;
}

// One in-memory log kept for the whole run; each input empties it first.
Database& logDatabase() {
  static Database db(":memory:");
  static const bool created = (execDatabase(db, kCreatePageloadsSql, {}), true);
  (void)created;
  return db;
}

// Stores the row with the logger's insert and reads the table back as the
// report does. idx is set to the idx the row got.
Outcome storeAndRead(const std::string& requested, const std::string& retrieved, const std::string& before,
                     const std::string& after, int64_t& idx) {
  Database& db = logDatabase();
  execDatabase(db, "DELETE FROM pageloads;", {});
  execDatabase(db, kInsertPageloadSql,
               {"2011-06-01 17:03:09.25 CEST", before, after, "[]", "[]", "0123456789abcdef", requested,
                std::nullopt, retrieved, "<html></html>"});
  idx = sqlite3_last_insert_rowid(db.handle());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), kPageloadRowsSql, -1, &raw, nullptr) != SQLITE_OK) std::abort();
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  Outcome outcome;
  try {
    std::vector<LogPageload> rows = read_pageload_rows(statement.get());
    fuzz::check(rows.size() <= 1, "one stored row reads as at most one row");
    if (!rows.empty()) outcome.row = std::move(rows[0]);
  } catch (const InternalError&) {
    outcome.failed = true;
  }
  return outcome;
}

// One signed change of "(+5 mus, +0 mys, -2 mox)" is after - before
// exactly: its sign is right and its size, taken modulo 2^64, leads from
// before to after (a size below 2^64 makes the change the only one).
bool isChange(std::string_view text, int64_t before, int64_t after) {
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return false;
  const bool up = text[0] == '+';
  if (up != (after >= before)) return false;
  uint64_t size = 0;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(size, 10u, &size) ||
        __builtin_add_overflow(size, static_cast<uint64_t>(c - '0'), &size)) {
      return false;
    }
  }
  const auto from = static_cast<uint64_t>(before);
  return (up ? from + size : from - size) == static_cast<uint64_t>(after);
}

// The report's stat change for the row alone.
void checkStatChange(const LogPageload& row, const std::string& detail) {
  const std::string text = stat_change_text(std::vector<LogPageload>{row});
  const std::string_view names[] = {" mus, ", " mys, ", " mox)"};
  const int64_t before[] = {row.stats_before.muscle, row.stats_before.mysticality, row.stats_before.moxie};
  const int64_t after[] = {row.stats_after.muscle, row.stats_after.mysticality, row.stats_after.moxie};
  std::string_view rest = text;
  bool ok = !rest.empty() && rest[0] == '(';
  rest.remove_prefix(ok ? 1 : 0);
  for (int i = 0; ok && i < 3; ++i) {
    const size_t end = rest.find(names[i]);
    ok = end != std::string_view::npos && isChange(rest.substr(0, end), before[i], after[i]);
    if (ok) rest.remove_prefix(end + names[i].size());
  }
  fuzz::check(ok && rest.empty(), "the stat change is after minus before", text + "\n" + detail);
  (void)turn_range_span(RangeFormat::TurnLine, std::vector<LogPageload>{row});
}

// The fields of a row that was made agree with its texts.
void checkFields(const LogPageload& row, const std::vector<std::string>& texts) {
  const std::string detail = texts[3] + "\n" + texts[4];
  fuzz::check(row.logidx == read_e(texts[0]), "idx", detail);
  fuzz::check(row.uri == makeUri(texts[1]), "requested URI", texts[1]);
  fuzz::check(row.effuri == makeUri(texts[2]), "retrieved URI", texts[2]);
  const Json before = status_object(texts[3]);
  const Json after = status_object(texts[4]);
  auto turnsBefore = json_number_field("turnsthisrun", before);
  auto turnsAfter = json_number_field("turnsthisrun", after);
  fuzz::check(turnsBefore && row.turn_before - 1 == *turnsBefore, "turn before", detail);
  fuzz::check(turnsAfter && row.turn_after - 1 == *turnsAfter, "turn after", detail);
  fuzz::check(row.stats_before == raw_stats(before), "stats before", detail);
  fuzz::check(row.stats_after == raw_stats(after), "stats after", detail);
  fuzz::check(row.trail_before == has_trail_effect(before), "trail before", detail);
  fuzz::check(row.trail_after == has_trail_effect(after), "trail after", detail);
  checkStatChange(row, detail);
}

// Reads the row both ways and checks that they agree. Returns the outcome.
Outcome checkRow(const std::string& requested, const std::string& retrieved, const std::string& before,
                 const std::string& after) {
  int64_t idx = 0;
  const Outcome stored = storeAndRead(requested, retrieved, before, after, idx);
  const std::vector<std::string> texts = {std::to_string(idx), requested, retrieved, before, after};
  const Outcome direct = readDirectly(texts);
  fuzz::check(sameOutcome(stored, direct), "a stored row reads as its texts make it", before + "\n" + after);
  if (direct.row) checkFields(*direct.row, texts);
  return direct;
}

// ------------------------------------------------------------ chosen values

class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto b = static_cast<uint8_t>(bytes_[0]);
    bytes_.remove_prefix(1);
    return b;
  }
  int64_t integer() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return static_cast<int64_t>(v);
  }
  std::string text() {
    const size_t n = std::min<size_t>(byte() % 24, bytes_.size());
    std::string t(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return t;
  }

 private:
  std::string_view bytes_;
};

// A number member as the game may write it, and the integer the row must
// hold for it (nullopt: the member gives no number).
struct WrittenNumber {
  std::optional<std::string> json;  // nullopt: the member is left out
  std::optional<int64_t> value;
};

WrittenNumber writeNumber(Bytes& in) {
  const uint8_t form = in.byte() % 8;
  int64_t v = in.integer();
  // Reals are exact only below 2^53; keep them well inside.
  const int64_t small = v % (int64_t{1} << 40);
  switch (form) {
    case 0:
      return {std::to_string(v), v};
    case 1:
      return {"\"" + std::to_string(v) + "\"", v};
    case 2:
      return {"null", 0};
    case 3:
      return {std::to_string(small) + ".0", small};
    case 4: {
      // A half goes to the even neighbour.
      const int64_t away = small < 0 ? small - 1 : small + 1;
      return {std::to_string(small) + ".5", small % 2 == 0 ? small : away};
    }
    case 5:
      return {std::to_string(small) + "e0", small};
    case 6:
      return {"true", std::nullopt};
    default:
      return {std::nullopt, std::nullopt};
  }
}

struct ChosenStatus {
  std::string text;
  std::optional<int64_t> turns, day, muscle, mysticality, moxie, freedralph;
  std::optional<std::string> zone, container;
  bool trail = false;
};

void addMember(std::string& members, const std::string& name, const std::optional<std::string>& json) {
  if (!json) return;
  if (!members.empty()) members += ",";
  members += Json::fromString(name).dump() + ":" + *json;
}

std::optional<int64_t> addNumber(std::string& members, const std::string& name, Bytes& in) {
  WrittenNumber n = writeNumber(in);
  addMember(members, name, n.json);
  return n.value;
}

ChosenStatus chooseStatus(Bytes& in) {
  ChosenStatus s;
  std::string members;
  s.turns = addNumber(members, "turnsthisrun", in);
  const std::optional<int64_t> days = addNumber(members, "daysthisrun", in);
  const std::optional<int64_t> rollover = addNumber(members, "rollover", in);
  s.day = days ? days : rollover;
  s.muscle = addNumber(members, "rawmuscle", in);
  s.mysticality = addNumber(members, "rawmysticality", in);
  s.moxie = addNumber(members, "rawmoxie", in);
  const uint8_t shape = in.byte();
  std::string lastadv;
  if (shape & 1) {
    s.zone = in.text();
    addMember(lastadv, "name", Json::fromString(*s.zone).dump());
  }
  if (shape & 2) {
    s.container = in.text();
    addMember(lastadv, "container", Json::fromString(*s.container).dump());
  }
  addMember(members, "lastadv", "{" + lastadv + "}");
  s.trail = (shape & 4) != 0;
  std::string effects;
  if (shape & 64) addMember(effects, in.text(), "[\"Some Effect\",3]");
  if (s.trail) addMember(effects, kTrailEffect, "[\"Trail\",1]");
  // The game writes an empty effects object as an empty list.
  addMember(members, "effects", effects.empty() && (shape & 8) ? "[]" : "{" + effects + "}");
  if (shape & 16) {
    // Only a "freedralph" integer is read; other forms would fail the row.
    const int64_t f = in.byte() % 3;
    s.freedralph = f;
    addMember(members, "freedralph", shape & 32 ? "\"" + std::to_string(f) + "\"" : std::to_string(f));
  }
  s.text = "{\"status\":{" + members + "},\"inventory\":{}}";
  return s;
}

void checkChosen(Bytes& in) {
  const ChosenStatus before = chooseStatus(in);
  const ChosenStatus after = chooseStatus(in);
  const std::string requested = "/adventure.php?snarfblat=" + std::to_string(in.byte());
  const std::string retrieved = "/fight.php?ireallymeanit=" + std::to_string(in.byte());
  const Outcome read = checkRow(requested, retrieved, before.text, after.text);
  const std::string detail = before.text + "\n" + after.text;
  fuzz::check(!read.failed, "a status object with a readable or absent \"freedralph\" is read", detail);
  if (before.freedralph == 1) {
    fuzz::check(!read.row, "a freed-Ralph page load is left out", detail);
    return;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const bool complete = before.turns && after.turns && *before.turns < kMax && *after.turns < kMax && before.day &&
                        before.muscle && before.mysticality && before.moxie && after.muscle && after.mysticality &&
                        after.moxie && after.zone && after.container;
  fuzz::check(read.row.has_value() == complete, "a row is made exactly when every field is there", detail);
  if (!read.row) return;
  const LogPageload& row = *read.row;
  fuzz::check(row.turn_before == *before.turns + 1 && row.turn_after == *after.turns + 1, "turns", detail);
  fuzz::check(row.ascensionday == *before.day, "day", detail);
  fuzz::check(row.zonename == *after.zone && row.zonecontainer == *after.container, "zone", detail);
  fuzz::check(row.stats_before == StatTriple{*before.muscle, *before.mysticality, *before.moxie}, "stats before",
              detail);
  fuzz::check(row.stats_after == StatTriple{*after.muscle, *after.mysticality, *after.moxie}, "stats after", detail);
  fuzz::check(row.trail_before == before.trail && row.trail_after == after.trail, "trail", detail);
}

std::vector<std::string> splitAtNul(std::string_view input, size_t count) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < count) {
    const size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.emplace_back(input);
  parts.resize(count);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A dropped row prints two lines; millions of them would only fill the log.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const bool chosen = (input[0] & 1) != 0;
  input.remove_prefix(1);
  if (chosen) {
    Bytes in(input);
    checkChosen(in);
  } else {
    const std::vector<std::string> parts = splitAtNul(input, 4);
    checkRow(parts[0], parts[1], parts[2], parts[3]);
  }
  return 0;
}
