#include "cli.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fd.hpp"

namespace repair {

std::string refusedOptionName(char** argv) {
  if (optopt == 0) return argv[optind - 1];  // an unknown long option: optind is behind it
  if (optopt == kJsonOption) return "--json";
  return std::string("-") + static_cast<char>(optopt);
}

Streams streamsFor(bool standardOutputTaken, bool quiet) {
  Streams to;
  if (standardOutputTaken) to.messages = to.errors = stderr;
  if (quiet) {
    to.messages = nullptr;
    to.errors = stderr;
  }
  return to;
}

bool reportNamesFile(const char* report, const char* path, int standardFd) {
  if (path == nullptr || isStandardName(report)) return false;
  const int fd = isStandardName(path) ? fcntl(standardFd, F_DUPFD_CLOEXEC, 3) : open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  const bool same = sameFile(fd, report);
  close(fd);
  return same;
}

void printReason(const char* program, const char* file, int error) {
  std::fprintf(stderr, "%s: %s: %s\n", program, file, std::strerror(error));
  std::fflush(stderr);
}

void printFileError(const Streams& to, const char* line, const char* program, const char* file, int error) {
  if (to.messages != nullptr) {
    std::fputs(line, to.errors);
    std::fflush(to.errors);
  }
  printReason(program, file, error);
}

}  // namespace repair
