#include "resync.hpp"

#include <cerrno>
#include <cstring>

#include "fdio.hpp"

namespace quorvane {

namespace {

uint8_t inputBuffer[kInputBufferSize];
uint8_t outputBuffer[kOutputBufferSize];

// Runs of input at least this long are written without passing through outputBuffer.
constexpr size_t kDirectWriteBytes = 64 * 1024;
static_assert(kDirectWriteBytes <= kOutputBufferSize, "a short run must fit in the buffer");

// The unread part of the input is inputBuffer[pos, end).
struct Input {
  int fd;
  size_t pos;
  size_t end;
  bool atEnd;  // a read returned 0: nothing more will come
};

struct Output {
  int fd;
  size_t used;  // bytes waiting in outputBuffer
};

// Makes at least `need` (at most kMaxPacketLength) unread bytes available at `pos`,
// unless the input ends first; short reads are read on. Returns false on a read error.
bool fillInput(Input& in, size_t need) {
  if (in.end - in.pos >= need || in.atEnd) return true;
  // Fewer than one window is left: move it to the front, so the rest of the buffer
  // is free for one large read.
  size_t have = in.end - in.pos;
  std::memmove(inputBuffer, inputBuffer + in.pos, have);
  in.pos = 0;
  in.end = have;
  while (in.end < need) {
    ssize_t n = readSome(in.fd, inputBuffer + in.end, kInputBufferSize - in.end);
    if (n < 0) return false;
    if (n == 0) {
      in.atEnd = true;
      break;
    }
    in.end += static_cast<size_t>(n);
  }
  return true;
}

enum class Lock { Locked, InputEnded, ReadFailed };

// Lost alignment: the window slides one byte at a time, so it locks on the first 0x47
// behind the front byte that a full window follows; every byte in front of it leaves
// the window and is dropped. A 0x47 too close to the end never reaches the front of a
// full window, and neither does any later one: the input ends while sliding.
Lock slideToSyncByte(Input& in, size_t length) {
  ++in.pos;
  for (;;) {
    const void* hit = std::memchr(inputBuffer + in.pos, kSyncByte, in.end - in.pos);
    if (hit == nullptr) {
      in.pos = in.end;
      if (!fillInput(in, length)) return Lock::ReadFailed;
      if (in.pos == in.end) return Lock::InputEnded;
      continue;
    }
    in.pos = static_cast<size_t>(static_cast<const uint8_t*>(hit) - inputBuffer);
    if (!fillInput(in, length)) return Lock::ReadFailed;
    return in.end - in.pos >= length ? Lock::Locked : Lock::InputEnded;
  }
}

bool flushOutput(Output& out) {
  bool ok = writeAll(out.fd, outputBuffer, out.used);
  out.used = 0;
  return ok;
}

// Hands `count` bytes to the output, after those already waiting. A long run is
// written straight from where it lies, sparing a copy; a short one joins the buffer,
// so that a stream with frequent resynchronisations costs no write per packet.
bool writeOutput(Output& out, const uint8_t* bytes, size_t count) {
  if (count >= kDirectWriteBytes) return flushOutput(out) && writeAll(out.fd, bytes, count);
  if (kOutputBufferSize - out.used < count && !flushOutput(out)) return false;
  std::memcpy(outputBuffer + out.used, bytes, count);
  out.used += count;
  return true;
}

ResyncResult failed(ResyncResult r, ResyncError error) {
  r.error = error;
  r.errorNumber = errno;
  return r;
}

}  // namespace

ResyncResult resyncPackets(int inputFd, int outputFd, int32_t packetLength) {
  ResyncResult r;
  if (packetLength < kMinPacketLength || packetLength > kMaxPacketLength) {
    errno = EINVAL;
    return failed(r, ResyncError::PacketLength);
  }
  const size_t length = static_cast<size_t>(packetLength);
  // Bytes of the window that go out; the rest of a 188-byte packet behind a shorter
  // window was never filled by a read and goes out as zeros.
  const size_t packetOut = kOutputPacketLength;
  const size_t copied = length < packetOut ? length : packetOut;
  Input in{inputFd, 0, 0, false};
  Output out{outputFd, 0};

  for (;;) {
    if (!fillInput(in, length)) break;
    if (in.end - in.pos < length) {
      // The input ended inside a packet: the partial packet is dropped.
      if (!flushOutput(out)) return failed(r, ResyncError::Write);
      return r;
    }
    if (inputBuffer[in.pos] != kSyncByte) {
      ++r.syncErrorCount;
      Lock lock = slideToSyncByte(in, length);
      if (lock == Lock::ReadFailed) break;
      if (lock == Lock::InputEnded) {
        r.eofDuringResync = true;
        if (!flushOutput(out)) return failed(r, ResyncError::Write);
        return r;
      }
    }
    // Aligned: this packet and every whole aligned packet behind it in the buffer.
    if (length == packetOut) {
      // 188-byte packets go out as they came in: one run of input bytes.
      const size_t start = in.pos;
      do {
        in.pos += length;
        ++r.packetsWritten;
      } while (in.end - in.pos >= length && inputBuffer[in.pos] == kSyncByte);
      if (!writeOutput(out, inputBuffer + start, in.pos - start)) return failed(r, ResyncError::Write);
      continue;
    }
    do {
      if (kOutputBufferSize - out.used < packetOut && !flushOutput(out)) {
        return failed(r, ResyncError::Write);
      }
      uint8_t* packet = outputBuffer + out.used;
      if (copied == packetOut) {
        // Constant length: the compiler copies the 188 bytes inline.
        std::memcpy(packet, inputBuffer + in.pos, kOutputPacketLength);
      } else {
        std::memcpy(packet, inputBuffer + in.pos, copied);
        std::memset(packet + copied, 0, packetOut - copied);
      }
      out.used += packetOut;
      ++r.packetsWritten;
      in.pos += length;
    } while (in.end - in.pos >= length && inputBuffer[in.pos] == kSyncByte);
  }

  // Read error: keep what was read before it, then report it.
  int readErrno = errno;
  (void)flushOutput(out);
  errno = readErrno;
  return failed(r, ResyncError::Read);
}

}  // namespace quorvane
