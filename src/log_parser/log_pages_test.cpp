/*
 * Checks logs_page against real files: the list page, built from file names alone, and the report
 * of a log that is plain, compressed, missing, damaged, still being written or left by a killed
 * writer. Each test gets its own base directory for the logs and its own working directory, so the
 * relative names of the scratch copy and the reports land there. The tests go through page(),
 * which returns the text and keeps the printed lines in printed_. Those lines show which source
 * was read and how far a failing call came.
 */
#include "log_parser/log_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_parser/bzip2_stream.h"
#include "log_parser/compression.h"
#include "qeth/database.h"
#include "qeth/util.h"
#include "testing/captured_stdout.h"
#include "testing/files.h"
#include "testing/killed_writes.h"
#include "testing/pageload_log.h"
#include "testing/state_fixture.h"
#include "testing/temp_directory.h"

namespace trevalo {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::writeFile;
using ::testing::HasSubstr;
using namespace std::string_literals;

const char* const kOpening =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features are "
    "still being developed.<table>\n";


// A base directory for the logs and a working directory for the scratch
// copy and the report files.
class LogPagesTest : public ::testing::Test {
 protected:
  // The path ends with a slash, so the tests append file names to it directly.
  std::string logDir() const { return getDirectoryPath("sqlite3 log"); }

  // A log of three fights, one turn each.
  void writeLog(const std::string& character, int64_t ascension) {
    test_support::PageloadLogWriter log(character, ascension);
    addFights(log, 3);
    log.flush();
  }
  // Turn counts and monster names start from 0 on each call: 2 fights and then 3 on one writer
  // give 5 rows, with monsters 0, 1, 0, 1 and 2.
  static void addFights(test_support::PageloadLogWriter& log, int count) {
    for (int i = 0; i < count; ++i) {
      test_support::LogStatus before, after;
      before.turns = i;
      after.turns = i + 1;
      // With i = 2 the turn count goes from 2 to 3, and the report tests look for "(3)" beside
      // "monster 2".
      log.add(test_support::statusJson(before), "/adventure.php", "/fight.php",
              ">You're fighting <span id='monname'>monster " + std::to_string(i) + "</span><",
              test_support::statusJson(after));
    }
  }

  // logs_page with stdout captured into printed_.
  std::string page(const std::optional<std::string>& which) {
    test_support::CapturedStdout capture;
    try {
      std::string text = logs_page(which);
      printed_ = capture.take();
      return text;
    } catch (...) {
      // The output is kept on failure too, so a test can compare the lines printed before the
      // throw.
      printed_ = capture.take();
      throw;
    }
  }

  test_support::TempTrevaloDirectory base_;
  test_support::TempDirectory work_{"trevalo-log-pages"};
  // Declared after work_, whose path it needs; members are destroyed in reverse order, so inside_
  // goes before work_ does.
  test_support::WorkingDirectory inside_{work_.path()};
  std::string printed_;
};

TEST_F(LogPagesTest, ListHasOneRowPerCharacterNewestFirst) {
  // "a-b-12" splits at its last dash, because only digits may stand between that dash and the
  // suffix. "Bob-3Xascension-log.sqlite3" does match the pattern, where a dot stands for any
  // character, and is dropped by the exact comparison of the suffix in logEntry.
  const char* names[] = {
      "Bob-3.ascension-log.sqlite3",     "Bob-12.ascension-log.sqlite3",  "Bob-5.ascension-log.sqlite3.bz2",
      "Bob-007.ascension-log.sqlite3",   "Zed-1.ascension-log.sqlite3",   "alice-2.ascension-log.sqlite3.bz2",
      "Bob-x-4.ascension-log.sqlite3",   "a-b-12.ascension-log.sqlite3",  "Big-123456789012345678901234567890.ascension-log.sqlite3",
      "Big-99.ascension-log.sqlite3",
      // Not logs:
      "nonumber.ascension-log.sqlite3",  "Bob-3.ascension-log.sqlite3-journal", "Bob-3Xascension-log.sqlite3",
      "Bob-3.ascension-log.sqlite3-wal",   "Bob-3.ascension-log.sqlite3-shm", "Bob-5.ascension-log.sqlite3.bz2-journal",
      "Bob-9.ascension-log.sqlite3.bz2.tmp", "temp-file12.tmp", "-4.ascension-log.sqlite3", "Bob-.ascension-log.sqlite3",
  };
  // Empty files are enough, since the list opens none of them.
  for (const char* name : names) writeFile(logDir() + name, "");
  // Names sort by byte value, so "Zed" comes before "a-b". Numbers are compared as digit strings
  // without leading zeros, the longer one being the larger: 30 digits beat "99", and "007" counts
  // as 7, between 12 and 5.
  const std::string want = std::string(kOpening) +
                           "<tr><td>Big</td><td><a href=\"custom-logs?which=Big-123456789012345678901234567890\">"
                           "123456789012345678901234567890</a>, <a href=\"custom-logs?which=Big-99\">99</a></td></tr>\n"
                           "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-12\">12</a>, "
                           "<a href=\"custom-logs?which=Bob-7\">7</a>, "
                           "<small><a href=\"custom-logs?which=Bob-5\">5</a></small>, "
                           "<a href=\"custom-logs?which=Bob-3\">3</a></td></tr>\n"
                           "<tr><td>Bob-x</td><td><a href=\"custom-logs?which=Bob-x-4\">4</a></td></tr>\n"
                           "<tr><td>Zed</td><td><a href=\"custom-logs?which=Zed-1\">1</a></td></tr>\n"
                           "<tr><td>a-b</td><td><a href=\"custom-logs?which=a-b-12\">12</a></td></tr>\n"
                           "<tr><td>alice</td><td><small><a href=\"custom-logs?which=alice-2\">2</a></small></td></tr>\n"
                           "</table></body></html>";
  EXPECT_EQ(page(std::nullopt), want);
  EXPECT_EQ(printed_, "");
  // A slash or a NUL byte in the name leads to the list instead of a report. The s suffix keeps
  // the NUL and the "x" after it; a plain literal would end at "Bob-3" and ask for a report.
  for (const std::string& which : {"../Bob-3"s, "x/y"s, "/"s, "Bob-3\0x"s}) EXPECT_EQ(page(which), want) << which;
  EXPECT_FALSE(fs::exists(kScratchLogCopy));
}

TEST_F(LogPagesTest, EmptyOrMissingDirectoryGivesAnEmptyList) {
  // Looked up through base_, because getDirectoryPath, which logDir() calls, creates the
  // directory.
  EXPECT_FALSE(fs::exists(base_.path() + "/logs"));
  EXPECT_EQ(page(std::nullopt), std::string(kOpening) + "</table></body></html>");
  EXPECT_TRUE(fs::is_directory(base_.path() + "/logs/raw"));
}

TEST_F(LogPagesTest, PlainAndCompressedLogOfOneNumberGiveTwoLinks) {
  // Both files give the name "Bob" and the number 5, so neither sorts before the other and the
  // stable sort leaves them in directory order, which is unspecified.
  writeFile(logDir() + "Bob-5.ascension-log.sqlite3", "");
  writeFile(logDir() + "Bob-5.ascension-log.sqlite3.bz2", "");
  const std::string text = page(std::nullopt);
  EXPECT_THAT(text, HasSubstr("<small><a href=\"custom-logs?which=Bob-5\">5</a></small>"));
  // Accepts either link in first place; the comma at the end shows that a second one follows.
  EXPECT_THAT(text, ::testing::ContainsRegex("<td><(small><)?a href=\"custom-logs\\?which=Bob-5\">5</a>(</small>)?, "));
}

TEST_F(LogPagesTest, ReportOfAPlainLogIsSavedAndReturned) {
  writeLog("Bob", 2);
  const std::string text = page("Bob-2");
  // The "rsgood" line is printed within write_log_report, between the two lines of reportPage; its
  // number here matches the three fights in the log.
  EXPECT_EQ(printed_, "processing " + logDir() + "Bob-2.ascension-log.sqlite3\n  parsing log\n"
                      "temp-logparse-file.sqlite3 length rsgood: 3\nlog parsing done!\n");
  EXPECT_EQ(readFile("parsed-log-Bob-2.html"), text);
  EXPECT_THAT(text, ::testing::StartsWith("<html>\n<head>\n"));
  EXPECT_THAT(text, ::testing::EndsWith("</div>\n\n</body>\n</html>")) << "the day fragment is followed by an empty line";
  EXPECT_THAT(text, HasSubstr("(1)</span> monster 0<br>\n"));
  EXPECT_THAT(text, HasSubstr("(3)</span> monster 2<br>\n"));
  EXPECT_TRUE(fs::exists(logDir() + "Bob-2.ascension-log.sqlite3")) << "the log itself is left alone";
}

TEST_F(LogPagesTest, CompressedLogIsPreferredAndGivesTheSameReport) {
  writeLog("Bob", 2);
  const std::string plainReport = page("Bob-2");
  LogCompression([] {}).compress_log_file(logDir() + "Bob-2.ascension-log.sqlite3");
  // The plain log must be gone by now, so that the file written next is a new one and not a
  // changed database.
  ASSERT_FALSE(fs::exists(logDir() + "Bob-2.ascension-log.sqlite3"));
  // A plain log of the same name that is not read.
  writeFile(logDir() + "Bob-2.ascension-log.sqlite3", "not a database");
  // Reading the plain file would fail, as it is no database, so an equal report must come from the
  // compressed log.
  EXPECT_EQ(page("Bob-2"), plainReport);
  EXPECT_EQ(printed_, "processing compressed " + logDir() + "Bob-2.ascension-log.sqlite3.bz2\n  parsing log\n"
                      "temp-logparse-file.sqlite3 length rsgood: 3\nlog parsing done!\n");
}

TEST_F(LogPagesTest, MissingLogFailsWithoutCreatingIt) {
  // The old text shows the order of steps: backupInto empties the scratch copy before it opens the
  // log, so the text is gone although the call fails.
  writeFile(kScratchLogCopy, "an earlier copy");
  EXPECT_THROW(page("Nobody-1"), SqliteError);
  EXPECT_EQ(printed_, "processing " + logDir() + "Nobody-1.ascension-log.sqlite3\n");
  // Opening with Mode::ReadWrite must not create the log, or a mistyped name would turn up in the
  // list afterwards.
  EXPECT_FALSE(fs::exists(logDir() + "Nobody-1.ascension-log.sqlite3"));
  EXPECT_EQ(readFile(kScratchLogCopy), "") << "the scratch copy is emptied first";
  EXPECT_FALSE(fs::exists("parsed-log-Nobody-1.html"));
}

TEST_F(LogPagesTest, DamagedCompressedLogFailsWithoutAReport) {
  writeLog("Bob", 2);
  const std::string plain = logDir() + "Bob-2.ascension-log.sqlite3";
  LogCompression([] {}).compress_log_file(plain);
  const std::string good = readFile(plain + ".bz2");
  std::string corrupted = good;
  // Inverting the bits changes every one of the ten bytes, whatever they held. The compressed log
  // must be at least 110 bytes long for this.
  for (size_t i = 100; i < 110; ++i) corrupted[i] = static_cast<char>(~corrupted[i]);
  struct Case {
    const char* what;
    std::string data;
  };
  // The two shortened files just run out of input, which the loop in decompressInto takes for the
  // end of the file, so the missing end is left for finish() to notice. Bytes after a complete
  // stream count as damage as well.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() * 2 / 3)},
      {"cut just before the end mark", good.substr(0, good.size() - 2)},
      {"corrupted", corrupted},
      {"followed by more data", good + "more"},
  };
  for (const Case& c : cases) {
    writeFile(plain + ".bz2", c.data);
    try {
      page("Bob-2");
      // Reached only when page() returns; an exception of another type leaves the loop and fails
      // the test.
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const Bzip2Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("damaged bzip2 file " + plain + ".bz2")) << c.what;
    }
    // Without the "parsing log" line, the failure is known to come from the decompression and not
    // from the parser.
    EXPECT_EQ(printed_, "processing compressed " + plain + ".bz2\n") << c.what;
    EXPECT_FALSE(fs::exists("parsed-log-Bob-2.html")) << c.what;
  }
}

TEST_F(LogPagesTest, LiveLogIsCopiedWhileItsOwnerKeepsWriting) {
  // The writer lives until the end of the test, so its handle on the log stays open during both
  // copies.
  test_support::PageloadLogWriter log("Live", 4);
  addFights(log, 2);
  log.flush();
  // The same process writes and copies the log. On POSIX, closing any descriptor of a file drops
  // all the fcntl locks the process holds on it, so a copy made with plain reads could take the
  // writer's locks away.
  EXPECT_THAT(page("Live-4"), HasSubstr("monster 1"));
  EXPECT_THAT(printed_, HasSubstr("length rsgood: 2\n"));
  // The owner's handle still writes, and the next report sees its rows.
  addFights(log, 3);
  log.flush();
  // Counts the 2 + 3 rows in the log itself, which tells a lost write apart from an outdated copy.
  Database check(log.path(), Database::Mode::ReadOnly);
  EXPECT_EQ(queryDatabase(check, "SELECT count(*) FROM pageloads", {})[0][0], "5");
  page("Live-4");
  EXPECT_THAT(printed_, HasSubstr("length rsgood: 5\n"));
}

TEST_F(LogPagesTest, LaterReportsOverwriteTheScratchCopyAndKeepEarlierReports) {
  writeLog("Ann", 1);
  // The log without rows comes second, so that a row left over from Ann's copy would show in the
  // count below.
  test_support::PageloadLogWriter empty("Ben", 1);
  empty.flush();
  const std::string first = page("Ann-1");
  const std::string second = page("Ben-1");
  EXPECT_EQ(readFile("parsed-log-Ann-1.html"), first);
  EXPECT_EQ(readFile("parsed-log-Ben-1.html"), second);
  Database scratch(kScratchLogCopy, Database::Mode::ReadOnly);
  EXPECT_EQ(queryDatabase(scratch, "SELECT count(*) FROM pageloads", {})[0][0], "0");
}

// What SQLite left beside an earlier scratch copy must not spoil the next
// report. A report stopped while the plain log was being copied (the
// program killed, the machine down) leaves the copy's rollback journal:
// SQLite would take it for an interrupted write of the next copy (a
// read-only open refuses the file, a writable one would play old pages back
// into it). A write-ahead log (of a copy in that mode, or put there by
// hand) would be read as part of the next copy.
TEST_F(LogPagesTest, SideFilesLeftBesideTheScratchCopyDoNotSpoilTheNextReport) {
  writeLog("Bob", 2);
  const std::string plainReport = page("Bob-2");
  // From here on the reports go through decompressInto, where SQLite takes no part in writing the
  // copy and so cannot clear old side files itself.
  LogCompression([] {}).compress_log_file(logDir() + "Bob-2.ascension-log.sqlite3");
  struct Case {
    const char* suffix;
    const char* journalMode;
    bool committed;  // the write is committed (into the log), or left open (in the journal)
  };
  const Case cases[] = {{"-journal", "DELETE", false}, {"-wal", "WAL", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    {
      // Taken in the middle of a large write, as a killed program leaves it.
      const std::string other = std::string("other") + c.suffix + ".sqlite3";
      Database db(other);
      execDatabase(db, std::string("PRAGMA journal_mode=") + c.journalMode, {});
      // With a cache of one page, SQLite has to write changed pages out before the transaction
      // ends, so the side file is filled while the write is still open.
      execDatabase(db, "PRAGMA cache_size=1", {});
      // Keeps the committed pages in the write-ahead log instead of having them moved into the
      // database file.
      execDatabase(db, "PRAGMA wal_autocheckpoint=0", {});
      execDatabase(db, "CREATE TABLE t(x)", {});
      execDatabase(db, "BEGIN", {});
      execDatabase(db,
                   "INSERT INTO t WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) "
                   "SELECT randomblob(500) FROM c",
                   {});
      // Committing in DELETE mode would remove the journal, so that case stays open. In WAL mode
      // the commit is needed, as readers ignore pages without one.
      if (c.committed) execDatabase(db, "COMMIT", {});
      // A tiny side file would let the test pass without proving anything.
      ASSERT_GT(fs::file_size(other + c.suffix), 4096u);
      // Copied while db is open: SQLite removes the journal when the transaction ends and the
      // write-ahead log when the last connection closes.
      fs::copy_file(other + c.suffix, kScratchLogCopy + std::string(c.suffix), fs::copy_options::overwrite_existing);
      if (!c.committed) execDatabase(db, "ROLLBACK", {});
    }
    EXPECT_EQ(page("Bob-2"), plainReport);
    EXPECT_EQ(printed_, "processing compressed " + logDir() + "Bob-2.ascension-log.sqlite3.bz2\n  parsing log\n"
                        "temp-logparse-file.sqlite3 length rsgood: 3\nlog parsing done!\n");
  }
}

// A log left by a program killed while writing it is read through SQLite:
// its report holds every committed row, before and after its compression,
// and the scratch copy stands alone, with nothing beside it.
TEST_F(LogPagesTest, ReportOfALogLeftByAKilledProgramHoldsEveryCommittedRow) {
  int64_t ascension = 1;
  for (const test_support::KilledLog how : test_support::kKilledLogs) {
    SCOPED_TRACE(test_support::describe(how));
    // Built before writeKilledLog moves ascension on, so both use the same number and every kind
    // of leftover gets a log of its own.
    const std::string which = "Kid-" + std::to_string(ascension);
    const std::string log = test_support::writeKilledLog("Kid", ascension++, 3, how);
    const std::string report = page(which);
    EXPECT_THAT(printed_, HasSubstr("length rsgood: 3\n"));
    EXPECT_THAT(report, HasSubstr("(3)</span> monster 2<br>\n"));
    // backupInto ends by setting journal_mode=DELETE, so reading the copy leaves no write-ahead
    // log or index beside it.
    for (const char* suffix : kDatabaseSideFiles) EXPECT_FALSE(fs::exists(kScratchLogCopy + std::string(suffix))) << suffix;
    LogCompression([] {}).compress_log_file(log);
    // An equal report shows that the compression kept the committed rows too, including those that
    // were not yet in the main file.
    EXPECT_EQ(page(which), report);
    EXPECT_EQ(printed_, "processing compressed " + log + ".bz2\n  parsing log\n"
                        "temp-logparse-file.sqlite3 length rsgood: 3\nlog parsing done!\n");
    for (const char* suffix : kDatabaseSideFiles) EXPECT_FALSE(fs::exists(kScratchLogCopy + std::string(suffix))) << suffix;
  }
}

TEST_F(LogPagesTest, NamesWithBlanksDotsOrOtherLettersAreLinkedEncodedAndShownAsText) {
  struct Case {
    std::string character;
    std::string row;
  };
  // The cell is escaped as HTML and the link is percent-encoded byte by byte, so the two UTF-8
  // bytes of one letter become "%C3%AB". The last name would close the href attribute and open a
  // tag if it were inserted raw.
  const Case cases[] = {
      {"Bob Smith", "<tr><td>Bob Smith</td><td><a href=\"custom-logs?which=Bob%20Smith-1\">1</a></td></tr>\n"},
      {"Mr. X", "<tr><td>Mr. X</td><td><a href=\"custom-logs?which=Mr%2E%20X-1\">1</a></td></tr>\n"},
      {"Zo\xc3\xab", "<tr><td>Zo\xc3\xab</td><td><a href=\"custom-logs?which=Zo%C3%AB-1\">1</a></td></tr>\n"},
      {"a\"><b>&", "<tr><td>a&quot;&gt;&lt;b&gt;&amp;</td><td><a href=\"custom-logs?which=a%22%3E%3Cb%3E%26-1\">1</a>"
                  "</td></tr>\n"},
  };
  for (const auto& c : cases) writeFile(logDir() + c.character + "-1.ascension-log.sqlite3", "");
  const std::string list = page(std::nullopt);
  for (const auto& c : cases) EXPECT_THAT(list, HasSubstr(c.row)) << c.character;
}

TEST_F(LogPagesTest, LeadingZerosLinkToALogThatIsNotFound) {
  writeLog("Bob", 7);
  // The list drops the zeros, so its link asks for "Bob-7", while reportPage builds the file name
  // from the chosen text as it stands and does not find "Bob-007".
  fs::rename(logDir() + "Bob-7.ascension-log.sqlite3", logDir() + "Bob-007.ascension-log.sqlite3");
  EXPECT_THAT(page(std::nullopt), HasSubstr("<a href=\"custom-logs?which=Bob-7\">7</a>"));
  EXPECT_THROW(page("Bob-7"), SqliteError);
}

}  // namespace
}  // namespace trevalo
