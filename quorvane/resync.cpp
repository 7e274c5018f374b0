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
    const void* hit = std::memchr(in.data + in.pos, kSyncByte, in.end - in.pos);
    if (hit == nullptr) {
      in.pos = in.end;
      if (!fillInput(in, length)) return Lock::ReadFailed;
      if (in.pos == in.end) return Lock::InputEnded;
      continue;
    }
    in.pos = static_cast<size_t>(static_cast<const uint8_t*>(hit) - in.data);
    if (!fillInput(in, length)) return Lock::ReadFailed;
    return in.end - in.pos >= length ? Lock::Locked : Lock::InputEnded;
  }
}

ResyncResult failed(ResyncResult r, ResyncError error, int errorNumber) {
  r.error = error;
  r.errorNumber = errorNumber;
  return r;
}

// The loop stopped on a failed write: the sink's record says why.
ResyncResult writeFailed(ResyncResult r, Output& out) {
  return failed(r, ResyncError::Write, closeOutput(out).error);
}

// The end of the input: the bytes left go out.
ResyncResult finished(ResyncResult r, Output& out) {
  const repair::SinkResult closed = closeOutput(out);
  return closed.ok ? r : failed(r, ResyncError::Write, closed.error);
}

}  // namespace

ResyncResult resyncPackets(int inputFd, int outputFd, int32_t packetLength) {
  Input in;
  if (!openInput(in, inputFd, Reading::Inline)) return failed(ResyncResult{}, ResyncError::Read, in.readError);
  const ResyncResult r = resyncInput(in, outputFd, packetLength);
  closeInput(in);
  return r;
}

ResyncResult resyncInput(Input& in, int outputFd, int32_t packetLength) {
  ResyncResult r;
  if (packetLength < kMinPacketLength || packetLength > kMaxPacketLength) {
    return failed(r, ResyncError::PacketLength, EINVAL);
  }
  const size_t length = static_cast<size_t>(packetLength);
  Output out;
  if (!openOutput(out, outputFd, in)) return failed(r, ResyncError::Write, ENOMEM);

  for (;;) {
    if (!fillInput(in, length)) break;
    if (in.end - in.pos < length) return finished(r, out);  // the partial packet is dropped
    if (in.data[in.pos] != kSyncByte) {
      ++r.syncErrorCount;
      reportAt(in, "sync error", r.packetsWritten + 1);
      Lock lock = slideToSyncByte(in, length);
      if (lock == Lock::ReadFailed) break;
      if (lock == Lock::InputEnded) {
        r.eofDuringResync = true;
        reportAt(in, "eof", r.packetsWritten + 1);
        return finished(r, out);
      }
    }
    // Aligned: this packet and every whole aligned packet behind it in the block.
    const auto aligned = [length](const Input& at) {
      return at.end - at.pos >= length && at.data[at.pos] == kSyncByte;
    };
    if (!writeAlignedPackets(in, out, length, r.packetsWritten, aligned)) return writeFailed(r, out);
  }

  // Read error: keep what was read before it, then report it.
  (void)closeOutput(out);
  return failed(r, ResyncError::Read, in.readError);
}

}  // namespace quorvane
