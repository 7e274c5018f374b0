// The descriptor layer under both tools: opening, reading, writing and closing files through
// POSIX descriptors, interrupted calls retried and short transfers completed, every failure
// handed back with its errno in the result rather than left in errno. Also what both programs
// do at start: the standard descriptors 0-2 filled, the write signals ignored, and the
// processors counted.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace repair {

// How a call on a descriptor ended: ok, or the errno of the call that failed.
struct IoResult {
  bool ok;
  int error;  // 0 when ok
};

// Bytes a read brought in, and the errno of the read that failed (0 if none). Without an
// error, fewer bytes than asked for mean the input ended; with one, `bytes` were read before it.
struct ReadResult {
  size_t bytes;
  int error;
};

// An opened descriptor, or -1 and the errno of the open.
struct OpenResult {
  int fd;
  int error;  // 0 when fd >= 0
};

// Opens an existing file for reading, with the kernel told it is read from start to end.
OpenResult openInputFile(const char* path);

// Opens a file for writing from its first byte: created when absent (mode 0666, less the
// umask), emptied when present.
OpenResult openOutputFile(const char* path);

// `-` as a file name on the command line: standard input as IN, standard output as OUT.
inline bool isStandardName(const char* path) { return path[0] == '-' && path[1] == '\0'; }

// openInputFile, where `-` opens a descriptor of its own on standard input (a duplicate, so
// that closing it leaves descriptor 0 alone).
OpenResult openInputOrStandard(const char* path);

// The name an output is opened by: /dev/stdout for `-`, so that it is written as /dev/stdout
// always is (directly, never replaced), else `path`.
inline const char* outputOpenPath(const char* path) { return isStandardName(path) ? "/dev/stdout" : path; }

// Closes the descriptor. An error here can be the first sign of a write that did not reach
// the file.
IoResult closeFile(int fd);

// One read of up to `want` bytes, retried while a signal interrupts it: fewer on a pipe or a
// FIFO, 0 at the end of the input.
ReadResult readSome(int fd, uint8_t* into, size_t want);

// Reads from where the descriptor stands until `want` bytes are in, the input ends or a read
// fails; short reads (pipes, FIFOs) are read on.
ReadResult readFull(int fd, uint8_t* into, size_t want);

// The same with pread from offset `at`: the descriptor's offset does not move, so several
// threads may read one file at once.
ReadResult preadFull(int fd, uint8_t* into, size_t want, int64_t at);

// The most segments one writev is handed; longer lists go out in several calls.
constexpr int kWritevSegments = 1024;

// Writes the `count` segments whole, in order, in as few calls as the output takes: short
// writes go on where they stopped, empty segments are passed over. The segments are used up.
// A write that makes no progress fails with EIO.
IoResult writeAllParts(int fd, iovec* parts, int count);

// The same for one run of `count` bytes.
IoResult writeAll(int fd, const uint8_t* bytes, size_t count);

// True when `path` names the file open as `fd` (same device and inode, symbolic links
// followed); false when `path` does not exist or either cannot be examined.
bool sameFile(int fd, const char* path);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that came closed: a file the
// program opens later would take its number, and the messages would land in the output.
// False when /dev/null cannot be opened on one.
bool fillClosedStandardDescriptors();

// A closed pipe (SIGPIPE) or an exceeded file size limit (SIGXFSZ) becomes a failed write
// with its errno, to be reported like any other, instead of a run killed half-written. (Once
// openOutput made a temporary file, its handler keeps that for the process's own writes.)
void ignoreWriteSignals();

// The processors this process may run on: taskset and cgroups narrow them, not the machine's
// count. Thread counts are sized by it.
long usableProcessors();

}  // namespace repair
