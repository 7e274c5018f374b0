// The buffered input and output between the descriptors and the packet loops: one
// input buffer that hands out the unread bytes of the stream (a fixed buffer, or the
// blocks a second thread reads ahead of a regular file), and one fixed output buffer
// that gathers packets into large writes. Both loops (resync.cpp and robust.cpp) and
// the driver's first reads go through them. Not reentrant: the buffers are static.
#pragma once

#include <cstddef>
#include <cstdint>

#include "progress.hpp"
#include "readahead.hpp"

namespace quorvane {

// Sizes of the two fixed buffers between the descriptors and the packet window. No write
// is longer than either: writes of 1 MiB or more into fresh page cache cost about twice as
// much on the virtual machines we measured (bench/run.sh).
constexpr size_t kInputBufferSize = 1u << 18;
constexpr size_t kOutputBufferSize = 1u << 18;

// Runs of input at least this long are written without passing through outputBuffer.
constexpr size_t kDirectWriteBytes = 64 * 1024;
static_assert(kDirectWriteBytes <= kOutputBufferSize, "a short run must fit in the buffer");

// Every write but the last ends on a multiple of this in the output file: a write that
// ends inside a page leaves it to the next write to fill, which costs the file system a
// second pass over that page (about a fifth more time on a fresh output). The bytes behind
// the last page edge wait in outputBuffer.
constexpr size_t kWritePage = 4096;
static_assert(kDirectWriteBytes > kWritePage && kOutputBufferSize - kWritePage >= kDirectWriteBytes,
              "a short run fits behind the bytes held back");

// Where the unread input lies: a fixed buffer of kInputBufferSize bytes, or with a reader
// thread the block being worked through (with the unread bytes of the block before in
// front of it). It moves only in fillInput.
extern uint8_t* inputBuffer;
extern uint8_t outputBuffer[kOutputBufferSize];

// With a reader thread, the most bytes fillInput can be asked to make available.
constexpr size_t kMostFillWithReadAhead = kCarryBytes;

// The unread part of the input is inputBuffer[pos, end).
struct Input {
  int fd;
  size_t pos;
  size_t end;
  bool atEnd;     // a read returned 0: nothing more will come
  int readError;  // errno of a failed read, 0 while none failed; no read is tried after it
  int64_t bytesRead = 0;         // input offset reached by the reads
  repair::Progress* progress = nullptr;  // the progress line on a terminal; null: none
  bool readAhead = false;        // a reader thread reads the rest of the input (beginReadAhead)
  bool holdsBlock = false;       // inputBuffer lies in a block of that thread
};

struct Output {
  int fd;
  size_t used;           // bytes waiting in outputBuffer
  uint64_t written = 0;  // bytes written before them: the output offset of outputBuffer[0]
  int writeError = 0;    // errno of the write that failed, 0 while none failed
};

// An input read from its first byte, through the fixed buffer.
Input startInput(int fd);

// Lets a second thread read the rest of the input ahead of the loop where that pays
// (readAheadSuits: a regular file and a second processor) and the input has not ended;
// the bytes already read stay first. From then on fillInput serves at most
// kMostFillWithReadAhead bytes at a time.
void beginReadAhead(Input& in);

// Stops the reader thread, if any; the unread input is forgotten.
void endReadAhead(Input& in);

// Makes at least `need` (at most kInputBufferSize) unread bytes available at `pos`,
// unless the input ends first; short reads (pipes, FIFOs) are read on. Moves the unread
// bytes to the front of the buffer when it has to read, so `pos` may change. Returns
// false on a read error (in.readError says why), now or from an earlier call; the bytes
// read before the error stay available.
bool fillInput(Input& in, size_t need);

// One read into the empty buffer, the first of the run: it returns bytes, the end of the
// input, or an error. Returns false on an error (in.readError says why).
bool readFirst(Input& in);

// Writes the waiting bytes. Returns false on a write error (out.writeError says why); so do
// drainOutput and writeOutput.
bool flushOutput(Output& out);

// Makes room in a full outputBuffer: writes the waiting bytes up to the last page edge of
// the output, and keeps fewer than kWritePage.
bool drainOutput(Output& out);

// Hands `count` bytes to the output, after those already waiting. A long run is
// written straight from where it lies, sparing a copy, up to the last page edge (the
// rest joins the buffer); a short one joins the buffer, so that a stream with frequent
// resynchronisations costs no write per packet.
bool writeOutput(Output& out, const uint8_t* bytes, size_t count);

}  // namespace quorvane
