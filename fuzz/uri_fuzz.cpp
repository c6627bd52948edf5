// URIs: a parsed reference prints back to its raw text, and resolving it
// against a fixed base and against another parsed URI gives a URI whose
// printed form parses back to the same URI.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "support/uri.h"

namespace {

void checkResolved(const trevalo::Uri& resolved) {
  const std::string raw = resolved.toRawString();
  auto again = trevalo::Uri::parseReference(raw);
  trevalo::fuzz::check(again.has_value(), "resolved URI parses", raw);
  trevalo::fuzz::check(*again == resolved, "resolved URI reads back the same", raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using trevalo::Uri;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [first, second] = trevalo::fuzz::splitAtLineFeed(input);
  auto ref = Uri::parseReference(first);
  if (!ref) return 0;
  trevalo::fuzz::check(ref->toRawString() == first, "URI prints back to its raw text", first);
  if (auto absolute = Uri::parseAbsolute(first)) {
    trevalo::fuzz::check(absolute->toRawString() == first, "absolute URI prints back", first);
  }
  static const Uri base = *Uri::parseAbsolute("http://a/b/c/d;p?q");
  checkResolved(ref->resolvedAgainst(base));
  if (auto other = Uri::parseAbsolute(second)) checkResolved(ref->resolvedAgainst(*other));
  return 0;
}
