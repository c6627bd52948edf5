// Shared pieces of the fuzz targets: a property check that stops the run
// with a message, so a broken round trip counts as a finding like a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevalo::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// The input split at its first line feed (the second part empty when there is none).
inline std::pair<std::string_view, std::string_view> splitAtLineFeed(std::string_view input) {
  auto lf = input.find('\n');
  if (lf == std::string_view::npos) return {input, {}};
  return {input.substr(0, lf), input.substr(lf + 1)};
}

// The lines of a rendered head, each with its line feed.
inline std::vector<std::string> renderedLines(const std::string& rendered) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < rendered.size()) {
    size_t lf = rendered.find('\n', start);
    size_t end = lf == std::string::npos ? rendered.size() : lf + 1;
    lines.push_back(rendered.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace trevalo::fuzz
