// State files: any bytes on disk read as a map or as a clear failure, and a
// map written then read gives the same map.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "state.h"

namespace {

using namespace trevalo;

const char* kFileName = "fuzz.state";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The state files go into a scratch base directory of this process.
  char pattern[] = "/tmp/trevalo-state-fuzz-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir || setenv("TREVALO_DIRECTORY", dir, 1) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(getFilePath("state", kFileName), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  StateMap map;
  try {
    map = readMapFromFile(kFileName);
  } catch (const TrevaloError&) {
    // Not a printed map: the reader says so. Store what the bytes would
    // hold as one value instead, so the write path is fuzzed too.
    map = {{"value", bytes}, {bytes, "key"}};
  }
  writeMapToFile(kFileName, map);
  fuzz::check(readMapFromFile(kFileName) == map, "written map reads back the same", bytes);
  return 0;
}
