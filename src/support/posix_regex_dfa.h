// A deterministic automaton built lazily from an Nfa of the pattern matcher
// (support/posix_regex.h), one state per set of automaton states met while
// reading, so that reading a byte is one table look-up once the text has
// been seen. Internal to the matcher.
//
// A state keeps its automaton states in classes ordered by the label they
// were first reached with (for the forward search: the match start, earliest
// first); a state reached again in a later class is left out. That is what
// the leftmost-longest search needs: which class accepts tells whether the
// match starts earlier than the one found so far.
//
// Anchors: the states are those of positions away from both ends of the
// text; a state for an end is made with initial() or checked with
// acceptsAtEdge().
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/posix_regex_automaton.h"

namespace trevalo::posix_regex {

class LazyDfa {
 public:
  // nfa and sets must outlive the automaton. At most maxStates states are
  // kept; past that the cache starts afresh, so memory stays bounded and
  // every byte costs at most the building of one state.
  LazyDfa(const Nfa& nfa, const std::vector<ByteSet>& sets, size_t maxStates);

  // The state with no automaton states, and the state holding only a new
  // start away from the ends of the text. Their numbers never change.
  static constexpr int kDead = 0;
  static constexpr int kFresh = 1;

  // The state of a new start with "^" and "$" passed as given.
  int initial(bool atStart, bool atEnd);
  // The state after reading c from s, at a position away from the ends;
  // with addStart a new start is added after the classes of s. firstEnds
  // is set when the first class of s has no successor (its attempts all
  // ended). Numbers of earlier states may be reused after this call.
  int next(int s, unsigned char c, bool addStart, bool& firstEnds) {
    size_t slot = static_cast<size_t>(s) * 256 + c;
    int t = table_[addStart][slot];
    firstEnds = firstEnds_[addStart][slot] != 0;
    if (t >= 0) return t / 256;
    return t == kUnknown ? build(s, c, addStart, firstEnds) : kSpecial - t;
  }
  // The transitions of next() for a loop that reads fast: row s * 256; an
  // entry is the row of the next state, or negative where next() must be
  // asked (the transition is not built yet, leads to kDead, kFresh or a
  // state that accepts, or ends the first class). Valid until the next call
  // of another member.
  const int32_t* table(bool addStart) const { return table_[addStart].data(); }
  // The class holding the accepting state, or -1.
  int acceptingClass(int s) const { return accepting_[static_cast<size_t>(s)]; }
  // s without the classes after its accepting one (REQUIRES: one accepts).
  int truncated(int s);
  // The class that accepts when the position of s is an end of the text, or
  // -1. Does not change the state numbers.
  int acceptsAtEdge(int s, bool atStart, bool atEnd);

 private:
  static constexpr int kSeparator = -1;
  // Table entries: s * 256 for state s, kUnknown, or kSpecial - s.
  static constexpr int kUnknown = -1;
  static constexpr int kSpecial = -2;

  int intern(std::vector<int>& list);
  void restart();
  int build(int s, unsigned char c, bool addStart, bool& firstEnds);
  // Adds the closure of t to list_ (kept states only) in the current class.
  void close(int t, bool atStart, bool atEnd);

  const Nfa& nfa_;
  const std::vector<ByteSet>& sets_;
  size_t maxStates_;
  std::vector<std::vector<int>> lists_;  // per state: states, classes apart by kSeparator
  std::vector<int> accepting_;
  std::vector<uint8_t> special_;         // kDead, kFresh and the accepting states
  std::vector<int32_t> truncated_;       // -1: not known yet
  std::vector<int32_t> table_[2];        // [addStart][state * 256 + byte]
  std::vector<uint8_t> firstEnds_[2];    // the same places
  std::unordered_map<std::string, int> index_;
  size_t listEntries_ = 0;
  size_t restarts_ = 0;
  StateList seen_;
  std::vector<int> stack_, list_;
};

}  // namespace trevalo::posix_regex
