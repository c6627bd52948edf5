#include "hardcoded_game_stuff/game_data_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "support/files.h"
#include "qeth/http_lowlevel/game_server_side.h"
#include "qeth/network.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "support/print_line.h"

namespace trevalo {

namespace {

constexpr const char* kLastUpdate = "last_update";
constexpr const char* kLastAttempt = "last_attempt";
constexpr std::chrono::seconds kFreshFor{86400};
constexpr std::chrono::seconds kAttemptsApart{7200};
// Longer than the coarsest clock of a file system the cache may be on.
constexpr int64_t kMarkerSettleSeconds = 2;

// ------------------------------------------------------------ files

// Cache and marker files hold their value with no line break after it: the
// markers are read back exactly, and a trailing line feed would make them
// unreadable.
void replaceFileAtomically(const std::filesystem::path& target, const std::string& content) {
  write_file_atomically(target.string(), target.parent_path().string(), content, FinalLineFeed::Omit);
}

// ------------------------------------------------------------ stamps

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the argument and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads exactly `count` decimal digits at pos.
std::optional<int64_t> digitsAt(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int64_t value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD HH:MM:SS[.fraction] UTC", the fraction up to 12 digits.
std::optional<StampTime> readUtcTime(std::string_view text) {
  using namespace std::chrono;
  // 23 is the length of the shortest valid text, without a fraction: 10 for the date, 1 blank, 8
  // for the time, 4 for " UTC". Checking it first keeps the fixed positions below inside the text.
  if (text.size() < 23 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  auto hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t count = pos - start;
    if (count == 0 || count > 12) return std::nullopt;
    // Keeps nine digits, filled up with zeros: ".5" gives 500000000. Digits ten to twelve are read
    // but dropped, not rounded.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < count ? text[start + i] - '0' : 0);
  }
  // The zone must be the very end of the text, so trailing characters make the whole time
  // unreadable.
  if (text.substr(pos) != " UTC") return std::nullopt;
  year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses days such as 30 February. Second 60 is let through for leap seconds and counts as
  // the first second of the next minute: 23:59:60 becomes 86400 seconds into the day, which is
  // midnight of the next.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Counted in seconds: a nanosecond count of such a time overflows.
  StampTime at;
  at.seconds = duration_cast<seconds>(sys_days(date).time_since_epoch()).count() + *hour * 3600 + *minute * 60 +
               *second;
  at.nanoseconds = nanos;
  return at;
}

}  // namespace

// ------------------------------------------------------------ sources

GameDataHosts defaultGameDataHosts() {
  // The repository base, the second one, ends in a slash and the others do not. The functions
  // below rely on this: they append "src/..." to the repository but "/..." to the rest.
  return GameDataHosts{
      "http://update.trevalo.invalid",
      "http://source.moltrak.invalid/trunk/",
      "http://userscripts.trevalo.invalid",
      "http://faxbot.trevalo.invalid",
  };
}

std::string mirror_url(const GameDataHosts& hosts, std::string_view mirrorName) {
  return hosts.updateServer + "/trevalo/files/data-mirror/" + std::string(mirrorName);
}
std::string tsv_primary_url(const GameDataHosts& hosts, std::string_view fileName) {
  return hosts.repository + "src/data/" + std::string(fileName);
}
std::string main_source_url(const GameDataHosts& hosts) { return hosts.repository + "src/Moltrak.java"; }
std::string user_script_url(const GameDataHosts& hosts, std::string_view scriptName) {
  return hosts.userScripts + "/scripts/source/" + std::string(scriptName);
}
std::string faxbot_url(const GameDataHosts& hosts) { return hosts.faxbot + "/faxbot/faxbot.xml"; }
std::string latest_version_url(const GameDataHosts& hosts) { return hosts.updateServer + "/trevalo/latest-version"; }

std::string download_game_data_url(const Uri& uri, std::chrono::milliseconds idleLimit) {
  auto [tag, request] = makeServerRequest(std::string(versionString), std::nullopt, uri, std::nullopt, true);
  NetTimeouts timeouts;
  timeouts.connect = idleLimit;
  timeouts.io = idleLimit;
  return doHTTPreq(tag, request, timeouts).body;
}

// ------------------------------------------------------- marker files

std::string show_update_stamp(const std::string& tag, WallTime time) { return show(std::make_pair(tag, time)); }

namespace {

// The inside of a parenthesised text, white space around it allowed.
std::optional<std::string_view> insideParentheses(std::string_view text) {
  text = trimmed(text);
  // The length test keeps a lone "(" or ")" from reaching the substr below with a length that
  // wraps around. Only the outer two characters are looked at, not whether they belong to each
  // other.
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
  return text.substr(1, text.size() - 2);
}

// Removes one layer of parentheses and first tries what is left as a whole pair. For (("v1",T))
// that inner attempt succeeds; for ("v1",T) it fails and the text is split at the comma instead. A
// failed inner attempt is therefore normal and not the final answer: in (("v1"),(T)) the outer
// characters of the inside belong to different parentheses.
std::optional<std::pair<std::string, StampTime>> readStampPair(std::string_view text) {
  auto inside = insideParentheses(text);
  if (!inside) return std::nullopt;
  // The pair itself may stand in extra parentheses.
  if (auto nested = readStampPair(*inside)) return nested;
  // "(" tag "," time ")": the time holds no comma, so the last comma ends
  // the tag whatever the tag holds.
  size_t comma = inside->rfind(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto tag = tryRead<std::string>(trimmed(inside->substr(0, comma)));
  std::string_view timeText = inside->substr(comma + 1);
  while (auto inner = insideParentheses(timeText)) timeText = *inner;
  auto time = readUtcTime(trimmed(timeText));
  if (!tag || !time) return std::nullopt;
  return std::make_pair(std::move(*tag), *time);
}

}  // namespace

std::optional<std::pair<std::string, StampTime>> read_update_stamp(std::string_view text) {
  if (!text.empty() && isBlank(text.back())) return std::nullopt;  // nothing may follow the value
  return readStampPair(text);
}

// With both nanosecond parts between 0 and 999999999, one borrow is enough to bring the result
// back into that range, so only the seconds carry the sign. 10 s minus 11.5 s gives -1 s and
// -500000000 ns, which becomes -2 s and 500000000 ns, the form format_age expects.
StampTime operator-(const StampTime& later, const StampTime& earlier) {
  StampTime age;
  age.seconds = later.seconds - earlier.seconds;
  age.nanoseconds = later.nanoseconds - earlier.nanoseconds;
  if (age.nanoseconds < 0) {
    age.nanoseconds += 1000000000;
    age.seconds -= 1;
  }
  return age;
}

std::string format_age(const StampTime& age) {
  // -2 s and 500000000 ns is written as -1.5s.
  const bool negative = age.seconds < 0;
  // Adding 1 before negating avoids overflow for the smallest 64-bit value. It also already gives
  // the whole part when there is a fraction: -2 s and 500000000 ns gives 1 here, and the fraction
  // is turned into 1000000000 - 500000000 below.
  uint64_t whole = negative ? static_cast<uint64_t>(-(age.seconds + 1)) : static_cast<uint64_t>(age.seconds);
  uint64_t fraction = static_cast<uint64_t>(age.nanoseconds);
  if (negative) {
    if (fraction == 0) {
      // Without a fraction the 1 added above has to be given back: -2 s gave 1 and becomes 2.
      ++whole;
    } else {
      fraction = 1000000000 - fraction;
    }
  }
  std::string out = (negative ? "-" : "") + std::to_string(whole);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Leading zeros carry the place value: 50000000 ns becomes "050000000" and is printed as
    // ".05". The trimming loop after it stops in time because a non-zero fraction has a non-zero
    // digit.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

// ---------------------------------------------------------- versions

std::string check_version_string(std::string_view text) {
  // "?" stands for every text that is not a version: too long, not starting with "v", nothing
  // after the "v", or a character outside letters, digits, "." and "-". "v1.2-b" passes unchanged.
  if (text.size() > 100) return "?";
  if (text.size() < 2 || text[0] != 'v') return "?";
  for (char c : text.substr(1)) {
    bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
    if (!allowed) return "?";
  }
  return std::string(text);
}

std::string current_version_text() { return "v" + std::string(versionNumber); }

// ------------------------------------------------------------ updater

GameDataUpdater::GameDataUpdater(GameDataOptions options)
    : options_([&] {
        if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
        if (!options.download) options.download = [](const Uri& uri) { return download_game_data_url(uri); };
        if (!options.printLine) options.printLine = [](const std::string& line) { printLine(line); };
        return std::move(options);
      }()) {}

void GameDataUpdater::print(const std::string& line) const { options_.printLine(line); }

// Starts no thread of its own; it returns when the check and a rebuild it led to are over. A
// caller that must not wait has to call it from another thread.
void GameDataUpdater::load_data_in_background() { update_data_files(options_.clock()); }

void GameDataUpdater::update_data_files(WallTime now) {
  // A check that finds another one running leaves the cache to it: two
  // rebuilds at once could mark "failed" over a completed one.
  if (checking_.exchange(true)) return;
  // Clears the flag on every way out, including an exception thrown by the printing in the handler
  // below; otherwise no later check would ever run. It is set up only after the flag was won, so a
  // call that returned above does not release the running check.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{checking_};

  try {
    checkAndRebuild(now);
  } catch (...) {
    // The marker files themselves failed (unreadable, directory not
    // writable): report it like a failed rebuild instead of leaving the
    // caller with an exception it has no handler for.
    print("Failed to update data files: " + showException(std::current_exception()));
    try {
      replaceFileAtomically(game_data_path(kLastUpdate), "failed");
    } catch (...) {
      // Nothing more to report: the line above already says what failed.
    }
  }
}

bool GameDataUpdater::rebuild_may_be_due() const {
  try {
    return examine(options_.clock()).due;
  } catch (...) {
    // A marker that cannot be read is the full check's to report.
    return true;
  }
}

std::optional<std::string> GameDataUpdater::readMarker(const std::string& name, WallTime now) const {
  // Every page asks whether a rebuild is due: an unchanged marker costs one
  // stat instead of an open, two reads and a close.
  const std::filesystem::path path = game_data_path(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      throw std::system_error(error, std::generic_category(), "cannot look at " + path.string());
    }
    std::lock_guard<std::mutex> lock(markersMu_);
    markers_.erase(name);
    return std::nullopt;
  }
  const std::array<int64_t, 7> version{static_cast<int64_t>(st.st_dev),          static_cast<int64_t>(st.st_ino),
                                       static_cast<int64_t>(st.st_size),         static_cast<int64_t>(st.st_ctim.tv_sec),
                                       static_cast<int64_t>(st.st_ctim.tv_nsec), static_cast<int64_t>(st.st_mtim.tv_sec),
                                       static_cast<int64_t>(st.st_mtim.tv_nsec)};
  {
    std::lock_guard<std::mutex> lock(markersMu_);
    auto found = markers_.find(name);
    if (found != markers_.end() && found->second.trusted && found->second.version == version) {
      return found->second.content;
    }
  }
  // Read after the look: a change in between makes the next look differ
  // from the version kept here, so the marker is read again then.
  std::string content = readWholeFile(path.string());
  // A file written just before it was read may be written again within the
  // same tick of the file system's clock, which would leave its version as
  // it was: such a copy is not used, and the marker is read at every look
  // until a read finds its last write older than that. (A write after this
  // read gives it a later modification time than the one kept; a time set
  // back by hand changes its change time.)
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const bool settled = nowSeconds - static_cast<int64_t>(st.st_mtim.tv_sec) > kMarkerSettleSeconds;
  std::lock_guard<std::mutex> lock(markersMu_);
  markers_[name] = MarkerCopy{version, settled, content};
  return content;
}

GameDataUpdater::Finding GameDataUpdater::examine(WallTime now) const {
  const std::string tag(versionString);

  // A stamp of the past counts with its real age, one of the future as
  // fresh (its age is negative).
  const StampTime current(now);
  Finding finding;
  if (auto content = readMarker(kLastUpdate, now)) {
    if (auto stamp = read_update_stamp(*content)) {
      finding.age = current - stamp->second;
      if (stamp->first == tag && *finding.age < StampTime(kFreshFor)) return finding;
    }
  }
  if (auto content = readMarker(kLastAttempt, now)) {
    if (auto stamp = read_update_stamp(*content)) {
      if (stamp->first == tag && current - stamp->second < StampTime(kAttemptsApart)) return finding;
    }
  }
  finding.due = true;
  return finding;
}

void GameDataUpdater::checkAndRebuild(WallTime now) {
  const std::string tag(versionString);
  const Finding finding = examine(now);
  if (!finding.due) return;
  const std::optional<StampTime>& age = finding.age;

  print(age ? "Updating data files... [" + format_age(*age) + " old]" : "Downloading data files...");
  std::filesystem::create_directories(kGameDataDirectory);
  replaceFileAtomically(game_data_path(kLastAttempt), show_update_stamp(tag, now));
  try {
    download_data_files();
    replaceFileAtomically(game_data_path(kLastUpdate), show_update_stamp(tag, now));
    print("Data files updated.");
  } catch (...) {
    print("Failed to update data files: " + showException(std::current_exception()));
    replaceFileAtomically(game_data_path(kLastUpdate), "failed");
  }
}

std::string GameDataUpdater::load_data_file(const std::string& primary, const std::string& mirror) {
  // The mirror is tried first, although it is the second parameter. Its failure is only printed; a
  // failure of the primary address goes to the caller and ends the rebuild. Parsing happens after
  // the return, so a mirror text that downloads well but cannot be parsed does not lead to the
  // primary address.
  try {
    return options_.download(makeUri(mirror));
  } catch (...) {
    print("load_data_file exception: " + showException(std::current_exception()));
  }
  return options_.download(makeUri(primary));
}

// The row type must be named in the call, since the arguments do not determine it. The file name
// builds both addresses and also goes to the parser with the text.
template <class Row, class Parser>
std::vector<Row> GameDataUpdater::load_tsv_data_file(const std::string& fileName, Parser parser) {
  const auto& hosts = options_.hosts;
  std::string text = load_data_file(tsv_primary_url(hosts, fileName), mirror_url(hosts, fileName));
  return parse_tsv_data<Row>(text, fileName, parser);
}

void GameDataUpdater::writeCacheFile(const std::string& name, const std::string& content) const {
  replaceFileAtomically(game_data_path(name), content);
}

void GameDataUpdater::download_data_files() {
  process_data_files(load_tsv_data_file<ItemDescription>("itemdescs.txt", parse_itemdesc_row));
}

// Each file is written as soon as its own source is parsed. An exception therefore leaves the
// files before it new and the later ones untouched: if "concoctions.txt" cannot be loaded, the
// items are new and the recipes and all after them are old.
void GameDataUpdater::process_data_files(const std::vector<ItemDescription>& descriptions) {
  const auto& hosts = options_.hosts;
  auto fullness = load_tsv_data_file<ConsumableRow>("fullness.txt", parse_consumable_row);
  auto inebriety = load_tsv_data_file<ConsumableRow>("inebriety.txt", parse_consumable_row);
  auto spleen = load_tsv_data_file<ConsumableRow>("spleenhit.txt", parse_consumable_row);
  auto items = build_item_records(descriptions, fullness, inebriety, spleen);
  // A list that fails the check is reported and skipped, and the remaining sources are still
  // processed.
  if (item_records_look_sane(items)) {
    writeCacheFile(kItemsFile, show(items));
  } else {
    for (const auto& line : item_sanity_failure_lines(items)) print(line);
  }

  writeCacheFile(kRecipesFile, show(load_tsv_data_file<RecipeEntry>("concoctions.txt", parse_recipe_row)));

  auto semirares = parse_semirares(load_data_file(main_source_url(hosts), mirror_url(hosts, "Moltrak.java")));
  if (semirares_look_sane(semirares)) {
    writeCacheFile(kSemiraresFile, show(semirares));
  } else {
    print("Error parsing semirares!");
  }

  auto choices = parse_choice_spoilers(
      load_data_file(user_script_url(hosts, "68727.user.js"), mirror_url(hosts, "68727.user.js")));
  writeCacheFile(kChoiceSpoilersFile, show(choices));

  // The parser throws on a missing label line, which keeps the old file here but also skips the
  // fax-bot list below.
  auto groups = parse_pulverize_groups(
      load_data_file(user_script_url(hosts, "67792.user.js"), mirror_url(hosts, "67792.user.js")));
  writeCacheFile(kPulverizeGroupsFile, show(groups));

  auto monsters = parse_faxbot_monsters(load_data_file(faxbot_url(hosts), mirror_url(hosts, "faxbot.xml")));
  writeCacheFile(kFaxbotMonstersFile, show(monsters));
}

namespace {
std::string latestVersionFrom(const std::string& body) {
  std::string compact;
  // Drops white space everywhere, not just at the ends, because the version check allows none:
  // "v1.2\n" and "v1. 2" both become "v1.2".
  for (char c : body) {
    // Blanks, tabs, line breaks, form feeds, vertical tabs and the no-break
    // space (code 160): every space a one-byte character can be.
    if (isBlank(c) || static_cast<unsigned char>(c) == 0xA0) continue;
    compact += c;
  }
  return check_version_string(compact);
}
}  // namespace

std::string GameDataUpdater::get_latest_version() {
  // Only this one address is asked. A failed download reaches the caller as an exception, while an
  // answer that is no version gives "?".
  return latestVersionFrom(options_.download(makeUri(latest_version_url(options_.hosts))));
}

}  // namespace trevalo
