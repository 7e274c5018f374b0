// Writing to a descriptor until every byte is out: short writes go on where they stopped.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace zaltrin {

constexpr int kWritevSegments = 1024;  // the most writev takes at a time

// Writes `count` segments whole, in order; the segments are used up. False on a write error
// (errno says why).
inline bool writeFully(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = writev(fd, iov, std::min(count, kWritevSegments));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

}  // namespace zaltrin
