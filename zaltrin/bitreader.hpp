// A small bit reader for the fields of A/52 syncframes: most significant bit first, as A/52
// sends them, never past the end it was given.
#pragma once

#include <cstdint>

namespace zaltrin {

struct BitReader {
  const uint8_t* data;
  int32_t sizeBits;        // bits that may be read
  int32_t position = 0;    // bits read so far
  bool overrun = false;    // a field passed the end; it and every later one read as 0
};

// The next `bits` bits (0 to 24) as a number.
inline uint32_t readBits(BitReader* r, int32_t bits) {
  if (r->overrun || bits > r->sizeBits - r->position) {
    r->overrun = true;
    return 0;
  }
  uint32_t v = 0;
  for (int32_t i = 0; i < bits; ++i, ++r->position)
    v = v << 1 | ((r->data[r->position >> 3] >> (7 - (r->position & 7))) & 1u);
  return v;
}

// Passes over `bits` bits.
inline void skipBits(BitReader* r, int32_t bits) {
  if (r->overrun || bits > r->sizeBits - r->position) {
    r->overrun = true;
    return;
  }
  r->position += bits;
}

}  // namespace zaltrin
