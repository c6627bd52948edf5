// A small JSON reader and writer that keeps what the game's answers need:
// object members in text order with duplicate names kept, strings held as
// bytes (no UTF-8 validation), and numbers that remember whether they were
// written as integers.
//
// Thread-safety: values; functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevalo {

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Number: the text as written; isInteger when it has no fraction or
  // exponent and fits int64_t (then integer holds it), else real holds it.
  std::string numberText;
  bool isInteger = false;
  int64_t integer = 0;
  double real = 0;
  std::string string;  // bytes; "\uXXXX" below 256 is that byte, above as UTF-8
  std::vector<Json> array;
  std::vector<std::pair<std::string, Json>> object;  // text order, duplicates kept

  static Json null() { return Json{}; }
  static Json fromBool(bool v);
  static Json fromInteger(int64_t v);
  static Json fromReal(double v);
  static Json fromString(std::string v);
  static Json fromArray(std::vector<Json> v);
  static Json fromObject(std::vector<std::pair<std::string, Json>> v);

  // The whole text as one JSON value (white space around it allowed).
  static std::optional<Json> parse(std::string_view text);
  // parse(text), except that a top-level object keeps only its first member
  // named member: the others are read and checked as parse would, then
  // dropped without being built. So a big answer of which a few fields are
  // wanted costs one reading and no copy of the rest; nullopt exactly when
  // parse gives nullopt.
  static std::optional<Json> parseKeeping(std::string_view text, std::string_view member);
  // Compact text in UTF-8: members in order, no blanks; control characters,
  // '"' and '\\' escaped; in strings, well-formed UTF-8 written as it is and
  // every other byte 128-255 as "\\u00XX", so parse gives the same bytes back.
  std::string dump() const;

  bool isObject() const { return kind == Kind::Object; }
  // The first member of that name, or nullptr.
  const Json* find(std::string_view name) const;
  bool operator==(const Json&) const = default;
};

}  // namespace trevalo
