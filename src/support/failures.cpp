/*
 * Turns failures into text: what() and showException both rest on printed() and fall back to a
 * fixed text when it throws.
 */
#include "support/failures.h"

#include <system_error>

#include "support/quoted_text.h"

namespace trevalo {

const char* TrevaloError::what() const noexcept {
  try {
    // Copies of a failure share what_, so the text is made once for all of them; if printed()
    // throws, the flag stays unset and the next call tries again.
    std::call_once(what_->once, [this] { what_->text = printed(); });
  } catch (...) {
    return "unprintable failure";
  }
  return what_->text.c_str();
}

std::string InternalError::printed() const { return "InternalError " + showText(message_); }

std::string errnoText(int error) { return std::system_category().message(error); }

void throwErrno(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

std::string showException(const std::exception& failure) {
  try {
    // Skips what(), whose C string would end a text at its first NUL byte.
    if (auto* own = dynamic_cast<const TrevaloError*>(&failure)) return own->printed();
    return failure.what();
  } catch (...) {
    return "unprintable failure";
  }
}

std::string showException(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
    return "no failure";
  } catch (const std::exception& e) {
    return showException(e);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace trevalo
