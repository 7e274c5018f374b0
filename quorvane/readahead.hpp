// Reading a regular file ahead of the packet loop: a second thread reads the input in
// blocks into a small ring while the loop works through the block before and writes its
// packets, so that reading and writing, which `cat` does one after the other, overlap.
// The loop sees the same bytes in the same order as through plain reads: the blocks are
// read back to back, and a failed read or the end of the input comes in its place.
// Not reentrant: the ring is static, one run at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quorvane {

constexpr size_t kReadAheadBlocks = 8;             // blocks in the ring
constexpr size_t kReadAheadBlockBytes = 1u << 18;  // bytes one read asks for
// Room in front of each block for the unread bytes of the block before, so that a packet
// and its look-ahead lie in one piece of memory across the seam.
constexpr size_t kCarryBytes = 4096;

// One block as the reading thread left it.
struct ReadBlock {
  uint8_t* bytes;  // kCarryBytes of room lie in front of it
  ssize_t got;     // bytes read; 0 at the end of the input; -1 when the read failed
  int error;       // errno of the failed read
};

// True where reading ahead pays and cannot hang: `fd` is a regular file (a read never
// waits for a writer) and the process may run on two processors or more.
bool readAheadSuits(int fd);

// Starts the reading thread on `fd` from its current offset. False when no thread could
// be started: the caller reads by itself then.
bool startReadAhead(int fd);

// Waits for the next block. The one taken before it stays valid until releaseBlock.
// After a block with `got` 0 or -1 nothing more is read: it must not be called again.
ReadBlock nextBlock();

// Hands the oldest block still taken back to the reading thread.
void releaseBlock();

// Ends the reading thread and waits for it; every block counts as released.
void stopReadAhead();

}  // namespace quorvane
