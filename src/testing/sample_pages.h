// Game-like page texts of a chosen size for log tests and benchmarks:
// repeated markup with varying numbers and words, so that they compress
// about as well as real game pages do.
//
// Thread-safety: pure.
#pragma once

#include <cstddef>
#include <string>

namespace trevalo::testing {

// About bytes long (exactly bytes); the same seed gives the same text.
std::string samplePage(size_t bytes, unsigned seed);

}  // namespace trevalo::testing
