/*
 * Runs the connection functions against a FakeGameServer over local sockets and checks what is
 * sent, what comes back and what stays open. The doHTTPreq tests first fix the proxy setting
 * through ProxySetting, because the environment is read on every call and a value from outside
 * would divert the request. Where an exchange is meant to fail, CapturedStdout takes the line that
 * doHTTPreq prints before it throws. Descriptor counts before and after a failure show whether its
 * socket was closed.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "qeth/network.h"
#include "testing/captured_stdout.h"
#include "testing/descriptors.h"
#include "testing/fake_game_server.h"

namespace trevalo {
namespace {

using namespace std::chrono_literals;
using test_support::FakeGameServer;
using test_support::FakeReply;
using test_support::FakeRequest;

using test_support::descriptorsBackTo;
using test_support::openDescriptors;

// Sets or clears the proxy setting for one test and restores it after.
class ProxySetting {
 public:
  // A null value removes the variable, so that requests go straight to their host. The old value
  // is copied first, since the pointer from getenv may not outlive setenv.
  explicit ProxySetting(const char* value) {
    if (const char* old = ::getenv(kName)) old_ = old;
    if (value) ::setenv(kName, value, 1);
    else ::unsetenv(kName);
  }
  // Instances may be nested if they end in reverse order: each one restores what it found, as the
  // broken settings inside the proxy test rely on.
  ~ProxySetting() {
    if (old_) ::setenv(kName, old_->c_str(), 1);
    else ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "TREVALO_USE_PROXY_SERVER";
  // Empty when the variable was not set at all, which is kept apart from a variable set to an
  // empty text.
  std::optional<std::string> old_;
};

// The url must be absolute, as the parse result is dereferenced without a check.
Request get(const std::string& url, std::optional<std::string> cookie = std::nullopt) {
  return makeServerRequest("test-agent", cookie, *Uri::parseAbsolute(url), std::nullopt, true).second;
}

// The message of the failure that a GET of uri raises (its printed line
// dropped); "no failure" when the request succeeds.
std::string failureOf(const Uri& uri) {
  std::string message = "no failure";
  // doHTTPreq prints its failure before throwing; the capture keeps that line out of the test's
  // output.
  test_support::CapturedStdout capture;
  try {
    doHTTPreq(uri, get(uri.toString()));
  } catch (const UserError& e) {
    // message() is the bare text, while printed() wraps it in "user error (...)", as the host
    // lookup test shows.
    message = e.message();
  }
  capture.take();
  return message;
}

TEST(OpenTCPConnection, KeysAndAuthorities) {
  FakeGameServer server;
  // The keys cover the proxy scheme, a plain base URL, and a name that needs a lookup together
  // with a path that must be ignored.
  for (const std::string& key : {server.proxyKey(), server.baseUrl(), "http://localhost:" + std::to_string(server.port()) + "/x"}) {
    auto stream = openTCPConnection(key);
    ASSERT_TRUE(stream) << key;
  }
  EXPECT_TRUE(server.waitForConnections(3));

  // Without a port the key means port 80 (nothing listens there in tests,
  // or something does; either way the port tried is 80).
  try {
    openTCPConnection("proxy://127.0.0.1/");
  } catch (const NetworkError& e) {
    EXPECT_NE(e.printed().find("127.0.0.1:80"), std::string::npos) << e.printed();
  }

  int before = openDescriptors();
  for (const char* bad : {"not a uri", "relative/path", "mailto:someone", "http://:81/"}) {
    EXPECT_THROW(openTCPConnection(bad), NetworkError) << bad;
  }
  EXPECT_EQ(openDescriptors(), before);

  auto authority = parseServerAuthority("user:pw@host.example:8080");
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->user, "user");
  EXPECT_EQ(authority->password, "pw");
  EXPECT_EQ(authority->host, "host.example");
  EXPECT_EQ(authority->port, 8080);
  EXPECT_EQ(parseServerAuthority("host.example")->port, std::nullopt);
  // "host:99999" has few enough digits but is above 65535; "host/path" is refused for its path and
  // the empty text for its missing host.
  for (const char* bad : {"", "host/path", "host:99999", "host:x"}) EXPECT_FALSE(parseServerAuthority(bad)) << bad;
}

TEST(OpenTCPConnection, RefusedConnectionLeavesNoSocket) {
  uint16_t port;
  {
    // Gone at the end of this block, which leaves a port number where nothing listens any more.
    FakeGameServer gone;
    port = gone.port();
  }
  int before = openDescriptors();
  // Unlike a bad key, a refused connection fails after the socket was made, so the count below
  // checks that it was closed.
  EXPECT_THROW(openTCPConnection("http://127.0.0.1:" + std::to_string(port) + "/"), NetworkError);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(OpenTCPConnection, HostLookupFailureNamesTheQuotedHost) {
  // A name that cannot be a host name fails inside the resolver, with no
  // query leaving the machine.
  int before = openDescriptors();
  try {
    // connectTCP makes its socket before the lookup, so this failure too has a descriptor to give
    // back.
    connectTCP("bad host!", 80);
    ADD_FAILURE() << "connected";
  } catch (const UserError& e) {
    EXPECT_EQ(e.printed(), "user error (openTCPConnection: host lookup failure for \"bad host!\")");
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(NewTCPSocket, KeepAliveIsSet) {
  FileDescriptor socket = newTCPSocket();
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
  EXPECT_EQ(value, 1);
}

TEST(DoHTTPreq, DirectRequestAsksToClose) {
  ProxySetting none(nullptr);
  FakeGameServer server([](const FakeRequest&) {
    // A redirect comes back to the caller as it is: doHTTPreq does not follow it, and no status
    // code counts as a failure.
    return FakeReply::status(302, "Found").with("Location", "/game.php").with("Set-Cookie", "a=b; path=/");
  });
  Uri uri = *Uri::parseAbsolute(server.baseUrl() + "login.php");
  OneShotReply reply = doHTTPreq(uri, get(uri.toString()));
  EXPECT_EQ(reply.tag, uri);
  // The code is kept as separate digits, so 302 is {3, 0, 2}.
  EXPECT_EQ(reply.code, (std::array<int, 3>{3, 0, 2}));
  EXPECT_EQ(reply.headers, (HeaderPairs{{"Location", "/game.php"}, {"Set-Cookie", "a=b; path=/"}, {"Content-Length", "0"}}));
  FakeRequest sent = server.requests().at(0);
  // Compares the whole request byte for byte, so the order of the headers matters too. The request
  // line carries the absolute URI even without a proxy.
  EXPECT_EQ(sent.raw, "GET " + uri.toString() + " HTTP/1.1\r\nConnection: close\r\nUser-Agent: test-agent\r\nHost: " +
                          server.hostPort() + "\r\n\r\n");
}

TEST(DoHTTPreq, ProxySettingRoutesEveryRequest) {
  FakeGameServer proxy;
  ProxySetting through(proxy.hostPort().c_str());
  // The name in this URI is not looked up here: the connection goes to the proxy's own address,
  // and the Host header still names the target.
  Uri uri = *Uri::parseAbsolute("http://data.example/items.txt");
  OneShotReply reply = doHTTPreq(uri, get(uri.toString()));
  EXPECT_EQ(reply.body, "ok /items.txt");
  FakeRequest sent = proxy.requests().at(0);
  // The full URI has to reach the proxy, which learns from it where to forward the request.
  EXPECT_EQ(sent.target, "http://data.example/items.txt");
  EXPECT_EQ(sent.header("Host"), "data.example");

  // The first has a "/" after its port and the second a port that is no number. Both throw instead
  // of falling back to a direct connection.
  for (const char* bad : {"not a host:port/", "host:port"}) {
    ProxySetting broken(bad);
    EXPECT_THROW(doHTTPreq(uri, get(uri.toString())), NetworkError) << bad;
  }
}

TEST(DoHTTPreq, BodiesOfTheOneShotExchange) {
  ProxySetting none(nullptr);
  // Each path selects one way of framing a body; the unusual ones are sent as raw bytes so that
  // the length text arrives exactly as written.
  FakeGameServer server([](const FakeRequest& r) {
    std::string path = r.pathAndQuery();
    if (path == "/chunked") {
      FakeReply reply = FakeReply::ok("abcdefghij");
      reply.framing = FakeReply::Framing::Chunked;
      reply.trailer = "X-Sum: 1\r\n";
      return reply;
    }
    if (path == "/to-close") {
      FakeReply reply = FakeReply::ok("everything");
      reply.framing = FakeReply::Framing::ToClose;
      return reply;
    }
    // Only the number at the start of the value counts: "3xyz" means 3 bytes.
    if (path == "/length-with-text") return FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 3xyz\r\n\r\nabc");
    // The "0x" prefix is understood, so 5 of the 7 bytes sent are the body and "fg" is not part of
    // it. The next case does the same with the octal "0o5;".
    if (path == "/hexadecimal-length") return FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nabcdefg");
    if (path == "/octal-length") return FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 0o5;\r\n\r\nabcdefg");
    if (path == "/leading-blank-lines") return FakeReply::rawBytes("\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    if (path == "/continue") {
      // The interim reply is skipped with its head, and the 404 after it is the one returned.
      return FakeReply::rawBytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
    }
    return FakeReply::ok("ok");
  });
  // The expected headers include what reading a body changes: the chunked reply has a
  // Content-Length of 10, the size of its joined chunks, followed by the trailer. The body read up
  // to the close gets no length added.
  struct Case {
    std::string path, body;
    HeaderPairs headers;
  } cases[] = {
      {"/chunked", "abcdefghij", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10"}, {"X-Sum", "1"}}},
      {"/to-close", "everything", {}},
      {"/length-with-text", "abc", {{"Content-Length", "3xyz"}}},
      {"/hexadecimal-length", "abcde", {{"Content-Length", "0x5"}}},
      {"/octal-length", "abcde", {{"Content-Length", "0o5;"}}},
      {"/leading-blank-lines", "hi", {{"Content-Length", "2"}}},
      {"/continue", "gone", {{"Content-Length", "4"}}},
  };
  test_support::CapturedStdout capture;
  for (const auto& c : cases) {
    // baseUrl() already ends in "/", so the path loses its own.
    Uri uri = *Uri::parseAbsolute(server.baseUrl() + c.path.substr(1));
    OneShotReply reply = doHTTPreq(uri, get(uri.toString()));
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.headers, c.headers) << c.path;
  }
  EXPECT_EQ(capture.take(), "");  // no warning for a body without length
}

TEST(DoHTTPreq, FailedExchangePrintsTheHeadWithoutCookieValues) {
  ProxySetting none(nullptr);
  // This line cannot be read as a status line, so the exchange fails after the request was sent in
  // full.
  FakeGameServer server([](const FakeRequest&) { return FakeReply::rawBytes("garbage\r\n\r\n"); });
  Uri uri = *Uri::parseAbsolute(server.baseUrl() + "x.php");
  Request request = get(uri.toString(), std::string("PHPSESSID=secret123"));
  test_support::CapturedStdout capture;
  std::string message = "no failure";
  try {
    doHTTPreq(uri, request);
  } catch (const UserError& e) {
    message = e.message();
  }
  std::string printed = capture.take();
  // The text is the printed form of the error, in which the line end appears as the escapes \r\n.
  EXPECT_EQ(message, "doHTTPreq [Left (ErrorParse \"parseResponseHead Response status line parse failure: garbage\\r\\n\")]");
  // rfind with position 0 matches only at the very start, so this checks how the printed text
  // begins.
  EXPECT_EQ(printed.rfind("doHTTPreq: Left (ErrorParse ", 0), 0u) << printed;
  EXPECT_NE(printed.find(" while downloading GET " + uri.toString() + " HTTP/1.1\r\n"), std::string::npos);
  EXPECT_EQ(printed.find("secret123"), std::string::npos) << printed;
}

// Heads that never end in a final reply, each followed by one the reader
// must not get to: every byte of every head of one response counts toward
// one bound, and the interim replies are capped.
TEST(DoHTTPreq, HeadsPastTheBoundFail) {
  ProxySetting none(nullptr);
  // A valid reply after each flood: a reader that went past the bound would succeed, and failureOf
  // would return "no failure".
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  std::string bigInterim = "HTTP/1.1 100 Continue\r\n";
  // One such head is about 300,000 bytes. Three stay below the bound of 1048576 and the fourth
  // goes over it, so this case fails only if the bytes are added up across heads; four replies are
  // also well under the cap of 16.
  for (int i = 0; i < 30; ++i) bigInterim += "X-Filler: " + std::string(10000, 'f') + "\r\n";
  bigInterim += "\r\n";
  // 600,000 empty lines make 1,200,000 bytes before any status line. The 1000 small interim
  // replies come to only 25,000 bytes and 2000 lines, so the cap on their number is what stops
  // them.
  auto repeated = [](const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string tooLarge = "sendHTTP Response head larger than 1048576 bytes or 10000 lines";
  struct Case {
    std::string path, wire, failure;
  } cases[] = {
      {"/empty-lines", repeated("\r\n", 600'000) + final, tooLarge},
      {"/interim-replies", repeated("HTTP/1.1 100 Continue\r\n\r\n", 1000) + final,
       "sendHTTP More than 16 interim replies"},
      {"/large-interim-heads", repeated(bigInterim, 4) + final, tooLarge},
  };
  FakeGameServer server([&](const FakeRequest& r) {
    for (const auto& c : cases) {
      if (r.pathAndQuery() == c.path) return FakeReply::rawBytes(c.wire);
    }
    return FakeReply::ok("unexpected");
  });
  for (const auto& c : cases) {
    Uri uri = *Uri::parseAbsolute(server.baseUrl() + c.path.substr(1));
    EXPECT_EQ(failureOf(uri), "doHTTPreq [Left (ErrorParse \"" + c.failure + "\")]") << c.path;
  }
}

TEST(DoHTTPreq, BodiesPastTheBoundFailWithoutBeingRead) {
  ProxySetting none(nullptr);
  FakeGameServer server([](const FakeRequest& r) {
    // One byte more than the largest body allowed, and no body follows: the announced length alone
    // must cause the failure.
    if (r.pathAndQuery() == "/length") return FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n");
    // The second chunk is 10000000 in hexadecimal, 268435456 bytes, which is exactly the bound;
    // the one byte already read takes the total past it. Its data is never sent, so the failure
    // has to come from the size line.
    return FakeReply::rawBytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n10000000\r\n");
  });
  for (const char* path : {"length", "chunked"}) {
    Uri uri = *Uri::parseAbsolute(server.baseUrl() + path);
    EXPECT_EQ(failureOf(uri), "doHTTPreq [Left (ErrorParse \"sendHTTP Response body larger than 268435456 bytes\")]")
        << path;
  }
}

TEST(DoHTTPreq, SilentServerTimesOut) {
  ProxySetting none(nullptr);
  FakeGameServer server([](const FakeRequest&) {
    FakeReply reply = FakeReply::ok("too late");
    reply.delay = 3s;
    return reply;
  });
  Uri uri = *Uri::parseAbsolute(server.baseUrl());
  NetTimeouts quick;
  // Only the wait for bytes is shortened; the connect limit keeps its default.
  quick.io = 100ms;
  test_support::CapturedStdout capture;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(doHTTPreq(uri, get(uri.toString()), quick), UserError);
  capture.take();
  // Below the server's delay of 3 seconds, which shows that the time limit ended the wait and not
  // the late reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(DoHTTPreq, FiveHundredRequestsLeaveNoDescriptorOpen) {
  ProxySetting none(nullptr);
  FakeGameServer server([](const FakeRequest& r) {
    if (r.pathAndQuery() == "/broken") {
      FakeReply reply;
      // The server closes the connection without an answer, which doHTTPreq reports as a
      // UserError.
      reply.closeInstead = true;
      return reply;
    }
    return FakeReply::ok("fine");
  });
  Uri good = *Uri::parseAbsolute(server.baseUrl() + "good");
  Uri broken = *Uri::parseAbsolute(server.baseUrl() + "broken");
  // Counted once the server exists, so that what it opens when it is built belongs to the
  // baseline.
  int before = openDescriptors();
  test_support::CapturedStdout capture;
  for (int i = 0; i < 500; ++i) {
    // Every fifth request fails, 100 of the 500, which mixes the closing after errors with the
    // closing after success.
    if (i % 5 == 4) {
      EXPECT_THROW(doHTTPreq(broken, get(broken.toString())), UserError);
    } else {
      ASSERT_EQ(doHTTPreq(good, get(good.toString())).body, "fine");
    }
  }
  capture.take();
  // Failed exchanges count here as well: the server must see all 500 connections closed.
  EXPECT_TRUE(server.waitForClosedConnections(500));
  EXPECT_TRUE(descriptorsBackTo(before));
}

}  // namespace
}  // namespace trevalo
