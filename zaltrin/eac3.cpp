#include "eac3.hpp"

#include "bitreader.hpp"
#include "crc.hpp"

namespace zaltrin {

namespace {

constexpr uint32_t kSyncword = 0x0B77;

// Sample rate in Hz by fscod 0 to 2, and by fscod2 0 to 2 where fscod is 3 (half the rate).
constexpr int32_t kSampleRates[3] = {48000, 44100, 32000};
constexpr int32_t kReducedSampleRates[3] = {24000, 22050, 16000};
// Audio blocks per syncframe by numblkscod.
constexpr int32_t kBlocksPerFrame[4] = {1, 2, 3, 6};
constexpr uint8_t kSixBlocks = 3;

static_assert(2 * (0x7FF + 1) == kEac3MaxFrameBytes, "frmsiz's 11 bits give at most 4096 bytes");

// The frame's last bits, behind auxdata: auxdatae, encinfo, crc2.
constexpr int32_t kTailBits = 1 + 1 + 16;

// bsid lies at byte 5, bits 7-3, in both the A/52 and the Annex E syntax, so that a decoder
// tells them apart before reading on.
constexpr int32_t kBsidByte = 5;

// mixmdat: the mixing metadata of E.1.2.2, passed over field by field.
void skipMixingMetadata(BitReader* r, const Eac3Header& h) {
  if (h.acmod > 2) skipBits(r, 2);                        // dmixmod
  if ((h.acmod & 1) && h.acmod > 2) skipBits(r, 3 + 3);   // ltrtcmixlev, lorocmixlev
  if (h.acmod & 4) skipBits(r, 3 + 3);                    // ltrtsurmixlev, lorosurmixlev
  if (h.lfeon && readBits(r, 1)) skipBits(r, 5);          // lfemixlevcode, lfemixlevcod
  if (h.strmtyp != kStrmtypIndependent) return;
  if (readBits(r, 1)) skipBits(r, 6);                     // pgmscle, pgmscl
  if (h.acmod == 0 && readBits(r, 1)) skipBits(r, 6);     // pgmscl2e, pgmscl2
  if (readBits(r, 1)) skipBits(r, 6);                     // extpgmscle, extpgmscl
  switch (readBits(r, 2)) {                               // mixdef
    case 1: skipBits(r, 1 + 1 + 3); break;                // premixcmpsel, drcsrc, premixcmpscl
    case 2: skipBits(r, 12); break;                       // mixdata
    case 3: skipBits(r, 8 * (static_cast<int32_t>(readBits(r, 5)) + 2)); break;  // mixdeflen, mixdata
    default: break;
  }
  if (h.acmod < 2) {
    if (readBits(r, 1)) skipBits(r, 8 + 6);                    // paninfoe, panmean, paninfo
    if (h.acmod == 0 && readBits(r, 1)) skipBits(r, 8 + 6);    // paninfo2e, panmean2, paninfo2
  }
  if (readBits(r, 1)) {                                        // frmmixcfginfoe
    if (h.numblkscod == 0) {
      skipBits(r, 5);                                          // blkmixcfginfo[0]
    } else {
      for (int32_t blk = 0; blk < kBlocksPerFrame[h.numblkscod]; ++blk)
        if (readBits(r, 1)) skipBits(r, 5);                    // blkmixcfginfoe, blkmixcfginfo[blk]
    }
  }
}

// infomdat: the informational metadata of E.1.2.2, kept (silence carries bsmod and the rest).
void readInformationalMetadata(BitReader* r, Eac3Header* h) {
  h->bsmod = static_cast<uint8_t>(readBits(r, 3));
  h->copyrightb = static_cast<uint8_t>(readBits(r, 1));
  h->origbs = static_cast<uint8_t>(readBits(r, 1));
  if (h->acmod == 2) {
    h->dsurmod = static_cast<uint8_t>(readBits(r, 2));
    h->dheadphonmod = static_cast<uint8_t>(readBits(r, 2));
  }
  if (h->acmod >= 6) h->dsurexmod = static_cast<uint8_t>(readBits(r, 2));
  h->audprodie = static_cast<uint8_t>(readBits(r, 1));
  if (h->audprodie) {
    h->mixlevel = static_cast<uint8_t>(readBits(r, 5));
    h->roomtyp = static_cast<uint8_t>(readBits(r, 2));
    h->adconvtyp = static_cast<uint8_t>(readBits(r, 1));
  }
  if (h->acmod == 0) {
    h->audprodi2e = static_cast<uint8_t>(readBits(r, 1));
    if (h->audprodi2e) {
      h->mixlevel2 = static_cast<uint8_t>(readBits(r, 5));
      h->roomtyp2 = static_cast<uint8_t>(readBits(r, 2));
      h->adconvtyp2 = static_cast<uint8_t>(readBits(r, 1));
    }
  }
  if (h->fscod < 3) h->sourcefscod = static_cast<uint8_t>(readBits(r, 1));
}

}  // namespace

Eac3Read readEac3Header(const uint8_t* bytes, int32_t avail, Eac3Header* header) {
  if (avail < 2) return Eac3Read::TooShort;
  if (bytes[0] != (kSyncword >> 8) || bytes[1] != (kSyncword & 0xFF)) return Eac3Read::NoSyncword;
  if (avail <= kBsidByte) return Eac3Read::TooShort;
  if ((bytes[kBsidByte] >> 3) < kEac3LowestBsid) return Eac3Read::NotAnnexE;

  Eac3Header h;
  BitReader r{bytes, 8 * (avail < kEac3MaxFrameBytes ? avail : kEac3MaxFrameBytes)};
  h.syncword = static_cast<uint16_t>(readBits(&r, 16));
  h.strmtyp = static_cast<uint8_t>(readBits(&r, 2));
  if (h.strmtyp == 3) return Eac3Read::Invalid;
  h.substreamid = static_cast<uint8_t>(readBits(&r, 3));
  h.frmsiz = static_cast<uint16_t>(readBits(&r, 11));
  h.frameBytes = 2 * (h.frmsiz + 1);
  // Nothing behind the frame is read: a field that would lie there makes the frame invalid.
  if (h.frameBytes < avail) r.sizeBits = 8 * h.frameBytes;
  h.fscod = static_cast<uint8_t>(readBits(&r, 2));
  if (h.fscod == 3) {
    h.fscod2 = static_cast<uint8_t>(readBits(&r, 2));
    if (h.fscod2 == 3) return Eac3Read::Invalid;
    h.numblkscod = kSixBlocks;
  } else {
    h.numblkscod = static_cast<uint8_t>(readBits(&r, 2));
  }
  h.acmod = static_cast<uint8_t>(readBits(&r, 3));
  h.lfeon = static_cast<uint8_t>(readBits(&r, 1));
  h.bsid = static_cast<uint8_t>(readBits(&r, 5));
  if (h.bsid > kEac3Bsid) return Eac3Read::Invalid;
  h.dialnorm = static_cast<uint8_t>(readBits(&r, 5));
  h.compre = static_cast<uint8_t>(readBits(&r, 1));
  if (h.compre) h.compr = static_cast<uint8_t>(readBits(&r, 8));
  if (h.acmod == 0) {
    h.dialnorm2 = static_cast<uint8_t>(readBits(&r, 5));
    h.compr2e = static_cast<uint8_t>(readBits(&r, 1));
    if (h.compr2e) h.compr2 = static_cast<uint8_t>(readBits(&r, 8));
  }
  if (h.strmtyp == kStrmtypDependent) {
    h.chanmape = static_cast<uint8_t>(readBits(&r, 1));
    if (h.chanmape) h.chanmap = static_cast<uint16_t>(readBits(&r, 16));
  }
  h.mixmdate = static_cast<uint8_t>(readBits(&r, 1));
  if (h.mixmdate) skipMixingMetadata(&r, h);
  h.infomdate = static_cast<uint8_t>(readBits(&r, 1));
  if (h.infomdate) readInformationalMetadata(&r, &h);
  if (h.strmtyp == kStrmtypIndependent && h.numblkscod != kSixBlocks) h.convsync = static_cast<uint8_t>(readBits(&r, 1));
  if (h.strmtyp == kStrmtypConverted) {
    h.blkid = h.numblkscod == kSixBlocks ? 1 : static_cast<uint8_t>(readBits(&r, 1));
    if (h.blkid) h.frmsizecod = static_cast<uint8_t>(readBits(&r, 6));
  }
  h.addbsie = static_cast<uint8_t>(readBits(&r, 1));
  if (h.addbsie) skipBits(&r, 8 * (static_cast<int32_t>(readBits(&r, 6)) + 1));  // addbsil, addbsi
  if (r.overrun) return avail < h.frameBytes ? Eac3Read::TooShort : Eac3Read::Invalid;
  h.audfrmBit = r.position;
  if (h.audfrmBit + kTailBits > 8 * h.frameBytes) return Eac3Read::Invalid;

  h.blocks = kBlocksPerFrame[h.numblkscod];
  h.sampleRate = h.fscod == 3 ? kReducedSampleRates[h.fscod2] : kSampleRates[h.fscod];
  *header = h;
  return Eac3Read::Ok;
}

bool eac3CheckPasses(const uint8_t* frame, int32_t frameBytes) {
  return frameBytes > 2 && ac3_crc(frame + 2, frameBytes - 2, 0) == 0;
}

uint32_t eac3CheckWord(const uint8_t* frame, int32_t frameBytes) { return ac3_crc(frame + 2, frameBytes - 4, 0); }

Eac3Substream eac3Substream(const Eac3Header& header) {
  return {header.strmtyp == kStrmtypDependent, header.substreamid};
}

Eac3Steady eac3Steady(const Eac3Header& header) {
  return {header.sampleRate, header.blocks, header.acmod, header.lfeon, header.chanmape, header.chanmap};
}

bool eac3MayStandIn(const Eac3Header& a, const Eac3Header& b) {
  return eac3Substream(a) == eac3Substream(b) && a.frameBytes == b.frameBytes && eac3Steady(a) == eac3Steady(b);
}

}  // namespace zaltrin
