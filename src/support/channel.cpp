/*
 * Runs body on a detached thread that nothing can join later.
 */
#include "support/channel.h"

#include <cstdio>
#include <thread>

#include "qeth/util_types.h"

namespace trevalo {

void startThread(std::string prefix, std::function<void()> body) {
  std::thread([prefix = std::move(prefix), body = std::move(body)]() noexcept {
    try {
      body();
    } catch (...) {
      // Built whole first, so that one fputs call writes the complete line.
      std::string line = prefix + showException(std::current_exception()) + "\n";
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
    }
  }).detach();
}

}  // namespace trevalo
