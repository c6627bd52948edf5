// The automata of the pattern matcher (support/posix_regex.h): states over
// bytes, the list of states live at one text position, and the closure over
// the moves that read nothing. Internal to the matcher.
//
// Thread-safety: values; one thread at a time per object.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace trevalo::posix_regex {

using ByteSet = std::bitset<256>;

struct State {
  enum Op : uint8_t { Byte, Split, Jump, Bol, Eol, Match };
  Op op = Match;
  int x = -1;  // next state (Split: first choice)
  int y = -1;  // Split: second choice
  int set = -1;  // Byte: index into the pattern's byte sets
};

struct Nfa {
  std::vector<State> states;
  int start = -1;
  int accept = -1;
};

// A set of automaton states for one text position, in insertion order, with
// a label (the match start, say) each state was first reached with.
struct StateList {
  std::vector<int> states;
  std::vector<size_t> startOf;
  std::vector<uint32_t> mark;
  uint32_t generation = 0;

  void reset(size_t size) {
    states.clear();
    if (mark.size() < size) {
      mark.assign(size, 0);
      startOf.assign(size, 0);
      generation = 0;
    }
    if (++generation == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      generation = 1;
    }
  }
  bool has(int s) const { return mark[static_cast<size_t>(s)] == generation; }
  void put(int s, size_t start) {
    mark[static_cast<size_t>(s)] = generation;
    startOf[static_cast<size_t>(s)] = start;
    states.push_back(s);
  }
};

// Adds s and every state it reaches without reading to list, labelled
// start, where they are not in it yet. "^" is passed where atStart, "$"
// where atEnd. stack is scratch space.
inline void closure(const Nfa& nfa, StateList& list, std::vector<int>& stack, int s, bool atStart, bool atEnd,
                    size_t start) {
  stack.push_back(s);
  while (!stack.empty()) {
    int t = stack.back();
    stack.pop_back();
    if (list.has(t)) continue;
    list.put(t, start);
    const State& st = nfa.states[static_cast<size_t>(t)];
    switch (st.op) {
      case State::Split:
        stack.push_back(st.y);
        stack.push_back(st.x);
        break;
      case State::Jump:
        stack.push_back(st.x);
        break;
      case State::Bol:
        if (atStart) stack.push_back(st.x);
        break;
      case State::Eol:
        if (atEnd) stack.push_back(st.x);
        break;
      default:
        break;
    }
  }
}

}  // namespace trevalo::posix_regex
