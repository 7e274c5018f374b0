// The packet length checks that quorvane runs on the first 64 KiB of the input before the
// output is opened: the length `auto` detects, and a given length that the input contradicts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "resync.hpp"

namespace quorvane {

// Packet lengths that `auto` detects, in the order ties are decided: transport_packet
// alone, with a 4-byte M2TS timestamp header in front, with 16 Reed-Solomon bytes behind.
constexpr int32_t kStandardPacketLengths[] = {188, 192, 204};
constexpr size_t kLengthScanBytes = 64 * 1024;  // how much of the input the length checks look at
constexpr size_t kContradictingRun = 8;  // sync bytes in a row at another length that refuse the given one
static_assert(kBlockBytes >= kLengthScanBytes, "the scanned start of the input lies in the first block");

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
