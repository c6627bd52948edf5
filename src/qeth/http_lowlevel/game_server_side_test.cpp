#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "qeth/http_lowlevel.h"
#include "qeth/network.h"
#include "testing/captured_stdout.h"
#include "testing/sockets.h"

namespace trevalo {
namespace {

// A stream whose peer the test plays: what the peer "sent" is written up
// front and its sending side ended; what the stream writes can be read back.
class Peer {
 public:
  explicit Peer(const std::string& incoming, bool endInput = true) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = FileDescriptor(fds[1]);
    stream = std::make_unique<BufferedStream>(FileDescriptor(fds[0]));
    EXPECT_EQ(::write(peer_.get(), incoming.data(), incoming.size()), static_cast<ssize_t>(incoming.size()));
    if (endInput) ::shutdown(peer_.get(), SHUT_WR);
  }
  // Everything the stream wrote so far (the stream's sending side is ended).
  std::string written() {
    ::shutdown(stream->fd(), SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(peer_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::unique_ptr<BufferedStream> stream;

 private:
  FileDescriptor peer_;
};

Request getRequest(HttpMethod::Kind method = HttpMethod::Kind::GET, std::string body = "") {
  Request request;
  request.uri = *Uri::parseAbsolute("http://game.example/page.php");
  request.method.kind = method;
  request.body = std::move(body);
  return request;
}

StreamResult<Response> readOne(BufferedStream& stream, const Request& request, bool bodySent = true,
                               bool retry = true) {
  return switchResponse(stream, retry, bodySent, parseResponseHead(readResponseHeadLines(stream)), request);
}

std::string names(const HeaderPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) out += name + ";";
  return out;
}

TEST(MakeServerRequest, GetAndPostHeadersInOrder) {
  Uri uri = *Uri::parseAbsolute("http://game.example:8080/x.php?a=1");
  auto [same, get] = makeServerRequest("UA", std::string("PHPSESSID=abc"), uri, std::nullopt, true);
  EXPECT_EQ(same, uri);
  EXPECT_EQ(renderRequest(get),
            "GET http://game.example:8080/x.php?a=1 HTTP/1.1\r\nUser-Agent: UA\r\nCookie: PHPSESSID=abc\r\n"
            "Host: game.example:8080\r\n\r\n");
  EXPECT_EQ(get.body, "");

  auto post = makeServerRequest("UA", std::nullopt, *Uri::parseAbsolute("http://game.example/login.php"),
                                Params{{"a b", "x&y"}, {"c", "1"}}, true)
                  .second;
  EXPECT_EQ(post.method.kind, HttpMethod::Kind::POST);
  EXPECT_EQ(post.body, "a+b=x%26y&c=1");
  EXPECT_EQ(names(headerPairs(post.headers)), "User-Agent;Content-Type;Content-Length;Host;");
  EXPECT_EQ(headerValue(HeaderName::Known::ContentLength, post.headers), "13");
  EXPECT_EQ(headerValue(HeaderName::Known::Host, post.headers), "game.example");

  auto empty = makeServerRequest("UA", std::nullopt, uri, Params{}, true).second;
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(headerValue(HeaderName::Known::ContentLength, empty.headers), "0");
  EXPECT_EQ(headerValue(HeaderName::Known::ContentType, empty.headers), "application/x-www-form-urlencoded");
}

TEST(EncodeFormBody, Characters) {
  struct Case {
    std::string value, encoded;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {":/?#[]@!$'()*,;", ":/?#[]@!$'()*,;"},
      {"&=+", "%26%3D%2B"},
      {" ", "+"},
      {"%\"<>\\^`{|}", "%25%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\n\x01", "%0A%01"},
      {"\xe9\xff", "%E9%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeFormBody({{"n", c.value}}), "n=" + c.encoded) << c.value;
  EXPECT_EQ(encodeFormBody({}), "");
}

TEST(NormalizeForSending, CloseReplacesEveryConnectionHeader) {
  Request request = getRequest();
  request.headers = {{HeaderName::Known::UserAgent, "UA"},
                     {HeaderName::Known::Connection, "keep-alive"},
                     {HeaderName::Known::Host, "other:1"},
                     {HeaderName::Known::Connection, "Upgrade"}};
  Request sent = normalizeForSending(request, true, true);
  EXPECT_EQ(names(headerPairs(sent.headers)), "Connection;User-Agent;Host;");
  EXPECT_EQ(sent.headers[0].value, "close");
  EXPECT_EQ(sent.headers[2].value, "other:1");  // an existing Host stays

  Request bare = getRequest();
  Request completed = normalizeForSending(bare, false, true);
  EXPECT_EQ(names(headerPairs(completed.headers)), "Host;User-Agent;");
  EXPECT_EQ(completed.headers[1].value, "trevalo/3.0-beta");
}

TEST(ReadHandle, LinesAndHeadEnd) {
  Peer peer("a\r\nb\nHTTP/1.1 200 OK\r\nX: y\n\nZ: w\r\n\r\nrest");
  EXPECT_EQ(readHandleLine(*peer.stream), "a\r\n");
  EXPECT_EQ(readHandleLine(*peer.stream), "b\n");
  // A bare LF line does not end a head.
  auto lines = readResponseHeadLines(*peer.stream);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "\n");
  EXPECT_EQ(lines[4], "\r\n");
  EXPECT_EQ(readHandleLine(*peer.stream), "rest\n");
  EXPECT_THROW(readHandleLine(*peer.stream), NetworkError);
}

struct BodyCase {
  const char* name;
  std::string wire;
  HttpMethod::Kind method;
  std::string body;   // expected body (when no error)
  std::string error;  // expected printed StreamError, "" for none
};

TEST(SwitchResponse, BodiesAndFailures) {
  const std::string next = "HTTP/1.1 201 Next\r\nContent-Length: 1\r\n\r\nN";
  BodyCase cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", HttpMethod::Kind::GET, "abc", ""},
      {"chunked any case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 99\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       HttpMethod::Kind::GET, "abc", ""},
      {"chunked with punctuation", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chun-ked\r\n\r\n2;ext=1\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       HttpMethod::Kind::GET, "abc", ""},
      {"chunked trailers dropped", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: 1\r\n\r\n",
       HttpMethod::Kind::GET, "z", ""},
      {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", HttpMethod::Kind::GET, "",
       "ErrorParse \"switchResponse Unknown Transfer-Encoding\""},
      {"list ending in chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HttpMethod::Kind::GET, "",
       "ErrorParse \"switchResponse Unknown Transfer-Encoding\""},
      {"length with text", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", HttpMethod::Kind::GET, "",
       "ErrorParse \"unrecognized content-length value 12abc\""},
      {"304 ignores length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", HttpMethod::Kind::GET, "", ""},
      {"204 ignores length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", HttpMethod::Kind::GET, "", ""},
      {"HEAD ignores length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", HttpMethod::Kind::HEAD, "", ""},
      {"unknown code", "HTTP/1.1 600 Odd\r\n\r\n", HttpMethod::Kind::GET, "",
       "ErrorParse \"Invalid response: Response code 600 not recognised\""},
      {"length past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n", HttpMethod::Kind::GET, "",
       "ErrorParse \"switchResponse Response body larger than 268435456 bytes\""},
      {"chunks past the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n10000000\r\n", HttpMethod::Kind::GET, "",
       "ErrorParse \"switchResponse Response body larger than 268435456 bytes\""},
      {"one-word status line", "HTTP/1.1\r\n\r\n", HttpMethod::Kind::GET, "",
       "ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1\\r\\n\""},
  };
  for (const auto& c : cases) {
    Peer peer(c.wire + next);
    auto result = readOne(*peer.stream, getRequest(c.method));
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<StreamError>(result)) << c.name;
      EXPECT_EQ(std::get<StreamError>(result).printed(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << c.name << ": " << std::get<StreamError>(result).printed();
    const Response& response = std::get<Response>(result);
    EXPECT_EQ(response.body, c.body) << c.name;
    for (const auto& header : response.headers) EXPECT_NE(header.name.text(), "X-T") << c.name;
    // The stream is left right at the next response.
    auto second = readOne(*peer.stream, getRequest());
    ASSERT_TRUE(std::holds_alternative<Response>(second)) << c.name;
    EXPECT_EQ(std::get<Response>(second).body, "N") << c.name;
  }
}

TEST(SwitchResponse, ShortBodyIsAFailedRead) {
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  auto result = readOne(*peer.stream, getRequest());
  ASSERT_TRUE(std::holds_alternative<StreamError>(result));
  EXPECT_EQ(std::get<StreamError>(result).kind, StreamError::Kind::ErrorClosed);
}

TEST(SwitchResponse, SocketFailureInsideABodyIsRaised) {
  const char* cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc",
      "HTTP/1.1 200 OK\r\n\r\nabc",  // read to the end of the connection
  };
  for (const char* wire : cases) {
    Peer peer(wire, false);  // the peer goes silent, so the read times out
    timeval limit{0, 20'000};
    ASSERT_EQ(::setsockopt(peer.stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    test_support::CapturedStdout capture;
    EXPECT_THROW(readOne(*peer.stream, getRequest()), NetworkError) << wire;
    capture.take();
  }
}

TEST(SwitchResponse, NegativeLengthThrows) {
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n");
  EXPECT_THROW(readOne(*peer.stream, getRequest()), NetworkError);
}

TEST(SwitchResponse, NoLengthReadsToCloseWithOneWarning) {
  Peer peer("HTTP/1.1 200 OK\r\nX: 1\r\n\r\nall of it\r\nHTTP/1.1 200 OK\r\n");
  test_support::CapturedStdout capture;
  bool toClose = false;
  HeadBudget budget;
  auto result = switchResponseFramed(*peer.stream, true, true,
                                     parseResponseHead(readResponseHeadLines(*peer.stream, budget)), getRequest(),
                                     budget, toClose);
  EXPECT_EQ(capture.take(), "WARNING! No content-length header!\n");
  ASSERT_TRUE(std::holds_alternative<Response>(result));
  EXPECT_EQ(std::get<Response>(result).body, "all of it\r\nHTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(toClose);
}

TEST(SwitchResponse, ContinueWritesTheBodyOnlyWhenNotSent) {
  const std::string wire = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (bool bodySent : {false, true}) {
    Peer peer(wire);
    auto result = readOne(*peer.stream, getRequest(HttpMethod::Kind::POST, "a=1"), bodySent);
    ASSERT_TRUE(std::holds_alternative<Response>(result));
    EXPECT_EQ(std::get<Response>(result).body, "ok");
    EXPECT_EQ(peer.written(), bodySent ? "" : "a=1");
  }
}

// Interim heads without end, each run followed by a final reply the reader
// must not get to: all heads of one response count toward one bound, and
// the interim replies are capped. The server side writes from a thread of
// its own, since the reader stops long before the last byte.
TEST(SwitchResponse, InterimHeadsPastTheBoundFail) {
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  std::string bigInterim = "HTTP/1.1 100 Continue\r\n";
  for (int i = 0; i < 30; ++i) bigInterim += "X-Filler: " + std::string(10000, 'f') + "\r\n";
  bigInterim += "\r\n";
  std::string manyInterim;
  for (int i = 0; i < 1000; ++i) manyInterim += "HTTP/1.1 102 Processing\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
    std::string failure;
  } cases[] = {
      {"interim replies", manyInterim + final, "switchResponse More than 16 interim replies"},
      {"large interim heads", bigInterim + bigInterim + bigInterim + bigInterim + final,
       "switchResponse Response head larger than 1048576 bytes or 10000 lines"},
  };
  for (const auto& c : cases) {
    auto pair = test_support::makeUnixPair();
    std::thread server([fd = pair.far.get(), &c] {
      if (test_support::writeAll(fd, c.wire)) ::shutdown(fd, SHUT_WR);
    });
    BufferedStream stream(std::move(pair.near));
    // As the connection's reader does: the first head shares the budget.
    HeadBudget budget;
    bool toClose = false;
    auto result = switchResponseFramed(stream, true, true, parseResponseHead(readResponseHeadLines(stream, budget)),
                                       getRequest(), budget, toClose);
    stream.shutdownBoth();
    server.join();
    ASSERT_TRUE(std::holds_alternative<StreamError>(result)) << c.name;
    EXPECT_EQ(std::get<StreamError>(result), (StreamError{StreamError::Kind::ErrorParse, c.failure})) << c.name;
  }
}

TEST(SwitchResponse, ExpectationFailedIsRetriedOnceAtMost) {
  const std::string failed = "HTTP/1.1 417 Expectation Failed\r\n\r\n";
  Request request = getRequest(HttpMethod::Kind::POST, "a=1");
  {
    Peer peer(failed + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto result = readOne(*peer.stream, request, true, true);
    ASSERT_TRUE(std::holds_alternative<Response>(result));
    EXPECT_EQ(std::get<Response>(result).body, "ok");
    EXPECT_EQ(peer.written(), renderRequest(request) + "a=1");
  }
  {
    Peer peer(failed + failed);
    auto result = readOne(*peer.stream, request, true, true);
    ASSERT_TRUE(std::holds_alternative<StreamError>(result));
    EXPECT_EQ(std::get<StreamError>(result).printed(), "ErrorParse \"switchResponse Expectation failed\"");
    EXPECT_EQ(peer.written(), renderRequest(request) + "a=1");  // sent again once only
  }
}

TEST(HeaderPairs, KnownNamesInTheirSpelling) {
  Headers headers = parseHeaderLines({"set-cookie: a=1\r\n", "CONNECTION: close\r\n", "x-Odd: v\r\n"});
  HeaderPairs pairs = headerPairs(headers);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"Set-Cookie", "a=1"}));
  EXPECT_EQ(pairs[1].first, "Connection");
  EXPECT_EQ(pairs[2].first, "x-Odd");
}

}  // namespace
}  // namespace trevalo
