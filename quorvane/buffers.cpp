#include "buffers.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "fd.hpp"

namespace quorvane {

namespace {

uint8_t firstBuffer[kInputBufferSize];

// fillInput with a reader thread: the unread bytes move in front of the next block, and
// the block before goes back to the thread.
bool fillFromReadAhead(Input& in, size_t need) {
  while (in.end - in.pos < need) {
    const ReadBlock block = nextBlock();
    if (block.got < 0) {
      in.readError = block.error;
      return false;
    }
    if (block.got == 0) {
      in.atEnd = true;
      return true;
    }
    const size_t have = in.end - in.pos;  // below need, so within the room in front
    std::memcpy(block.bytes - have, inputBuffer + in.pos, have);
    if (in.holdsBlock) releaseBlock();
    in.holdsBlock = true;
    inputBuffer = block.bytes - have;
    in.pos = 0;
    in.end = have + static_cast<size_t>(block.got);
    in.bytesRead += block.got;
    progressAt(in.progress, in.bytesRead);
  }
  return true;
}

}  // namespace

uint8_t* inputBuffer = firstBuffer;
uint8_t outputBuffer[kOutputBufferSize];

Input startInput(int fd) {
  inputBuffer = firstBuffer;
  return Input{fd, 0, 0, false, 0};
}

void beginReadAhead(Input& in) {
  if (in.readAhead || in.atEnd || in.readError != 0 || !readAheadSuits(in.fd)) return;
  in.readAhead = startReadAhead(in.fd);
}

void endReadAhead(Input& in) {
  if (!in.readAhead) return;
  stopReadAhead();
  in.readAhead = false;
  in.holdsBlock = false;
  inputBuffer = firstBuffer;
  in.pos = 0;
  in.end = 0;
}

bool fillInput(Input& in, size_t need) {
  if (in.end - in.pos >= need || in.atEnd) return true;
  if (in.readError != 0) return false;
  if (in.readAhead) return fillFromReadAhead(in, need);
  // Fewer than `need` bytes are left: move them to the front, so the rest of the
  // buffer is free for one large read.
  size_t have = in.end - in.pos;
  std::memmove(firstBuffer, firstBuffer + in.pos, have);
  in.pos = 0;
  in.end = have;
  while (in.end < need) {
    const repair::ReadResult read = repair::readSome(in.fd, firstBuffer + in.end, kInputBufferSize - in.end);
    if (read.error != 0) {
      in.readError = read.error;
      return false;
    }
    if (read.bytes == 0) {
      in.atEnd = true;
      break;
    }
    in.end += read.bytes;
    in.bytesRead += static_cast<int64_t>(read.bytes);
    progressAt(in.progress, in.bytesRead);
  }
  return true;
}

bool readFirst(Input& in) {
  in.pos = 0;
  in.end = 0;
  const repair::ReadResult read = repair::readSome(in.fd, firstBuffer, kInputBufferSize);
  if (read.error != 0) {
    in.readError = read.error;
    return false;
  }
  if (read.bytes == 0) in.atEnd = true;
  in.end = read.bytes;
  in.bytesRead = static_cast<int64_t>(read.bytes);
  return true;
}

namespace {

// How many of `count` bytes to write at output offset `at` so that the write ends on a page
// edge; 0 when none lies within them.
inline size_t toPageEdge(uint64_t at, size_t count) {
  const uint64_t edge = (at + count) / kWritePage * kWritePage;
  return edge > at ? static_cast<size_t>(edge - at) : 0;
}

// Keeps the error of a failed write in the output's record for the caller.
bool keepError(Output& out, repair::IoResult wrote) {
  if (!wrote.ok) out.writeError = wrote.error;
  return wrote.ok;
}

}  // namespace

bool flushOutput(Output& out) {
  const repair::IoResult wrote = repair::writeAll(out.fd, outputBuffer, out.used);
  out.written += out.used;
  out.used = 0;
  return keepError(out, wrote);
}

bool drainOutput(Output& out) {
  const size_t cut = toPageEdge(out.written, out.used);
  const repair::IoResult wrote = repair::writeAll(out.fd, outputBuffer, cut);
  std::memmove(outputBuffer, outputBuffer + cut, out.used - cut);
  out.written += cut;
  out.used -= cut;
  return keepError(out, wrote);
}

bool writeOutput(Output& out, const uint8_t* bytes, size_t count) {
  if (count >= kDirectWriteBytes) {
    // The waiting bytes and the run in one write up to the last page edge, which lies
    // inside the run (it is longer than a page); the bytes behind it wait in the buffer.
    // No write is longer than the buffer, so a run longer than that goes out in pieces.
    const size_t cut = toPageEdge(out.written, out.used + count) - out.used;
    size_t done = std::min(cut, kOutputBufferSize - out.used);
    iovec parts[2] = {{outputBuffer, out.used}, {const_cast<uint8_t*>(bytes), done}};
    repair::IoResult wrote = repair::writeAllParts(out.fd, parts, 2);
    for (size_t piece; wrote.ok && done < cut; done += piece) {
      piece = std::min(cut - done, kOutputBufferSize);
      wrote = repair::writeAll(out.fd, bytes + done, piece);
    }
    out.written += out.used + cut;
    std::memcpy(outputBuffer, bytes + cut, count - cut);
    out.used = count - cut;
    return keepError(out, wrote);
  }
  if (kOutputBufferSize - out.used < count && !drainOutput(out)) return false;
  std::memcpy(outputBuffer + out.used, bytes, count);
  out.used += count;
  return true;
}

}  // namespace quorvane
