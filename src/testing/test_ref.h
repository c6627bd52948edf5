// A RefType for unit tests: real channels and cells, a log channel the test
// can drain, and page operations the test replaces as it needs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/owners.h"
#include "qeth/util_types.h"

namespace trevalo::test_support {

struct TestRef {
  RefType ref;
  // Runs every queued log operation of both channels, in order.
  void runLogs() const;
};

// A reference with stateValid false, no page operations installed, fresh
// session cells and its own log channels. logDatabase and stateDatabase
// throw until a test sets them.
TestRef makeTestRef();

// Installs page operations: status answers with statusText; page fetches
// call fetch (default: throws InternalError "no page in this test").
void installFakePages(RefType& ref, std::string statusText,
                      std::function<PageReply(const Uri&, const OptParams&)> fetch = nullptr);

}  // namespace trevalo::test_support
