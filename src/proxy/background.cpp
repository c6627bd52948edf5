#include "proxy/background.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "qeth/util_types.h"

namespace trevalo {

namespace proxy_detail {

void printLine(const std::string& line) {
  // One write per line, so lines of different threads never mix.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace proxy_detail
}  // namespace trevalo
