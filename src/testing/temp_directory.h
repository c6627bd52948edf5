// A fresh scratch directory for a test, removed with all its content when
// the object goes. Changes nothing else: working directory and environment
// are the fixture's own business.
//
// Thread-safety: one owner; path() may be read from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace trevalo::testing {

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

}  // namespace trevalo::testing
