// A fresh scratch directory for a test, removed with all its content when
// the object goes. Changes nothing else: working directory and environment
// are the fixture's own business.
//
// Thread-safety: one owner; path() may be read from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace trevalo::test_support {

class TempDirectory {
 public:
  // Creates "<system temp dir>/<prefix>-XXXXXX".
  // THROWS std::runtime_error when the directory cannot be created.
  explicit TempDirectory(const std::string& prefix = "trevalo-test");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes a directory the working directory for the object's life, then goes
// back to the one before.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& directory) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace trevalo::test_support
