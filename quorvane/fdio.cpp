#include "fdio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane {

int openInputFile(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    // The input is read once from start to end: let the kernel read ahead generously.
    // Advice only; a descriptor that refuses it (a pipe) is read all the same.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return fd;
}

int openOutputFile(const char* path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t readSome(int fd, uint8_t* buffer, size_t count) {
  ssize_t n;
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool writeAll(int fd, const uint8_t* buffer, size_t count) {
  iovec part{const_cast<uint8_t*>(buffer), count};
  return writeAllParts(fd, &part, 1);
}

bool writeAllParts(int fd, iovec* parts, int count) {
  for (;;) {
    while (count > 0 && parts->iov_len == 0) {
      ++parts;
      --count;
    }
    if (count == 0) return true;
    ssize_t n = writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // Past the bytes written: whole parts, then into the part the write stopped in.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const size_t step = left < parts->iov_len ? left : parts->iov_len;
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + step;
      parts->iov_len -= step;
      left -= step;
      if (parts->iov_len == 0 && left > 0) {
        ++parts;
        --count;
      }
    }
  }
}

bool closeFile(int fd) {
  // Linux releases the descriptor even when close fails with EINTR: never retry it.
  return close(fd) == 0 || errno == EINTR;
}

bool openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken: `fd` itself, as the lower ones are open.
    int opened;
    do {
      opened = open("/dev/null", O_RDWR | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return false;
    if (opened != fd) {
      close(opened);
      return false;
    }
  }
  return true;
}

bool isSameFile(int fd, const char* path) {
  struct stat opened;
  struct stat named;
  if (fstat(fd, &opened) != 0 || stat(path, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace quorvane
