/*
 * Reads printed values (integers, quoted text, lists, tuples, constructors with arguments) into
 * PrintedValue trees, and formats integers and UTC times. A Reader walks the text once with one
 * shared position: value() picks a method by the next character, that method calls value() again
 * for nested parts, and an empty optional at any depth fails the whole read. Integers stay decimal
 * strings in the tree, so their range is checked only when a from() overload converts them to
 * int64_t.
 */
#include "support/printed.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "support/failures.h"

namespace trevalo {
namespace {

// These tests compare plain character ranges, so they depend on no locale and accept negative char
// values, which the <cctype> functions do not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c) || c == '\''; }

// Returns -1 for anything that is no digit of base, such as '8' in base 8; the reading loops use
// that to find the end of a number.
int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// Decimal digits of an unsigned number given in any base, of any length.
std::string toDecimal(std::string_view digits, int base) {
  // Each new digit multiplies the number so far by base and is added as the first carry. "ff" in
  // base 16 goes from "0" to "51" (15) to "552", which reversed is "255".
  std::string dec = "0";  // least significant digit first while working
  for (char c : digits) {
    int carry = digitValue(c, base);
    for (char& d : dec) {
      int v = (d - '0') * base + carry;
      d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    // The carry left over can have two digits (up to 159 / 10 = 15 in base 16), hence a loop.
    while (carry) {
      dec.push_back(static_cast<char>('0' + carry % 10));
      carry /= 10;
    }
  }
  while (dec.size() > 1 && dec.back() == '0') dec.pop_back();
  return std::string(dec.rbegin(), dec.rend());
}

// Recursive-descent reader. Nesting is bounded so that hostile files cannot
// exhaust the stack.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<PrintedValue> whole() {
    auto v = value(0);
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

  // An integer at the start, as a reader that takes a value and leaves the
  // rest would: white space, a sign and the digits; what follows is not
  // looked at.
  std::optional<PrintedValue> leadingInteger() {
    // Accepts white space between the sign and the digits too, so "- 5" gives -5, and "12abc"
    // gives 12.
    skipSpace();
    bool negative = pos_ < s_.size() && s_[pos_] == '-';
    if (negative) {
      ++pos_;
      skipSpace();
    }
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return std::nullopt;
    return integer(negative, false);
  }

 private:
  static constexpr int kMaxDepth = 256;
  static constexpr size_t kMaxOtherBaseDigits = 32;

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool peek(char c) {
    // The white space stays consumed even when the character does not match; callers either read
    // another value, which skips it anyway, or give up.
    skipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  // atomic: only what may stand as a constructor argument without parentheses.
  std::optional<PrintedValue> value(int depth, bool atomic = false) {
    // Parentheses, lists and constructor arguments each add one level, so this check bounds the
    // recursion of all of them.
    if (depth > kMaxDepth) return std::nullopt;
    skipSpace();
    if (pos_ >= s_.size()) return std::nullopt;
    char c = s_[pos_];
    if (c == '(') return parenthesised(depth);
    if (c == '[') return list(depth);
    if (c == '"') return text();
    if (isDigit(c)) return integer(false);
    if (c == '-') {
      if (atomic) return std::nullopt;
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return std::nullopt;
      return integer(true);
    }
    if (isIdentStart(c)) {
      PrintedValue v;
      v.kind = PrintedValue::Kind::Constructor;
      size_t start = pos_;
      while (pos_ < s_.size() && isIdentChar(s_[pos_])) ++pos_;
      v.text = std::string(s_.substr(start, pos_ - start));
      // An argument is a bare name that takes no arguments itself: "A B 1" gives A the two items B
      // and 1, while "A (B 1)" gives it one.
      if (atomic) return v;
      while (true) {
        size_t before = pos_;
        skipSpace();
        if (pos_ >= s_.size() || !startsAtom(s_[pos_])) {
          // Gives back the white space skipped in search of an argument, so the position stays
          // right behind the value.
          pos_ = before;
          break;
        }
        auto arg = value(depth + 1, true);
        if (!arg) return std::nullopt;
        v.items.push_back(std::move(*arg));
      }
      return v;
    }
    return std::nullopt;
  }

  // A minus sign is left out, so in "Just -5" the constructor ends after its name and whole()
  // fails on the rest; "Just (-5)" is read.
  static bool startsAtom(char c) { return c == '(' || c == '[' || c == '"' || isDigit(c) || isIdentStart(c); }

  std::optional<PrintedValue> parenthesised(int depth) {
    ++pos_;  // '('
    if (eat(')')) {
      PrintedValue unit;
      unit.kind = PrintedValue::Kind::Tuple;
      return unit;
    }
    std::vector<PrintedValue> items;
    while (true) {
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      if (eat(')')) break;
      if (!eat(',')) return std::nullopt;
    }
    // Parentheses around one value only group it; a Tuple has either no items, for "()", or at
    // least two.
    if (items.size() == 1) return std::move(items[0]);
    PrintedValue tuple;
    tuple.kind = PrintedValue::Kind::Tuple;
    tuple.items = std::move(items);
    return tuple;
  }

  std::optional<PrintedValue> list(int depth) {
    ++pos_;  // '['
    PrintedValue v;
    v.kind = PrintedValue::Kind::List;
    if (eat(']')) return v;
    // A comma must be followed by another value, so "[1,]" fails in value() at the bracket.
    while (true) {
      auto item = value(depth + 1);
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
      if (eat(']')) return v;
      if (!eat(',')) return std::nullopt;
    }
  }

  // whole: the integer must end here, not run into a fraction or a name.
  std::optional<PrintedValue> integer(bool negative, bool whole = true) {
    int base = 10;
    // A base prefix counts only with a valid digit behind it. In "0xg" the number is just 0, which
    // leadingInteger() accepts and whole reading refuses because of the 'x'.
    if (s_[pos_] == '0' && pos_ + 2 < s_.size()) {
      char marker = s_[pos_ + 1];
      int wanted = (marker == 'x' || marker == 'X') ? 16 : (marker == 'o' || marker == 'O') ? 8 : 0;
      if (wanted && digitValue(s_[pos_ + 2], wanted) >= 0) {
        base = wanted;
        pos_ += 2;
      }
    }
    size_t start = pos_;
    while (pos_ < s_.size() && digitValue(s_[pos_], base) >= 0) ++pos_;
    // Leading zeros are dropped before the length check, so they do not count towards
    // kMaxOtherBaseDigits, and "007" is kept as "7".
    std::string_view digits = s_.substr(start, pos_ - start);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Converting another base costs time quadratic in the digits; no kind
    // read here holds more than 64 bits, so a longer number is refused.
    if (base != 10 && digits.size() > kMaxOtherBaseDigits) return std::nullopt;
    std::string dec = base == 10 ? std::string(digits) : toDecimal(digits, base);
    // "1.5", "1e3" and "12a" are not integers.
    if (whole && pos_ < s_.size() && (s_[pos_] == '.' || isIdentChar(s_[pos_]))) return std::nullopt;
    PrintedValue v;
    v.kind = PrintedValue::Kind::Integer;
    // Zero never carries a sign: "-0" becomes "0".
    v.integer = negative && dec != "0" ? "-" + dec : dec;
    return v;
  }

  std::optional<PrintedValue> text() {
    ++pos_;  // '"'
    PrintedValue v;
    v.kind = PrintedValue::Kind::Text;
    while (true) {
      // Text that ends before its closing quote is refused.
      if (pos_ >= s_.size()) return std::nullopt;
      char c = s_[pos_++];
      if (c == '"') return v;
      if (c != '\\') {
        v.text.push_back(c);
        continue;
      }
      if (!escape(v.text)) return std::nullopt;
    }
  }

  // After a backslash: appends the character the escape stands for, if any.
  bool escape(std::string& out) {
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    static constexpr std::string_view kSingle = "abfnrtv\\\"'";
    static constexpr std::string_view kSingleValue = "\a\b\f\n\r\t\v\\\"'";
    // The two strings run in parallel: 'n' at index 3 picks the line feed at index 3.
    if (size_t k = kSingle.find(c); k != std::string_view::npos) {
      ++pos_;
      out.push_back(kSingleValue[k]);
      return true;
    }
    // Stands for no character. It separates a numeric escape from a digit that follows: "\12\&3"
    // is byte 12 and then '3'.
    if (c == '&') {
      ++pos_;
      return true;
    }
    if (isSpace(c)) {  // a gap: backslash, white space, backslash
      while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] != '\\') return false;
      ++pos_;
      return true;
    }
    if (c == '^') {
      if (pos_ + 1 >= s_.size()) return false;
      char k = s_[pos_ + 1];
      // The 32 characters from '@' to '_' map to the codes 0 to 31, so "\^A" is 1.
      if (k < '@' || k > '_') return false;
      pos_ += 2;
      out.push_back(static_cast<char>(k - '@'));
      return true;
    }
    // The letters 'o' and 'x' are consumed only when a digit of their base follows, so the loop
    // below reads at least one digit.
    int base = 0;
    if (isDigit(c)) base = 10;
    else if (c == 'o' && pos_ + 1 < s_.size() && digitValue(s_[pos_ + 1], 8) >= 0) base = 8, ++pos_;
    else if (c == 'x' && pos_ + 1 < s_.size() && digitValue(s_[pos_ + 1], 16) >= 0) base = 16, ++pos_;
    if (base) {
      // Characters are bytes here: a code above 255 cannot be held.
      unsigned long code = 0;
      while (pos_ < s_.size() && digitValue(s_[pos_], base) >= 0) {
        code = code * base + static_cast<unsigned long>(digitValue(s_[pos_], base));
        // Takes every digit that follows, so "\1234" fails instead of giving byte 123 and a '4'.
        // Checking after each digit also keeps code from overflowing.
        if (code > 255) return false;
        ++pos_;
      }
      out.push_back(static_cast<char>(code));
      return true;
    }
    // Control names; the longest name wins ("SOH" before "SO").
    size_t bestLength = 0;
    int bestCode = -1;
    for (int code = 0; code < 32; ++code) {
      std::string_view name = kControlNames[code];
      if (s_.substr(pos_, name.size()) == name && name.size() > bestLength) {
        bestLength = name.size();
        bestCode = code;
      }
    }
    if (s_.substr(pos_, 2) == "SP" && bestLength < 2) bestLength = 2, bestCode = 32;
    if (s_.substr(pos_, 3) == "DEL") bestLength = 3, bestCode = 127;
    if (bestCode < 0) return false;
    pos_ += bestLength;
    out.push_back(static_cast<char>(bestCode));
    return true;
  }

  // Only a view: the text must outlive the Reader, while the values returned own copies. A failed
  // read does not put pos_ back, so each parse uses a new Reader.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string showInteger(int64_t value) { return std::to_string(value); }

namespace {

// Appends value as exactly `width` decimal digits, zeros in front.
// REQUIRES: 0 <= value < 10^width.
void appendDigits(std::string& out, int64_t value, int width) {
  // Room for 20 digits, which width must not exceed. Filled from the right, so 7 with width 2
  // gives "07".
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

}  // namespace

// Written digit by digit: every timing line carries one, and printf's
// machinery costs several times the rest of the line.
std::string showUtcTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(time);
  // floor rounds down for times before 1970 as well, so the time of day is never negative: one
  // second before 1970 falls on 1969-12-31 with 86399 seconds, shown as 23:59:59.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  auto sinceMidnight = ns - day;
  auto secs = floor<seconds>(sinceMidnight);
  int64_t fraction = (sinceMidnight - secs).count();
  int64_t total = secs.count();
  std::string out;
  out.reserve(40);
  const int year = static_cast<int>(ymd.year());
  // Four digits are all that appendDigits may be asked for here; a negative or longer year goes
  // through snprintf.
  if (year >= 0 && year <= 9999) {
    appendDigits(out, year, 4);
  } else {
    char wide[16];
    std::snprintf(wide, sizeof wide, "%04d", year);
    out += wide;
  }
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += ' ';
  // total is below 86400, so the hours fit two digits; 3661 gives 01:01:01.
  appendDigits(out, total / 3600, 2);
  out += ':';
  appendDigits(out, total / 60 % 60, 2);
  out += ':';
  appendDigits(out, total % 60, 2);
  // The test for zero is also what lets the loop end, since zero would stay divisible by 10
  // forever. Trailing zeros go and width shrinks with them, which keeps the leading ones: 1000000
  // ns becomes 1 with width 3, printed ".001".
  if (fraction != 0) {
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, fraction, width);
  }
  out += " UTC";
  return out;
}

std::optional<PrintedValue> parsePrinted(std::string_view text) { return Reader(text).whole(); }

std::optional<PrintedValue> parseLeadingInteger(std::string_view text) { return Reader(text).leadingInteger(); }

namespace printed_detail {

// Moves the text out, so v no longer holds it after a success; on a kind mismatch neither argument
// changes.
bool from(PrintedValue& v, std::string& out) {
  if (v.kind != PrintedValue::Kind::Text) return false;
  out = std::move(v.text);
  return true;
}

bool from(PrintedValue& v, int64_t& out) {
  if (v.kind != PrintedValue::Kind::Integer) return false;
  const char* begin = v.integer.data();
  const char* end = begin + v.integer.size();
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // "9223372036854775808", one above the largest int64_t, fails here, and out keeps its old value.
  if (ec != std::errc() || ptr != end) return false;  // out of range among others
  out = value;
  return true;
}

bool from(PrintedValue& v, bool& out) {
  // A constructor with arguments is no bool, so "True 1" is refused.
  if (v.kind != PrintedValue::Kind::Constructor || !v.items.empty()) return false;
  if (v.text == "True") out = true;
  else if (v.text == "False") out = false;
  else return false;
  return true;
}

}  // namespace printed_detail

int64_t read_e(std::string_view text) {
  if (auto value = tryRead<int64_t>(text)) return *value;
  // The message carries the refused text, paired with an empty optional in place of the result.
  throw UserError("read_e error: for type Maybe Integer: " +
                  show(std::make_pair(std::string(text), std::optional<int64_t>())));
}

}  // namespace trevalo
