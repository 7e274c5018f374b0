#include "cli.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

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
  if (!isStandardName(path)) return pathsNameOneFile(report, path);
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

namespace {

// The directory part of `path` ("." for a bare name) and its last component.
std::string directoryOf(const char* path) {
  const std::string p(path);
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}
const char* lastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

bool pathsNameOneFile(const char* a, const char* b) {
  struct stat sa {}, sb {};
  const bool aThere = stat(a, &sa) == 0, bThere = stat(b, &sb) == 0;
  if (aThere || bThere) return aThere && bThere && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // Neither is there yet: one name in one directory.
  struct stat da {}, db {};
  return std::strcmp(lastComponent(a), lastComponent(b)) == 0 && *lastComponent(a) != '\0' &&
         stat(directoryOf(a).c_str(), &da) == 0 && stat(directoryOf(b).c_str(), &db) == 0 &&
         da.st_dev == db.st_dev && da.st_ino == db.st_ino;
}

ReportClash reportClash(const char* report, const char* in, const char* out) {
  if (report == nullptr) return ReportClash::None;
  if (reportNamesFile(report, in, STDIN_FILENO) || reportNamesFile(report, out, STDOUT_FILENO))
    return ReportClash::OverInputOrOutput;
  // `-`, /dev/stdout, or a file that standard output is open on.
  if (isStandardName(report) && out != nullptr && sameFile(STDOUT_FILENO, outputOpenPath(out)))
    return ReportClash::BothStandardOutput;
  return ReportClash::None;
}

void printReportClash(FILE* to, ReportClash clash, const char* report, const char* eol) {
  switch (clash) {
    case ReportClash::OverInputOrOutput:
      std::fprintf(to, "The JSON report would be written over the input or the output: %s%s", report, eol);
      break;
    case ReportClash::BothStandardOutput:
      std::fprintf(to, "The output and the JSON report cannot both be standard output%s", eol);
      break;
    case ReportClash::None:
      break;
  }
}

void printFileError(const Streams& to, const char* line, const char* program, const char* file, int error) {
  if (to.messages != nullptr) {
    std::fputs(line, to.errors);
    std::fflush(to.errors);
  }
  printReason(program, file, error);
}

}  // namespace repair
