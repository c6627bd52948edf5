// The requests that never wait for the page turn: the favicon, the chat
// poll "/newchatmessages.php" and the chat command "/submitnewchat.php".
// Each is fetched on the session's game-server connection without the
// page-processing script, without a page-load record and without replacing
// the session's status slot. Only the poll's answer goes through
// "scripts/chat.lua"; a chat command's answer has its truncated closing font
// tags repaired; the favicon passes unchanged. Every answer is a 200 with no
// header at all.
//
// Thread-safety: handleChatRequest may run in many threads at once, beside
// the page request in its turn. The chat script always runs on a fresh script instance,
// closed after the call; chat-state file changes of scripts running at once
// are serialized by the script bridge.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/reused_threads.h"
#include "qeth/http_message.h"
#include "qeth/util_types.h"

namespace trevalo {

// The page operations of chat and favicon requests, in field order:
// fetchPageUnprocessed, pipedRequest without status reset, pipedRequest,
// getSessionStatus. threads run the fetch's waiting.
ProcessingRefStuff chatRequestOperations(BackgroundThreads threads);

// The answer to one chat-queue request. ref is the request's reference as
// the connection thread built it; its page operations are replaced by
// chatRequestOperations() and no state is loaded. A chat script error
// prints "chat error: ", the message, a line feed and the traceback, and the
// poll is answered with the game's text unchanged.
// THROWS the fetch's failures and what the chat script runner raises instead
// of returning a script error.
Response handleChatRequest(const BackgroundThreads& threads, const Uri& uri, const OptParams& params,
                           const RefType& ref);

// handleChatRequest bound to threads, in the form the server calls it.
std::function<Response(const Uri&, const OptParams&, const RefType&)> makeChatRequestHandler(BackgroundThreads threads);

// text with every "</fon>" replaced by "</font>", left to right, without
// overlaps; a complete "</font>" stays as it is. Works on bytes.
std::string fixFontTags(std::string_view text);

}  // namespace trevalo
