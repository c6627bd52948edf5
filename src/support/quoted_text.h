// Texts written between double quotes with the escapes of the printed-value
// form (support/printed.h), on their own so that the failures' printed forms
// (support/failures.h) can quote a message without the rest of the form.
//
// Thread-safety: pure functions and constants.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace trevalo {

// Names of the control characters 0-31 in text escapes; 7-13 are written
// with the single-letter escapes instead.
inline constexpr std::array<std::string_view, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT",  "LF",  "VT",  "FF", "CR", "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};

// A text between double quotes with the escapes of the form.
std::string showText(std::string_view text);
// showText of the text, appended to out.
void appendText(std::string& out, std::string_view text);
// The size of showText(text), found without writing it.
size_t shownTextSize(std::string_view text);

}  // namespace trevalo
