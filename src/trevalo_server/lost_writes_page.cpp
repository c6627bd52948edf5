/*
 * Adds a session's lost-write messages to an outgoing HTML answer, changing only its body.
 */
#include "trevalo_server/lost_writes_page.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "page_messages.h"

namespace trevalo {

namespace {

bool isPage(const Response& response) {
  if (response.code != std::array<int, 3>{2, 0, 0}) return false;
  const std::optional<std::string> type = headerValue(HeaderName::Known::ContentType, response.headers);
  // A prefix match, so "text/html; charset=UTF-8" counts too.
  return type && type->rfind("text/html", 0) == 0;
}

}  // namespace

void tellLostWrites(LostWrites* lost, Response& response) {
  // Must precede take(), which empties the list: losses taken for a non-page would never be shown.
  if (!lost || !isPage(response)) return;
  const std::vector<std::string> lines = lost->take();
  if (lines.empty()) return;
  std::string message;
  // Escaped because names can hold markup: "A<b>" becomes "A&lt;b&gt;".
  for (const std::string& line : lines) message += (message.empty() ? "" : "\n") + htmlText(line);
  response.body = add_error_message_to_page(message, response.body);
}

}  // namespace trevalo
