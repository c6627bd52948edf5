#include "support/stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "testing/sockets.h"

namespace trevalo {
namespace {

using test_support::makeTcpPair;
using test_support::makeUnixPair;
using test_support::readAll;
using test_support::writeAll;

// An unexpected error is recorded with ADD_FAILURE, and the test goes on with an empty T. A
// comparison with "" would pass on that fallback, but the recorded failure still fails the test. T
// must be default constructible.
template <class T>
T value(const StreamResult<T>& result) {
  if (auto* error = std::get_if<StreamError>(&result)) {
    ADD_FAILURE() << "stream failure: " << static_cast<int>(error->kind) << " " << error->text;
    return T{};
  }
  return std::get<T>(result);
}

StreamError errorOf(const auto& result) {
  // The pointer is null when the result holds a value. EXPECT_NE does not stop the function, so
  // the return below still has to handle null.
  auto* error = std::get_if<StreamError>(&result);
  EXPECT_NE(error, nullptr);
  return error ? *error : StreamError{};
}

// The peer's bytes arrive in the given pieces, one write each, and then the
// peer ends its side.
BufferedStream streamOf(const std::vector<std::string>& pieces) {
  auto pair = makeUnixPair();
  // All pieces are written before the caller can read, on the same thread, so together they must
  // fit into the socket buffers. Larger inputs need a writer thread, or this call would block for
  // good.
  for (const auto& piece : pieces) EXPECT_TRUE(writeAll(pair.far.get(), piece));
  ::shutdown(pair.far.get(), SHUT_WR);
  return BufferedStream(std::move(pair.near));
}

TEST(BufferedStreamTest, ReadLineKeepsLineEndsAndEndsWithEmpty) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // then "" for ever
  };
  // A "\r" alone ends no line: in the third case the line goes on until the "\n" of the next
  // piece. In the second case "last" comes back without a line end because the stream stops there.
  const Case cases[] = {
      {{"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, {"GET / HTTP/1.1\r\n", "Host: a\r\n", "\r\n"}},
      {{"a\nb\r\nlast"}, {"a\n", "b\r\n", "last"}},
      {{"spl", "it li", "ne\r", "\n", "x\n"}, {"split line\r\n", "x\n"}},
      {{"\r\n\n"}, {"\r\n", "\n"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto stream = streamOf(c.pieces);
    for (const auto& line : c.lines) EXPECT_EQ(value(stream.readLine()), line);
    EXPECT_EQ(value(stream.readLine()), "");
    // The second read at the end shows that the state is stable: fill() fails again without an
    // error, and the unread rest is still empty.
    EXPECT_EQ(value(stream.readLine()), "");
  }
}

TEST(BufferedStreamTest, ReadBlockAfterLinesAndAcrossPieces) {
  auto stream = streamOf({"head\r\n12345", "678", "9tail\n"});
  EXPECT_EQ(value(stream.readLine()), "head\r\n");
  // A count of 0 is met before any read, so it returns at once and consumes nothing.
  EXPECT_EQ(value(stream.readBlock(0)), "");
  EXPECT_EQ(value(stream.readBlock(3)), "123");
  // The six bytes span three pieces: "45" is left from the first, then come "678" and the "9" in
  // front of "tail".
  EXPECT_EQ(value(stream.readBlock(6)), "456789");
  EXPECT_EQ(value(stream.readLine()), "tail\n");
  EXPECT_EQ(errorOf(stream.readBlock(1)).kind, StreamError::Kind::ErrorClosed);
}

TEST(BufferedStreamTest, ReadBlockThatEndsEarlyIsClosed) {
  auto stream = streamOf({"abc"});
  EXPECT_EQ(errorOf(stream.readBlock(4)).kind, StreamError::Kind::ErrorClosed);
}

TEST(BufferedStreamTest, LargeBlocksAndReadToEndKeepEveryByte) {
  std::string body;
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values before it repeats.
  // A lost or doubled byte shifts it and breaks the comparison.
  for (size_t i = 0; body.size() < 3'000'000; ++i) body += static_cast<char>(i * 7 % 256);
  auto pair = makeUnixPair();
  // Two bodies of 3,000,000 bytes are more than the sockets are expected to hold, so the writing
  // has to overlap with the reading. The thread uses body by reference and must be joined before
  // body is destroyed.
  std::thread writer([&, fd = pair.far.get()] {
    writeAll(fd, "x\n" + body + body);
    ::shutdown(fd, SHUT_WR);
  });
  BufferedStream stream(std::move(pair.near));
  EXPECT_EQ(value(stream.readLine()), "x\n");
  EXPECT_TRUE(value(stream.readBlock(body.size())) == body);
  // The last part of readBlock goes through the stream's buffer and may have pulled in the start
  // of the second body. readToEnd has to begin with those bytes.
  EXPECT_TRUE(value(stream.readToEnd()) == body);
  EXPECT_EQ(value(stream.readToEnd()), "");
  writer.join();
}

TEST(BufferedStreamTest, ReadToEndStopsPastItsLimit) {
  // readToEnd asks for at most one byte more than the limit. With size 10 and limit 9 it asks for
  // 10 bytes, gets 10 and refuses; with limit 10 it asks for 11, gets 10, and then sees the end.
  struct Case {
    size_t size, limit;
    bool fits;
  } cases[] = {
      {10, 10, true},
      {10, 9, false},
      {300'000, 300'000, true},  // more than one read, and more than the socket buffers hold
      {300'000, 299'999, false},
      {300'000, 1, false},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'b');
    auto pair = makeUnixPair();
    std::thread writer([&body, fd = pair.far.get()] {
      writeAll(fd, body);
      ::shutdown(fd, SHUT_WR);
    });
    BufferedStream stream(std::move(pair.near));
    auto result = stream.readToEnd(c.limit);
    if (c.fits) {
      EXPECT_TRUE(value(result) == body) << c.size << " " << c.limit;
    } else {
      StreamError error = errorOf(result);
      EXPECT_EQ(error.kind, StreamError::Kind::ErrorMisc) << c.size << " " << c.limit;
      EXPECT_EQ(error.text, "readToEnd: more than " + std::to_string(c.limit) + " bytes before the end of the stream");
    }
    stream.shutdownBoth();  // a writer still sending sees the end
    writer.join();
  }
}

TEST(BufferedStreamTest, EndlessLineIsRefused) {
  auto pair = makeUnixPair();
  std::thread writer([fd = pair.far.get()] {
    std::string piece(64 * 1024, 'a');
    // 32 pieces of 64 KiB make 2 MiB, twice the longest line readLine accepts. The loop also ends
    // when a write fails, which is how the shutdown below frees a blocked writer so that join()
    // returns.
    for (int i = 0; i < 32 && writeAll(fd, piece); ++i) {
    }
  });
  BufferedStream stream(std::move(pair.near));
  EXPECT_EQ(errorOf(stream.readLine()).kind, StreamError::Kind::ErrorMisc);
  stream.shutdownBoth();
  writer.join();
}

TEST(BufferedStreamTest, ResetByPeer) {
  auto pair = makeTcpPair();
  test_support::setResetOnClose(pair.far.get());
  pair.far.reset();
  BufferedStream stream(std::move(pair.near));
  EXPECT_EQ(errorOf(stream.readLine()).kind, StreamError::Kind::ErrorReset);
}

TEST(BufferedStreamTest, WriteToGonePeerFailsWithoutSignal) {
  auto pair = makeTcpPair();
  pair.far.reset();
  BufferedStream stream(std::move(pair.near));
  // The first write may still be accepted by the kernel; a later one must
  // fail, and the process must survive it.
  std::string piece(64 * 1024, 'x');
  bool failed = false;
  // The bound of 100 pieces, about 6 MiB, makes the test fail rather than loop on if no write ever
  // reports the lost peer.
  for (int i = 0; i < 100 && !failed; ++i) {
    auto result = stream.writeBlock(piece);
    if (auto* error = std::get_if<StreamError>(&result)) {
      failed = true;
      EXPECT_TRUE(error->kind == StreamError::Kind::ErrorReset || error->kind == StreamError::Kind::ErrorMisc);
    }
  }
  EXPECT_TRUE(failed);
}

TEST(BufferedStreamTest, ShutdownBothWakesBlockedReader) {
  auto pair = makeTcpPair();
  BufferedStream stream(std::move(pair.near));
  // The task uses stream by reference. The future is declared after it and so is destroyed first,
  // and the destructor of a std::async future waits for the task.
  auto reader = std::async(std::launch::async, [&] { return stream.readLine(); });
  // Whether the reader is already blocked or not, it must come back.
  stream.shutdownBoth();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A local shutdown makes recv return 0, so readLine reports a normal end of the stream and not
  // an error.
  EXPECT_EQ(value(reader.get()), "");
}

// The browser's case: it has sent more than was read (an unread body, a
// pipelined request) and waits for the answer. Closing must deliver the
// whole answer and its end, not a reset.
// A gathered write sends both pieces whole and in order, also when the
// socket takes them a little at a time (a small send buffer) and when one
// piece is empty; a descriptor that is no socket gets them too.
TEST(BufferedStreamTest, WriteBlocksSendsBothPiecesInOrder) {
  std::string big;
  for (size_t i = 0; big.size() < 700 * 1024; ++i) big += static_cast<char>(i * 13 % 256);
  struct Case {
    const char* name;
    std::string first, second;
  };
  const Case cases[] = {
      {"head and big body", "HTTP/1.1 200 OK\r\n\r\n", big},
      {"big first, short second", big, "end"},
      {"empty first", "", big},
      {"empty second", big, ""},
      {"both empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = makeTcpPair();
    const int small = 4096;
    ::setsockopt(pair.near.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto reader = std::async(std::launch::async, [fd = pair.far.get()] { return readAll(fd); });
    BufferedStream stream(std::move(pair.near));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(stream.writeBlocks(c.first, c.second)));
    ::shutdown(stream.fd(), SHUT_WR);
    const std::string got = reader.get();
    EXPECT_EQ(got.size(), c.first.size() + c.second.size());
    EXPECT_TRUE(got == c.first + c.second);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor readEnd(fds[0]);
  auto reader = std::async(std::launch::async, [fd = readEnd.get()] {
    std::string out;
    char piece[65536];
    for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) out.append(piece, static_cast<size_t>(n));
    return out;
  });
  {
    BufferedStream pipeStream{FileDescriptor(fds[1])};
    EXPECT_TRUE(std::holds_alternative<std::monostate>(pipeStream.writeBlocks("head;", big)));
  }
  EXPECT_TRUE(reader.get() == "head;" + big);
}

// The browser's case: it has sent more than was read (an unread body, a
// pipelined request) and waits for the answer. Closing must deliver the
// whole answer and its end, not a reset.
TEST(BufferedStreamTest, CloseDeliversAnswerDespiteUnreadInput) {
  auto pair = makeTcpPair();
  std::string unread(200 * 1024, 'u');
  std::string answer(300 * 1024, 'a');
  auto browser = std::async(std::launch::async, [&, fd = pair.far.get()] {
    // One fill() takes at most 64 KiB, so of these 200 KiB a large part is still unread in the
    // socket when close() starts.
    writeAll(fd, "line\n" + unread);
    std::string got = readAll(fd);
    ::shutdown(fd, SHUT_WR);
    return got;
  });
  BufferedStream stream(std::move(pair.near));
  EXPECT_EQ(value(stream.readLine()), "line\n");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(stream.writeBlock(answer)));
  stream.close();
  ASSERT_EQ(browser.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string got = browser.get();
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  // close() also empties the buffer; otherwise this read would return the "u" bytes that arrived
  // along with the first line.
  EXPECT_EQ(value(stream.readLine()), "");
  stream.close();  // a second close is harmless
}

TEST(BufferedStreamTest, CloseDoesNotWaitForeverForSilentPeer) {
  auto pair = makeTcpPair();
  BufferedStream stream(std::move(pair.near));
  auto started = std::chrono::steady_clock::now();
  stream.close();  // the peer never ends its side
  // The drain is bounded at 3 seconds; the wider limit leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(readAll(pair.far.get()), "");
}

// The receive deadline bounds the whole wait, not each read: what has come
// is still read after it, a read that would wait past it fails with the
// deadline's text, and the end of the stream stays the end.
TEST(BufferedStreamTest, ReadsThatWouldWaitPastTheDeadlineFail) {
  const StreamError late{StreamError::Kind::ErrorMisc, "too late"};
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // sent before reading
    bool peerEnds;
    std::function<StreamResult<std::string>(BufferedStream&)> read;
    StreamResult<std::string> want;
  } cases[] = {
      {"a line that has come", {"GET / HTTP/1.1\r\n"}, false, [](auto& s) { return s.readLine(); },
       std::string("GET / HTTP/1.1\r\n")},
      {"half a line", {"GET / HT"}, false, [](auto& s) { return s.readLine(); }, late},
      {"a line in pieces", {"GET ", "/ HT", "TP/1.1\r\n"}, false, [](auto& s) { return s.readLine(); },
       std::string("GET / HTTP/1.1\r\n")},
      {"a block that has come", {"abcdef"}, false, [](auto& s) { return s.readBlock(6); }, std::string("abcdef")},
      {"half a block", {"abc"}, false, [](auto& s) { return s.readBlock(6); }, late},
      {"a big block half come", {std::string(100000, 'x')}, false, [](auto& s) { return s.readBlock(200000); },
       late},
      {"the end of the stream", {"abc"}, true, [](auto& s) { return s.readToEnd(); }, std::string("abc")},
      {"no end of the stream", {"abc"}, false, [](auto& s) { return s.readToEnd(); }, late},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool tcp : {false, true}) {
      auto pair = tcp ? makeTcpPair() : makeUnixPair();
      for (const auto& piece : c.pieces) ASSERT_TRUE(writeAll(pair.far.get(), piece));
      if (c.peerEnds) ::shutdown(pair.far.get(), SHUT_WR);
      BufferedStream stream(std::move(pair.near));
      if (tcp) {
        // Over TCP the bytes may still be on their way: wait until they are
        // all readable before the deadline is set in the past.
        size_t total = 0;
        for (const auto& piece : c.pieces) total += piece.size();
        std::string peek(total, '\0');
        while (::recv(stream.fd(), peek.data(), total, MSG_PEEK | MSG_WAITALL) < static_cast<ssize_t>(total)) {
        }
      }
      stream.setReceiveDeadline(past, "too late");
      EXPECT_EQ(c.read(stream), c.want) << (tcp ? "tcp" : "unix");
    }
  }
}

TEST(BufferedStreamTest, ADeadlineAheadLetsAReadWaitForItsBytes) {
  auto pair = makeTcpPair();
  BufferedStream stream(std::move(pair.near));
  stream.setReceiveDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60), "too late");
  auto line = std::async(std::launch::async, [&] { return stream.readLine(); });
  ASSERT_TRUE(writeAll(pair.far.get(), "GET / HTTP/1.1\r\n"));
  EXPECT_EQ(line.get(), (StreamResult<std::string>(std::string("GET / HTTP/1.1\r\n"))));
}

TEST(FileDescriptorTest, MoveTransfersOwnership) {
  auto pair = makeUnixPair();
  int fd = pair.near.get();
  FileDescriptor moved(std::move(pair.near));
  // Reading the moved-from object is fine here, because release() leaves -1 in it.
  EXPECT_FALSE(pair.near);
  EXPECT_EQ(moved.get(), fd);
  FileDescriptor other;
  other = std::move(moved);
  EXPECT_EQ(other.get(), fd);
  other.reset();
  EXPECT_FALSE(other);
  EXPECT_EQ(readAll(pair.far.get()), "");  // the near side was closed once
}

}  // namespace
}  // namespace trevalo
