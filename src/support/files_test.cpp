#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "support/stream.h"
#include "testing/temp_directory.h"

namespace trevalo {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The names in the directory other than the given ones.
  std::vector<std::string> others(const std::vector<std::string>& known) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
  }
  std::string target() const { return (dir_ / "chat-x.state").string(); }

  test_support::TempDirectory temp_{"trevalo-atomic"};
  const fs::path dir_ = temp_.path();
};

TEST_F(AtomicWriteTest, CreatesAndReplacesWholeOwnerOnlyFiles) {
  write_file_atomically(target(), dir_.string(), "fromList [(\"long\",\"value\")]");
  EXPECT_EQ(read(target()), "fromList [(\"long\",\"value\")]\n");
  write_file_atomically(target(), dir_.string() + "/", "fromList []");
  EXPECT_EQ(read(target()), "fromList []\n");
  write_file_atomically(target(), dir_.string(), "failed", FinalLineFeed::Omit);
  EXPECT_EQ(read(target()), "failed");
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(others({"chat-x.state"}).empty());
}

TEST_F(AtomicWriteTest, SkipsTakenTemporaryNames) {
  const std::string leftover = "temp-file" + std::to_string(::getpid()) + ".tmp";
  std::ofstream(dir_ / leftover) << "old";
  write_file_atomically(target(), dir_.string(), "new");
  EXPECT_EQ(read(target()), "new\n");
  EXPECT_EQ(read(dir_ / leftover), "old");
  EXPECT_TRUE(others({"chat-x.state", leftover}).empty());
}

TEST_F(AtomicWriteTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  write_file_atomically(target(), dir_.string(), "kept");
  EXPECT_THROW(write_file_atomically(target(), (dir_ / "missing").string(), "lost"), std::system_error);
  EXPECT_EQ(read(target()), "kept\n");

  // The rename fails when the target is a non-empty directory.
  fs::create_directories(dir_ / "busy" / "inside");
  EXPECT_THROW(write_file_atomically((dir_ / "busy").string(), dir_.string(), "lost"), std::system_error);
  EXPECT_TRUE(others({"chat-x.state", "busy"}).empty());
}

TEST_F(AtomicWriteTest, ConcurrentWritersLeaveOneCompleteText) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      for (int round = 0; round < 20; ++round) write_file_atomically(target(), dir_.string(), std::string(1000, 'a' + i));
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string text = read(target());
  ASSERT_EQ(text.size(), 1001u);
  EXPECT_EQ(text, std::string(1000, text[0]) + "\n");
  EXPECT_TRUE(others({"chat-x.state"}).empty());
}

// Files left by a process that died in the middle of a write go at the next
// write into their directory; a write still in progress (its file locked by
// its writer) and anything not named like a temporary file stay.
TEST_F(AtomicWriteTest, LeftoversOfEarlierWritesAreRemovedButNotWritesInProgress) {
  struct Case {
    std::string name;
    int minutesOld;
    bool beingWritten;
    bool removed;
  };
  const Case cases[] = {
      {"temp-file4000000.tmp", 11, false, true},  {"temp-file4000001.tmp", 600, false, true},
      {"temp-file4000002.tmp", 11, true, false},  {"temp-file4000003.tmp", 9, false, false},
      {"temp-file.tmp", 60, false, false},        {"temp-file12x.tmp", 60, false, false},
      {"other-file1.tmp", 60, false, false},      {"temp-file5.tmp.keep", 60, false, false},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    const std::string path = (dir_ / c.name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::write(fd, "partial", 7), 7);
    const timespec times[2] = {{::time(nullptr) - c.minutesOld * 60, 0}, {::time(nullptr) - c.minutesOld * 60, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    if (c.beingWritten) {
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  write_file_atomically(target(), dir_.string(), "new");
  EXPECT_EQ(read(target()), "new\n");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace trevalo
