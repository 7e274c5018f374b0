// The packet loop of quorvane: reads an MPEG-2 transport stream (ISO/IEC 13818-1) as
// back-to-back packets of a given length, restores the packet alignment whenever a packet
// does not begin with the sync_byte 0x47, and writes every packet as the 188 bytes of a
// transport_packet. One loop, with the policy of the mode it runs in: the classic one locks
// on the next 0x47; the confirmed one (--robust) locks only on confirmed packet starts and
// drops a packet that lost bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream.hpp"

namespace quorvane {

constexpr uint8_t kSyncByte = 0x47;         // sync_byte, first byte of every transport_packet
constexpr int32_t kOutputPacketLength = 188;  // transport_packet length, as written
constexpr int32_t kMinPacketLength = 1;
constexpr int32_t kMaxPacketLength = 500;     // longest input packet the window holds

static_assert(kBlockLookahead >= 3 * kMaxPacketLength, "a packet and the look-ahead behind it lie in one block");

enum class ResyncError {
  None,
  Read,          // the input reported an error (not its end)
  Write,         // the output reported an error or took no more bytes
  PacketLength,  // packetLength outside kMinPacketLength..kMaxPacketLength: nothing read
};

// What one run of the loop found and did, counted in the loop alone.
struct ResyncResult {
  uint64_t syncErrorCount = 0;  // resynchronisations, and (confirmed policy) packets dropped that lost bytes
  uint64_t packetsWritten = 0;  // 188-byte packets handed to the output
  uint64_t cutPackets = 0;      // packets dropped because a confirmed packet start lies inside them
  uint64_t bytesDropped = 0;    // input bytes read that lie in no written packet
  bool eofDuringResync = false;  // the input ended before the window locked again
  ResyncError error = ResyncError::None;
  int errorNumber = 0;  // errno of the failed read or write
};

// Where the window locks again after a sync error: on the first 0x47 in front of a full window,
// or on a confirmed packet start (0x47 at p, p + L and p + 2L, as far as the input reaches).
enum class LockOn { FullWindow, ConfirmedStart };

// How the loop finds its way back to the packets: one constant record per mode.
struct Policy {
  const char* name;  // the mode, as the JSON report names it
  // What locks after a sync error.
  LockOn lockOn;
  // What confirms a packet that begins with 0x47: nothing, it is written (false); or 0x47 at +L,
  // without which it is looked at again as a cut packet or one with stray bytes behind it (true).
  bool confirmsByNextSyncByte;
  // What a cut packet does, one with a confirmed packet start inside it: written as it is, the
  // loop never looks inside (false); or dropped, the window locking on that start (true).
  bool dropsCutPackets;
  // A last packet above 188 bytes that lacks only bytes behind its transport_packet (an M2TS
  // stream's next timestamp header, which never comes): dropped as partial (false) or its first
  // 188 bytes written (true).
  bool writesShortLastPacket;
};

// Locks on the next 0x47 that a full window follows, as the plain packet-at-a-time loop does;
// writes a packet that begins with 0x47 whatever follows it.
constexpr Policy kClassic = {"classic", LockOn::FullWindow, false, false, false};
// --robust: locks on confirmed packet starts; drops a packet with a confirmed start inside it.
constexpr Policy kConfirmed = {"robust", LockOn::ConfirmedStart, true, true, true};

// The loop over an opened input whose window stands at its first byte, writing to
// `outputFd`. With L the packet length:
//
// Classic: exactly the plain packet-at-a-time loop: read L bytes into the window; when its
// first byte is 0x47, write the window's first 188 bytes (zero-filled where L is below 188).
// Otherwise count one sync error and slide the window one byte at a time, dropping the byte
// that leaves its front, until 0x47 is at the front of a full window; then write it. A
// partial last packet is dropped; when the input ends while sliding, the incomplete window
// is dropped too and `eofDuringResync` is set.
//
// Confirmed, with a confirmed start one whose 0x47 is repeated at +L and +2L as far as the
// input reaches (a packet that ends the input needs only its own 0x47):
// - A packet that begins with 0x47 and is followed by 0x47 at +L, or ends the input,
//   is written: so an undamaged stream comes out exactly as the classic policy writes it.
// - A packet without 0x47 in front counts one sync error; every byte up to the next
//   confirmed start is dropped, and the window locks there. When none comes, the rest
//   of the input is dropped and `eofDuringResync` is set.
// - A packet that begins with 0x47 but is not followed by 0x47 at +L is dropped when a
//   confirmed start lies inside it (it lost bytes; one sync error, one cut packet, and
//   the window locks on that start); otherwise it is whole and written, and the bytes
//   behind it count as a sync error as above.
// - A partial last packet is dropped, except with L above 188 one of at least 188
//   bytes that begins with 0x47: its first 188 bytes are written.
//
// The next 0x47 is found by scanning a block. On a read or write error the loop stops;
// packets before the error have been written (as far as the output took them), and the
// bytes read behind them count as dropped.
ResyncResult packetLoop(Input& in, int outputFd, int32_t packetLength, const Policy& policy);

// The same over `inputFd`, read to its end in the caller's thread.
ResyncResult resyncPackets(int inputFd, int outputFd, int32_t packetLength, const Policy& policy);

// Sync bytes in a row at `at`, `at + length`, ... within data[0, size), counted up to `most`.
size_t syncRunLength(const uint8_t* data, size_t size, size_t at, size_t length, size_t most);

// A confirmed packet start at data[at] for `length`, with data[0, size) all that is known of
// the input: 0x47 at +0, +L and +2L, where the input ends (only when `inputEnded`) those past
// its end not asked for. The packet itself must be writable: whole, or above 188 bytes
// missing only bytes behind its transport_packet.
bool confirmedStart(const uint8_t* data, size_t size, bool inputEnded, size_t at, size_t length);

}  // namespace quorvane
