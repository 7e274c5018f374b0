#include "fd.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace repair {

namespace {

OpenResult openRetried(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return OpenResult{fd, fd < 0 ? errno : 0};
}

}  // namespace

OpenResult openInputFile(const char* path) {
  const OpenResult opened = openRetried(path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
  // Advice only; a descriptor that refuses it (a pipe) is read all the same.
  if (opened.fd >= 0) (void)posix_fadvise(opened.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return opened;
}

OpenResult openInputOrStandard(const char* path) {
  if (!isStandardName(path)) return openInputFile(path);
  const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  return fd >= 0 ? OpenResult{fd, 0} : OpenResult{-1, errno};
}

OpenResult openOutputFile(const char* path) {
  return openRetried(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
}

IoResult closeFile(int fd) {
  // Linux releases the descriptor even when close fails with EINTR: never retry it.
  if (close(fd) == 0 || errno == EINTR) return IoResult{true, 0};
  return IoResult{false, errno};
}

ReadResult readSome(int fd, uint8_t* into, size_t want) {
  for (;;) {
    const ssize_t n = read(fd, into, want);
    if (n >= 0) return ReadResult{static_cast<size_t>(n), 0};
    if (errno != EINTR) return ReadResult{0, errno};
  }
}

ReadResult readFull(int fd, uint8_t* into, size_t want) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = read(fd, into + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult{got, errno};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return ReadResult{got, 0};
}

ReadResult preadFull(int fd, uint8_t* into, size_t want, int64_t at) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = pread(fd, into + got, want - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult{got, errno};
    if (n == 0) break;  // the file ends here (or is shorter now than it was)
    got += static_cast<size_t>(n);
  }
  return ReadResult{got, 0};
}

IoResult writeAllParts(int fd, iovec* parts, int count) {
  for (;;) {
    while (count > 0 && parts->iov_len == 0) {
      ++parts;
      --count;
    }
    if (count == 0) return IoResult{true, 0};
    const ssize_t n = writev(fd, parts, std::min(count, kWritevSegments));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult{false, errno};
    }
    if (n == 0) return IoResult{false, EIO};
    // Past the bytes written: whole segments, then into the one the write stopped in.
    size_t done = static_cast<size_t>(n);
    while (done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
      if (count == 0) return IoResult{true, 0};
    }
    parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + done;
    parts->iov_len -= done;
  }
}

IoResult writeAll(int fd, const uint8_t* bytes, size_t count) {
  iovec part{const_cast<uint8_t*>(bytes), count};
  return writeAllParts(fd, &part, 1);
}

bool sameFile(int fd, const char* path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && stat(path, &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

bool fillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken: `fd` itself, as the lower ones are open by now.
    const OpenResult opened = openRetried("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY, 0);
    if (opened.fd < 0) return false;
    if (opened.fd != fd) {
      const bool moved = dup2(opened.fd, fd) == fd;
      close(opened.fd);
      if (!moved) return false;
    }
  }
  return true;
}

void ignoreWriteSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

long usableProcessors() {
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
#endif
  return processors;
}

}  // namespace repair
