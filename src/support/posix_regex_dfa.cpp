/*
 * Turns sets of pattern states into numbered states with transition rows, built as the text calls
 * for them. build() and initial() collect a set through close(), truncated() copies part of a
 * stored one, and intern() finds or assigns the number. When the cache is full, intern() drops all
 * of it and numbers afresh, so a number held across such a call may then mean another state.
 */
#include "support/posix_regex_dfa.h"

#include <algorithm>
#include <cstring>

namespace trevalo::posix_regex {
namespace {

// All the kept lists together: bounds the memory of automata with many
// states per set.
constexpr size_t kMaxListEntries = size_t{1} << 22;

// The states a set needs to be told apart: those that read or test, and the
// accepting one. The others are only ways between them.
bool kept(const State& st) { return st.op != State::Split && st.op != State::Jump; }

}  // namespace

// After a restart kDead and kFresh take two places; the minimum of 4 leaves one for the set being
// stored.
LazyDfa::LazyDfa(const Nfa& nfa, const std::vector<ByteSet>& sets, size_t maxStates)
    : nfa_(nfa), sets_(sets), maxStates_(std::max<size_t>(maxStates, 4)) {
  restart();
}

// The order of the two intern() calls fixes the numbers: the empty set gets 0, the new start 1.
void LazyDfa::restart() {
  ++restarts_;
  lists_.clear();
  accepting_.clear();
  special_.clear();
  truncated_.clear();
  for (int addStart = 0; addStart < 2; ++addStart) {
    table_[addStart].clear();
    firstEnds_[addStart].clear();
  }
  index_.clear();
  listEntries_ = 0;
  list_.clear();
  intern(list_);  // kDead
  seen_.reset(nfa_.states.size());
  list_.clear();
  close(nfa_.start, false, false);
  intern(list_);  // kFresh
}

// Appends only what this call adds to seen_, so a state reached by an earlier class stays out of
// later ones. Callers reset seen_ first.
void LazyDfa::close(int t, bool atStart, bool atEnd) {
  size_t before = seen_.states.size();
  closure(nfa_, seen_, stack_, t, atStart, atEnd, 0);
  for (size_t k = before; k < seen_.states.size(); ++k) {
    int s = seen_.states[k];
    if (kept(nfa_.states[static_cast<size_t>(s)])) list_.push_back(s);
  }
}

int LazyDfa::intern(std::vector<int>& list) {
  // The order inside a class does not matter: sorted, equal sets meet.
  for (auto begin = list.begin(); begin != list.end();) {
    auto end = std::find(begin, list.end(), kSeparator);
    std::sort(begin, end);
    begin = end == list.end() ? end : end + 1;
  }
  std::string key(list.size() * sizeof(int), '\0');
  if (!list.empty()) std::memcpy(key.data(), list.data(), key.size());
  auto found = index_.find(key);
  if (found != index_.end()) return found->second;
  if (lists_.size() >= maxStates_ || listEntries_ + list.size() > kMaxListEntries) {
    std::vector<int> keep = list;
    restart();
    return intern(keep);
  }
  int id = static_cast<int>(lists_.size());
  int accepting = -1, cls = 0;
  for (int e : list) {
    if (e == kSeparator) {
      ++cls;
    } else if (e == nfa_.accept) {
      accepting = cls;
    }
  }
  lists_.push_back(list);
  accepting_.push_back(accepting);
  special_.push_back(accepting >= 0 || id == kDead || id == kFresh);
  truncated_.push_back(-1);
  for (int addStart = 0; addStart < 2; ++addStart) {
    table_[addStart].resize(table_[addStart].size() + 256, kUnknown);
    firstEnds_[addStart].resize(firstEnds_[addStart].size() + 256, 0);
  }
  index_.emplace(std::move(key), id);
  listEntries_ += list.size();
  return id;
}

int LazyDfa::build(int s, unsigned char c, bool addStart, bool& firstEnds) {
  seen_.reset(nfa_.states.size());
  list_.clear();
  size_t classStart = 0;
  bool first = true;  // kDead has no first class: it counts as ended
  firstEnds = true;
  // A class without successors leaves no separator, so later ones move down: if s is {4} {7} and
  // only 7 reads c, its successors become class 0 and firstEnds is true.
  auto endClass = [&] {
    if (first) firstEnds = list_.empty();
    first = false;
    if (list_.size() > classStart) {
      list_.push_back(kSeparator);
      classStart = list_.size();
    }
  };
  for (int e : lists_[static_cast<size_t>(s)]) {
    if (e == kSeparator) {
      endClass();
      continue;
    }
    const State& st = nfa_.states[static_cast<size_t>(e)];
    if (st.op == State::Byte && sets_[static_cast<size_t>(st.set)].test(c)) close(st.x, false, false);
  }
  // Ends the last class of s first, so that the new start gets a class of its own.
  endClass();
  if (addStart) {
    close(nfa_.start, false, false);
    endClass();
  }
  if (!list_.empty()) list_.pop_back();  // the last separator
  size_t restarts = restarts_;
  std::vector<int> list = list_;
  int t = intern(list);
  // After a fresh start the row belongs to some other state.
  if (restarts == restarts_) {
    size_t slot = static_cast<size_t>(s) * 256 + c;
    bool notable = firstEnds || special_[static_cast<size_t>(t)];
    // State 5 is stored as 1280, its row, or as -7 when notable; next() gets 5 back from -2 -
    // (-7).
    table_[addStart][slot] = notable ? kSpecial - t : t * 256;
    firstEnds_[addStart][slot] = firstEnds;
  }
  return t;
}

int LazyDfa::truncated(int s) {
  int t = truncated_[static_cast<size_t>(s)];
  if (t >= 0) return t;
  list_.clear();
  int cls = 0;
  for (int e : lists_[static_cast<size_t>(s)]) {
    // With class 1 accepting, the first separator is copied and the second ends the loop.
    if (e == kSeparator && cls++ == accepting_[static_cast<size_t>(s)]) break;
    list_.push_back(e);
  }
  size_t restarts = restarts_;
  std::vector<int> list = list_;
  t = intern(list);
  if (restarts == restarts_) truncated_[static_cast<size_t>(s)] = t;
  return t;
}

// With both flags false the set equals that of kFresh, so its number is returned.
int LazyDfa::initial(bool atStart, bool atEnd) {
  seen_.reset(nfa_.states.size());
  list_.clear();
  close(nfa_.start, atStart, atEnd);
  std::vector<int> list = list_;
  return intern(list);
}

// Closes the stored states again, letting the anchors among them pass as the flags allow. Testing
// at the end of each class makes the earliest accepting one win.
int LazyDfa::acceptsAtEdge(int s, bool atStart, bool atEnd) {
  seen_.reset(nfa_.states.size());
  list_.clear();
  int cls = 0;
  for (int e : lists_[static_cast<size_t>(s)]) {
    if (e == kSeparator) {
      if (seen_.has(nfa_.accept)) return cls;
      ++cls;
    } else if (!seen_.has(e)) {
      close(e, atStart, atEnd);
    }
  }
  return seen_.has(nfa_.accept) ? cls : -1;
}

}  // namespace trevalo::posix_regex
