#include "testing/test_ref.h"

#include "qeth/api.h"

namespace trevalo::test_support {

void TestRef::runLogs() const {
  // Queue order holds within a channel only: logChannel is emptied before mainLogChannel,
  // whichever was filled first. An operation that queues another on the channel being drained has
  // it run in the same call.
  for (const auto& channel : {ref.logStuff.logChannel, ref.logStuff.mainLogChannel}) {
    while (auto op = channel->tryPop()) (*op)();
  }
}

TestRef makeTestRef() {
  TestRef t;
  t.ref.logStuff.logChannel = std::make_shared<Channel<LogAction>>();
  t.ref.logStuff.mainLogChannel = std::make_shared<Channel<LogAction>>();
  auto& session = t.ref.otherStuff.sessionData;
  session.cachedStatus = std::make_shared<Cell<std::shared_ptr<StatusSlot>>>(std::make_shared<StatusSlot>());
  session.lastRequestTime = std::make_shared<Cell<WallTime>>(std::chrono::system_clock::now());
  session.itemDataCache = std::make_shared<Cell<std::shared_ptr<const ItemDataCache>>>();
  session.loadedState = std::make_shared<Cell<std::shared_ptr<const LoadedState>>>();
  session.luaScriptCache = std::make_shared<Cell<std::shared_ptr<LuaScriptCache>>>();
  session.logDatabase = [](const DbFileKey&, DbOperation) { throw InternalError("no log database in this test"); };
  session.stateDatabase = [](const DbFileKey&, DbOperation) { throw InternalError("no state database in this test"); };
  t.ref.otherStuff.intervalDepth = std::make_shared<std::atomic<int>>(0);
  t.ref.otherStuff.connection.userAgent = "trevalo/3.0-beta (linux)";
  t.ref.otherStuff.connection.serverUri = *Uri::parseAbsolute("http://127.0.0.1:1/");
  return t;
}

void installFakePages(RefType& ref, std::string statusText,
                      std::function<PageReply(const Uri&, const OptParams&)> fetch) {
  if (!fetch) fetch = [](const Uri&, const OptParams&) -> PageReply { throw InternalError("no page in this test"); };
  // fetch is captured by value because the installed operations live on in ref after this function
  // returns.
  auto request = [fetch](const RefType&, const Uri& uri, const OptParams& params, bool) {
    std::promise<PageReply> p;
    try {
      // fetch has finished before the future is returned, so the future is ready at once. An
      // exception is stored in it and appears at get(), not at the call.
      p.set_value(fetch(uri, params));
    } catch (...) {
      p.set_exception(std::current_exception());
    }
    return p.get_future().share();
  };
  ProcessingRefStuff ops;
  ops.requestFn = request;
  ops.fetchPageFn = [request](const RefType& r, const Uri& uri, const OptParams& params) {
    return request(r, uri, params, true);
  };
  ops.processPageFn = [request](const RefType& r, const Uri& uri, const OptParams& params) {
    std::promise<PageResult> p;
    try {
      // get() rethrows what fetch threw. Unlike requestFn and fetchPageFn, this operation turns
      // the failure into an ErrorPage result, so its future holds a value in both cases.
      PageReply reply = request(r, uri, params, true).get();
      p.set_value(PageResult{PageResult::Kind::Page, reply.body, reply.uri});
    } catch (...) {
      p.set_value(PageResult{PageResult::Kind::ErrorPage, showException(std::current_exception()),
                             *Uri::parseReference("/error")});
    }
    return p.get_future().share();
  };
  // One answer for every status read, as a status slot keeps it.
  auto answer = makeStatusAnswer(std::move(statusText));
  // Two steps: the outer function takes the reference and returns an action, and running the
  // action gives the answer. The answer was built once, so a test that needs another status has to
  // install the operations again.
  ops.getStatusFn = [answer](const RefType&) -> StatusAction { return [answer] { return answer; }; };
  // The whole set is replaced, including operations a test had put there before.
  ref.processingStuff = ops;
}

}  // namespace trevalo::test_support
