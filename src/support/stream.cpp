#include "support/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "support/failures.h"
#include "support/printed.h"

namespace trevalo {

std::string StreamError::printed() const {
  switch (kind) {
    case Kind::ErrorReset: return "ErrorReset";
    case Kind::ErrorClosed: return "ErrorClosed";
    case Kind::ErrorParse: return "ErrorParse " + showText(text);
    case Kind::ErrorMisc: return "ErrorMisc " + showText(text);
  }
  return "ErrorMisc " + showText(text);
}

std::string printStreamFailure(const StreamError& error) {
  bool carriesText = error.kind == StreamError::Kind::ErrorParse || error.kind == StreamError::Kind::ErrorMisc;
  return carriesText ? "Left (" + error.printed() + ")" : "Left " + error.printed();
}


namespace {

// Input is read in pieces of this size: large enough that a big body costs
// few system calls, small enough that an announced length is never trusted
// for an allocation.
constexpr size_t kChunk = 64 * 1024;
// A block up to this size (far above any game page) gets its whole buffer
// at once, so the body is never moved or cleared again while it arrives.
// A longer announced length is not trusted for that: such a block grows
// with what actually arrives.
constexpr size_t kSizeBlockOnceUpTo = size_t{16} << 20;
// A line longer than this is refused, so a peer that never sends a line end
// cannot make a reader buffer without limit.
constexpr size_t kMaxLine = 1024 * 1024;
// close() waits at most this long for the peer to end its side.
constexpr std::chrono::milliseconds kCloseDrainTime{3000};

std::string callFailureText(const char* call, int error) { return std::string(call) + ": " + errnoText(error); }

StreamError socketFailure(const char* call, int error) {
  if (error == ECONNRESET || error == EPIPE) return StreamError{StreamError::Kind::ErrorReset, ""};
  return StreamError{StreamError::Kind::ErrorMisc, callFailureText(call, error)};
}

// recv that also works on descriptors that are not sockets (pipes in tools
// and tests), retrying on interruption. Returns the count, 0 at the end of
// the stream, -1 with errno set on failure.
ssize_t receiveSome(int fd, char* into, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, into, size, 0);
    if (n < 0 && errno == ENOTSOCK) n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The most pieces one sendmsg takes on Linux (UIO_MAXIOV).
constexpr size_t kMaxPiecesPerWrite = 1024;

// Drops the first `count` bytes of pieces[next...]; returns the index of the
// first piece with bytes left.
size_t dropWritten(std::vector<iovec>& pieces, size_t next, size_t count) {
  while (count > 0) {
    iovec& piece = pieces[next];
    if (count < piece.iov_len) {
      piece.iov_base = static_cast<char*>(piece.iov_base) + count;
      piece.iov_len -= count;
      return next;
    }
    count -= piece.iov_len;
    ++next;
  }
  return next;
}

}  // namespace

int sendPieces(int fd, std::vector<iovec>& pieces) {
  size_t next = 0;
  while (next < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + next;
    message.msg_iovlen = std::min(pieces.size() - next, kMaxPiecesPerWrite);
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the process.
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::writev(fd, message.msg_iov, static_cast<int>(message.msg_iovlen));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    next = dropWritten(pieces, next, static_cast<size_t>(n));
  }
  return 0;
}

// ------------------------------------------------------------ FileDescriptor

FileDescriptor::~FileDescriptor() { reset(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

timeval timevalOf(std::chrono::milliseconds limit) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return value;
}

// ------------------------------------------------------------ BufferedStream

BufferedStream::BufferedStream(FileDescriptor socket) : socket_(std::move(socket)) {}

void BufferedStream::acknowledgeEveryRead() { quickAck_ = true; }

ssize_t BufferedStream::receive(char* into, size_t size) {
  ssize_t n = receiveWithinDeadline(into, size);
  if (quickAck_ && n > 0) {
    // Not a lasting setting: the kernel may go back to delaying, so it is
    // asked again after each read. It fails harmlessly on a non-socket.
    int one = 1;
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  return n;
}

bool BufferedStream::fill() {
  if (!socket_) {
    lastErrno_ = EBADF;
    return false;
  }
  // Drop what has been consumed before growing, so the buffer stays about
  // one piece large however long the connection lives.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= kChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  ssize_t n = receive(buf_.data() + old, kChunk);
  buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n > 0) {
    lastErrno_ = 0;
    return true;
  }
  lastErrno_ = n == 0 ? 0 : errno;
  return false;
}

StreamResult<std::string> BufferedStream::readLine() {
  size_t scanned = pos_;  // everything before this holds no line feed
  for (;;) {
    const char* start = buf_.data() + scanned;
    const void* lf = std::memchr(start, '\n', buf_.size() - scanned);
    if (lf != nullptr) {
      size_t end = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = end;
      return line;
    }
    if (buf_.size() - pos_ > kMaxLine) {
      return StreamError{StreamError::Kind::ErrorMisc,
                         "readLine: line longer than " + std::to_string(kMaxLine) + " bytes"};
    }
    size_t unread = buf_.size() - pos_;
    if (!fill()) {
      if (lastErrno_ != 0) return receiveFailure(lastErrno_);
      std::string rest = buf_.substr(pos_);
      pos_ = buf_.size();
      return rest;
    }
    // fill() may have moved the unread bytes to the front.
    scanned = pos_ + unread;
  }
}

StreamResult<std::string> BufferedStream::readBlock(size_t count) {
  std::string block;
  // Bytes of block that hold input; the rest of a block sized once waits
  // for it.
  size_t have = 0;
  if (count <= kSizeBlockOnceUpTo) block.resize(count);
  auto take = [&](const char* from, size_t size) {
    if (block.size() < have + size) block.resize(have + size);
    std::memcpy(block.data() + have, from, size);
    have += size;
  };
  for (;;) {
    size_t buffered = std::min(count - have, buf_.size() - pos_);
    take(buf_.data() + pos_, buffered);
    pos_ += buffered;
    size_t remaining = count - have;
    if (remaining == 0) {
      block.resize(have);
      return block;
    }
    if (remaining < kChunk) {
      // The end of the block is near: read a whole piece into the buffer, so
      // what follows the block (the next line) needs no read of its own.
      if (!fill()) {
        if (lastErrno_ != 0) return receiveFailure(lastErrno_);
        return StreamError{StreamError::Kind::ErrorClosed, ""};
      }
      continue;
    }
    if (!socket_) return StreamError{StreamError::Kind::ErrorClosed, ""};
    // Straight into the result: no second copy through buf_. A block not
    // sized once grows with what actually arrived (doubling), never by the
    // count the peer announced.
    size_t want = std::min(remaining, std::max(kChunk, have));
    if (block.size() < have + want) block.resize(have + want);
    ssize_t n = receive(block.data() + have, want);
    if (n <= 0) {
      int error = n == 0 ? 0 : errno;
      if (error != 0) return receiveFailure(error);
      return StreamError{StreamError::Kind::ErrorClosed, ""};
    }
    have += static_cast<size_t>(n);
  }
}

StreamResult<std::string> BufferedStream::readToEnd(size_t limit) {
  auto tooLong = [limit] {
    return StreamError{StreamError::Kind::ErrorMisc,
                       "readToEnd: more than " + std::to_string(limit) + " bytes before the end of the stream"};
  };
  std::string all = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  if (all.size() > limit) return tooLong();
  if (!socket_) return all;
  for (;;) {
    size_t have = all.size();
    // One byte past the limit is enough to know it was passed.
    size_t want = std::min(std::max(kChunk, have), limit - have + 1);
    all.resize(have + want);
    ssize_t n = receive(all.data() + have, want);
    if (n <= 0) {
      int error = n == 0 ? 0 : errno;
      all.resize(have);
      if (error != 0) return receiveFailure(error);
      return all;
    }
    all.resize(have + static_cast<size_t>(n));
    if (all.size() > limit) return tooLong();
  }
}

StreamResult<std::monostate> BufferedStream::writeBlock(std::string_view data) { return writeBlocks(data, {}); }

StreamResult<std::monostate> BufferedStream::writeBlocks(std::string_view first, std::string_view second) {
  if (!socket_) return StreamError{StreamError::Kind::ErrorMisc, callFailureText("send", EBADF)};
  std::vector<iovec> pieces;
  for (std::string_view piece : {first, second}) {
    if (!piece.empty()) pieces.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  const int error = sendPieces(socket_.get(), pieces);
  if (error != 0) return socketFailure("send", error);
  return std::monostate{};
}
void BufferedStream::close() {
  if (!socket_) return;
  int fd = socket_.get();
  // Writes go out unbuffered, so ending the sending side is all the flushing
  // there is; the peer sees the end of the data.
  ::shutdown(fd, SHUT_WR);
  // Unread input at close time would make the kernel answer with a reset,
  // which can destroy the response before the peer reads it: drain first,
  // but never wait for a silent peer longer than the bound.
  auto deadline = std::chrono::steady_clock::now() + kCloseDrainTime;
  char scratch[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (receiveSome(fd, scratch, sizeof scratch) <= 0) break;
  }
  // The descriptor itself is released by the destructor: shutdownBoth() may
  // run in another thread, and a number closed here could already belong to
  // another connection by then.
  ::shutdown(fd, SHUT_RDWR);
  buf_.clear();
  pos_ = 0;
}

void BufferedStream::setReceiveDeadline(std::chrono::steady_clock::time_point deadline, std::string failureText) {
  deadline_ = deadline;
  deadlineText_ = std::move(failureText);
}

ssize_t BufferedStream::receiveWithinDeadline(char* into, size_t size) {
  const int fd = socket_.get();
  if (!deadline_) return receiveSome(fd, into, size);
  for (;;) {
    // Input that is there already costs no more than before; only a read
    // that would wait also waits for the deadline.
    ssize_t n = ::recv(fd, into, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOTSOCK) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    const auto wait = std::min<int64_t>(left.count(), std::numeric_limits<int>::max());
    pollfd p{fd, POLLIN, 0};
    const int ready = wait > 0 ? ::poll(&p, 1, static_cast<int>(wait)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      deadlinePassed_ = true;
      errno = ETIMEDOUT;
      return -1;
    }
    if (error == ENOTSOCK) return receiveSome(fd, into, size);
  }
}

StreamError BufferedStream::receiveFailure(int error) const {
  if (error == ETIMEDOUT && deadlinePassed_) return StreamError{StreamError::Kind::ErrorMisc, deadlineText_};
  return socketFailure("recv", error);
}

void BufferedStream::shutdownBoth() {
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace trevalo
