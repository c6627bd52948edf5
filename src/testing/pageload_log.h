// Page-load logs for the log report and compression tests, written the way
// the running proxy writes them: log_pageload on a readable reference whose
// logDatabase queues on a DatabaseOwners, which opens the file in the
// "sqlite3 log" directory of the current TREVALO_DIRECTORY and creates the
// pageloads table.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testing/test_ref.h"
#include "database/owners.h"

namespace trevalo::test_support {

// The members of the status object of one API status text.
struct LogStatus {
  int64_t turns = 0;  // "turnsthisrun"
  int64_t day = 1;    // "daysthisrun"
  std::string zone = "The Spooky Forest";
  std::string container = "The Woods";
  int64_t muscle = 10;
  int64_t mysticality = 20;
  int64_t moxie = 30;
  bool trail = false;
  // Members written after the others, without a leading comma
  // ("\"freedralph\":1"); replaces nothing.
  std::string extra;
};

// The bzip2-compressed file at path, decompressed.
// THROWS Bzip2Error when it is damaged.
std::string decompressFile(const std::string& path);

// {"status":{...},"inventory":{}} with the members of status, after the
// name, turns played, ascensions and form token every status has.
std::string statusJson(const LogStatus& status);

class PageloadLogWriter {
 public:
  // The log of character in ascension ("<character>-<ascension>.ascension-log.sqlite3").
  PageloadLogWriter(std::string character, int64_t ascension);
  ~PageloadLogWriter();
  PageloadLogWriter(const PageloadLogWriter&) = delete;
  PageloadLogWriter& operator=(const PageloadLogWriter&) = delete;

  // Records one page load through log_pageload. Queued: call flush() before
  // reading the file.
  void add(const std::string& statusBefore, const std::string& requested, const std::string& retrieved,
           const std::string& pageText, const std::string& statusAfter);
  // Waits until everything added is committed to the file.
  void flush();
  // The log file's full path.
  std::string path() const;
  std::string fileName() const { return fileName_; }

 private:
  std::string fileName_;
  std::unique_ptr<DatabaseOwners> owners_;
  TestRef t_ = makeTestRef();
};

}  // namespace trevalo::test_support
