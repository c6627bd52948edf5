#include "page_messages.h"

namespace trevalo {

namespace {

constexpr std::string_view kMarker = "<div style='overflow: auto'><center><table";
constexpr std::string_view kEndMarker = "</body></html>";

std::string preOpening(std::string_view colour) {
  return "<pre style=\"color: " + std::string(colour) + "\">";
}

// The last marker position i >= 1 with an end marker beginning at least one
// character after the marker's end; npos when there is none. The latest end
// marker decides for every candidate, so one search from the back suffices.
size_t splitPoint(std::string_view page) {
  size_t lastEnd = page.rfind(kEndMarker);
  if (lastEnd == std::string_view::npos) return std::string_view::npos;
  // A qualifying marker ends at or before lastEnd - 1.
  if (lastEnd < kMarker.size() + 1 + 1) return std::string_view::npos;
  size_t latestStart = lastEnd - 1 - kMarker.size();
  size_t found = page.rfind(kMarker, latestStart);
  if (found == std::string_view::npos || found == 0) {
    // A marker at 0 has nothing before it; an earlier one cannot exist.
    return std::string_view::npos;
  }
  return found;
}

}  // namespace

std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page) {
  size_t split = splitPoint(page);
  if (split == std::string_view::npos) {
    return preOpening(colour) + std::string(message) + "</pre>" + std::string(page);
  }
  std::string out(page.substr(0, split));
  out += "<center><table width=95%><tr><td>";
  out += preOpening(colour);
  out += message;
  out += "</pre></td></tr></table></center><br>";
  out += page.substr(split);
  return out;
}

std::string add_error_message_to_page(std::string_view message, std::string_view page) {
  return add_message_to_page("red", message, page);
}

std::string htmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace trevalo
