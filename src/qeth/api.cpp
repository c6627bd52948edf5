#include "qeth/api.h"

#include <cstdio>
#include <cmath>
#include <limits>
#include <mutex>

#include "qeth/http.h"
#include "support/printed.h"
#include "qeth/util.h"

namespace trevalo {

namespace {

// The answer between its frame lines, written in one piece so that lines of
// other threads cannot land inside it.
void printUnexpectedAnswer(const std::string& title, const std::string& text) {
  std::string out = title + "\n  ===\n\n" + text + "\n\n  ===\n\n\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

Json parseStatusText(std::string_view text) {
  auto parsed = parseStrictJson(text, false);
  if (!parsed) throw InternalError("Error parsing API status: not a JSON object");
  return std::move(*parsed);
}

const Json& statusMember(const Json& status, const char* name) {
  const Json* member = status.find(name);
  if (!member || !member->isObject()) {
    throw InternalError(std::string("Error parsing API status: no \"") + name + "\" object");
  }
  return *member;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// Whether text starts as a strict JSON text must: "{", or "[" when arrays
// are allowed, as its very first character.
bool hasStrictStart(std::string_view text, bool allowArray) {
  return !text.empty() && (text.front() == '{' || (allowArray && text.front() == '['));
}

}  // namespace

std::optional<Json> parseStrictJson(std::string_view text, bool allowArray) {
  if (!hasStrictStart(text, allowArray)) return std::nullopt;
  return Json::parse(text);
}

namespace {

// The status text's top-level object with only its "status" member built:
// one reading checks the whole text (1,500 inventory members and all) as
// strict JSON, and the page road needs no more of it than the summary.
// nullopt when the text is not a strict JSON object text.
std::optional<Json> statusTop(std::string_view text) {
  if (!hasStrictStart(text, false)) return std::nullopt;
  return Json::parseKeeping(text, "status");
}

ApiInfo apiInfoOf(const std::optional<Json>& top) {
  if (!top) throw InternalError("Error parsing API status: not a JSON object");
  const Json& status = statusMember(*top, "status");
  ApiInfo info;
  info.apiName = readApiText(status, "name");
  info.apiTurnsPlayed = readApiNumber(status, "turnsplayed");
  const int64_t ascensions = readApiNumber(status, "ascensions");
  if (ascensions == std::numeric_limits<int64_t>::max()) throw InternalError("Error parsing API number ascensions");
  info.apiAscension = ascensions + 1;
  info.apiDaysThisRun = readApiNumber(status, "daysthisrun");
  info.apiPwd = readApiText(status, "pwd");
  return info;
}

std::shared_ptr<const StatusAnswer> answerOf(std::string text, const std::optional<Json>& top) {
  auto answer = std::make_shared<StatusAnswer>();
  try {
    answer->summary = apiInfoOf(top);
  } catch (...) {
    answer->summaryFailure = std::current_exception();
  }
  answer->text = std::move(text);
  return answer;
}

// The answer kept for a status text read from the game.
// THROWS ApiPageException (after printing the framed text) when the text is
// not a strict JSON object text.
std::shared_ptr<const StatusAnswer> checkedStatusAnswer(std::string text) {
  const std::optional<Json> top = statusTop(text);
  if (!top) {
    printUnexpectedAnswer("API status,inventory returned:", text);
    throw ConnectionException::ApiPageException(text);
  }
  return answerOf(std::move(text), top);
}

std::shared_ptr<const StatusAnswer> getStatusAnswer(const RefType& ref) {
  return checkedStatusAnswer(rawGetApiPage(statusApiPath(), ref));
}

std::shared_ptr<const StatusAnswer> statusAnswerFromReply(const Waitable<PageReply>& reply) {
  return checkedStatusAnswer(checkedApiReply(statusApiPath(), reply.get()));
}

}  // namespace

std::string getStatus(const RefType& ref) { return getStatusAnswer(ref)->text; }

std::string getStatusFromReply(const Waitable<PageReply>& reply) { return statusAnswerFromReply(reply)->text; }

Json getItemInfoObj(int64_t itemId, const RefType& ref) {
  std::string text = rawGetApiPage(itemApiPath(itemId), ref);
  auto parsed = parseStrictJson(text, true);
  if (!parsed) {
    printUnexpectedAnswer("API item returned:", text);
    throw ConnectionException::ApiPageException(text);
  }
  return std::move(*parsed);
}

// Works on the decimal text because a double cannot hold every 64-bit integer. Digits before and
// after the point are joined and a power of ten remembers where the point was: 1.25e1 gives digits
// 125 and scale -1, so 12 is kept, 5 is dropped, and the tie goes to the even 12.
std::optional<int64_t> roundJsonNumber(const Json& value) {
  if (value.kind != Json::Kind::Number) return std::nullopt;
  if (value.isInteger) return value.integer;
  const std::string_view t = value.numberText;
  if (t.empty()) {
    // A number made in the program rather than read from text.
    const double r = std::nearbyint(value.real);
    // The upper bound is exclusive, as 2^63 is a valid double but one too many for int64_t.
    // Writing the test negated also turns NaN away.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(r);
  }
  // Exact decimal rounding: the value is digits * 10^scale.
  size_t i = 0;
  const bool negative = t[i] == '-';
  if (negative) ++i;
  std::string digits;
  int64_t fractionLength = 0;
  while (i < t.size() && isDigit(t[i])) digits += t[i++];
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isDigit(t[i])) {
      digits += t[i++];
      ++fractionLength;
    }
  }
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exponentNegative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exponentNegative = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    while (i < t.size() && isDigit(t[i])) {
      // Growth stops once the exponent reaches 10^12, so it stays below 10^13 and cannot overflow,
      // while the remaining digits are still consumed for the end-of-text check.
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (t[i] - '0');  // saturates
      ++i;
    }
    if (exponentNegative) exponent = -exponent;
  }
  if (i != t.size() || digits.empty()) return std::nullopt;
  const size_t firstNonZero = digits.find_first_not_of('0');
  // Zero is zero under any exponent. Returning here also ensures that digits starts with a nonzero
  // digit, which the length checks below rely on.
  if (firstNonZero == std::string::npos) return 0;
  digits.erase(0, firstNonZero);
  const int64_t scale = exponent - fractionLength;

  std::string integerDigits;
  int versusHalf = -1;  // the dropped part compared with one half
  if (scale >= 0) {
    // Checked before the zeros are appended, so an exponent such as 1e999999999 never builds a
    // huge string. Twenty digits without a leading zero are at least 10^19, beyond the 64-bit
    // range.
    if (static_cast<int64_t>(digits.size()) + scale > 19) return std::nullopt;
    integerDigits = digits + std::string(static_cast<size_t>(scale), '0');
  } else {
    const int64_t dropped = -scale;
    const int64_t length = static_cast<int64_t>(digits.size());
    // More places are dropped than there are digits: 0.04 has the digit 4 and drops two, so the
    // result is 0. With 0.5 the counts are equal and the branch below sees a tie.
    if (dropped > length) {
      versusHalf = -1;  // below 0.1
    } else {
      integerDigits = digits.substr(0, static_cast<size_t>(length - dropped));
      const std::string rest = digits.substr(static_cast<size_t>(length - dropped));
      if (rest[0] > '5') {
        versusHalf = 1;
      } else if (rest[0] < '5') {
        versusHalf = -1;
      } else {
        // A leading 5 is an exact half only when zeros alone follow: 2.50 is a tie, 2.501 is above
        // it.
        versusHalf = rest.find_first_not_of('0', 1) == std::string::npos ? 0 : 1;
      }
    }
  }
  if (integerDigits.size() > 19) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : integerDigits) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  // Ties move only an odd value: 2.5 stays 2 and 3.5 becomes 4. Nineteen digits plus one still fit
  // in uint64_t.
  if (versusHalf > 0 || (versusHalf == 0 && magnitude % 2 == 1)) ++magnitude;
  // The negative side reaches one further than the positive, so -9223372036854775808 is accepted
  // and 9223372036854775808 is not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // The lowest value is returned as a constant, since its magnitude does not fit in int64_t and
  // could not be negated there.
  if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                        : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

std::string readApiText(const Json& obj, std::string_view name) {
  const Json* member = obj.find(name);
  if (!member || member->kind != Json::Kind::String) {
    throw InternalError("Error parsing API text " + std::string(name));
  }
  return member->string;
}

int64_t readApiNumber(const Json& obj, std::string_view name) {
  const Json* member = obj.find(name);
  std::optional<int64_t> result;
  if (member) {
    switch (member->kind) {
      case Json::Kind::Null:
        // An explicit null counts as 0, but a missing member leaves result empty and raises the
        // error below.
        result = 0;
        break;
      case Json::Kind::Number:
        result = roundJsonNumber(*member);
        break;
      case Json::Kind::String:
        result = tryRead<int64_t>(member->string);
        break;
      default:
        break;
    }
  }
  if (!result) throw InternalError("Error parsing API number " + std::string(name));
  return *result;
}

ApiInfo parseApiInfo(std::string_view statusText) { return apiInfoOf(statusTop(statusText)); }

std::shared_ptr<const StatusAnswer> makeStatusAnswer(std::string text) {
  const std::optional<Json> top = statusTop(text);
  return answerOf(std::move(text), top);
}

const ApiInfo& statusSummary(const StatusAnswer& answer) {
  if (!answer.summary) {
    if (answer.summaryFailure) std::rethrow_exception(answer.summaryFailure);
    throw InternalError("Error parsing API status: the answer has no summary");
  }
  return *answer.summary;
}

StatusAction slotStatus(const RefType& ref, std::shared_ptr<StatusSlot> slot) {
  // A slot's status, once in, stays: the action then carries only it, not a
  // copy of the reference (every page asks for the status twice before its
  // request goes out, and it is most often in by then).
  if (slot) {
    std::lock_guard<std::mutex> lock(slot->mu);
    if (slot->status) return [status = slot->status] { return status; };
  }
  return [slot = std::move(slot), ref] {
    std::lock_guard<std::mutex> lock(slot->mu);
    if (slot->status) return slot->status;
    if (slot->queued) {
      // The status request sent behind the slot's page: taken once, so a
      // failed one is asked for again by the next reader.
      const Waitable<PageReply> queued = std::move(*slot->queued);
      slot->queued.reset();
      slot->status = statusAnswerFromReply(queued);
    } else {
      slot->status = getStatusAnswer(ref);
    }
    return slot->status;
  };
}

ApiInfo getApiInfo(const RefType& ref) { return statusSummary(*runGetStatusAnswer(ref)); }

Json getCharStatusObj(const RefType& ref) {
  const Json top = parseStatusText(runGetStatus(ref));
  const Json* status = top.find("status");
  if (!status) throw InternalError("Error parsing API status: no \"status\" member");
  // Unlike statusMember this accepts a member of any type. The pointer leads into top, so the
  // value is copied out before top ends.
  return *status;
}

Json getInventoryObj(const RefType& ref) { return statusMember(parseStatusText(runGetStatus(ref)), "inventory"); }

std::vector<std::pair<int64_t, int64_t>> getInventoryCounts(const RefType& ref) {
  const Json inventory = getInventoryObj(ref);
  std::vector<std::pair<int64_t, int64_t>> counts;
  counts.reserve(inventory.object.size());
  for (const auto& [name, value] : inventory.object) {
    // Member names are the item ids as text; a member "12" with the value "3" gives the pair (12,
    // 3).
    const int64_t itemId = read_e(name);
    int64_t count = 0;
    if (value.kind == Json::Kind::Number) {
      auto rounded = roundJsonNumber(value);
      if (!rounded) throw InternalError("Error parsing API inventory count of item " + name);
      count = *rounded;
    } else if (value.kind == Json::Kind::String) {
      count = read_e(value.string);
    } else {
      throw InternalError("Error parsing API inventory count of item " + name);
    }
    counts.emplace_back(itemId, count);
  }
  return counts;
}

}  // namespace trevalo
