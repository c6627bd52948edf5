#include "log_parser/compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_parser/bzip2_stream.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "qeth/database.h"
#include "testing/files.h"
#include "testing/killed_writes.h"
#include "testing/pageload_log.h"
#include "testing/state_fixture.h"

namespace trevalo {
namespace {

namespace fs = std::filesystem;
using test_support::decompressFile;
using test_support::readFile;
using test_support::writeFile;
using ::testing::HasSubstr;

// Builds the same text for the same size, so a test can call it again to get the expected
// contents. Whole entries are added until the size is reached, so the text may be slightly longer
// than asked. The numbers vary to keep the text from being one repeated line: i = 1 gives 7919, i
// = 13 gives 102947 % 100003 = 2944.
std::string bigText(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += "<tr><td>page load " + std::to_string(i * 7919 % 100003) + "</td>";
  return text;
}

class CompressionTest : public ::testing::Test {
 protected:
  // Only spells the path; a test has to create the directory before it writes there.
  std::string raw(const std::string& name) const { return base_.path() + "/logs/raw/" + name; }
  std::string detailed(const std::string& name) const { return base_.path() + "/logs/detailed/" + name; }

  // Runs compress_earlier_logs, capturing stdout.
  std::string run(LogCompression& compression, const std::string& name, int64_t current) {
    test_support::CapturedStdout capture;  // ends on a throw too
    compression.compress_earlier_logs(name, current);
    return capture.take();
  }

  test_support::TempTrevaloDirectory base_;
  // Its pause does nothing, so runs take no longer than the work itself.
  LogCompression quick_{[] {}};
};

TEST_F(CompressionTest, FirstAscensionTouchesNothing) {
  for (int64_t current : {1, 0, -5}) {
    EXPECT_EQ(run(quick_, "Bob", current), "") << current;
  }
  // Looking up a log path would create a directory, so its absence shows that the loop did not
  // start even once.
  EXPECT_FALSE(fs::exists(base_.path() + "/logs"));
}

TEST_F(CompressionTest, EarlierLogsAreCompressedInOrderAndRemoved) {
  std::vector<std::string> plain;
  for (int k = 1; k <= 3; ++k) {
    test_support::PageloadLogWriter log("Bob", k);
    test_support::LogStatus status;
    log.add(test_support::statusJson(status), "/fight.php", "/fight.php", bigText(100000 * k), test_support::statusJson(status));
    log.flush();
  }
  fs::create_directories(base_.path() + "/logs/detailed");
  writeFile(detailed("Bob-1-detailed.txt"), bigText(50000));
  writeFile(detailed("Bob-2-detailed.txt"), "");  // an empty file compresses too
  writeFile(detailed("Bob-3-detailed.txt"), "current");
  const std::vector<std::string> files = {detailed("Bob-1-detailed.txt"), raw("Bob-1.ascension-log.sqlite3"),
                                          detailed("Bob-2-detailed.txt"), raw("Bob-2.ascension-log.sqlite3")};
  std::vector<std::string> contents;
  std::string want;
  for (const std::string& f : files) {
    // A page-load log is compressed as SQLite leaves it once it stands alone
    // in rollback mode; a text log as it is.
    if (f.find("/logs/raw/") != std::string::npos) settleDatabaseFile(f);
    contents.push_back(readFile(f));
    want += "compressing " + f + "\ncompressed " + f + "\ncompression ok, removing file " + f + "\n";
  }
  EXPECT_EQ(run(quick_, "Bob", 3), want);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(fs::exists(files[i])) << files[i];
    EXPECT_EQ(decompressFile(files[i] + ".bz2"), contents[i]) << files[i];
  }
  EXPECT_TRUE(fs::exists(raw("Bob-3.ascension-log.sqlite3"))) << "the current ascension is never touched";
  EXPECT_TRUE(fs::exists(detailed("Bob-3-detailed.txt")));
  for (const auto& entry : fs::directory_iterator(base_.path() + "/logs/raw")) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::StartsWith("Bob-")) << "no temporary file is left";
  }
  // A later login finds only compressed copies: nothing to say.
  EXPECT_EQ(run(quick_, "Bob", 3), "");
}

TEST_F(CompressionTest, AHugeAscensionCountCompressesOnlyTheLogsThatExist) {
  constexpr int64_t kCurrent = 1000000000000;
  fs::create_directories(base_.path() + "/logs/detailed");
  fs::create_directories(base_.path() + "/logs/raw");
  const std::vector<std::string> earlier = {detailed("Bob-3-detailed.txt"), raw("Bob-3.ascension-log.sqlite3"),
                                            raw("Bob-20.ascension-log.sqlite3"),
                                            detailed("Bob-999999999999-detailed.txt")};
  // Not earlier logs of Bob: the current one, later ones, other names and
  // numbers written otherwise than the logs are named.
  const std::vector<std::string> others = {
      raw("Bob-1000000000000.ascension-log.sqlite3"), raw("Bob-1000000000001.ascension-log.sqlite3"),
      raw("Bobby-2.ascension-log.sqlite3"),          raw("Bob-x-2.ascension-log.sqlite3"),
      raw("Bob-02.ascension-log.sqlite3"),            raw("Bob-0.ascension-log.sqlite3"),
      raw("Bob-2.ascension-log.sqlite3.old"),         detailed("Bob-4.ascension-log.sqlite3"),
      raw("Bob-5-detailed.txt")};
  for (const auto& f : earlier) writeFile(f, "log " + f);
  for (const auto& f : others) writeFile(f, "other " + f);
  std::string want;
  for (const auto& f : earlier) {
    want += "compressing " + f + "\ncompressed " + f + "\ncompression ok, removing file " + f + "\n";
  }
  test_support::CapturedStdout out;
  Waitable<void> ended = start_compress_earlier_logs(std::make_shared<LogCompression>([] {}), "Bob", kCurrent);
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the run counts every number";
  EXPECT_EQ(out.take(), want);
  for (const auto& f : earlier) EXPECT_EQ(decompressFile(f + ".bz2"), "log " + f);
  for (const auto& f : others) EXPECT_EQ(readFile(f), "other " + f) << "untouched";
}

// A program killed while writing a log leaves beside it what SQLite needs to
// read the file right: a rollback journal whose pages undo a write that was
// never committed, or a write-ahead log holding committed rows the file has
// not got yet. The compressed copy holds exactly the committed rows and
// stands alone, and nothing is left beside the removed plain file.
TEST_F(CompressionTest, LogLeftByAKilledProgramIsCompressedWithExactlyItsCommittedRows) {
  const std::string copy = base_.path() + "/copy.sqlite3";
  for (const test_support::KilledLog how : test_support::kKilledLogs) {
    SCOPED_TRACE(test_support::describe(how));
    const std::string log = test_support::writeKilledLog("Bob", 1, 5, how);
    EXPECT_EQ(run(quick_, "Bob", 2),
              "compressing " + log + "\ncompressed " + log + "\ncompression ok, removing file " + log + "\n");
    EXPECT_FALSE(fs::exists(log));
    for (const char* suffix : kDatabaseSideFiles) EXPECT_FALSE(fs::exists(log + suffix)) << suffix;
    writeFile(copy, decompressFile(log + ".bz2"));
    EXPECT_EQ(test_support::checkPageloads(copy), std::make_pair(std::string("ok"), std::string("5")));
    for (const char* suffix : kDatabaseSideFiles) EXPECT_FALSE(fs::exists(copy + suffix)) << "copy" << suffix;
    fs::remove(log + ".bz2");
    fs::remove(copy);
  }
}

// A log its owner still has open (the ascension ended while the program
// ran) may get more rows: it is neither compressed nor removed, and the run
// fails once the busy timeout is over.
TEST_F(CompressionTest, LogStillOpenForWritingIsLeftAlone) {
  test_support::PageloadLogWriter log("Bob", 1);
  test_support::LogStatus status;
  log.add(test_support::statusJson(status), "/fight.php", "/fight.php", bigText(1000), test_support::statusJson(status));
  log.flush();
  EXPECT_THROW(run(quick_, "Bob", 2), SqliteError);
  EXPECT_FALSE(fs::exists(log.path() + ".bz2"));
  log.add(test_support::statusJson(status), "/main.php", "/main.php", bigText(1000), test_support::statusJson(status));
  log.flush();
  EXPECT_EQ(test_support::checkPageloads(log.path()), std::make_pair(std::string("ok"), std::string("2")));
}

TEST_F(CompressionTest, ExistingCopyIsCheckedBeforeThePlainFileGoes) {
  fs::create_directories(base_.path() + "/logs/raw");
  const std::string log = raw("Bob-1.ascension-log.sqlite3");
  writeFile(log, bigText(70000));
  quick_.compress_log_file(log);
  const std::string copy = readFile(log + ".bz2");

  // A run stopped after the rename: the copy agrees, so the job is finished.
  writeFile(log, bigText(70000));
  // Without a "compressing" line: the existing copy was checked and not written again.
  EXPECT_EQ(run(quick_, "Bob", 2), "compression ok, removing file " + log + "\n");
  EXPECT_FALSE(fs::exists(log));

  // A copy of other data, or a damaged one: both stay, at every login.
  for (const std::string& other : {copy.substr(0, copy.size() / 2), std::string("BZh9"), std::string("")}) {
    writeFile(log, bigText(60000));
    writeFile(log + ".bz2", other);
    // The second login must print the same line, which shows that the first one changed nothing.
    for (int login = 0; login < 2; ++login) {
      EXPECT_EQ(run(quick_, "Bob", 2), "Error: " + showText(log + ".bz2") + " already exists.\n");
    }
    EXPECT_EQ(readFile(log), bigText(60000));
    EXPECT_EQ(readFile(log + ".bz2"), other);
  }
}

TEST_F(CompressionTest, QuotesAndBackslashesAreEscapedOnlyInTheAlreadyExistsLine) {
  const std::string name = "Bo\"b\\";
  fs::create_directories(base_.path() + "/logs/raw");
  const std::string log = raw(name + "-1.ascension-log.sqlite3");
  writeFile(log, "x");
  EXPECT_EQ(run(quick_, name, 2), "compressing " + log + "\ncompressed " + log +
                                      "\ncompression ok, removing file " + log + "\n");
  // The copy from the first run is whole but holds "x", so here the comparison itself finds the
  // difference, with no damage involved.
  writeFile(log, "y");
  const std::string line = run(quick_, name, 2);
  EXPECT_EQ(line, "Error: " + showText(log + ".bz2") + " already exists.\n");
  EXPECT_THAT(line, HasSubstr("Bo\\\"b\\\\-1.ascension-log.sqlite3.bz2\""));
}

TEST_F(CompressionTest, NameWithSlashIsNotUsed) {
  fs::create_directories(base_.path() + "/logs/raw/x");
  // This is the very path the name would lead to, so the file stays because the name is refused
  // and not because nothing was found.
  writeFile(raw("x/y-1.ascension-log.sqlite3"), "x");
  EXPECT_EQ(run(quick_, "x/y", 2), "");
  EXPECT_TRUE(fs::exists(raw("x/y-1.ascension-log.sqlite3")));
}

TEST_F(CompressionTest, CopyThatDiffersKeepsBothFiles) {
  fs::create_directories(base_.path() + "/logs/raw");
  const std::string log = raw("Bob-1.ascension-log.sqlite3");
  writeFile(log, bigText(100000));
  // The plain file grows while the copy is read back.
  bool grown = false;
  // The copy gets its name only after compression, so the first pause that sees it falls in the
  // reading back, before the plain file is opened for the comparison. The added row then makes the
  // file longer than the decompressed stream, and equal() returns false. The flag keeps later
  // pauses from adding more rows.
  LogCompression compression([&] {
    if (!grown && fs::exists(log + ".bz2")) {
      std::ofstream(log, std::ios::app) << "one more row";
      grown = true;
    }
  });
  EXPECT_EQ(run(compression, "Bob", 2), "compressing " + log + "\ncompressed " + log +
                                            "\nError: compressed file is different from the original.\n");
  EXPECT_TRUE(grown);
  EXPECT_EQ(readFile(log), bigText(100000) + "one more row");
  EXPECT_EQ(decompressFile(log + ".bz2"), bigText(100000));
}

TEST_F(CompressionTest, PausesFollowEveryPiece) {
  fs::create_directories(base_.path() + "/logs/raw");
  const std::string log = raw("Bob-1.ascension-log.sqlite3");
  // Random bytes do not compress: the copy is about as long as the file.
  std::string noise(200000, '\0');
  // A fixed start value gives the same noise in each run. The top byte is used because the low
  // bits of such a generator repeat after short periods.
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  writeFile(log, noise);
  int pauses = 0;
  LogCompression counting([&] { ++pauses; });
  counting.compress_log_file(log);
  const size_t copy = fs::file_size(log + ".bz2");
  // Rounds up: 200000 bytes make 13 pieces of 16376 and 7 pieces of 32760.
  const auto pieces = [](size_t bytes, size_t piece) { return static_cast<int>((bytes + piece - 1) / piece); };
  // One pause follows each piece of compressor output and each piece of the copy read back. The
  // upper bound allows one piece more, since nextPiece may return less than a full piece before
  // the last.
  EXPECT_GE(pauses, pieces(copy, kCompressedPieceBytes) + pieces(copy, kFilePieceBytes));
  EXPECT_LE(pauses, pieces(copy, kCompressedPieceBytes) + 1 + pieces(copy, kFilePieceBytes));

  std::vector<std::string> pieceList = {"a", "bc", "d"};
  size_t next = 0;
  int throttled = 0;
  EXPECT_EQ(throttle_chunks([&]() -> std::optional<std::string> {
              if (next == pieceList.size()) return std::nullopt;
              return pieceList[next++];
            },
                            [&] { ++throttled; }),
            "abcd");
  // Three pieces give three pauses; the nullopt that ends the source gives none.
  EXPECT_EQ(throttled, 3);
}

TEST_F(CompressionTest, FailureEndsTheRunAndIsPrintedByItsThread) {
  fs::create_directories(base_.path() + "/logs/raw");
  // A directory where the first log should be: it cannot be read.
  fs::create_directories(raw("Bob-1.ascension-log.sqlite3"));
  writeFile(raw("Bob-2.ascension-log.sqlite3"), "x");
  auto compression = std::make_shared<LogCompression>([] {});
  test_support::CapturedStdout capture;
  start_compress_earlier_logs(compression, "Bob", 3).get();
  const std::string printed = capture.take();
  EXPECT_THAT(printed, ::testing::StartsWith("compressing " + raw("Bob-1.ascension-log.sqlite3") +
                                             "\nError: log compression failed: cannot read "));
  EXPECT_TRUE(fs::exists(raw("Bob-2.ascension-log.sqlite3"))) << "later files are not handled";
  EXPECT_FALSE(fs::exists(raw("Bob-2.ascension-log.sqlite3.bz2")));
}

// The plain file goes only when the compressed copy's name is known to be
// on disk: a directory that cannot be synced fails the run and keeps the
// plain file, whether the copy was written now or by an earlier run. The
// failure at hand is a directory its user may write but not read; root
// reads every directory, so the run is made by another user in a child.
TEST_F(CompressionTest, DirectoryThatCannotBeSyncedKeepsThePlainFile) {
  constexpr uid_t kOtherUser = 65534;
  const bool root = ::geteuid() == 0;
  for (const bool copyThere : {false, true}) {
    const std::string dir = base_.path() + (copyThere ? "/with-copy" : "/fresh");
    const std::string p = dir + "/Bob-1.ascension-log.sqlite3";
    fs::create_directories(dir);
    writeFile(p, bigText(20000));
    if (copyThere) {
      quick_.compress_log_file(p);  // prints; its lines are not checked here
      // Puts the plain file back beside its copy, the state left by a run stopped before the
      // removal. The run then takes the branch that checks an existing copy.
      writeFile(p, bigText(20000));
    }
    // Lets the other user pass through the base directory to reach dir.
    fs::permissions(base_.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    if (root) {
      ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
      ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
    }
    // Write and search rights are enough to create, rename and open files by name, but opening the
    // directory itself for the sync needs the read right.
    fs::permissions(dir, fs::perms::owner_write | fs::perms::owner_exec);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is changed first, because after setuid the process no longer has the right to do
      // it. Status 3 keeps a failed setup apart from the expected 1, and _exit leaves without
      // running the parent's cleanup in the child.
      if (root && (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) ::_exit(3);
      try {
        LogCompression([] {}).compress_log_file(p);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Restored before the checks on the status, so that the directory can be listed again even if
    // one of them ends the test.
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << (copyThere ? "copy there" : "fresh") << ": the run fails";
    EXPECT_TRUE(readFile(p) == bigText(20000)) << (copyThere ? "copy there" : "fresh") << ": the plain file stays";
    // In the fresh case too the copy is there: the failure comes at the directory sync, after the
    // rename.
    EXPECT_TRUE(decompressFile(p + ".bz2") == bigText(20000)) << (copyThere ? "copy there" : "fresh");
  }
}

// Holds the first run inside its first pause until released.
struct Gate {
  std::mutex mu;
  // Serves both directions: the test waits on it for entered, the run for open.
  std::condition_variable cv;
  bool entered = false;  // guarded by mu
  bool open = false;     // guarded by mu
  void pause() {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    // The condition is tested before sleeping, so once the gate is open all later pauses, those of
    // the second run included, return at once.
    cv.wait(lock, [this] { return open; });
  }
};

TEST_F(CompressionTest, OneRunWorksAtATime) {
  fs::create_directories(base_.path() + "/logs/raw");
  writeFile(raw("Ann-1.ascension-log.sqlite3"), bigText(50000));
  writeFile(raw("Ben-1.ascension-log.sqlite3"), bigText(50000));
  auto gate = std::make_shared<Gate>();
  auto compression = std::make_shared<LogCompression>([gate] { gate->pause(); });
  test_support::CapturedStdout capture;
  Waitable<void> first = start_compress_earlier_logs(compression, "Ann", 2);
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->entered; });
  }
  Waitable<void> second = start_compress_earlier_logs(compression, "Ben", 2);
  // Ann's run holds the lock inside its pause: Ben's run cannot have ended.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  first.get();
  second.get();
  const std::string printed = capture.take();
  const std::string ann = raw("Ann-1.ascension-log.sqlite3");
  const std::string ben = raw("Ben-1.ascension-log.sqlite3");
  EXPECT_EQ(printed, "compressing " + ann + "\ncompressed " + ann + "\ncompression ok, removing file " + ann +
                         "\ncompressing " + ben + "\ncompressed " + ben + "\ncompression ok, removing file " + ben +
                         "\n");
}

}  // namespace
}  // namespace trevalo
