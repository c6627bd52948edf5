// Test support for the script bridge: a scratch working directory holding a
// "scripts" directory, script files written by the test, snippets run as
// script functions, and the text logs the test reference wrote.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lua/runner.h"
#include "testing/files.h"
#include "testing/temp_directory.h"
#include "testing/test_ref.h"

namespace trevalo::test_support {

// Makes a fresh directory, makes it the working directory for the object's
// life and creates "scripts" and "cache/data" in it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::filesystem::create_directories("scripts");
    std::filesystem::create_directories("cache/data");
    setenv("TREVALO_DIRECTORY", dir_.path().c_str(), 1);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDirectory dir_{"trevalo-lua"};
  WorkingDirectory inside_{dir_.path()};
};

// The lines of a text file (none when it is missing).
inline std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs body as the script function at the level, with the page text; each
// call uses a script file of its own, so no cached instance is reused.
inline RunResult runSnippet(const RefType& ref, const std::string& level, const std::string& body,
                            const std::string& text = "", const Params& fields = {}) {
  static std::atomic<int> counter{0};
  const std::string file = "scripts/snippet" + std::to_string(counter++) + ".lua";
  writeFile(file, "return function(t)\n" + body + "\nend\n");
  return run_script_file(level, file, ref, fields, text);
}

// The values a snippet returned; a ScriptError becomes a test failure text.
inline ScriptValues valuesOf(const RunResult& result) {
  if (const auto* error = std::get_if<ScriptError>(&result)) {
    return {std::optional<std::string>("SCRIPT ERROR: " + error->message)};
  }
  return std::get<ScriptValues>(result);
}

// The single text a snippet returned, or "SCRIPT ERROR: ..." / "<n values>".
inline std::string textOf(const RunResult& result) {
  ScriptValues values = valuesOf(result);
  if (values.size() != 1) return "<" + std::to_string(values.size()) + " values>";
  return values[0].value_or("<not a text>");
}

}  // namespace trevalo::test_support
