// The output file written whole or not at all: a regular file (or a new name) is written under
// a temporary name beside it and renamed over it once the run has succeeded, so that an old
// output stays whole until then and a failed or interrupted run leaves no half file. Any other
// output (/dev/null, a terminal, a pipe, a FIFO, a device) is written directly, as it must be.
#pragma once

#include <climits>

#include "fd.hpp"

namespace repair {

struct Output {
  int fd = -1;
  int error = 0;           // errno of the open that failed (fd -1)
  bool replaces = false;   // written under tempPath, renamed to finalPath by commitOutput
  char finalPath[PATH_MAX] = {};
  char tempPath[PATH_MAX] = {};
};

// Opens the output for `path`. A symbolic link is followed, so that the link stays and its
// target is replaced. The temporary file is `TARGET.XXXXXX` in the target's directory, with
// the mode of the file it replaces, or 0666 less the umask for a new one; where that directory
// takes no new file, the target is written directly. While a temporary file exists, SIGINT,
// SIGTERM and SIGHUP remove it and end the process with status 128 + the signal number.
Output openOutput(const char* path);

// Closes the output and, for a temporary file, renames it over the target. On failure the
// temporary file is removed; the result holds the errno.
IoResult commitOutput(Output* out);

// Closes the output and removes a temporary file: the target stays as it was.
void abandonOutput(Output* out);

}  // namespace repair
