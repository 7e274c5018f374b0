#include "eac3_silence.hpp"

#include <cstring>

#include "bitwriter.hpp"
#include "silence_fields.hpp"

namespace zaltrin {

namespace {

constexpr uint32_t kSyncword = 0x0B77;
constexpr uint8_t kSixBlocks = 3;
constexpr int32_t kRematrixBands = 4;  // without coupling and spectral extension
// The frame's last bits: auxdatae, encinfo, crc2.
constexpr int32_t kTailBits = 1 + 1 + 16;

void writeBsi(BitWriter* w, const Eac3Header& h) {
  putBits(w, kSyncword, 16);                              // syncword
  putBits(w, h.strmtyp, 2);                               // strmtyp
  putBits(w, h.substreamid, 3);                           // substreamid
  putBits(w, h.frmsiz, 11);                               // frmsiz
  putBits(w, h.fscod, 2);                                 // fscod
  putBits(w, h.fscod == 3 ? h.fscod2 : h.numblkscod, 2);  // fscod2 or numblkscod
  putBits(w, h.acmod, 3);                                 // acmod
  putBits(w, h.lfeon, 1);                                 // lfeon
  putBits(w, h.bsid, 5);                                  // bsid
  putBits(w, h.dialnorm, 5);                              // dialnorm
  putBits(w, 0, 1);                                       // compre
  if (h.acmod == 0) {                                     // 1+1: the second channel's fields
    putBits(w, h.dialnorm2, 5);                           // dialnorm2
    putBits(w, 0, 1);                                     // compr2e
  }
  if (h.strmtyp == kStrmtypDependent) {
    putBits(w, h.chanmape, 1);                    // chanmape
    if (h.chanmape) putBits(w, h.chanmap, 16);    // chanmap: which channels this substream carries
  }
  putBits(w, 0, 1);  // mixmdate: mix levels mean nothing for silence
  putBits(w, h.infomdate, 1);  // infomdate
  if (h.infomdate) {
    putBits(w, h.bsmod, 3);       // bsmod
    putBits(w, h.copyrightb, 1);  // copyrightb
    putBits(w, h.origbs, 1);      // origbs
    if (h.acmod == 2) {
      putBits(w, h.dsurmod, 2);       // dsurmod
      putBits(w, h.dheadphonmod, 2);  // dheadphonmod
    }
    if (h.acmod >= 6) putBits(w, h.dsurexmod, 2);  // dsurexmod
    putBits(w, h.audprodie, 1);                    // audprodie
    if (h.audprodie) {
      putBits(w, h.mixlevel, 5);   // mixlevel
      putBits(w, h.roomtyp, 2);    // roomtyp
      putBits(w, h.adconvtyp, 1);  // adconvtyp
    }
    if (h.acmod == 0) {
      putBits(w, h.audprodi2e, 1);  // audprodi2e
      if (h.audprodi2e) {
        putBits(w, h.mixlevel2, 5);   // mixlevel2
        putBits(w, h.roomtyp2, 2);    // roomtyp2
        putBits(w, h.adconvtyp2, 1);  // adconvtyp2
      }
    }
    if (h.fscod < 3) putBits(w, h.sourcefscod, 1);  // sourcefscod
  }
  if (h.strmtyp == kStrmtypIndependent && h.numblkscod != kSixBlocks) putBits(w, h.convsync, 1);  // convsync
  if (h.strmtyp == kStrmtypConverted) {
    if (h.numblkscod != kSixBlocks) putBits(w, h.blkid, 1);  // blkid
    if (h.blkid || h.numblkscod == kSixBlocks) putBits(w, h.frmsizecod, 6);  // frmsizecod
  }
  putBits(w, 0, 1);  // addbsie
}

// audfrm: per-block exponent strategies in the blocks (expstre), no adaptive hybrid transform,
// the SNR offsets once for the frame (snroffststr 0), no transient pre-noise processing, no
// block switching, dither flags and bit allocation parameters sent (dithflage, bamode) so
// that they can be set, fast gain codes sent (frmfgaincode), no delta bit allocation, skip
// fields or spectral extension attenuation, no coupling.
void writeAudfrm(BitWriter* w, const Eac3Header& h) {
  const int32_t nfchans = kFullBandwidthChannels[h.acmod & 7];
  if (h.numblkscod == kSixBlocks) {
    putBits(w, 1, 1);  // expstre
    putBits(w, 0, 1);  // ahte
  }
  putBits(w, 0, 2);  // snroffststr
  putBits(w, 0, 1);  // transproce
  putBits(w, 0, 1);  // blkswe
  putBits(w, 1, 1);  // dithflage
  putBits(w, 1, 1);  // bamode
  putBits(w, 1, 1);  // frmfgaincode
  putBits(w, 0, 1);  // dbaflde
  putBits(w, 0, 1);  // skipflde
  putBits(w, 0, 1);  // spxattene
  if (h.acmod > 1) {
    putBits(w, 0, 1);                                       // cplinu[0]
    for (int32_t blk = 1; blk < h.blocks; ++blk) putBits(w, 0, 1);  // cplstre[blk]: coupling stays off
  }
  for (int32_t blk = 0; blk < h.blocks; ++blk)
    for (int32_t ch = 0; ch < nfchans; ++ch) putBits(w, blk == 0 ? kExpD45 : kExpReuse, 2);  // chexpstr[blk][ch]
  if (h.lfeon)
    for (int32_t blk = 0; blk < h.blocks; ++blk) putBits(w, blk == 0 ? kLfeExpNew : kLfeExpReuse, 1);  // lfeexpstr
  if (h.strmtyp == kStrmtypIndependent) {
    // The strategies a converter to A/52 would use: with six blocks they must be sent.
    const bool convexpstre = h.numblkscod == kSixBlocks;
    if (h.numblkscod != kSixBlocks) putBits(w, 0, 1);             // convexpstre
    if (convexpstre)
      for (int32_t ch = 0; ch < nfchans; ++ch) putBits(w, 0, 5);  // convexpstr[ch]
  }
  putBits(w, kCsnroffst, 6);  // frmcsnroffst
  putBits(w, kFsnroffst, 4);  // frmfsnroffst
  if (h.numblkscod != 0) putBits(w, 0, 1);  // blkstrtinfoe
}

// One audio block without audio. Block 0 sends the exponents and bit allocation parameters;
// later blocks reuse them. The fast gain codes go in every block, as a block without them
// takes the default code 4.
void writeAudblk(BitWriter* w, const Eac3Header& h, int32_t blk) {
  const uint32_t acmod = h.acmod & 7u;
  const int32_t nfchans = kFullBandwidthChannels[acmod];
  const bool first = blk == 0;

  for (int32_t ch = 0; ch < nfchans; ++ch) putBits(w, 0, 1);  // dithflag: no dither, so zero bits decode to 0
  putBits(w, 0, 1);                                           // dynrnge
  if (acmod == 0) putBits(w, 0, 1);                           // dynrng2e
  if (!first) putBits(w, 0, 1);                               // spxstre (1 in block 0)
  if (first) putBits(w, 0, 1);                                // spxinu
  // cplstre and cplinu were sent in audfrm: coupling is off and sends nothing here.
  if (acmod == 2) {
    if (!first) putBits(w, 0, 1);  // rematstr (1 in block 0)
    if (first)
      for (int32_t rbnd = 0; rbnd < kRematrixBands; ++rbnd) putBits(w, 0, 1);  // rematflg
  }
  if (first) {
    for (int32_t ch = 0; ch < nfchans; ++ch) putBits(w, kChbwcod, 6);  // chbwcod
    for (int32_t ch = 0; ch < nfchans; ++ch) {
      writeQuietestExponents(w, kD45Groups);  // exps[ch][grp]
      putBits(w, 0, 2);                       // gainrng
    }
    if (h.lfeon) writeQuietestExponents(w, kLfeGroups);  // lfeexps[grp]
  }
  putBits(w, first ? 1 : 0, 1);  // baie
  if (first) {
    putBits(w, kSdcycod, 2);   // sdcycod
    putBits(w, kFdcycod, 2);   // fdcycod
    putBits(w, kSgaincod, 2);  // sgaincod
    putBits(w, kDbpbcod, 2);   // dbpbcod
    putBits(w, kFloorcod, 3);  // floorcod
  }
  putBits(w, 1, 1);  // fgaincode
  for (int32_t ch = 0; ch < nfchans; ++ch) putBits(w, kFgaincod, 3);  // fgaincod
  if (h.lfeon) putBits(w, kFgaincod, 3);                               // lfefgaincod
  if (h.strmtyp == kStrmtypIndependent) putBits(w, 0, 1);             // convsnroffste
  // Mantissas: every bap is 0, so none are sent.
}

}  // namespace

int32_t buildEac3Silence(const Eac3Header& like, uint8_t* dest) {
  const int32_t frameBytes = like.frameBytes;
  if (frameBytes < 6 || frameBytes > kEac3MaxFrameBytes || like.blocks < 1) return 0;
  const int32_t frameBits = 8 * frameBytes;
  std::memset(dest, 0, static_cast<size_t>(frameBytes));

  BitWriter w{dest, frameBits - 16};  // everything but crc2
  writeBsi(&w, like);
  writeAudfrm(&w, like);
  for (int32_t blk = 0; blk < like.blocks; ++blk) writeAudblk(&w, like, blk);
  // auxdata: the unused bits up to auxdatae stay zero; then errorcheck.
  skipTo(&w, frameBits - kTailBits);
  putBits(&w, 0, 1);  // auxdatae
  putBits(&w, 0, 1);  // encinfo
  if (w.overflow) return 0;
  storeWord(dest + frameBytes - 2, eac3CheckWord(dest, frameBytes));  // crc2
  return frameBytes;
}

}  // namespace zaltrin
