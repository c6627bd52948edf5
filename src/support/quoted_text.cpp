#include "support/quoted_text.h"

namespace trevalo {

std::string showText(std::string_view text) {
  // Sized up front: a form value can be tens of megabytes, and growing by
  // doubling would end with up to twice that.
  std::string out;
  out.reserve(text.size() + 2);
  appendText(out, text);
  return out;
}

void appendText(std::string& out, std::string_view text) {
  out += '"';
  bool pendingDecimal = false;  // the last escape was decimal digits
  bool pendingSO = false;       // the last escape was "\SO"
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((pendingDecimal && ch >= '0' && ch <= '9') || (pendingSO && ch == 'H')) out += "\\&";
    pendingDecimal = pendingSO = false;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 32 && c <= 126) {
      out.push_back(ch);
    } else if (c == 127) {
      out += "\\DEL";
    } else if (c > 127) {
      out += "\\" + std::to_string(c);
      pendingDecimal = true;
    } else if (c >= 7 && c <= 13) {
      out.push_back('\\');
      out.push_back("abtnvfr"[c - 7]);
    } else {
      out += "\\";
      out += kControlNames[c];
      pendingSO = c == 14;
    }
  }
  out += '"';
}

}  // namespace trevalo
