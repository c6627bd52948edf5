/*
 * Compares whole result pages with expected strings built from the same marker texts. One test
 * runs a table of page layouts that end in either the large or the short box; the other shows that
 * colour, message and page bytes arrive without escaping.
 */
#include "page_messages.h"

#include <gtest/gtest.h>

namespace trevalo {
namespace {

const std::string kMarker = "<div style='overflow: auto'><center><table";
const std::string kEnd = "</body></html>";

// Omits the line break tag that follows the box, so rows expecting this box add it themselves.
std::string large(const std::string& colour, const std::string& message) {
  return "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
         "</pre></td></tr></table></center>";
}
std::string shortBox(const std::string& colour, const std::string& message) {
  return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

TEST(MessageBoxes, PlacesTheBoxWhereThePageLayoutAllows) {
  // The marker has 42 characters. In the first row the end marker starts at 44, so the latest
  // allowed marker start is 44 - 1 - 42 = 1, just where it stands. Without the "U" the end marker
  // starts at 43, below the minimum of 44, and the short box is used.
  struct Case {
    const char* what;
    std::string page;
    std::string expected;
  } cases[] = {
      {"before the content area", "T" + kMarker + "U" + kEnd, "T" + large("red", "m") + "<br>" + kMarker + "U" + kEnd},
      {"lines before and after stay", "a\nT\n" + kMarker + "\nU\n" + kEnd + "\nz",
       "a\nT\n" + large("red", "m") + "<br>" + kMarker + "\nU\n" + kEnd + "\nz"},
      {"no marker", "<html>plain</html>", shortBox("red", "m") + "<html>plain</html>"},
      {"no end marker after the marker", kEnd + "T" + kMarker + "U", shortBox("red", "m") + kEnd + "T" + kMarker + "U"},
      {"marker at the very start", kMarker + "U" + kEnd, shortBox("red", "m") + kMarker + "U" + kEnd},
      {"marker directly followed by the end marker", "T" + kMarker + kEnd,
       shortBox("red", "m") + "T" + kMarker + kEnd},
      {"two qualifying markers: the second", "T" + kMarker + "U" + kMarker + "V" + kEnd,
       "T" + kMarker + "U" + large("red", "m") + "<br>" + kMarker + "V" + kEnd},
      {"a later marker that does not qualify", "T" + kMarker + "U" + kEnd + kMarker + kEnd,
       "T" + large("red", "m") + "<br>" + kMarker + "U" + kEnd + kMarker + kEnd},
      {"a marker at the start, a later one qualifies", kMarker + "U" + kMarker + "V" + kEnd,
       kMarker + "U" + large("red", "m") + "<br>" + kMarker + "V" + kEnd},
      {"empty page", "", shortBox("red", "m")},
  };
  for (const auto& c : cases) EXPECT_EQ(add_error_message_to_page("m", c.page), c.expected) << c.what;
}

TEST(MessageBoxes, ColourAndMessageGoInUnchanged) {
  EXPECT_EQ(add_message_to_page("blue", "<b>x</b>", "p"), shortBox("blue", "<b>x</b>") + "p");
  EXPECT_EQ(add_message_to_page("green", "", "p"), shortBox("green", "") + "p");
  // The explicit length keeps the zero byte and the one after it.
  std::string bytes("\xff\x00\x80", 3);
  EXPECT_EQ(add_error_message_to_page(bytes, bytes), shortBox("red", bytes) + bytes);
}

}  // namespace
}  // namespace trevalo
