#include "testing/descriptors.h"

#include <dirent.h>

#include <chrono>
#include <thread>

namespace trevalo::testing {

int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

bool descriptorsBackTo(int count) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 500 && openDescriptors() != count; ++i) std::this_thread::sleep_for(10ms);
  return openDescriptors() == count;
}

}  // namespace trevalo::testing
