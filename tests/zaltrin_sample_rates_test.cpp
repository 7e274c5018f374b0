// No padding across sample rates: the padder refuses a target of another sample rate and
// leaves the frame as it was, and a damaged header that claims another sample rate becomes
// silence of its own length without breaking any other frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_program.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using zfix::Bytes;
using zfix::concat;
using zfix::makeFrame;
using zprog::kBanner;

namespace {

TEST(SampleRates, ThePadderRefusesATargetOfAnotherSampleRate) {
  ac3_crc_init();
  static uint8_t buffer[kFrameBufferBytes];
  const Bytes frame = makeFrame(0x14, 1);  // 48 kHz, 192 kbit/s, 768 bytes
  for (const uint8_t target : {uint8_t{0x64}, uint8_t{0x94}, uint8_t{0x54}}) {  // 44.1 kHz 36, 32 kHz 20, 44.1 kHz 20
    SCOPED_TRACE(int(target));
    const std::vector<zruns::WalkedFrame> frames = zruns::classicFrames(concat({frame, makeFrame(target, 2)}));
    ASSERT_EQ(frames.size(), 2u);
    ac3FrameInfo fi = frames[0].info;
    const ac3FrameInfo peak = frames[1].info;
    std::copy(frames[0].bytes.begin(), frames[0].bytes.end(), buffer);
    const ac3FrameInfo before = fi;
    std::fill(buffer + frame.size(), buffer + kFrameBufferBytes, 0xEE);
    EXPECT_EQ(patchFrame(&fi, buffer, peak), -1);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer));
    EXPECT_TRUE(std::all_of(buffer + frame.size(), buffer + kFrameBufferBytes, [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(fi.frameSize, before.frameSize);
    EXPECT_EQ(fi.frmsizecod, before.frmsizecod);
    EXPECT_EQ(fi.crc1, before.crc1);
    EXPECT_EQ(fi.crc2, before.crc2);
  }
}

TEST(SampleRates, ADamagedHeaderOfAnotherSampleRateBreaksNoOtherFrame) {
  const Bytes original = zprog::fixture("stereo48_192k.ac3");  // 24 frames of 768 bytes, code 20
  const std::vector<zprog::Frame> frames = zprog::splitFrames(original);
  ASSERT_EQ(frames.size(), 24u);
  Bytes input = original;
  input[frames[4].offset + 4] = 0x64;  // frame 5 claims 44.1 kHz, code 36: 2786 bytes
  const zprog::Outcome o = zprog::repairFile(input);
  EXPECT_EQ(o.status, 0);

  // Frame 5's claimed length covers frames 6 to 8; the walk finds frame 9 next (number 6).
  std::string messages = kBanner;
  size_t number = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i >= 5 && i <= 7) continue;
    ++number;
    const std::string at = std::to_string(number) + " (" + std::to_string(32 * number) + "ms)";
    if (i == 4) {
      messages += "Replacing Frame " + at + " with silence\n";
      continue;
    }
    messages += "Could not patch frame " + at + " from 20 to 36 bitrate.\n";
  }
  EXPECT_EQ(o.out, messages);
  const size_t silenceAt = frames[4].offset, silenceBytes = 2786;
  ASSERT_EQ(o.output.size(), original.size() - 4 * 768 + silenceBytes);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + silenceAt, o.output.begin()));
  EXPECT_TRUE(std::equal(original.begin() + frames[8].offset, original.end(), o.output.begin() + silenceAt + silenceBytes));
  // Every frame out, the silence of the damaged one included, has its own rate, size and
  // valid check words.
  for (size_t at = 0; at < o.output.size();) {
    const FrameSizes z = sizeLookup(o.output[at + 4] >> 6, o.output[at + 4] & 0x3F);
    ASSERT_GT(z.words, 0) << at;
    EXPECT_TRUE(zprog::checkWordsValid(o.output.data() + at, 2 * static_cast<size_t>(z.words))) << at;
    EXPECT_EQ(o.output[at + 4], at == silenceAt ? 0x64 : 0x14) << at;
    at += 2 * static_cast<size_t>(z.words);
  }
}

}  // namespace
