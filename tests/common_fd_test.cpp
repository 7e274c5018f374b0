// The descriptor helpers both tools share: whole writes over segment lists through short and
// interrupted writes, whole reads, failures handed back with their errno, the same-file test,
// and what the programs do at start (standard descriptors, write signals, processors).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "test_util.hpp"

using namespace repair;
using testutil::Bytes;

namespace {

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// `data` cut into segments of the given lengths, in order (the lengths add up to its size).
std::vector<iovec> segmentsOf(Bytes& data, const std::vector<size_t>& lengths) {
  std::vector<iovec> parts;
  size_t at = 0;
  for (size_t len : lengths) {
    parts.push_back(iovec{data.data() + at, len});
    at += len;
  }
  EXPECT_EQ(at, data.size());
  return parts;
}

// Runs `body` in a forked child and returns its exit status, so that a test may change what
// belongs to the whole process (descriptors 0-2, signal dispositions, limits, affinity).
template <typename Body>
int inChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct SegmentCase {
  const char* name;
  std::vector<size_t> lengths;
};

std::vector<SegmentCase> segmentCases() {
  std::vector<SegmentCase> cases = {
      {"nothing", {}},
      {"one empty segment", {0}},
      {"one run", {5000}},
      {"empty segments first, between and last", {0, 0, 17, 0, 4096, 0, 0, 1, 0}},
  };
  // More segments than one writev takes.
  SegmentCase many{"three times as many segments as one writev takes", {}};
  for (int i = 0; i < 3 * kWritevSegments + 5; ++i) many.lengths.push_back(static_cast<size_t>(1 + i % 3));
  cases.push_back(many);
  return cases;
}

TEST(FdWriteAll, EverySegmentShapeArrivesWholeAndInOrder) {
  testutil::TempDir dir;
  for (const SegmentCase& c : segmentCases()) {
    size_t total = 0;
    for (size_t len : c.lengths) total += len;
    Bytes data = pattern(total);
    std::vector<iovec> parts = segmentsOf(data, c.lengths);
    const int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const IoResult r = writeAllParts(fd, parts.data(), static_cast<int>(parts.size()));
    close(fd);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.error, 0) << c.name;
    EXPECT_TRUE(testutil::readFile(dir.file("out")) == data) << c.name;
  }
}

void interrupted(int) {}

// Signals without SA_RESTART cut a blocked write into a pipe short, or fail it with EINTR
// before a byte went; the loop goes on where it stopped either way.
TEST(FdWriteAll, GoesOnAfterShortAndInterruptedWritesIntoAPipe) {
  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = interrupted;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  Bytes data = pattern(3u << 20);
  std::vector<iovec> parts = segmentsOf(data, {1, 0, (1u << 20) - 1, 1u << 20, 0, 1u << 20});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  IoResult result{false, -1};
  std::thread writer([&] {
    result = writeAllParts(fds[1], parts.data(), static_cast<int>(parts.size()));
    close(fds[1]);
  });
  Bytes got;
  uint8_t buf[3000];
  for (;;) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// A failed write comes back with its errno; the process is not killed by SIGPIPE or SIGXFSZ
// once ignoreWriteSignals ran, and the bytes before a file size limit are in the file.
TEST(FdWriteAll, FailuresComeBackWithTheirErrno) {
  testutil::TempDir dir;
  const std::string path = dir.file("limited");
  const struct {
    const char* name;
    int error;                            // the errno to come back
    int (*run)(const std::string& path);  // the errno writeAll handed back, or 100 + what went wrong
  } cases[] = {
      {"read-only descriptor", EBADF,
       [](const std::string& p) {
         testutil::writeFile(p, {1, 2, 3});
         const int fd = open(p.c_str(), O_RDONLY);
         return writeAll(fd, pattern(10).data(), 10).error;
       }},
      {"pipe whose reader went away", EPIPE,
       [](const std::string&) {
         ignoreWriteSignals();
         int fds[2];
         if (pipe(fds) != 0) return 101;
         close(fds[0]);
         return writeAll(fds[1], pattern(10).data(), 10).error;
       }},
      {"file size limit inside the run", EFBIG,
       [](const std::string& p) {
         ignoreWriteSignals();
         const rlimit limit{1000, RLIM_INFINITY};
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 101;
         const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         Bytes data = pattern(3000);
         std::vector<iovec> parts = segmentsOf(data, {600, 600, 1800});
         const IoResult r = writeAllParts(fd, parts.data(), 3);
         close(fd);
         const Bytes kept = testutil::readFile(p);
         if (kept != Bytes(data.begin(), data.begin() + 1000)) return 102;
         return r.ok ? 103 : r.error;
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(inChild([&] { return c.run(path); }), c.error) << c.name;
}

TEST(FdRead, WholeReadsUpToTheEndAndErrorsWithTheirErrno) {
  testutil::TempDir dir;
  const Bytes data = pattern(10000);
  testutil::writeFile(dir.file("in"), data);
  const int fd = open(dir.file("in").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const struct {
    const char* name;
    size_t want;
    int64_t at;
    size_t bytes;
  } cases[] = {
      {"inside the file", 4000, 100, 4000},
      {"up to its last byte", 1000, 9000, 1000},
      {"across its end", 4000, 8000, 2000},
      {"past its end", 10, 20000, 0},
      {"nothing asked for", 0, 0, 0},
  };
  for (const auto& c : cases) {
    Bytes into(c.want + 1, 0xEE);
    const ReadResult r = preadFull(fd, into.data(), c.want, c.at);
    EXPECT_EQ(r.error, 0) << c.name;
    ASSERT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_TRUE(Bytes(into.begin(), into.begin() + c.bytes) == Bytes(data.begin() + c.at, data.begin() + c.at + c.bytes))
        << c.name;
    EXPECT_EQ(into[c.bytes], 0xEE) << c.name << ": nothing behind what was read";
  }
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "pread leaves the offset alone";
  Bytes into(data.size() + 100);
  ReadResult r = readFull(fd, into.data(), 6000);
  EXPECT_EQ(r.bytes, 6000u);
  r = readFull(fd, into.data() + 6000, 6000);
  EXPECT_EQ(r.bytes, 4000u) << "the rest, then the end";
  EXPECT_EQ(r.error, 0);
  EXPECT_TRUE(Bytes(into.begin(), into.begin() + 10000) == data);
  close(fd);

  const int directory = open(dir.path().c_str(), O_RDONLY);
  uint8_t byte;
  EXPECT_EQ(preadFull(directory, &byte, 1, 0).error, EISDIR);
  EXPECT_EQ(readFull(directory, &byte, 1).error, EISDIR);
  EXPECT_EQ(readSome(directory, &byte, 1).error, EISDIR);
  close(directory);
}

// A pipe hands its bytes over as they are written: readSome returns what one read brings,
// readFull reads on until it has them all.
TEST(FdRead, ReadFullReadsOnThroughShortReadsOfAPipe) {
  const Bytes data = pattern(50000);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(writeAll(fds[1], data.data(), 100).ok);
  Bytes got(data.size() + 10);
  const ReadResult first = readSome(fds[0], got.data(), 1000);
  EXPECT_EQ(first.bytes, 100u) << "what the pipe holds";
  EXPECT_EQ(first.error, 0);
  std::thread writer([&] {
    for (size_t at = 100; at < data.size(); at += 777) {
      EXPECT_TRUE(writeAll(fds[1], data.data() + at, std::min<size_t>(777, data.size() - at)).ok);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close(fds[1]);
  });
  const ReadResult rest = readFull(fds[0], got.data() + 100, got.size() - 100);
  writer.join();
  EXPECT_EQ(rest.error, 0);
  EXPECT_EQ(rest.bytes, data.size() - 100) << "up to the end, not up to `want`";
  got.resize(data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(readSome(fds[0], got.data(), 1).bytes, 0u) << "the end";
  close(fds[0]);
}

TEST(FdOpen, OutputCreatedOrEmptiedInputMissingAndCloseFailuresComeBackWithTheirErrno) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("full"), pattern(100));
  const OpenResult emptied = openOutputFile(dir.file("full").c_str());
  ASSERT_GE(emptied.fd, 0);
  EXPECT_EQ(emptied.error, 0);
  EXPECT_TRUE(closeFile(emptied.fd).ok);
  EXPECT_TRUE(testutil::readFile(dir.file("full")).empty());

  const mode_t mask = umask(022);
  const OpenResult created = openOutputFile(dir.file("new").c_str());
  umask(mask);
  ASSERT_GE(created.fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(created.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(closeFile(created.fd).ok);

  const OpenResult input = openInputFile(dir.file("full").c_str());
  EXPECT_GE(input.fd, 0);
  EXPECT_EQ(fcntl(input.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  const IoResult closed = closeFile(input.fd);
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(closeFile(input.fd).error, EBADF) << "closed already";

  const OpenResult missing = openInputFile(dir.file("missing").c_str());
  EXPECT_EQ(missing.fd, -1);
  EXPECT_EQ(missing.error, ENOENT);
  const OpenResult noDirectory = openOutputFile(dir.file("missing/out").c_str());
  EXPECT_EQ(noDirectory.fd, -1);
  EXPECT_EQ(noDirectory.error, ENOENT);
}

TEST(FdSameFile, DeviceAndInodeDecideLinksIncluded) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("a"), {1});
  testutil::writeFile(dir.file("b"), {1});
  ASSERT_EQ(link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("a").c_str(), dir.file("soft").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  const int fd = open(dir.file("a").c_str(), O_RDONLY);
  const struct {
    const char* path;
    bool same;
  } cases[] = {
      {"a", true}, {"hard", true}, {"soft", true}, {"b", false}, {"missing", false}, {"dangling", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameFile(fd, dir.file(c.path).c_str()), c.same) << c.path;
  EXPECT_FALSE(sameFile(-1, dir.file("a").c_str())) << "no descriptor";
  close(fd);
}

// In a child: which of 0, 1 and 2 to close; afterwards each must be open, the closed ones on
// /dev/null (read for 0, write for 1 and 2) and the others untouched.
TEST(FdStandardDescriptors, ClosedOnesGetDevNullOthersAreLeftAlone) {
  struct stat null {};
  ASSERT_EQ(stat("/dev/null", &null), 0);
  const struct {
    const char* name;
    bool closed[3];
  } cases[] = {
      {"none closed", {false, false, false}}, {"0 closed", {true, false, false}},
      {"1 closed", {false, true, false}},     {"0 and 2 closed", {true, false, true}},
      {"all closed", {true, true, true}},
  };
  for (const auto& c : cases) {
    const int status = inChild([&] {
      // A pipe in place of every descriptor left open, so that /dev/null cannot be mistaken for it.
      int fds[2];
      if (pipe(fds) != 0) return 101;
      for (int fd = 0; fd <= 2; ++fd) {
        if (c.closed[fd]) {
          close(fd);
        } else {
          dup2(fd == 0 ? fds[0] : fds[1], fd);
        }
      }
      if (fds[0] > 2) close(fds[0]);
      if (fds[1] > 2) close(fds[1]);
      if (!fillClosedStandardDescriptors()) return 102;
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return 110 + fd;
        const bool isNull = S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
        if (isNull != c.closed[fd]) return 120 + fd;
        const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
        if (isNull && mode != (fd == 0 ? O_RDONLY : O_WRONLY)) return 130 + fd;
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name;
  }
}

TEST(FdProcessors, AtLeastOneAndNarrowedByTheAffinity) {
  const long all = usableProcessors();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, sysconf(_SC_NPROCESSORS_ONLN));
  const int status = inChild([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof one, &one) != 0) return 101;
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return 102;
    return static_cast<int>(usableProcessors());
  });
  EXPECT_EQ(status, 1);
}

}  // namespace
