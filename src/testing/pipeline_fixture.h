// The fixture of the request pipeline's tests: a scratch working directory
// with the marking scripts, a fake game, one game session on it, and the
// page operations of page requests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "proxy/request_operations.h"
#include "qeth/util.h"
#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/pipeline_session.h"

namespace trevalo::test_support {

class PipelineFixture : public ::testing::Test {
 protected:
  PipelineFixture() {
    unsetenv("TREVALO_USE_PROXY_SERVER");
    writeMarkingScripts();
  }

  // The absolute URI of a path on the fake game.
  std::string gameUri(const std::string& pathAndQuery) const { return game_.baseUrl() + pathAndQuery.substr(1); }
  // The session id of the session's cookie.
  std::string sessionId() const { return *session_.requestRef().connection().cookie.sessionId; }

  // The session's reference as the request handler prepares it.
  RefType prepare() const { return loadState(session_.requestRef(), operations_); }

  ScratchDirectory dir_;
  FakeGame game_;
  PipelineSession session_{game_};
  // Threads of a test end soon after it, so repeated runs do not pile them up.
  BackgroundThreads threads_{std::chrono::milliseconds(200)};
  ProcessingRefStuff operations_ = pageRequestOperations(threads_);
};

}  // namespace trevalo::test_support
