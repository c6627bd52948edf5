#include "support/quoted_text.h"

namespace trevalo {

namespace {

// A byte that stands for itself between the quotes.
bool isPlain(unsigned char c) { return c >= 32 && c <= 126 && c != '"' && c != '\\'; }

// Walks the printed form of the text, quotes left out, in order: plain(run)
// for each run of bytes that stand for themselves, escape(text) for each
// escape (the "\&" that keeps a decimal escape from running into a digit,
// or "\SO" into an "H", included). Sizing and writing share it, so they
// cannot disagree.
template <class Plain, class Escape>
void walkShown(std::string_view text, Plain plain, Escape escape) {
  bool pendingDecimal = false;  // the last escape was decimal digits
  bool pendingSO = false;       // the last escape was "\SO"
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && isPlain(static_cast<unsigned char>(text[end]))) ++end;
    if (end > i) {
      const char first = text[i];
      if ((pendingDecimal && first >= '0' && first <= '9') || (pendingSO && first == 'H')) escape("\\&");
      pendingDecimal = pendingSO = false;
      plain(text.substr(i, end - i));
      i = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    pendingDecimal = pendingSO = false;
    if (c == '"') {
      escape("\\\"");
    } else if (c == '\\') {
      escape("\\\\");
    } else if (c == 127) {
      escape("\\DEL");
    } else if (c > 127) {
      const char digits[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                              static_cast<char>('0' + c % 10)};
      escape(std::string_view(digits, 4));
      pendingDecimal = true;
    } else if (c >= 7 && c <= 13) {
      const char letter[2] = {'\\', "abtnvfr"[c - 7]};
      escape(std::string_view(letter, 2));
    } else {
      char named[4] = {'\\'};
      const std::string_view name = kControlNames[c];
      name.copy(named + 1, name.size());
      escape(std::string_view(named, 1 + name.size()));
      pendingSO = c == 14;
    }
  }
}

}  // namespace

size_t shownTextSize(std::string_view text) {
  size_t size = 2;
  auto count = [&size](std::string_view piece) { size += piece.size(); };
  walkShown(text, count, count);
  return size;
}

std::string showText(std::string_view text) {
  // Sized exactly: a form value can be tens of megabytes, and growing by
  // doubling would end with up to twice that.
  std::string out;
  out.reserve(shownTextSize(text));
  appendText(out, text);
  return out;
}

void appendText(std::string& out, std::string_view text) {
  out += '"';
  auto put = [&out](std::string_view piece) { out.append(piece); };
  walkShown(text, put, put);
  out += '"';
}

}  // namespace trevalo
