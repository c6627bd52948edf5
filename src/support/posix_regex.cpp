#include "support/posix_regex.h"

#include "support/posix_regex_automaton.h"
#include "support/posix_regex_dfa.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace trevalo {
namespace {

using posix_regex::ByteSet;
using posix_regex::LazyDfa;
using posix_regex::Nfa;
using posix_regex::State;
using posix_regex::StateList;

constexpr size_t kNone = SIZE_MAX;
constexpr int kMaxDepth = 200;          // nested parentheses
constexpr int kMaxBound = 255;          // largest count in "{n,m}"
constexpr size_t kMaxNodes = 100000;    // pattern tree after expansion
// The automata bound the time as well as the memory: matching costs at most
// a step per state and character, so a pattern that would pass these is
// refused rather than matched slowly.
constexpr size_t kMaxStates = 200000;         // one automaton
constexpr size_t kMaxCachedStates = 2000000;  // all automata of one pattern
constexpr size_t kMaxDfaStates = 2000;        // each deterministic automaton

[[noreturn]] void fail(const std::string& why) { throw std::invalid_argument(why); }

// ------------------------------------------------------------ pattern tree

enum class Kind { Empty, Set, Bol, Eol, Concat, Alt, Star, Quest, Group };

struct Node {
  Kind kind = Kind::Empty;
  int set = -1;    // Set: index into the byte sets
  int byte = -1;   // Set: the one byte of a literal character
  int group = 0;   // Group: its number
  // Star, Quest: more iterations of something that has already had one
  // ("+", bounds): they never add an empty iteration at the end.
  bool continuation = false;
  std::vector<int> kids;
};

struct Tree {
  std::vector<Node> nodes;
  std::vector<ByteSet> sets;
  int root = -1;
  int groups = 0;

  int add(Node node) {
    if (nodes.size() >= kMaxNodes) fail("pattern too large");
    nodes.push_back(std::move(node));
    return static_cast<int>(nodes.size() - 1);
  }
  int addSet(const ByteSet& set) {
    sets.push_back(set);
    Node node;
    node.kind = Kind::Set;
    node.set = static_cast<int>(sets.size() - 1);
    return add(std::move(node));
  }
  int addKind(Kind kind, std::vector<int> kids = {}) {
    Node node;
    node.kind = kind;
    node.kids = std::move(kids);
    return add(std::move(node));
  }
  int concat(std::vector<int> kids) {
    if (kids.empty()) return addKind(Kind::Empty);
    if (kids.size() == 1) return kids[0];
    return addKind(Kind::Concat, std::move(kids));
  }
};

ByteSet classSet(std::string_view name) {
  ByteSet set;
  for (int c = 0; c < 256; ++c) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    bool in = false;
    if (name == "alpha") in = upper || lower;
    else if (name == "digit") in = digit;
    else if (name == "alnum") in = upper || lower || digit;
    else if (name == "upper") in = upper;
    else if (name == "lower") in = lower;
    else if (name == "space") in = c == ' ' || (c >= '\t' && c <= '\r');
    else if (name == "blank") in = c == ' ' || c == '\t';
    else if (name == "punct") in = c > 32 && c < 127 && !upper && !lower && !digit;
    else if (name == "print") in = c >= 32 && c < 127;
    else if (name == "graph") in = c > 32 && c < 127;
    else if (name == "cntrl") in = c < 32 || c == 127;
    else if (name == "xdigit") in = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    else fail("unknown character class [:" + std::string(name) + ":]");
    set[static_cast<size_t>(c)] = in;
  }
  return set;
}

class Parser {
 public:
  Parser(std::string_view pattern, Tree& tree) : p_(pattern), tree_(tree) {}

  void run() {
    tree_.root = alternation(0);
    if (pos_ != p_.size()) fail("unexpected text in pattern");
  }

 private:
  bool at(char c) const { return pos_ < p_.size() && p_[pos_] == c; }

  int alternation(int depth) {
    std::vector<int> branches{branch(depth)};
    while (at('|')) {
      ++pos_;
      branches.push_back(branch(depth));
    }
    if (branches.size() == 1) return branches[0];
    return tree_.addKind(Kind::Alt, std::move(branches));
  }

  int branch(int depth) {
    std::vector<int> pieces;
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      if (c == '|' || (c == ')' && depth > 0)) break;
      bool anchor = c == '^';
      int piece = atom(depth);
      // "^*": nothing to repeat, so the "*" starts the next atom.
      if (!anchor) piece = quantified(piece);
      pieces.push_back(piece);
    }
    return tree_.concat(std::move(pieces));
  }

  int literal(unsigned char c) {
    ByteSet set;
    set[c] = true;
    int id = tree_.addSet(set);
    tree_.nodes[static_cast<size_t>(id)].byte = c;
    return id;
  }

  int atom(int depth) {
    char c = p_[pos_];
    switch (c) {
      case '(': {
        if (depth + 1 > kMaxDepth) fail("parentheses nested too deeply");
        ++pos_;
        int group = ++tree_.groups;
        int inner = alternation(depth + 1);
        if (!at(')')) fail("parentheses not balanced");
        ++pos_;
        Node node;
        node.kind = Kind::Group;
        node.group = group;
        node.kids = {inner};
        return tree_.add(std::move(node));
      }
      case '.': {
        ++pos_;
        ByteSet all;
        all.set();
        return tree_.addSet(all);
      }
      case '^':
        ++pos_;
        return tree_.addKind(Kind::Bol);
      case '$':
        ++pos_;
        return tree_.addKind(Kind::Eol);
      case '[':
        return bracket();
      case '\\':
        if (pos_ + 1 >= p_.size()) fail("trailing backslash");
        pos_ += 2;
        return literal(static_cast<unsigned char>(p_[pos_ - 1]));
      default:
        // Also "*", "+", "?", "{" with nothing before them to repeat, and a
        // ")" outside any group.
        ++pos_;
        return literal(static_cast<unsigned char>(c));
    }
  }

  // Reads "{n}", "{n,}" or "{n,m}" at pos_; false (pos_ unchanged) when the
  // text there is not a bound.
  bool bound(int& min, int& max) {
    size_t q = pos_ + 1;
    auto number = [&](int& out) {
      size_t start = q;
      long value = 0;
      while (q < p_.size() && p_[q] >= '0' && p_[q] <= '9') {
        value = value * 10 + (p_[q] - '0');
        if (value > kMaxBound) fail("repetition count too large");
        ++q;
      }
      out = static_cast<int>(value);
      return q > start;
    };
    if (!number(min)) return false;
    max = min;
    if (q < p_.size() && p_[q] == ',') {
      ++q;
      if (!number(max)) max = -1;
    }
    if (q >= p_.size() || p_[q] != '}') return false;
    if (max >= 0 && max < min) fail("invalid repetition bounds");
    pos_ = q + 1;
    return true;
  }

  int repetition(Kind kind, int atom, bool continuation) {
    Node node;
    node.kind = kind;
    node.kids = {atom};
    node.continuation = continuation;
    return tree_.add(std::move(node));
  }

  // atom followed by "*", "+" or "?".
  int repeated(int atom, char quantifier) {
    switch (quantifier) {
      case '*': return tree_.addKind(Kind::Star, {atom});
      case '+': return tree_.concat({atom, repetition(Kind::Star, atom, true)});
      default: return tree_.addKind(Kind::Quest, {atom});
    }
  }

  int quantified(int atom) {
    // Directly stacked "*", "+" and "?" are one quantifier ("a+*" is "a*",
    // "a??" is "a?"): each stacked level would otherwise grow the automata,
    // while the matches and groups stay those of the single quantifier.
    int base = atom;
    char stacked = 0;
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      if (c == '*' || c == '+' || c == '?') {
        ++pos_;
        if (stacked != 0 && stacked != c) c = '*';
        stacked = c;
        atom = repeated(base, c);
        continue;
      }
      stacked = 0;
      if (c == '{') {
        int min = 0, max = 0;
        if (!bound(min, max)) break;  // a literal "{" follows
        std::vector<int> copies(static_cast<size_t>(min), atom);
        if (max < 0) {
          copies.push_back(repetition(Kind::Star, atom, min > 0));
        } else if (max > min) {
          if (min == 0) copies.push_back(repetition(Kind::Quest, atom, false));
          if (copies.size() < static_cast<size_t>(max)) {
            int more = repetition(Kind::Quest, atom, true);
            copies.resize(static_cast<size_t>(max), more);
          }
        }
        atom = tree_.concat(std::move(copies));
        base = atom;
      } else {
        break;
      }
    }
    return atom;
  }

  // One bracket element as a byte: a character, "[=c=]" or "[.c.]".
  unsigned char element() {
    if (p_[pos_] == '[' && pos_ + 1 < p_.size() && (p_[pos_ + 1] == '=' || p_[pos_ + 1] == '.')) {
      char kind = p_[pos_ + 1];
      size_t close = p_.find(std::string{kind, ']'}, pos_ + 2);
      if (close == std::string_view::npos) fail("brackets ([ ]) not balanced");
      if (close != pos_ + 3) fail("unknown collating element");
      auto c = static_cast<unsigned char>(p_[pos_ + 2]);
      pos_ = close + 2;
      return c;
    }
    return static_cast<unsigned char>(p_[pos_++]);
  }

  int bracket() {
    ++pos_;  // '['
    bool negate = at('^');
    if (negate) ++pos_;
    ByteSet set;
    bool first = true;
    while (true) {
      if (pos_ >= p_.size()) fail("brackets ([ ]) not balanced");
      if (p_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (p_[pos_] == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
        size_t close = p_.find(":]", pos_ + 2);
        if (close == std::string_view::npos) fail("brackets ([ ]) not balanced");
        set |= classSet(p_.substr(pos_ + 2, close - pos_ - 2));
        pos_ = close + 2;
        continue;
      }
      unsigned char low = element();
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        if (p_[pos_] == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') fail("invalid range end");
        unsigned char high = element();
        if (high < low) fail("invalid range end");
        for (unsigned c = low; c <= high; ++c) set[c] = true;
      } else {
        set[low] = true;
      }
    }
    if (negate) set.flip();
    return tree_.addSet(set);
  }

  std::string_view p_;
  size_t pos_ = 0;
  Tree& tree_;
};

// ---------------------------------------------------------------- automata

class NfaBuilder {
 public:
  NfaBuilder(const Tree& tree, bool reverse) : tree_(tree), reverse_(reverse) {}

  // The automaton of the nodes in sequence (read backwards when reverse).
  Nfa build(const std::vector<int>& sequence) {
    nfa_.accept = add({State::Match});
    int next = nfa_.accept;
    next = seq(sequence, next);
    nfa_.start = next;
    return std::move(nfa_);
  }

 private:
  int add(State s) {
    if (nfa_.states.size() >= kMaxStates) fail("pattern too large");
    nfa_.states.push_back(s);
    return static_cast<int>(nfa_.states.size() - 1);
  }

  // Builds back to front: each part is entered and then continues at next.
  int seq(const std::vector<int>& nodes, int next) {
    if (!reverse_) {
      for (size_t k = nodes.size(); k-- > 0;) {
        if (k > 0 && continues(nodes[k - 1], nodes[k])) {
          next = plus(nodes[--k], next);
        } else {
          next = frag(nodes[k], next);
        }
      }
    } else {
      for (size_t k = 0; k < nodes.size(); ++k) {
        if (k + 1 < nodes.size() && continues(nodes[k], nodes[k + 1])) {
          next = plus(nodes[k++], next);
        } else {
          next = frag(nodes[k], next);
        }
      }
    }
    return next;
  }

  // node and then more iterations of it, as "+" and "{n,}" are written.
  bool continues(int node, int more) const {
    const Node& m = tree_.nodes[static_cast<size_t>(more)];
    return m.kind == Kind::Star && m.continuation && m.kids[0] == node;
  }

  // One or more iterations as one loop, so that stacked "+" grow the
  // automaton by a state each instead of doubling it.
  int plus(int body, int next) {
    int loop = add({State::Split, -1, next});
    int entry = frag(body, loop);
    nfa_.states[static_cast<size_t>(loop)].x = entry;
    return entry;
  }

  int frag(int id, int next) {
    const Node& node = tree_.nodes[static_cast<size_t>(id)];
    switch (node.kind) {
      case Kind::Empty:
        return next;
      case Kind::Set: {
        State s{State::Byte, next, -1, node.set};
        return add(s);
      }
      case Kind::Bol:
        return add({State::Bol, next});
      case Kind::Eol:
        return add({State::Eol, next});
      case Kind::Group:
        return frag(node.kids[0], next);
      case Kind::Concat:
        return seq(node.kids, next);
      case Kind::Alt: {
        int entry = frag(node.kids.back(), next);
        for (size_t k = node.kids.size() - 1; k-- > 0;) {
          int alternative = frag(node.kids[k], next);
          entry = add({State::Split, alternative, entry});
        }
        return entry;
      }
      case Kind::Star: {
        int loop = add({State::Split, -1, next});
        int body = frag(node.kids[0], loop);
        nfa_.states[static_cast<size_t>(loop)].x = body;
        return loop;
      }
      case Kind::Quest: {
        int body = frag(node.kids[0], next);
        return add({State::Split, body, next});
      }
    }
    return next;
  }

  const Tree& tree_;
  bool reverse_;
  Nfa nfa_;
};

}  // namespace

// ------------------------------------------------------------------ program

struct PosixRegex::Program {
  Engine engine = Engine::kCached;
  Tree tree;
  Nfa main;
  std::string prefix;      // the text every match begins with
  std::unique_ptr<LazyDfa> forward, backward;  // of the whole pattern, made at first use
  ByteSet firstBytes;      // bytes a match can begin with, away from the anchors
  bool nullable = false;   // the pattern can match the empty text away from the anchors
  std::map<std::tuple<int, int, bool>, Nfa> automata;  // (node, suffix start, reverse)
  size_t cachedStates = 0;
  std::vector<long> widths;                             // -2 unknown, -1 varies
  std::vector<std::vector<long>> suffixWidths;          // per Concat node
  std::vector<std::pair<int, int>> groupRange;          // per node: [first, last) group
  StateList cur, next;
  std::vector<int> stack;
  std::string_view text;

  // ---- simulation

  void closure(const Nfa& nfa, StateList& list, int s, size_t pos, size_t start) {
    posix_regex::closure(nfa, list, stack, s, pos == 0, pos == text.size(), start);
  }

  void step(const Nfa& nfa, const StateList& from, StateList& to, unsigned char c, size_t newPos, size_t maxStart) {
    for (int s : from.states) {
      const State& st = nfa.states[static_cast<size_t>(s)];
      if (st.op != State::Byte || !tree.sets[static_cast<size_t>(st.set)].test(c)) continue;
      size_t start = from.startOf[static_cast<size_t>(s)];
      if (start > maxStart) continue;
      closure(nfa, to, st.x, newPos, start);
    }
  }

  // ends[p - i] set when the automaton matches text[i, p), for p in [i, limit].
  std::vector<char> forwardEnds(const Nfa& nfa, size_t i, size_t limit) {
    std::vector<char> ends(limit - i + 1, 0);
    cur.reset(nfa.states.size());
    closure(nfa, cur, nfa.start, i, 0);
    for (size_t p = i;; ++p) {
      if (cur.has(nfa.accept)) ends[p - i] = 1;
      if (p == limit) break;
      next.reset(nfa.states.size());
      step(nfa, cur, next, static_cast<unsigned char>(text[p]), p + 1, kNone);
      std::swap(cur, next);
      if (cur.states.empty()) break;
    }
    return ends;
  }

  // starts[p - lower] set when the reversed automaton matches text[p, j),
  // for p in [lower, j].
  std::vector<char> backwardStarts(const Nfa& nfa, size_t j, size_t lower) {
    std::vector<char> starts(j - lower + 1, 0);
    cur.reset(nfa.states.size());
    closure(nfa, cur, nfa.start, j, 0);
    for (size_t p = j;; --p) {
      if (cur.has(nfa.accept)) starts[p - lower] = 1;
      if (p == lower) break;
      next.reset(nfa.states.size());
      step(nfa, cur, next, static_cast<unsigned char>(text[p - 1]), p - 1, kNone);
      std::swap(cur, next);
      if (cur.states.empty()) break;
    }
    return starts;
  }

  // For every p in [i, j]: the largest e such that node matches text[p, e)
  // and rest[e - i] is set; kNone when there is none. One pass from j down,
  // so a repetition finds all its iterations in linear time: each reversed
  // attempt is labelled with the end it started from, and where attempts
  // meet the largest label goes on (the list is kept in falling label
  // order, and the first to reach a state keeps it).
  std::vector<size_t> longestIterations(int node, const std::vector<char>& rest, size_t i, size_t j) {
    const Nfa& nfa = automaton(node, -1, true);
    std::vector<size_t> ends(j - i + 1, kNone);
    cur.reset(nfa.states.size());
    for (size_t p = j;; --p) {
      if (rest[p - i]) closure(nfa, cur, nfa.start, p, p);
      if (cur.has(nfa.accept)) ends[p - i] = cur.startOf[static_cast<size_t>(nfa.accept)];
      if (p == i) break;
      next.reset(nfa.states.size());
      step(nfa, cur, next, static_cast<unsigned char>(text[p - 1]), p - 1, kNone);
      std::swap(cur, next);
    }
    return ends;
  }

  const Nfa& automaton(int node, int suffixFrom, bool reverse) {
    auto key = std::make_tuple(node, suffixFrom, reverse);
    auto it = automata.find(key);
    if (it != automata.end()) return it->second;
    std::vector<int> sequence;
    if (suffixFrom < 0) {
      sequence = {node};
    } else {
      const auto& kids = tree.nodes[static_cast<size_t>(node)].kids;
      sequence.assign(kids.begin() + suffixFrom, kids.end());
    }
    Nfa built = NfaBuilder(tree, reverse).build(sequence);
    cachedStates += built.states.size();
    if (cachedStates > kMaxCachedStates) fail("pattern too large to match");
    return automata.emplace(key, std::move(built)).first->second;
  }

  // ---- the whole match

  // The leftmost-longest match at or after from, simulating the automaton
  // with the start of each attempt.
  std::optional<std::pair<size_t, size_t>> simulatedMatch(size_t from) {
    const Nfa& nfa = main;
    const size_t n = text.size();
    size_t bestStart = kNone, bestEnd = 0;
    cur.reset(nfa.states.size());
    size_t pos = from;
    while (true) {
      if (bestStart == kNone) {
        // Until a match is found a new attempt starts at every position; it
        // comes last, as every live attempt started further left.
        if (cur.states.empty() && pos > 0 && !nullable) {
          while (pos < n && !firstBytes.test(static_cast<unsigned char>(text[pos]))) ++pos;
        }
        closure(nfa, cur, nfa.start, pos, pos);
      }
      if (cur.has(nfa.accept)) {
        size_t start = cur.startOf[static_cast<size_t>(nfa.accept)];
        if (bestStart == kNone || start < bestStart || (start == bestStart && pos > bestEnd)) {
          bestStart = start;
          bestEnd = pos;
        }
      }
      if (pos >= n) break;
      next.reset(nfa.states.size());
      step(nfa, cur, next, static_cast<unsigned char>(text[pos]), pos + 1, bestStart);
      std::swap(cur, next);
      ++pos;
      if (cur.states.empty() && bestStart != kNone) break;
    }
    if (bestStart == kNone) return std::nullopt;
    return std::make_pair(bestStart, bestEnd);
  }

  // The same with the deterministic automata. The forward one keeps its
  // attempts in classes by start, so it finds where the leftmost-longest
  // match ends: every time some class accepts, the attempts that started
  // later are dropped and the search goes on without new ones until none is
  // left. The start is known when the accepting class is the one begun where
  // nothing else was under way and it has lasted since; else it is the
  // leftmost one from which the pattern matches up to that end, which the
  // reversed automaton finds reading back.
  std::optional<std::pair<size_t, size_t>> cachedMatch(size_t from) {
    const size_t n = text.size();
    if (from >= n) return simulatedMatch(from);
    if (!forward) forward = std::make_unique<LazyDfa>(main, tree.sets, kMaxDfaStates);
    LazyDfa& dfa = *forward;
    int s = from == 0 ? dfa.initial(true, false) : LazyDfa::kFresh;
    bool found = false;
    size_t end = 0, pos = from;
    // Every attempt under way began at or after anchor; while anchored, the
    // first class is the one begun there.
    size_t anchor = from;
    bool anchored = true, firstAccepted = false;
    while (true) {
      if (pos == n) {
        int accepting = dfa.acceptsAtEdge(s, false, true);
        if (accepting >= 0) {
          found = true;
          end = n;
          firstAccepted = accepting == 0;
        }
        break;
      }
      if (dfa.acceptingClass(s) >= 0) {
        found = true;
        end = pos;
        firstAccepted = dfa.acceptingClass(s) == 0;
        s = dfa.truncated(s);
      } else if (!found && s == LazyDfa::kFresh) {
        // kFresh may hold an attempt begun earlier that is back at the states
        // of a start: what it could still match would begin here, so it is
        // dropped with the bytes skipped.
        size_t candidate = skipToCandidate(pos);
        if (candidate > pos) {
          pos = candidate;
          anchor = pos;
          anchored = true;
        }
      }
      // Through the states that ask for nothing, at a look-up per byte.
      const int32_t* table = dfa.table(!found);
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      size_t row = static_cast<size_t>(s) * 256;
      while (pos < n) {
        int t = table[row + bytes[pos]];
        if (t < 0) break;
        row = static_cast<size_t>(t);
        ++pos;
      }
      s = static_cast<int>(row / 256);
      if (pos == n) continue;
      bool firstEnds = false;
      s = dfa.next(s, static_cast<unsigned char>(text[pos]), !found, firstEnds);
      ++pos;
      if (found && s == LazyDfa::kDead) break;
      if (firstEnds) anchored = false;
    }
    if (!found) return std::nullopt;
    if (anchored && firstAccepted) return std::make_pair(anchor, end);
    size_t start = leftmostStart(end, anchor);
    if (start == kNone) return simulatedMatch(from);  // cannot happen
    return std::make_pair(start, end);
  }

  // The first position at or after pos where a match can begin, or the end
  // of the text.
  size_t skipToCandidate(size_t pos) const {
    const size_t n = text.size();
    if (!prefix.empty()) {
      const void* hit = prefix.size() == 1 ? std::memchr(text.data() + pos, prefix[0], n - pos)
                                           : memmem(text.data() + pos, n - pos, prefix.data(), prefix.size());
      return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : n;
    }
    while (pos < n && !firstBytes.test(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
  }

  // The smallest p in [lower, end] such that the pattern matches
  // text[p, end), or kNone.
  size_t leftmostStart(size_t end, size_t lower) {
    const size_t n = text.size();
    if (!backward) backward = std::make_unique<LazyDfa>(automaton(tree.root, -1, true), tree.sets, kMaxDfaStates);
    LazyDfa& dfa = *backward;
    int s = end == 0 || end == n ? dfa.initial(end == 0, end == n) : LazyDfa::kFresh;
    size_t best = kNone, p = end;
    while (true) {
      if (p == 0) {
        if (dfa.acceptsAtEdge(s, true, n == 0) >= 0) best = 0;
        break;
      }
      if (dfa.acceptingClass(s) >= 0) best = p;
      if (p == lower) break;
      const int32_t* table = dfa.table(false);
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      size_t row = static_cast<size_t>(s) * 256;
      while (p > lower) {
        int t = table[row + bytes[p - 1]];
        if (t < 0) break;
        row = static_cast<size_t>(t);
        --p;
      }
      s = static_cast<int>(row / 256);
      if (p == lower) continue;
      bool firstEnds = false;
      s = dfa.next(s, static_cast<unsigned char>(text[p - 1]), false, firstEnds);
      --p;
      if (s == LazyDfa::kDead) break;
    }
    return best;
  }

  // Appends the text every match of the node begins with to out; true when
  // that text is all the node matches.
  bool literalPrefix(int id, std::string& out) const {
    const Node& node = tree.nodes[static_cast<size_t>(id)];
    switch (node.kind) {
      case Kind::Empty:
        return true;
      case Kind::Set:
        if (node.byte < 0) return false;
        out += static_cast<char>(node.byte);
        return true;
      case Kind::Group:
        return literalPrefix(node.kids[0], out);
      case Kind::Concat:
        for (int kid : node.kids) {
          if (!literalPrefix(kid, out)) return false;
        }
        return true;
      default:
        return false;
    }
  }

  // ---- widths and groups of the tree

  long width(int id) {
    long& w = widths[static_cast<size_t>(id)];
    if (w != -2) return w;
    const Node& node = tree.nodes[static_cast<size_t>(id)];
    switch (node.kind) {
      case Kind::Empty:
      case Kind::Bol:
      case Kind::Eol:
        w = 0;
        break;
      case Kind::Set:
        w = 1;
        break;
      case Kind::Group:
        w = width(node.kids[0]);
        break;
      case Kind::Concat: {
        long sum = 0;
        for (int kid : node.kids) {
          long k = width(kid);
          if (k < 0) {
            sum = -1;
            break;
          }
          sum += k;
        }
        w = sum;
        break;
      }
      case Kind::Alt: {
        long common = width(node.kids[0]);
        for (int kid : node.kids) {
          if (width(kid) != common) common = -1;
        }
        w = common;
        break;
      }
      case Kind::Star:
      case Kind::Quest:
        w = width(node.kids[0]) == 0 ? 0 : -1;
        break;
    }
    return w;
  }

  long suffixWidth(int id, size_t from) {
    auto& cache = suffixWidths[static_cast<size_t>(id)];
    const auto& kids = tree.nodes[static_cast<size_t>(id)].kids;
    if (cache.empty()) {
      cache.assign(kids.size() + 1, 0);
      for (size_t k = kids.size(); k-- > 0;) {
        long w = width(kids[k]);
        cache[k] = (w < 0 || cache[k + 1] < 0) ? -1 : w + cache[k + 1];
      }
    }
    return cache[from];
  }

  // The groups within a node are those whose parentheses open inside its
  // part of the pattern: consecutive numbers (the copies of a bounded
  // repetition share theirs). Kids come before their parents in the tree.
  void findGroupRanges() {
    groupRange.assign(tree.nodes.size(), {0, 0});
    for (size_t id = 0; id < tree.nodes.size(); ++id) {
      const Node& node = tree.nodes[id];
      auto& range = groupRange[id];
      if (node.kind == Kind::Group) range = {node.group, node.group + 1};
      for (int kid : node.kids) {
        const auto& inner = groupRange[static_cast<size_t>(kid)];
        if (inner.first == inner.second) continue;
        if (range.first == range.second) {
          range = inner;
        } else {
          range = {std::min(range.first, inner.first), std::max(range.second, inner.second)};
        }
      }
    }
  }

  // Of a Concat node with groups: the kids from first to last hold groups,
  // those before first have leadWidth together (-1: it varies).
  struct Plan {
    size_t first = 0, last = 0;
    long leadWidth = -1;
    bool known = false;
  };
  std::vector<Plan> plans;

  const Plan& planOf(int id) {
    Plan& plan = plans[static_cast<size_t>(id)];
    if (plan.known) return plan;
    const auto& kids = tree.nodes[static_cast<size_t>(id)].kids;
    plan.last = kids.size();
    while (!hasGroups(kids[plan.last - 1])) --plan.last;
    plan.leadWidth = 0;
    while (!hasGroups(kids[plan.first])) {
      long w = width(kids[plan.first++]);
      plan.leadWidth = w < 0 || plan.leadWidth < 0 ? -1 : plan.leadWidth + w;
    }
    plan.known = true;
    return plan;
  }

  bool hasGroups(int id) const {
    const auto& range = groupRange[static_cast<size_t>(id)];
    return range.first != range.second;
  }

  void clearGroups(int id, std::vector<Span>& spans) const {
    const auto& range = groupRange[static_cast<size_t>(id)];
    for (int g = range.first; g < range.second; ++g) spans[static_cast<size_t>(g)] = Span{};
  }

  bool matchesEmptyAt(int id, size_t i) { return forwardEnds(automaton(id, -1, false), i, i)[0] != 0; }

  // ---- group assignment: node is known to match text[i, j)

  // One part of a sequence. The copies of a bounded repetition are parts of
  // one sequence sharing their groups: each copy is an iteration of its own,
  // so the groups of an earlier one must not show through. A continuation
  // (the optional further iterations) clears them only if it iterates.
  void enter(int id, size_t i, size_t j, std::vector<Span>& spans) {
    const Node& node = tree.nodes[static_cast<size_t>(id)];
    if (!node.continuation) clearGroups(id, spans);
    assign(id, i, j, spans);
  }

  void assign(int id, size_t i, size_t j, std::vector<Span>& spans) {
    if (!hasGroups(id)) return;
    const Node& node = tree.nodes[static_cast<size_t>(id)];
    switch (node.kind) {
      case Kind::Empty:
      case Kind::Set:
      case Kind::Bol:
      case Kind::Eol:
        return;
      case Kind::Group:
        spans[static_cast<size_t>(node.group)] = Span{i, j, true};
        assign(node.kids[0], i, j, spans);
        return;
      case Kind::Concat: {
        // Only the parts from the first to the last one with groups need
        // their place; those before the first are skipped at once when
        // their width is fixed.
        const Plan& plan = planOf(id);
        size_t pos = i, k = 0;
        if (plan.leadWidth >= 0) {
          pos += static_cast<size_t>(plan.leadWidth);
          k = plan.first;
        }
        for (; k < plan.last; ++k) {
          int kid = node.kids[k];
          size_t end = j;
          long w = width(kid);
          long rest = k + 1 < node.kids.size() ? suffixWidth(id, k + 1) : 0;
          if (w >= 0) {
            end = pos + static_cast<size_t>(w);
          } else if (rest >= 0) {
            end = j - static_cast<size_t>(rest);
          } else {
            // The kid takes the longest text that leaves a match for the rest.
            auto ends = forwardEnds(automaton(kid, -1, false), pos, j);
            auto starts = backwardStarts(automaton(id, static_cast<int>(k + 1), true), j, pos);
            end = kNone;
            for (size_t p = j + 1; p-- > pos;) {
              if (ends[p - pos] && starts[p - pos]) {
                end = p;
                break;
              }
            }
            if (end == kNone) return;  // cannot happen for a true match
          }
          enter(kid, pos, end, spans);
          pos = end;
        }
        return;
      }
      case Kind::Alt:
        for (int kid : node.kids) {
          if (forwardEnds(automaton(kid, -1, false), i, j)[j - i]) {
            assign(kid, i, j, spans);
            return;
          }
        }
        return;
      case Kind::Quest:
        if (i < j || (!node.continuation && matchesEmptyAt(node.kids[0], i))) {
          clearGroups(node.kids[0], spans);
          assign(node.kids[0], i, j, spans);
        }
        return;
      case Kind::Star: {
        int kid = node.kids[0];
        if (i == j) {
          if (!node.continuation && matchesEmptyAt(kid, i)) {
            clearGroups(kid, spans);
            assign(kid, i, i, spans);
          }
          return;
        }
        long w = width(kid);
        if (w > 0) {
          for (size_t pos = i; pos < j; pos += static_cast<size_t>(w)) {
            clearGroups(kid, spans);
            assign(kid, pos, pos + static_cast<size_t>(w), spans);
          }
          return;
        }
        // Each iteration, from the left, as long as the rest still matches.
        auto ends = longestIterations(kid, backwardStarts(automaton(id, -1, true), j, i), i, j);
        size_t pos = i;
        while (pos < j) {
          size_t end = ends[pos - i];
          if (end == kNone || end <= pos) return;  // cannot happen for a true match
          clearGroups(kid, spans);
          assign(kid, pos, end, spans);
          pos = end;
        }
        return;
      }
    }
  }
};

PosixRegex::PosixRegex(std::string_view pattern, Engine engine) : program_(std::make_unique<Program>()) {
  Program& p = *program_;
  p.engine = engine;
  Parser(pattern, p.tree).run();
  p.main = NfaBuilder(p.tree, false).build({p.tree.root});
  size_t nodes = p.tree.nodes.size();
  p.widths.assign(nodes, -2);
  p.suffixWidths.assign(nodes, {});
  p.findGroupRanges();
  p.plans.assign(nodes, {});
  // What can begin a match at a position that is neither end of the text.
  p.text = std::string_view("xx");
  p.cur.reset(p.main.states.size());
  p.closure(p.main, p.cur, p.main.start, 1, 0);
  for (int s : p.cur.states) {
    const State& st = p.main.states[static_cast<size_t>(s)];
    if (st.op == State::Byte) p.firstBytes |= p.tree.sets[static_cast<size_t>(st.set)];
  }
  p.nullable = p.cur.has(p.main.accept);
  p.text = {};
  p.literalPrefix(p.tree.root, p.prefix);
}

PosixRegex::~PosixRegex() = default;

size_t PosixRegex::groupCount() const { return static_cast<size_t>(program_->tree.groups); }

std::optional<std::vector<PosixRegex::Span>> PosixRegex::search(std::string_view text, size_t from) {
  Program& p = *program_;
  if (from > text.size()) return std::nullopt;
  p.text = text;
  auto whole = p.engine == Engine::kCached ? p.cachedMatch(from) : p.simulatedMatch(from);
  if (!whole) {
    p.text = {};
    return std::nullopt;
  }
  std::vector<Span> spans(groupCount() + 1);
  spans[0] = Span{whole->first, whole->second, true};
  p.assign(p.tree.root, whole->first, whole->second, spans);
  p.text = {};
  return spans;
}

}  // namespace trevalo
