// Frames for the zaltrin tests: stored silence frames as byte vectors, frames of made-up
// content with valid (or deliberately broken) check words, and streams in temporary files.
#pragma once

#include <cstdio>
#include <cstdint>
#include <initializer_list>
#include <random>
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

// A stream of intact and damaged frames of several sizes and rates, with stray 0x0B bytes,
// sync words with reserved byte-4 codes, 0x0B 0x0B 0x77, sync words cut short and random
// garbage between them, cut at a random point.
inline Bytes randomStream(std::mt19937& rng) {
  static const uint8_t sizeBytes[] = {0x10, 0x14, 0x1E, 0x25, 0x4B, 0x50, 0x11, 0x8A, 0xA4, 0x00};
  Bytes s;
  const int pieces = static_cast<int>(rng() % 12);
  for (int i = 0; i < pieces; ++i) {
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        const uint8_t code = sizeBytes[rng() % (sizeof sizeBytes)];
        Bytes f = makeFrame(code, static_cast<uint32_t>(rng()), (rng() & 1) ? 0xA2 : 0xA0);
        if (rng() % 3 == 0) f[rng() % f.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        s.insert(s.end(), f.begin(), f.end());
        break;
      }
      case 3:  // a sync word whose byte 4 has no table entry, or reserved fscod
        s.insert(s.end(), {0x0B, 0x77, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                           static_cast<uint8_t>((rng() & 1) ? 0xC0 | (rng() & 0x3F) : 38 + rng() % 26)});
        break;
      case 4:
        s.insert(s.end(), {0x0B, 0x0B, 0x77});
        break;
      case 5:
        s.push_back(0x0B);
        break;
      default: {
        const size_t n = rng() % 3000;
        for (size_t k = 0; k < n; ++k) {
          const uint32_t x = rng();
          s.push_back(x % 7 == 0 ? 0x0B : x % 11 == 0 ? 0x77 : static_cast<uint8_t>(x >> 8));
        }
      }
    }
  }
  if (!s.empty() && rng() % 3 == 0) s.resize(rng() % s.size());
  return s;
}

// What `dd conv=swab` does: each pair exchanged, an odd last byte left as it is.
inline Bytes swab(Bytes b) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
  return b;
}

// An E-AC-3 sync word and header: bsid in byte 5, a frame of 2 x (frmsiz + 1) bytes.
inline Bytes eac3Frame(uint32_t frmsiz, uint8_t bsid) {
  Bytes f(2 * (frmsiz + 1), 0x5A);
  f[0] = 0x0B;
  f[1] = 0x77;
  f[2] = static_cast<uint8_t>(frmsiz >> 8);
  f[3] = static_cast<uint8_t>(frmsiz);
  f[4] = 0x34;
  f[5] = static_cast<uint8_t>(bsid << 3);
  return f;
}

}  // namespace zfix
