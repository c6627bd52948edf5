// POSIX extended regular expressions over bytes, matched leftmost-longest
// with the POSIX rules for capture groups (each part of the pattern, from
// left to right, takes the longest text that still lets the whole match be
// the leftmost-longest one; a repeated group reports its last iteration).
//
// Syntax: alternation, grouping, "*", "+", "?", bounds "{n}", "{n,}",
// "{n,m}" (at most 255), bracket expressions with ranges, the POSIX classes
// of the C locale, "[=c=]" and "[.c.]", "." and the anchors. A backslash
// makes the next character literal; there are no other escapes. A "*", "+",
// "?" or "{" where nothing precedes it to repeat, and a ")" that closes no
// group, are literal. Every byte 0-255 is one character, the line feed
// included: "." and "[^x]" match it, "^" matches only at the start of the
// whole text and "$" only at its end. Case-sensitive.
//
// Matching is automaton based (no backtracking): finding a match and
// assigning its groups are linear in the text for a given pattern. The
// whole match is found with deterministic automata built while reading, and
// text that cannot begin a match is skipped with memchr/memmem.
//
// Thread-safety: one thread at a time per PosixRegex (it caches automata
// while matching).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace trevalo {

class PosixRegex {
 public:
  // How search finds the whole match. Both give the same results; the
  // plain simulation of the automaton (slower) is there to check the
  // cached one against.
  enum class Engine { kCached, kSimulation };

  // THROWS std::invalid_argument, saying what is wrong, for a malformed
  // pattern or one that expands past the size limit.
  explicit PosixRegex(std::string_view pattern, Engine engine = Engine::kCached);
  ~PosixRegex();
  PosixRegex(const PosixRegex&) = delete;
  PosixRegex& operator=(const PosixRegex&) = delete;

  // Number of capture groups.
  size_t groupCount() const;

  struct Span {
    size_t begin = 0;
    size_t end = 0;
    bool matched = false;  // false for a group that took no part
  };
  // The leftmost-longest match that starts at or after from (anchors still
  // refer to the whole text): element 0 the whole match, then one element
  // per group in the order of their opening parentheses. nullopt when there
  // is none. THROWS std::invalid_argument when the automata the pattern
  // needs grow past the size limit.
  std::optional<std::vector<Span>> search(std::string_view text, size_t from);

 private:
  struct Program;
  std::unique_ptr<Program> program_;
};

}  // namespace trevalo
