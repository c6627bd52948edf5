// A buffered stream that yields given bytes and then ends, as a peer that
// sends them and closes: a socket pair whose far end a thread fills.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "support/stream.h"

namespace trevalo::fuzz {

class BytesPeer {
 public:
  explicit BytesPeer(std::string bytes) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    near_ = FileDescriptor(fds[0]);
    int far = fds[1];
    writer_ = std::thread([far, bytes = std::move(bytes)] {
      FileDescriptor owned(far);
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = send(far, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader has gone
        done += static_cast<size_t>(n);
      }
      shutdown(far, SHUT_WR);
      // Hold the socket until the reader is done, so its shutdown or drain
      // sees an orderly peer.
      char sink[4096];
      while (recv(far, sink, sizeof sink, 0) > 0) {
      }
    });
  }
  ~BytesPeer() {
    if (writer_.joinable()) writer_.join();
  }
  BytesPeer(const BytesPeer&) = delete;
  BytesPeer& operator=(const BytesPeer&) = delete;

  // The reading end; call once. The stream must be destroyed before the peer.
  FileDescriptor take() { return std::move(near_); }

 private:
  FileDescriptor near_;
  std::thread writer_;
};

}  // namespace trevalo::fuzz
