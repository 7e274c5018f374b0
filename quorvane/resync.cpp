#include "resync.hpp"

#include <cerrno>
#include <cstring>

namespace quorvane {

namespace {

constexpr size_t kOut = kOutputPacketLength;

// A packet can be written from `at`, `left` bytes before the end of the input: 0x47 in
// front, and whole, or above 188 bytes missing only bytes behind its transport_packet.
inline bool writable(const uint8_t* at, size_t left, size_t length) {
  return at[0] == kSyncByte && (left >= length || (length > kOut && left >= kOut));
}

// A confirmed start in the window's block; the caller has made 2L + 1 bytes from `at`
// available unless the input ends before them, so that what lies past the block's bytes is
// past the input.
inline bool confirmedInBlock(const Input& in, size_t at, size_t length) {
  return confirmedStart(in.data, in.end, true, at, length);
}

enum class Lock { Locked, InputEnded, ReadFailed };

// After a sync error at in.pos: every byte up to the packet start the policy locks on is
// dropped and the window locks there; without one, the input is dropped to its end.
// FullWindow: the window slides one byte at a time, so it locks on the first 0x47 behind the
// front byte that a full window follows (a 0x47 too close to the end never reaches the front
// of a full window, and neither does any later one). ConfirmedStart: on the next confirmed start.
Lock lockAgain(Input& in, size_t length, LockOn lockOn, uint64_t& dropped) {
  const bool confirmed = lockOn == LockOn::ConfirmedStart;
  const size_t need = confirmed ? 2 * length + 1 : length;
  size_t from = in.pos + 1;
  for (;;) {
    const void* hit = std::memchr(in.data + from, kSyncByte, in.end - from);
    const size_t to = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - in.data) : in.end;
    dropped += to - in.pos;
    in.pos = to;
    if (!fillInput(in, hit ? need : 1)) return Lock::ReadFailed;
    if (in.pos == in.end) return Lock::InputEnded;
    if (hit && (confirmed ? confirmedInBlock(in, in.pos, length) : in.end - in.pos >= length)) return Lock::Locked;
    from = hit ? in.pos + 1 : in.pos;
  }
}

// Offset from in.pos of the first confirmed start inside the packet there, 0 when none.
// 3L bytes from in.pos are available, unless the input ends before them.
size_t startInsidePacket(const Input& in, size_t length) {
  const size_t limit = in.pos + length;
  for (size_t from = in.pos + 1; from < limit;) {
    const void* hit = std::memchr(in.data + from, kSyncByte, limit - from);
    if (hit == nullptr) return 0;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - in.data);
    if (confirmedInBlock(in, at, length)) return at - in.pos;
    from = at + 1;
  }
  return 0;
}

// Once the packet at in.pos is to be written: writes it and every packet behind it in the
// block that `more(in)` accepts (asked with in.pos at that packet), and counts them in
// `written`. 188-byte packets go out as they came in, one run of input bytes; packets of
// another length as their first 188 bytes, zero-filled behind a shorter one. False once a
// write failed.
template <typename More>
inline bool writeAlignedPackets(Input& in, Output& out, size_t length, uint64_t& written, More more) {
  if (length == kOut) {
    const size_t start = in.pos;
    do {
      in.pos += length;
      ++written;
    } while (more(in));
    return writeRun(out, in.data + start, in.pos - start);
  }
  const size_t copied = length < kOut ? length : kOut;
  do {
    if (!putPacket(out, in.data + in.pos, copied)) return false;
    ++written;
    in.pos += length;
  } while (more(in));
  return true;
}

// The loop stopped: the bytes read and not written count as dropped.
ResyncResult stopped(ResyncResult r, const Input& in, ResyncError error, int errorNumber) {
  r.bytesDropped += in.end - in.pos;
  r.error = error;
  r.errorNumber = errorNumber;
  return r;
}

// The loop stopped on a failed write: the sink's record says why.
ResyncResult writeFailed(ResyncResult r, const Input& in, Output& out) {
  return stopped(r, in, ResyncError::Write, closeOutput(out).error);
}

// The end of the input: the bytes left go out.
ResyncResult finished(ResyncResult r, const Input& in, Output& out) {
  const repair::SinkResult closed = closeOutput(out);
  return closed.ok ? r : stopped(r, in, ResyncError::Write, closed.error);
}

}  // namespace

size_t syncRunLength(const uint8_t* data, size_t size, size_t at, size_t length, size_t most) {
  size_t run = 0;
  for (size_t p = at; p < size && run < most && data[p] == kSyncByte; p += length) ++run;
  return run;
}

bool confirmedStart(const uint8_t* data, size_t size, bool inputEnded, size_t at, size_t length) {
  const size_t left = size - at;
  if (!writable(data + at, inputEnded ? left : length, length)) return false;
  for (size_t k = 1; k <= 2; ++k) {
    const size_t next = k * length;
    if (next >= left) return inputEnded;
    if (data[at + next] != kSyncByte) return false;
  }
  return true;
}

ResyncResult resyncPackets(int inputFd, int outputFd, int32_t packetLength, const Policy& policy) {
  Input in;
  if (!openInput(in, inputFd, Reading::Inline)) return stopped(ResyncResult{}, in, ResyncError::Read, in.readError);
  const ResyncResult r = packetLoop(in, outputFd, packetLength, policy);
  closeInput(in);
  return r;
}

ResyncResult packetLoop(Input& in, int outputFd, int32_t packetLength, const Policy& policy) {
  ResyncResult r;
  if (packetLength < kMinPacketLength || packetLength > kMaxPacketLength) {
    return stopped(r, in, ResyncError::PacketLength, EINVAL);
  }
  const size_t length = static_cast<size_t>(packetLength);
  // A packet and what its tests look at behind it: the confirmation of a start inside it
  // (+2L from there), the next packet's sync byte, or nothing.
  const size_t lookAhead = policy.dropsCutPackets || policy.lockOn == LockOn::ConfirmedStart ? 3 * length
                           : policy.confirmsByNextSyncByte                                   ? length + 1
                                                                                             : length;
  const size_t copied = length < kOut ? length : kOut;
  Output out;
  if (!openOutput(out, outputFd, in)) return stopped(r, in, ResyncError::Write, ENOMEM);

  for (;;) {
    if (!fillInput(in, lookAhead)) break;
    const size_t avail = in.end - in.pos;  // below lookAhead only where the input ends
    const uint8_t* packet = in.data + in.pos;
    if (avail < length) {
      // The input ends inside a packet: dropped, unless the policy writes a last packet above
      // 188 bytes that lacks only bytes behind its transport_packet.
      if (policy.writesShortLastPacket && avail > 0 && length > kOut && writable(packet, avail, length)) {
        if (!putPacket(out, packet, kOut)) return writeFailed(r, in, out);
        ++r.packetsWritten;
      } else {
        r.bytesDropped += avail;
      }
      in.pos = in.end;
      return finished(r, in, out);
    }
    if (packet[0] != kSyncByte) {
      ++r.syncErrorCount;
      reportAt(in, "sync error", r.packetsWritten + 1);
      const Lock lock = lockAgain(in, length, policy.lockOn, r.bytesDropped);
      if (lock == Lock::ReadFailed) break;
      if (lock == Lock::InputEnded) {
        r.eofDuringResync = true;
        reportAt(in, "eof", r.packetsWritten + 1);
        return finished(r, in, out);
      }
      // The locked packet is looked at again with its look-ahead.
      continue;
    }
    if (policy.confirmsByNextSyncByte && avail > length && packet[length] != kSyncByte) {
      // The next packet does not begin where this one ends: either it began early, inside
      // this one, which lost bytes, or stray bytes follow this whole packet.
      if (size_t inside = policy.dropsCutPackets ? startInsidePacket(in, length) : 0) {
        ++r.syncErrorCount;
        ++r.cutPackets;
        reportAt(in, "cut packet", r.packetsWritten + 1);
        r.bytesDropped += inside;
        in.pos += inside;
        continue;
      }
      if (!putPacket(out, packet, copied)) return writeFailed(r, in, out);
      ++r.packetsWritten;
      in.pos += length;
      continue;
    }
    // This packet and every one behind it in the block that the policy writes at once.
    // Confirmed by the next sync byte: each test of the byte at +L is also the next packet's own.
    const bool wrote =
        policy.confirmsByNextSyncByte
            ? writeAlignedPackets(in, out, length, r.packetsWritten,
                                  [length](const Input& at) {
                                    return at.end - at.pos > length && at.data[at.pos + length] == kSyncByte;
                                  })
            : writeAlignedPackets(in, out, length, r.packetsWritten, [length](const Input& at) {
                return at.end - at.pos >= length && at.data[at.pos] == kSyncByte;
              });
    if (!wrote) return writeFailed(r, in, out);
  }

  // Read error: keep what was written before it, then report it.
  (void)closeOutput(out);
  return stopped(r, in, ResyncError::Read, in.readError);
}

}  // namespace quorvane
