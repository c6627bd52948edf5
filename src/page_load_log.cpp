#include "page_load_log.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "logging.h"
#include "qeth/database.h"
#include "qeth/util.h"
#include "state.h"
#include "database/lost_writes.h"
#include "support/print_line.h"

namespace trevalo {

std::string formatLocalTime(WallTime time) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  auto whole = duration_cast<seconds>(sinceEpoch);
  auto fraction = duration_cast<nanoseconds>(sinceEpoch - whole);
  if (fraction.count() < 0) {
    whole -= seconds(1);
    fraction += seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm local{};
  if (!::localtime_r(&t, &local)) throw InternalError("Cannot convert the time to local time");
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = buffer;
  if (fraction.count() != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(fraction.count()));
    std::string text = digits;
    text.erase(text.find_last_not_of('0') + 1);
    out += "." + text;
  }
  // A zone without a real abbreviation shows up as "+04" and the like.
  const char* zone = local.tm_zone;
  if (zone && *zone && *zone != '+' && *zone != '-') {
    out += " ";
    out += zone;
  } else {
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buffer, sizeof buffer, " %c%02ld%02ld", sign, offset / 60, offset % 60);
    out += buffer;
  }
  return out;
}

std::string stateText(const LoadedState& state) {
  // The maps are printed where they are: a copy of a big state's maps would
  // cost more memory than its text.
  const std::vector<std::pair<std::string, const StateMap&>> sets = {
      {"character", state.character.get()}, {"ascension", state.ascension.get()}, {"day", state.day.get()}};
  return show(sets);
}

std::string StateTexts::textOf(const std::shared_ptr<const LoadedState>& state) {
  // What is let go here goes after the lock: the kept snapshot's last owner
  // may be this very look, and the old text.
  std::shared_ptr<const LoadedState> kept;
  std::shared_ptr<const std::string> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    kept = state_.lock();
    if (text_ && kept == state) return *text_;
  }
  std::string text = stateText(*state);
  if (text.size() > kMaxKeptBytes) return text;
  auto shared = std::make_shared<const std::string>(text);
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(text_, std::move(shared));
    state_ = state;
  }
  return text;
}

namespace {

// The session map of the readable loaded state.
StateMap readSessionMap(const RefType& ref) {
  std::shared_ptr<const LoadedState> state = getStateRef(ref)->get();
  if (!state) throw InternalError("No state loaded while logging");
  return state->session;
}

void requireSessionValue(const RefType& ref, const std::string& name) {
  StateMap session = readSessionMap(ref);
  if (session.find(name) == session.end()) {
    throw InternalError("Session state has no value for " + showText(name) + " while logging");
  }
}

}  // namespace

Waitable<void> log_pageload(const RefType& ref, const StatusAnswer& statusBefore, WallTime time,
                            const std::shared_ptr<const LoadedState>& stateBefore, const Uri& requestedUri,
                            OptParams params, const Uri& retrievedUri,
                            std::shared_ptr<const std::string> pageText,
                            const StatusAnswer& statusAfter, const std::shared_ptr<const LoadedState>& stateAfter,
                            StateTexts* texts) {
  if (!ref.stateValid) printLine("State invalid while logging and trying to get session state");
  requireSessionValue(ref, "character");
  requireSessionValue(ref, "ascension number");
  const std::optional<std::string>& sessionId = ref.connection().cookie.sessionId;
  if (!sessionId) throw InternalError("No session id while logging");
  if (!stateBefore || !stateAfter) throw InternalError("Invalid state while logging");
  // The log of the character's status after the page; a status that gives
  // no summary still keeps its row, in the log of the state the page ran in.
  const DbFileKey key = statusAfter.summary
                            ? DbFileKey{statusAfter.summary->apiName, statusAfter.summary->apiAscension}
                            : DbFileKey{stateAfter->identity.characterName, stateAfter->identity.ascension};

  LogItem item;
  item.time = formatLocalTime(time);
  item.statusbefore = statusBefore.text;
  item.statusafter = statusAfter.text;
  auto textOf = [texts](const std::shared_ptr<const LoadedState>& state) {
    return texts ? texts->textOf(state) : stateText(*state);
  };
  item.statebefore = textOf(stateBefore);
  // A page that changed nothing has one snapshot for both: its text is built once.
  item.stateafter = stateAfter == stateBefore ? item.statebefore : textOf(stateAfter);
  item.sessionid = *sessionId;
  item.requestedurl = requestedUri;
  item.parameters = std::move(params);
  item.retrievedurl = retrievedUri;
  item.pagetext = std::move(pageText);
  return write_pageload_row(ref, key, std::move(item));
}

Waitable<void> write_pageload_row(const RefType& ref, const DbFileKey& key, LogItem item) {
  if (!item.pagetext) throw InternalError("No page text while logging");
  const OptParams parameters = loggableParams(item.requestedurl, std::move(item.parameters));
  // Read by every run of the insert: the owner runs it again, alone, when
  // the transaction of its group was lost. The nine small values; the page
  // text is bound where it lies.
  struct RowValues {
    DbParams values;
    std::shared_ptr<const std::string> page;
  };
  auto row = std::make_shared<RowValues>(
      RowValues{DbParams{std::move(item.time), std::move(item.statusbefore), std::move(item.statusafter),
                         std::move(item.statebefore), std::move(item.stateafter), std::move(item.sessionid),
                         hideQuerySecrets(item.requestedurl).toString(),
                         parameters ? std::optional<std::string>(show(*parameters)) : std::nullopt,
                         hideQuerySecrets(item.retrievedurl).toString()},
                std::move(item.pagetext)});
  const SessionDataType& session = ref.sessionData();
  auto [watched, committed] =
      watchedWrite(session.lostWrites, LostWrites::What::PageLoadRow, key, [row](Database& db) {
        DbTextViews views(row->values.begin(), row->values.end());
        views.emplace_back(*row->page);
        execDatabaseInPlace(db, kInsertPageloadSql, views);
      });
  DbOperation operation(DbTransaction::Shared, [row, watched = std::move(watched)](Database& db) {
    DbOperation::Settle settle = watched.run(db);
    // Settled once the row's outcome is final. The texts go before the
    // waiter is told, so the memory trim after a big row finds them freed.
    return DbOperation::Settle([row, settle = std::move(settle)](const std::exception_ptr& lost) {
      DbParams().swap(row->values);
      row->page.reset();
      if (settle) settle(lost);
    });
  });
  session.logDatabase(key, std::move(operation));
  return committed;
}

}  // namespace trevalo
