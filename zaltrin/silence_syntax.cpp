#include "silence_syntax.hpp"

#include <cstring>

#include "bitreader.hpp"
#include "bitwriter.hpp"
#include "crc.hpp"
#include "silence_fields.hpp"

namespace zaltrin {

namespace {

constexpr uint32_t kSyncword = 0x0B77;

constexpr bool hasCmixlev(uint32_t acmod) { return (acmod & 1) != 0 && acmod != 1; }
constexpr bool hasSurmixlev(uint32_t acmod) { return (acmod & 4) != 0; }
constexpr bool hasDsurmod(uint32_t acmod) { return acmod == 2; }

// The highest bsid this syntax is written for; a later one is written as this.
constexpr uint32_t kHighestBsid = 8;

constexpr int32_t kRematrixBands = 4;  // without coupling
constexpr int32_t kBlocks = 6;

// The frame's last bits: auxdatae, crcrsv, crc2.
constexpr int32_t kTailBits = 1 + 1 + 16;

void writeSyncinfo(BitWriter* w, uint8_t sizeByte) {
  putBits(w, kSyncword, 16);       // syncword
  putBits(w, 0, 16);               // crc1, computed once the frame is complete
  putBits(w, sizeByte >> 6, 2);    // fscod
  putBits(w, sizeByte & 0x3F, 6);  // frmsizecod
}

void writeBsi(BitWriter* w, const SilenceLayout& l) {
  const uint32_t acmod = l.acmod & 7u;
  putBits(w, l.bsid > kHighestBsid ? kHighestBsid : l.bsid, 5);  // bsid
  putBits(w, l.bsmod, 3);                                        // bsmod
  putBits(w, acmod, 3);                                          // acmod
  if (hasCmixlev(acmod)) putBits(w, l.cmixlev, 2);               // cmixlev
  if (hasSurmixlev(acmod)) putBits(w, l.surmixlev, 2);           // surmixlev
  if (hasDsurmod(acmod)) putBits(w, l.dsurmod, 2);               // dsurmod
  putBits(w, l.lfeon, 1);                                        // lfeon
  putBits(w, l.dialnorm, 5);                                     // dialnorm
  putBits(w, 0, 1);                                              // compre
  putBits(w, 0, 1);                                              // langcode
  putBits(w, 0, 1);                                              // audprodie
  if (acmod == 0) {                                              // 1+1: the second channel's fields
    putBits(w, l.dialnorm, 5);                                   // dialnorm2
    putBits(w, 0, 1);                                            // compr2e
    putBits(w, 0, 1);                                            // langcod2e
    putBits(w, 0, 1);                                            // audprodi2e
  }
  putBits(w, 0, 1);  // copyrightb
  putBits(w, 1, 1);  // origbs
  putBits(w, 0, 1);  // timecod1e (xbsi1e with bsid 6)
  putBits(w, 0, 1);  // timecod2e (xbsi2e with bsid 6)
  putBits(w, 0, 1);  // addbsie
}

// One audio block without audio. Block 0 sends the strategies, exponents and bit allocation
// that A/52 requires in the first block; blocks 1 to 5 reuse them.
void writeAudblk(BitWriter* w, const SilenceLayout& l, int32_t blk) {
  const uint32_t acmod = l.acmod & 7u;
  const int32_t nfchans = kFullBandwidthChannels[acmod];
  const bool lfeon = (l.lfeon & 1u) != 0;
  const bool first = blk == 0;

  for (int32_t ch = 0; ch < nfchans; ++ch) putBits(w, 0, 1);  // blksw: long transform
  for (int32_t ch = 0; ch < nfchans; ++ch) putBits(w, 0, 1);  // dithflag: no dither, so zero bits decode to 0
  putBits(w, 0, 1);                                           // dynrnge
  if (acmod == 0) putBits(w, 0, 1);                           // dynrng2e

  const uint32_t cplstre = first ? 1 : 0;
  putBits(w, cplstre, 1);             // cplstre
  if (cplstre) putBits(w, 0, 1);      // cplinu: no coupling, so no coupling fields follow

  if (acmod == 2) {
    const uint32_t rematstr = first ? 1 : 0;
    putBits(w, rematstr, 1);  // rematstr
    if (rematstr)
      for (int32_t rbnd = 0; rbnd < kRematrixBands; ++rbnd) putBits(w, 0, 1);  // rematflg
  }

  const uint32_t chexpstr = first ? kExpD45 : kExpReuse;
  for (int32_t ch = 0; ch < nfchans; ++ch) putBits(w, chexpstr, 2);  // chexpstr
  if (lfeon) putBits(w, first ? kLfeExpNew : kLfeExpReuse, 1);       // lfeexpstr

  if (chexpstr != kExpReuse)
    for (int32_t ch = 0; ch < nfchans; ++ch) putBits(w, kChbwcod, 6);  // chbwcod
  if (chexpstr != kExpReuse)
    for (int32_t ch = 0; ch < nfchans; ++ch) {
      writeQuietestExponents(w, kD45Groups);  // exps[ch][grp]
      putBits(w, 0, 2);                       // gainrng
    }
  if (lfeon && first) writeQuietestExponents(w, kLfeGroups);  // lfeexps[grp]

  const uint32_t baie = first ? 1 : 0;
  putBits(w, baie, 1);  // baie
  if (baie) {
    putBits(w, kSdcycod, 2);   // sdcycod
    putBits(w, kFdcycod, 2);   // fdcycod
    putBits(w, kSgaincod, 2);  // sgaincod
    putBits(w, kDbpbcod, 2);   // dbpbcod
    putBits(w, kFloorcod, 3);  // floorcod
  }
  const uint32_t snroffste = first ? 1 : 0;
  putBits(w, snroffste, 1);  // snroffste
  if (snroffste) {
    putBits(w, kCsnroffst, 6);  // csnroffst
    for (int32_t ch = 0; ch < nfchans; ++ch) {
      putBits(w, kFsnroffst, 4);  // fsnroffst
      putBits(w, kFgaincod, 3);   // fgaincod
    }
    if (lfeon) {
      putBits(w, kFsnroffst, 4);  // lfefsnroffst
      putBits(w, kFgaincod, 3);   // lfefgaincod
    }
  }
  putBits(w, 0, 1);  // deltbaie
  putBits(w, 0, 1);  // skiple
  // Mantissas: every bap is 0, so none are sent.
}

}  // namespace

bool readSilenceLayout(const uint8_t* frame, int32_t bytes, SilenceLayout* layout) {
  if (bytes < 0) return false;
  BitReader r{frame, bytes > kMaxFrameBytes ? 8 * kMaxFrameBytes : 8 * bytes, 40};  // bsi follows syncinfo
  const auto field = [&r](int32_t bits) { return static_cast<uint8_t>(readBits(&r, bits)); };
  SilenceLayout l;
  l.bsid = field(5);
  l.bsmod = field(3);
  l.acmod = field(3);
  l.cmixlev = hasCmixlev(l.acmod) ? field(2) : 0;
  l.surmixlev = hasSurmixlev(l.acmod) ? field(2) : 0;
  l.dsurmod = hasDsurmod(l.acmod) ? field(2) : 0;
  l.lfeon = field(1);
  l.dialnorm = field(5);
  if (r.overrun) return false;
  *layout = l;
  return true;
}

SilenceLayout defaultSilenceLayout(int32_t kbps) {
  SilenceLayout l;
  if (kbps >= 320) {  // 3/2 + LFE, centre and surround mix levels code 1
    l.acmod = 7;
    l.cmixlev = 1;
    l.surmixlev = 1;
    l.lfeon = 1;
  } else {  // 2/0, dsurmod 2
    l.acmod = 2;
    l.dsurmod = 2;
  }
  return l;
}

int32_t buildTrueSilence(const SilenceLayout& layout, uint8_t sizeByte, uint8_t* dest) {
  const FrameSizes sizes = sizeLookup(sizeByte >> 6, sizeByte & 0x3Fu);
  if (sizes.words == 0) return 0;
  const int32_t frameBytes = 2 * sizes.words;
  const int32_t frameBits = 16 * sizes.words;
  std::memset(dest, 0, static_cast<size_t>(frameBytes));

  BitWriter w{dest, frameBits - 16};  // everything but crc2
  writeSyncinfo(&w, sizeByte);
  writeBsi(&w, layout);
  for (int32_t blk = 0; blk < kBlocks; ++blk) {
    writeAudblk(&w, layout, blk);
    // Blocks 0 and 1 must lie within the first 5/8 of the frame, the part crc1 covers.
    if (blk == 1 && w.position > 16 * sizes.crc1Words) return 0;
  }
  // auxdata: the unused bits up to auxdatae stay zero; then errorcheck.
  skipTo(&w, frameBits - kTailBits);
  putBits(&w, 0, 1);  // auxdatae
  putBits(&w, 0, 1);  // crcrsv
  if (w.overflow) return 0;

  storeWord(dest + 2, ac3_crc1_word(dest, sizes.crc1Words));                                  // crc1
  storeWord(dest + frameBytes - 2,                                                            // crc2
            ac3_crc(dest + 2 * sizes.crc1Words, frameBytes - 2 * sizes.crc1Words - 2, 0));
  return frameBytes;
}

}  // namespace zaltrin
