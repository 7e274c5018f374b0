#include "buffers.hpp"

#include <cerrno>
#include <cstring>

#include "fdio.hpp"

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
      errno = block.error;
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
  if (in.readError != 0) {
    errno = in.readError;
    return false;
  }
  if (in.readAhead) return fillFromReadAhead(in, need);
  // Fewer than `need` bytes are left: move them to the front, so the rest of the
  // buffer is free for one large read.
  size_t have = in.end - in.pos;
  std::memmove(firstBuffer, firstBuffer + in.pos, have);
  in.pos = 0;
  in.end = have;
  while (in.end < need) {
    ssize_t n = readSome(in.fd, firstBuffer + in.end, kInputBufferSize - in.end);
    if (n < 0) {
      in.readError = errno;
      return false;
    }
    if (n == 0) {
      in.atEnd = true;
      break;
    }
    in.end += static_cast<size_t>(n);
    in.bytesRead += n;
    progressAt(in.progress, in.bytesRead);
  }
  return true;
}

bool readFirst(Input& in) {
  in.pos = 0;
  in.end = 0;
  ssize_t n = readSome(in.fd, firstBuffer, kInputBufferSize);
  if (n < 0) {
    in.readError = errno;
    return false;
  }
  if (n == 0) in.atEnd = true;
  in.end = static_cast<size_t>(n > 0 ? n : 0);
  in.bytesRead = n > 0 ? n : 0;
  return true;
}

bool flushOutput(Output& out) {
  bool ok = writeAll(out.fd, outputBuffer, out.used);
  out.used = 0;
  return ok;
}

bool writeOutput(Output& out, const uint8_t* bytes, size_t count) {
  if (count >= kDirectWriteBytes) return flushOutput(out) && writeAll(out.fd, bytes, count);
  if (kOutputBufferSize - out.used < count && !flushOutput(out)) return false;
  std::memcpy(outputBuffer + out.used, bytes, count);
  out.used += count;
  return true;
}

}  // namespace quorvane
