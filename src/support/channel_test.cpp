/*
 * Checks that a OneShot keeps its first result, value or failure, and refuses later ones; the
 * setValue overloads let the same test bodies run for std::string and void.
 */
#include "support/channel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace trevalo {
namespace {

// Sets the slot with a value: the text for OneShot<std::string>, nothing for
// OneShot<void>.
bool setValue(OneShot<std::string>& slot, const std::string& text) { return slot.set_value(text); }
bool setValue(OneShot<void>& slot, const std::string&) { return slot.set_value(); }

template <class T>
class OneShotTest : public ::testing::Test {};
using SlotTypes = ::testing::Types<std::string, void>;
TYPED_TEST_SUITE(OneShotTest, SlotTypes);

TYPED_TEST(OneShotTest, FirstSetWinsAndLaterOnesAreRefused) {
  OneShot<TypeParam> slot;
  // Taken before the slot is set, so both a handle older than the result and one asked for
  // afterwards are covered.
  Waitable<TypeParam> early = slot.waitable();
  EXPECT_TRUE(setValue(slot, "first"));
  EXPECT_FALSE(setValue(slot, "second"));
  EXPECT_FALSE(slot.set_exception(std::make_exception_ptr(std::runtime_error("late"))));
  // With void there is nothing to compare: get() passes by returning, as a stored failure would be
  // rethrown and fail the test.
  if constexpr (std::is_void_v<TypeParam>) {
    early.get();
    slot.waitable().get();
  } else {
    EXPECT_EQ(early.get(), "first");
    EXPECT_EQ(slot.waitable().get(), "first");
  }
}

TYPED_TEST(OneShotTest, AFailureSetFirstReachesEveryWaiter) {
  OneShot<TypeParam> slot;
  Waitable<TypeParam> early = slot.waitable();
  EXPECT_TRUE(slot.set_exception(std::make_exception_ptr(std::runtime_error("lost"))));
  EXPECT_FALSE(setValue(slot, "late"));
  EXPECT_THROW(early.get(), std::runtime_error);
  EXPECT_THROW(slot.waitable().get(), std::runtime_error);
}

}  // namespace
}  // namespace trevalo
