// Name/value state files in the "state" directory.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state.h"
#include "testing/captured_stdout.h"
#include "testing/failures.h"
#include "testing/state_fixture.h"

namespace trevalo {
namespace {

// The raw helpers go through the standard library instead of the functions under test, so a
// mistake shared by reader and writer cannot hide. GoogleTest builds a new fixture object for each
// test, so dir_ starts afresh every time.
class StateFilesTest : public ::testing::Test {
 protected:
  std::string pathOf(const std::string& name) const { return dir_.path() + "/state/" + name; }
  void writeRaw(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir_.path() + "/state");
    std::ofstream(pathOf(name), std::ios::binary) << content;
  }
  std::string readRaw(const std::string& name) const {
    // A file that fails to open gives an empty string, not an exception.
    std::ifstream in(pathOf(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string parseErrorOf(const std::string& name) {
    return test_support::internalErrorOf([&] { readMapFromFile(name); });
  }

  test_support::TempTrevaloDirectory dir_;
};

TEST_F(StateFilesTest, MissingFileReadsAsEmpty) {
  test_support::CapturedStdout capture;
  EXPECT_TRUE(readMapFromFile("chat-x.state").empty());
  EXPECT_EQ(capture.take(), "State file chat-x.state does not already exist.\n");
  EXPECT_FALSE(std::filesystem::exists(pathOf("chat-x.state")));
}

TEST_F(StateFilesTest, ContentParseTable) {
  struct Case {
    std::string content;
    std::optional<StateMap> expected;  // nullopt: "Error parsing file: "
  };
  // Leading white space, unsorted names and repeated names are accepted, and the last value of a
  // repeated name wins: ("a","1"),("a","2") gives "2" for a. After the map a single line feed is
  // the only extra allowed, so a blank, a second line feed or a carriage return is refused.
  const Case cases[] = {
      {"fromList [(\"a\",\"1\")]\n", StateMap{{"a", "1"}}},
      {"fromList [(\"a\",\"1\")]", StateMap{{"a", "1"}}},
      {"  \nfromList [(\"b\",\"2\"),(\"a\",\"1\")]\n", StateMap{{"a", "1"}, {"b", "2"}}},
      {"fromList []\n", StateMap{}},
      {"fromList [(\"a\",\"1\"),(\"a\",\"2\")]\n", StateMap{{"a", "2"}}},
      {"fromList [(\"a\",\"1\")] \n", std::nullopt},
      {"fromList [(\"a\",\"1\")]\n\n", std::nullopt},
      {"fromList [(\"a\",\"1\")]\r\n", std::nullopt},
      {"fromList [(\"a\",\"1\")] fromList []", std::nullopt},
      {"fromList [(\"a\",1)]", std::nullopt},
      {"[(\"a\",\"1\")]", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // ofstream truncates by default, so no tail of a longer earlier case remains.
    writeRaw("f.state", c.content);
    if (c.expected) {
      EXPECT_EQ(readMapFromFile("f.state"), *c.expected) << c.content;
    } else {
      EXPECT_EQ(parseErrorOf("f.state"), "Error parsing file: f.state") << c.content;
    }
  }
}

TEST_F(StateFilesTest, WriteThenReadGivesTheSameMap) {
  // The value "\x7f\x01" "1" is split because a hexadecimal escape takes every hex digit that
  // follows: "\x011" would be the one byte 0x11.
  const StateMap map = {{"q\"uote", "back\\slash"}, {"line\nbreak", "tab\there"}, {"\xe9t\xe9", "\x7f\x01" "1"},
                        {"", ""}};
  writeMapToFile("chat-Hero.state", map);
  EXPECT_EQ(readMapFromFile("chat-Hero.state"), map);

  writeMapToFile("chat-Hero.state", {});
  EXPECT_EQ(readRaw("chat-Hero.state"), "fromList []\n");
  EXPECT_TRUE(readMapFromFile("chat-Hero.state").empty());

  struct stat info {};
  ASSERT_EQ(::stat(pathOf("chat-Hero.state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the file itself: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() + "/state"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(StateFilesTest, UnreadableFileIsAnIoError) {
  // A directory under the file's name can be opened read-only on Linux but not read, so the
  // failure comes from read, past the ENOENT branch.
  std::filesystem::create_directories(pathOf("dir.state"));
  test_support::CapturedStdout capture;
  EXPECT_THROW(readMapFromFile("dir.state"), std::system_error);
  EXPECT_EQ(capture.take(), "");
}

TEST_F(StateFilesTest, UnsafeNamesAreRefused) {
  // The explicit length 3 keeps the NUL inside the name; without it the string would end after
  // "a".
  const std::string names[] = {"", "../escape.state", "a/b.state", "..", "a..b", std::string("a\0b", 3), "/abs"};
  for (const auto& name : names) {
    EXPECT_THROW(readMapFromFile(name), InternalError) << name;
    EXPECT_THROW(writeMapToFile(name, {{"a", "1"}}), InternalError) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape.state"));
  // An entry "a" would appear if "a/b.state" made a directory or the NUL name were cut short.
  EXPECT_FALSE(std::filesystem::exists(pathOf("a")));
}

}  // namespace
}  // namespace trevalo
