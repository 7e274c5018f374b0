// An input whose reads fail behind its first bytes, as a disk with a bad sector fails them:
// one end of a connected local socket, whose peer sends `bytes` and closes with a byte it
// never read, so that a read past the bytes sent fails with ECONNRESET. The packet loops read
// it in their own thread (Reading::Inline), as they read every descriptor that is not a
// regular file.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "test_util.hpp"

namespace quorvane_test {

class FailingInput {
 public:
  explicit FailingInput(const testutil::Bytes& bytes) : bytes_(bytes) {
    std::signal(SIGPIPE, SIG_IGN);  // a peer left behind gets EPIPE instead
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    fd_ = fds[0];
    const int peer = fds[1];
    // A byte for the peer that it never reads: its close resets the connection.
    (void)!write(fd_, "x", 1);
    writer_ = std::thread([this, peer] {
      for (size_t at = 0; at < bytes_.size();) {
        const ssize_t n = write(peer, bytes_.data() + at, bytes_.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(peer);
    });
  }
  ~FailingInput() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // a loop that stopped early must not leave the peer blocked
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) close(fd_);
  }
  FailingInput(const FailingInput&) = delete;
  FailingInput& operator=(const FailingInput&) = delete;
  int fd() const { return fd_; }

 private:
  testutil::Bytes bytes_;
  int fd_ = -1;
  std::thread writer_;
};

}  // namespace quorvane_test
