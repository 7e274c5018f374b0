// The one reading layer of both tools: the input in blocks, read ahead by reader threads (or
// inline, in the taking thread), each block with the bytes behind it that a frame or a packet
// starting in it may reach, so that whatever starts in a block lies whole in its memory.
// Blocks pass through stages in order (a walker, then a writer); a slot is read into again
// once its block has passed the last stage. All threading of the tools lives here and in the
// sink; the stages themselves never know whether threads run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fd.hpp"

namespace repair {

constexpr int kMaxRingReaders = 8;
constexpr int kMaxRingStages = 4;

// readers 0: every block is read in the thread that takes it at stage 0. slots: blocks held
// at once, at least stages + readers + 1.
struct RingShape {
  int readers = 0;
  int stages = 1;
  int slots = 2;
  size_t blockBytes = size_t{1} << 20;  // a block's own bytes (even where pairs are swapped)
  size_t lookahead = 4096;              // bytes behind them that come with the block (at least 1)
  bool spin = false;                    // a waiting thread looks again for a while before it sleeps
};

// positional: a seekable file read with pread from `start` (the readers may run at once);
// else read in order with read from where the descriptor stands (one reader at most).
// end: the input's last offset + 1 for a positional input, -1 to read up to the end.
// swapPairs: every pair of bytes (counted from `start`, which is even) exchanged as it comes
// in; an odd last byte has no partner and is not handed out.
// read: a source of bytes other than a descriptor (fd then unused), called where pread or
// read would be, with the offset the bytes are wanted from (positional: any offset; else the
// offset where the bytes before it ended). It answers as preadFull does: fewer bytes than
// asked for without an error mean the input ended.
using RingRead = ReadResult (*)(void* context, uint8_t* into, size_t want, int64_t at);
struct RingInput {
  int fd = -1;
  int64_t start = 0;
  int64_t end = -1;
  bool positional = true;
  bool swapPairs = false;
  RingRead read = nullptr;
  void* readContext = nullptr;
};

// Reads up to `want` bytes of `input` from offset `at` on, as a look back reads them again:
// with input.read where it is set, else with pread.
ReadResult ringReadAt(const RingInput& input, uint8_t* into, size_t want, int64_t at);

// Block index: the input from begin on. data holds len bytes: the block's own bytes [0, own)
// and up to lookahead behind them. error: errno of a read that failed in this block (len then
// counts the bytes read before it); last: nothing comes behind this block.
struct RingBlock {
  uint64_t index = 0;
  const uint8_t* data = nullptr;
  int64_t begin = 0;
  size_t own = 0;
  size_t len = 0;
  int error = 0;
  bool last = false;
  void* work = nullptr;  // the work hook's scratch for this block
};

// Run on every block as soon as it is read (by its reader, or inline): the per-block work
// that may run ahead of the stages, such as testing check words. It writes only to
// block->work.
using BlockWork = void (*)(void* context, RingBlock* block);

struct Ring;

// Allocates the ring (every buffer, once) and starts its readers. Null when memory or a
// thread could not be had (nothing then runs).
Ring* ringOpen(const RingShape& shape, const RingInput& input, BlockWork work = nullptr, void* workContext = nullptr,
               size_t workBytes = 0);

// Block b once it has passed stage - 1 (stage 0: once it is read), waiting for it. Blocks are
// taken in ascending order at each stage; past the last block, the last block.
const RingBlock* ringTake(Ring* ring, int stage, uint64_t b);

// Blocks below `end` have passed `stage`; past the last stage their slots are free, and a
// block taken stays valid until then.
void ringPass(Ring* ring, int stage, uint64_t end);

// The shape the ring runs with: readers, slots and sizes as ringOpen settled them.
RingShape ringShape(const Ring* ring);

// Stops the readers, waits for them and frees the ring.
void ringClose(Ring* ring);

// Exchanges the two bytes of every pair in p[0, n) (an odd last byte stays): the byte-order
// transform of the blocks that come in and of the pieces that go out.
void swapBytePairs(uint8_t* p, size_t n);

// The block shape for this machine: a reader per processor beside the taking thread, at most
// kMaxRingReaders; readers 0 on one processor.
int ringReadersForMachine();

}  // namespace repair
