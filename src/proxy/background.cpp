#include "proxy/background.h"

#include <cstdio>

namespace trevalo::proxy_detail {

void printLine(const std::string& line) {
  // One write per line, so lines of different threads never mix.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace trevalo::proxy_detail
