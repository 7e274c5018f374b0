// A reference model of quorvane's packet loop, written the slow and obvious way:
// one read of packetLength bytes per packet straight into a 500-byte window, and while
// resynchronising one overlapping move and one single-byte read per skipped byte.
// The buffered loop in resync.cpp must give exactly what this gives. Shared by the
// tests and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvane_reference {

struct Result {
  std::vector<uint8_t> output;
  uint64_t syncErrorCount = 0;
  bool eofDuringResync = false;
};

// packetLength must lie in 1..500.
inline Result resync(const uint8_t* data, size_t size, int packetLength) {
  Result r;
  const size_t length = static_cast<size_t>(packetLength);
  uint8_t packetBuffer[500] = {};  // positions a short window never fills stay zero
  size_t consumed = 0;
  // The descriptor read on a file: the full count while the input lasts, fewer at its end.
  auto readInput = [&](uint8_t* to, size_t count) {
    size_t n = count < size - consumed ? count : size - consumed;
    if (n > 0) std::memcpy(to, data + consumed, n);
    consumed += n;
    return n;
  };
  for (;;) {
    if (readInput(packetBuffer, length) != length) break;  // partial last packet dropped
    if (packetBuffer[0] != 0x47) {
      ++r.syncErrorCount;
      do {
        std::memmove(packetBuffer, packetBuffer + 1, length - 1);
        if (readInput(packetBuffer + length - 1, 1) != 1) {
          r.eofDuringResync = true;  // the incomplete window is not written
          return r;
        }
      } while (packetBuffer[0] != 0x47);
    }
    r.output.insert(r.output.end(), packetBuffer, packetBuffer + 188);
  }
  return r;
}

}  // namespace quorvane_reference
