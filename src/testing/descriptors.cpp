#include "testing/descriptors.h"

#include <dirent.h>

#include <chrono>
#include <thread>

namespace trevalo::test_support {

int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

namespace {
template <class Done>
bool waitFor(Done done) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 500 && !done(openDescriptors()); ++i) std::this_thread::sleep_for(10ms);
  return done(openDescriptors());
}
}  // namespace

bool descriptorsBackTo(int count) {
  return waitFor([count](int now) { return now == count; });
}

bool descriptorsAtMost(int count) {
  return waitFor([count](int now) { return now <= count; });
}

}  // namespace trevalo::test_support
