// The classic repair loop over a regular file, read with pread into a ring of large blocks
// and run as a pipeline of three threads: one reads and finds the frames of a block, one
// checks their check words, one replaces, grows and writes them in order and prints the
// messages. Output bytes and messages are those of repairStream over the same input, whatever
// the thread count and block size: the frames are found by the same search, and only the
// writing thread prints or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frame.hpp"
#include "progress.hpp"
#include "status.hpp"

namespace zaltrin {

// How the work is cut. threads 1 runs the three steps one after the other in the calling
// thread; 2 or more reads in the calling thread, writes in another and prepares the blocks
// (check words, silence, growing) in threads - 2 more, at least one and at most four.
// blockBytes at most kRepairBlockBytes, at least 1.
struct RepairShape {
  int threads;
  size_t blockBytes;
};
// The same size as the stdio buffer the classic loop reads through, so that a read that fails
// loses the same frames in both.
constexpr size_t kRepairBlockBytes = size_t{1} << 20;
// Writes of at most this many bytes: larger writes into fresh page cache measured about twice
// as slow per byte on the virtual machines we run on (bench/run.sh).
constexpr size_t kRepairWriteBytes = size_t{1} << 18;

// The lines one frame can print: at most two.
constexpr size_t kFrameTextBytes = 256;

// The classic loop's work on frame number `frameNumber` (1-based; its time is 32 ms a frame)
// that does not go out as it came: silence for a damaged frame (intact false), growing to the
// peak's size for a shorter one. `frame` (kFrameBufferBytes) holds the frame as read, `fi` its
// record; the output is left there. The lines are added at lines + *linesLength (room for
// kFrameTextBytes), *linesLength grows by their length. Returns the output's length in bytes.
size_t repairFrame(ac3FrameInfo fi, bool intact, uint32_t frameNumber, const ac3FrameInfo& peak, uint8_t* frame,
                   char* lines, size_t* linesLength);

// repairStream over bytes [start, end of file) of descriptor `inFd` (a regular file, read with
// pread, its offset not moved) into descriptor `outFd`, written with writev from where the
// bytes lie. On a ReadError or WriteError errno tells why. Not reentrant: the blocks are static.
RepairStatus repairBlocks(int inFd, int64_t start, int outFd, const ac3FrameInfo& peakFrame, FILE* messages,
                          repair::Progress* progress, RepairShape shape);

// The shape for this machine: threads where the process may use two processors or more.
RepairShape repairShapeForMachine();

}  // namespace zaltrin
