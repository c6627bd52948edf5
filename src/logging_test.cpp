/*
 * Checks the logging functions at two levels: the formatters that build a line and hide secrets in
 * it, and the paths that carry lines into files. A timed or logged call puts its line on a channel
 * of the test reference as an operation, and runLogs then runs what waits there, so a test logs
 * first, calls runLogs and reads the file last. Other tests drive the file writers directly, with
 * files that get removed, replaced, blocked by a directory or limited in size. Failures are looked
 * for on the captured standard output, since that is where the code reports them.
 */
#include "logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "qeth/util.h"
#include "state.h"
#include "testing/captured_stdout.h"
#include "testing/temp_directory.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Runs each test in a fresh working directory, where the text logs go.
class LoggingTest : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so two of these tests cannot run at once
  // in threads of one process. The old path is saved before the change because TearDown needs it
  // to return.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has already left the directory when dir_
  // goes away.
  void TearDown() override {
    fs::current_path(old_);
  }

  // A file that cannot be opened gives an empty list, not an error. A last line without its
  // newline counts like any other: "a\nb" and "a\nb\n" both give two lines, so a check of the
  // final newline has to read the raw bytes.
  static std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  test_support::TestRef t_ = test_support::makeTestRef();
  test_support::TempDirectory dir_{"trevalo-logging"};
  fs::path old_;
};

// Durations are rounded to one decimal, 12.34 to 12.3 and 123456789.06 to 123456789.1. A duration
// line pads the number to 8 columns and the end of an interval pads it to 7; a longer number
// widens the field instead of losing digits.
TEST(LogFormat, NumbersAndPadding) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The expected lines pad with 35 - size(), an unsigned subtraction that would wrap to a huge
  // count for a time text over 35 characters. A time on the full hour keeps the text well below
  // that.
  const WallTime noon = WallTime{} + std::chrono::hours(24 * 365 * 41 + 12);
  // The two interval cases also fix the depth marks: one colon per level, so depth 0 ends in " <]"
  // and depth 2 starts with " ::>]".
  const Case cases[] = {
      {durationLine(12.34, "getState"), "[    12.3ms] getState"},
      {durationLine(0.0, "x"), "[     0.0ms] x"},
      {durationLine(123456789.06, "slow"), "[123456789.1ms] slow"},
      {intervalEndLine(noon, 0, "A", 12.34), "  [" + showUtcTime(noon) + std::string(35 - showUtcTime(noon).size(), ' ') +
                                                  " <] A (   12.3ms)"},
      {intervalStartLine(noon, 2, "B"),
       "  [" + showUtcTime(noon) + std::string(35 - showUtcTime(noon).size(), ' ') + " ::>] B"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // A time text longer than the field is not cut.
  const std::string longLabel = intervalStartLine(noon + std::chrono::nanoseconds(123456789), 0, "L");
  EXPECT_THAT(longLabel, StartsWith("  [" + showUtcTime(noon + std::chrono::nanoseconds(123456789))));
}

// A secret is found by its name, in query, cookie and printed list form, and its value is replaced
// up to where that form ends it: an ampersand, a semicolon, a closing quote or the end of the
// line. An empty value stays empty, as there is nothing to hide.
TEST(LogFormat, SecretsAreHidden) {
  struct Case {
    std::string line;
    std::string want;
  };
  // The near misses matter as much as the hits: "passwords" is another name, and "password"
  // standing as a value names nothing, so both lines stay unchanged. In the list with "challenge",
  // that value is kept while "response" is hidden, both as a list entry and as response=r2.
  const Case cases[] = {
      {"/login.php?loginname=a&password=secret&x=1", "/login.php?loginname=a&password=<hidden>&x=1"},
      {"/login.php?password=", "/login.php?password="},
      {"Cookie: PHPSESSID=abc123; other=1", "Cookie: PHPSESSID=<hidden>; other=1"},
      {"/x Just [(\"loginname\",\"a\"),(\"password\",\"p\\\"w\")]",
       "/x Just [(\"loginname\",\"a\"),(\"password\",\"<hidden>\")]"},
      {"(\"password\",\"unterminated", "(\"password\",\"<hidden>"},
      {"nothing to hide", "nothing to hide"},
      // Printed texts stay whole: an escaped quote ends the value, other
      // escapes belong to it.
      {"\"{\\\"a\\\":\\\"password=x\\\",\\\"b\\\":\\\"keep\\\"}\"",
       "\"{\\\"a\\\":\\\"password=<hidden>\\\",\\\"b\\\":\\\"keep\\\"}\""},
      {"\"proxy:/login.php?password=caf\\233\\\\x&y=1\"  Nothing", "\"proxy:/login.php?password=<hidden>&y=1\"  Nothing"},
      {"\"PHPSESSID=ab\\ncd\"", "\"PHPSESSID=<hidden>\\ncd\""},
      {"raw password=trailing\\", "raw password=<hidden>"},
      // Every spelling a form reader takes for the password, encoded names
      // too, and the hash login's response.
      {"/login.php?Password=s1&PASSWORD=s2&password[]=s3", "/login.php?Password=<hidden>&PASSWORD=<hidden>&password[]=<hidden>"},
      {"/login.php?password%5B%5D=s1&pass%77ord=s2", "/login.php?password%5B%5D=<hidden>&pass%77ord=<hidden>"},
      {"\"proxy:/x\\npassword=s1\"", "\"proxy:/x\\npassword=<hidden>\""},
      {"Just [(\"Password\",\"s1\"),(\"password[]\",\"s2\"),(\" password\",\"s3\")]",
       "Just [(\"Password\",\"<hidden>\"),(\"password[]\",\"<hidden>\"),(\" password\",\"<hidden>\")]"},
      {"Just [(\"challenge\",\"c1\"),(\"response\",\"r1\")] response=r2",
       "Just [(\"challenge\",\"c1\"),(\"response\",\"<hidden>\")] response=<hidden>"},
      {"Just [(\"passwords\",\"kept\"),(\"a\",\"password\")]", "Just [(\"passwords\",\"kept\"),(\"a\",\"password\")]"},
  };
  for (const auto& c : cases) EXPECT_EQ(hideSecrets(c.line), c.want) << c.line;
}

// A JSON body read as a form becomes one pair whose name contains the password, so hiding values
// alone would still write it out. That is why the first two login cases lose their names too. With
// a response field present the names and the loginname stay, and an empty password is replaced as
// well, unlike in hideSecrets. On /main.php a response is ordinary data and is kept.
TEST(LogFormat, ARefusedLoginKeepsNoNameOrValueOfItsBody) {
  struct Case {
    const char* target;
    OptParams params;
    OptParams kept;
  };
  // One hidden pair stands for each pair of the body, so the number of fields can still be read
  // from the log.
  const std::pair<std::string, std::string> hidden{kHiddenValue, kHiddenValue};
  const Case cases[] = {
      {"/login.php", Params{{"loginname", "hero"}, {"password", "s1"}}, Params{hidden, hidden}},
      {"/x/../login.php", Params{{"{\"password\":\"s1\"}", ""}}, Params{hidden}},
      {"/login.php", Params{{"loginname", "hero"}, {"password", ""}, {"response", "r1"}},
       Params{{"loginname", "hero"}, {"password", kHiddenValue}, {"response", kHiddenValue}}},
      {"/main.php", Params{{"response", "2"}, {"Password", "s1"}}, Params{{"response", "2"}, {"Password", kHiddenValue}}},
      {"/login.php", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(loggableParams(makeUri(c.target), c.params), c.kept);
  }
}

// Start and end lines are queued as they happen, which gives the order A start, B start, B end, A
// end. The callback's result passes through the outer call unchanged.
TEST_F(LoggingTest, NestedIntervalsAreMarkedByDepth) {
  int result = log_time_interval(t_.ref, "A", [&] {
    log_time_interval(t_.ref, "B", [] {});
    return 7;
  });
  EXPECT_EQ(result, 7);
  // Each interval raises the depth for its callback and lowers it on return. A count left above 0
  // here would put extra colons on the lines of later intervals.
  EXPECT_EQ(t_.ref.intervalDepth().load(), 0);
  t_.runLogs();
  const auto got = lines(kTimingLog);
  ASSERT_EQ(got.size(), 4u);
  // The closing " +" takes however many spaces the padding adds, so this pattern alone does not
  // prove the width. The loop at the end does that.
  const std::string time = "  \\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ UTC +";
  EXPECT_THAT(got[0], MatchesRegex(time + " >\\] A"));
  EXPECT_THAT(got[1], MatchesRegex(time + " :>\\] B"));
  EXPECT_THAT(got[2], MatchesRegex(time + " :<\\] B \\( *[0-9]+\\.[0-9]ms\\)"));
  EXPECT_THAT(got[3], MatchesRegex(time + " <\\] A \\( *[0-9]+\\.[0-9]ms\\)"));
  // Indexes 0 to 2 hold two spaces and the bracket, and 3 to 37 the time, so index 38 must be the
  // space before the depth marks.
  for (const auto& line : got) EXPECT_EQ(line[3 + 35], ' ') << line;  // time padded to 35
}

// The start line is already queued when the callback throws. The failure itself goes to standard
// output at once and the same exception type reaches the caller, while the timing log gets no end
// line.
TEST_F(LoggingTest, FailingIntervalPrintsRethrowsAndLeavesDepthRaised) {
  test_support::CapturedStdout capture;
  EXPECT_THROW(log_time_interval(t_.ref, "load", []() -> int { throw InternalError("boom"); }), InternalError);
  const std::string out = capture.take();
  EXPECT_EQ(out, "log:load exception: InternalError \"boom\"\n");
  // A failed interval does not lower the depth again, so "next" below is marked with one colon
  // although nothing encloses it any more.
  EXPECT_EQ(t_.ref.intervalDepth().load(), 1);

  log_time_interval(t_.ref, "next", [] {});
  t_.runLogs();
  const auto got = lines(kTimingLog);
  ASSERT_EQ(got.size(), 3u);  // no end line for "load"
  EXPECT_THAT(got[0], HasSubstr(" >] load"));
  EXPECT_THAT(got[1], HasSubstr(" :>] next"));
  EXPECT_THAT(got[2], HasSubstr(" :<] next ("));
}

// A label is written whole whatever its form, its run-time part copied by
// the lines (the text it was read from is gone before they are written),
// and a secret that the fixed part names is hidden in the joined line.
TEST_F(LoggingTest, LabelsOfEveryFormAreWrittenWholeAndHidden) {
  struct Case {
    // Held as a callable so that the interval starts when its case has its turn, after the old
    // timing file is removed, and not while the table is being built.
    std::function<void()> interval;
    std::string label;
  };
  const std::string name = "/main.php?which=a-rather-long-value";
  const Case cases[] = {
      {[&] { log_time_interval(t_.ref, "read state from db", [] {}); }, "read state from db"},
      {[&] { log_time_interval(t_.ref, name, [] {}); }, name},
      {[&] { log_time_interval(t_.ref, {"fetchpage: ", std::string(name)}, [] {}); }, "fetchpage: " + name},
      {[&] { log_time_interval(t_.ref, {"/login.php?password=", std::string("secret&x=1")}, [] {}); },
       "/login.php?password=<hidden>&x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Makes the count of two lines hold for each case by itself. In the first pass there is no
    // file yet, and fs::remove answers that with false instead of throwing.
    fs::remove(kTimingLog);
    c.interval();
    t_.runLogs();
    const auto got = lines(kTimingLog);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_THAT(got[0], ::testing::EndsWith(" >] " + c.label));
    EXPECT_THAT(got[1], HasSubstr(" <] " + c.label + " ("));
  }

  test_support::CapturedStdout capture;
  EXPECT_THROW(log_time_interval(t_.ref, {"fetchpage: ", name}, []() -> int { throw InternalError("boom"); }),
               InternalError);
  // The failure text joins both parts of the label too, although it is printed directly and does
  // not pass through the timing log.
  EXPECT_EQ(capture.take(), "log:fetchpage: " + name + " exception: InternalError \"boom\"\n");
}

// The line is queued after the callback has returned, with its duration and its result passed on.
// The callback that throws therefore leaves no line, and three calls give two lines.
TEST_F(LoggingTest, LuaLinesAreTimedAndGuardThemselves) {
  EXPECT_EQ(lua_log_line(t_.ref, "getState", [] { return std::string("v"); }), "v");
  EXPECT_THROW(lua_log_line(t_.ref, "never", []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  lua_log_line(t_.ref, "trevalo_debug_print: hi", [] {});
  t_.runLogs();
  const auto got = lines(kLuaLog);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], MatchesRegex("\\[ *[0-9]+\\.[0-9]ms\\] getState"));
  EXPECT_THAT(got[1], MatchesRegex("\\[ *[0-9]+\\.[0-9]ms\\] trevalo_debug_print: hi"));

  // A lua-log.txt that cannot be written is reported by the operation itself.
  fs::remove(kLuaLog);
  // A directory under the log's name makes opening it for writing fail for any user, root
  // included, which taking away permissions would not.
  fs::create_directory(kLuaLog);
  lua_log_line(t_.ref, "x", [] {});
  // The call above has just queued the line. The file is opened when runLogs runs the operation,
  // so capturing from here on catches the message.
  test_support::CapturedStdout capture;
  EXPECT_NO_THROW(t_.runLogs());
  EXPECT_THAT(capture.take(), StartsWith("lua_log_line error:"));
}

// The limit is 1024 bytes and is inclusive: a text of 1024 stays whole, while one of 1025 is cut
// to 1024 and gets its full size appended, even though the result is longer than the original.
TEST(LogFormat, LongFormValuesAndUrisAreShortened) {
  const std::string kib(1024, 'k');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {kib, kib},
      {kib + "x", kib + "... (1025 bytes)"},
      {kib + std::string(60000000, 'y'), kib + "... (60001024 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortenForLog(c.text), c.want) << c.text.size();

  const std::string value(5000, 'v');
  const std::string shortValue = std::string(1024, 'v') + "... (5000 bytes)";
  // The same 5000 bytes serve as a value, a password and a name. Names are shortened like values,
  // but the password is replaced as a whole, so not even its length shows.
  const Params form = {{"a", value}, {"password", value}, {value, "1"}};
  const std::string printed = "[(\"a\",\"" + shortValue + "\"),(\"password\",\"<hidden>\"),(\"" + shortValue + "\",\"1\")]";
  EXPECT_EQ(loggedParams(form), printed);
  EXPECT_EQ(loggedParams(OptParams(form)), "Just " + printed);
  EXPECT_EQ(loggedParams(OptParams()), "Nothing");
  const Uri uri = makeUri("/a.php?q=" + std::string(2000, 'q'));
  // The path and "q=" take 9 bytes, which with the 2000 of the value makes 2009. The cut falls in
  // the printed URI, not in the single value.
  EXPECT_EQ(loggedUri(uri), uri.toString().substr(0, 1024) + "... (2009 bytes)");
}

TEST_F(LoggingTest, LinesGoToTheirChannelsAndFiles) {
  const Uri uri = *Uri::parseReference("/game.php?x=1");
  log_file_retrieval(t_.ref, "proxy:" + uri.toString(), OptParams{});
  // A target given as text is logged as a printed string, in quotes, and a Uri is logged bare.
  // Missing parameters print as Nothing and present ones as Just with the list.
  log_file_retrieval(t_.ref, uri, OptParams{Params{{"a", "1"}, {"password", "secret"}}});
  log_time_url(t_.ref, "request", uri);
  const WallTime start = std::chrono::system_clock::now();
  // The duration is the difference of the two times: 12340 microseconds are 12.34 ms, logged as
  // 12.3.
  http_log_line(t_.ref, "/api.php?what=status", start, start + std::chrono::microseconds(12340));

  // The sizes have to be read before runLogs, which takes the operations from the channels.
  EXPECT_EQ(t_.ref.logChannel()->size(), 3u);
  EXPECT_EQ(t_.ref.mainLogChannel()->size(), 1u);
  t_.runLogs();
  EXPECT_EQ(lines(kFilesDownloadedLog),
            (std::vector<std::string>{"\"proxy:/game.php?x=1\"  Nothing",
                                      "/game.php?x=1  Just [(\"a\",\"1\"),(\"password\",\"<hidden>\")]"}));
  EXPECT_EQ(lines(kTimingLog), std::vector<std::string>{"request: /game.php?x=1"});
  EXPECT_EQ(lines(kHttpLog), std::vector<std::string>{"[    12.3ms] /api.php?what=status"});
}

TEST_F(LoggingTest, AppendCreatesOwnerOnlyFilesAndSurvivesRemoval) {
  appendLineToFile("t.txt", "one");
  struct stat st {};
  ASSERT_EQ(::stat("t.txt", &st), 0);
  // The mask drops the file type bits that st_mode also carries. Logs can hold private game data,
  // so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  appendLineToFile("t.txt", "two");
  EXPECT_EQ(lines("t.txt"), (std::vector<std::string>{"one", "two"}));
  fs::remove("t.txt");
  appendLineToFile("t.txt", "three");
  EXPECT_EQ(lines("t.txt"), std::vector<std::string>{"three"});
  // Appending creates the file but not its directory.
  EXPECT_THROW(appendLineToFile("missing-dir/t.txt", "x"), std::system_error);
}

// The descriptors of this process open on path.
size_t descriptorsOn(const fs::path& path) {
  // The links under /proc/self/fd hold absolute, resolved paths, so the relative name must be
  // resolved the same way to compare equal. canonical throws if the path does not exist, so call
  // this only for existing files.
  const fs::path wanted = fs::canonical(path);
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor may be gone by the time its link is read; the error overload then gives an
    // empty path, which matches nothing. A descriptor on a removed file reads as its path plus "
    // (deleted)" and is not counted either.
    if (fs::read_symlink(entry.path(), error) == wanted) ++n;
  }
  return n;
}

// Unlike appendLineToFile, TextLogFiles keeps its file open between lines, which the count of one
// descriptor after two appends shows. It must therefore notice when the path has come to name
// another file, or lines would go on into the old one.
TEST_F(LoggingTest, KeptLogFilesWriteInOrderAndFollowTheFileTheirPathNames) {
  TextLogFiles files;
  files.append("t.txt", "one");
  files.append("t.txt", "two password=secret");
  struct stat st {};
  ASSERT_EQ(::stat("t.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lines("t.txt"), (std::vector<std::string>{"one", "two password=<hidden>"}));
  EXPECT_EQ(descriptorsOn("t.txt"), 1u);

  // Removed: created anew. Replaced: the new file gets the next lines.
  fs::remove("t.txt");
  files.append("t.txt", "three");
  EXPECT_EQ(lines("t.txt"), std::vector<std::string>{"three"});
  // The temporary stream is closed at the end of this statement, so "other" is on disk before the
  // rename puts the new file in place.
  std::ofstream("new.txt") << "other\n";
  fs::rename("new.txt", "t.txt");
  files.append("t.txt", "four");
  EXPECT_EQ(lines("t.txt"), (std::vector<std::string>{"other", "four"}));
  EXPECT_EQ(descriptorsOn("t.txt"), 1u);

  // A failure is thrown, and a later line opens the file once it can.
  EXPECT_THROW(files.append("dir/t.txt", "x"), std::system_error);
  fs::create_directory("dir");
  // The failed append left nothing behind that blocks the path: "x" is lost, and "y" opens the
  // file normally.
  files.append("dir/t.txt", "y");
  EXPECT_EQ(lines("dir/t.txt"), std::vector<std::string>{"y"});

  // Closed files hold no descriptor; a later line appends to them again.
  files.closeAll();
  EXPECT_EQ(descriptorsOn("t.txt"), 0u);
  files.append("t.txt", "five");
  EXPECT_EQ(lines("t.txt"), (std::vector<std::string>{"other", "four", "five"}));
}

// runBatchedLogAction holds lines until writeHeld. An operation that is not a line first forces
// out what was held before it, so its effects keep their place among the lines.
TEST_F(LoggingTest, HeldLinesGoOutPerFileInOrderAndAFailingFileTellsEachOfItsLines) {
  TextLogFiles files;
  std::vector<std::string> seenByTheOperation;
  const LogAction actions[] = {
      makeLogLineAction("a.txt", "one"),
      makeLogLineAction("b.txt", "x"),
      makeLogLineAction("a.txt", "two password=secret"),
      [&] { seenByTheOperation = lines("a.txt"); },
      makeLogLineAction("a.txt", "three"),
  };
  for (const auto& action : actions) runBatchedLogAction(files, action, "writelog error: ");
  EXPECT_EQ(seenByTheOperation, (std::vector<std::string>{"one", "two password=<hidden>"}))
      << "an operation runs after the lines before it";
  EXPECT_EQ(lines("a.txt"), (std::vector<std::string>{"one", "two password=<hidden>"})) << "three is still held";
  files.writeHeld();
  EXPECT_EQ(lines("a.txt"), (std::vector<std::string>{"one", "two password=<hidden>", "three"}));
  EXPECT_EQ(lines("b.txt"), std::vector<std::string>{"x"});

  // A file that cannot be written: each of its lines tells its own failure,
  // and the other files get theirs.
  fs::create_directory("c.txt");
  test_support::CapturedStdout capture;
  // The third argument is the text printed before the error if this very line fails, which is how
  // the checks below tell the lines apart.
  files.hold("c.txt", "first", "first error: ");
  files.hold("a.txt", "four", "a error: ");
  files.hold("c.txt", "second", "second error: ");
  files.writeHeld();
  const std::string printed = capture.take();
  EXPECT_THAT(printed, HasSubstr("first error: "));
  EXPECT_THAT(printed, HasSubstr("second error: "));
  EXPECT_THAT(printed, Not(HasSubstr("a error: ")));
  EXPECT_EQ(lines("a.txt").back(), "four");
  // Once it can be written again, it is.
  fs::remove("c.txt");
  files.hold("c.txt", "again", "again error: ");
  files.writeHeld();
  // The file has one line, so "first" and "second" were dropped after being reported and are not
  // tried again with later ones.
  EXPECT_EQ(lines("c.txt"), std::vector<std::string>{"again"});
}

// A write that stops part way (a full disk, here a file size limit): the
// lines in the file stay, the line cut short is told and not written again,
// and each later line is tried alone and told.
TEST_F(LoggingTest, HeldLinesCutShortByAFullDiskAreToldAndNotWrittenTwice) {
  TextLogFiles files;
  // The limit holds for every file the process writes, the captured output
  // too: the log is made far bigger than that will be.
  const std::string zero(8192, 'z');
  // Written while no limit is set. With its newline it fills 8193 bytes.
  files.hold("a.txt", zero, "zero error: ");
  files.writeHeld();
  rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default this signal ends the process when a write passes the size limit. Ignored, it leaves
  // the write to fail with an error that the code can report.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = before;
  // The limit is 8192 + 7 = 8199 bytes. The file already has 8193, "one" and its newline bring it
  // to 8197, and two more bytes let "tw" of the next line in. Lowering just the soft limit means
  // it can be raised again without privileges.
  limit.rlim_cur = (zero + "\none\ntw").size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  test_support::CapturedStdout capture;
  files.hold("a.txt", "one", "one error: ");
  files.hold("a.txt", "two", "two error: ");
  files.hold("a.txt", "three", "three error: ");
  files.writeHeld();
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Limit and signal handling apply to the whole process, so both are put back before any check
  // prints its result.
  std::signal(SIGXFSZ, oldHandler);
  const std::string printed = capture.take();
  EXPECT_THAT(printed, Not(HasSubstr("one error: ")));
  EXPECT_THAT(printed, HasSubstr("two error: "));
  EXPECT_THAT(printed, HasSubstr("three error: "));
  std::ifstream in("a.txt", std::ios::binary);
  // Compared byte by byte, because lines() could not show that no newline follows "tw". The
  // missing "three" shows that nothing was added after the cut.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), zero + "\none\ntw");
}

// runLogAction writes a line at once instead of holding it, and runs anything else directly,
// letting its exception out to the caller.
TEST_F(LoggingTest, LogWriterRunsLinesThroughItsFilesAndOtherOperationsAsTheyAre) {
  bool ran = false;
  {
    TextLogFiles files;
    runLogAction(files, makeLogLineAction("a.txt", "first"));
    runLogAction(files, [&ran] { ran = true; });
    runLogAction(files, makeLogLineAction("a.txt", "second"));
    // A line operation run on its own opens and closes the file. One descriptor still open here
    // shows that the line went through files instead.
    EXPECT_EQ(descriptorsOn("a.txt"), 1u);
    EXPECT_THROW(runLogAction(files, [] { throw std::runtime_error("disk full"); }), std::runtime_error);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(lines("a.txt"), (std::vector<std::string>{"first", "second"}));

  // The lua-log.txt lines go through the files too, and still report their
  // own failure.
  {
    TextLogFiles files;
    lua_log_line(t_.ref, "kept", [] {});
    // Takes the operation that lua_log_line has just queued, so that it can be run with this
    // test's own files in place of runLogs.
    auto kept = t_.ref.logChannel()->tryPop();
    ASSERT_TRUE(kept);
    runLogAction(files, *kept);
    EXPECT_EQ(descriptorsOn(kLuaLog), 1u);
    EXPECT_THAT(lines(kLuaLog), ::testing::ElementsAre(MatchesRegex("\\[ *[0-9]+\\.[0-9]ms\\] kept")));
    fs::remove(kLuaLog);
    fs::create_directory(kLuaLog);
    lua_log_line(t_.ref, "x", [] {});
    auto failing = t_.ref.logChannel()->tryPop();
    ASSERT_TRUE(failing);
    test_support::CapturedStdout capture;
    // The lua-log.txt operation prints its own failure, so nothing is thrown here, in contrast to
    // the plain operation above.
    EXPECT_NO_THROW(runLogAction(files, *failing));
    EXPECT_THAT(capture.take(), StartsWith("lua_log_line error:"));
  }
  EXPECT_EQ(descriptorsOn("a.txt"), 0u);
  // A line operation run on its own still writes (and closes) the file.
  makeLogLineAction("a.txt", "third")();
  EXPECT_EQ(lines("a.txt"), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(descriptorsOn("a.txt"), 0u);
}

// These wrappers pass a result through in silence. On an exception they print one line with the
// label and the error, then throw it on.
TEST(LogHttp, PassesResultsAndReportsFailures) {
  auto t = test_support::makeTestRef();
  test_support::CapturedStdout capture;
  EXPECT_EQ(log_http_default(t.ref, "HTTP head", [] { return 3; }), 3);
  EXPECT_EQ(capture.take(), "");

  test_support::CapturedStdout capture2;
  EXPECT_THROW(log_http(t.ref, 1, "HTTP body", []() -> int { throw UserError("closed"); }), UserError);
  EXPECT_EQ(capture2.take(), "log_http:HTTP body exception: user error (closed)\n");
  // Neither call may queue anything, the failed one included, so both channels are still empty.
  EXPECT_EQ(t.ref.logChannel()->size() + t.ref.mainLogChannel()->size(), 0u);
}

}  // namespace
}  // namespace trevalo
