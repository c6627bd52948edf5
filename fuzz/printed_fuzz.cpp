// Printed values: reading never fails badly, and whatever reads as a value
// prints back to a text that reads as the same value, printed the same way.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "support/printed.h"

namespace {

using namespace trevalo;

template <class T>
void roundTrip(std::string_view text, const char* kind) {
  auto value = tryRead<T>(text);
  if (!value) return;
  const std::string shown = show(*value);
  auto again = tryRead<T>(shown);
  fuzz::check(again.has_value(), kind, shown);
  fuzz::check(*again == *value, kind, shown);
  fuzz::check(show(*again) == shown, kind, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<std::string>(text, "text");
  roundTrip<int64_t>(text, "integer");
  roundTrip<std::vector<std::string>>(text, "list of texts");
  roundTrip<std::vector<std::pair<std::string, std::string>>>(text, "list of pairs");
  roundTrip<std::optional<int64_t>>(text, "optional integer");
  roundTrip<std::optional<std::optional<int64_t>>>(text, "nested optional");
  roundTrip<std::map<std::string, std::string>>(text, "map");
  roundTrip<std::vector<std::pair<int64_t, std::vector<std::string>>>>(text, "nested lists");
  try {
    (void)read_e(text);
  } catch (const std::exception&) {
  }
  return 0;
}
