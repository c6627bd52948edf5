// Buffered TCP stream over one connected socket: lines with their line
// ends, blocks of a given length, writes, and the graceful close. Owns the
// socket and closes it when destroyed.
//
// Thread-safety: one thread at a time, except that shutdownBoth() may be
// called from any thread to wake a blocked reader.
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trevalo {

// The failure kinds of a stream and of the message layer above it.
struct StreamError {
  enum class Kind { ErrorReset, ErrorClosed, ErrorParse, ErrorMisc };
  Kind kind = Kind::ErrorClosed;
  std::string text;  // for ErrorParse and ErrorMisc
  // "ErrorReset", "ErrorClosed", "ErrorParse " + quoted text, "ErrorMisc " + quoted text
  std::string printed() const;
  bool operator==(const StreamError&) const = default;
};

// Either a StreamError or a value.
template <class T>
using StreamResult = std::variant<StreamError, T>;

// "Left " + printed error, the error in parentheses when it carries a text.
std::string printStreamFailure(const StreamError& error);


// A file descriptor owner: closes it when destroyed.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Sends the pieces in order, in as few system calls as the socket takes
// them (a descriptor that is no socket is written to), without joining them
// in one buffer first. Changes pieces as it goes. Returns 0, or the errno of
// the send that failed (EAGAIN when a send timeout passed).
int sendPieces(int fd, std::vector<iovec>& pieces);

// The value of a socket's SO_RCVTIMEO or SO_SNDTIMEO option for limit.
timeval timevalOf(std::chrono::milliseconds limit);

// The longest message body the readers take in. Game pages and data files
// are far smaller; a broken peer that never stops sending must fail, not
// fill the memory.
inline constexpr size_t kMaxBodyBytes = size_t{256} << 20;

class BufferedStream {
 public:
  explicit BufferedStream(FileDescriptor socket);
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // The next line with its line end ("\r\n" or "\n"); "" once the stream has
  // ended; a last line without line end is returned as it is.
  // A socket failure gives ErrorMisc (ErrorReset for a reset by the peer);
  // a line longer than 1 MiB gives ErrorMisc.
  StreamResult<std::string> readLine();
  // The next count bytes; ErrorClosed when the stream ends before them.
  // A block of a game page's size is read into one buffer sized once; a
  // bigger count is never trusted for a reservation up front.
  StreamResult<std::string> readBlock(size_t count);
  // Everything up to the end of the stream; ErrorMisc once more than limit
  // bytes arrived first (the rest stays unread).
  StreamResult<std::string> readToEnd(size_t limit = kMaxBodyBytes);
  // Writes all of data. A socket failure gives ErrorMisc/ErrorReset.
  StreamResult<std::monostate> writeBlock(std::string_view data);
  // Writes all of first, then all of second, gathered into as few sends as
  // the socket takes: a message's head and body go out together, without
  // joining them in one buffer first. Failures as writeBlock.
  StreamResult<std::monostate> writeBlocks(std::string_view first, std::string_view second);
  // Sends what is buffered, shuts down sending, reads and drops the rest of
  // the input until the peer ends its side (at most 3 seconds), then shuts
  // the connection down in both directions. The descriptor number stays
  // reserved until destruction, so a concurrent shutdownBoth() never reaches
  // another connection. Later reads see the end of the stream.
  void close();
  // Shuts the socket down in both directions (wakes a blocked reader).
  void shutdownBoth();
  // From now on every read is acknowledged to the peer at once
  // (TCP_QUICKACK after each read), instead of after the kernel's delayed
  // acknowledgement (about 40 ms). A peer that uses Nagle's algorithm holds
  // the rest of a reply until its first piece is acknowledged; on a
  // connection where we write requests while replies arrive, the kernel
  // would otherwise delay that acknowledgement. Costs one system call per
  // read.
  void acknowledgeEveryRead();

  // From now on every read that is still waiting for input at deadline
  // fails with ErrorMisc and failureText, however many bytes came before:
  // a peer that trickles its message cannot keep the reader longer.
  void setReceiveDeadline(std::chrono::steady_clock::time_point deadline, std::string failureText);

  int fd() const { return socket_.get(); }

 private:
  bool fill();  // reads more input into buf_; false at end of stream
  // One recv of at most size bytes before the deadline (retried on
  // interruption), acknowledged at once when quickAck_ is set: the count, 0
  // at the end of the stream, -1 with errno set (ETIMEDOUT once the deadline
  // passed).
  ssize_t receive(char* into, size_t size);
  // The recv of receive, without the acknowledgement.
  ssize_t receiveWithinDeadline(char* into, size_t size);
  StreamError receiveFailure(int error) const;
  FileDescriptor socket_;
  std::string buf_;
  size_t pos_ = 0;
  int lastErrno_ = 0;
  bool quickAck_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string deadlineText_;
  bool deadlinePassed_ = false;
};

}  // namespace trevalo
