#include "qeth/http_lowlevel/reader.h"

#include <gtest/gtest.h>

namespace trevalo {
namespace {

// The announced length in both forms: the printed-value integer ("0x" and
// "0o" included), at the start of the value or as the whole of it.
TEST(ReadLength, LeadingAndExactForms) {
  constexpr size_t kBound = 1000;
  struct Case {
    const char* value;
    std::optional<size_t> leading;  // nullopt: no number
    std::optional<size_t> exact;
    bool negative = false;
  } cases[] = {
      {"5", 5, 5},
      {"  12", 12, 12},
      {"0x1F", 31, 31},
      {"0X1f", 31, 31},
      {"0o17", 15, 15},
      {"12abc", 12, std::nullopt},
      {"0x5;", 5, std::nullopt},
      {"0xg", 0, std::nullopt},
      {"1.5", 1, std::nullopt},
      {"five", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-5", 5, 5, true},
      {"-0", 0, 0},
      {"1001", 1001, 1001},
      {"99999999999999999999999999", 1001, 1001},
      {"0xFFFFFFFFFFFFFFFFFFFFFFFF", 1001, 1001},
  };
  for (const auto& c : cases) {
    for (auto form : {LengthForm::Leading, LengthForm::Exact}) {
      auto expected = form == LengthForm::Leading ? c.leading : c.exact;
      auto length = readLength(c.value, form, kBound);
      ASSERT_EQ(length.has_value(), expected.has_value()) << c.value;
      if (!length) continue;
      EXPECT_EQ(length->value, *expected) << c.value;
      EXPECT_EQ(length->negative, c.negative) << c.value;
    }
  }
}

}  // namespace
}  // namespace trevalo
