#include "page_messages.h"

#include <string_view>

namespace trevalo {

namespace {

constexpr std::string_view kMarker = "<div style='overflow: auto'><center><table";
constexpr std::string_view kEndMarker = "</body></html>";

std::string preElement(const std::string& colour, const std::string& message) {
  return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

// The start of the last marker with a character before it and an end marker
// beginning at least one character after it; npos when there is none.
size_t splitPoint(const std::string& page) {
  const size_t lastEnd = page.rfind(kEndMarker);
  if (lastEnd == std::string::npos || lastEnd < kMarker.size() + 2) return std::string::npos;
  // A marker at i qualifies when lastEnd >= i + marker length + 1.
  const size_t latest = lastEnd - kMarker.size() - 1;
  const size_t found = page.rfind(kMarker, latest);
  if (found == std::string::npos || found < 1) return std::string::npos;
  return found;
}

}  // namespace

std::string add_message_to_page(const std::string& colour, const std::string& message, const std::string& page) {
  const size_t split = splitPoint(page);
  if (split == std::string::npos) return preElement(colour, message) + page;
  return page.substr(0, split) + "<center><table width=95%><tr><td>" + preElement(colour, message) +
         "</td></tr></table></center>" + "<br>" + page.substr(split);
}

std::string add_error_message_to_page(const std::string& message, const std::string& page) {
  return add_message_to_page("red", message, page);
}

}  // namespace trevalo
