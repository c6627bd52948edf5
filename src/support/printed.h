// The printed-value text form: how the program writes single values to
// files, log columns and log lines, and the exact-parse reader for them.
//
// Supported kinds, for both show and tryRead:
//   std::string (text), int64_t (integer), bool ("True"/"False"),
//   std::vector<T> (list), std::pair<A,B> and std::tuple<...> (tuples),
//   std::optional<T> ("Nothing" / "Just x"), std::map<std::string, V>
//   ("fromList [...]"). show also takes Uri (written as its text, unquoted)
//   and WallTime (a UTC time stamp).
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "support/quoted_text.h"
#include "support/uri.h"

namespace trevalo {

// ------------------------------------------------------------------ writing

// showText and appendText: support/quoted_text.h.
std::string showInteger(int64_t value);
// "2011-06-01 17:03:09.5 UTC"
std::string showUtcTime(std::chrono::system_clock::time_point time);

namespace printed_detail {

// The printed form is written straight into one string, sized exactly
// first: a form value or a state's map can be tens of megabytes, and a text
// per part, joined at the end, cost more than the writing itself. Each kind
// has its size (shownSize) and its writer (put); nested marks that the value
// is an argument of "Just", where negative numbers, optionals and maps take
// parentheses.

inline size_t shownSize(const std::string& v, bool) { return shownTextSize(v); }
inline void put(std::string& out, const std::string& v, bool) { appendText(out, v); }
inline size_t shownSize(const char* v, bool) { return shownTextSize(v); }
inline void put(std::string& out, const char* v, bool) { appendText(out, v); }
inline size_t shownSize(int64_t v, bool nested) { return showInteger(v).size() + (nested && v < 0 ? 2 : 0); }
inline void put(std::string& out, int64_t v, bool nested) {
  if (nested && v < 0) {
    out += '(';
    out += showInteger(v);
    out += ')';
  } else {
    out += showInteger(v);
  }
}
inline size_t shownSize(int v, bool nested) { return shownSize(static_cast<int64_t>(v), nested); }
inline void put(std::string& out, int v, bool nested) { put(out, static_cast<int64_t>(v), nested); }
inline size_t shownSize(bool v, bool) { return v ? 4 : 5; }
inline void put(std::string& out, bool v, bool) { out += v ? "True" : "False"; }
inline size_t shownSize(const Uri& v, bool) { return v.toString().size(); }
inline void put(std::string& out, const Uri& v, bool) { out += v.toString(); }
inline size_t shownSize(std::chrono::system_clock::time_point v, bool) { return showUtcTime(v).size(); }
inline void put(std::string& out, std::chrono::system_clock::time_point v, bool) { out += showUtcTime(v); }

template <class T>
size_t shownSize(const std::vector<T>& v, bool);
template <class T>
void put(std::string& out, const std::vector<T>& v, bool);
template <class A, class B>
size_t shownSize(const std::pair<A, B>& v, bool);
template <class A, class B>
void put(std::string& out, const std::pair<A, B>& v, bool);
template <class... Ts>
size_t shownSize(const std::tuple<Ts...>& v, bool);
template <class... Ts>
void put(std::string& out, const std::tuple<Ts...>& v, bool);
template <class T>
size_t shownSize(const std::optional<T>& v, bool nested);
template <class T>
void put(std::string& out, const std::optional<T>& v, bool nested);
template <class V>
size_t shownSize(const std::map<std::string, V>& v, bool nested);
template <class V>
void put(std::string& out, const std::map<std::string, V>& v, bool nested);

// The items of a range between open and close, separated by commas.
template <class Range>
size_t itemsSize(const Range& items) {
  size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
  for (const auto& item : items) size += shownSize(item, false);
  return size;
}
template <class Range>
void putItems(std::string& out, const Range& items, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    put(out, item, false);
  }
  out += close;
}

template <class T>
size_t shownSize(const std::vector<T>& v, bool) {
  return itemsSize(v);
}
template <class T>
void put(std::string& out, const std::vector<T>& v, bool) {
  putItems(out, v, '[', ']');
}

template <class A, class B>
size_t shownSize(const std::pair<A, B>& v, bool) {
  return 3 + shownSize(v.first, false) + shownSize(v.second, false);
}
template <class A, class B>
void put(std::string& out, const std::pair<A, B>& v, bool) {
  out += '(';
  put(out, v.first, false);
  out += ',';
  put(out, v.second, false);
  out += ')';
}

template <class... Ts>
size_t shownSize(const std::tuple<Ts...>& v, bool) {
  return std::apply([](const auto&... e) { return (size_t{1} + ... + (shownSize(e, false) + 1)); }, v) +
         (sizeof...(Ts) == 0 ? 1 : 0);
}
template <class... Ts>
void put(std::string& out, const std::tuple<Ts...>& v, bool) {
  out += '(';
  bool first = true;
  std::apply([&](const auto&... e) { ((out += (first ? "" : ","), put(out, e, false), first = false), ...); }, v);
  out += ')';
}

template <class T>
size_t shownSize(const std::optional<T>& v, bool nested) {
  if (!v) return 7;
  return 5 + shownSize(*v, true) + (nested ? 2 : 0);
}
template <class T>
void put(std::string& out, const std::optional<T>& v, bool nested) {
  if (!v) {
    out += "Nothing";
    return;
  }
  if (nested) out += '(';
  out += "Just ";
  put(out, *v, true);
  if (nested) out += ')';
}

// The map's entries are printed where they are (a state's map can hold a
// hundred thousand values): no copy of the map.
template <class V>
size_t shownSize(const std::map<std::string, V>& v, bool nested) {
  return 9 + itemsSize(v) + (nested ? 2 : 0);
}
template <class V>
void put(std::string& out, const std::map<std::string, V>& v, bool nested) {
  if (nested) out += '(';
  out += "fromList ";
  putItems(out, v, '[', ']');
  if (nested) out += ')';
}

}  // namespace printed_detail

// The printed form of a value.
template <class T>
std::string show(const T& value) {
  std::string out;
  out.reserve(printed_detail::shownSize(value, false));
  printed_detail::put(out, value, false);
  return out;
}

// ------------------------------------------------------------------ reading

// A parsed printed value, before it is matched against the requested kind.
struct PrintedValue {
  enum class Kind { Integer, Text, List, Tuple, Constructor };
  Kind kind = Kind::Integer;
  // Integer: decimal digits with optional "-"; any length (read from
  // hexadecimal or octal: at most 32 significant digits).
  std::string integer;
  std::string text;     // Text: the characters; Constructor: its name
  std::vector<PrintedValue> items;  // List and Tuple items; Constructor arguments
};

// Parses the whole text as one value: white space allowed before and between
// tokens, nothing allowed after the value. nullopt when it does not parse.
std::optional<PrintedValue> parsePrinted(std::string_view text);

// The integer (Kind Integer) at the start of the text: white space before it
// allowed, anything after it ignored ("5xyz" and "0x5;" read as 5). nullopt
// when the text does not begin with one.
std::optional<PrintedValue> parseLeadingInteger(std::string_view text);

namespace printed_detail {
// The parsed value is given up to the result: texts are moved out of it, as
// a form value can be tens of megabytes.
bool from(PrintedValue& v, std::string& out);
bool from(PrintedValue& v, int64_t& out);  // false when it does not fit
bool from(PrintedValue& v, bool& out);
template <class T>
bool from(PrintedValue& v, std::vector<T>& out);
template <class A, class B>
bool from(PrintedValue& v, std::pair<A, B>& out);
template <class... Ts>
bool from(PrintedValue& v, std::tuple<Ts...>& out);
template <class T>
bool from(PrintedValue& v, std::optional<T>& out);
template <class V>
bool from(PrintedValue& v, std::map<std::string, V>& out);

template <class T>
bool from(PrintedValue& v, std::vector<T>& out) {
  out.clear();
  if (v.kind != PrintedValue::Kind::List) return false;
  for (auto& item : v.items) {
    T element{};
    if (!from(item, element)) return false;
    out.push_back(std::move(element));
  }
  return true;
}
template <class A, class B>
bool from(PrintedValue& v, std::pair<A, B>& out) {
  return v.kind == PrintedValue::Kind::Tuple && v.items.size() == 2 && from(v.items[0], out.first) &&
         from(v.items[1], out.second);
}
template <class... Ts>
bool from(PrintedValue& v, std::tuple<Ts...>& out) {
  if (v.kind != PrintedValue::Kind::Tuple || v.items.size() != sizeof...(Ts)) return false;
  size_t i = 0;
  bool ok = true;
  std::apply([&](auto&... e) { ((ok = ok && from(v.items[i++], e)), ...); }, out);
  return ok;
}
template <class T>
bool from(PrintedValue& v, std::optional<T>& out) {
  if (v.kind != PrintedValue::Kind::Constructor) return false;
  if (v.text == "Nothing" && v.items.empty()) {
    out.reset();
    return true;
  }
  if (v.text != "Just" || v.items.size() != 1) return false;
  T inner{};
  if (!from(v.items[0], inner)) return false;
  out = std::move(inner);
  return true;
}
template <class V>
bool from(PrintedValue& v, std::map<std::string, V>& out) {
  out.clear();
  if (v.kind != PrintedValue::Kind::Constructor || v.text != "fromList" || v.items.size() != 1) return false;
  std::vector<std::pair<std::string, V>> pairs;
  if (!from(v.items[0], pairs)) return false;
  for (auto& [key, value] : pairs) out[key] = std::move(value);  // the last occurrence wins
  return true;
}
}  // namespace printed_detail

// The value of which the whole text is the printed form; nullopt for any
// text that does not read as exactly one value of kind T, also for an
// integer beyond int64_t, a character code above 255 (characters are bytes)
// and nesting deeper than 256 levels. Never throws.
template <class T>
std::optional<T> tryRead(std::string_view text) {
  auto parsed = parsePrinted(text);
  if (!parsed) return std::nullopt;
  T value{};
  if (!printed_detail::from(*parsed, value)) return std::nullopt;
  return value;
}

// The integer of which the whole text is the printed form.
// THROWS UserError "read_e error: for type Maybe Integer: " followed by the
// printed pair of the text and Nothing.
int64_t read_e(std::string_view text);

}  // namespace trevalo
