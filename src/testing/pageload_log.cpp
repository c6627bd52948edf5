/*
 * Builds page-load log rows without a running proxy. The writer fills a test reference with a
 * session state and a logDatabase hook, log_pageload hands its database operations to that hook,
 * and the hook queues them on the writer's own DatabaseOwners. Rows reach the file later, so a
 * reader has to flush first.
 */
#include "testing/pageload_log.h"

#include <chrono>
#include <utility>

#include "log_parser/bzip2_stream.h"
#include "logging.h"
#include "page_load_log.h"
#include "qeth/api.h"
#include "qeth/database.h"
#include "qeth/util.h"
#include "state.h"
#include "support/json.h"
#include "testing/files.h"

namespace trevalo::test_support {

std::string decompressFile(const std::string& path) {
  Bzip2Decompressor decompressor(path);
  std::string out;
  decompressor.feed(readFile(path), [&](std::string_view bytes) { out += bytes; });
  decompressor.finish();
  return out;
}

// One turn count fills two members: turns 5 gives both "turnsplayed":5 and "turnsthisrun":5. Zone
// and container are dumped as JSON strings, so quotes in them are escaped, but extra is pasted in
// raw and has to be valid JSON members.
std::string statusJson(const LogStatus& s) {
  // The members every status has, which pick the log a row goes to.
  std::string members = "\"name\":\"Tester\",\"turnsplayed\":" + std::to_string(s.turns) +
                        ",\"ascensions\":0,\"pwd\":\"pw\",\"turnsthisrun\":" + std::to_string(s.turns) + ",\"daysthisrun\":" + std::to_string(s.day) +
                        ",\"lastadv\":{\"name\":" + Json::fromString(s.zone).dump() +
                        ",\"container\":" + Json::fromString(s.container).dump() +
                        "},\"rawmuscle\":" + std::to_string(s.muscle) +
                        ",\"rawmysticality\":" + std::to_string(s.mysticality) +
                        ",\"rawmoxie\":" + std::to_string(s.moxie) + ",\"effects\":" +
                        (s.trail ? "{\"91635be2834f8a07c8ff9e3b47d2e43a\":[\"Trail\",1]}" : "[]");
  // The comma is added only with extra members; a trailing one would make the JSON invalid.
  if (!s.extra.empty()) members += "," + s.extra;
  return "{\"status\":{" + members + "},\"inventory\":{}}";
}

PageloadLogWriter::PageloadLogWriter(std::string character, int64_t ascension)
    : fileName_(character + "-" + std::to_string(ascension) + ".ascension-log.sqlite3"),
      owners_(std::make_unique<DatabaseOwners>()) {
  t_.ref.stateValid = true;
  t_.ref.otherStuff.connection.cookie = requestCookie("PHPSESSID=abc123");
  auto state = std::make_shared<LoadedState>();
  state->session = {{"character", character}, {"ascension number", std::to_string(ascension)}};
  t_.ref.sessionData().loadedState->set(state);
  DatabaseOwners* owners = owners_.get();
  const std::string fileName = fileName_;
  // The key is ignored, so each row goes to fileName_ whatever character or ascension the status
  // texts name. The raw owners pointer stays valid because t_ is declared after owners_ and so
  // destroyed before it.
  t_.ref.otherStuff.sessionData.logDatabase = [owners, fileName](const DbFileKey&, DbOperation operation) {
    owners->openLogDatabase(fileName, std::move(operation));
  };
}

PageloadLogWriter::~PageloadLogWriter() = default;

void PageloadLogWriter::add(const std::string& statusBefore, const std::string& requested,
                            const std::string& retrieved, const std::string& pageText,
                            const std::string& statusAfter) {
  // The same state serves as the one before and after the page load; only the two status texts
  // differ.
  const auto state = t_.ref.sessionData().loadedState->get();
  log_pageload(t_.ref, *makeStatusAnswer(statusBefore), std::chrono::system_clock::now(), state, makeUri(requested),
               std::nullopt, makeUri(retrieved), std::make_shared<const std::string>(pageText), *makeStatusAnswer(statusAfter), state);
}

void PageloadLogWriter::flush() {
  // An operation that does nothing is queued on the same file behind the added rows, and waiting
  // for its result waits for them too.
  auto [operation, done] = dbOperationWithResult(DbTransaction::Shared, [](Database&) {});
  owners_->openLogDatabase(fileName_, std::move(operation));
  done.get();
}

std::string PageloadLogWriter::path() const { return getFilePath("sqlite3 log", fileName_); }

}  // namespace trevalo::test_support
