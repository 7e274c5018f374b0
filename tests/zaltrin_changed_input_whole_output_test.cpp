// End to end: the input as the first pass read it, and the output written whole or not at all.
//
// zaltrin reads its input more than once and opens the output only after the passes that plan
// the repair. Between those passes and the repair pass the test changes the input, at a point
// it knows the program has reached:
//   - OUT a FIFO: the program blocks opening it (its main thread waits for a reader), which
//     the test sees in /proc; it then changes the input and opens the FIFO for reading.
//   - OUT a regular file: the program creates OUT.XXXXXX beside it; the test sees the file
//     appear (inotify), stops the program (SIGSTOP), checks that the repair is still running
//     (the temporary file there, shorter than the whole output, OUT as it was), changes the
//     input, and lets it go on (SIGCONT). Signals are sent at the same point.
// A grown input is repaired as its old bytes and named in the last line; a shorter or
// rewritten one is "changed" (status 1). A regular OUT (or a new name) is replaced only by a
// run that succeeds, through a symbolic link to its target, with its mode, as a new inode; a
// failed or interrupted run leaves it whole and no temporary file behind. /dev/null and a pipe
// as /dev/stdout are written directly.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "zaltrin_program.hpp"

using testutil::Bytes;
using testutil::TempDir;
using zprog::kBanner;
using zprog::kExe;

namespace {

// How long any wait of these tests may take before it fails: far more than a run needs.
constexpr int kPatienceMs = 60000;

// ---- running the program ------------------------------------------------------------------

struct ChildSetup {
  mode_t umask = 022;
  rlim_t fileSizeLimit = RLIM_INFINITY;
  int stdoutFd = -1;  // standard output; the messages pipe then takes standard error
};

// A started zaltrin: its process and the read end of the pipe its messages come through.
struct Started {
  pid_t pid = -1;
  int messages = -1;
};

Started start(const std::vector<std::string>& args, const std::string& cwd, const ChildSetup& setup = {}) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    umask(setup.umask);
    const struct rlimit limit = {setup.fileSizeLimit, setup.fileSizeLimit};
    if (setup.fileSizeLimit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    const struct rlimit noCore = {0, 0};  // a run ended by SIGSEGV or SIGQUIT leaves no core file
    setrlimit(RLIMIT_CORE, &noCore);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    if (setup.stdoutFd >= 0) {
      dup2(setup.stdoutFd, STDOUT_FILENO);
      dup2(pipefd[1], STDERR_FILENO);
    } else {
      dup2(pipefd[1], STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    testutil::execInChild(kExe, args, cwd, "zaltrin");
  }
  close(pipefd[1]);
  return {pid, pipefd[0]};
}

struct Finished {
  std::string messages;
  int wait = 0;  // the raw status of waitpid
  Bytes output;  // what came through `outputFd` of finish, if one was given
  int status() const { return WIFEXITED(wait) ? WEXITSTATUS(wait) : -1; }
};

// Reads the messages (and `outputFd`, when given: a FIFO or a pipe the output goes to) until
// both end, closes them and waits for the process.
Finished finish(const Started& s, int outputFd = -1) {
  Finished f;
  std::vector<pollfd> fds = {{s.messages, POLLIN, 0}};
  if (outputFd >= 0) fds.push_back({outputFd, POLLIN, 0});
  size_t open = fds.size();
  while (open > 0) {
    const int ready = poll(fds.data(), fds.size(), kPatienceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "zaltrin wrote nothing for " << kPatienceMs << " ms";
      kill(s.pid, SIGKILL);
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else if (i == 0) {
        f.messages.append(buf, static_cast<size_t>(n));
      } else {
        f.output.insert(f.output.end(), buf, buf + n);
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  while (waitpid(s.pid, &f.wait, 0) < 0 && errno == EINTR) {
  }
  return f;
}

// True while the process has not ended (it is not reaped: finish still waits for it).
bool running(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::string procText(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process is blocked opening a FIFO for writing, waiting for a reader: its main thread
// sleeps in the kernel's wait for the FIFO's partner, or (where /proc hides that name) in an
// openat for writing.
bool blockedOpeningFifo(pid_t pid) {
  if (procText(pid, "wchan") == "wait_for_partner") return true;
  const std::string stat = procText(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
  long number = -1;
  unsigned long dirfd = 0, path = 0, flags = 0;
  return std::sscanf(procText(pid, "syscall").c_str(), "%ld %lx %lx %lx", &number, &dirfd, &path, &flags) == 4 &&
         number == SYS_openat && (flags & O_ACCMODE) == O_WRONLY;
}

// Waits, a millisecond between looks and at most kPatienceMs in all, until `ready` holds while
// the process still runs.
template <typename Ready>
bool waitUntil(pid_t pid, Ready ready) {
  for (int waited = 0; waited < kPatienceMs; ++waited) {
    if (ready()) return true;
    if (!running(pid)) return false;
    poll(nullptr, 0, 1);
  }
  return false;
}

// ---- files --------------------------------------------------------------------------------

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st;
}

// The names in `dir` that begin with `prefix` ("out.ac3."): the temporary files of OUT.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) throw std::runtime_error("cannot list " + dir);
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

Bytes swappedPairs(Bytes b) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
  return b;
}

std::vector<std::string> withMode(bool robust, std::vector<std::string> names) {
  if (robust) names.insert(names.begin(), "--robust");
  return names;
}

// ---- changing the input -------------------------------------------------------------------

enum class Change { None, Grow, Shrink, Rewrite };

const char* nameOf(Change c) {
  switch (c) {
    case Change::None: return "left alone";
    case Change::Grow: return "grown";
    case Change::Shrink: return "cut short";
    case Change::Rewrite: return "rewritten in place";
  }
  return "";
}

// Bytes put behind the input by Change::Grow: an odd count, the start of another stream.
const Bytes kAppended = [] {
  Bytes b = zprog::fixture("stereo48_192k.ac3");
  b.resize(4999);
  return b;
}();

void applyChange(const std::string& path, Change change) {
  const struct stat before = statOf(path);
  // Not O_APPEND: on Linux a pwrite to a file open for appending appends.
  const int fd = open(path.c_str(), change == Change::Grow ? O_WRONLY | O_APPEND : O_WRONLY);
  ASSERT_GE(fd, 0);
  switch (change) {
    case Change::None:
      break;
    case Change::Grow:
      ASSERT_EQ(write(fd, kAppended.data(), kAppended.size()), static_cast<ssize_t>(kAppended.size()));
      break;
    case Change::Shrink:
      ASSERT_EQ(ftruncate(fd, before.st_size / 2), 0);
      break;
    case Change::Rewrite: {
      // Sixteen bytes in the middle, and a modification time that differs for certain.
      const Bytes junk(16, 0xFF);
      ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), before.st_size / 2), 16);
      const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec - 1000, before.st_mtim.tv_nsec}};
      ASSERT_EQ(futimens(fd, times), 0);
      const struct stat after = statOf(path);
      ASSERT_EQ(after.st_size, before.st_size);
      ASSERT_NE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      break;
    }
  }
  close(fd);
}

std::string grewLine(const std::string& in, size_t appended, size_t oldLength) {
  return in + " grew while it was being repaired: the " + std::to_string(appended) + " bytes behind the first " +
         std::to_string(oldLength) + " were left unread\n";
}

std::string changedLine(const std::string& in) { return in + " changed while it was being repaired\n"; }

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A repair of `input` into a new name, in a directory of its own: the output and the messages.
struct Reference {
  Bytes output;
  std::string messages;
};

Reference referenceRepair(const Bytes& input, bool robust) {
  TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), input);
  const auto r = testutil::run(kExe, withMode(robust, {"in.ac3", "out.ac3"}), dir.path(), "zaltrin");
  EXPECT_EQ(r.status, 0);
  return {testutil::readFile(dir.file("out.ac3")), r.out};
}

// ---- the input changed between the planning passes and the repair pass, OUT a FIFO ------------

// Normal order and byte-swapped, default and --robust (one planning pass, or two where the
// input is swapped or --robust is given): the test changes the input while zaltrin waits to
// open the FIFO, after its planning passes, and reads the FIFO.
TEST(ChangedInput, BetweenThePlanAndTheRepairPassIntoAFifo) {
  const Bytes normal = zprog::fixture("sample_damaged.ac3");
  const struct {
    const char* name;
    Bytes input;
  } inputs[] = {{"normal order", normal}, {"byte-swapped", swappedPairs(normal)}};
  for (const auto& in : inputs)
    for (const bool robust : {false, true}) {
      const Reference ref = referenceRepair(in.input, robust);
      ASSERT_NE(ref.messages, kBanner);  // frames are replaced: the repair is not a copy
      for (const Change change : {Change::None, Change::Grow, Change::Shrink, Change::Rewrite}) {
        SCOPED_TRACE(std::string(in.name) + (robust ? ", --robust, " : ", default, ") + nameOf(change));
        TempDir dir;
        testutil::writeFile(dir.file("in.ac3"), in.input);
        ASSERT_EQ(mkfifo(dir.file("out.ac3").c_str(), 0600), 0);
        const Started s = start(withMode(robust, {"in.ac3", "out.ac3"}), dir.path());
        if (!waitUntil(s.pid, [&] { return blockedOpeningFifo(s.pid); })) {
          kill(s.pid, SIGKILL);
          finish(s);
          FAIL() << "zaltrin did not come to open the FIFO";
        }
        applyChange(dir.file("in.ac3"), change);
        // zaltrin waits for a reader: this open returns at once.
        const int fifo = open(dir.file("out.ac3").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        const Finished f = finish(s, fifo);
        switch (change) {
          case Change::None:
            EXPECT_EQ(f.status(), 0);
            EXPECT_EQ(f.messages, ref.messages);
            EXPECT_TRUE(f.output == ref.output);
            break;
          case Change::Grow:
            EXPECT_EQ(f.status(), 0);
            EXPECT_EQ(f.messages, ref.messages + grewLine("in.ac3", kAppended.size(), in.input.size()));
            EXPECT_TRUE(f.output == ref.output);
            break;
          case Change::Shrink:
          case Change::Rewrite:
            EXPECT_EQ(f.status(), 1);
            EXPECT_EQ(f.messages.rfind(kBanner, 0), 0u) << f.messages;
            EXPECT_TRUE(endsWith(f.messages, changedLine("in.ac3"))) << f.messages;
            EXPECT_EQ(f.messages.find(" grew while "), std::string::npos) << f.messages;
            EXPECT_EQ(f.messages.find(" changed while "), f.messages.rfind(" changed while ")) << f.messages;
            break;
        }
        // A FIFO is written directly.
        EXPECT_TRUE(S_ISFIFO(statOf(dir.file("out.ac3")).st_mode));
        EXPECT_TRUE(namesStartingWith(dir.path(), "out.ac3.").empty());
      }
    }
}

// ---- stopping a run in its repair pass, OUT a regular file ----------------------------------

// An input of about 256 MiB, fixture after fixture, and a repair pass long enough to be caught
// in the middle: its repair is the input itself (intact frames of one bit rate).
const Bytes kLargeUnit = zprog::fixture("stereo48_192k.ac3");
constexpr size_t kLargeCopies = 14564;
constexpr size_t kLargeBytes = kLargeCopies * 18432;

void writeLargeInput(const std::string& path) {
  ASSERT_EQ(kLargeUnit.size(), 18432u);
  Bytes chunk;
  for (int i = 0; i < 116; ++i) chunk.insert(chunk.end(), kLargeUnit.begin(), kLargeUnit.end());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (size_t copies = 0; copies < kLargeCopies; copies += 116) {
    const size_t bytes = std::min<size_t>(116, kLargeCopies - copies) * kLargeUnit.size();
    ASSERT_EQ(write(fd, chunk.data(), bytes), static_cast<ssize_t>(bytes));
  }
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(statOf(path).st_size, static_cast<off_t>(kLargeBytes));
}

bool sameContent(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return !x && !y;
}

// The repair of the large input's fixture, repeated, is that input byte for byte.
void expectRepairOfTheLargeUnitIsItself(bool robust) {
  Bytes three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), kLargeUnit.begin(), kLargeUnit.end());
  EXPECT_TRUE(referenceRepair(three, robust).output == three);
}

bool isTempOf(const std::string& name, const std::string& out) {
  return name.size() == out.size() + 7 && name.compare(0, out.size() + 1, out + ".") == 0;
}

// zaltrin `args` in `dir`, stopped (SIGSTOP) as soon as OUT's temporary file (`out`.XXXXXX)
// appears there. ok only when the repair pass is then still under way: the temporary file
// there and shorter than `wholeOutput`, `out` still `oldOut`.
struct StoppedRun {
  Started run;
  std::string temp;
  bool ok = false;
};

StoppedRun stopInTheRepairPass(const TempDir& dir, const std::vector<std::string>& args, const std::string& out,
                               size_t wholeOutput, const Bytes& oldOut) {
  StoppedRun r;
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, dir.path().c_str(), IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
    return r;
  }
  r.run = start(args, dir.path());
  // The events as they come, a look every 100 ms at whether the run has ended without one.
  for (int waited = 0; r.temp.empty() && waited < kPatienceMs; waited += 100) {
    pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (!running(r.run.pid)) break;
      continue;
    }
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len > 0 && isTempOf(e->name, out)) r.temp = e->name;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  close(watch);
  if (r.temp.empty()) {
    ADD_FAILURE() << "no temporary file " << out << ".XXXXXX appeared";
    return r;
  }
  kill(r.run.pid, SIGSTOP);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(r.run.pid), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  if (info.si_code != CLD_STOPPED) {
    ADD_FAILURE() << "zaltrin ended before it could be stopped";
    return r;
  }
  struct stat st {};
  if (lstat(dir.file(r.temp).c_str(), &st) != 0 || static_cast<size_t>(st.st_size) >= wholeOutput) {
    ADD_FAILURE() << "zaltrin was stopped too late: " << r.temp << " is gone or whole";
    return r;
  }
  if (testutil::readFile(dir.file(out)) != oldOut) {
    ADD_FAILURE() << "zaltrin was stopped too late: " << out << " was replaced";
    return r;
  }
  r.ok = true;
  return r;
}

// Lets a stopped run go on, or ends one that could not be stopped where it had to be.
Finished resume(const StoppedRun& r) {
  kill(r.run.pid, r.ok ? SIGCONT : SIGKILL);
  if (!r.ok) kill(r.run.pid, SIGCONT);
  return finish(r.run);
}

const Bytes kOldOut = {'a', 'n', ' ', 'o', 'l', 'd', ' ', 'O', 'U', 'T', '\n'};

TEST(ChangedInput, DuringTheRepairPassIntoARegularFileKeepsTheOldOutputUnlessItOnlyGrew) {
  for (const bool robust : {false, true}) {
    expectRepairOfTheLargeUnitIsItself(robust);
    for (const Change change : {Change::Grow, Change::Shrink, Change::Rewrite}) {
      SCOPED_TRACE(std::string(robust ? "--robust, " : "default, ") + nameOf(change));
      TempDir dir;
      writeLargeInput(dir.file("in.ac3"));
      testutil::writeFile(dir.file("out.ac3"), kOldOut);
      const ino_t oldInode = statOf(dir.file("out.ac3")).st_ino;
      const StoppedRun stopped =
          stopInTheRepairPass(dir, withMode(robust, {"in.ac3", "out.ac3"}), "out.ac3", kLargeBytes, kOldOut);
      if (stopped.ok) applyChange(dir.file("in.ac3"), change);
      const Finished f = resume(stopped);
      ASSERT_TRUE(stopped.ok);
      if (change == Change::Grow) {
        EXPECT_EQ(f.status(), 0);
        EXPECT_TRUE(endsWith(f.messages, grewLine("in.ac3", kAppended.size(), kLargeBytes))) << f.messages;
        // OUT is the repair of the old bytes: the input as it was.
        ASSERT_EQ(truncate(dir.file("in.ac3").c_str(), static_cast<off_t>(kLargeBytes)), 0);
        EXPECT_TRUE(sameContent(dir.file("out.ac3"), dir.file("in.ac3")));
        EXPECT_NE(statOf(dir.file("out.ac3")).st_ino, oldInode);
      } else {
        EXPECT_EQ(f.status(), 1);
        EXPECT_TRUE(endsWith(f.messages, changedLine("in.ac3"))) << f.messages;
        EXPECT_EQ(testutil::readFile(dir.file("out.ac3")), kOldOut);
        EXPECT_EQ(statOf(dir.file("out.ac3")).st_ino, oldInode);
      }
      EXPECT_TRUE(namesStartingWith(dir.path(), "out.ac3.").empty());
    }
  }
}

// ---- an interrupted run ---------------------------------------------------------------------

TEST(WholeOutput, AnEndingSignalInTheRepairPassKeepsTheOldOutputAndRemovesTheTemporaryFiles) {
  TempDir dir;
  writeLargeInput(dir.file("in.ac3"));
  // Every signal whose default action ends the process (Term or Core), less SIGKILL and
  // SIGSTOP; of the real-time ones the first and the last. SIGPIPE and SIGXFSZ sent by another
  // process end it too (raised by its own write, they are write errors).
  const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,   SIGFPE,  SIGUSR1,
                         SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                         SIGPROF, SIGIO,   SIGPWR,  SIGSYS,    SIGRTMIN, SIGRTMAX};
  for (const int signal : signals) {
    for (const bool robust : {false, true}) {
      if (robust && signal != SIGTERM) continue;
      SCOPED_TRACE(std::string(strsignal(signal)) + (robust ? ", --robust" : ", default"));
      testutil::writeFile(dir.file("out.ac3"), kOldOut);
      std::vector<std::string> args = withMode(robust, {"in.ac3", "out.ac3"});
      args.insert(args.begin(), {"--json", "report.json"});
      const StoppedRun stopped = stopInTheRepairPass(dir, args, "out.ac3", kLargeBytes, kOldOut);
      if (stopped.ok) kill(stopped.run.pid, signal);  // held until the run goes on
      const Finished f = resume(stopped);
      ASSERT_TRUE(stopped.ok);
      // The handler removes the temporary files and ends the process by the signal itself.
      EXPECT_TRUE(WIFSIGNALED(f.wait) && WTERMSIG(f.wait) == signal)
          << (WIFEXITED(f.wait) ? "exit status " + std::to_string(WEXITSTATUS(f.wait)) : "signal")
          << (WIFSIGNALED(f.wait) ? std::to_string(WTERMSIG(f.wait)) : "");
      EXPECT_EQ(testutil::readFile(dir.file("out.ac3")), kOldOut);
      EXPECT_EQ(testutil::namesIn(dir.path()), "in.ac3 out.ac3");
    }
  }
}

// ---- a run that succeeds: OUT replaced by a new file ---------------------------------------

// A repair into OUT in a directory holding in.ac3 (sample_damaged.ac3) and whatever `prepare`
// puts there; checked against the reference repair of the same input.
struct SmallRun {
  TempDir dir;
  Bytes input = zprog::fixture("sample_damaged.ac3");
  Reference ref;
  explicit SmallRun(bool robust) : ref(referenceRepair(input, robust)) {
    testutil::writeFile(dir.file("in.ac3"), input);
  }
  Finished run(bool robust, const std::string& out, const ChildSetup& setup = {}) {
    return finish(start(withMode(robust, {"in.ac3", out}), dir.path(), setup));
  }
  bool noTemporaryFile(const std::string& subdir, const std::string& out) {
    return namesStartingWith(subdir.empty() ? dir.path() : dir.file(subdir), out + ".").empty();
  }
};

TEST(WholeOutput, ANewNameGetsTheRepairWithMode0666LessTheUmask) {
  for (const bool robust : {false, true})
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{027}}) {
      SCOPED_TRACE(std::string(robust ? "--robust" : "default") + ", umask 0" + std::to_string(mask / 8) +
                   std::to_string(mask % 8));
      SmallRun r(robust);
      ChildSetup setup;
      setup.umask = mask;
      const Finished f = r.run(robust, "out.ac3", setup);
      EXPECT_EQ(f.status(), 0);
      EXPECT_EQ(f.messages, r.ref.messages);
      const struct stat st = statOf(r.dir.file("out.ac3"));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
      EXPECT_TRUE(testutil::readFile(r.dir.file("out.ac3")) == r.ref.output);
      EXPECT_TRUE(r.noTemporaryFile("", "out.ac3"));
    }
}

TEST(WholeOutput, AnExistingOutputIsReplacedByANewFileWithItsMode) {
  for (const bool robust : {false, true})
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}, mode_t{0604}}) {
      SCOPED_TRACE(std::string(robust ? "--robust" : "default") + ", mode " + std::to_string(mode));
      SmallRun r(robust);
      testutil::writeFile(r.dir.file("out.ac3"), kOldOut);
      ASSERT_EQ(chmod(r.dir.file("out.ac3").c_str(), mode), 0);
      // A second name of the old OUT: a new file is renamed over OUT, the old one stays whole.
      ASSERT_EQ(link(r.dir.file("out.ac3").c_str(), r.dir.file("old.ac3").c_str()), 0);
      const ino_t oldInode = statOf(r.dir.file("out.ac3")).st_ino;
      ChildSetup setup;
      setup.umask = 077;  // not the mode the new file gets
      const Finished f = r.run(robust, "out.ac3", setup);
      EXPECT_EQ(f.status(), 0);
      EXPECT_EQ(f.messages, r.ref.messages);
      const struct stat st = statOf(r.dir.file("out.ac3"));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_NE(st.st_ino, oldInode);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_TRUE(testutil::readFile(r.dir.file("out.ac3")) == r.ref.output);
      EXPECT_EQ(testutil::readFile(r.dir.file("old.ac3")), kOldOut);
      EXPECT_EQ(statOf(r.dir.file("old.ac3")).st_nlink, 1u);
      EXPECT_TRUE(r.noTemporaryFile("", "out.ac3"));
    }
}

TEST(WholeOutput, ASymbolicLinkStaysALinkAndItsTargetGetsTheRepair) {
  const struct {
    const char* name;
    std::string linkText;  // where out.ac3 points, from the directory
  } cases[] = {{"relative, into another directory", "sub/target.ac3"},
               {"relative, through .. and another link", "sub/../alias.ac3"}};
  for (const bool robust : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(robust ? "--robust, " : "default, ") + c.name);
      SmallRun r(robust);
      ASSERT_EQ(mkdir(r.dir.file("sub").c_str(), 0755), 0);
      testutil::writeFile(r.dir.file("sub/target.ac3"), kOldOut);
      ASSERT_EQ(chmod(r.dir.file("sub/target.ac3").c_str(), 0640), 0);
      ASSERT_EQ(symlink("sub/target.ac3", r.dir.file("alias.ac3").c_str()), 0);
      ASSERT_EQ(symlink(c.linkText.c_str(), r.dir.file("out.ac3").c_str()), 0);
      const Finished f = r.run(robust, "out.ac3");
      EXPECT_EQ(f.status(), 0);
      EXPECT_EQ(f.messages, r.ref.messages);
      ASSERT_TRUE(S_ISLNK(statOf(r.dir.file("out.ac3")).st_mode));
      char text[256] = {};
      ASSERT_GT(readlink(r.dir.file("out.ac3").c_str(), text, sizeof text - 1), 0);
      EXPECT_EQ(std::string(text), c.linkText);
      EXPECT_TRUE(S_ISLNK(statOf(r.dir.file("alias.ac3")).st_mode));
      const struct stat target = statOf(r.dir.file("sub/target.ac3"));
      EXPECT_TRUE(S_ISREG(target.st_mode));
      EXPECT_EQ(target.st_mode & 07777, 0640u);
      EXPECT_TRUE(testutil::readFile(r.dir.file("sub/target.ac3")) == r.ref.output);
      EXPECT_TRUE(r.noTemporaryFile("", "out.ac3"));
      EXPECT_TRUE(r.noTemporaryFile("", "alias.ac3"));
      EXPECT_TRUE(r.noTemporaryFile("sub", "target.ac3"));
    }
}

// ---- a run that fails: OUT as it was -------------------------------------------------------

TEST(WholeOutput, AFileSizeLimitKeepsAnOldOutputWholeAndMakesNoNewOne) {
  for (const bool robust : {false, true})
    for (const bool oldOutExists : {true, false}) {
      SCOPED_TRACE(std::string(robust ? "--robust, " : "default, ") + (oldOutExists ? "an old OUT" : "no OUT"));
      SmallRun r(robust);
      ASSERT_GT(r.ref.output.size(), 8192u);
      if (oldOutExists) testutil::writeFile(r.dir.file("out.ac3"), kOldOut);
      ChildSetup setup;
      setup.fileSizeLimit = 8192;
      const Finished f = r.run(robust, "out.ac3", setup);
      EXPECT_EQ(f.status(), 1);
      EXPECT_TRUE(endsWith(f.messages, "Could not write out.ac3: File too large\n")) << f.messages;
      if (oldOutExists) {
        EXPECT_EQ(testutil::readFile(r.dir.file("out.ac3")), kOldOut);
      } else {
        EXPECT_FALSE(testutil::fileExists(r.dir.file("out.ac3")));
      }
      EXPECT_TRUE(r.noTemporaryFile("", "out.ac3"));
    }
}

// ---- outputs that are written directly -----------------------------------------------------

TEST(WholeOutput, DevNullAndAPipeAsDevStdoutAreWrittenDirectly) {
  for (const bool robust : {false, true}) {
    SCOPED_TRACE(robust ? "--robust" : "default");
    SmallRun r(robust);
    {
      const Finished f = r.run(robust, "/dev/null");
      EXPECT_EQ(f.status(), 0);
      EXPECT_EQ(f.messages, r.ref.messages);
      EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
      EXPECT_TRUE(namesStartingWith("/dev", "null.").empty());
    }
    {
      int pipefd[2];
      ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
      ChildSetup setup;
      setup.stdoutFd = pipefd[1];
      const Started s = start(withMode(robust, {"in.ac3", "/dev/stdout"}), r.dir.path(), setup);
      close(pipefd[1]);
      const Finished f = finish(s, pipefd[0]);
      EXPECT_EQ(f.status(), 0);
      EXPECT_EQ(f.messages, r.ref.messages);  // on standard error
      EXPECT_TRUE(f.output == r.ref.output);
    }
  }
}


// Standard output's own file, named as /dev/stdout, /dev/fd/1 or /proc/self/fd/1, is written
// directly even where it is a regular file, as every output that is not replaced: the file the
// caller's standard output is open on gets the repair, no new file is renamed over its name,
// and what the caller writes to its standard output after the run lands behind the repair.
TEST(WholeOutput, StandardOutputsOwnFileIsWrittenDirectlyWhereItIsARegularFile) {
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(name);
    SmallRun r(false);
    const int log = open(r.dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    const ino_t inode = statOf(r.dir.file("log")).st_ino;
    ChildSetup setup;
    setup.stdoutFd = log;
    const Finished f = finish(start({"in.ac3", name}, r.dir.path(), setup));
    const std::string after = "written after the run\n";
    EXPECT_EQ(write(log, after.data(), after.size()), static_cast<ssize_t>(after.size()));
    close(log);
    EXPECT_EQ(f.status(), 0);
    EXPECT_EQ(f.messages, r.ref.messages);  // on standard error
    Bytes expected = r.ref.output;
    expected.insert(expected.end(), after.begin(), after.end());
    const Bytes got = testutil::readFile(r.dir.file("log"));
    EXPECT_TRUE(got == expected) << "log holds " << got.size() << " bytes, not " << expected.size();
    EXPECT_EQ(statOf(r.dir.file("log")).st_ino, inode);
    EXPECT_TRUE(r.noTemporaryFile("", "log"));
  }
}

// A symbolic link whose target does not exist yet stays a link, and the target is made, as an
// existing target is replaced.
TEST(WholeOutput, ADanglingSymbolicLinkStaysALinkAndItsTargetIsMade) {
  SmallRun r(false);
  ASSERT_EQ(symlink("target.ac3", r.dir.file("out.ac3").c_str()), 0);
  const Finished f = r.run(false, "out.ac3");
  EXPECT_EQ(f.status(), 0);
  EXPECT_EQ(f.messages, r.ref.messages);
  EXPECT_TRUE(S_ISLNK(statOf(r.dir.file("out.ac3")).st_mode));
  ASSERT_TRUE(testutil::fileExists(r.dir.file("target.ac3")));
  EXPECT_TRUE(testutil::readFile(r.dir.file("target.ac3")) == r.ref.output);
  EXPECT_EQ(statOf(r.dir.file("target.ac3")).st_mode & 07777, 0644u);
  EXPECT_TRUE(r.noTemporaryFile("", "out.ac3"));
  EXPECT_TRUE(r.noTemporaryFile("", "target.ac3"));
}

}  // namespace
