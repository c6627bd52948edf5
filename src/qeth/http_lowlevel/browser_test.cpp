/*
 * Checks how one browser request is read and one response written: parseRequestHead runs directly
 * on lists of lines, receiveHTTP and sendResponse on a BufferedStream over one end of a connected
 * socket pair. Where the exchange needs it, a second thread plays the browser on the other end,
 * since either side may block once a socket buffer is full. That thread borrows its descriptor
 * from the pair, so a test that starts one also waits for it before the pair goes out of scope.
 * Expected errors are mostly compared whole, kind and text together.
 */
#include "qeth/http_lowlevel/browser.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "qeth/http_lowlevel.h"
#include "testing/sockets.h"

namespace trevalo {
namespace {

using Known = HeaderName::Known;
using test_support::makeTcpPair;
using test_support::makeUnixPair;
using test_support::readAll;
using test_support::writeAll;

Header header(Known name, std::string value) { return Header{name, std::move(value)}; }
Header custom(std::string name, std::string value) { return Header{HeaderName::custom(std::move(name)), std::move(value)}; }

// Tests compare whole errors, so the empty text is part of what is expected.
StreamError closed() { return StreamError{StreamError::Kind::ErrorClosed, ""}; }
// line keeps its line end, because parseRequestHead quotes the request line exactly as it was
// passed in.
StreamError requestLineFailure(const std::string& line) {
  return parseFailure("parseRequestHead", "Request command line parse failure: " + line);
}

// ------------------------------------------------------------ parseRequestHead

TEST(ParseRequestHeadTest, GoodHeads) {
  struct Case {
    std::vector<std::string> lines;
    HttpMethod method;
    std::string path;
    // Holds its leading "?", or is empty when the target has no query.
    std::string query;
    Headers headers;
  };
  // Method names match by exact case, so "get" becomes a Custom method. Only the third word counts
  // as the version: "HTTP/2 HTTP/1.1" yields "HTTP/2", and a two-word line yields no version at
  // all. Any version but HTTP/1.1 is recorded as X-HTTP-Version in front of the headers that were
  // sent, which is why it precedes Accept in the HTTP/1.0 case.
  const Case cases[] = {
      {{"GET /game.php HTTP/1.1\r\n", "Host: localhost\r\n", "\r\n"}, {HttpMethod::Kind::GET, ""}, "/game.php", "",
       {header(Known::Host, "localhost")}},
      {{"POST /x.php?a[]=1&b[2]=c HTTP/1.1\r\n", "\r\n"}, {HttpMethod::Kind::POST, ""}, "/x.php",
       "?a%5B%5D=1&b%5B2%5D=c", {}},
      {{"GET / HTTP/1.0\r\n", "Accept: */*\r\n", "\r\n"}, {HttpMethod::Kind::GET, ""}, "/", "",
       {custom("X-HTTP-Version", "HTTP/1.0"), header(Known::Accept, "*/*")}},
      {{"GET /two-words\r\n"}, {HttpMethod::Kind::GET, ""}, "/two-words", "", {}},
      {{"get /\tHTTP/1.1  extra words\n"}, {HttpMethod::Kind::Custom, "get"}, "/", "", {}},
      {{"DELETE /a HTTP/2 HTTP/1.1\r\n"}, {HttpMethod::Kind::DELETE, ""}, "/a", "",
       {custom("X-HTTP-Version", "HTTP/2")}},
      {{"BREW /pot HTTP/1.1\r\n"}, {HttpMethod::Kind::Custom, "BREW"}, "/pot", "", {}},
  };
  for (const auto& c : cases) {
    auto result = parseRequestHead(c.lines);
    ASSERT_TRUE(std::holds_alternative<RequestHead>(result)) << c.lines[0];
    const auto& head = std::get<RequestHead>(result);
    EXPECT_EQ(head.method, c.method) << c.lines[0];
    EXPECT_FALSE(head.uri.hasScheme());
    EXPECT_EQ(head.uri.path, c.path) << c.lines[0];
    EXPECT_EQ(head.uri.query, c.query) << c.lines[0];
    EXPECT_EQ(head.headers, c.headers) << c.lines[0];
  }
}

TEST(ParseRequestHeadTest, AbsoluteTarget) {
  auto result = parseRequestHead({"GET http://www.example.com:8080/p?q HTTP/1.1\r\n", "\r\n"});
  ASSERT_TRUE(std::holds_alternative<RequestHead>(result));
  const auto& uri = std::get<RequestHead>(result).uri;
  // The scheme part keeps its colon, as the query keeps its question mark.
  EXPECT_EQ(uri.scheme, "http:");
  ASSERT_TRUE(uri.authority);
  EXPECT_EQ(uri.authority->host, "www.example.com");
  EXPECT_EQ(uri.path, "/p");
}

// Browsers send some bytes that no URI may hold as they are (Chromium
// leaves "|", "{", "}", "^" and "`" unescaped in queries, and a link on a
// page may hold others); each is taken percent-encoded.
TEST(ParseRequestHeadTest, TargetsBrowsersSendUnescaped) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  // Each byte outside the URI characters becomes one escape, so the two UTF-8 bytes c3 a9 turn
  // into "%C3%A9". A "%" passes through unchanged; otherwise "%7C" in the last case would be
  // encoded twice and come out as "%257C".
  const Case cases[] = {
      {"/inv_use.php?pwd=ab12&which=3|4", "/inv_use.php", "?pwd=ab12&which=3%7C4"},
      {"/desc.php?data={%22a%22:[1,2]}", "/desc.php", "?data=%7B%22a%22:%5B1,2%5D%7D"},
      {"/x.php?a=^&b=`c`&d=\\", "/x.php", "?a=%5E&b=%60c%60&d=%5C"},
      {"/say.php?text=<b>\"hi\"</b>", "/say.php", "?text=%3Cb%3E%22hi%22%3C/b%3E"},
      {"/a|b/{c}.php", "/a%7Cb/%7Bc%7D.php", ""},
      {"/s.php?q=caf\xc3\xa9", "/s.php", "?q=caf%C3%A9"},
      {"/plain.php?a=%7C&b=ok", "/plain.php", "?a=%7C&b=ok"},
  };
  for (const auto& c : cases) {
    auto result = parseRequestHead({"GET " + c.target + " HTTP/1.1\r\n", "\r\n"});
    ASSERT_TRUE(std::holds_alternative<RequestHead>(result)) << c.target;
    const auto& uri = std::get<RequestHead>(result).uri;
    EXPECT_EQ(uri.path, c.path) << c.target;
    EXPECT_EQ(uri.query, c.query) << c.target;
  }
}

TEST(ParseRequestHeadTest, Failures) {
  struct Case {
    std::vector<std::string> lines;
    StreamError error;
  };
  // An empty first line counts as a closed connection, but "\r\n" is not empty: it splits into no
  // words and is a parse failure. "%zz" reaches the URI parser because escaping leaves "%" alone,
  // and control bytes reach it because they are deliberately not escaped; the parser then refuses
  // both.
  const Case cases[] = {
      {{}, closed()},
      {{""}, closed()},
      {{"GET\r\n", "\r\n"}, requestLineFailure("GET\r\n")},
      {{"\r\n"}, requestLineFailure("\r\n")},
      {{"GET /a%zz HTTP/1.1\r\n"}, requestLineFailure("GET /a%zz HTTP/1.1\r\n")},
      {{"GET /a\x01b HTTP/1.1\r\n"}, requestLineFailure("GET /a\x01b HTTP/1.1\r\n")},
      {{"GET /a\x7f HTTP/1.1\r\n"}, requestLineFailure("GET /a\x7f HTTP/1.1\r\n")},
  };
  for (const auto& c : cases) {
    auto result = parseRequestHead(c.lines);
    // The first failing case has no lines, so c.lines[0] must not be touched for it.
    ASSERT_TRUE(std::holds_alternative<StreamError>(result)) << (c.lines.empty() ? "" : c.lines[0]);
    EXPECT_EQ(std::get<StreamError>(result), c.error);
  }
  EXPECT_EQ(requestLineFailure("GET\r\n").text, "parseRequestHead Request command line parse failure: GET\r\n");
}

// ------------------------------------------------------------ receiveHTTP

// What a browser connection that sent these bytes and ended its side reads as.
StreamResult<Request> receive(const std::string& bytes) {
  // The writer needs its own thread because a large request does not fit in the socket buffer. fd
  // is copied when the lambda is made, and far stays open in pair until after the join. Whatever
  // receiveHTTP leaves unread must fit in the socket buffer, or the join would wait for ever;
  // tests that refuse large input therefore use their own pair and shut the socket first.
  auto pair = makeUnixPair();
  std::thread browser([&, fd = pair.far.get()] {
    writeAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
  });
  BufferedStream stream(std::move(pair.near));
  auto result = receiveHTTP(stream);
  browser.join();
  return result;
}

TEST(ReceiveHttpTest, Requests) {
  struct Case {
    const char* name;
    // A std::string so that a case can hold NUL bytes. The binary case has to pass its size, 42
    // (38 bytes of head and 4 of body), because a bare literal would be cut at the NUL.
    std::string bytes;
    HttpMethod method;
    std::string path;
    // Compared in order. A chunked body adds a Content-Length with its decoded size behind the
    // headers that were sent, and trailers follow it: chunks of 3 and hexadecimal A (10) bytes
    // give "13", while the Content-Length of 1 that was sent stays in the list.
    Headers headers;
    std::string body;
  };
  // Surplus bytes after the body show that reading stops at the length. The number may be decimal,
  // 0x or 0o and may have text behind it: "0o10;" is octal 10, so 8 bytes, "abcdefgh". Without a
  // length the body is empty even when bytes follow. A chunked body may lack its final 0 chunk if
  // the stream ends between chunks; an end inside a chunk is a failure, tested below.
  const Case cases[] = {
      {"no body", "GET /game.php HTTP/1.1\r\nHost: h\r\n\r\nnot read", {HttpMethod::Kind::GET, ""}, "/game.php",
       {header(Known::Host, "h")}, ""},
      {"empty lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", {HttpMethod::Kind::GET, ""}, "/",
       {}, ""},
      {"head cut off by the end", "GET /a HTTP/1.1\r\nAccept: x", {HttpMethod::Kind::GET, ""}, "/a",
       {header(Known::Accept, "x")}, ""},
      {"content length", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdefgh", {HttpMethod::Kind::POST, ""}, "/p",
       {header(Known::ContentLength, "5")}, "abcde"},
      {"content length with text after the number", "POST /p HTTP/1.1\r\ncontent-length:  5xyz\r\n\r\nabcdefgh",
       {HttpMethod::Kind::POST, ""}, "/p", {header(Known::ContentLength, "5xyz")}, "abcde"},
      {"length in hexadecimal", "POST /p HTTP/1.1\r\nContent-Length: 0x6\r\n\r\nabcdefgh",
       {HttpMethod::Kind::POST, ""}, "/p", {header(Known::ContentLength, "0x6")}, "abcdef"},
      {"length in octal", "POST /p HTTP/1.1\r\nContent-Length: 0o10;\r\n\r\nabcdefghij",
       {HttpMethod::Kind::POST, ""}, "/p", {header(Known::ContentLength, "0o10;")}, "abcdefgh"},
      {"0x without hexadecimal digits is the number 0", "POST /p HTTP/1.1\r\nContent-Length: 0xg\r\n\r\nab",
       {HttpMethod::Kind::POST, ""}, "/p", {header(Known::ContentLength, "0xg")}, ""},
      {"zero length", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\nabc", {HttpMethod::Kind::POST, ""}, "/p",
       {header(Known::ContentLength, "0")}, ""},
      {"a HEAD request is read like any other", "HEAD /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
       {HttpMethod::Kind::HEAD, ""}, "/p", {header(Known::ContentLength, "2")}, "ab"},
      {"binary body bytes", std::string("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n\0\xff\r\n", 42),
       {HttpMethod::Kind::POST, ""}, "/", {header(Known::ContentLength, "4")}, std::string("\0\xff\r\n", 4)},
      {"chunked", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {HttpMethod::Kind::POST, ""}, "/c",
       {header(Known::TransferEncoding, "chunked"), header(Known::ContentLength, "5")}, "hello"},
      {"chunked in any case, blanks around, length ignored, extensions and trailers",
       "POST /c HTTP/1.1\r\nTransfer-Encoding:  ChUnKeD \r\nContent-Length: 1\r\n\r\n"
       "3;name=v\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\nafter",
       {HttpMethod::Kind::POST, ""}, "/c",
       {header(Known::TransferEncoding, "ChUnKeD"), header(Known::ContentLength, "1"),
        header(Known::ContentLength, "13"), custom("X-Trailer", "t")},
       "abc0123456789"},
      {"chunked body whose stream ends after a piece", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       {HttpMethod::Kind::POST, ""}, "/c",
       {header(Known::TransferEncoding, "chunked"), header(Known::ContentLength, "2")}, "ab"},
  };
  for (const auto& c : cases) {
    auto result = receive(c.bytes);
    // The message is evaluated only when the assertion fails; on success std::get<StreamError>
    // would throw, as the result then holds a Request.
    ASSERT_TRUE(std::holds_alternative<Request>(result))
        << c.name << ": " << std::get<StreamError>(result).printed();
    const auto& request = std::get<Request>(result);
    EXPECT_EQ(request.method, c.method) << c.name;
    EXPECT_EQ(request.uri.path, c.path) << c.name;
    EXPECT_EQ(request.headers, c.headers) << c.name;
    EXPECT_EQ(request.body, c.body) << c.name;
  }
}

TEST(ReceiveHttpTest, Failures) {
  // 67108864 is kMaxRequestBody, 64 * 1024 * 1024, written out so that a change of the bound shows
  // up here.
  const std::string tooLarge = "receiveHTTP Request body larger than 67108864 bytes";
  struct Case {
    const char* name;
    std::string bytes;
    StreamError error;
  };
  // The smallest refused length is one byte above the bound. The lengths far above it do not fit
  // in 64 bits (the 24 hexadecimal digits need 96), so they would pass as small numbers if the
  // conversion wrapped around. The short chunk announces hexadecimal 10, which is 16 bytes, and
  // delivers 3.
  const Case cases[] = {
      {"nothing at all", "", closed()},
      {"only empty lines", "\r\n\r\n", closed()},
      {"one word", "GET\r\n\r\n", requestLineFailure("GET\r\n")},
      {"unknown coding even with a length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\na",
       parseFailure("receiveHTTP", "Unknown Transfer-Encoding")},
      {"length without number", "POST / HTTP/1.1\r\nContent-Length: five\r\n\r\n",
       parseFailure("unrecognized Content-Length value", "five")},
      {"body shorter than announced", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", closed()},
      {"chunk shorter than announced", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", closed()},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nabcde",
       parseFailure("receiveHTTP", "Negative Content-Length: -5")},
      {"announced body above the bound", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
       StreamError{StreamError::Kind::ErrorParse, tooLarge}},
      {"announced body far above the bound",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n",
       StreamError{StreamError::Kind::ErrorParse, tooLarge}},
      {"hexadecimal length far above the bound",
       "POST / HTTP/1.1\r\nContent-Length: 0xFFFFFFFFFFFFFFFFFFFFFFFF\r\n\r\n",
       StreamError{StreamError::Kind::ErrorParse, tooLarge}},
      {"chunk above the bound", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n",
       StreamError{StreamError::Kind::ErrorParse, tooLarge}},
  };
  for (const auto& c : cases) {
    auto result = receive(c.bytes);
    ASSERT_TRUE(std::holds_alternative<StreamError>(result)) << c.name;
    EXPECT_EQ(std::get<StreamError>(result), c.error) << c.name;
  }
}

TEST(ReceiveHttpTest, ChunkedBodiesTogetherAboveTheBoundAreRefused) {
  // One chunk of 40 MiB is within the 64 MiB bound, two make 80 MiB, so only a check on the
  // running total can refuse this body.
  const size_t piece = 40 * 1024 * 1024;
  auto pair = makeUnixPair();
  std::thread browser([&, fd = pair.far.get()] {
    std::string chunk(piece, 'c');
    char size[32];
    // Chunk sizes are hexadecimal: 41943040 bytes are sent as "2800000".
    std::snprintf(size, sizeof size, "%zx\r\n", piece);
    writeAll(fd, std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + size);
    writeAll(fd, chunk);
    writeAll(fd, std::string("\r\n") + size);
    writeAll(fd, chunk);  // fails once the reader has refused and shut the socket
  });
  BufferedStream stream(std::move(pair.near));
  auto result = receiveHTTP(stream);
  // Must come before the join: the browser may be blocked writing the second chunk, which nobody
  // reads any more, and only the shutdown makes that write fail.
  stream.shutdownBoth();
  browser.join();
  ASSERT_TRUE(std::holds_alternative<StreamError>(result));
  EXPECT_EQ(std::get<StreamError>(result).text, "receiveHTTP Request body larger than 67108864 bytes");
}

// A browser that sends its start and then one line over and over, until the
// reader refuses and shuts the socket.
TEST(ReceiveHttpTest, EndlessHeadsAreRefused) {
  struct Case {
    const char* what;
    std::string start;
    std::string line;
  };
  // The second case shows that empty lines skipped before the request count against a bound too.
  const Case cases[] = {
      {"endless header lines", "GET / HTTP/1.1\r\n", "X-Filler: 0123456789\r\n"},
      {"endless empty lines before the request", "", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pair = makeUnixPair();
    // Taking c by reference works because the thread is joined within the same pass of the loop.
    std::thread browser([fd = pair.far.get(), &c] {
      std::string lines;
      for (int i = 0; i < 1000; ++i) lines += c.line;
      if (!c.start.empty() && !writeAll(fd, c.start)) return;
      // Ends only when a write fails, which shutdownBoth below brings about.
      while (writeAll(fd, lines)) {
      }
    });
    BufferedStream stream(std::move(pair.near));
    auto result = receiveHTTP(stream);
    stream.shutdownBoth();
    browser.join();
    ASSERT_TRUE(std::holds_alternative<StreamError>(result));
    EXPECT_EQ(std::get<StreamError>(result).kind, StreamError::Kind::ErrorParse);
  }
}

TEST(ReceiveHttpTest, LargeBodyArrivesWhole) {
  std::string body;
  // 31 and 251 share no factor, so the pattern runs through all values 0 to 250, NUL, CR and LF
  // among them, and repeats every 251 bytes. A lost or swapped block of a power-of-two size would
  // break the pattern.
  for (size_t i = 0; body.size() < 5'000'000; ++i) body += static_cast<char>(i * 31 % 251);
  auto result = receive("POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(std::holds_alternative<Request>(result));
  // EXPECT_TRUE on the comparison keeps a failure from printing two bodies of 5 MB.
  EXPECT_TRUE(std::get<Request>(result).body == body);
}

TEST(ReceiveHttpTest, ResetWhileReadingIsReported) {
  // Real TCP, since the test depends on a connection reset. Only 3 of the 100 announced bytes are
  // sent, and the result must still be ErrorReset, not the ErrorClosed of a body that ends early.
  auto pair = makeTcpPair();
  writeAll(pair.far.get(), "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  test_support::setResetOnClose(pair.far.get());
  pair.far.reset();
  BufferedStream stream(std::move(pair.near));
  auto result = receiveHTTP(stream);
  ASSERT_TRUE(std::holds_alternative<StreamError>(result));
  EXPECT_EQ(std::get<StreamError>(result).kind, StreamError::Kind::ErrorReset);
}

// ------------------------------------------------------------ answering

// The bytes the browser sees when the response is sent and the connection
// closed, over real TCP, with the browser's request body left unread.
std::string answerSeenByBrowser(const Response& response) {
  auto pair = makeTcpPair();
  auto browser = std::async(std::launch::async, [fd = pair.far.get()] {
    // The 100000 bytes behind the 2-byte body stay unread on purpose: closing a TCP socket with
    // unread input can send a reset, which may destroy a response still on its way.
    writeAll(fd, "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nab" + std::string(100000, 'x'));
    // Reads to the end of the stream, the only mark of where the response ends.
    std::string got = readAll(fd);
    ::shutdown(fd, SHUT_WR);
    return got;
  });
  BufferedStream stream(std::move(pair.near));
  auto request = receiveHTTP(stream);
  EXPECT_TRUE(std::holds_alternative<Request>(request));
  sendResponse(stream, response);
  // Has to precede the wait, because the browser's readAll returns only once the connection ends.
  closeConnection(stream);
  EXPECT_EQ(browser.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return browser.get();
}

TEST(SendResponseTest, WritesHeadAndBodyAndEndsTheConnection) {
  Response small{{2, 0, 0}, "", {header(Known::ContentType, "text/html; charset=UTF-8")}, "<p>hi</p>"};
  // The empty reason still leaves the blank after "200", and no Content-Length is added.
  EXPECT_EQ(answerSeenByBrowser(small), "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>hi</p>");

  std::string big(1'000'000, 'b');
  // A NUL inside the body shows that it is written by size and not as a C string.
  big[12345] = '\0';
  Response large{{5, 0, 0}, "", {header(Known::CacheControl, "no-cache")}, big};
  EXPECT_TRUE(answerSeenByBrowser(large) == "HTTP/1.1 500 \r\nCache-Control: no-cache\r\n\r\n" + big);
}

TEST(SendResponseTest, GoneBrowserIsNotAnError) {
  auto pair = makeTcpPair();
  // The browser is gone before the first write, and the large body makes it likely that writing
  // goes on after the reset is noticed.
  test_support::setResetOnClose(pair.far.get());
  pair.far.reset();
  BufferedStream stream(std::move(pair.near));
  Response response{{2, 0, 0}, "", {}, std::string(1'000'000, 'z')};
  sendResponse(stream, response);  // must neither throw nor raise SIGPIPE
  closeConnection(stream);
}

}  // namespace
}  // namespace trevalo
