// The packet loop of quorvane: reads an MPEG-2 transport stream (ISO/IEC 13818-1) as
// back-to-back packets of a given length, restores the packet alignment by locking on
// the next sync_byte 0x47 whenever a packet does not begin with it, and writes every
// packet as the 188 bytes of a transport_packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream.hpp"

namespace quorvane {

constexpr uint8_t kSyncByte = 0x47;         // sync_byte, first byte of every transport_packet
constexpr int32_t kOutputPacketLength = 188;  // transport_packet length, as written
constexpr int32_t kMinPacketLength = 1;
constexpr int32_t kMaxPacketLength = 500;     // longest input packet the window holds

static_assert(kBlockLookahead >= kMaxPacketLength, "a window starting in a block lies whole in it");

enum class ResyncError {
  None,
  Read,          // the input reported an error (not its end)
  Write,         // the output reported an error or took no more bytes
  PacketLength,  // packetLength outside kMinPacketLength..kMaxPacketLength: nothing read
};

struct ResyncResult {
  uint64_t syncErrorCount = 0;  // resynchronisations: packets read whole without 0x47 in front
  uint64_t packetsWritten = 0;  // 188-byte packets handed to the output
  bool eofDuringResync = false;  // the input ended before the window locked again
  ResyncError error = ResyncError::None;
  int errorNumber = 0;  // errno of the failed read or write
};

// Reads `inputFd` to its end and writes the realigned packets to `outputFd`.
//
// The result is exactly that of the plain packet-at-a-time loop: read `packetLength`
// bytes into the window; when its first byte is 0x47, write the window's first 188
// bytes (zero-filled where `packetLength` is below 188). Otherwise count one sync error
// and slide the window one byte at a time, dropping the byte that leaves its front,
// until 0x47 is at the front of a full window; then write it. A partial last packet is
// dropped; when the input ends while sliding, the incomplete window is dropped too and
// `eofDuringResync` is set.
//
// The input is read in blocks (stream.hpp), here in the caller's thread as are the writes,
// the next 0x47 is found by scanning a block, and short reads (pipes, FIFOs) are read on
// until a block is full or the input ends. On a read or write error the loop stops; packets
// before the error have been written (as far as the output took them).
ResyncResult resyncPackets(int inputFd, int outputFd, int32_t packetLength);

// The same loop over an opened input whose window stands at its first byte.
ResyncResult resyncInput(Input& in, int outputFd, int32_t packetLength);

// Both loops, once the packet at in.pos is to be written: writes it and every packet behind
// it in the block that `more(in)` accepts (asked with in.pos at that packet), and counts them
// in `written`. 188-byte packets go out as they came in, one run of input bytes; packets of
// another length as their first 188 bytes, zero-filled behind a shorter one. False once a
// write failed.
template <typename More>
inline bool writeAlignedPackets(Input& in, Output& out, size_t length, uint64_t& written, More more) {
  constexpr size_t kOut = kOutputPacketLength;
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

}  // namespace quorvane
