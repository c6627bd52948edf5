#include "testing/killed_writes.h"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "qeth/database.h"
#include "testing/files.h"
#include "testing/pageload_log.h"

namespace trevalo::test_support {

namespace fs = std::filesystem;

KilledFiles::KilledFiles(std::string path) : path_(std::move(path)) {
  files_.emplace_back("", readFile(path_));
  for (const char* suffix : kDatabaseSideFiles) {
    if (fs::exists(path_ + suffix)) files_.emplace_back(suffix, readFile(path_ + suffix));
  }
}

void KilledFiles::putBackAt(const std::string& path) const {
  for (const char* suffix : kDatabaseSideFiles) fs::remove(path + suffix);
  for (const auto& [suffix, content] : files_) writeFile(path + suffix, content);
}

bool KilledFiles::holds(const std::string& suffix) const {
  for (const auto& [s, content] : files_) {
    if (s == suffix) return !content.empty();
  }
  return false;
}

void leaveHotJournal(const std::string& path) {
  const std::pair<std::string, std::string> committed = checkPageloads(path);
  const KilledFiles killed = [&path] {
    Database db(path);
    execDatabase(db, "PRAGMA journal_mode=DELETE", {});
    // A cache too small for the transaction: its pages spill into the file
    // before the commit, their old content saved in the journal.
    execDatabase(db, "PRAGMA cache_size=1", {});
    execDatabase(db, "BEGIN", {});
    // The committed rows go first, then so many new ones that the changed
    // old pages are pushed out of the cache into the file.
    execDatabase(db, "DELETE FROM pageloads", {});
    execDatabase(db,
                 "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) "
                 "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) "
                 "SELECT 'never committed', '{}', 'killed', '/fight.php', hex(randomblob(400)) FROM c",
                 {});
    KilledFiles picture(path);
    execDatabase(db, "ROLLBACK", {});
    if (!picture.holds("-journal")) throw std::runtime_error("no journal beside " + path);
    return picture;
  }();
  killed.putBack();
  // The file's bytes alone must tell another story than its committed rows.
  const std::string bare = path + ".bare";
  fs::copy_file(path, bare);
  const std::pair<std::string, std::string> seen = checkPageloads(bare);
  fs::remove(bare);
  if (seen == committed) throw std::runtime_error("no uncommitted page in " + path);
}

const char* describe(KilledLog how) {
  return how == KilledLog::HotJournal ? "hot journal" : "rows in the write-ahead log";
}

std::string writeKilledLog(const std::string& character, int64_t ascension, int fights, KilledLog how) {
  std::optional<KilledFiles> picture;
  std::string path;
  {
    PageloadLogWriter log(character, ascension);
    path = log.path();
    for (int i = 0; i < fights; ++i) {
      LogStatus before, after;
      before.turns = i;
      after.turns = i + 1;
      log.add(statusJson(before), "/adventure.php", "/fight.php",
              ">You're fighting <span id='monname'>monster " + std::to_string(i) + "</span><", statusJson(after));
    }
    log.flush();
    // Taken while the writer still has the log open: its close would move
    // the rows into the file.
    if (how == KilledLog::RowsInWriteAheadLog) picture.emplace(path);
  }
  if (how == KilledLog::HotJournal) {
    leaveHotJournal(path);
  } else {
    if (!picture->holds("-wal")) throw std::runtime_error("no write-ahead log beside " + path);
    picture->putBack();
  }
  return path;
}

std::pair<std::string, std::string> checkPageloads(const std::string& path) {
  try {
    Database db(path, Database::Mode::ReadOnly);
    const std::vector<DbRow> integrity = queryDatabase(db, "PRAGMA integrity_check", {});
    std::string result = integrity.empty() || !integrity[0][0] ? "" : *integrity[0][0];
    if (result != "ok") return {result, ""};
    return {result, queryDatabase(db, "SELECT count(*) FROM pageloads", {})[0][0].value_or("")};
  } catch (const std::exception& e) {
    return {e.what(), ""};
  }
}

}  // namespace trevalo::test_support
