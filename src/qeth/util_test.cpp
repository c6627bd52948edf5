/*
 * Checks the helpers of qeth/util.h and the SQLite wrapper of qeth/database.h, largely through
 * tables of inputs with exact expected results. The pattern matcher is tested on its own and then
 * serves as the reference that getSessionId must agree with on generated cookies. The directory
 * and database tests share a fixture chain: DataDirectoryTest owns a temporary root and saves and
 * restores two environment variables, and DatabaseTest points TREVALO_DIRECTORY at that root and
 * opens a state database there. Those variables belong to the whole process, so these tests must
 * not run beside each other in threads of one process.
 */
#include "qeth/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "qeth/database.h"
#include "testing/captured_stdout.h"
#include "testing/temp_directory.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

using Groups = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

struct MatchCase {
  // A std::string, since some rows hold NUL bytes: a literal with the s suffix keeps them, while
  // converting a plain literal stops at the first one.
  std::string pattern;
  // Literals such as "\xe9" "ab" are split because a hex escape swallows every hex digit that
  // follows; "\xe9ab" would be one escape too large for a char.
  std::string text;
  // One inner list for each match, holding the groups without the whole match. So {{}} is one
  // match of a pattern without groups and {} is no match. A group that took no part reads as "",
  // just like one that matched nothing.
  Groups groups;
};

// Each row holds for a POSIX leftmost-longest matcher with POSIX submatch
// rules and plain syntax; the first rows fail under a backtracking matcher.
TEST(GetAllMatchGroupsTest, Table) {
  // On "aabb", "(a*)(ab)*(b*)" first takes all four bytes as "aa", nothing and "bb", then matches
  // once more, empty, at the end of the text. On "axxb", "(x*)" matches empty at 0, "xx" at 1, and
  // empty at 3 and at 4: an empty match directly after a non-empty one counts.
  const MatchCase cases[] = {
      // leftmost-longest and the submatch rules
      {"(a|ab)(bc|c)", "abc", {{"ab", "c"}}},
      {"(a|ab)(c|bcd)(d*)", "abcd", {{"ab", "c", "d"}}},
      {"(a*)(ab)*(b*)", "aabb", {{"aa", "", "bb"}, {"", "", ""}}},
      {"(wee|week)(knights|night)", "weeknights", {{"wee", "knights"}}},
      {"(.*)-(.*)", "a-b-c", {{"a-b", "c"}}},
      {"(a*)+", "b", {{""}, {""}}},
      {"(a|b)*c|(a|ab)*c", "abc", {{"b", ""}}},
      {"(.?)(.?)(.?)", "ab", {{"a", "b", ""}, {"", "", ""}}},
      {"x*(x*)", "xx", {{""}, {""}}},
      {"(a|ab)", "abab", {{"ab"}, {"ab"}}},
      {"(a*)(a|b)+", "aab", {{"aa", "b"}}},
      {"x(a|b)*", "xab", {{"b"}}},
      {"(a|b)*", "ab", {{"b"}, {""}}},  // then the empty match at the end
      {"((a)|b)*", "ab", {{"b", ""}, {"", ""}}},
      {"x(a|ab)*y", "xababy", {{"ab"}}},
      // groups that take no part, patterns without groups
      {"a(b)?", "a ab", {{""}, {"b"}}},
      {"(a)|(b)", "ba", {{"", "b"}, {"a", ""}}},
      {"a", "banana", {{}, {}, {}}},
      {"z", "banana", {}},
      {"abc", "ABC", {}},
      // empty matches move one character on
      {"(x*)", "axxb", {{""}, {"xx"}, {""}, {""}}},
      {"()", "ab", {{""}, {""}, {""}}},
      {"b*", "", {{}}},
      // the line feed is ordinary, anchors hold for the whole text
      {"a.b", "a\nb", {{}}},
      {"([^<]+)<", "x\ny<", {{"x\ny"}}},
      {"^b", "a\nb", {}},
      {"a$", "a\na", {{}}},
      {"^(a)", "aaa", {{"a"}}},
      {"(.+)", "l1\nl2\n", {{"l1\nl2\n"}}},
      // bytes: NUL and 128-255 are single characters
      {"a.b", "a\0b"s, {{}}},
      {"(\0+)"s, "x\0\0y"s, {{"\0\0"s}}},
      {"(.)", "\xe9", {{"\xe9"}}},
      {"([^a]+)", "\xff\xfe" "a", {{"\xff\xfe"}}},
      {"(\xe9+)", "a\xe9\xe9", {{"\xe9\xe9"}}},
      {"([[:alpha:]]+)", "\xe9" "ab", {{"ab"}}},
      // a backslash makes the next character literal, and nothing more
      {"\\?", "a?b?", {{}, {}}},
      {"showplayer.php\\?who=([0-9]+)\"", "<a href=\"showplayer.php?who=123\">", {{"123"}}},
      {"\\w", "aw", {{}}},
      {"\\d\\1", "7d1", {{}}},
      {"a\\b", "a b ab", {{}}},
      {"\\(x\\)", "(x)", {{}}},
      {"([\\.]+)", "a\\.b", {{"\\."}}},
      {"[]a]", "]", {{}}},
      {"([[:digit:]]+)", "ab12c", {{"12"}}},
      // braces
      {"{([a-z]+)}", "{abc}", {{"abc"}}},
      {"x|{", "{x", {{}, {}}},
      {"({)", "{", {{"{"}}},
      {"a{2}", "aaaaa", {{}, {}}},
      {"(a{1,2})", "aaa", {{"aa"}, {"a"}}},
      // patterns the system relies on
      {"PHPSESSID=([0-9a-z]+)", "a=1; PHPSESSID=abc123; b=2", {{"abc123"}}},
      {"which=([^.]+)", "whichitem=1&which=3", {{"3"}}},
      {"^v[0-9A-Za-z.-]+$", "v1.2-b", {{}}},
      {"^v[0-9A-Za-z.-]+$", "v1.2 b", {}},
      {"^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$",
       "My-Name-12.ascension-log.sqlite3.bz2",
       {{"My-Name", "12", ".ascension-log.sqlite3.bz2"}}},
      {">You're fighting <span id='monname'>([^<]*)</span><",
       "<b>>You're fighting <span id='monname'>a fluffy bunny</span> fights</b>", {}},
      {">You're fighting <span id='monname'>([^<]*)</span><",
       ">You're fighting <span id='monname'>a fluffy bunny</span><b>", {{"a fluffy bunny"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getAllMatchGroups(c.pattern, c.text), c.groups) << "pattern " << c.pattern << " text " << c.text;
  }
}

// Each malformed pattern must surface as InternalError, whether a bracket is left open, a
// backslash has nothing after it, a class name is unknown or the repeat bounds are reversed.
TEST(GetAllMatchGroupsTest, MalformedPatternsThrow) {
  for (const char* pattern : {"(", "[a", "a\\", "[[:nope:]]", "a{2,1}"}) {
    EXPECT_THROW(getAllMatchGroups(pattern, "a"), InternalError) << pattern;
  }
}

// The last pattern cannot match, as the text has no c. A backtracking matcher would try every
// split of the 5000 letters into ones and twos before giving up.
TEST(GetAllMatchGroupsTest, LongTextsAndManyMatches) {
  std::string page;
  for (int i = 0; i < 20000; ++i) page += "<td>" + std::to_string(i) + "</td>\n";
  auto groups = getAllMatchGroups("<td>([0-9]+)</td>", page);
  // ASSERT and not EXPECT: with fewer matches the index 19999 below would be out of bounds.
  ASSERT_EQ(groups.size(), 20000u);
  EXPECT_EQ(groups[19999][0], "19999");
  // Would take exponential time with backtracking.
  EXPECT_EQ(getAllMatchGroups("^(a|aa)*c$", std::string(5000, 'a')), Groups{});
}

// The digest covers the full length of the text: a single NUL byte gives another digest than the
// empty text.
TEST(Md5HexTest, Digests) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"\0"s, "93b885adfe0da089cdf634904fd59f71"},
      {"\xe9\xff", "c9781ff7b1f4dc5933478fc9bd17bcd2"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Hex(c.text), c.digest);
}

// An id exists only when the cookie holds exactly one match, so repeating the same id gives
// nullopt. In "PHPSESSID=PHPSESSID=abc123" the first name is followed by an upper-case P, which no
// value may start with, so only the second one matches. In "PHPSESSID=abc123XYZ" the value ends
// before the X.
TEST(GetSessionIdTest, Table) {
  // The MD5 digest of "abc123": the id is the hash of the cookie's value and not the value itself.
  const std::string abc123 = "e99a18c428cb38d5f260853678922e03";
  struct Case {
    std::optional<std::string> cookie;
    std::optional<std::string> id;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"PHPSESSID=abc123", abc123},
      {"PHPSESSID=abc123; appserver=www4", abc123},
      {"x=1; PHPSESSID=abc123", abc123},
      {"PHPSESSID=abc123XYZ", abc123},
      {"PHPSESSID=Abc123", std::nullopt},
      {"PHPSESSID=", std::nullopt},
      {"PHPSESSID=abc123; PHPSESSID=abc123", std::nullopt},
      {"phpsessid=abc123", std::nullopt},
      {"", std::nullopt},
      {"xPHPSESSID=abc123", abc123},
      {"PHPSESSID=; PHPSESSID=abc123", abc123},
      {"PHPSESSID=PHPSESSID=abc123", abc123},
      {"PHPSESSID=abc PHPSESSID=abc123", std::nullopt},
      {"PHPSESSID=\xe9" "abc", std::nullopt},
      {"PHPSESSID", std::nullopt},
      {"a=PHPSESSID=abc123-", abc123},
  };
  for (const auto& c : cases) EXPECT_EQ(getSessionId(c.cookie), c.id) << c.cookie.value_or("(none)");
}

// The session id is found without the pattern; on any cookie text it must
// be what the pattern's matches give.
TEST(GetSessionIdTest, AgreesWithThePatternOnEveryCookie) {
  // Fragments that can spell the name across a seam, such as "P" followed by "HPSESSID=" or
  // "PHPSESSID" followed by "=". The upper-case Z, the blank and the semicolon end a value, while
  // "a", "9" and "z0" extend it.
  const std::string pieces[] = {"PHPSESSID=", "PHPSESSID", "P", "=", "a", "9", "Z", ";", " ", "z0", "HPSESSID="};
  // A fixed seed gives the same cookies in each run, so a failure can be repeated. The arithmetic
  // is unsigned and wraps at 32 bits by definition.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 20000; ++i) {
    std::string cookie;
    // From 0 to 8 pieces; 0 gives the empty cookie.
    const size_t count = next() % 9;
    // The low bits of this kind of generator repeat after a short period, so they are shifted out
    // before the choice.
    for (size_t k = 0; k < count; ++k) cookie += pieces[(next() >> 8) % std::size(pieces)];
    const auto matches = getAllMatchGroups("PHPSESSID=([0-9a-z]+)", cookie);
    const std::optional<std::string> expected =
        matches.size() == 1 ? std::optional<std::string>(md5Hex(matches[0][0])) : std::nullopt;
    // ASSERT stops at the first cookie that disagrees instead of reporting thousands of them.
    ASSERT_EQ(getSessionId(cookie), expected) << cookie;
  }
}

// An unset variable reads as nullopt and one set to nothing as "". The value changes between the
// calls, so a result cached from an earlier call would fail here.
TEST(EnvironmentTest, ReadsAtTheTimeOfTheCall) {
  const char* name = "TREVALO_UTIL_TEST_VARIABLE";
  ::unsetenv(name);
  EXPECT_EQ(getEnvironmentSetting(name), std::nullopt);
  ::setenv(name, "", 1);
  EXPECT_EQ(getEnvironmentSetting(name), "");
  ::setenv(name, "value", 1);
  EXPECT_EQ(getEnvironmentSetting(name), "value");
  ::unsetenv(name);
}

TEST(MakeUriTest, ParsesOrThrows) {
  Uri error = makeUri("/error");
  EXPECT_EQ(error.path, "/error");
  EXPECT_FALSE(error.hasScheme());
  EXPECT_FALSE(error.authority);
  EXPECT_EQ(makeUri("http://www.example.com/main.php?x=1").toString(), "http://www.example.com/main.php?x=1");
  // Caught by hand because the message is checked too, which EXPECT_THROW cannot do.
  try {
    makeUri("a b");
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid URI: a b");
  }
}

// No question mark gives nullopt, while a bare one gives an empty list. Order and repeated names
// are kept. Pairs are split at their first "=" before the escapes are decoded, so "%41%3D=%26"
// becomes the name "A=" with the value "&". An empty piece between two "&" counts as a pair of
// empty texts.
TEST(GetQueryParamsTest, Table) {
  struct Case {
    const char* uri;
    std::optional<Params> params;
  } cases[] = {
      {"/inventory.php", std::nullopt},
      {"/inventory.php?", Params{}},
      {"/inventory.php?#frag", Params{}},
      {"/x?a=1&b=2", Params{{"a", "1"}, {"b", "2"}}},
      {"/x?b=2&a=1&b=3", Params{{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {"/x?flag", Params{{"flag", ""}}},
      {"/x?a=b=c", Params{{"a", "b=c"}}},
      {"/x?a=1&&b", Params{{"a", "1"}, {"", ""}, {"b", ""}}},
      {"/x?q=a+b%20c%2Bd%e9", Params{{"q", "a b c+d\xe9"}}},
      {"/x?%41%3D=%26", Params{{"A=", "&"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(getQueryParams(makeUri(c.uri)), c.params) << c.uri;
  // Broken escapes stay as they are.
  EXPECT_EQ(decodeFormText("q=%zz%4&r=%"), (Params{{"q", "%zz%4"}, {"r", "%"}}));
  // A wholly empty text gives no pair, unlike the empty piece in "a=1&&b".
  EXPECT_EQ(decodeFormText(""), Params{});
}

TEST(CanReadStateTest, FollowsStateValid) {
  auto test = test_support::makeTestRef();
  // Relies on makeTestRef handing out a reference whose stateValid is still false.
  EXPECT_FALSE(canReadState(test.ref));
  test.ref.stateValid = true;
  EXPECT_TRUE(canReadState(test.ref));
}

TEST(Utf8Test, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string utf8 = toUtf8(all);
  // Bytes 0 to 127 take one byte in UTF-8 and bytes 128 to 255 take two, 384 in all.
  EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
  EXPECT_EQ(fromUtf8(utf8), all);
  EXPECT_EQ(toUtf8("\xe9"), "\xc3\xa9");
}

// Decoding keeps the low 8 bits of each character, so U+20AC becomes the byte AC. This loses
// information: only texts limited to U+0000 to U+00FF come back unchanged from a decode and a new
// encode. A byte that starts no complete sequence is passed through, and reading goes on with the
// next one, as "\xc3x" shows.
TEST(Utf8Test, DecodesWhatOthersWrote) {
  struct Case {
    std::string utf8;
    std::string bytes;
  } cases[] = {
      {"\xc5\x81", "\x41"},          // U+0141 keeps its low byte
      {"\xe2\x82\xac", "\xac"},      // U+20AC
      {"\xf0\x9f\x98\x80", "\x00"s},  // U+1F600
      {"a\xff" "b", "a\xff" "b"},     // not UTF-8: the byte stays
      {"\xc3", "\xc3"},              // cut short
      {"\xc3x", "\xc3x"},
  };
  for (const auto& c : cases) EXPECT_EQ(fromUtf8(c.utf8), c.bytes);
}

// A private base directory for each test.
class DataDirectoryTest : public ::testing::Test {
 protected:
  // The values are copied into strings at once, because a later setenv may invalidate the pointer
  // that getenv returned.
  void SetUp() override {
    if (const char* dir = std::getenv("TREVALO_DIRECTORY")) savedDirectory_ = dir;
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
  }
  // Runs even after a failed ASSERT in the test body, so a changed variable does not leak into the
  // next test.
  void TearDown() override {
    restore("TREVALO_DIRECTORY", savedDirectory_);
    restore("HOME", savedHome_);
  }
  // A variable that was absent is removed again and not set to "", since getEnvironmentSetting
  // tells the two apart.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
  // bits, so comparing with 0700 also shows that none of those three is set.
  static mode_t modeOf(const std::string& path) {
    // Zeroed, so that a failed stat returns mode 0 and not an indeterminate value; EXPECT does not
    // leave the function.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Must stay declared before root_, whose initializer reads it: members are initialized in the
  // order of their declaration.
  test_support::TempDirectory temp_{"trevalo-util-test"};
  const std::string root_ = temp_.path().string();
  std::optional<std::string> savedDirectory_, savedHome_;
};

TEST_F(DataDirectoryTest, BaseFromTrevaloDirectory) {
  // A trailing slash on the base makes no difference: both spellings give the same path, with
  // single slashes.
  for (const std::string& base : {root_ + "/base", root_ + "/base/"}) {
    ::setenv("TREVALO_DIRECTORY", base.c_str(), 1);
    EXPECT_EQ(getDirectoryPath("state"), root_ + "/base/state/");
  }
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/base/state"));
  EXPECT_EQ(getDirectoryPath("sqlite3 log"), root_ + "/base/logs/raw/");
  EXPECT_EQ(getDirectoryPath("detailed log"), root_ + "/base/logs/detailed/");
  EXPECT_EQ(getFilePath("state", "x.sqlite3"), root_ + "/base/state/x.sqlite3");
  // getFilePath only names the file; creating it is left to whoever opens it.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/base/state/x.sqlite3"));
  // Created owner-only, parents included.
  for (const char* dir : {"/base", "/base/state", "/base/logs", "/base/logs/raw"}) {
    EXPECT_EQ(modeOf(root_ + dir), 0700u) << dir;
  }
}

TEST_F(DataDirectoryTest, BaseFromHome) {
  ::unsetenv("TREVALO_DIRECTORY");
  ::setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(getDirectoryPath("sqlite3 log"), root_ + "/.trevalo/logs/raw/");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/.trevalo/logs/raw"));
  ::unsetenv("HOME");
  // With both variables unset there is no base, and the call must throw instead of choosing some
  // other place.
  EXPECT_THROW(getDirectoryPath("state"), std::system_error);
}

// Kinds are compared exactly: another case, a trailing slash or the folder name "logs" is refused.
TEST_F(DataDirectoryTest, UnknownKindCreatesNothing) {
  ::setenv("TREVALO_DIRECTORY", (root_ + "/base").c_str(), 1);
  for (const char* kind : {"State", "", "state/", "logs"}) {
    try {
      getDirectoryPath(kind);
      FAIL() << kind;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Invalid directory path type: "s + kind);
    }
  }
  // The kind must be checked before anything is created, so not even the base directory may exist
  // now.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/base"));
}

// The base is a plain file, so no directory can be made below it. Unlike missing permissions, this
// also stops a test run by root.
TEST_F(DataDirectoryTest, UncreatableDirectoryThrows) {
  std::string file = root_ + "/plain-file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  // fclose on a null pointer is undefined, so the test must end here if the file could not be
  // made.
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::setenv("TREVALO_DIRECTORY", file.c_str(), 1);
  EXPECT_THROW(getDirectoryPath("state"), std::system_error);
}

class DatabaseTest : public DataDirectoryTest {
 protected:
  void SetUp() override {
    // Must come first: it saves the variable that the next line overwrites. In the other order
    // TearDown would restore the temporary path.
    DataDirectoryTest::SetUp();
    ::setenv("TREVALO_DIRECTORY", root_.c_str(), 1);
    db_ = openDatabase("state", "test.sqlite3");
  }
  // Destroyed before the base class's temp_, so the database is closed before its directory object
  // goes away.
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, RoundTripsBytesAndNulls) {
  // The database file is readable and writable by its owner only.
  EXPECT_EQ(modeOf(root_ + "/state/test.sqlite3"), 0600u);
  execDatabase(*db_, "CREATE TABLE t(name TEXT, value TEXT, n INTEGER)", {});
  const std::string bytes = "caf\xe9 \xff\0end"s;
  execDatabase(*db_, "INSERT INTO t VALUES(?, ?, ?)", {bytes, std::nullopt, "42"});
  execDatabase(*db_, "INSERT INTO t VALUES(?, ?, ?)", {"", "x", "-7"});
  // SQL promises no order without ORDER BY, and the rows are compared by index.
  auto rows = queryDatabase(*db_, "SELECT name, value, n, hex(name) FROM t ORDER BY rowid", {});
  ASSERT_EQ(rows.size(), 2u);
  // The hex column shows the stored form: E9 became C3A9, FF became C3BF, and the text continues
  // past the NUL (00) to "end" (656E64). NULL comes back as nullopt and the integer as decimal
  // text.
  EXPECT_EQ(rows[0], (DbRow{bytes, std::nullopt, "42", "636166C3A920C3BF00656E64"}));
  // An empty text stays "" and does not turn into NULL.
  EXPECT_EQ(rows[1], (DbRow{"", "x", "-7", ""}));
  // A bound parameter must be encoded just as the stored text was, or the comparison would find no
  // row.
  EXPECT_EQ(queryDatabase(*db_, "SELECT name FROM t WHERE name = ?", {bytes}).size(), 1u);
  EXPECT_TRUE(queryDatabase(*db_, "SELECT * FROM t WHERE 0", {}).empty());
}

// The cast to BLOB makes length count bytes; for TEXT it would stop at the first NUL. In the hex
// text each byte takes two digits and positions start at 1, so byte 126 is at 253: 7E, 7F, then
// C280 for byte 128. The last four digits, C3BF, are byte 255.
TEST_F(DatabaseTest, EveryByteRoundTripsAsOneCharacter) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  execDatabase(*db_, "CREATE TABLE t(v TEXT)", {});
  execDatabase(*db_, "INSERT INTO t VALUES(?)", {all});
  // Stored as UTF-8: 128 one-byte and 128 two-byte characters.
  EXPECT_EQ(queryDatabase(*db_, "SELECT v, length(CAST(v AS BLOB)), substr(hex(v), 253, 8), substr(hex(v), -4) FROM t",
                          {}),
            (std::vector<DbRow>{{all, "384", "7E7FC280", "C3BF"}}));
}

// Texts are bound where they live: every parameter of a statement, short or
// long, ASCII or not, in any mix, must still be there when the row is made.
TEST_F(DatabaseTest, ManyParametersOfEveryKindKeepTheirValues) {
  std::string columns, marks;
  DbParams params;
  for (int i = 0; i < 12; ++i) {
    // Columns without a declared type store a bound text as it is, with no numeric conversion.
    columns += (i ? ", c" : "c") + std::to_string(i);
    marks += i ? ", ?" : "?";
    // Parameters 2, 5, 8 and 11 are long; 5 and 11 of these also start with a non-ASCII byte.
    // Short texts may live inside the string object and move with it, while long ones sit on the
    // heap, so both kinds must be tried.
    const std::string tail = i % 3 == 2 ? std::string(5000, 'x') : std::string();
    params.push_back(i % 2 ? "\xe9" + std::to_string(i) + tail : "plain" + std::to_string(i) + tail);
  }
  execDatabase(*db_, "CREATE TABLE t(" + columns + ")", {});
  execDatabase(*db_, "INSERT INTO t VALUES(" + marks + ")", params);
  EXPECT_EQ(queryDatabase(*db_, "SELECT * FROM t", {}), (std::vector<DbRow>{params}));
}

TEST_F(DatabaseTest, FailuresArePrintedAndRaised) {
  struct Case {
    const char* sql;
    DbParams params;
    std::string printed;  // start of the printed failure
    // True when the statement ran but gave a value the wrapper does not accept, here a float or a
    // blob; false when SQLite itself reported the error.
    bool internal;
  } cases[] = {
      {"SELECT 1.5", {}, "InternalError \"Unexpected database contents\"", true},
      {"SELECT x'00'", {}, "InternalError \"Unexpected database contents\"", true},
      {"SELEC 1", {}, "SQLite error 1: near \"SELEC\": syntax error", false},
      {"SELECT ?", {"a", "b"}, "SQLite error 25:", false},
      {"SELECT * FROM missing", {}, "SQLite error 1: no such table: missing", false},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the output compared below belongs to one query only.
    test_support::CapturedStdout capture;
    std::string printed;
    try {
      queryDatabase(*db_, c.sql, c.params);
      ADD_FAILURE() << c.sql;
    } catch (const InternalError& e) {
      EXPECT_TRUE(c.internal) << c.sql;
      printed = e.printed();
    } catch (const SqliteError& e) {
      EXPECT_FALSE(c.internal) << c.sql;
      printed = e.printed();
    }
    std::string out = capture.take();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
    EXPECT_EQ(out, "db exception: " + printed + "\n  for query: " + c.sql + "\n");
  }
  // The database stays usable.
  EXPECT_EQ(queryDatabase(*db_, "SELECT 42, NULL", {}), (std::vector<DbRow>{{"42", std::nullopt}}));
}

TEST_F(DatabaseTest, ExecStepsThroughEveryRow) {
  execDatabase(*db_, "CREATE TABLE t(v INTEGER)", {});
  // A statement that returns rows still runs to the end.
  execDatabase(*db_, "INSERT INTO t VALUES(1),(2),(3) RETURNING v", {});
  EXPECT_EQ(queryDatabase(*db_, "SELECT count(*) FROM t", {}), (std::vector<DbRow>{{"3"}}));
}

// A new page-load log gets big pages; a log made earlier keeps its own page
// size and its rows; state files keep SQLite's default.
TEST_F(DatabaseTest, ANewLogFileHasBigPagesAndAnOldOneKeepsItsOwn) {
  const auto pageSize = [](Database& db) { return queryDatabase(db, "PRAGMA page_size", {})[0][0]; };
  // Longer than SQLite's largest page of 65536 bytes, so the value must span several pages.
  const std::string row(100000, 'r');
  {
    // The scope closes this connection, so the size checked after reopening comes from the file.
    std::unique_ptr<Database> fresh = openDatabase("sqlite3 log", "new.sqlite3");
    EXPECT_EQ(pageSize(*fresh), std::to_string(kLogPageSize));
    // Gives the file content, which fixes its page size.
    execDatabase(*fresh, "CREATE TABLE t(v TEXT)", {});
  }
  std::unique_ptr<Database> again = openDatabase("sqlite3 log", "new.sqlite3");
  EXPECT_EQ(pageSize(*again), std::to_string(kLogPageSize));
  {
    std::filesystem::create_directories(root_ + "/logs/raw");
    // Built directly and not through openDatabase, so the file gets SQLite's default page size, as
    // a log made earlier would have.
    Database earlier(root_ + "/logs/raw/old.sqlite3");
    execDatabase(earlier, "CREATE TABLE t(v TEXT)", {});
    execDatabase(earlier, "INSERT INTO t VALUES(?)", {row});
  }
  std::unique_ptr<Database> old = openDatabase("sqlite3 log", "old.sqlite3");
  EXPECT_EQ(pageSize(*old), "4096");
  EXPECT_EQ(queryDatabase(*old, "SELECT v FROM t", {}), (std::vector<DbRow>{{row}}));
  EXPECT_EQ(pageSize(*db_), "4096");
}

TEST_F(DatabaseTest, OpenFailureThrows) {
  // A directory stands where the file should be, which SQLite cannot open. Its parent exists
  // because SetUp already opened a database there.
  std::filesystem::create_directory(root_ + "/state/dir.sqlite3");
  EXPECT_THROW(openDatabase("state", "dir.sqlite3"), SqliteError);
}

}  // namespace
}  // namespace trevalo
