/*
 * Implements the parameter lists read as one, the printed texts of failures, and the calls that
 * run a request's page operations. Page and status calls reach those operations through
 * RefType::processing, which throws until they are installed. Both runGetStatus and refreshStatus
 * go through runGetStatusAnswer, so its null check covers them.
 */
#include "qeth/util_types.h"

#include "support/printed.h"

namespace trevalo {

size_t ParamGroups::size() const {
  size_t count = 0;
  for (const Params* group : groups_) count += group != nullptr ? group->size() : 0;
  return count;
}

// Names are compared exactly, case included. With a=1 in the first list and a=2 in the second, "a"
// gives a copy of "1".
std::optional<std::string> ParamGroups::lookup(std::string_view name) const {
  for (const Params* group : groups_) {
    if (group == nullptr) continue;
    for (const auto& [key, value] : *group) {
      if (key == name) return value;
    }
  }
  return std::nullopt;
}

std::string showParams(const ParamGroups& params) {
  // Names and values are mostly printed as they are: the four quotes, the
  // parentheses and the two commas are 8 bytes a pair. Short by one byte,
  // the string would double at its last one.
  size_t size = 2;
  params.forEach([&](const auto& pair) { size += pair.first.size() + pair.second.size() + 8; });
  std::string out;
  out.reserve(size);
  out += '[';
  params.forEach([&](const auto& pair) {
    // More than the opening bracket means that a pair has already been written.
    if (out.size() > 1) out += ',';
    out += '(';
    appendText(out, pair.first);
    out += ',';
    appendText(out, pair.second);
    out += ')';
  });
  out += ']';
  return out;
}


std::string SqliteError::printed() const {
  return "SQLite error " + std::to_string(code_) + ": " + message_;
}

ConnectionException ConnectionException::UrlMismatchException(std::string requested, const Uri& received) {
  return ConnectionException(Kind::UrlMismatch,
                             "Error loading URL: " + requested + ", received: " + received.toString());
}

ConnectionException ConnectionException::NotLoggedInException() {
  return ConnectionException(Kind::NotLoggedIn, "Not logged in");
}

ConnectionException ConnectionException::ApiPageException(std::string page) {
  return ConnectionException(Kind::ApiPage, "Error loading API, page returned: " + page);
}

ConnectionException ConnectionException::HttpRequestException(const Uri& uri, std::string cause) {
  return ConnectionException(Kind::HttpRequest,
                             "Network connection error while loading " + uri.path + " (exception: " + cause + ")");
}

const ProcessingRefStuff& RefType::processing() const {
  if (!processingStuff) throw InternalError("Page operations are not installed for this request");
  return *processingStuff;
}

PageResult processPageNow(const RefType& ref, const Uri& uri, OptParams params) {
  const ProcessingRefStuff& operations = ref.processing();
  // The parameters are moved here only on the path that returns, so the fallback below still has
  // them whole.
  if (operations.processPageNowFn) return operations.processPageNowFn(ref, uri, std::move(params));
  return operations.processPageFn(ref, uri, std::move(params)).get();
}

std::shared_ptr<const StatusAnswer> runGetStatusAnswer(const RefType& ref) {
  // getStatusFn only makes the action; the second pair of parentheses runs it.
  std::shared_ptr<const StatusAnswer> answer = ref.processing().getStatusFn(ref)();
  if (!answer) throw InternalError("The status operation gave no answer");
  return answer;
}

std::string runGetStatus(const RefType& ref) { return runGetStatusAnswer(ref)->text; }

void refreshStatus(const RefType& ref) { (void)runGetStatusAnswer(ref); }

// The result is a reference into ref, so it must not outlive that record; copy the pointer to keep
// the cell longer.
const std::shared_ptr<Cell<std::shared_ptr<const LoadedState>>>& getStateRef(const RefType& ref) {
  if (!ref.stateValid) throw InternalError("Invalid state while trying to read");
  return ref.otherStuff.sessionData.loadedState;
}

}  // namespace trevalo
