// Database files as a program killed while writing them leaves them, for the
// tests of every reader of a page-load log.
//
// Thread-safety: reentrant; nothing may write the files handled meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trevalo::test_support {

// A picture of a database file and the files SQLite keeps beside it, taken
// while the database may be open: what SIGKILL at that moment leaves.
class KilledFiles {
 public:
  // Reads path and each of its side files that exists.
  // REQUIRES: no write of the file in progress.
  explicit KilledFiles(std::string path);
  // Puts the picture back at path: the file and the side files that were
  // there, and no other side file.
  void putBack() const { putBackAt(path_); }
  // The same at another path, as a copy of the killed program's files.
  void putBackAt(const std::string& path) const;
  // Whether the picture holds that side file ("-wal", ...), with some content.
  bool holds(const std::string& suffix) const;

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> files_;  // suffix ("" for the file itself), content
};

// Turns the page-load log at path (open nowhere) into what a program killed
// in the middle of a large write of rows in rollback journal mode leaves:
// pages of uncommitted rows in the file and the hot journal beside it.
// Its committed rows stay what they were.
void leaveHotJournal(const std::string& path);

// How a killed program left a page-load log.
enum class KilledLog {
  HotJournal,           // amid a write in rollback journal mode (as logs used to be written)
  RowsInWriteAheadLog,  // with committed rows in its write-ahead log, not yet in the file
};
const char* describe(KilledLog how);
inline constexpr KilledLog kKilledLogs[] = {KilledLog::HotJournal, KilledLog::RowsInWriteAheadLog};

// Writes the log of character in ascension through the proxy's own writer,
// with fights committed rows (fight i: turn i to i + 1, the monster
// "monster i"), and leaves it as a program killed then leaves it. Returns
// its path. THROWS std::runtime_error when the files do not show the case.
std::string writeKilledLog(const std::string& character, int64_t ascension, int fights, KilledLog how);

// The database at path: the result of its integrity check ("ok" when whole)
// and its count of page-load rows. Opens it read-only.
std::pair<std::string, std::string> checkPageloads(const std::string& path);

}  // namespace trevalo::test_support
