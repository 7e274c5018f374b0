// The thin descriptor layer under quorvane: opening, reading, writing and closing
// files through POSIX descriptors, with interrupted calls retried and short writes
// completed, so that the packet loop sees only "bytes", "end of input" or "error".
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace quorvane {

// Opens an existing file for reading. Returns the descriptor, or -1 (errno set).
int openInputFile(const char* path);

// Opens a file for writing from its first byte: created when absent (mode 0666, less
// the umask), emptied when present. Returns the descriptor, or -1 (errno set).
int openOutputFile(const char* path);

// One read of up to `count` bytes, retried while it is interrupted by a signal.
// Returns the number of bytes read (fewer than `count` on a pipe or FIFO, 0 at the
// end of the input), or -1 on an error with errno set.
ssize_t readSome(int fd, uint8_t* buffer, size_t count);

// Writes all `count` bytes, continuing after short writes and interrupted calls.
// Returns false on an error (errno set); a write that makes no progress is an error.
bool writeAll(int fd, const uint8_t* buffer, size_t count);

// The same for the bytes of `count` parts in turn, in as few calls as the output takes.
// The parts are used up as they are written.
bool writeAllParts(int fd, iovec* parts, int count);

// Closes the descriptor. Returns false when the close reports an error (errno set),
// which for an output can be the first sign of a write that did not reach the file.
bool closeFile(int fd);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later takes its number (and no message lands in it).
// Returns false when /dev/null cannot be opened.
bool openStandardDescriptors();

// True when `path` names the same file (device and inode) as the open descriptor `fd`,
// following symbolic links; false when `path` does not exist or cannot be examined.
bool isSameFile(int fd, const char* path);

}  // namespace quorvane
