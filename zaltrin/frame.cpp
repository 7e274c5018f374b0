#include "frame.hpp"

#include <cstddef>
#include <cstring>

#include "crc.hpp"

namespace zaltrin {

namespace {

// The 5/8 sizes follow from the frame lengths; check every entry against the A/52 rule.
constexpr bool crc1SizesFollowLengths() {
  for (int c = 0; c < 19; ++c) {
    const int32_t lengths[4] = {bitrates[19 + c], bitrates[38 + c], bitrates[57 + c], bitrates[38 + c] + 1};
    for (int row = 0; row < 4; ++row) {
      const int32_t n = lengths[row];
      if (crc1_sizes[19 * row + c] != (n >> 1) + (n >> 3)) return false;
    }
  }
  return true;
}
static_assert(crc1SizesFollowLengths(), "crc1_sizes must be the 5/8 sizes of the frame lengths");
static_assert(sizeLookup(2, 37).words * 2 == kMaxFrameBytes, "longest frame: 32 kHz, 640 kbit/s");
static_assert(sizeLookup(1, 1).words == 70 && sizeLookup(1, 1).crc1Words == 43, "44.1 kHz odd code");

// crc2: the CRC of bytes 2w to 2F - 3, the last 3/8 of the frame less the crc2 word.
uint32_t crc2Of(const uint8_t* frame, FrameSizes sizes) {
  return ac3_crc(frame + 2 * sizes.crc1Words, 2 * (sizes.words - sizes.crc1Words) - 2, 0);
}


}  // namespace

ac3FrameInfo headerRecord(const uint8_t* header, int64_t at) {
  ac3FrameInfo fi;
  fi.sizeByte = header[4];
  fi.fscod = static_cast<uint8_t>(header[4] >> 6);
  fi.frmsizecod = static_cast<uint8_t>(header[4] & 0x3F);
  fi.crc1 = (static_cast<uint32_t>(header[2]) << 8) | header[3];
  fi.filePos = at;
  fi.frameSize = sizeLookup(fi.fscod, fi.frmsizecod).words;
  return fi;
}

bool checkWordsPass(const uint8_t* frame, FrameSizes sizes) {
  return ac3_crc(frame + 2, 2 * sizes.crc1Words - 2, 0) == 0 &&
         ac3_crc(frame + 2 * sizes.crc1Words, 2 * (sizes.words - sizes.crc1Words), 0) == 0;
}

ac3FrameInfo frameRecord(const uint8_t* frame, int64_t at, FrameSizes sizes) {
  const int32_t n = 2 * sizes.words;
  ac3FrameInfo fi = headerRecord(frame, at);
  fi.crc2 = (static_cast<uint32_t>(frame[n - 2]) << 8) | frame[n - 1];
  fi.auxFlag = frame[n - 3] & 0x02;
  return fi;
}

int patchFrame(ac3FrameInfo* fi, uint8_t* frame, ac3FrameInfo newFrame, const CheckWords* known) {
  if (fi->auxFlag != 0) return -1;
  // Byte 4 is written whole, fscod included, while the check words follow the frame's own
  // rate: a target of another sample rate (a damaged header as the peak) would label the
  // frame with a rate its length and check words do not have.
  if ((newFrame.sizeByte >> 6) != fi->fscod) return -1;
  const int32_t n = 2 * fi->frameSize;
  const int32_t m = 2 * newFrame.frameSize;
  if (m < n) return -1;
  // Same sample rate, so the 5/8 boundary is the target's own frame's.
  const FrameSizes lookup = sizeLookup(fi->fscod, newFrame.frmsizecod);
  if (lookup.words == 0 || n < 6 || m > kMaxFrameBytes) return -1;  // not a frame the reader returns
  const FrameSizes sizes{newFrame.frameSize, lookup.crc1Words};
  if (m > n) {
    // Every bit ahead of crc2 stays where the decoder reads it, the third-last byte with
    // the last audio bits included. The zero words go behind it; the new third-last byte
    // carries crcrsv and a clear auxdatae.
    const uint8_t crcrsv = frame[n - 3] & 0x01;
    std::memset(frame + n - 2, 0, static_cast<size_t>(m - 4 - (n - 2) + 1));
    frame[m - 3] = crcrsv;
  }
  frame[4] = newFrame.sizeByte;
  fi->frameSize = newFrame.frameSize;
  fi->frmsizecod = newFrame.frmsizecod;
  fi->crc1Calc = known != nullptr ? known->crc1 : ac3_crc1_word(frame, sizes.crc1Words);
  fi->crc2Calc = known != nullptr ? known->crc2 : crc2Of(frame, sizes);
  frame[2] = static_cast<uint8_t>(fi->crc1Calc >> 8);
  frame[3] = static_cast<uint8_t>(fi->crc1Calc & 0xFF);
  frame[m - 2] = static_cast<uint8_t>(fi->crc2Calc >> 8);
  frame[m - 1] = static_cast<uint8_t>(fi->crc2Calc & 0xFF);
  fi->crc1 = fi->crc1Calc;
  fi->crc2 = fi->crc2Calc;
  return 0;
}

}  // namespace zaltrin
