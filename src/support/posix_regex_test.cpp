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

// Random patterns without anchors (where the C library's matcher takes
// liberties): the whole match must be the one the C library finds.
TEST(PosixRegexTest, WholeMatchAgreesWithTheCLibrary) {
  std::mt19937 rng(20261221);
  std::function<std::string(int)> pattern;
  auto atom = [&](int depth) -> std::string {
    switch (rng() % 9) {
      case 0: return ".";
      case 1: return "[ab]";
      case 2: return "[^a]";
      case 3: return depth < 3 ? "(" + pattern(depth + 1) + ")" : "c";
      default: return std::string(1, "abc"[rng() % 3]);
    }
  };
  pattern = [&](int depth) {
    std::string out;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      out += atom(depth);
      static const char* kQuantifiers[] = {"*", "+", "?", "{1,2}", "{2}", "{0,1}", "", "", ""};
      out += kQuantifiers[rng() % 9];
    }
    if (rng() % 4 == 0) out += "|" + pattern(depth + 1);
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string p = pattern(0);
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

}  // namespace
}  // namespace trevalo
