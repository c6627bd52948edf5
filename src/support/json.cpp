#include "support/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace trevalo {

Json Json::fromBool(bool v) {
  Json j;
  j.kind = Kind::Bool;
  j.boolean = v;
  return j;
}

// Fills real and numberText as parse does, so fromInteger(5) equals the parsed text 5 under the
// memberwise operator==.
Json Json::fromInteger(int64_t v) {
  Json j;
  j.kind = Kind::Number;
  j.isInteger = true;
  j.integer = v;
  j.real = static_cast<double>(v);
  j.numberText = std::to_string(v);
  return j;
}

Json Json::fromReal(double v) {
  Json j;
  j.kind = Kind::Number;
  j.real = v;
  // NaN and the infinities leave numberText empty, and dumpValue relies on that to write null for
  // them.
  if (std::isfinite(v)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // Without a precision, to_chars gives the shortest text that reads back as the same double:
    // 0.1 stays 0.1, 1e300 becomes 1e+300, and 5 becomes a bare 5 that still needs its ".0".
    j.numberText.assign(buf, ec == std::errc() ? end : buf);
    // Keep it a real number when read back.
    if (j.numberText.find_first_of(".e") == std::string::npos) j.numberText += ".0";
  }
  return j;
}

Json Json::fromString(std::string v) {
  Json j;
  j.kind = Kind::String;
  j.string = std::move(v);
  return j;
}

Json Json::fromArray(std::vector<Json> v) {
  Json j;
  j.kind = Kind::Array;
  j.array = std::move(v);
  return j;
}

Json Json::fromObject(std::vector<std::pair<std::string, Json>> v) {
  Json j;
  j.kind = Kind::Object;
  j.object = std::move(v);
  return j;
}

// A linear scan from the front. Other kinds hold no members when built by the factories or parse,
// so they give nullptr without a check of kind. The pointer leads into this object's own vector
// and is good only while that vector is unchanged.
const Json* Json::find(std::string_view name) const {
  for (const auto& [key, value] : object) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

// Nesting deeper than this is refused rather than followed: the reader
// recurses once per level.
constexpr int kMaxDepth = 512;

// Appends code as one to four bytes. It does not refuse surrogates: a lone one from an escape
// comes out as three bytes. The caller passes nothing above 0x10FFFF.
void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    // 0x20AC, for example, splits into 2, 2 and 0x2C, giving the bytes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}
  // Of a top-level object, builds only the first member named keep; every
  // other member is read and checked all the same, then dropped.
  Parser(std::string_view text, std::string_view keep) : s_(text), onlyMember_(keep) {}

  std::optional<Json> whole() {
    Json v;
    if (!value(v, 0)) return std::nullopt;
    skipSpace();
    // Anything left after the value makes the text invalid, as the second number in "1 2" does.
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Compares just the word itself. For "nullx" it succeeds, and the caller then fails on the x,
  // where it needs a separator, a closing bracket or the end.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth is the number of containers already open around this value. Pass a fresh Json as out:
  // the string, array and object readers append to it without clearing it first.
  bool value(Json& out, int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = Json::Kind::String;
        return string(out.string);
      case 't':
        out = Json::fromBool(true);
        return literal("true");
      case 'f':
        out = Json::fromBool(false);
        return literal("false");
      case 'n':
        out = Json::null();
        return literal("null");
      default:
        // Every other character lands here, and number() refuses whatever does not begin with a
        // minus sign or a digit.
        return number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // '{'
    out.kind = Json::Kind::Object;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string name;
      if (!string(name)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      const bool keptBefore = keep_;
      if (depth == 1 && onlyMember_) {
        keep_ = !memberKept_ && name == *onlyMember_;
        memberKept_ = memberKept_ || keep_;
      }
      Json member;
      if (!value(member, depth)) return false;
      if (keep_) out.object.emplace_back(std::move(name), std::move(member));
      keep_ = keptBefore;
      skipSpace();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // '['
    out.kind = Json::Kind::Array;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Json item;
      if (!value(item, depth)) return false;
      if (keep_) out.array.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // Reads exactly four hex digits, in either case. On a bad digit the cursor has already moved
  // past it, so a caller that wants to carry on must put it back.
  bool hex4(uint32_t& code) {
    if (pos_ + 4 > s_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return false;
      code = code * 16 + static_cast<uint32_t>(v);
    }
    return true;
  }

  // Raw bytes, control characters included, are taken as they are: the
  // game's texts are not always clean, and a stray tab should not make a
  // whole answer unreadable.
  void put(std::string& out, char c) const {
    if (keep_) out.push_back(c);
  }

  bool string(std::string& out) {
    ++pos_;  // '"'
    while (true) {
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        put(out, c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': put(out, '"'); break;
        case '\\': put(out, '\\'); break;
        case '/': put(out, '/'); break;
        case 'b': put(out, '\b'); break;
        case 'f': put(out, '\f'); break;
        case 'n': put(out, '\n'); break;
        case 'r': put(out, '\r'); break;
        case 't': put(out, '\t'); break;
        case 'u': {
          uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // a lone surrogate; the next escape stands alone
            }
          }
          if (!keep_) break;
          if (code < 256) out.push_back(static_cast<char>(code));
          else appendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool number(Json& out) {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return false;
      integral = false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return false;
      integral = false;
    }
    if (!keep_) return true;
    out = Json();
    out.kind = Json::Kind::Number;
    out.numberText = std::string(s_.substr(start, pos_ - start));
    if (integral) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(out.numberText.data(), out.numberText.data() + out.numberText.size(), v);
      if (ec == std::errc() && end == out.numberText.data() + out.numberText.size()) {
        out.isInteger = true;
        out.integer = v;
        out.real = static_cast<double>(v);
        return true;
      }
    }
    const char* first = out.numberText.data();
    auto [end, ec] = std::from_chars(first, first + out.numberText.size(), out.real);
    // Out of range: strtod gives the infinity or zero.
    if (ec != std::errc() || end != first + out.numberText.size()) out.real = std::strtod(first, nullptr);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::optional<std::string_view> onlyMember_;
  // Whether what is read now is built (false inside a dropped member).
  bool keep_ = true;
  bool memberKept_ = false;  // the member of onlyMember_ was met
};

// The length of the well-formed UTF-8 sequence at the start of s (no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is
// none.
size_t utf8SequenceLength(std::string_view s) {
  // s must not be empty, since the first byte is read unchecked. The cast matters where char is
  // signed: bytes from 0x80 up would otherwise compare as negative.
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = at(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only start overlong two-byte forms; 80 to BF are
  // continuation bytes and cannot start a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
    // encode a surrogate.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
    // U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test must come first, as it keeps at(1) and the loop below inside s.
  if (s.size() < length || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

void dumpString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // Well-formed UTF-8 goes out as it is; any other byte as the escape
      // that reads back as that byte, so the text is always UTF-8.
      if (size_t length = utf8SequenceLength(std::string_view(s).substr(i))) {
        out.append(s, i, length);
        // The loop's own ++i steps over the last byte of the sequence.
        i += length - 1;
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      continue;
    }
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void dumpValue(std::string& out, const Json& v) {
  switch (v.kind) {
    case Json::Kind::Null:
      out += "null";
      break;
    case Json::Kind::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case Json::Kind::Number:
      // Integers are written from the integer field and other numbers from their stored text, so
      // 1.50 keeps its final zero. Changing real alone therefore does not change the output.
      if (v.isInteger) out += std::to_string(v.integer);
      else if (!v.numberText.empty()) out += v.numberText;
      else out += "null";  // not finite: JSON has no spelling for it
      break;
    case Json::Kind::String:
      dumpString(out, v.string);
      break;
    case Json::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i) out.push_back(',');
        dumpValue(out, v.array[i]);
      }
      out.push_back(']');
      break;
    case Json::Kind::Object:
      out.push_back('{');
      for (size_t i = 0; i < v.object.size(); ++i) {
        if (i) out.push_back(',');
        dumpString(out, v.object[i].first);
        out.push_back(':');
        dumpValue(out, v.object[i].second);
      }
      out.push_back('}');
      break;
  }
}

}  // namespace

// The view is used only during this call; the returned tree owns its strings.
std::optional<Json> Json::parse(std::string_view text) { return Parser(text).whole(); }

std::optional<Json> Json::parseKeeping(std::string_view text, std::string_view member) {
  return Parser(text, member).whole();
}

std::string Json::dump() const {
  std::string out;
  dumpValue(out, *this);
  return out;
}

}  // namespace trevalo
