// Game-like page texts of a chosen size for log tests and benchmarks:
// repeated markup with varying numbers and words, so that they compress
// about as well as real game pages do. They hold none of the blue boxes
// and monster names the report's descriptions look for: callers add those.
//
// Thread-safety: pure.
#pragma once

#include <cstddef>
#include <string>

namespace trevalo::test_support {

// About bytes long (exactly bytes); the same seed gives the same text.
std::string samplePage(size_t bytes, unsigned seed);

}  // namespace trevalo::test_support
