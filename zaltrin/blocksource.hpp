// The input of the robust reader over a regular file: blocks read ahead with pread by worker
// threads into a ring, each with the bytes behind it that a frame starting in it may reach,
// and, where asked, the check words of every sync word in it already tested by the worker that
// read it. The reader takes the blocks in order and looks at their bytes where they lie; what
// it writes is what was tested, since both are the same bytes of one read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.hpp"

namespace zaltrin {

constexpr size_t kSourceBlockBytes = size_t{1} << 20;
// Behind a block: the longest frame and the bytes a header test reads past a position.
constexpr size_t kSourceLookahead = 4096 + 16;
static_assert(kSourceLookahead >= static_cast<size_t>(kMaxFrameBytes) + 8, "a frame starting in a block is held whole");

// workers at least 1 and at most kMaxSourceWorkers; blockBytes at least 1 and at most
// kSourceBlockBytes. check: the workers test the check words of the sync words they read.
struct SourceShape {
  int workers;
  size_t blockBytes;
  bool check;
};
constexpr int kMaxSourceWorkers = 8;

// Block b: the input from begin = start + b * blockBytes on.
struct SourceBlock {
  const uint8_t* data = nullptr;
  int64_t begin = 0;
  size_t own = 0;    // the block's own positions: [0, own)
  size_t len = 0;    // bytes read from begin on: its own and those behind it, up to the end
  int error = 0;     // errno of a read that failed in this block, 0 if none
  bool last = false; // the input ends in this block, or a read failed
  // With check: every position p < checkedBelow with a sync word 0x0B 0x77, a table entry
  // in byte 4 and the whole frame within len was tested; valid lists those whose frames pass
  // both check words, in ascending order.
  size_t checkedBelow = 0;
  const uint32_t* valid = nullptr;
  uint32_t validCount = 0;
};

// Starts reading descriptor fd (a regular file) from `start`. False when no thread could be
// had: nothing was started. Not reentrant: the ring is static.
bool startSource(int fd, int64_t start, SourceShape shape);

// Block b once it is read (waiting for it). Blocks are taken in ascending order; past the
// last block, the last block.
const SourceBlock& sourceBlock(uint64_t b);

// Blocks below b are no longer looked at: their slots are read into again.
void releaseSourceBlocks(uint64_t b);

// Ends the workers.
void stopSource();

// True when the frame of `sizes` at position i of block `block` was tested, and *intact then
// tells whether it passes both check words.
bool sourceVerdict(const SourceBlock& block, size_t i, FrameSizes sizes, bool* intact);

// The shape for this machine: a worker per processor beside the calling thread, at most
// kMaxSourceWorkers; checking where two processors or more are left for the workers.
SourceShape sourceShapeForMachine(bool check);

}  // namespace zaltrin
