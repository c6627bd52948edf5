/*
 * Pins down the exact text and values of the message layer: header names, head parsing and
 * rendering, next steps, failure texts, log forms and chunk sizes. Most tests run a table of cases
 * through one function and print the case on a mismatch. The rendering tests also chain parser and
 * renderer, feeding a rendered head back through linesOf to see that its headers survive. The
 * tests share small builders and no state, so they can run in any order.
 */
#include "qeth/http_message.h"

#include <gtest/gtest.h>

#include <set>

#include "qeth/http_lowlevel/browser.h"

namespace trevalo {
namespace {

using Known = HeaderName::Known;

Header header(Known name, std::string value) { return Header{name, std::move(value)}; }
// Bypasses the table lookup, so custom("cookie", ...) stays a custom name although it is spelt
// like a known one.
Header custom(std::string name, std::string value) { return Header{HeaderName::custom(std::move(name)), std::move(value)}; }

TEST(HeaderNameTest, EveryKnownNameHasItsOwnSpellingFoundInAnyCase) {
  std::set<std::string> spellings;
  // Relies on ContentTransferEncoding being the last enumerator and on values without gaps. A name
  // added after it would not be visited.
  for (int i = 0; i <= static_cast<int>(Known::ContentTransferEncoding); ++i) {
    HeaderName name(static_cast<Known>(i));
    std::string text = name.text();
    // insert reports false for a spelling already seen, which catches two values sharing one text.
    EXPECT_TRUE(spellings.insert(text).second) << text;
    std::string lower, upper;
    for (char c : text) {
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Also catches a value missing from the table: its text would be empty, and looking that up
    // gives a custom name, which differs from the known one.
    EXPECT_EQ(HeaderName::fromText(lower), name) << text;
    EXPECT_EQ(HeaderName::fromText(upper).text(), text);
  }
  EXPECT_EQ(spellings.size(), 51u);
  // The irregular spellings, letter for letter.
  for (const char* text : {"TE", "WWW-Authenticate", "ETag", "Content-MD5", "Content-Transfer-Encoding", "Referer"}) {
    // The loop above only compares the table with itself, so a misspelt entry would pass it; these
    // literals would not.
    EXPECT_TRUE(spellings.count(text)) << text;
  }
}

TEST(HeaderNameTest, CustomNamesCompareByExactText) {
  EXPECT_EQ(HeaderName::fromText("X-Thing"), HeaderName::custom("X-Thing"));
  // A custom name keeps its letter case, and the comparison respects it.
  EXPECT_FALSE(HeaderName::fromText("x-thing") == HeaderName::custom("X-Thing"));
  // A known and a custom name differ even when they print alike, so code that must treat them the
  // same has to compare text().
  EXPECT_FALSE(HeaderName::custom("Host") == HeaderName(Known::Host));
  EXPECT_EQ(HeaderName::fromText("Host ").text(), "Host ");
  EXPECT_FALSE(HeaderName::fromText("Host ").known());
}

TEST(ParseHeaderLinesTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Headers headers;
  };
  // In the folded case each "\r\n" turns into two blanks and joining adds a third, hence three
  // blanks between the words. In the last case "\rC" does not count as a continuation, because its
  // first character is neither blank nor tab; the CR becomes a blank afterwards and the line is
  // dropped.
  const Case cases[] = {
      {"known name in lower case", {"content-length: 5\r\n", "\r\n"}, {header(Known::ContentLength, "5")}},
      {"blank before colon makes a custom name", {"Host : a\r\n"}, {custom("Host ", "a")}},
      {"line without colon disappears",
       {"Accept: */*\r\n", "garbage\r\n", "X-A: 1\r\n", "\r\n"},
       {header(Known::Accept, "*/*"), custom("X-A", "1")}},
      {"value trimmed, inner blanks kept", {"Server:   a  b \t\r\n"}, {header(Known::Server, "a  b")}},
      {"folded line joins with blanks",
       {"X-Long: first\r\n", " second\r\n", "\tthird\r\n", "Date: d\r\n"},
       {custom("X-Long", "first   second   third"), header(Known::Date, "d")}},
      {"tab inside value becomes a blank", {"X-T: a\tb\n"}, {custom("X-T", "a b")}},
      {"only the first colon splits", {"Location: http://h:80/p\r\n"}, {header(Known::Location, "http://h:80/p")}},
      {"empty value", {"Pragma:\r\n"}, {header(Known::Pragma, "")}},
      {"repeated names kept in order",
       {"Set-Cookie: a=1\r\n", "Set-Cookie: b=2\r\n"},
       {header(Known::SetCookie, "a=1"), header(Known::SetCookie, "b=2")}},
      {"no lines", {}, {}},
      // Nothing comes before it to continue, and its own name would print
      // as the continuation of whatever header is put in front.
      {"a line beginning with a blank before any other is dropped", {" X: y\r\n", "\tZ: w\r\n", "A: b\r\n"},
       {custom("A", "b")}},
      {"a name that would begin with a blank is dropped", {"A: b\r\n", "\rC: d\r\n", "\r:\r\n", "E: f\r\n"},
       {custom("A", "b"), custom("E", "f")}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHeaderLines(c.lines), c.headers) << c.name;
}

TEST(HeaderValueTest, FindsTheFirstByName) {
  Headers headers{header(Known::SetCookie, "a=1"), header(Known::SetCookie, "b=2"), custom("X", "y")};
  EXPECT_EQ(headerValue(Known::SetCookie, headers), "a=1");
  // The lower case "x" is not in the table, so it becomes a custom name that differs from "X".
  EXPECT_EQ(headerValue(HeaderName::fromText("x"), headers), std::nullopt);
  EXPECT_EQ(headerValue(HeaderName::custom("X"), headers), "y");
  EXPECT_EQ(headerValue(Known::Cookie, headers), std::nullopt);
}

TEST(ParseResponseHeadTest, GoodHeads) {
  auto result = parseResponseHead({"HTTP/1.0 200 OK\r\n", "Content-Type: text/html\r\n", "\r\n"});
  ASSERT_TRUE(std::holds_alternative<ResponseHead>(result));
  auto head = std::get<ResponseHead>(result);
  EXPECT_EQ(head.code, (std::array<int, 3>{2, 0, 0}));
  // The blank at the end is part of the stored reason, since the parser adds one after each word.
  EXPECT_EQ(head.reason, "OK ");
  // The version header stands before the headers that were read.
  EXPECT_EQ(head.headers, (Headers{custom("X-HTTP-Version", "HTTP/1.0"), header(Known::ContentType, "text/html")}));

  // Two blanks inside the reason come back as one, and HTTP/1.1 adds no version header.
  result = parseResponseHead({"HTTP/1.1 302 Moved  Temporarily\r\n", "\r\n"});
  ASSERT_TRUE(std::holds_alternative<ResponseHead>(result));
  head = std::get<ResponseHead>(result);
  EXPECT_EQ(head.code, (std::array<int, 3>{3, 0, 2}));
  EXPECT_EQ(head.reason, "Moved Temporarily ");
  EXPECT_TRUE(head.headers.empty());

  // Neither a reason nor a closing empty line is required.
  result = parseResponseHead({"HTTP/1.1 204\r\n"});
  ASSERT_TRUE(std::holds_alternative<ResponseHead>(result));
  EXPECT_EQ(std::get<ResponseHead>(result).reason, "");
}

TEST(ParseResponseHeadTest, Failures) {
  const StreamError closed{StreamError::Kind::ErrorClosed, ""};
  // The failure text holds the status line with its line end, so the expected values must include
  // it too.
  auto statusFailure = [](std::string line) {
    return parseFailure("parseResponseHead", "Response status line parse failure: " + line);
  };
  struct Case {
    std::vector<std::string> lines;
    StreamError error;
  };
  // No lines, an empty line and a bare line end all mean a closed connection. One word alone, a
  // code with a letter and codes of four or two digits are parse failures.
  const Case cases[] = {
      {{}, closed},
      {{""}, closed},
      {{"\r\n", "\r\n"}, closed},
      {{"HTTP/1.1\r\n", "\r\n"}, statusFailure("HTTP/1.1\r\n")},
      {{"HTTP/1.1 2x0 OK\r\n"}, statusFailure("HTTP/1.1 2x0 OK\r\n")},
      {{"HTTP/1.1 2000 OK\r\n"}, statusFailure("HTTP/1.1 2000 OK\r\n")},
      {{"HTTP/1.1 20 OK\r\n"}, statusFailure("HTTP/1.1 20 OK\r\n")},
  };
  for (const auto& c : cases) {
    auto result = parseResponseHead(c.lines);
    // The first case has no lines, so lines[0] may be used only after the check for empty.
    ASSERT_TRUE(std::holds_alternative<StreamError>(result)) << (c.lines.empty() ? "" : c.lines[0]);
    EXPECT_EQ(std::get<StreamError>(result), c.error);
  }
  // The cases above build their expected errors with parseFailure, as the parser does; this
  // literal fixes the actual wording and the single blank after the location.
  EXPECT_EQ(statusFailure("HTTP/1.1\r\n").text, "parseResponseHead Response status line parse failure: HTTP/1.1\r\n");
}

Uri uriOf(const char* text) {
  auto uri = Uri::parseReference(text);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A bad literal is reported and an empty Uri lets the test go on.
  EXPECT_TRUE(uri) << text;
  return uri.value_or(Uri{});
}

TEST(RenderTest, RequestHeads) {
  struct Case {
    const char* uri;
    HttpMethod method;
    Headers headers;
    std::string head;
  };
  const Case cases[] = {
      {"http://www.example.com", {HttpMethod::Kind::GET, ""}, {header(Known::UserAgent, "ua")},
       "GET http://www.example.com/ HTTP/1.1\r\nUser-Agent: ua\r\n\r\n"},
      // The wire form names the server as written; only log forms hide the
      // password.
      {"http://user:secret@h:81/a?b=1", {HttpMethod::Kind::POST, ""}, {},
       "POST http://user:secret@h:81/a?b=1 HTTP/1.1\r\n\r\n"},
      {"/game.php?x=1", {HttpMethod::Kind::Custom, "PATCH"}, {custom("X-Mine", "v")},
       "PATCH /game.php?x=1 HTTP/1.1\r\nX-Mine: v\r\n\r\n"},
      {"main.php", {HttpMethod::Kind::HEAD, ""}, {}, "HEAD /main.php HTTP/1.1\r\n\r\n"},
      {"", {HttpMethod::Kind::OPTIONS, ""}, {}, "OPTIONS / HTTP/1.1\r\n\r\n"},
      // A line break in a value would start a header of its own.
      {"/", {HttpMethod::Kind::GET, ""}, {header(Known::Cookie, "a=1\r\nX-Injected: 1")},
       "GET / HTTP/1.1\r\nCookie: a=1  X-Injected: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // The body is filled in so that the test would notice if it were written with the head.
    Request request{uriOf(c.uri), c.method, c.headers, "body is not part of the head"};
    EXPECT_EQ(renderRequest(request), c.head) << c.uri;
  }
}

TEST(RenderTest, ResponseHeads) {
  // An empty reason still leaves the blank after the code, as the expected "200 \r\n" shows.
  Response plain{{2, 0, 0}, "", {header(Known::ContentType, "text/plain; charset=UTF-8")}, "body"};
  EXPECT_EQ(renderResponse(plain), "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n");
  Response moved{{3, 0, 2}, "Found", {header(Known::Location, "game.php"), custom("X-A", "b")}, ""};
  EXPECT_EQ(renderResponse(moved), "HTTP/1.1 302 Found\r\nLocation: game.php\r\nX-A: b\r\n\r\n");
  // The value tries to end the head and start a body. Its four line break characters become four
  // blanks, so it all stays inside Location.
  Response split{{5, 0, 0}, "", {header(Known::Location, "x\r\n\r\n<html>")}, ""};
  EXPECT_EQ(renderResponse(split), "HTTP/1.1 500 \r\nLocation: x    <html>\r\n\r\n");
}

// The lines of a rendered head, each with its line end.
std::vector<std::string> linesOf(const std::string& head) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    // A last line without a line break takes the rest of the text; start then equals the size and
    // the loop ends.
    end = end == std::string::npos ? head.size() : end + 1;
    lines.push_back(head.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Parses the lines, renders the head read and parses that again.
template <class Head, class Parse, class Render>
void expectHeadersParseBack(const std::vector<std::string>& lines, Parse parse, Render render) {
  auto first = parse(lines);
  // A failed ASSERT leaves this helper only, so the caller's loop goes on with its next head.
  ASSERT_TRUE(std::holds_alternative<Head>(first)) << lines[0];
  const Head& head = std::get<Head>(first);
  std::string rendered = render(head);
  auto again = parse(linesOf(rendered));
  ASSERT_TRUE(std::holds_alternative<Head>(again)) << rendered;
  // Compares headers and nothing else, because a rendered head need not repeat the first line: an
  // HTTP/1.0 response is written as HTTP/1.1, with the old version carried by its X-HTTP-Version
  // header in both readings.
  EXPECT_EQ(std::get<Head>(again).headers, head.headers) << rendered;
}

// What is read, rendered and read again keeps its headers, whatever the
// head held: the program passes heads on in both directions.
TEST(RenderTest, RenderedHeadsParseBackToTheSameHeaders) {
  // The heads are deliberately broken: leading blanks, a CR at the start of or inside a name, a
  // blank before the colon, and a missing line end.
  const std::vector<std::string> requests[] = {
      {"T a 1\n", "\r:"},
      {"GET / HTTP/1.0\r\n", " X: y\r\n", "\r\n"},
      {"GET / HTTP/1.1\r\n", "A: b\r\n", "\rC: d\r\n", " folded\r\n", "E: f\r\n", "\r\n"},
      {"POST /p HTTP/1.1\r\n", "Host : h\r\n", "X-Long: first\r\n", "\tsecond\r\n", "Ho\rst: x\r\n", "\r\n"},
  };
  for (const auto& lines : requests) {
    expectHeadersParseBack<RequestHead>(lines, parseRequestHead, [](const RequestHead& head) {
      return renderRequest(Request{head.uri, head.method, head.headers, ""});
    });
  }
  // In the second head " more" is joined to the "\r:" line and dropped with it, so it must not
  // turn up in the value of Location.
  const std::vector<std::string> responses[] = {
      {"HTTP/1.0 200 OK\r\n", "\tX: y\r\n", "\r\n"},
      {"HTTP/1.1 302 Found\r\n", "Location: /a\r\n", "\r:\r\n", " more\r\n", "\r\n"},
  };
  for (const auto& lines : responses) {
    expectHeadersParseBack<ResponseHead>(lines, parseResponseHead, [](const ResponseHead& head) {
      return renderResponse(Response{head.code, head.reason, head.headers, ""});
    });
  }
}

TEST(NextStepTest, ByCodeAndMethod) {
  const HttpMethod get{HttpMethod::Kind::GET, ""};
  const HttpMethod head{HttpMethod::Kind::HEAD, ""};
  using K = NextStep::Kind;
  struct Case {
    std::array<int, 3> code;
    K forGet;
    K forHead;
  };
  // The two columns differ exactly where GET expects an entity; codes that are Done, Continue or
  // Retry give the same step for HEAD.
  const Case cases[] = {
      {{1, 0, 0}, K::Continue, K::Continue},        {{1, 0, 1}, K::Done, K::Done},
      {{1, 0, 2}, K::Continue, K::Continue},        {{2, 0, 0}, K::ExpectEntity, K::Done},
      {{2, 0, 4}, K::Done, K::Done},                {{2, 0, 5}, K::Done, K::Done},
      {{2, 0, 6}, K::ExpectEntity, K::Done},        {{3, 0, 2}, K::ExpectEntity, K::Done},
      {{3, 0, 4}, K::Done, K::Done},                {{3, 0, 5}, K::Done, K::Done},
      {{4, 0, 4}, K::ExpectEntity, K::Done},        {{4, 1, 7}, K::Retry, K::Retry},
      {{5, 0, 3}, K::ExpectEntity, K::Done},        {{5, 9, 9}, K::ExpectEntity, K::Done},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextStepFor(get, c.code), (NextStep{c.forGet, ""})) << c.code[0] << c.code[1] << c.code[2];
    EXPECT_EQ(nextStepFor(head, c.code), (NextStep{c.forHead, ""})) << c.code[0] << c.code[1] << c.code[2];
  }
  EXPECT_EQ(nextStepFor(get, {6, 0, 0}), (NextStep{K::DieHorribly, "Response code 600 not recognised"}));
  // The message keeps the leading zero, and HEAD does not turn an unknown code into Done.
  EXPECT_EQ(nextStepFor(head, {0, 9, 9}), (NextStep{K::DieHorribly, "Response code 099 not recognised"}));
  // The digits would add up to 2 * 100 + 10 * 10 = 300, so this passes only if each digit is
  // checked by itself.
  EXPECT_EQ(nextStepFor(get, {2, 10, 0}).kind, K::DieHorribly);
}

TEST(StreamErrorTest, PrintedForms) {
  using K = StreamError::Kind;
  struct Case {
    StreamError error;
    const char* printed;
    const char* failure;
  };
  // The last case holds a quote, a backslash and a line break, and each must appear escaped inside
  // the quoted text, so a printed error stays on one line.
  const Case cases[] = {
      {{K::ErrorReset, ""}, "ErrorReset", "Left ErrorReset"},
      {{K::ErrorClosed, ""}, "ErrorClosed", "Left ErrorClosed"},
      {parseFailure("receiveHTTP", "Unknown Transfer-Encoding"), "ErrorParse \"receiveHTTP Unknown Transfer-Encoding\"",
       "Left (ErrorParse \"receiveHTTP Unknown Transfer-Encoding\")"},
      {{K::ErrorMisc, "say \"hi\"\\\n"}, "ErrorMisc \"say \\\"hi\\\"\\\\\\n\"", "Left (ErrorMisc \"say \\\"hi\\\"\\\\\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.printed(), c.printed);
    EXPECT_EQ(printStreamFailure(c.error), c.failure);
  }
}

TEST(LogFormsTest, CredentialsAreHidden) {
  // The custom "cookie" checks that hiding goes by text and not by the known value. Host shows
  // that other values stay readable, and the password in the body must not appear because the log
  // form prints the head alone.
  Request request{uriOf("http://u:pw@h/login.php"), {HttpMethod::Kind::POST, ""},
                  {header(Known::Cookie, "PHPSESSID=abc"), header(Known::Host, "h"),
                   custom("cookie", "spelt apart"), header(Known::Authorization, "Basic eDp5"),
                   header(Known::SetCookie, "s=1"), header(Known::ProxyAuthorization, "Basic eTp6")},
                  "password=secret"};
  std::string printed = renderRequestForLog(request);
  EXPECT_EQ(printed,
            "POST http://u:...@h/login.php HTTP/1.1\r\nCookie: <hidden>\r\nHost: h\r\n"
            "cookie: <hidden>\r\nAuthorization: <hidden>\r\nSet-Cookie: <hidden>\r\n"
            "Proxy-Authorization: <hidden>\r\n\r\n");

  Headers hidden = hideSecretHeaders(request.headers);
  // Stops the test here if a header was lost, since the lines below index into the result.
  ASSERT_EQ(hidden.size(), request.headers.size());
  EXPECT_EQ(hidden[0].value, "<hidden>");
  EXPECT_EQ(hidden[1].value, "h");
}

}  // namespace
}  // namespace trevalo

namespace trevalo {
namespace {

TEST(ChunkSizeOfLine, ReadsTheLeadingHexadecimalNumber) {
  // A line that starts with no digit and an empty line both give 0. In the long case the second F
  // already makes 15 * 16 + 15 = 255, above 100, so reading stops there with bound + 1 and the
  // remaining digits are not added.
  struct Case {
    std::string line;
    uint64_t bound;
    uint64_t size;
  } cases[] = {
      {"5\r\n", 100, 5},
      {"1A;name=value\r\n", 100, 26},
      {"ff\n", 1000, 255},
      {"zz\r\n", 100, 0},
      {"", 100, 0},
      {"65\r\n", 100, 101},  // just past the bound
      {"FFFFFFFFFFFFFFFFFFFFFFFF\r\n", 100, 101},  // would overflow 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(chunkSizeOfLine(c.line, c.bound), c.size) << c.line;
}

}  // namespace
}  // namespace trevalo
