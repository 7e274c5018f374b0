// The silence frames: the thirteen stored frames, the choice by bit rate, and the frames
// built by the same rule for a damaged frame's own length and sample rate.
#include <gtest/gtest.h>

#include <algorithm>

#include "zaltrin_fixtures.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using zfix::Bytes;

namespace {

// The one frame the classic walk finds in `size` bytes, with the verdict on its check words.
zruns::WalkedFrame readOne(const uint8_t* data, size_t size) {
  const auto frames = zruns::classicFrames(Bytes(data, data + size));
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? zruns::WalkedFrame{ac3FrameInfo{}, false, {}} : frames[0];
}

struct StoredCase {
  const char* name;
  const uint8_t* data;
  size_t size;
  int32_t kbps;
  uint8_t sizeByte;
  uint32_t crc1;
  bool surround;
};

#define STORED(a, kbps, byte4, crc1, surround) {#a, a.data(), a.size(), kbps, byte4, crc1, surround}
const StoredCase kStoredCases[] = {
    STORED(ac3_96k2_48, 96, 0x0C, 0x25C0, false),    STORED(ac3_112k2_48, 112, 0x0E, 0xDAC2, false),
    STORED(ac3_128k2_48, 128, 0x10, 0xDFC2, false),  STORED(ac3_160k2_48, 160, 0x12, 0x20C0, false),
    STORED(ac3_192k2_48, 192, 0x14, 0xA1C3, false),  STORED(ac3_224k2_48, 224, 0x16, 0x5EC1, false),
    STORED(ac3_256k2_48, 256, 0x18, 0x23C0, false),  STORED(ac3_320k6_48, 320, 0x1A, 0x56A4, true),
    STORED(ac3_384k6_48, 384, 0x1C, 0xD7A7, true),   STORED(ac3_448k6_48, 448, 0x1E, 0x28A5, true),
    STORED(ac3_512k6_48, 512, 0x20, 0xDDA7, true),   STORED(ac3_576k6_48, 576, 0x22, 0x22A5, true),
    STORED(ac3_640k6_48, 640, 0x24, 0xA3A6, true),
};
#undef STORED

TEST(Silence, StoredFramesAreCompleteValidFramesOfTheirRate) {
  ac3_crc_init();
  for (const StoredCase& c : kStoredCases) {
    EXPECT_EQ(c.size, static_cast<size_t>(4 * c.kbps)) << c.name;
    EXPECT_EQ(c.data[0], 0x0B) << c.name;
    EXPECT_EQ(c.data[1], 0x77) << c.name;
    EXPECT_EQ(c.data[4], c.sizeByte) << c.name;
    EXPECT_EQ(static_cast<uint32_t>(c.data[2] << 8 | c.data[3]), c.crc1) << c.name;
    // The body of the layout from byte 5, zero bytes behind it.
    const StoredCase& first = c.surround ? kStoredCases[7] : kStoredCases[0];
    const size_t bodyEnd = c.surround ? 519 : 213;
    EXPECT_TRUE(std::equal(c.data + 5, c.data + bodyEnd, first.data + 5)) << c.name;
    EXPECT_TRUE(std::all_of(c.data + bodyEnd, c.data + c.size, [](uint8_t b) { return b == 0; })) << c.name;

    const zruns::WalkedFrame read = readOne(c.data, c.size);
    EXPECT_EQ(read.info.frameSize * 2, static_cast<int32_t>(c.size)) << c.name;
    EXPECT_TRUE(read.intact) << c.name;
    EXPECT_EQ(read.info.crc2, 0u) << c.name;
    EXPECT_EQ(read.info.auxFlag, 0) << c.name;

    const StoredFrame chosen = storedSilenceFor(c.kbps);
    EXPECT_EQ(chosen.data, c.data) << c.name;
    EXPECT_EQ(chosen.size, static_cast<int32_t>(c.size)) << c.name;
  }
  // Bodies: stereo starts 0x40 0x53 (bsid 8, acmod 2), 3/2 + LFE 0x40 0xEB (acmod 7).
  EXPECT_EQ(ac3_96k2_48[5], 0x40);
  EXPECT_EQ(ac3_96k2_48[6], 0x53);
  EXPECT_EQ(ac3_320k6_48[6], 0xEB);
}

TEST(Silence, LowRatesFallBackToThe128kStereoFrame) {
  for (int32_t kbps : {32, 40, 48, 56, 64, 80, 0, 1000}) {
    EXPECT_EQ(storedSilenceFor(kbps).data, ac3_128k2_48.data()) << kbps;
    EXPECT_EQ(storedSilenceFor(kbps).size, 512) << kbps;
  }
}

// For every valid header, what a damaged frame is replaced with.
TEST(Silence, ReplacementForEverySampleRateAndCode) {
  ac3_crc_init();
  static uint8_t buffer[kFrameBufferBytes];
  for (uint8_t fscod = 0; fscod < 3; ++fscod) {
    for (uint8_t code = 0; code < 38; ++code) {
      SCOPED_TRACE(testing::Message() << "fscod " << int(fscod) << " code " << int(code));
      const uint8_t sizeByte = static_cast<uint8_t>(fscod << 6 | code);
      ac3FrameInfo damaged;
      damaged.fscod = fscod;
      damaged.frmsizecod = code;
      damaged.sizeByte = sizeByte;
      damaged.frameSize = sizeLookup(fscod, code).words;
      const size_t n = static_cast<size_t>(2 * damaged.frameSize);
      std::fill(buffer, buffer + sizeof buffer, 0xEE);
      copySilence(damaged, buffer);

      const int32_t kbps = bitrates[code >> 1];
      const StoredFrame stored = storedSilenceFor(kbps);
      const bool surround = kbps >= 320;
      const size_t bodyEnd = surround ? 519 : 213;
      if (fscod == 0 && kbps >= 96) {
        EXPECT_TRUE(std::equal(stored.data, stored.data + n, buffer)) << "the stored frame of its rate";
        continue;
      }
      if (bodyEnd + 3 > n) {
        // Too short for a body (below 56 kbit/s at 48 and 44.1 kHz, 32 kbit/s at 32 kHz).
        EXPECT_TRUE((fscod < 2 && kbps < 56) || (fscod == 2 && kbps == 32));
        EXPECT_TRUE(std::equal(stored.data, stored.data + stored.size, buffer)) << "the stored frame whole";
        continue;
      }
      // Built by the rule for the frame's own byte 4, at its own length.
      const zruns::WalkedFrame read = readOne(buffer, n);
      EXPECT_EQ(read.info.frameSize, damaged.frameSize);
      EXPECT_EQ(read.info.sizeByte, sizeByte);
      EXPECT_TRUE(read.intact);
      EXPECT_EQ(read.info.auxFlag, 0);
      const uint8_t* layoutFrame = surround ? ac3_320k6_48.data() : ac3_96k2_48.data();
      EXPECT_TRUE(std::equal(buffer + 5, buffer + bodyEnd, layoutFrame + 5));
      EXPECT_TRUE(std::all_of(buffer + bodyEnd, buffer + n - 2, [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(buffer[n], 0xEE) << "nothing written past the frame";
    }
  }
}

}  // namespace
