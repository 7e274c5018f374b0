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

namespace repair {

namespace {

// The temporary file a signal must remove. A signal handler can reach nothing else: this is
// the one piece of process-wide state, set while a temporary file exists.
char pendingTemp[PATH_MAX];
std::atomic<bool> tempPending{false};

extern "C" void removeTempAndExit(int signalNumber) {
  if (tempPending.load()) unlink(pendingTemp);
  _exit(128 + signalNumber);
}

void catchEndingSignals(bool on) {
  struct sigaction action {};
  action.sa_handler = on ? removeTempAndExit : SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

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
    std::snprintf(out.finalPath, sizeof out.finalPath, "%s", target);
    std::snprintf(out.tempPath, sizeof out.tempPath, "%s.XXXXXX", target);
    std::memcpy(pendingTemp, out.tempPath, sizeof pendingTemp);
    // Pending before the file exists: mkostemp writes the name into pendingTemp before it
    // creates the file, so a signal at any moment removes what is there (or nothing).
    tempPending.store(true);
    catchEndingSignals(true);
    const int fd = mkostemp(pendingTemp, O_CLOEXEC);
    if (fd >= 0) {
      std::memcpy(out.tempPath, pendingTemp, sizeof out.tempPath);
      fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~currentUmask()));
      if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) (void)!fchown(fd, st.st_uid, st.st_gid);
      out.fd = fd;
      out.replaces = true;
      return out;
    }
    catchEndingSignals(false);
    tempPending.store(false);
    // A directory that takes no new file (no write permission on it, a full or read-only file
    // system): the output is written where it is, as it always was.
  }
  const OpenResult opened = openOutputFile(path);
  out.fd = opened.fd;
  out.error = opened.error;
  return out;
}

IoResult commitOutput(Output* out) {
  IoResult closed = closeFile(out->fd);
  out->fd = -1;
  if (!out->replaces) return closed;
  if (closed.ok && rename(out->tempPath, out->finalPath) != 0) closed = IoResult{false, errno};
  if (!closed.ok) unlink(out->tempPath);
  tempPending.store(false);
  catchEndingSignals(false);
  out->replaces = false;
  return closed;
}

void abandonOutput(Output* out) {
  if (out->fd >= 0) closeFile(out->fd);
  out->fd = -1;
  if (!out->replaces) return;
  unlink(out->tempPath);
  tempPending.store(false);
  catchEndingSignals(false);
  out->replaces = false;
}

}  // namespace repair
