// The failures the system raises itself, with their printed forms, and the
// one printer of any caught failure, used by every "prefix: failure" line.
// The failures of the game server and of SQLite (qeth/util_types.h) derive
// from TrevaloError too.
//
// Thread-safety: failure objects are immutable once thrown; what() may run
// in several threads at once. showException is reentrant.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace trevalo {

// Base of every failure the system raises itself. printed() is the text that
// follows a handler's prefix ("proxyError Some: ", ...). A failure object
// may be rethrown in several threads at once (one Waitable, many waiters):
// what() is safe for that.
class TrevaloError : public std::exception {
 public:
  virtual std::string printed() const = 0;
  const char* what() const noexcept override;

 private:
  struct WhatText {
    std::once_flag once;
    std::string text;
  };
  std::shared_ptr<WhatText> what_ = std::make_shared<WhatText>();
};

// An internal invalid state. Printed "InternalError " and the quoted message.
class InternalError : public TrevaloError {
 public:
  explicit InternalError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string printed() const override;

 private:
  std::string message_;
};

// An I/O error of the user kind. Printed "user error (" message ")".
class UserError : public TrevaloError {
 public:
  explicit UserError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string printed() const override { return "user error (" + message_ + ")"; }

 private:
  std::string message_;
};

// The system's text for the errno value error ("No such file or directory").
// Safe to call from several threads at once, unlike strerror.
std::string errnoText(int error);

// THROWS std::system_error for the errno value error, what() being what, a
// colon and errnoText(error).
[[noreturn]] void throwErrno(int error, const std::string& what);

// The printed form of any caught failure: printed() for TrevaloError, what()
// for other std::exception, "unknown exception" otherwise. Never throws.
std::string showException(const std::exception_ptr& failure);
std::string showException(const std::exception& failure);

}  // namespace trevalo
