// The median, the 90th and the 99th percentile of timing samples, as the
// benchmarks report them.
#pragma once

#include <algorithm>
#include <vector>

namespace trevalo::test_support {

struct Percentiles {
  double median = 0;
  double p90 = 0;
  double p99 = 0;
};

// REQUIRES: samples is not empty.
inline Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  return {at(0.5), at(0.9), at(0.99)};
}

}  // namespace trevalo::test_support
