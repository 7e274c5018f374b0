// A model of quorvane's --robust packet loop, written the slow and obvious way: the whole
// input in view, one packet at a time, each rule as it is stated. The packet loop with
// the confirmed policy (resync.cpp) must give exactly what this gives. Shared by the tests
// and fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane_robust_reference {

struct Model {
  std::vector<uint8_t> output;
  uint64_t written = 0;
  uint64_t syncErrors = 0;
  uint64_t cutPackets = 0;
  uint64_t bytesDropped = 0;
  bool eof = false;
};

// The rules of --robust, one packet at a time, with the whole input in view.
inline Model robustModel(const std::vector<uint8_t>& b, size_t length) {
  Model m;
  const size_t n = b.size();
  auto writable = [&](size_t q) {
    return q < n && b[q] == 0x47 && (n - q >= length || (length > 188 && n - q >= 188));
  };
  // 0x47 here, at +L and at +2L, as far as the input reaches.
  auto confirmed = [&](size_t q) {
    return writable(q) && (q + length >= n || b[q + length] == 0x47) &&
           (q + 2 * length >= n || b[q + 2 * length] == 0x47);
  };
  auto write = [&](size_t q) {
    std::vector<uint8_t> packet(188, 0);
    std::copy_n(b.begin() + static_cast<long>(q), std::min({length, size_t{188}, n - q}), packet.begin());
    m.output.insert(m.output.end(), packet.begin(), packet.end());
    ++m.written;
  };
  size_t p = 0;
  while (p < n) {
    if (n - p < length) {  // the input ends inside this packet
      if (writable(p)) {
        write(p);
      } else {
        m.bytesDropped += n - p;
      }
      break;
    }
    if (b[p] != 0x47) {  // lock on the next confirmed start
      ++m.syncErrors;
      size_t q = p + 1;
      while (q < n && !confirmed(q)) ++q;
      m.bytesDropped += q - p;
      if (q == n) m.eof = true;
      p = q;
      continue;
    }
    if (p + length < n && b[p + length] != 0x47) {  // a confirmed start inside: this packet lost bytes
      size_t q = p + 1;
      while (q < p + length && !confirmed(q)) ++q;
      if (q < p + length) {
        ++m.syncErrors;
        ++m.cutPackets;
        m.bytesDropped += q - p;
        p = q;
        continue;
      }
    }
    write(p);
    p += length;
  }
  return m;
}

}  // namespace quorvane_robust_reference
