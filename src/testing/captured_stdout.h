// Captures standard output around part of a test. The messages gtest prints
// for a failing expectation go to standard output too, so while capturing
// they would be swallowed with the rest: a capture during which the test
// failed writes what it caught back to the real output when it ends.
//
// Thread-safety: one capture at a time per process, owned by the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace trevalo::test_support {

class CapturedStdout {
 public:
  CapturedStdout() : partsBefore_(reportedParts()) { ::testing::internal::CaptureStdout(); }
  ~CapturedStdout() {
    if (!taken_) (void)take();
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Ends the capture and returns what was printed meanwhile.
  std::string take() {
    taken_ = true;
    std::string text = ::testing::internal::GetCapturedStdout();
    if (reportedParts() != partsBefore_) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    return text;
  }

 private:
  // Failures (and skips) gtest has recorded for the running test so far.
  static int reportedParts() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? test->result()->total_part_count() : 0;
  }

  const int partsBefore_;
  bool taken_ = false;
};

}  // namespace trevalo::test_support
