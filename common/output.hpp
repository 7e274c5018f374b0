// The output file written whole or not at all: a regular file (or a new name) is written under
// a temporary name beside it and renamed over it once the run has succeeded, so that an old
// output stays whole until then and a failed or interrupted run leaves no half file. Any other
// output (/dev/null, a terminal, a pipe, a FIFO, a device) is written directly, as it must be.
// Also the unnamed copy of an input that cannot be read twice (a pipe, a FIFO, a terminal).
#pragma once

#include <climits>

#include "fd.hpp"

namespace repair {

struct Output {
  int fd = -1;
  int error = 0;           // errno of the open that failed (fd -1)
  bool replaces = false;   // written under tempPath, renamed to finalPath by commitOutput
  int slot = -1;           // the signal handler's entry for tempPath
  char finalPath[PATH_MAX] = {};
  char tempPath[PATH_MAX] = {};
};

// Opens the output for `path`. A symbolic link is followed, so that the link stays and its
// target is replaced. The temporary file is `TARGET.XXXXXX` in the target's directory, with
// the mode of the file it replaces, or 0666 less the umask for a new one; where that directory
// takes no new file, the target is written directly. Several outputs may be open at once (the
// output and its report). From the first temporary file on, every signal whose default action
// ends the process (signal(7): Term and Core) removes the temporary files there are and then
// ends the process by that signal, its default action restored. A SIGPIPE or SIGXFSZ that the
// kernel raises for the process's own write stays ignored: the write fails with EPIPE or EFBIG
// and is reported as a write error; sent by another process, they end it as the others do.
Output openOutput(const char* path);

// Closes the output; a temporary file stays until publishOutput or abandonOutput. The errno of
// a close that failed (a full disk can show only here), the temporary file then removed.
IoResult closeOutput(Output* out);

// Renames a closed temporary file over the target; on failure it is removed. Nothing to do for
// an output written directly.
IoResult publishOutput(Output* out);

// closeOutput, then publishOutput.
IoResult commitOutput(Output* out);

// Closes the output and removes a temporary file: the target stays as it was.
void abandonOutput(Output* out);

// A copy of what `from` reads up to its end, in a file of the directory `dir` that has no name
// (O_TMPFILE, or a temporary name removed at once): it is gone when closed, whatever ends the
// process. The descriptor stands at offset 0. On failure fd is -1 and `error` holds the errno;
// `writing` tells whether it was the file that failed (a full disk), not the read of `from`;
// `made` false: the file could not be made in `dir` at all, and nothing was read.
struct UnnamedCopy {
  int fd = -1;
  int error = 0;
  bool writing = false;
  bool made = false;
};
UnnamedCopy copyToUnnamedFile(int from, const char* dir);

}  // namespace repair
