// E-AC-3 frames made for the tests from the Annex E syntax: a header record as the reader
// makes it, its true silence, and a dependent substream's frame with a channel map.
#pragma once

#include <cstdint>

#include "bitwriter.hpp"
#include "crc.hpp"
#include "eac3.hpp"
#include "eac3_silence.hpp"
#include "test_util.hpp"

namespace eac3build {

using namespace zaltrin;

// A header record as the reader makes it, from the fields silence keeps.
inline Eac3Header headerOf(uint8_t strmtyp, int32_t frameBytes, uint8_t fscod, uint8_t numblkscod, uint8_t acmod,
                           uint8_t lfeon) {
  constexpr int32_t rates[3] = {48000, 44100, 32000};
  constexpr int32_t blocks[4] = {1, 2, 3, 6};
  Eac3Header h;
  h.syncword = 0x0B77;
  h.strmtyp = strmtyp;
  h.frmsiz = static_cast<uint16_t>(frameBytes / 2 - 1);
  h.fscod = fscod;
  h.numblkscod = numblkscod;
  h.acmod = acmod;
  h.lfeon = lfeon;
  h.bsid = kEac3Bsid;
  h.dialnorm = 27;
  h.frameBytes = frameBytes;
  h.blocks = blocks[numblkscod];
  h.sampleRate = rates[fscod];
  return h;
}

inline testutil::Bytes silence(const Eac3Header& like) {
  testutil::Bytes f(kEac3MaxFrameBytes);
  f.resize(static_cast<size_t>(buildEac3Silence(like, f.data())));
  return f;
}

// A dependent frame of 7.1's back surround pair: strmtyp 1, acmod 2/0, chanmape with the
// Lrs/Rrs location (chanmap bit 6 from the left), infomdat with bsmod, and no audio blocks
// decoded here: the rest zero up to a valid crc2.
inline constexpr uint16_t kLrsRrs = 0x8000 >> 6;
inline testutil::Bytes dependentFrame(int32_t frameBytes) {
  testutil::Bytes f(static_cast<size_t>(frameBytes));
  BitWriter w{f.data(), 8 * frameBytes};
  putBits(&w, 0x0B77, 16);                                        // syncword
  putBits(&w, kStrmtypDependent, 2);                              // strmtyp
  putBits(&w, 0, 3);                                              // substreamid
  putBits(&w, static_cast<uint32_t>(frameBytes / 2 - 1), 11);     // frmsiz
  putBits(&w, 0, 2);                                              // fscod: 48 kHz
  putBits(&w, 3, 2);                                              // numblkscod: 6 blocks
  putBits(&w, 2, 3);                                              // acmod 2/0
  putBits(&w, 0, 1);                                              // lfeon
  putBits(&w, 16, 5);                                             // bsid
  putBits(&w, 27, 5);                                             // dialnorm
  putBits(&w, 0, 1);                                              // compre
  putBits(&w, 1, 1);                                              // chanmape
  putBits(&w, kLrsRrs, 16);                                       // chanmap
  putBits(&w, 0, 1);                                              // mixmdate
  putBits(&w, 1, 1);                                              // infomdate
  putBits(&w, 0, 3);                                              // bsmod
  putBits(&w, 0, 1);                                              // copyrightb
  putBits(&w, 1, 1);                                              // origbs
  putBits(&w, 0, 2);                                              // dsurmod
  putBits(&w, 0, 2);                                              // dheadphonmod
  putBits(&w, 0, 1);                                              // audprodie
  putBits(&w, 0, 1);                                              // sourcefscod
  putBits(&w, 0, 1);                                              // addbsie
  const uint32_t crc2 = ac3_crc(f.data() + 2, frameBytes - 4, 0);
  f[static_cast<size_t>(frameBytes - 2)] = static_cast<uint8_t>(crc2 >> 8);
  f[static_cast<size_t>(frameBytes - 1)] = static_cast<uint8_t>(crc2);
  return f;
}

}  // namespace eac3build
