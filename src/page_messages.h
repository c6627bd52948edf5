// Coloured message boxes put into a page: how the proxy shows a script
// failure or an unreadable state inside the page the player still gets.
//
// Thread-safety: pure text operations; they read and write nothing.
#pragma once

#include <string>

namespace trevalo {

// The page with a box in colour holding message. The box goes right before
// the last "<div style='overflow: auto'><center><table" that has at least
// one character before it and a "</body></html>" starting at least one
// character after it (a large box followed by "<br>"); without such a
// place, a short box goes in front of the page. The message is not escaped.
std::string add_message_to_page(const std::string& colour, const std::string& message, const std::string& page);

// add_message_to_page in "red". Every error box of the program is made here.
std::string add_error_message_to_page(const std::string& message, const std::string& page);

}  // namespace trevalo
