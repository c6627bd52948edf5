// JSON: a parsed document dumps to a text that parses to the same document,
// and dumping that again gives the same text.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using trevalo::Json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = Json::parse(text);
  if (!doc) return 0;
  const std::string dumped = doc->dump();
  auto again = Json::parse(dumped);
  trevalo::fuzz::check(again.has_value(), "dump parses", dumped);
  const std::string second = again->dump();
  trevalo::fuzz::check(second == dumped, "second dump equals the first", dumped);
  trevalo::fuzz::check(Json::parse(second)->dump() == second, "dump is stable", second);
  return 0;
}
