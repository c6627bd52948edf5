// Test helper: whether a text is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), checked by decoding it.
// Thread-safety: none needed; it keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trevalo::test_support {

inline bool isUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t extra = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : 9;
    if (extra == 9 || (extra > 0 && i + extra >= text.size())) return false;
    uint32_t code = extra ? c & (0x3F >> extra) : c;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace trevalo::test_support
