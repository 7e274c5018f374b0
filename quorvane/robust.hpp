// The robust packet loop of quorvane (--robust): like the classic loop it reads
// back-to-back packets and writes each as the 188 bytes of a transport_packet, but it
// locks only on confirmed packet starts (0x47 at p, p + L and p + 2L, as far as the
// input reaches), drops a packet that lost bytes instead of writing it with the head of
// the next one, and writes the last packet of a stream above 188 bytes when only the
// bytes behind its transport_packet are missing. Also the packet length checks that the
// driver runs on the first 64 KiB before the output is opened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "resync.hpp"
#include "stream.hpp"

namespace quorvane {

// Packet lengths that `auto` detects, in the order ties are decided: transport_packet
// alone, with a 4-byte M2TS timestamp header in front, with 16 Reed-Solomon bytes behind.
constexpr int32_t kStandardPacketLengths[] = {188, 192, 204};
constexpr size_t kLengthScanBytes = 64 * 1024;  // how much of the input the length checks look at
constexpr size_t kContradictingRun = 8;  // sync bytes in a row at another length that refuse the given one
static_assert(kBlockBytes >= kLengthScanBytes, "the scanned start of the input lies in the first block");
static_assert(kBlockLookahead >= 3 * kMaxPacketLength, "a packet and the look-ahead behind it lie in one block");

struct RobustResult {
  ResyncResult run;           // sync errors, packets written, EOF flag and error, as the classic loop has them
  uint64_t cutPackets = 0;    // packets dropped because a confirmed packet start lies inside them
  uint64_t bytesDropped = 0;  // input bytes in no written packet: stray bytes, cut packets, a partial tail
};

// Reads `inputFd` to its end and writes the repaired packets to `outputFd`. With L the
// packet length and a confirmed start one whose 0x47 is repeated at +L and +2L as far as
// the input reaches (a packet that ends the input needs only its own 0x47):
// - A packet that begins with 0x47 and is followed by 0x47 at +L, or ends the input,
//   is written: so an undamaged stream comes out exactly as the classic loop writes it.
// - A packet without 0x47 in front counts one sync error; every byte up to the next
//   confirmed start is dropped, and the window locks there. When none comes, the rest
//   of the input is dropped and `eofDuringResync` is set.
// - A packet that begins with 0x47 but is not followed by 0x47 at +L is dropped when a
//   confirmed start lies inside it (it lost bytes; one sync error, one cut packet, and
//   the window locks on that start); otherwise it is whole and written, and the bytes
//   behind it count as a sync error as above.
// - A partial last packet is dropped, except with L above 188 one of at least 188
//   bytes that begins with 0x47: its first 188 bytes are written.
// One pass over the blocks of the input, read and written in the caller's thread as the
// classic loop reads and writes them (the look-ahead needs at most 3L bytes, which come with
// every block). Stops on a read or write error like the classic loop.
RobustResult robustPackets(int inputFd, int outputFd, int32_t packetLength);

// The same loop over an opened input whose window stands at its first byte.
RobustResult robustInput(Input& in, int outputFd, int32_t packetLength);

// The length among kStandardPacketLengths of the first confirmed run of sync bytes in
// data[0, size) (the longest run at that position, ties in table order), or 0 when there
// is none. `inputEnded`: the input ends at `size`, so a run that reaches it is confirmed
// by the sync bytes it has.
int32_t detectPacketLength(const uint8_t* data, size_t size, bool inputEnded);

// A length among kStandardPacketLengths other than `given` at which sync bytes repeat
// over kContradictingRun packets in data[0, size), where they never repeat at `given`
// (nowhere kContradictingRun in a row); 0 when `given` is not contradicted. Of several, the one whose run
// begins first.
int32_t contradictingPacketLength(const uint8_t* data, size_t size, int32_t given);

}  // namespace quorvane
