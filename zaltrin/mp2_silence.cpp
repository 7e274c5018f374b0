#include "mp2_silence.hpp"

#include <cstring>

#include "bitwriter.hpp"

namespace zaltrin {

int32_t buildMp2Silence(const mp2Header& header, uint8_t* dest, int32_t capacity) {
  // The header goes out as given and is read back, so only what reads as Layer II is built.
  uint8_t headerBytes[kMp2HeaderBytes];
  writeMp2Header(header, headerBytes);
  mp2Header h;
  if (readMp2Header(headerBytes, &h) != mp2HeaderStatus::layer2 || h.frameBytes > capacity) return 0;
  const mp2AllocationLayout layout = mp2Allocation(h);

  std::memset(dest, 0, static_cast<size_t>(h.frameBytes));
  std::memcpy(dest, headerBytes, kMp2HeaderBytes);
  BitWriter w{dest, 8 * h.frameBytes, 8 * kMp2HeaderBytes};
  if (h.protection_bit == 0) putBits(&w, 0, 16);  // crc_check, filled in below
  // allocation[ch][sb] 0 everywhere: per channel below the bound, shared from it on.
  for (int32_t sb = 0; sb < layout.sblimit; ++sb)
    for (int32_t ch = 0; ch < (sb < layout.bound ? layout.channels : 1); ++ch) putBits(&w, 0, layout.nbal[sb]);
  // No scfsi, scale factor or sample follows an allocation of 0; the rest is ancillary data 0.
  skipTo(&w, 8 * h.frameBytes);
  if (w.overflow) return 0;

  if (h.protection_bit == 0) {
    uint16_t crc = 0;
    if (!computeMp2Crc(dest, h.frameBytes, &crc)) return 0;
    dest[4] = static_cast<uint8_t>(crc >> 8);
    dest[5] = static_cast<uint8_t>(crc);
  }
  return h.frameBytes;
}

int32_t buildMp2SilenceOfLength(const mp2Header& header, int32_t length, uint8_t* dest, int32_t capacity) {
  for (uint8_t padding_bit = 0; padding_bit < 2; ++padding_bit) {
    mp2Header padded = header;
    padded.padding_bit = padding_bit;
    uint8_t bytes[kMp2HeaderBytes];
    writeMp2Header(padded, bytes);
    if (readMp2Header(bytes, &padded) == mp2HeaderStatus::layer2 && padded.frameBytes == length)
      return buildMp2Silence(padded, dest, capacity);
  }
  return 0;
}

}  // namespace zaltrin
