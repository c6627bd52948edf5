// Whole-file reads and writes for tests, bytes as they are.
//
// Thread-safety: reentrant.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace trevalo::test_support {

// Replaces the file's content with text (creating it).
inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The file's content; "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace trevalo::test_support
