/*
 * Checks the exact bytes that the response builders produce: a table pairs built responses with
 * their full expected text, and a second test passes non-text bytes through two builders.
 */
#include "trevalo_server/responses.h"

#include <gtest/gtest.h>

#include "qeth/util_types.h"

namespace trevalo {
namespace {

// Joins the head with the body, since renderResponse leaves the body out; the expected strings can
// then cover the whole answer.
std::string wire(const Response& response) { return renderResponse(response) + response.body; }

TEST(LocalResponses, WireFormsOfTheBuilders) {
  // The builders take the request's URI, but no expected string here contains it, so an empty one
  // will do.
  const Uri uri{};
  struct Case {
    const char* what;
    Response response;
    std::string wire;
  } cases[] = {
      {"html, no extra headers", make_html_response("abc", uri, {}),
       "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nabc"},
      {"html, a caller header of a default name is sent as well, after it",
       make_html_response("x", uri, {{HeaderName::Known::ContentType, "text/plain"}}),
       "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n"
       "Content-Type: text/plain\r\n\r\nx"},
      {"redirect", make_redirect_response("", uri, {{HeaderName::Known::Location, "game.php"}}),
       "HTTP/1.1 302 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n"
       "Location: game.php\r\n\r\n"},
      {"bare, no headers", make_bare_response("chat", uri, {}), "HTTP/1.1 200 \r\n\r\nchat"},
      {"liveness", aliveResponse(),
       "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
       "Trevalo is alive."},
      {"loading", loadingDataResponse(),
       "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
       "Error: Trevalo is still loading data files. Try again in a minute."},
      {"failure", failureResponse(std::make_exception_ptr(InternalError("boom"))),
       "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
       "Error:\n\nInternalError \"boom\""},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.response), c.wire) << c.what;
}

TEST(LocalResponses, BodyBytesPassUnchanged) {
  // The length 6 is needed because the literal starts with a zero byte: without it the string
  // would end there and be empty. The bytes are 00, ff, e9 and the three of "<p>".
  std::string bytes("\x00\xff\xe9<p>", 6);
  EXPECT_EQ(make_html_response(bytes, Uri{}, {}).body, bytes);
  EXPECT_EQ(make_bare_response(bytes, Uri{}, {}).body, bytes);
}

}  // namespace
}  // namespace trevalo
