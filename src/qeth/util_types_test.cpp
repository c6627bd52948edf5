/*
 * Checks how the failure types print, how state and page operations fail before they are set up,
 * and how parameter groups behave as one list. Most tests walk a table of cases or catch a thrown
 * failure and compare its exact text, so a change of wording or escaping shows up here. The state
 * and page tests build a test reference, see the call fail, install what was lacking and see the
 * same call succeed.
 */
#include "qeth/util_types.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/printed.h"
#include "testing/test_ref.h"

namespace trevalo {
namespace {

// Dereferences the parse result without a test, so the text must be a valid URI reference.
Uri uri(const char* text) { return *Uri::parseReference(text); }

// InternalError prints its message quoted and escaped, with a byte above 127 as a decimal number:
// 0xe9 becomes \233. The URL cases show what is held back: a password prints as "...", and a
// failed request names the path alone, without host, query or fragment.
TEST(UtilTypesTest, PrintedFailures) {
  struct Case {
    std::string printed;
    std::string expected;
  } cases[] = {
      {InternalError("say \"hi\"").printed(), R"(InternalError "say \"hi\"")"},
      {InternalError("a\\b\n\xe9").printed(), R"(InternalError "a\\b\n\233")"},
      {InternalError("Invalid state while trying to read").printed(),
       R"(InternalError "Invalid state while trying to read")"},
      {ConnectionException::NotLoggedInException().printed(), "Not logged in"},
      {ConnectionException::ApiPageException("<html>x</html>").printed(),
       "Error loading API, page returned: <html>x</html>"},
      {ConnectionException::UrlMismatchException("/inventory.php", uri("http://u:pw@h/login.php?x=1")).printed(),
       "Error loading URL: /inventory.php, received: http://u:...@h/login.php?x=1"},
      {ConnectionException::HttpRequestException(uri("http://h:80/fight.php?action=attack#x"), "timeout").printed(),
       "Network connection error while loading /fight.php (exception: timeout)"},
      {SqliteError(1, "no such table: t").printed(), "SQLite error 1: no such table: t"},
      {UserError("boom").printed(), "user error (boom)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

// Handlers are tried in order, so the first one would take the exception if ConnectionException
// derived from InternalError.
TEST(UtilTypesTest, ConnectionFailuresAreTheirOwnType) {
  try {
    throw ConnectionException::NotLoggedInException();
  } catch (const InternalError&) {
    FAIL();
  } catch (const ConnectionException& e) {
    EXPECT_EQ(e.kind(), ConnectionException::Kind::NotLoggedIn);
  }
}

TEST(UtilTypesTest, ShowException) {
  // Turns whatever the callable throws into an exception_ptr; a callable that returns normally
  // gives a null one.
  auto capture = [](auto&& thrower) {
    try {
      thrower();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  EXPECT_EQ(showException(capture([] { throw InternalError("x"); })), R"(InternalError "x")");
  EXPECT_EQ(showException(capture([] { throw std::runtime_error("plain"); })), "plain");
  // An int is no std::exception and has no what(), so a fixed text is printed.
  EXPECT_EQ(showException(capture([] { throw 42; })), "unknown exception");
  EXPECT_EQ(showException(InternalError("y")), R"(InternalError "y")");
  EXPECT_STREQ(InternalError("z").what(), R"(InternalError "z")");
}

TEST(UtilTypesTest, WhatIsSafeFromManyThreads) {
  // The threads hold copies of one exception_ptr, so what() may run on the same exception object
  // at the same time.
  auto failure = std::make_exception_ptr(InternalError("shared"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([failure] {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), R"(InternalError "shared")");
      }
    });
  }
  // Destroying a thread that is still joinable ends the program, so each is joined first.
  for (auto& t : threads) t.join();
}

TEST(UtilTypesTest, GetStateRef) {
  auto test = test_support::makeTestRef();
  try {
    getStateRef(test.ref);
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while trying to read");
  }
  test.ref.stateValid = true;
  // Addresses are compared, so returning a copy of the cell would fail.
  EXPECT_EQ(&getStateRef(test.ref), &test.ref.otherStuff.sessionData.loadedState);
}

TEST(UtilTypesTest, PageOperationsMustBeInstalled) {
  auto test = test_support::makeTestRef();
  EXPECT_THROW(test.ref.processing(), InternalError);
  EXPECT_THROW(runGetStatus(test.ref), InternalError);
  test_support::installFakePages(test.ref, "{\"name\":\"x\"}");
  EXPECT_EQ(runGetStatus(test.ref), "{\"name\":\"x\"}");
  EXPECT_NO_THROW(refreshStatus(test.ref));
}

}  // namespace
}  // namespace trevalo

namespace trevalo {
namespace {

// The groups print and read as the one list they make, in their order.
TEST(ParamGroups, ReadAsTheirConcatenation) {
  // "pwd" is in both lists with different values, so a lookup shows which list is searched first:
  // the query's "q" wins.
  const Params query{{"a", "1"}, {"pwd", "q"}};
  const Params form{{"pwd", "f"}, {"t", "x\"y\\\n\200"}};
  const Params none;
  struct Case {
    const char* name;
    ParamGroups groups;
    Params whole;
  };
  const Case cases[] = {
      {"empty", ParamGroups(), Params{}},
      {"one list", ParamGroups(form), form},
      {"query then form", ParamGroups(&query, &form), Params{query[0], query[1], form[0], form[1]}},
      {"absent and empty lists", ParamGroups(nullptr, &none, &form), form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(showParams(c.groups), show(c.whole));
    EXPECT_EQ(c.groups.size(), c.whole.size());
    EXPECT_EQ(c.groups.lookup("pwd"), ParamGroups(c.whole).lookup("pwd"));
  }
  EXPECT_EQ(ParamGroups(&query, &form).lookup("pwd"), "q");
  EXPECT_EQ(ParamGroups(&query, &form).lookup("nothing"), std::nullopt);
}

// A big form's printed list is one string of its size: a string sized a
// byte short would double at its end.
TEST(ParamGroups, PrintABigFormIntoAStringOfItsSize) {
  const Params form{{"field", std::string(1 << 20, 'x')}, {"b", "y"}};
  const std::string printed = showParams(form);
  EXPECT_EQ(printed, show(form));
  // The form holds over 1048576 bytes, so one doubling would overshoot by far more than the 64
  // bytes allowed for rounding.
  EXPECT_LT(printed.capacity(), printed.size() + 64);
}

}  // namespace
}  // namespace trevalo
