// The E-AC-3 frame layer (A/52 Annex E): the bit stream information read once into a record
// in bit stream order, the check word over the whole frame, the substream a frame belongs to,
// and the values that stay the same from frame to frame within one substream.
#pragma once

#include <cstdint>

namespace zaltrin {

// frmsiz has 11 bits: at most 2048 words.
constexpr int32_t kEac3MaxFrameBytes = 4096;
// syncword and the bsi fields up to frmsiz: what a frame's length is read from.
constexpr int32_t kEac3LengthBytes = 4;
// bsid of Annex E; 11 to 15 are reserved for Annex E style streams a decoder of bsid 16 reads.
constexpr uint8_t kEac3Bsid = 16;
constexpr uint8_t kEac3LowestBsid = 11;
// A/52 5.2 and E.1: samples per audio block.
constexpr int32_t kSamplesPerBlock = 256;

// strmtyp: an independent substream, a dependent substream (extra channels of the independent
// substream with the same substreamid before it), an independent substream converted from
// AC-3. 3 is reserved.
constexpr uint8_t kStrmtypIndependent = 0;
constexpr uint8_t kStrmtypDependent = 1;
constexpr uint8_t kStrmtypConverted = 2;

// One E-AC-3 syncframe's syncinfo and bsi, in bit stream order. Fields a condition of the
// syntax leaves out are 0. The mixing metadata and the additional bsi are passed over (only
// their presence is kept): silence sends neither.
struct Eac3Header {
  uint16_t syncword = 0;     // 0x0B77
  uint8_t strmtyp = 0;       // 2 bits
  uint8_t substreamid = 0;   // 3 bits
  uint16_t frmsiz = 0;       // 11 bits: frame length in words less one
  uint8_t fscod = 0;         // 2 bits; 3: the rate is fscod2's
  uint8_t fscod2 = 0;        // 2 bits, with fscod 3 only
  uint8_t numblkscod = 0;    // 2 bits, or 3 (six blocks) with fscod 3
  uint8_t acmod = 0;         // 3 bits
  uint8_t lfeon = 0;         // 1 bit
  uint8_t bsid = 0;          // 5 bits
  uint8_t dialnorm = 0;      // 5 bits
  uint8_t compre = 0;        // 1 bit
  uint8_t compr = 0;         // 8 bits
  uint8_t dialnorm2 = 0;     // acmod 0 (1+1): 5 bits
  uint8_t compr2e = 0;       // acmod 0: 1 bit
  uint8_t compr2 = 0;        // 8 bits
  uint8_t chanmape = 0;      // strmtyp 1: 1 bit
  uint16_t chanmap = 0;      // 16 bits, bit 15 the first location (L)
  uint8_t mixmdate = 0;      // 1 bit; the mixing metadata behind it is passed over
  uint8_t infomdate = 0;     // 1 bit
  uint8_t bsmod = 0;         // 3 bits
  uint8_t copyrightb = 0;    // 1 bit
  uint8_t origbs = 0;        // 1 bit
  uint8_t dsurmod = 0;       // acmod 2: 2 bits
  uint8_t dheadphonmod = 0;  // acmod 2: 2 bits
  uint8_t dsurexmod = 0;     // acmod 6 and 7: 2 bits
  uint8_t audprodie = 0;     // 1 bit
  uint8_t mixlevel = 0;      // 5 bits
  uint8_t roomtyp = 0;       // 2 bits
  uint8_t adconvtyp = 0;     // 1 bit
  uint8_t audprodi2e = 0;    // acmod 0: 1 bit
  uint8_t mixlevel2 = 0;     // 5 bits
  uint8_t roomtyp2 = 0;      // 2 bits
  uint8_t adconvtyp2 = 0;    // 1 bit
  uint8_t sourcefscod = 0;   // fscod below 3: 1 bit
  uint8_t convsync = 0;      // strmtyp 0 with fewer than six blocks: 1 bit
  uint8_t blkid = 0;         // strmtyp 2: 1 bit, or 1 with six blocks
  uint8_t frmsizecod = 0;    // with blkid: 6 bits
  uint8_t addbsie = 0;       // 1 bit; the additional bsi behind it is passed over
  // Derived from the fields above.
  int32_t frameBytes = 0;    // 2 x (frmsiz + 1)
  int32_t blocks = 0;        // 1, 2, 3 or 6
  int32_t sampleRate = 0;    // Hz
  int32_t audfrmBit = 0;     // bit offset of audfrm, from the sync word's first bit
};

enum class Eac3Read {
  Ok,
  TooShort,     // the bytes given end inside bsi
  NoSyncword,   // the first two bytes are not 0x0B 0x77
  NotAnnexE,    // bsid 10 or lower: an A/52 (AC-3) frame
  Invalid,      // strmtyp 3, fscod2 3, bsid above 16, or bsi too long for the frame
};

// Reads the syncinfo and bsi of the frame that begins at bytes[0], of which `avail` bytes may
// be read (only bytes of the frame itself are). *header is written only with Ok.
Eac3Read readEac3Header(const uint8_t* bytes, int32_t avail, Eac3Header* header);

// Samples per channel in a frame of `header`.
inline int32_t eac3Samples(const Eac3Header& header) { return header.blocks * kSamplesPerBlock; }

// Annex E has no crc1: crc2, the last word, is the CRC of A/52 over the whole frame behind the
// sync word, so that the CRC of bytes 2 to frameBytes - 1 is zero in an intact frame. The
// CRC tables must be ready (ac3_crc_init).
bool eac3CheckPasses(const uint8_t* frame, int32_t frameBytes);
// The crc2 word that makes a frame of frameBytes (bytes 0 to frameBytes - 3 as they are) pass.
uint32_t eac3CheckWord(const uint8_t* frame, int32_t frameBytes);

// The substream a frame belongs to: independent (strmtyp 0 or 2) or dependent (strmtyp 1),
// and its substreamid. A program carries up to eight of each.
struct Eac3Substream {
  bool dependent = false;
  uint8_t substreamid = 0;
};
inline bool operator==(Eac3Substream a, Eac3Substream b) {
  return a.dependent == b.dependent && a.substreamid == b.substreamid;
}
inline bool operator!=(Eac3Substream a, Eac3Substream b) { return !(a == b); }
Eac3Substream eac3Substream(const Eac3Header& header);
// 0 to 15: independent substreams 0 to 7, then dependent substreams 0 to 7, for per-substream tables.
constexpr int32_t kEac3Substreams = 16;
inline int32_t eac3SubstreamIndex(Eac3Substream s) { return (s.dependent ? 8 : 0) + (s.substreamid & 7); }

// What does not change from frame to frame within one substream: the sample rate, the block
// count and the channel layout (acmod, lfeon, and a dependent substream's channel map).
// The frame length may: at 44.1 kHz an encoder alternates lengths one word apart to keep its
// bit rate, as AC-3's odd and even frame-size codes do.
struct Eac3Steady {
  int32_t sampleRate = 0;
  int32_t blocks = 0;
  uint8_t acmod = 0;
  uint8_t lfeon = 0;
  uint8_t chanmape = 0;
  uint16_t chanmap = 0;
};
inline bool operator==(const Eac3Steady& a, const Eac3Steady& b) {
  return a.sampleRate == b.sampleRate && a.blocks == b.blocks && a.acmod == b.acmod && a.lfeon == b.lfeon &&
         a.chanmape == b.chanmape && a.chanmap == b.chanmap;
}
inline bool operator!=(const Eac3Steady& a, const Eac3Steady& b) { return !(a == b); }
Eac3Steady eac3Steady(const Eac3Header& header);

// True when frame `a` may stand in for frame `b` (the robust repeat): the same substream,
// the same length and the same steady values, so that the stream around it stays valid.
bool eac3MayStandIn(const Eac3Header& a, const Eac3Header& b);

}  // namespace zaltrin
