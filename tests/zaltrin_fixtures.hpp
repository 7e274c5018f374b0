// Frames for the zaltrin tests: stored silence frames as byte vectors, frames of made-up
// content with valid (or deliberately broken) check words, and streams in temporary files.
#pragma once

#include <cstdio>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "crc.hpp"
#include "frame.hpp"
#include "silence.hpp"

namespace zfix {

using Bytes = std::vector<uint8_t>;

template <size_t N>
inline Bytes bytesOf(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Rewrites crc1 and crc2 of a whole frame from its byte 4 and its content.
inline void setCheckWords(Bytes& f) {
  zaltrin::ac3_crc_init();
  const zaltrin::FrameSizes s = zaltrin::sizeLookup(f[4] >> 6, f[4] & 0x3F);
  const uint32_t c1 = zaltrin::ac3_crc1_word(f.data(), s.crc1Words);
  f[2] = static_cast<uint8_t>(c1 >> 8);
  f[3] = static_cast<uint8_t>(c1);
  const int32_t n = 2 * s.words;
  const uint32_t c2 = zaltrin::ac3_crc(f.data() + 2 * s.crc1Words, n - 2 * s.crc1Words - 2, 0);
  f[n - 2] = static_cast<uint8_t>(c2 >> 8);
  f[n - 1] = static_cast<uint8_t>(c2);
}

// A frame for byte 4 `sizeByte` with pseudo-random content and no 0x0B in it (so that no
// sync word hides inside), the given third-last byte, and valid check words.
inline Bytes makeFrame(uint8_t sizeByte, uint32_t seed, uint8_t thirdLast = 0xA0) {
  const zaltrin::FrameSizes s = zaltrin::sizeLookup(sizeByte >> 6, sizeByte & 0x3F);
  Bytes f(static_cast<size_t>(2 * s.words));
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : f) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
    if (b == 0x0B) b = 0x0C;
  }
  f[0] = 0x0B;
  f[1] = 0x77;
  f[4] = sizeByte;
  f[f.size() - 3] = thirdLast;
  setCheckWords(f);
  return f;
}

// A frame with a broken crc2 (one audio byte changed after the check words were set).
inline Bytes damaged(Bytes f) {
  uint8_t& b = f[f.size() - 10];
  b = b == 0x55 ? 0x66 : 0x55;
  return f;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A temporary file holding `data`, open for reading at offset 0. fclose removes it.
inline FILE* streamOf(const Bytes& data) {
  FILE* f = std::tmpfile();
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::rewind(f);
  return f;
}

}  // namespace zfix
