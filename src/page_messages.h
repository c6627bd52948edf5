// Coloured message boxes put into a page: how a script failure or an
// unreadable state is shown to the player on the page itself. Pure text
// operations; they cannot fail.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace trevalo {

// The page with a box of the colour holding the message (inserted as it is:
// HTML in it is interpreted). The large box, followed by "<br>", goes right
// before the last "<div style='overflow: auto'><center><table" that has at
// least one character before it and a "</body></html>" starting at least one
// character after it; without such a place the short box goes in front of
// the page. Every character of the page stays, in order.
std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page);

// add_message_to_page with the colour "red"; pages are one byte per
// character, so bytes pass through unchanged.
std::string add_error_message_to_page(std::string_view message, std::string_view page);

// The text with the characters that HTML reads as markup written as
// references, so that it shows as it is inside a page or a message.
std::string htmlText(std::string_view text);

}  // namespace trevalo
