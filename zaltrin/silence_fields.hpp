// The audio block fields that carry no audio, shared by the A/52 silence and the Annex E
// silence: the same exponent coding and bit allocation hold in both syntaxes.
#pragma once

#include <cstdint>

#include "bitwriter.hpp"

namespace zaltrin {

// nfchans, the full-bandwidth channels, by acmod: 1+1, 1/0, 2/0, 3/0, 2/1, 3/1, 2/2, 3/2.
constexpr int32_t kFullBandwidthChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// Exponent strategies (chexpstr): reuse the previous block's exponents, or new D45 exponents
// (one differential per four coefficients, the fewest exponents a strategy can send).
constexpr uint32_t kExpReuse = 0;
constexpr uint32_t kExpD45 = 3;
// lfeexpstr: reuse, or new D15 exponents (the LFE channel's only strategy).
constexpr uint32_t kLfeExpReuse = 0;
constexpr uint32_t kLfeExpNew = 1;

// The lowest channel bandwidth code, and what it gives: endmant = (chbwcod + 12) * 3 + 37
// coefficients, coded in D45 as truncate((endmant - 1 + 9) / 12) groups behind the
// absolute exponent.
constexpr uint32_t kChbwcod = 0;
constexpr int32_t kEndmant = (static_cast<int32_t>(kChbwcod) + 12) * 3 + 37;
constexpr int32_t kD45Groups = (kEndmant - 1 + 9) / 12;
static_assert(kEndmant == 73 && kD45Groups == 6, "D45 groups cover every coefficient below endmant");
// The LFE channel always has nlfegrps = 2 groups (seven exponents).
constexpr int32_t kLfeGroups = 2;

// Exponents: the 4-bit absolute exponent at its largest value, and the largest exponent
// (the smallest coefficient amplitude, 2^-24) the differentials may reach.
constexpr int32_t kLargestAbsexp = 15;
constexpr int32_t kLargestExponent = 24;

// Bit allocation parameters (baie), each at the value that raises the masking curve most:
// slowest slow and fast decay, smallest slow gain, largest dB per bit, highest floor, and
// the smallest fast gain. With the SNR offsets at their lowest (csnroffst 0, fsnroffst 0,
// snroffset -960) no coefficient gets a mantissa bit; these values keep that so even for a
// decoder that runs the whole allocation instead of taking the zero-offset shortcut.
constexpr uint32_t kSdcycod = 0;
constexpr uint32_t kFdcycod = 0;
constexpr uint32_t kSgaincod = 3;
constexpr uint32_t kDbpbcod = 3;
constexpr uint32_t kFloorcod = 0;
constexpr uint32_t kFgaincod = 0;
constexpr uint32_t kCsnroffst = 0;
constexpr uint32_t kFsnroffst = 0;

// exps[ch][0] and the groups behind it: the absolute exponent at its largest, then each
// differential as large as the range allows (at most +2, never past exponent 24), three
// differentials per 7-bit group as 25 * M1 + 5 * M2 + M3 with M = differential + 2.
inline void writeQuietestExponents(BitWriter* w, int32_t groups) {
  int32_t exponent = kLargestAbsexp;
  putBits(w, static_cast<uint32_t>(exponent), 4);
  for (int32_t g = 0; g < groups; ++g) {
    uint32_t group = 0;
    for (int32_t k = 0; k < 3; ++k) {
      const int32_t differential = kLargestExponent - exponent < 2 ? kLargestExponent - exponent : 2;
      exponent += differential;
      group = group * 5 + static_cast<uint32_t>(differential + 2);
    }
    putBits(w, group, 7);
  }
}

// A 16-bit word, most significant byte first.
inline void storeWord(uint8_t* at, uint32_t word) {
  at[0] = static_cast<uint8_t>(word >> 8);
  at[1] = static_cast<uint8_t>(word & 0xFF);
}

}  // namespace zaltrin
