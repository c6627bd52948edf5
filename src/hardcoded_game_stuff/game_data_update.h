// Keeps the game-data cache below "cache/data/" up to date: decides when it
// is rebuilt (stale after a day or a program version change, attempts at
// least two hours apart), fetches every source from the update server's
// mirror and falls back to the primary source, rebuilds the six cache files
// in a fixed order and records the outcome in the "last_update" and
// "last_attempt" marker files. Also checks the latest released version.
//
// Each cache and marker file is replaced atomically (temporary file, then
// rename), so a reader never sees a half-written file. A download that makes
// no progress for 30 seconds fails like an unreachable host.
//
// Thread-safety: a GameDataUpdater is safe for concurrent use. At most one
// check runs at a time; a check that finds another one running returns at
// once. The free functions are pure or only download.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hardcoded_game_stuff/game_data_parsers.h"
#include "qeth/util_types.h"
#include "support/uri.h"

namespace trevalo {

// ------------------------------------------------------------ sources

// The hosts the game data comes from. This is the one place that names them.
struct GameDataHosts {
  std::string updateServer;  // no final "/": mirror and latest-version paths follow
  std::string repository;    // ends in "/": "src/data/..." and the main source path follow
  std::string userScripts;   // no final "/"
  std::string faxbot;        // no final "/"
};

// Placeholder hosts, all plain HTTP.
GameDataHosts defaultGameDataHosts();

// The absolute URL texts of one source on the update server's mirror and at
// its primary host.
std::string mirror_url(const GameDataHosts& hosts, std::string_view mirrorName);
std::string tsv_primary_url(const GameDataHosts& hosts, std::string_view fileName);
std::string main_source_url(const GameDataHosts& hosts);
std::string user_script_url(const GameDataHosts& hosts, std::string_view scriptName);
std::string faxbot_url(const GameDataHosts& hosts);
std::string latest_version_url(const GameDataHosts& hosts);

// Longest time a game-data download may go without receiving a byte.
inline constexpr std::chrono::seconds kDownloadIdleLimit{30};

// The body of whatever answer a GET of the absolute uri gets, sent with
// versionString as User-Agent and no cookie, directly or through the
// upstream proxy. THROWS the connection failures of the single request,
// also when the host stays silent (connecting, or between two bytes) for
// idleLimit.
std::string download_game_data_url(const Uri& uri, std::chrono::milliseconds idleLimit = kDownloadIdleLimit);

// ------------------------------------------------------- marker files

// A marker time, or the age between two, as whole seconds and the
// nanoseconds past them (0 to 999999999, also for a negative age: -1.5 s is
// -2 s and 500000000 ns). Every year a stamp can spell (0000 to 9999) fits,
// where one nanosecond count reaches only from 1677 to 2262.
struct StampTime {
  int64_t seconds = 0;  // a time: since 1970-01-01 00:00:00 UTC
  int64_t nanoseconds = 0;

  StampTime() = default;
  // A wall-clock time, exactly.
  StampTime(WallTime time) : StampTime(time.time_since_epoch()) {}  // NOLINT(google-explicit-constructor)
  // An age, exactly.
  template <class Rep, class Period>
  StampTime(std::chrono::duration<Rep, Period> age) {  // NOLINT(google-explicit-constructor)
    const auto whole = std::chrono::floor<std::chrono::seconds>(age);
    seconds = whole.count();
    nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(age - whole).count();
  }

  friend StampTime operator-(const StampTime& later, const StampTime& earlier);
  auto operator<=>(const StampTime&) const = default;
};

// The (version tag, time) pair of a marker file in its printed form.
std::string show_update_stamp(const std::string& tag, WallTime time);
// The pair read back; nullopt for any other text ("failed" included).
std::optional<std::pair<std::string, StampTime>> read_update_stamp(std::string_view text);
// An age in seconds with its fraction, trailing zeros dropped: "90061.25s".
std::string format_age(const StampTime& age);

// ---------------------------------------------------------- versions

// The text when it is at most 100 characters long and matches
// "^v[0-9A-Za-z.-]+$", else "?".
std::string check_version_string(std::string_view text);
// "v" followed by versionNumber.
std::string current_version_text();

// ------------------------------------------------------------ updater

using DownloadFn = std::function<std::string(const Uri&)>;
using PrintLineFn = std::function<void(const std::string&)>;
using WallClock = std::function<WallTime()>;

// The cache lies in kGameDataDirectory below the working directory, where
// the script functions read it.
struct GameDataOptions {
  GameDataHosts hosts = defaultGameDataHosts();
  WallClock clock;        // empty: the system clock
  DownloadFn download;    // empty: download_game_data_url
  PrintLineFn printLine;  // empty: one line on standard output
};

// Made once at server start and shared by the start-up data thread and the
// check at the start of every page request.
class GameDataUpdater {
 public:
  explicit GameDataUpdater(GameDataOptions options = {});
  GameDataUpdater(const GameDataUpdater&) = delete;
  GameDataUpdater& operator=(const GameDataUpdater&) = delete;

  // update_data_files with the clock's current time.
  void load_data_in_background();

  // Rebuilds the cache when it is missing, unreadable, from another program
  // version or 86400 seconds old or more, unless an attempt of this version
  // started less than 7200 seconds before now. Creates the cache directory
  // when missing. Prints "Downloading data files..." or "Updating data
  // files... [<age> old]" before, "Data files updated." after a rebuild.
  // Never throws: every failure is printed as "Failed to update data files: "
  // and the failure, and marks "last_update" with "failed".
  void update_data_files(WallTime now);

  // Whether update_data_files with the clock's current time may rebuild:
  // false only when the markers show the cache fresh or an attempt too
  // recent, as update_data_files would find them. A marker that cannot be
  // read counts as due, so that the full check reports it. Reads the two
  // small marker files at most; writes nothing, prints nothing, never
  // throws. Lets a caller skip handing a check to another thread when the
  // check would do nothing.
  bool rebuild_may_be_due() const;

  // Steps 1 to 10: downloads every source in turn and writes its cache file.
  // A source failing its sanity check keeps its old file and the rebuild
  // goes on. THROWS the first failure that ends the rebuild (a primary
  // download, a parse, a write); files written before it stay.
  void download_data_files();

  // The body of the mirror's answer, or, when the mirror cannot be
  // downloaded (after a "load_data_file exception: " line), of the
  // primary's. THROWS the primary's failure.
  std::string load_data_file(const std::string& primary, const std::string& mirror);

  // The latest released version from the update server, whitespace
  // removed and checked with check_version_string. Downloads every time; a
  // default-made updater serves callers that hold none (script functions).
  // THROWS the download's failure.
  std::string get_latest_version();

 private:
  // What a check at now finds in the marker files. THROWS when a marker
  // exists but cannot be read.
  struct Finding {
    bool due = false;                // a rebuild is to be attempted
    std::optional<StampTime> age;    // of the last successful rebuild
  };
  Finding examine(WallTime now) const;
  void checkAndRebuild(WallTime now);
  void process_data_files(const std::vector<ItemDescription>& descriptions);
  template <class Row, class Parser>
  std::vector<Row> load_tsv_data_file(const std::string& fileName, Parser parser);
  void writeCacheFile(const std::string& name, const std::string& content) const;
  void print(const std::string& line) const;

  // The marker's content, nullopt when it is missing; read again only when
  // its file has changed since the last read (see MarkerCopy), and every
  // time while a read finds its last change less than seconds before now.
  // THROWS as readWholeFile when it exists but cannot be read.
  std::optional<std::string> readMarker(const std::string& name, WallTime now) const;

  // A marker as last read, with what identifies that file's version: a
  // marker is replaced by renaming a new file over it (a new inode), and an
  // edit in place changes its change time.
  struct MarkerCopy {
    std::array<int64_t, 7> version{};  // device, inode, size, change and modification times (s, ns)
    bool trusted = false;  // the file had settled when it was read: its next change shows in its version
    std::string content;
  };

  const GameDataOptions options_;
  std::atomic<bool> checking_{false};  // set while a check runs
  mutable std::mutex markersMu_;
  mutable std::map<std::string, MarkerCopy> markers_;  // guarded by markersMu_
};

}  // namespace trevalo
