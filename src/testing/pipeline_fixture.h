// The fixture of the request pipeline's tests: a scratch working directory
// with the marking scripts, a fake game, and one game session on it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "qeth/util.h"
#include "testing/fake_game.h"
#include "testing/lua_scripts.h"
#include "testing/pipeline_session.h"

namespace trevalo::testing {

class PipelineFixture : public ::testing::Test {
 protected:
  PipelineFixture() {
    unsetenv("TREVALO_USE_PROXY_SERVER");
    writeMarkingScripts();
  }

  // The absolute URI of a path on the fake game.
  std::string gameUri(const std::string& pathAndQuery) const { return game_.baseUrl() + pathAndQuery.substr(1); }
  // The session id of the session's cookie.
  std::string sessionId() const { return *getSessionId(session_.requestRef().connection().cookie); }

  ScratchDirectory dir_;
  FakeGame game_;
  PipelineSession session_{game_};
};

}  // namespace trevalo::testing
