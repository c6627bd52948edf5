// Test helper for checking the message of an expected InternalError.
// Thread-safety: none needed; it keeps no state.
#pragma once

#include <string>

#include "qeth/util_types.h"

namespace trevalo::test_support {

// The message of the InternalError that action throws, or
// "(no InternalError)" when it returns. Other exceptions pass through.
template <class F>
std::string internalErrorOf(F action) {
  try {
    action();
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no InternalError)";
}

}  // namespace trevalo::test_support
