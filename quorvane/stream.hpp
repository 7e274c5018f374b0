// The stream in and out of the packet loops, over the layer both tools share: the input in
// blocks of the block ring (common/ring.hpp), each block with the bytes behind it that a
// packet window and its look-ahead starting in it reach, so that a window lies whole in one
// block's memory; the output through the sink (common/sink.hpp), which writes the 188-byte
// packets in order in pieces of 256 KiB. The packet loop (resync.cpp, both policies) and the
// driver's look at the first bytes go through them. Every run has its own ring and sink.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json.hpp"
#include "progress.hpp"
#include "ring.hpp"
#include "sink.hpp"

namespace quorvane {

// A block's own bytes. No write is longer either (the sink's pieces are as long): writes of
// 1 MiB or more into fresh page cache cost about twice as much on the virtual machines we
// measured (bench/run.sh).
constexpr size_t kBlockBytes = size_t{1} << 18;
static_assert(kBlockBytes == repair::kPieceBytes, "reads and writes of one size");
// The bytes behind a block that come with it: the most fillInput can be asked to make
// available, at least a packet and the two packets that confirm a start inside it.
constexpr size_t kBlockLookahead = 4096;
// Blocks held at once when a thread reads ahead: it may run up to this far ahead of the loop.
constexpr int kRingSlots = 8;

// Where the reads are made. Ahead: a thread of its own reads a regular file with pread ahead
// of the loop, so that reads overlap the writes; a read there never waits for a writer.
// Inline: the loop's own thread reads in order, as a pipe, a FIFO or a terminal must be read
// (a read there may wait for ever), and as one processor reads best.
enum class Reading { Inline, Ahead };

// Ahead for a regular file where the process may run on two processors or more, else Inline.
Reading readingFor(int fd);

// The unread part of the input is data[pos, end), in the block the window stands in; the
// next block's first bytes are data[own, end), so the window moves on to it only once
// pos has passed own.
struct Input {
  repair::Ring* ring = nullptr;
  uint64_t index = 0;             // the block the window stands in
  const uint8_t* data = nullptr;  // its bytes
  size_t pos = 0;
  size_t end = 0;
  size_t own = 0;
  size_t reach = 0;   // bytes a block holds unless the input ends in it
  bool ends = false;  // nothing comes behind data[end): the input ends there, or a read failed there
  int readError = 0;  // errno of that failed read, 0 if none
  int64_t begin = 0;  // input offset of data[0]
  repair::Progress* progress = nullptr;  // the progress line on a terminal; null: none
  repair::JsonWriter* report = nullptr;  // --json: the loops' events as they happen; null: none
  // While a run's output is open, blocks the window has left go back to the ring through its
  // sink, which may still have to write bytes that lie in them.
  repair::Sink* sink = nullptr;
};

// Opens the ring over `fd`, read from where the descriptor stands, and takes its first block:
// the input's first bytes (at least kBlockBytes of them unless the input ends or a read fails
// first) are then data[0, end). False when the ring could not be had (readError ENOMEM).
bool openInput(Input& in, int fd, Reading reading);

// Stops the reading and frees the ring; the unread input is forgotten.
void closeInput(Input& in);

// Makes at least `need` (at most kBlockLookahead) unread bytes available at data[pos],
// unless the input ends first; the window may move on to the next block, so data and pos
// may change. Returns false on a read error (readError says why) that comes before them;
// the bytes read before it stay available.
bool fillInput(Input& in, size_t need);

// An event of the report at the window's position: `kind` before packet number `packet`
// (1-based, counted in the output).
inline void reportAt(const Input& in, const char* kind, uint64_t packet) {
  repair::jsonEvent(in.report, kind, "packet", packet, in.begin + static_cast<int64_t>(in.pos), -1);
}

// The 188-byte packets out, in order, written in the loop's thread: the reader thread is
// what overlaps the reads with the writes, a piece just filled is written from this
// processor's cache, and the bytes of a long run that complete a piece are written from the
// block where they lie (a writer thread of its own measured slower on these machines).
struct Output {
  repair::Sink* sink = nullptr;
  Input* input = nullptr;
};

// Opens the sink on `fd`, writing from the blocks of `in`'s ring. False when its memory could
// not be had.
bool openOutput(Output& out, int fd, Input& in);

// A run of input bytes of the block the window stands in that goes out as it is (aligned
// 188-byte packets), written from where it lies. False once a write failed (closeOutput says
// why).
inline bool writeRun(Output& out, const uint8_t* bytes, size_t count) {
  return repair::sinkHeldBytes(out.sink, bytes, count, out.input->index);
}

// One packet's first `copied` bytes (at most 188) as a 188-byte packet, zero-filled behind a
// packet shorter than that. False once a write failed.
bool putPacket(Output& out, const uint8_t* packet, size_t copied);

// Writes the bytes left (none after a failed write) and frees the sink; the result is that
// of the first write that failed.
repair::SinkResult closeOutput(Output& out);

}  // namespace quorvane
