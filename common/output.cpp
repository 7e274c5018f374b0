#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace repair {

namespace {

// The temporary files a signal must remove: the output, its report, the moment a copy of a
// pipe still has a name. A signal handler can reach nothing else: this is the one piece of
// process-wide state. `claimed` is the owner's, `live` the handler's: set while `path` may name
// a file of ours.
struct TempSlot {
  std::atomic<bool> claimed{false};
  std::atomic<bool> live{false};
  char path[PATH_MAX];
};
constexpr int kTempSlots = 4;
TempSlot tempSlots[kTempSlots];

// The signals whose default action ends the process (Term or Core in signal(7)), less SIGKILL
// and SIGSTOP, which cannot be caught; the real-time signals are added where they are caught.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                                  SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT,
                                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// A SIGPIPE or SIGXFSZ the kernel sent for a write of this process: the write fails with its
// errno and is reported as such (the signal is as good as ignored, as before any output).
bool raisedByOwnWrite(int signalNumber, const siginfo_t* info) {
  return (signalNumber == SIGPIPE || signalNumber == SIGXFSZ) && info != nullptr && info->si_code == SI_USER &&
         info->si_pid == getpid();
}

// Async-signal-safe throughout: unlink, sigaction, sigprocmask, raise, _exit.
extern "C" void removeTempsAndEnd(int signalNumber, siginfo_t* info, void*) {
  if (raisedByOwnWrite(signalNumber, info)) return;
  for (TempSlot& slot : tempSlots)
    if (slot.live.load()) unlink(slot.path);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signalNumber);  // ends the process by the signal, as the shell should see it
  _exit(128 + signalNumber);
}

void forEachEndingSignal(void (*f)(int, void*), void* context) {
  for (const int s : kEndingSignals) f(s, context);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) f(s, context);
}

// Once per process, when the first temporary file is about to exist. One signal at a time:
// each blocks the others while it removes the files.
void catchEndingSignals() {
  static std::atomic<bool> caught{false};
  if (caught.exchange(true)) return;
  struct sigaction action {};
  action.sa_sigaction = removeTempsAndEnd;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  forEachEndingSignal([](int s, void* mask) { sigaddset(static_cast<sigset_t*>(mask), s); }, &action.sa_mask);
  forEachEndingSignal([](int s, void* a) { sigaction(s, static_cast<struct sigaction*>(a), nullptr); }, &action);
}

// A slot holding `templ` (ending in XXXXXX), live before mkostemp fills in the name and makes
// the file, so that a signal at any moment removes what is there (or nothing); -1 when all are
// taken.
int claimSlot(const char* templ) {
  catchEndingSignals();
  for (int i = 0; i < kTempSlots; ++i) {
    bool expected = false;
    if (!tempSlots[i].claimed.compare_exchange_strong(expected, true)) continue;
    std::snprintf(tempSlots[i].path, sizeof tempSlots[i].path, "%s", templ);
    tempSlots[i].live.store(true);
    return i;
  }
  return -1;
}

void releaseSlot(int slot) {
  if (slot < 0) return;
  tempSlots[slot].live.store(false);
  tempSlots[slot].claimed.store(false);
}

// The file the slot's template became, or -1 with errno.
int makeTemp(int slot, int flags) { return mkostemp(tempSlots[slot].path, flags); }

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

Output openOutput(const char* path) {
  Output out;
  char resolved[PATH_MAX];
  struct stat link {};
  // Through a symbolic link to its target, so that the link stays a link.
  const char* target = path;
  bool direct = path[0] == '\0';  // no name: the open fails as it always did
  if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
    if (realpath(path, resolved) != nullptr) {
      target = resolved;
    } else {
      direct = true;  // a link to a file not there yet: opening through it makes the file
    }
  }
  // A standard descriptor's own file (/dev/stdout into a file, /dev/fd/1, /proc/self/fd/1) is
  // written where it is: replacing it would leave the caller's descriptor on the old file.
  for (int fd = 0; fd <= 2 && !direct; ++fd) direct = sameFile(fd, path);
  struct stat st {};
  const bool exists = stat(target, &st) == 0;
  if (!direct && (!exists || S_ISREG(st.st_mode)) && std::strlen(target) + 8 < sizeof out.tempPath) {
    // The length was checked above: both names fit.
    const size_t length = std::strlen(target);
    std::memcpy(out.finalPath, target, length + 1);
    std::memcpy(out.tempPath, target, length);
    std::memcpy(out.tempPath + length, ".XXXXXX", sizeof ".XXXXXX");
    const int slot = claimSlot(out.tempPath);
    const int fd = slot >= 0 ? makeTemp(slot, O_CLOEXEC) : -1;
    if (fd >= 0) {
      std::memcpy(out.tempPath, tempSlots[slot].path, sizeof out.tempPath);
      fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~currentUmask()));
      if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) (void)!fchown(fd, st.st_uid, st.st_gid);
      out.fd = fd;
      out.replaces = true;
      out.slot = slot;
      return out;
    }
    releaseSlot(slot);
    // A directory that takes no new file (no write permission on it, a full or read-only file
    // system): the output is written where it is, as it always was.
  }
  const OpenResult opened = openOutputFile(path);
  out.fd = opened.fd;
  out.error = opened.error;
  return out;
}

IoResult closeOutput(Output* out) {
  if (out->fd < 0) return IoResult{true, 0};
  const IoResult closed = closeFile(out->fd);
  out->fd = -1;
  if (!closed.ok) abandonOutput(out);
  return closed;
}

IoResult publishOutput(Output* out) {
  if (!out->replaces) return IoResult{true, 0};
  IoResult renamed{true, 0};
  if (rename(out->tempPath, out->finalPath) != 0) {
    renamed = IoResult{false, errno};
    unlink(out->tempPath);
  }
  releaseSlot(out->slot);
  out->slot = -1;
  out->replaces = false;
  return renamed;
}

IoResult commitOutput(Output* out) {
  const IoResult closed = closeOutput(out);
  return closed.ok ? publishOutput(out) : closed;
}

void abandonOutput(Output* out) {
  if (out->fd >= 0) closeFile(out->fd);
  out->fd = -1;
  if (!out->replaces) return;
  unlink(out->tempPath);
  releaseSlot(out->slot);
  out->slot = -1;
  out->replaces = false;
}

UnnamedCopy copyToUnnamedFile(int from, const char* dir) {
  UnnamedCopy copy;
  copy.writing = true;
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && errno != ENOENT && errno != EACCES && errno != ENOSPC) {
    // A file system without O_TMPFILE: a name of its own, removed as soon as the file is open.
    char templ[PATH_MAX];
    const int n = std::snprintf(templ, sizeof templ, "%s/.input-copy.XXXXXX", dir);
    const bool fits = n > 0 && static_cast<size_t>(n) < sizeof templ;
    const int slot = fits ? claimSlot(templ) : -1;
    if (!fits) errno = ENAMETOOLONG;
    fd = slot >= 0 ? makeTemp(slot, O_CLOEXEC) : -1;
    const int error = errno;
    if (fd >= 0) unlink(tempSlots[slot].path);
    releaseSlot(slot);
    errno = error;
  }
  if (fd < 0) {
    copy.error = errno;
    return copy;
  }
  copy.made = true;
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (;;) {
    const ReadResult got = readSome(from, buffer.data(), buffer.size());
    if (got.error != 0) {
      copy.error = got.error;
      copy.writing = false;
      break;
    }
    if (got.bytes == 0) break;
    const IoResult put = writeAll(fd, buffer.data(), got.bytes);
    if (!put.ok) {
      copy.error = put.error;
      break;
    }
  }
  if (copy.error == 0 && lseek(fd, 0, SEEK_SET) != 0) copy.error = errno;
  if (copy.error != 0) {
    close(fd);
    return copy;
  }
  copy.fd = fd;
  copy.writing = false;
  return copy;
}

}  // namespace repair
