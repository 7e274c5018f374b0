#include "robust.hpp"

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

// Sync bytes in a row at `at`, `at + length`, ... within data[0, size), counted up to `most`.
size_t runLength(const uint8_t* data, size_t size, size_t at, size_t length, size_t most) {
  size_t run = 0;
  for (size_t p = at; p < size && run < most && data[p] == kSyncByte; p += length) ++run;
  return run;
}

// A confirmed packet start at data[at] for `length`, with data[0, size) all that is
// known of the input: 0x47 at +0, +L and +2L, where the input ends (only when
// `inputEnded`) those past its end not asked for. The packet itself must be writable.
bool confirmedIn(const uint8_t* data, size_t size, bool inputEnded, size_t at, size_t length) {
  const size_t left = size - at;
  if (!writable(data + at, inputEnded ? left : length, length)) return false;
  for (size_t k = 1; k <= 2; ++k) {
    const size_t next = k * length;
    if (next >= left) return inputEnded;
    if (data[at + next] != kSyncByte) return false;
  }
  return true;
}

// The same in the window's block; the caller has made 2L + 1 bytes from `at` available
// unless the input ends before them, so that what lies past the block's bytes is past the
// input.
inline bool confirmedStart(const Input& in, size_t at, size_t length) {
  return confirmedIn(in.data, in.end, true, at, length);
}

enum class Lock { Locked, InputEnded, ReadFailed };

// After a sync error at in.pos: every byte up to the next confirmed start is dropped
// and the window locks there; without one, the input is dropped to its end.
Lock lockOnConfirmedStart(Input& in, size_t length, uint64_t& dropped) {
  const size_t confirmBytes = 2 * length + 1;
  size_t from = in.pos + 1;
  for (;;) {
    const void* hit = std::memchr(in.data + from, kSyncByte, in.end - from);
    const size_t to = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - in.data) : in.end;
    dropped += to - in.pos;
    in.pos = to;
    if (!fillInput(in, hit ? confirmBytes : 1)) return Lock::ReadFailed;
    if (in.pos == in.end) return Lock::InputEnded;
    if (hit && confirmedStart(in, in.pos, length)) return Lock::Locked;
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
    if (confirmedStart(in, at, length)) return at - in.pos;
    from = at + 1;
  }
  return 0;
}

RobustResult failed(RobustResult r, ResyncError error, int errorNumber) {
  r.run.error = error;
  r.run.errorNumber = errorNumber;
  return r;
}

// The loop stopped on a failed write: the sink's record says why.
RobustResult writeFailed(RobustResult r, Output& out) {
  return failed(r, ResyncError::Write, closeOutput(out).error);
}

// The end of the input: the bytes left go out.
RobustResult finished(RobustResult r, Output& out) {
  const repair::SinkResult closed = closeOutput(out);
  return closed.ok ? r : failed(r, ResyncError::Write, closed.error);
}

}  // namespace

RobustResult robustPackets(int inputFd, int outputFd, int32_t packetLength) {
  Input in;
  if (!openInput(in, inputFd, Reading::Inline)) return failed(RobustResult{}, ResyncError::Read, in.readError);
  const RobustResult r = robustInput(in, outputFd, packetLength);
  closeInput(in);
  return r;
}

RobustResult robustInput(Input& in, int outputFd, int32_t packetLength) {
  RobustResult r;
  if (packetLength < kMinPacketLength || packetLength > kMaxPacketLength) {
    return failed(r, ResyncError::PacketLength, EINVAL);
  }
  const size_t length = static_cast<size_t>(packetLength);
  const size_t lookAhead = 3 * length;  // a packet and the confirmation of a start inside it
  const size_t copied = length < kOut ? length : kOut;
  Output out;
  if (!openOutput(out, outputFd, in)) return failed(r, ResyncError::Write, ENOMEM);

  for (;;) {
    if (!fillInput(in, lookAhead)) break;
    const size_t avail = in.end - in.pos;  // below lookAhead only where the input ends
    const uint8_t* packet = in.data + in.pos;
    if (avail < length) {
      // The input ends inside a packet: dropped, unless it is a last packet above 188
      // bytes that lacks only bytes behind its transport_packet (an M2TS stream's next
      // timestamp header, which never comes).
      if (avail > 0 && length > kOut && writable(packet, avail, length)) {
        if (!putPacket(out, packet, kOut)) return writeFailed(r, out);
        ++r.run.packetsWritten;
      } else {
        r.bytesDropped += avail;
      }
      in.pos = in.end;
      return finished(r, out);
    }
    if (packet[0] != kSyncByte) {
      ++r.run.syncErrorCount;
      reportAt(in, "sync error", r.run.packetsWritten + 1);
      Lock lock = lockOnConfirmedStart(in, length, r.bytesDropped);
      if (lock == Lock::ReadFailed) break;
      if (lock == Lock::InputEnded) {
        r.run.eofDuringResync = true;
        reportAt(in, "eof", r.run.packetsWritten + 1);
        return finished(r, out);
      }
      continue;
    }
    if (avail > length && packet[length] != kSyncByte) {
      // The next packet does not begin where this one ends: either it began early, inside
      // this one, which lost bytes, or stray bytes follow this whole packet.
      if (size_t inside = startInsidePacket(in, length)) {
        ++r.run.syncErrorCount;
        ++r.cutPackets;
        reportAt(in, "cut packet", r.run.packetsWritten + 1);
        r.bytesDropped += inside;
        in.pos += inside;
        continue;
      }
      if (!putPacket(out, packet, copied)) return writeFailed(r, out);
      ++r.run.packetsWritten;
      in.pos += length;
      continue;
    }
    // This packet and every one behind it in the block that the next 0x47 follows. Each
    // test of the byte at +L is also the next packet's own sync byte.
    const auto followed = [length](const Input& at) {
      return at.end - at.pos > length && at.data[at.pos + length] == kSyncByte;
    };
    if (!writeAlignedPackets(in, out, length, r.run.packetsWritten, followed)) return writeFailed(r, out);
  }

  // Read error: keep what was written before it, then report it.
  (void)closeOutput(out);
  return failed(r, ResyncError::Read, in.readError);
}

int32_t detectPacketLength(const uint8_t* data, size_t size, bool inputEnded) {
  for (size_t at = 0; at < size; ++at) {
    const void* hit = std::memchr(data + at, kSyncByte, size - at);
    if (hit == nullptr) break;
    at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    int32_t best = 0;
    size_t bestRun = 0;
    for (int32_t length : kStandardPacketLengths) {
      const size_t l = static_cast<size_t>(length);
      if (!confirmedIn(data, size, inputEnded, at, l)) continue;
      const size_t run = runLength(data, size, at, l, size);
      if (run > bestRun) {
        best = length;
        bestRun = run;
      }
    }
    if (best != 0) return best;
  }
  return 0;
}

int32_t contradictingPacketLength(const uint8_t* data, size_t size, int32_t given) {
  if (given < kMinPacketLength || given > kMaxPacketLength) return 0;
  // Sync bytes repeating at the given length anywhere, over as many packets as it takes
  // to refuse it. Three in a row are no proof: payload bytes 0x47 at p, p + L and p + 2L
  // turn up by chance in a few per cent of 64 KiB windows of compressed video. The end of
  // the input proves nothing here either: a lone last packet fits any length.
  for (size_t at = 0; at < size; ++at) {
    if (data[at] == kSyncByte &&
        runLength(data, size, at, static_cast<size_t>(given), kContradictingRun) == kContradictingRun) {
      return 0;
    }
  }
  for (size_t at = 0; at < size; ++at) {
    if (data[at] != kSyncByte) continue;
    for (int32_t length : kStandardPacketLengths) {
      if (length == given) continue;
      if (runLength(data, size, at, static_cast<size_t>(length), kContradictingRun) == kContradictingRun) {
        return length;
      }
    }
  }
  return 0;
}

}  // namespace quorvane
