/*
 * Runs the page operations and loadState against a fake game that counts the requests it gets and
 * can be told to hold, break or replace a reply. Most tests start from prepare(), whose state load
 * spends one status request, so the expected status counts include that one. The main concern is
 * the status slot: which one a handle is bound to, when a fetch replaces it, and how many requests
 * fill it. Turn counts tell statuses apart, because the game starts at 100 and adds one for a
 * page.
 */
#include "proxy/request_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qeth/api.h"
#include "qeth/http.h"
#include "state.h"
#include "testing/pipeline_fixture.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using test_support::fileLines;
using test_support::StdoutLines;

class RequestOperationsTest : public test_support::PipelineFixture {
 protected:
  // Serves as a fingerprint of a status: 100 means it was taken before any page, 101 after one
  // page, 102 after two.
  int64_t turnsOf(const std::string& status) { return parseApiInfo(status).apiTurnsPlayed; }
};

TEST_F(RequestOperationsTest, LoadStateInstallsThePageOperationsAndLoadsTheState) {
  const RefType prepared = prepare();
  EXPECT_TRUE(prepared.stateValid);
  ASSERT_TRUE(prepared.processingStuff);
  EXPECT_TRUE(prepared.processingStuff->processPageFn && prepared.processingStuff->fetchPageFn &&
              prepared.processingStuff->requestFn && prepared.processingStuff->getStatusFn);
  auto state = prepared.sessionData().loadedState->get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->identity, (SessionIdentity{"Hero", 5, 2, sessionId()}));
  EXPECT_EQ(game_.statusRequests(), 1u);
  // The request's own reference is not changed.
  EXPECT_FALSE(session_.requestRef().processingStuff);

  // A second load finds the status kept and the identity unchanged.
  EXPECT_TRUE(prepare().stateValid);
  EXPECT_EQ(game_.statusRequests(), 1u);
  // Compares pointers, not contents: the second load must leave the very same state object in
  // place.
  EXPECT_EQ(prepared.sessionData().loadedState->get(), state);
}

// loadState installs the operations before the part that can fail, so a failed load still returns
// a reference whose operations can be called; only stateValid tells the two cases apart.
TEST_F(RequestOperationsTest, LoadStateWhileLoggedOutReportsAndGoesOnUnreadable) {
  game_.setLoggedIn(false);
  StdoutLines out;
  const RefType prepared = prepare();
  EXPECT_FALSE(prepared.stateValid);
  ASSERT_TRUE(prepared.processingStuff);
  EXPECT_TRUE(prepared.processingStuff->processPageFn && prepared.processingStuff->fetchPageFn &&
              prepared.processingStuff->requestFn && prepared.processingStuff->getStatusFn);
  EXPECT_THAT(out.text(), HasSubstr("loadstate exception: Not logged in\n"));
  EXPECT_FALSE(prepared.sessionData().loadedState->get());
}

TEST_F(RequestOperationsTest, LoadStateWithoutASessionCookieIsUnreadable) {
  test_support::PipelineSession noCookie(game_, std::nullopt);
  StdoutLines out;
  EXPECT_FALSE(loadState(noCookie.requestRef(), operations_).stateValid);
  EXPECT_THAT(out.text(), HasSubstr("loadstate exception: "));
}

TEST_F(RequestOperationsTest, StatusHandlesKeepTheSlotTheyWereTakenOn) {
  const RefType prepared = prepare();
  const StatusAction before = getSessionStatus(prepared);
  EXPECT_EQ(turnsOf(before()->text), 100);

  // This puts a new empty slot in the session. The handle taken above stays bound to the old slot,
  // while one taken from here on is bound to the new slot.
  Waitable<PageReply> page = fetchPageAsync(prepared, makeUri("/main.php"), std::nullopt);
  page.get();
  const StatusAction after = getSessionStatus(prepared);
  // The game counted the page as a turn; the status after it says so.
  EXPECT_EQ(turnsOf(after()->text), 101);
  EXPECT_EQ(turnsOf(before()->text), 100);
}

TEST_F(RequestOperationsTest, TwoWaitersOnAnEmptySlotCauseOneStatusRequest) {
  const RefType prepared = prepare();
  ASSERT_EQ(game_.statusRequests(), 1u);
  auto gate = std::make_shared<test_support::Gate>();
  test_support::FakeReply held = test_support::FakeReply::ok(game_.statusText());
  held.holdUntil = gate;
  game_.setStatusReply(held);
  // An empty slot set directly, with no page fetch behind it, has no status request queued for it,
  // so the first waiter has to send one itself.
  prepared.sessionData().cachedStatus->set(std::make_shared<StatusSlot>());

  std::string first, second;
  std::thread a([&] { first = getSessionStatus(prepared)()->text; });
  std::thread b([&] { second = getSessionStatus(prepared)()->text; });
  // The second request is the one sent for the empty slot, after the one from prepare(). Its reply
  // is held until the gate opens, so the gate must open before the joins or both threads would
  // wait forever. Whether the other thread is already waiting for the slot's lock or comes later,
  // it must find the slot filled and send nothing.
  ASSERT_TRUE(game_.server().waitForRequests(2));
  gate->open();
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(game_.statusRequests(), 2u);
}

TEST_F(RequestOperationsTest, AFailedStatusFetchLeavesTheSlotEmptyForTheNextWait) {
  const RefType prepared = prepare();
  prepared.sessionData().cachedStatus->set(std::make_shared<StatusSlot>());
  game_.setStatusReply(test_support::FakeReply::ok("<html>not json</html>"));
  // One handle is waited on twice: the first wait fails and leaves its slot empty, so the second
  // fetches again. With the request from prepare() that makes three.
  const StatusAction status = getSessionStatus(prepared);
  {
    StdoutLines out;  // the API failure prints the answer it got
    EXPECT_THROW(status(), ConnectionException);
  }
  game_.setStatusReply(std::nullopt);
  EXPECT_EQ(turnsOf(status()->text), 100);
  EXPECT_EQ(game_.statusRequests(), 3u);
}

TEST_F(RequestOperationsTest, AFetchHandleGivesTheSameOutcomeToEveryWait) {
  const RefType prepared = prepare();
  Waitable<PageReply> page = fetchPageAsync(prepared, makeUri("/main.php?x=1"), std::nullopt);
  EXPECT_EQ(page.get().body, test_support::gamePage("page /main.php?x=1"));
  EXPECT_EQ(page.get().uri.toString(), gameUri("/main.php?x=1"));
  EXPECT_EQ(game_.pageRequests().size(), 1u);

  test_support::FakeReply broken;
  broken.closeInstead = true;
  game_.setReply("/broken.php", broken);
  Waitable<PageReply> failed = fetchPageAsync(prepared, makeUri("/broken.php"), std::nullopt);
  std::string firstFailure;
  // The first pass records the printed failure and the second must raise the same one, which shows
  // that the handle keeps failures as well as pages.
  for (int wait = 0; wait < 2; ++wait) {
    try {
      failed.get();
      ADD_FAILURE() << "the broken page was fetched";
    } catch (const ConnectionException& e) {
      EXPECT_EQ(e.kind(), ConnectionException::Kind::HttpRequest);
      if (wait == 0) firstFailure = e.printed();
      EXPECT_EQ(e.printed(), firstFailure);
    }
  }
  EXPECT_THAT(firstFailure, HasSubstr("Network connection error while loading /broken.php"));
}

TEST_F(RequestOperationsTest, FetchesWriteTheirFilesDownloadedLineAndReplaceTheStatusSlot) {
  const RefType prepared = prepare();
  auto slot = prepared.sessionData().cachedStatus->get();
  fetchPageAsync(prepared, makeUri("/main.php"), std::nullopt).get();
  EXPECT_NE(prepared.sessionData().cachedStatus->get(), slot);
  fetchPageAsync(prepared, makeUri("/form.php"), Params{{"b", "2"}, {"a", "1"}, {"password", "secret"}}).get();
  // The lines must be written out before the file is read. They keep the parameters in the order
  // given (b before a), and the password's value is replaced.
  session_.runLogs();
  EXPECT_EQ(fileLines("files-downloaded.txt"),
            (std::vector<std::string>{"/main.php  Nothing",
                                      "/form.php  Just [(\"b\",\"2\"),(\"a\",\"1\"),(\"password\",\"<hidden>\")]"}));
}

TEST_F(RequestOperationsTest, TheStatusAfterAFetchIsSentBehindItAndKeptInTheSlotItPutIn) {
  RefType ref = prepare();
  const size_t statusesBefore = game_.statusRequests();
  Waitable<PageReply> page = fetchPageAsync(ref, makeUri("/main.php"), std::nullopt);
  // Must be read before the next fetch, which replaces the slot again. It can be read without
  // waiting for the page, as the slot is already exchanged when fetchPageAsync returns.
  const std::shared_ptr<StatusSlot> put = ref.sessionData().cachedStatus->get();
  // The next page replaces the slot at once; the first page's status is
  // already on its way and stays with the first page.
  Waitable<PageReply> next = fetchPageAsync(ref, makeUri("/next.php"), std::nullopt);
  EXPECT_EQ(page.get().statusSlot, put);
  EXPECT_NE(next.get().statusSlot, put);
  // The order on the wire is page, status, page, status, so the first status sees 101 turns even
  // though the second page was queued before anyone waited. Waiting takes up the status already
  // sent, hence two more requests for two pages and not four.
  EXPECT_EQ(turnsOf(slotStatus(ref, put)()->text), 101);
  EXPECT_EQ(turnsOf(slotStatus(ref, next.get().statusSlot)()->text), 102);
  EXPECT_EQ(game_.statusRequests(), statusesBefore + 2);
}

TEST_F(RequestOperationsTest, AChatFetchWritesNoLineAndKeepsTheStatus) {
  RefType chat = prepare();
  // processPageFn looks up fetchPageFn in the reference it is given, so the calls below pass chat
  // itself. The false turns off the status reset, which is why the slot and the status count stay
  // as prepare() left them.
  chat.processingStuff = ProcessingRefStuff{
      [this](const RefType& r, const Uri& u, const OptParams& p) { return fetchPageUnprocessed(threads_, r, u, p); },
      [](const RefType& r, const Uri& u, const OptParams& p) { return pipedRequest(r, u, p, false); }, pipedRequest,
      getSessionStatus, {}};
  auto slot = chat.sessionData().cachedStatus->get();
  const PageResult page = chat.processing().processPageFn(chat, makeUri("/newchatmessages.php"), std::nullopt).get();
  EXPECT_EQ(page.kind, PageResult::Kind::Page);
  EXPECT_EQ(page.text, test_support::gamePage("page /newchatmessages.php"));
  EXPECT_EQ(page.uri.toString(), gameUri("/newchatmessages.php"));
  EXPECT_EQ(chat.sessionData().cachedStatus->get(), slot);
  // Runs the pending logs first, so that an empty file means no line was queued and not merely
  // that none was written yet.
  session_.runLogs();
  EXPECT_EQ(fileLines("files-downloaded.txt"), std::vector<std::string>{});
  EXPECT_EQ(game_.statusRequests(), 1u);

  test_support::FakeReply broken;
  broken.closeInstead = true;
  game_.setReply("/submitnewchat.php", broken);
  // The failure arises on the background thread that waits for the fetch and must still reach the
  // caller of get() with its type kept.
  EXPECT_THROW(chat.processing().processPageFn(chat, makeUri("/submitnewchat.php"), std::nullopt).get(),
               ConnectionException);
}

}  // namespace
}  // namespace trevalo
