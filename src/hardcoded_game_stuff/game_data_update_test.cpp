/*
 * Drives GameDataUpdater through its public calls with a fixed clock, faked downloads and captured
 * output lines, and compares the cache and marker files it leaves with fixture files. The fixture
 * class places a test inside its own temporary working directory and hands the updater options
 * that point back to the test's sources and line list. A typical test prepares markers or breaks a
 * source, runs a check at a chosen time, then looks at the printed lines, the URLs fetched and the
 * files. The last tests call the stamp and age functions directly, without an updater.
 */
#include "hardcoded_game_stuff/game_data_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/printed.h"
#include "qeth/util.h"
#include "qeth/util_types.h"
#include "testing/temp_directory.h"

namespace trevalo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fixtures are read after a test has moved into its temporary working directory, so this
// lookup needs __FILE__ to be an absolute path.
const fs::path kTestData = fs::path(__FILE__).parent_path() / "testdata";
const std::string kTag(versionString);

// A file that cannot be opened reads as the empty string and raises no error, so tests that care
// whether a file exists ask fs::exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The time every check in these tests runs at.
const WallTime kNow = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 21).time_since_epoch()) + 17h;

// Listed in the order the rebuild writes them. The tests for partial rebuilds index into this
// order, so a change in the rebuild's steps must be repeated here.
const std::vector<std::string> kCacheFiles = {"items",           "recipes",          "semirares",
                                              "choice-spoilers", "pulverize-groups", "faxbot-monsterlist"};

// Serves every source from the fixture files, by URL; a URL mapped to
// nullopt fails like an unreachable host.
class FakeSources {
 public:
  // Reads the fixture files at construction, so later changes to a served body happen in memory
  // and never touch the test data.
  explicit FakeSources(const GameDataHosts& hosts) { reset(hosts); }
  // Every source served again from its fixture file.
  void reset(const GameDataHosts& hosts) {
    std::lock_guard<std::mutex> lock(mu_);
    bodies_.clear();
    // Mirror and primary get the same body, so a fallback still has to produce the expected cache
    // files and a test tells the two hosts apart by the fetched URLs.
    for (const auto& name : {"itemdescs.txt", "fullness.txt", "inebriety.txt", "spleenhit.txt", "concoctions.txt"}) {
      bodies_[mirror_url(hosts, name)] = fixture(name);
      bodies_[tsv_primary_url(hosts, name)] = fixture(name);
    }
    bodies_[mirror_url(hosts, "Moltrak.java")] = bodies_[main_source_url(hosts)] = fixture("Moltrak.java");
    for (const auto& name : {"68727.user.js", "67792.user.js"}) {
      bodies_[mirror_url(hosts, name)] = bodies_[user_script_url(hosts, name)] = fixture(name);
    }
    bodies_[mirror_url(hosts, "faxbot.xml")] = bodies_[faxbot_url(hosts)] = fixture("faxbot.xml");
  }
  static std::string fixture(const std::string& name) { return readFile(kTestData / "sources" / name); }

  // Replaces the answer of a single URL. Breaking a source completely takes two calls, one for its
  // mirror and one for its primary, since the updater falls back from the first to the second.
  void set(const std::string& url, std::optional<std::string> body) {
    std::lock_guard<std::mutex> lock(mu_);
    bodies_[url] = std::move(body);
  }
  std::vector<std::string> fetched() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fetched_;
  }
  std::string download(const Uri& uri) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string url = uri.toString();
    // Recorded before the lookup, so a failed attempt also shows up in fetched() and the fallback
    // order can be checked.
    fetched_.push_back(url);
    auto found = bodies_.find(url);
    // A URL never registered fails the same way as one set to nullopt, so a wrongly built URL
    // surfaces as an unreachable host.
    if (found == bodies_.end() || !found->second) throw UserError("unreachable " + url);
    return *found->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::optional<std::string>> bodies_;  // guarded by mu_
  std::vector<std::string> fetched_;                          // guarded by mu_
};

class GameDataUpdateTest : public ::testing::Test {
 protected:
  // Creates the cache directory up front so that tests can put markers in place before a check.
  // Tests about a missing directory remove it again.
  GameDataUpdateTest() : cacheDir_(temp_.path() / "cache" / "data"), sources_(hosts_) {
    fs::create_directories(cacheDir_);
  }

  // The callbacks capture this, so an updater made from these options must not outlive the test
  // object. Tests replace single callbacks in the returned copy before they make their updater.
  GameDataOptions options() {
    GameDataOptions o;
    o.hosts = hosts_;
    o.clock = [] { return kNow; };
    o.download = [this](const Uri& uri) { return sources_.download(uri); };
    o.printLine = [this](const std::string& line) {
      // A check may print from a second thread while the test reads the lines, as the concurrency
      // test does.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
    return o;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string cacheFile(const std::string& name) const { return readFile(cacheDir_ / name); }
  std::string expectedFile(const std::string& name) const { return readFile(kTestData / "expected" / name); }
  // Gives each cache file a content that no rebuild produces, so a file still reading "old items"
  // was not replaced.
  void writeOldCache() {
    for (const auto& name : kCacheFiles) writeFile(cacheDir_ / name, "old " + name);
  }
  // No temporary file is left beside the cache files.
  void expectNoTemporaryFiles() const {
    for (const auto& entry : fs::directory_iterator(cacheDir_)) {
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("tmp")));
    }
  }

  // Members are initialised in the order declared here: the working directory and cacheDir_ need
  // temp_, and sources_ needs hosts_. Reordering them would use members before they are
  // constructed.
  test_support::TempDirectory temp_{"gamedata-test"};
  test_support::WorkingDirectory inside_{temp_.path()};  // the cache lies below the working directory
  fs::path cacheDir_;
  GameDataHosts hosts_ = defaultGameDataHosts();
  FakeSources sources_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// ------------------------------------------------------------ freshness

TEST_F(GameDataUpdateTest, FreshnessAndAttemptRules) {
  const std::string stampNow = show_update_stamp(kTag, kNow);
  struct Case {
    const char* name;
    std::optional<std::string> lastUpdate;
    std::optional<std::string> lastAttempt;
    std::optional<std::string> firstLine;  // nullopt: no rebuild, no output
  };
  // Counted from whole days and then cast to seconds, because the distance back to the year 1000
  // does not fit in a 64-bit nanosecond count. The 17 hours are kNow's time of day.
  const int64_t secondsSinceYear1000 =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::sys_days(std::chrono::year(2026) / 12 / 21) - std::chrono::sys_days(std::chrono::year(1000) / 1 / 1))
          .count() +
      17 * 3600;
  // Stamps a time that lies ago before kNow. A negative ago gives a time in the future: -3600s is
  // stamped 18:00:00 on kNow's day.
  auto stamp = [](std::string tag, std::chrono::nanoseconds ago) {
    return show_update_stamp(tag, kNow - std::chrono::duration_cast<WallTime::duration>(ago));
  };
  // The pairs sit on both sides of each limit: an update 86399.9 s old is fresh and one 86400 s
  // old is stale; an attempt 7199 s old blocks a rebuild and one 7200 s old does not. An attempt
  // stamped by another version does not block. A first line with an age appears when last_update
  // can be parsed, whichever version wrote it; otherwise the line is "Downloading data files...".
  const Case cases[] = {
      {"no cache yet", std::nullopt, std::nullopt, "Downloading data files..."},
      {"updated 86399.9s ago", stamp(kTag, 86399900ms), std::nullopt, std::nullopt},
      {"updated exactly a day ago", stamp(kTag, 86400s), std::nullopt, "Updating data files... [86400s old]"},
      {"age with a fraction", stamp(kTag, 90061250ms), std::nullopt, "Updating data files... [90061.25s old]"},
      {"stamped in the future", stamp(kTag, -3600s), std::nullopt, std::nullopt},
      {"failed, attempt 7199s ago", "failed", stamp(kTag, 7199s), std::nullopt},
      {"failed, attempt 7200s ago", "failed", stamp(kTag, 7200s), "Downloading data files..."},
      {"stale, attempt unreadable", stamp(kTag, 90000s), "garbage", "Updating data files... [90000s old]"},
      {"other version, recent attempt of it", stamp("trevalo/2.9", 60s), stamp("trevalo/2.9", 60s),
       "Updating data files... [60s old]"},
      {"stamp followed by a line feed", stamp(kTag, 60s) + "\n", std::nullopt, "Downloading data files..."},
      {"stale, attempt in progress", stamp(kTag, 90000s), stamp(kTag, 10s), std::nullopt},
      // Times beyond what a nanosecond count holds: a past one with its real
      // age, a future one fresh.
      {"updated in the year 1000", "(\"" + kTag + "\",1000-01-01 00:00:00 UTC)", std::nullopt,
       "Updating data files... [" + std::to_string(secondsSinceYear1000) + "s old]"},
      {"updated in the year 2999", "(\"" + kTag + "\",2999-06-01 00:00:00 UTC)", std::nullopt, std::nullopt},
      {"failed, attempt in the year 1000", "failed", "(\"" + kTag + "\",1000-01-01 00:00:00 UTC)",
       "Downloading data files..."},
      {"failed, attempt in the year 2999", "failed", "(\"" + kTag + "\",2999-06-01 00:00:00 UTC)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rebuild in the previous case leaves markers and cache files behind, which would make the
    // next case look fresh.
    fs::remove_all(cacheDir_);
    fs::create_directories(cacheDir_);
    lines_.clear();
    if (c.lastUpdate) writeFile(cacheDir_ / "last_update", *c.lastUpdate);
    if (c.lastAttempt) writeFile(cacheDir_ / "last_attempt", *c.lastAttempt);
    // The list of fetched URLs is not cleared between cases, so the check for no download compares
    // its length before and after.
    size_t fetchedBefore = sources_.fetched().size();

    GameDataUpdater updater(options());
    // The quick look that spares a page its check thread agrees with the
    // check itself.
    EXPECT_EQ(updater.rebuild_may_be_due(), c.firstLine.has_value());
    updater.update_data_files(kNow);

    if (!c.firstLine) {
      EXPECT_TRUE(lines().empty());
      EXPECT_EQ(sources_.fetched().size(), fetchedBefore);
      // A skipped check neither creates nor removes last_update, and leaves an existing
      // last_attempt as it was.
      EXPECT_EQ(fs::exists(cacheDir_ / "last_update"), c.lastUpdate.has_value());
      if (c.lastAttempt) {
        EXPECT_EQ(cacheFile("last_attempt"), *c.lastAttempt);
      }
      continue;
    }
    EXPECT_THAT(lines(), ElementsAre(*c.firstLine, "Data files updated."));
    // Both markers carry the time handed to the check, so after a successful rebuild they are
    // equal.
    EXPECT_EQ(cacheFile("last_attempt"), stampNow);
    EXPECT_EQ(cacheFile("last_update"), stampNow);
    for (const auto& name : kCacheFiles) EXPECT_EQ(cacheFile(name), expectedFile(name)) << name;
    expectNoTemporaryFiles();
  }
}

TEST_F(GameDataUpdateTest, RebuildIsStampedWithTheTimeTheCheckBegan) {
  // Every clock reading is a second later than the one before.
  auto readings = std::make_shared<int>(0);
  GameDataOptions o = options();
  o.clock = [readings] { return kNow + std::chrono::seconds((*readings)++); };
  GameDataUpdater updater(o);
  updater.load_data_in_background();
  // A second reading, for instance one taken when the rebuild ends, would raise the count to 2 and
  // put a later time in last_update.
  EXPECT_EQ(*readings, 1);
  EXPECT_EQ(read_update_stamp(cacheFile("last_update")), std::make_pair(kTag, StampTime(kNow)));
  EXPECT_EQ(cacheFile("last_attempt"), cacheFile("last_update"));

  // Fresh for a day less a moment, rebuilt after it.
  updater.update_data_files(kNow + 86399s);
  EXPECT_EQ(lines().size(), 2u);
  // The attempt marker does not hold this back: it is also 86400 s old by now, well past the 7200
  // s limit.
  updater.update_data_files(kNow + 86400s);
  EXPECT_THAT(lines(), ElementsAre("Downloading data files...", "Data files updated.",
                                   "Updating data files... [86400s old]", "Data files updated."));
  EXPECT_EQ(read_update_stamp(cacheFile("last_update")), std::make_pair(kTag, StampTime(kNow + 86400s)));
}

TEST_F(GameDataUpdateTest, MissingCacheDirectoryIsCreated) {
  fs::remove_all(temp_.path() / "cache");
  GameDataUpdater updater(options());
  updater.update_data_files(kNow);
  EXPECT_THAT(lines(), ElementsAre("Downloading data files...", "Data files updated."));
  EXPECT_EQ(cacheFile("items"), expectedFile("items"));
}

// With a plain file at "cache", neither the directory nor a marker can be created. The check must
// report this as one failure line, although writing "failed" to last_update cannot work either,
// and must stop before the first download.
TEST_F(GameDataUpdateTest, UnwritableMarkersAreReportedNotThrown) {
  fs::remove_all(temp_.path() / "cache");
  writeFile(temp_.path() / "cache", "a file where the directory should be");
  GameDataUpdater updater(options());
  EXPECT_NO_THROW(updater.update_data_files(kNow));
  auto printed = lines();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0], "Downloading data files...");
  EXPECT_THAT(printed[1], ::testing::StartsWith("Failed to update data files: "));
  EXPECT_TRUE(sources_.fetched().empty());
}

// The markers are looked at before every page and read again only when
// they change: every way a marker changes must be seen at the next look.
// An hour after now the files made here have settled, and a look may use
// what it read before; at the real time they have just changed, and an
// edit in place of the same size, which the file system's coarse clock
// may not tell apart, is seen too.
TEST_F(GameDataUpdateTest, EveryChangeOfAMarkerIsSeenByTheNextLook) {
  for (const auto ahead : {std::chrono::hours(1), std::chrono::hours(0)}) {
    const WallTime now = std::chrono::system_clock::now() + ahead;
    SCOPED_TRACE(ahead.count() ? "settled" : "just changed");
    GameDataOptions o = options();
    o.clock = [now] { return now; };
    GameDataUpdater updater(o);
    const std::string fresh = show_update_stamp(std::string(versionString), now - std::chrono::seconds(60));
    // Flips the lowest bit of the first character after the slash: "trevalo/3.0-beta" becomes
    // "trevalo/2.0-beta". The text keeps its length, so the file size does not give the edit away.
    std::string otherTag = fresh;  // the same length, another program version
    otherTag[otherTag.find('/') + 1] ^= 1;
    const auto path = cacheDir_ / "last_update";
    // Opening with trunc rewrites the existing file and keeps its inode, unlike byRename, which
    // puts a new inode at the path. The two helpers cover the two ways a marker can change.
    auto inPlace = [&](const std::string& text) {
      std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
      out << text;
    };
    auto byRename = [&](const std::string& text) {
      writeFile(cacheDir_ / "new", text);
      fs::rename(cacheDir_ / "new", path);
    };
    // remove_all, because the previous round ends with a directory at this path, which writeFile
    // could not open.
    fs::remove_all(path);
    writeFile(path, fresh);
    EXPECT_FALSE(updater.rebuild_may_be_due());
    // In the settled round the updater may reuse its copy, and an edit within the same clock tick
    // would leave the times alike, so the new text has a different size. In the other round the
    // copy is not reused and an edit of equal size must be noticed.
    inPlace(ahead.count() ? "failed" : otherTag);
    EXPECT_TRUE(updater.rebuild_may_be_due()) << "rewritten in place";
    byRename(fresh);
    EXPECT_FALSE(updater.rebuild_may_be_due());
    byRename("failed");
    EXPECT_TRUE(updater.rebuild_may_be_due()) << "replaced";
    byRename(fresh);
    EXPECT_FALSE(updater.rebuild_may_be_due());
    fs::remove(path);
    EXPECT_TRUE(updater.rebuild_may_be_due()) << "removed";
    writeFile(path, fresh);
    EXPECT_FALSE(updater.rebuild_may_be_due()) << "back";
    fs::remove(path);
    // A path that exists but cannot be read as a file is not treated as missing: the read fails,
    // and the quick look answers true so that the full check reports it.
    fs::create_directories(path);
    EXPECT_TRUE(updater.rebuild_may_be_due()) << "a directory in its place";
  }
}

// A marker read right after it changed may have changed again since, within
// the same tick of the file system's clock: that copy is not used later on.
TEST_F(GameDataUpdateTest, AMarkerReadJustAfterItChangedIsReadAgainLater) {
  auto now = std::make_shared<WallTime>(std::chrono::system_clock::now());
  GameDataOptions o = options();
  o.clock = [now] { return *now; };
  GameDataUpdater updater(o);
  const std::string fresh = show_update_stamp(std::string(versionString), *now - std::chrono::seconds(60));
  std::string otherTag = fresh;
  otherTag[otherTag.find('/') + 1] ^= 1;
  const auto path = cacheDir_ / "last_update";
  writeFile(path, fresh);
  // This look reads the marker moments after it was written, so what it keeps must not be trusted
  // at the next look.
  EXPECT_FALSE(updater.rebuild_may_be_due());
  {
    // Same inode and same size as the text just read, and possibly the same times too if the clock
    // has not ticked. With the clock then moved an hour ahead, the file seems long settled, yet
    // the earlier copy still must not be used.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out << otherTag;
  }
  *now += std::chrono::hours(1);
  EXPECT_TRUE(updater.rebuild_may_be_due());
}

// A copy made with its times kept (cp -p, a restored backup) writes the
// marker in place and sets its modification time back: the same size and
// the same modification time, only its change time tells.
TEST_F(GameDataUpdateTest, AMarkerEditedInPlaceWithItsTimeSetBackIsSeen) {
  GameDataOptions o = options();
  o.clock = [] { return std::chrono::system_clock::now(); };
  GameDataUpdater updater(o);
  const WallTime now = std::chrono::system_clock::now();
  const std::string fresh = show_update_stamp(std::string(versionString), now - std::chrono::seconds(60));
  std::string otherTag = fresh;  // the same length, another program version
  otherTag[otherTag.find('/') + 1] ^= 1;
  const auto path = cacheDir_ / "last_update";
  writeFile(path, fresh);
  // Set an hour back before the first look, so that the same value can be restored after the edit.
  const auto keptTime = fs::last_write_time(path) - std::chrono::hours(1);
  fs::last_write_time(path, keptTime);
  // The file system's clock moves past the marker's change time before the
  // copy, as it has for a copy a player makes later.
  auto changeTime = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return std::make_pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  const auto probe = cacheDir_ / "probe";
  // Rewrites a probe file until its change time is later than the marker's. From then on an edit
  // of the marker is sure to get a different change time, even on a coarse clock.
  do {
    writeFile(probe, "x");
  } while (changeTime(probe) <= changeTime(path));
  EXPECT_FALSE(updater.rebuild_may_be_due());
  {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out << otherTag;
  }
  // Size, inode and modification time now match the first look again. Setting the time itself
  // updates the change time, which a program cannot set back this way.
  fs::last_write_time(path, keptTime);
  EXPECT_TRUE(updater.rebuild_may_be_due());
}

TEST_F(GameDataUpdateTest, AnUnreadableMarkerCountsAsDueAndIsReported) {
  fs::create_directories(cacheDir_ / "last_update");  // a directory: no file to read
  GameDataUpdater updater(options());
  EXPECT_TRUE(updater.rebuild_may_be_due());
  EXPECT_TRUE(lines().empty()) << "the quick look prints nothing";
  EXPECT_NO_THROW(updater.update_data_files(kNow));
  auto printed = lines();
  // One line, because the failure arises while the markers are examined, before "Downloading data
  // files..." would be printed.
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_THAT(printed[0], ::testing::StartsWith("Failed to update data files: "));
}

// ------------------------------------------------------------ sources

TEST_F(GameDataUpdateTest, UnreachableMirrorFallsBackToPrimaryForEverySource) {
  // In the order the rebuild asks for them. The loops below pair entry i with the i-th exception
  // line and the i-th primary URL.
  const std::vector<std::string> mirrorNames = {"itemdescs.txt", "fullness.txt",    "inebriety.txt",
                                                "spleenhit.txt", "concoctions.txt", "Moltrak.java",
                                                "68727.user.js", "67792.user.js",   "faxbot.xml"};
  for (const auto& name : mirrorNames) sources_.set(mirror_url(hosts_, name), std::nullopt);
  GameDataUpdater updater(options());
  updater.update_data_files(kNow);

  auto printed = lines();
  // One line per failed mirror, plus the opening and closing lines: 9 + 2 = 11.
  ASSERT_EQ(printed.size(), 2 + mirrorNames.size());
  EXPECT_EQ(printed.front(), "Downloading data files...");
  for (size_t i = 0; i < mirrorNames.size(); ++i) {
    EXPECT_EQ(printed[1 + i],
              "load_data_file exception: user error (unreachable " + mirror_url(hosts_, mirrorNames[i]) + ")");
  }
  EXPECT_EQ(printed.back(), "Data files updated.");
  const std::vector<std::string> primaries = {tsv_primary_url(hosts_, "itemdescs.txt"),
                                              tsv_primary_url(hosts_, "fullness.txt"),
                                              tsv_primary_url(hosts_, "inebriety.txt"),
                                              tsv_primary_url(hosts_, "spleenhit.txt"),
                                              tsv_primary_url(hosts_, "concoctions.txt"),
                                              main_source_url(hosts_),
                                              user_script_url(hosts_, "68727.user.js"),
                                              user_script_url(hosts_, "67792.user.js"),
                                              faxbot_url(hosts_)};
  auto fetched = sources_.fetched();
  ASSERT_EQ(fetched.size(), 2 * primaries.size());
  for (size_t i = 0; i < primaries.size(); ++i) {
    // Downloads run one after another, so the fetched list alternates: entry 2i is a mirror and
    // entry 2i + 1 its primary.
    EXPECT_EQ(fetched[2 * i], mirror_url(hosts_, mirrorNames[i]));
    EXPECT_EQ(fetched[2 * i + 1], primaries[i]);
  }
  for (const auto& name : kCacheFiles) EXPECT_EQ(cacheFile(name), expectedFile(name)) << name;
}

TEST_F(GameDataUpdateTest, MirrorErrorPageFailsTheItemCheckButNotTheRebuild) {
  writeOldCache();
  // The mirror does answer here, so no fallback takes place: only a failed download leads to the
  // primary, not a body with the wrong content.
  sources_.set(mirror_url(hosts_, "itemdescs.txt"), "<html>\n<body>404 Not Found</body>\n</html>\n");
  GameDataUpdater updater(options());
  updater.update_data_files(kNow);

  EXPECT_THAT(lines(), ElementsAre("Downloading data files...", "  ---   ", "Error parsing item names!", "  ---   ",
                                   "  0 items, data:", "      []", "  ---   ", "Error parsing item names!", "  ---   ",
                                   "Data files updated."));
  EXPECT_EQ(cacheFile("items"), "old items");
  // Starts at 1 to skip "items", the one file whose source failed its check.
  for (size_t i = 1; i < kCacheFiles.size(); ++i) EXPECT_EQ(cacheFile(kCacheFiles[i]), expectedFile(kCacheFiles[i]));
  // A failed sanity check still counts as a successful rebuild, so the old items file stays until
  // the next regular rebuild a day later.
  EXPECT_EQ(cacheFile("last_update"), show_update_stamp(kTag, kNow));
}

TEST_F(GameDataUpdateTest, SemirareCheckKeepsTheOldFile) {
  writeOldCache();
  // An entry that parses as a semirare but is not what the check expects. The later faxbot file
  // shows that the rebuild went on.
  sources_.set(mirror_url(hosts_, "Moltrak.java"), "{ \"Something Else\", SEMIRARE }\n");
  GameDataUpdater updater(options());
  updater.update_data_files(kNow);
  EXPECT_THAT(lines(), ElementsAre("Downloading data files...", "Error parsing semirares!", "Data files updated."));
  EXPECT_EQ(cacheFile("semirares"), "old semirares");
  EXPECT_EQ(cacheFile("faxbot-monsterlist"), expectedFile("faxbot-monsterlist"));
}

TEST_F(GameDataUpdateTest, AbortedRebuildKeepsLaterFilesAndMarksFailure) {
  struct Case {
    const char* name;
    std::function<void(FakeSources&, const GameDataHosts&)> breakSource;
    // An index into kCacheFiles: with 3, items, recipes and semirares are new and the files from
    // choice-spoilers on keep their old text.
    size_t filesWritten;  // cache files rebuilt before the failure
    std::string failure;
  };
  const Case cases[] = {
      {"both sources of the choice spoilers unreachable",
       [](FakeSources& s, const GameDataHosts& h) {
         s.set(mirror_url(h, "68727.user.js"), std::nullopt);
         s.set(user_script_url(h, "68727.user.js"), std::nullopt);
       },
       3, "user error (unreachable " + user_script_url(hosts_, "68727.user.js") + ")"},
      {"unreadable pulverize entry",
       [](FakeSources& s, const GameDataHosts& h) {
         s.set(mirror_url(h, "67792.user.js"), "var groupNames = [\"A\"];\nvar groupList = {\n1:[,2]\n});\n");
       },
       4, "InternalError \"Error parsing pulverize data\""},
      {"empty fullness table", [](FakeSources& s, const GameDataHosts& h) { s.set(mirror_url(h, "fullness.txt"), ""); },
       0, "InternalError \"Empty data file: fullness.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cacheDir_);
    fs::create_directories(cacheDir_);
    lines_.clear();
    writeOldCache();
    // Undoes the sources broken by the previous case, which would otherwise fail this one earlier
    // or with another message.
    sources_.reset(hosts_);
    c.breakSource(sources_, hosts_);

    GameDataUpdater updater(options());
    updater.update_data_files(kNow);

    auto printed = lines();
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), "Failed to update data files: " + c.failure);
    EXPECT_EQ(cacheFile("last_update"), "failed");
    EXPECT_EQ(cacheFile("last_attempt"), show_update_stamp(kTag, kNow));
    for (size_t i = 0; i < kCacheFiles.size(); ++i) {
      const auto& name = kCacheFiles[i];
      EXPECT_EQ(cacheFile(name), i < c.filesWritten ? expectedFile(name) : "old " + name) << name;
    }
    expectNoTemporaryFiles();
  }
}

// ------------------------------------------------------------ concurrency

TEST_F(GameDataUpdateTest, SecondCheckReturnsAtOnceWhileARebuildRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  GameDataOptions o = options();
  o.download = [&](const Uri& uri) {
    {
      std::unique_lock<std::mutex> lock(mu);
      // Holds up just the first download. Waiting releases mu, so the test thread can see entered
      // and later set release; the time limit keeps a broken updater from hanging the test.
      if (!entered) {
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return release; });
      }
    }
    return sources_.download(uri);
  };
  GameDataUpdater updater(o);
  std::thread first([&] { updater.update_data_files(kNow); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  // Runs while the first thread is still inside its download. Had it waited, the first rebuild
  // would have finished before it returned and the closing line would already be in the list.
  updater.update_data_files(kNow);  // must not wait for the first one
  EXPECT_THAT(lines(), ElementsAre("Downloading data files..."));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_THAT(lines(), ElementsAre("Downloading data files...", "Data files updated."));
  // Once the first check has ended, checks run again (and find it fresh).
  updater.update_data_files(kNow + 1s);
  // Still two lines: the third check ran one second after the stamped rebuild, found the cache
  // fresh and printed nothing.
  EXPECT_EQ(lines().size(), 2u);
}

// ------------------------------------------------------------ versions

TEST_F(GameDataUpdateTest, LatestVersion) {
  const std::string url = latest_version_url(hosts_);
  // "v" and 100 letters make 101 characters, one over the limit. Its first 100 characters are
  // accepted.
  const std::string v101 = "v" + std::string(100, 'a');
  // Whitespace is removed inside the text as well as at its ends, and the byte 0xA0 counts as
  // whitespace. That literal is split because "\xA02" would be read as one longer hex escape. A
  // lone "v" fails, since at least one character must follow it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v3.1-beta.2\n", "v3.1-beta.2"},
      {"3.1", "?"},
      {v101, "?"},
      {v101.substr(0, 100), v101.substr(0, 100)},
      {" v3 .\t1\r\n-rc\f\v\xA0"
       "2 ",
       "v3.1-rc2"},
      {"<html><body>404 Not Found</body></html>", "?"},
      {"v", "?"},
      {"", "?"},
      {"v3_1", "?"},
  };
  for (const auto& [body, result] : cases) {
    sources_.set(url, body);
    GameDataUpdater updater(options());
    EXPECT_EQ(updater.get_latest_version(), result) << show(body);
  }
  // One download per call, also for repeated calls: no answer is kept.
  EXPECT_EQ(sources_.fetched(), std::vector<std::string>(cases.size(), url));
  sources_.set(url, std::nullopt);
  EXPECT_THROW(GameDataUpdater(options()).get_latest_version(), UserError);
  EXPECT_EQ(current_version_text(), "v3.0-beta");
}

// ------------------------------------------------------------ stamps

TEST(GameDataStamps, ReadBackWhatIsWritten) {
  const WallTime times[] = {kNow, kNow + 500ms, kNow + 123456789ns, WallTime{}};
  for (auto t : times) {
    auto text = show_update_stamp(kTag, t);
    EXPECT_EQ(read_update_stamp(text), std::make_pair(kTag, StampTime(t))) << text;
  }
  EXPECT_EQ(show_update_stamp(kTag, kNow + 500ms), "(\"trevalo/3.0-beta\",2026-12-21 17:00:00.5 UTC)");
  // Spaces are allowed before and between the parts, the tag may contain a comma, and a fraction
  // may have more than nine digits: .500000000000 is read as 500 ms.
  auto spaced = read_update_stamp(" ( \"a,b\" , 2011-06-01 17:03:09.500000000000 UTC )");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->first, "a,b");
  const WallTime june2011 = WallTime(std::chrono::sys_days(std::chrono::year(2011) / 6 / 1).time_since_epoch()) +
                            17h + 3min + 9s;
  EXPECT_EQ(spaced->second, StampTime(june2011 + 500ms));
  // Like every printed value, the pair and its parts may stand in extra parentheses.
  auto wrapped = read_update_stamp("(( (\"a,b\") , ( (2011-06-01 17:03:09 UTC)) ))");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->first, "a,b");
  EXPECT_EQ(wrapped->second, StampTime(june2011));
  // Years a nanosecond count cannot hold read exactly.
  auto early = read_update_stamp("(\"t\",1000-01-01 00:00:00.25 UTC)");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->second.seconds,
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::sys_days(std::chrono::year(1000) / 1 / 1).time_since_epoch())
                .count());
  // The fraction counts forward from the whole second even for times before 1970: .25 is 250000000
  // ns past a negative second count.
  EXPECT_EQ(early->second.nanoseconds, 250000000);
  // Among these are a trailing space, month 13, a missing UTC, an unquoted tag, a point without
  // digits, a missing comma and unbalanced parentheses on either side.
  for (const char* bad : {"failed", "", "(\"t\",2011-06-01 17:03:09 UTC) ", "(\"t\",2011-13-01 17:03:09 UTC)",
                          "(\"t\",2011-06-01 17:03:09)", "(t,2011-06-01 17:03:09 UTC)",
                          "(\"t\",2011-06-01 17:03:09. UTC)", "(\"t\" 2011-06-01 17:03:09 UTC)",
                          "((\"t\",2011-06-01 17:03:09 UTC)", "(\"t\",2011-06-01 17:03:09 UTC))"}) {
    EXPECT_FALSE(read_update_stamp(bad)) << bad;
  }
}

TEST(GameDataStamps, AgeIsWrittenInSecondsWithItsFraction) {
  // -1500 ms is held as -2 s plus 500000000 ns, so printing the two parts as they stand would give
  // "-2.5s"; the expected text is "-1.5s".
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {90061250ms, "90061.25s"}, {86400s, "86400s"}, {0ns, "0s"}, {1ns, "0.000000001s"}, {-1500ms, "-1.5s"}};
  for (const auto& [age, text] : cases) EXPECT_EQ(format_age(age), text);
  // More than a thousand years, beyond the roughly 9.2 billion seconds that a 64-bit nanosecond
  // count can hold.
  EXPECT_EQ(format_age(StampTime(std::chrono::seconds(32400000000))), "32400000000s");
  EXPECT_EQ(format_age(StampTime(WallTime{}) - StampTime(WallTime{} + 1500ms)), "-1.5s");
  EXPECT_EQ(format_age(StampTime(-2s)), "-2s");
}

}  // namespace
}  // namespace trevalo
