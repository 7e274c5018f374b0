#include "resync.hpp"

#include <cerrno>
#include <cstring>


namespace quorvane {

namespace {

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

ResyncResult failed(ResyncResult r, ResyncError error, int errorNumber) {
  r.error = error;
  r.errorNumber = errorNumber;
  return r;
}

}  // namespace

ResyncResult resyncPackets(int inputFd, int outputFd, int32_t packetLength) {
  Input in = startInput(inputFd);
  return resyncInput(in, outputFd, packetLength);
}

ResyncResult resyncInput(Input& in, int outputFd, int32_t packetLength) {
  ResyncResult r;
  if (packetLength < kMinPacketLength || packetLength > kMaxPacketLength) {
    return failed(r, ResyncError::PacketLength, EINVAL);
  }
  const size_t length = static_cast<size_t>(packetLength);
  // Bytes of the window that go out; the rest of a 188-byte packet behind a shorter
  // window was never filled by a read and goes out as zeros.
  const size_t packetOut = kOutputPacketLength;
  const size_t copied = length < packetOut ? length : packetOut;
  Output out{outputFd, 0};

  for (;;) {
    if (!fillInput(in, length)) break;
    if (in.end - in.pos < length) {
      // The input ended inside a packet: the partial packet is dropped.
      if (!flushOutput(out)) return failed(r, ResyncError::Write, out.writeError);
      return r;
    }
    if (inputBuffer[in.pos] != kSyncByte) {
      ++r.syncErrorCount;
      Lock lock = slideToSyncByte(in, length);
      if (lock == Lock::ReadFailed) break;
      if (lock == Lock::InputEnded) {
        r.eofDuringResync = true;
        if (!flushOutput(out)) return failed(r, ResyncError::Write, out.writeError);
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
      if (!writeOutput(out, inputBuffer + start, in.pos - start)) return failed(r, ResyncError::Write, out.writeError);
      continue;
    }
    do {
      if (kOutputBufferSize - out.used < packetOut && !drainOutput(out)) {
        return failed(r, ResyncError::Write, out.writeError);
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
  (void)flushOutput(out);
  return failed(r, ResyncError::Read, in.readError);
}

}  // namespace quorvane
