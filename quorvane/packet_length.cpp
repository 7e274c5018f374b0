#include "packet_length.hpp"

#include <cstring>

namespace quorvane {

int32_t detectPacketLength(const uint8_t* data, size_t size, bool inputEnded) {
  for (size_t at = 0; at < size; ++at) {
    const void* hit = std::memchr(data + at, kSyncByte, size - at);
    if (hit == nullptr) break;
    at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    int32_t best = 0;
    size_t bestRun = 0;
    for (int32_t length : kStandardPacketLengths) {
      const size_t l = static_cast<size_t>(length);
      if (!confirmedStart(data, size, inputEnded, at, l)) continue;
      const size_t run = syncRunLength(data, size, at, l, size);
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
        syncRunLength(data, size, at, static_cast<size_t>(given), kContradictingRun) == kContradictingRun) {
      return 0;
    }
  }
  for (size_t at = 0; at < size; ++at) {
    if (data[at] != kSyncByte) continue;
    for (int32_t length : kStandardPacketLengths) {
      if (length == given) continue;
      if (syncRunLength(data, size, at, static_cast<size_t>(length), kContradictingRun) == kContradictingRun) {
        return length;
      }
    }
  }
  return 0;
}

}  // namespace quorvane
