// Patterns: the input's first line is the pattern, the rest the text. A
// match lies inside the text, and every group's span lies inside the span
// of the group that encloses it.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "support/posix_regex.h"

namespace {

// For each group, the group whose parentheses directly enclose it (0 for
// the whole match), found from the pattern text. Bracket expressions and
// escapes are skipped so their parentheses do not count.
std::vector<size_t> enclosingGroups(std::string_view pattern) {
  std::vector<size_t> parent{0};
  std::vector<size_t> open{0};
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '[' && j + 1 < pattern.size() &&
            (pattern[j + 1] == ':' || pattern[j + 1] == '.' || pattern[j + 1] == '=')) {
          char kind = pattern[j + 1];
          size_t close = pattern.find(std::string{kind, ']'}, j + 2);
          if (close == std::string_view::npos) break;
          j = close + 2;
        } else {
          ++j;
        }
      }
      i = j;
    } else if (c == '(') {
      parent.push_back(open.back());
      open.push_back(parent.size() - 1);
    } else if (c == ')' && open.size() > 1) {
      open.pop_back();
    }
  }
  return parent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using trevalo::PosixRegex;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [pattern, text] = trevalo::fuzz::splitAtLineFeed(input);
  if (pattern.size() > 200 || text.size() > 4096) return 0;
  try {
    PosixRegex regex(pattern);
    auto parent = enclosingGroups(pattern);
    size_t from = 0;
    for (int turn = 0; turn < 8 && from <= text.size(); ++turn) {
      auto spans = regex.search(text, from);
      if (!spans) break;
      trevalo::fuzz::check(spans->size() == regex.groupCount() + 1, "one span per group", pattern);
      const auto& whole = (*spans)[0];
      trevalo::fuzz::check(whole.matched && whole.begin >= from && whole.begin <= whole.end && whole.end <= text.size(),
                           "match lies in the text", input);
      if (parent.size() == spans->size()) {
        for (size_t g = 1; g < spans->size(); ++g) {
          const auto& span = (*spans)[g];
          if (!span.matched) continue;
          const auto& outer = (*spans)[parent[g]];
          trevalo::fuzz::check(outer.matched && outer.begin <= span.begin && span.end <= outer.end,
                               "group lies inside its enclosing group", input);
        }
      }
      from = whole.end > whole.begin ? whole.end : whole.end + 1;
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
