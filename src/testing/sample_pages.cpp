/*
 * Joins markup pieces and numbers picked by a seeded generator until the wanted size is reached,
 * then cuts the text to it.
 */
#include "testing/sample_pages.h"

#include <random>

namespace trevalo::test_support {

std::string samplePage(size_t bytes, unsigned seed) {
  static constexpr const char* kWords[] = {
      "<table><tr><td style=\"color: white;\" align=center>", "Adventure Results:", "</b></td></tr>",
      "<tr><td style=\"padding: 5px; border: 1px solid blue;\"><center>", "You acquire an item: ", "<b>", "</b>",
      "meat", "You gain ", " Muscleboundness", "<img src=\"/images/itemimages/", ".gif\" width=30 height=30>",
      "<a href=\"adventure.php?snarfblat=", "\">Adventure Again</a>", "<br>\n", "&nbsp;", "</center></td></tr>",
      "<font size=2>", "</font>", "<script>var turns = ", ";</script>", " a spooky skeleton ", " the Haunted Pantry "};
  constexpr size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  // The standard fixes the output of mt19937 for a given seed, and plain remainders keep the
  // choices equally repeatable.
  std::mt19937 rng(seed);
  std::string text = "<html><head><title>The Kingdom</title></head><body>";
  while (text.size() < bytes) {
    text += kWords[rng() % kCount];
    if (rng() % 3 == 0) text += std::to_string(rng() % 100000);
  }
  // The loop usually overshoots, so the cut may fall inside a tag; with bytes of 0 the result is
  // empty.
  text.resize(bytes);
  return text;
}

}  // namespace trevalo::test_support
