#include "platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace trevalo {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  AtomicWriteTest() {
    std::string pattern = (fs::temp_directory_path() / "atomic-write-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~AtomicWriteTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(AtomicWriteTest, ReplacesTheWholeFileWithOrWithoutAFinalLineFeed) {
  const fs::path target = dir_ / "target";
  {
    std::ofstream old(target, std::ios::binary);
    old << "a much longer old content";
  }
  // A leftover of the first temporary name must not stop the write.
  std::ofstream(dir_ / ("temp-file" + std::to_string(::getpid()) + ".tmp")) << "leftover";

  write_file_atomically(target.string(), dir_.string(), "fromList []");
  EXPECT_EQ(readFile(target), "fromList []\n");
  write_file_atomically(target.string(), dir_.string(), "failed", FinalLineFeed::Omit);
  EXPECT_EQ(readFile(target), "failed");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // target and leftover
}

TEST_F(AtomicWriteTest, MissingDirectoryFailsAndLeavesNothing) {
  const fs::path missing = dir_ / "missing";
  EXPECT_THROW(write_file_atomically((missing / "target").string(), missing.string(), "x"), std::system_error);
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace trevalo
