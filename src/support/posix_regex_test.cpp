#include "support/posix_regex.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>

namespace trevalo {
namespace {

std::string spans(const std::optional<std::vector<PosixRegex::Span>>& m) {
  if (!m) return "none";
  std::string out;
  for (const auto& s : *m) {
    out += s.matched ? "(" + std::to_string(s.begin) + "," + std::to_string(s.end) + ")" : "(-)";
  }
  return out;
}

TEST(PosixRegexTest, GroupsFollowThePosixRules) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* spans;
  } cases[] = {
      {"(a|ab)(bc|c)", "abc", "(0,3)(0,2)(2,3)"},
      {"(a*)(ab)*(b*)", "aabb", "(0,4)(0,2)(-)(2,4)"},
      // A repeated group reports its last iteration; iterations are each
      // as long as possible from the left.
      {"(a|b)*", "ab", "(0,2)(1,2)"},
      {"((a)|b)*", "ab", "(0,2)(1,2)(-)"},
      {"([^a]*a|.*)*", "cacbcba", "(0,7)(0,7)"},
      // An empty iteration is reported only where the repetition matched
      // nothing else.
      {"(a*)*", "b", "(0,0)(0,0)"},
      {"(a*)+", "a", "(0,1)(0,1)"},
      {"(b?){1,2}a", "ba", "(0,2)(0,1)"},
      {"((.{2})?)+", "b\nc", "(0,2)(0,2)(0,2)"},
      {"(a?)?", "", "(0,0)(0,0)"},
      // Every iteration of a bounded repetition starts with its inner
      // groups unset, as with "*" and "+".
      {"((a)|b){2}", "ab", "(0,2)(1,2)(-)"},
      {"((a)|b){1,2}", "ab", "(0,2)(1,2)(-)"},
      {"((a)|b){2,}", "ab", "(0,2)(1,2)(-)"},
      {"((a)|b){1,2}", "a", "(0,1)(0,1)(0,1)"},
      {"(()a|){2,}", "a", "(0,1)(1,1)(-)"},
      {"((a)?){2}", "a", "(0,1)(1,1)(-)"},
      {"(a)?", "", "(0,0)(-)"},
      // Anchors belong to the whole text.
      {"(^a|b)", "ab", "(0,1)(0,1)"},
      {"x(^)?", "x", "(0,1)(-)"},
      {"(a$)?a", "aa", "(0,1)(-)"},
  };
  for (const auto& c : cases) {
    PosixRegex re(c.pattern);
    EXPECT_EQ(spans(re.search(c.text, 0)), c.spans) << c.pattern << " on " << c.text;
  }
}

TEST(PosixRegexTest, SearchFromAPositionKeepsTheAnchorsOfTheText) {
  PosixRegex start("^a");
  EXPECT_EQ(spans(start.search("aa", 1)), "none");
  PosixRegex end("a$");
  EXPECT_EQ(spans(end.search("aaa", 1)), "(2,3)");
  PosixRegex any("b*");
  EXPECT_EQ(spans(any.search("ab", 2)), "(2,2)");
  EXPECT_EQ(spans(any.search("ab", 3)), "none");
}

TEST(PosixRegexTest, RefusesMalformedAndHugePatterns) {
  const std::string cases[] = {
      "(", "a(b", "[a", "[]", "[[:alpha:]", "[[:foo:]]", "[z-a]", "[a-[:digit:]]", "[[.ab.]]", "a\\",
      "a{3,2}", "a{256}", "((a{255}){255}){255}", std::string(300, '(') + std::string(300, ')'),
  };
  for (const auto& pattern : cases) EXPECT_THROW(PosixRegex re(pattern), std::invalid_argument) << pattern;
}

TEST(PosixRegexTest, HugeGroupAssignmentIsRefused) {
  PosixRegex re("((a*b*){200}c*){200}");
  EXPECT_THROW(re.search(std::string(50, 'a') + "b", 0), std::invalid_argument);
}

// Stacked repetitions once doubled the automaton at each level, so short
// patterns ran into the size limit (and took seconds on the way there).
TEST(PosixRegexTest, StackedRepetitionsStayWithinTheLimits) {
  std::string nestedPlus = "a", nestedStar = "a";
  for (int level = 0; level < 40; ++level) {
    nestedPlus = "(" + nestedPlus + ")+";
    nestedStar = "(" + nestedStar + "*)*";
  }
  struct Case {
    std::string pattern;
    size_t groups;          // each (0,1000) but the last
    const char* innermost;  // the last group
  } cases[] = {
      {"a" + std::string(60, '+'), 0, "(0,1000)"},
      {"a" + std::string(60, '*'), 0, "(0,1000)"},
      {"(a?+*)" + std::string(60, '+'), 1, "(0,1000)"},
      {nestedPlus, 40, "(999,1000)"},
      {nestedStar, 40, "(0,1000)"},
  };
  for (const auto& c : cases) {
    PosixRegex re(c.pattern);
    ASSERT_EQ(re.groupCount(), c.groups) << c.pattern;
    std::string expected;
    for (size_t g = 0; g < c.groups; ++g) expected += "(0,1000)";
    EXPECT_EQ(spans(re.search(std::string(1000, 'a'), 0)), expected + c.innermost) << c.pattern;
  }
}

// Each iteration of a repetition is found in one pass over the text: this
// once took a pass per iteration (minutes for this text).
TEST(PosixRegexTest, ManyIterationsOfAVariableWidthGroup) {
  const size_t n = 200000;
  struct Case {
    const char* pattern;
    std::string text;
    std::string spans;
  } cases[] = {
      {"(a*b|a)*", std::string(n, 'a'), "(0,200000)(199999,200000)"},
      {"(a*b|a)*", std::string(n, 'a') + "b", "(0,200001)(0,200001)"},
      {"((a|ba*c)b*)*", std::string(n, 'a'), "(0,200000)(199999,200000)(199999,200000)"},
  };
  for (const auto& c : cases) {
    PosixRegex re(c.pattern);
    EXPECT_EQ(spans(re.search(c.text, 0)), c.spans) << c.pattern;
  }
}

TEST(PosixRegexTest, LiteralsWhereNothingCanBeRepeated) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* spans;
  } cases[] = {
      {"*a", "x*a", "(1,3)"},
      {"(+)", "+", "(0,1)(0,1)"},
      {"a|?", "?", "(0,1)"},
      {"^*", "*", "(0,1)"},
      {"a{x", "a{x", "(0,3)"},
      {"a{", "a{", "(0,2)"},
      {"a)", "a)", "(0,2)"},
      {"[[.-.]a]+", "-a-", "(0,3)"},
      {"[[=e=]]", "e", "(0,1)"},
      {"[a-]+", "-a", "(0,2)"},
  };
  for (const auto& c : cases) {
    PosixRegex re(c.pattern);
    EXPECT_EQ(spans(re.search(c.text, 0)), c.spans) << c.pattern;
  }
}

// Random patterns over the letters a, b, c. Without extras they hold no
// anchors (where the C library's matcher takes liberties); with them they
// also use anchors and further bounds.
class PatternGenerator {
 public:
  PatternGenerator(std::mt19937& rng, bool extras) : rng_(rng), extras_(extras) {}

  std::string pattern(int depth) {
    std::string out;
    for (int n = 1 + static_cast<int>(rng_() % 3); n > 0; --n) {
      out += atom(depth);
      static const char* kQuantifiers[] = {"*", "+", "?", "{1,2}", "{2}", "{0,1}", "", "", ""};
      static const char* kMore[] = {"{2,}", "{0,2}", "{3}", "*+", "+?", "??"};
      out += extras_ && rng_() % 6 == 0 ? kMore[rng_() % 6] : kQuantifiers[rng_() % 9];
    }
    if (rng_() % 4 == 0) out += "|" + pattern(depth + 1);
    return out;
  }

  std::string text(size_t maxLength) {
    std::string out;
    for (size_t n = rng_() % (maxLength + 1); n > 0; --n) out += "abc\n"[rng_() % 4];
    return out;
  }

 private:
  std::string atom(int depth) {
    if (extras_ && rng_() % 12 == 0) return rng_() % 2 ? "^" : "$";
    switch (rng_() % 9) {
      case 0: return ".";
      case 1: return "[ab]";
      case 2: return "[^a]";
      case 3: return depth < 3 ? "(" + pattern(depth + 1) + ")" : "c";
      default: return std::string(1, "abc"[rng_() % 3]);
    }
  }

  std::mt19937& rng_;
  bool extras_;
};

TEST(PosixRegexTest, WholeMatchAgreesWithTheCLibrary) {
  std::mt19937 rng(20261221);
  PatternGenerator generator(rng, false);
  for (int i = 0; i < 20000; ++i) {
    std::string p = generator.pattern(0);
    std::string text;
    for (int n = static_cast<int>(rng() % 9); n > 0; --n) text += "abc\n"[rng() % 4];
    regex_t reference;
    ASSERT_EQ(regcomp(&reference, p.c_str(), REG_EXTENDED), 0) << p;
    regmatch_t m[1];
    int rc = regexec(&reference, text.c_str(), 1, m, 0);
    regfree(&reference);
    std::string expected = rc == 0 ? "(" + std::to_string(m[0].rm_so) + "," + std::to_string(m[0].rm_eo) + ")" : "none";
    PosixRegex re(p);
    auto found = re.search(text, 0);
    std::string whole = found ? spans(std::vector<PosixRegex::Span>{(*found)[0]}) : "none";
    ASSERT_EQ(whole, expected) << p << " on " << text;
  }
}

// For each group of a generated pattern, the group whose parentheses
// enclose it (0: the whole match).
std::vector<size_t> enclosingGroups(const std::string& pattern) {
  std::vector<size_t> parent{0}, open{0};
  bool inBracket = false;
  for (char c : pattern) {
    if (inBracket) {
      inBracket = c != ']';
    } else if (c == '[') {
      inBracket = true;
    } else if (c == '(') {
      parent.push_back(open.back());
      open.push_back(parent.size() - 1);
    } else if (c == ')') {
      open.pop_back();
    }
  }
  return parent;
}

// A group's span lies inside the span of the group that contains it: an
// iteration of a repetition never shows groups of an earlier one.
TEST(PosixRegexTest, GroupsLieInsideTheirEnclosingGroup) {
  std::mt19937 rng(20261226);
  PatternGenerator generator(rng, true);
  for (int i = 0; i < 20000; ++i) {
    std::string p = generator.pattern(0);
    std::string text = generator.text(10);
    PosixRegex re(p);
    std::vector<size_t> parent = enclosingGroups(p);
    ASSERT_EQ(parent.size(), re.groupCount() + 1) << p;
    for (size_t from = 0; from <= text.size(); ++from) {
      auto found = re.search(text, from);
      if (!found) continue;
      for (size_t g = 1; g < found->size(); ++g) {
        const auto& inner = (*found)[g];
        const auto& outer = (*found)[parent[g]];
        if (!inner.matched) continue;
        ASSERT_TRUE(outer.matched && outer.begin <= inner.begin && inner.end <= outer.end)
            << p << " on " << text << " from " << from << ": " << spans(found) << ", group " << g;
      }
    }
  }
}

// Every match of the pattern from left to right, as a caller collects them.
std::string allMatches(PosixRegex& re, std::string_view text) {
  std::string out;
  size_t from = 0;
  while (from <= text.size()) {
    auto found = re.search(text, from);
    if (!found) break;
    out += spans(found) + " ";
    const auto& whole = (*found)[0];
    from = whole.end == whole.begin ? whole.end + 1 : whole.end;
  }
  return out;
}

// The cached automata and the literal skip give what the plain simulation
// gives, groups included, from every starting point.
TEST(PosixRegexTest, CachedAutomataAgreeWithTheSimulation) {
  std::mt19937 rng(20261227);
  PatternGenerator generator(rng, true);
  for (int i = 0; i < 20000; ++i) {
    std::string p = generator.pattern(0);
    if (rng() % 3 == 0) {  // a literal to skip to
      size_t length = 1 + rng() % 2;
      p = std::string(length, "ab"[rng() % 2]) + p;
    }
    std::string text = generator.text(12);
    PosixRegex cached(p), plain(p, PosixRegex::Engine::kSimulation);
    for (size_t from = 0; from <= text.size() + 1; ++from) {
      ASSERT_EQ(spans(cached.search(text, from)), spans(plain.search(text, from)))
          << p << " on " << text << " from " << from;
    }
  }
}

// Random patterns over bytes the letters above never reach: NUL, line
// feed, bytes above 127, bracket expressions with ranges, negations and
// classes, anchors, empty groups, literal runs of several bytes in front and
// inside, and alternatives of different lengths; texts up to a few hundred
// bytes, searched from many starting points.
class BytePatternGenerator {
 public:
  explicit BytePatternGenerator(std::mt19937& rng) : rng_(rng) {}

  std::string pattern(int depth) {
    std::string out;
    for (int n = 1 + static_cast<int>(rng_() % 3); n > 0; --n) {
      out += atom(depth);
      static const char* kQuantifiers[] = {"*", "+", "?", "{1,2}", "{2}", "{0,1}", "{2,}", "{0,3}", "", "", "", ""};
      out += kQuantifiers[rng_() % 12];
    }
    if (rng_() % 4 == 0) out += "|" + pattern(depth + 1);
    return out;
  }

  std::string literal(size_t length) {
    std::string out;
    for (; length > 0; --length) out += byte();
    return out;
  }

 private:
  char byte() { return kBytes[rng_() % kBytes.size()]; }

  std::string atom(int depth) {
    static const char* kBrackets[] = {"[ab]", "[^a]", "[a-b]", "[^\n]", "[\x80-\xff]", "[^\x80-\xff]",
                                      "[[:alpha:]]", "[^[:space:]]", "[]a]", "[^]b]", "[a-]", "[\x01-\x7f]"};
    switch (rng_() % 14) {
      case 0: return ".";
      case 1: case 2: return kBrackets[rng_() % 12];
      case 3: case 4: return depth < 3 ? "(" + pattern(depth + 1) + ")" : "a";
      case 5: return rng_() % 2 ? "^" : "$";
      case 6: return "()";
      case 7: return literal(2 + rng_() % 3);
      default: return std::string(1, byte());
    }
  }

  inline static const std::string kBytes{"ab\n\0\x80\xff", 6};
  std::mt19937& rng_;
};

TEST(PosixRegexTest, CachedAutomataAgreeOnEveryKindOfByte) {
  std::mt19937 rng(20261229);
  BytePatternGenerator generator(rng);
  for (int i = 0; i < 20000; ++i) {
    std::string p = generator.pattern(0);
    if (rng() % 3 == 0) p = generator.literal(1 + rng() % 3) + p;
    const size_t length = i % 8 == 0 ? rng() % 300 : rng() % 14;
    const std::string text = generator.literal(length);
    PosixRegex cached(p), plain(p, PosixRegex::Engine::kSimulation);
    for (size_t from = 0; from <= text.size() + 1; from += length > 20 ? 1 + rng() % 13 : 1) {
      ASSERT_EQ(spans(cached.search(text, from)), spans(plain.search(text, from)))
          << "pattern of " << p.size() << " bytes, text of " << text.size() << ", case " << i << ", from " << from;
    }
  }
}

// Texts past the ends of the literal skip and with every kind of byte, on
// patterns with many states to cache, so that the cache starts afresh.
TEST(PosixRegexTest, CachedAutomataAgreeOnLongTexts) {
  std::mt19937 rng(20261228);
  std::string binary;
  for (int n = 0; n < 3000; ++n) binary += static_cast<char>(rng() % 256);
  std::string letters = "aabb";
  for (int n = 0; n < 20000; ++n) letters += "ab"[rng() % 2];
  letters += "b" + std::string(10, 'a');
  struct Case {
    std::string pattern;
    std::string text;
  } cases[] = {
      {"(a|b)*a(a|b){11}", letters},
      {"b(a|b){9}a$", letters},
      {"^(a|b){3}b", letters},
      {"(ab|ba)+a?", letters},
      {"abba(a*)(b*)", letters},
      {std::string("[\x80-\xff]+\0?", 8), binary},
      {std::string("x\0?|[^a-z]{3}", 13), binary},
      {std::string("\0\xff", 2), binary + std::string("\0\xff", 2)},
      {".", std::string("\0\n\xff", 3)},
      {"a\nb", "a\nb\na\nb"},
      {"[^x]*", std::string("\n\0y", 3)},
  };
  for (const auto& c : cases) {
    PosixRegex cached(c.pattern), plain(c.pattern, PosixRegex::Engine::kSimulation);
    std::string expected = allMatches(plain, c.text);
    EXPECT_FALSE(expected.empty()) << c.pattern;
    EXPECT_TRUE(allMatches(cached, c.text) == expected) << c.pattern;
  }
}

}  // namespace
}  // namespace trevalo
