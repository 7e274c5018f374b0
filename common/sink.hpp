// The one ordered writer of both tools: the output goes out in pieces of exactly kPieceBytes,
// as through a stdio buffer of that size (a full piece when the next bytes come; a piece in
// front of a range of a file goes out as it stands), and the message lines given before some
// bytes are printed before the write that holds them. So a
// write that fails leaves behind the same lines and output bytes whether or not a thread of
// its own writes. Where asked, every pair of bytes is exchanged on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ring.hpp"

namespace repair {

constexpr size_t kPieceBytes = size_t{1} << 18;

struct SinkShape {
  bool threaded = false;   // a writer thread of its own (where one can be had)
  bool swapPairs = false;  // each pair of bytes, counted from the first, exchanged
  // Bytes that lie in this ring's blocks may be written from where they lie (sinkHeldBytes):
  // the sink then passes the ring's last stage itself (sinkRelease), once nothing it still
  // has to write lies in the blocks passed.
  Ring* ring = nullptr;
  int stage = 0;
};

// How the writes went: ok, or the errno of the write that failed. inputEnded: a range of a
// file (sinkFileRange) ended before its last byte, so the output lacks bytes (error 0).
struct SinkResult {
  bool ok = true;
  int error = 0;
  bool inputEnded = false;
};

struct Sink;

// Allocates the pieces (once) and starts the writer thread where asked. Null when memory
// could not be had.
Sink* sinkOpen(int fd, FILE* messages, const SinkShape& shape);

// Lines to print before the bytes given next.
void sinkLines(Sink* sink, const char* text, size_t n);

// Bytes for the output, copied. False once a write failed (sinkClose tells why).
bool sinkBytes(Sink* sink, const uint8_t* bytes, size_t n);

// Bytes for the output that lie in block `block` of the sink's ring, written from there unless
// pairs are exchanged; they must stay there until the block is released with sinkRelease.
bool sinkHeldBytes(Sink* sink, const uint8_t* bytes, size_t n, uint64_t block);

// The bytes [from, from + n) of the file open as `fd`, for the output behind the bytes given
// before: copied inside the kernel (copy_file_range) where both files allow it, else read
// with pread and written. The piece being filled goes out first, shorter than kPieceBytes
// where it is not full. Not for a sink that exchanges pairs.
bool sinkFileRange(Sink* sink, int fd, int64_t from, int64_t n);

// The caller is done with the ring's blocks below `end`: they are passed as soon as nothing
// the sink still has to write lies in them. Bytes of a piece not yet full are copied out of
// them rather than held back.
void sinkRelease(Sink* sink, uint64_t end);

// Prints the lines left and writes the bytes left (unless `abandon`), ends the thread and
// frees the sink. Its result is that of the first write that failed.
SinkResult sinkClose(Sink* sink, bool abandon = false);

}  // namespace repair
