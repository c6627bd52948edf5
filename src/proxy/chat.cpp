/*
 * Answers chat and favicon requests: handleChatRequest swaps the page operations on a copy of the
 * reference, has processPageNow obtain the page, and then picks the body by path. The poll's text
 * runs through the chat script, the command's text gets its font tags repaired, and other paths
 * keep the text as it came. makeChatRequestHandler binds this to a BackgroundThreads value that
 * the returned function owns.
 */
#include "proxy/chat.h"

#include <utility>
#include <variant>

#include "lua/runner.h"
#include "support/reused_threads.h"
#include "proxy/page_processing.h"
#include "proxy/request_operations.h"
#include "qeth/http.h"
#include "trevalo_server/responses.h"
#include "support/print_line.h"

namespace trevalo {

namespace {

// Passing false is what leaves the session's status slot alone; the wrapper gives that call the
// three-argument form the operations table takes.
Waitable<PageReply> fetchWithoutStatusReset(const RefType& ref, const Uri& uri, const OptParams& params) {
  return pipedRequest(ref, uri, params, false);
}

std::string chatPollBody(const RefType& chatRef, const Uri& uri, const OptParams& params, const PageResult& page) {
  PageScriptResult result =
      run_chat_script(chatRef, uri, page.uri, page.text, ScriptParameters(uri, page.uri, params).groups());
  if (auto* error = std::get_if<ScriptError>(&result)) {
    printLine("chat error: " + error->message + "\n" + error->traceback);
    return page.text;
  }
  return std::move(std::get<std::string>(result));
}

}  // namespace

ProcessingRefStuff chatRequestOperations(BackgroundThreads threads) {
  auto unprocessed = [threads](const RefType& ref, const Uri& uri, const OptParams& params) {
    return fetchPageUnprocessed(threads, ref, uri, params);
  };
  return ProcessingRefStuff{unprocessed, fetchWithoutStatusReset, pipedRequest, getSessionStatus, {}};
}

Response handleChatRequest(const BackgroundThreads& threads, const Uri& uri, const OptParams& params,
                           const RefType& ref) {
  // A copy, because the caller's reference must keep its own page operations.
  RefType chatRef = ref;
  chatRef.processingStuff = chatRequestOperations(threads);
  const PageResult page = processPageNow(chatRef, uri, params);

  std::string body;
  if (uri.path == "/newchatmessages.php") {
    body = chatPollBody(chatRef, uri, params, page);
  } else if (uri.path == "/submitnewchat.php") {
    body = fixFontTags(page.text);
  } else {
    body = page.text;
  }
  return make_bare_response(std::move(body), uri, {});
}

std::function<Response(const Uri&, const OptParams&, const RefType&)> makeChatRequestHandler(
    BackgroundThreads threads) {
  return [threads = std::move(threads)](const Uri& uri, const OptParams& params, const RefType& ref) {
    return handleChatRequest(threads, uri, params, ref);
  };
}

std::string fixFontTags(std::string_view text) {
  static constexpr std::string_view kTruncated = "</fon>";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    // For "a</fon>b" the match is at 1: "a" and the full tag go out, pos becomes 1 + 6 = 7, and
    // the tail "b" is appended after the loop. A complete "</font>" cannot match, since it has "t"
    // where the pattern has ">".
    const size_t found = text.find(kTruncated, pos);
    if (found == std::string_view::npos) break;
    out.append(text, pos, found - pos);
    out += "</font>";
    pos = found + kTruncated.size();
  }
  out.append(text, pos);
  return out;
}

}  // namespace trevalo
