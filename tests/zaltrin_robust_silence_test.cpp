// The silence `zaltrin --robust` writes, end to end: small ffmpeg-made streams (made by
// tests/data/make_robust_silence_fixtures.sh) with frames damaged here, repaired by the built
// program with --conceal=silence. Every frame keeps the stream's layout, each damaged frame
// becomes the silence the builder makes for the stream's layout at its own byte 4, and where
// ffmpeg is installed the
// output decodes with its CRC checks on, without error, to exact zeros where the silence is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "silence_syntax.hpp"
#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

using namespace zaltrin;
using zfix::Bytes;

namespace {

const std::string kExe = ZALTRIN_EXE;
const std::string kData = TEST_DATA_DIR;
constexpr size_t kSamplesPerFrame = 1536;
constexpr size_t kSamplesPerBlock = 256;

struct Frame {
  size_t offset;
  size_t size;
};

// Frames laid back to back from offset 0, as encoder output and the repaired output are.
std::vector<Frame> splitFrames(const Bytes& s) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (at + 5 <= s.size()) {
    EXPECT_TRUE(s[at] == 0x0B && s[at + 1] == 0x77) << "no sync word at " << at;
    const FrameSizes z = sizeLookup(s[at + 4] >> 6, s[at + 4] & 0x3F);
    if (z.words == 0) break;
    frames.push_back({at, static_cast<size_t>(2 * z.words)});
    at += 2 * static_cast<size_t>(z.words);
  }
  EXPECT_EQ(at, s.size());
  return frames;
}

bool checkWordsValid(const uint8_t* f, size_t size) {
  const FrameSizes z = sizeLookup(f[4] >> 6, f[4] & 0x3F);
  return static_cast<size_t>(2 * z.words) == size && ac3_crc(f + 2, 2 * z.crc1Words - 2, 0) == 0 &&
         ac3_crc(f + 2 * z.crc1Words, static_cast<int32_t>(size) - 2 * z.crc1Words, 0) == 0;
}

struct RobustSilenceCase {
  const char* name;
  const char* fixture;
  uint8_t acmod;
  uint8_t lfeon;
  int32_t channels;
  std::vector<size_t> damaged;  // frame indexes from 0
};

// 5.1 at 192 kbit/s, where the default mode writes stereo silence; mono, where it writes
// stereo, with a damaged first frame (its layout comes from the first intact frame); and
// 48 kbit/s, where the default mode's silence does not fit. Two neighbours in the first case
// give a frame whose whole duration is silence.
const RobustSilenceCase kCases[] = {
    {"Surround192k", "surround48_192k.ac3", 7, 1, 6, {2, 6, 7}},
    {"Mono64k", "mono48_64k.ac3", 1, 0, 1, {0, 5}},
    {"Stereo48k", "stereo48_48k.ac3", 2, 0, 2, {3, 9, 10}},
};

void PrintTo(const RobustSilenceCase& c, std::ostream* os) { *os << c.fixture; }

class RobustSilence : public ::testing::TestWithParam<RobustSilenceCase> {
 protected:
  void SetUp() override { ac3_crc_init(); }
};

// One byte in the middle of the frame changed: crc1 or crc2 fails, the header stays whole
// and no sync word appears.
void damageFrame(Bytes* s, const Frame& f) {
  uint8_t& b = (*s)[f.offset + f.size / 2];
  b ^= 0xA5;
  for (size_t i = f.offset + 1; i + 1 < f.offset + f.size; ++i)
    ASSERT_FALSE((*s)[i] == 0x0B && (*s)[i + 1] == 0x77) << "damage made a sync word at " << i;
}

TEST_P(RobustSilence, DamagedFramesBecomeTrueSilenceInTheStreamsLayout) {
  const RobustSilenceCase& c = GetParam();
  const Bytes clean = testutil::readFile(kData + "/" + c.fixture);
  const std::vector<Frame> frames = splitFrames(clean);
  ASSERT_GE(frames.size(), 12u);
  Bytes input = clean;
  for (size_t k : c.damaged) damageFrame(&input, frames[k]);

  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), input);
  const testutil::RunResult r =
      testutil::run(kExe, {"--robust", "--conceal=silence", dir.file("in.ac3"), dir.file("out.ac3")});
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes out = testutil::readFile(dir.file("out.ac3"));
  const std::vector<Frame> outFrames = splitFrames(out);
  ASSERT_EQ(outFrames.size(), frames.size()) << r.out;

  // The encoder writes one layout throughout: the one every silence frame must take.
  SilenceLayout streamLayout;
  ASSERT_TRUE(readSilenceLayout(clean.data(), static_cast<int32_t>(clean.size()), &streamLayout));
  ASSERT_EQ(streamLayout.acmod, c.acmod);
  ASSERT_EQ(streamLayout.lfeon, c.lfeon);

  for (size_t k = 0; k < outFrames.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k + 1));
    const uint8_t* f = out.data() + outFrames[k].offset;
    EXPECT_TRUE(checkWordsValid(f, outFrames[k].size));
    SilenceLayout l;
    ASSERT_TRUE(readSilenceLayout(f, static_cast<int32_t>(outFrames[k].size), &l));
    EXPECT_EQ(l.acmod, c.acmod);
    EXPECT_EQ(l.lfeon, c.lfeon);
    const bool damaged = std::find(c.damaged.begin(), c.damaged.end(), k) != c.damaged.end();
    if (damaged) {
      uint8_t silence[kMaxFrameBytes];
      const int32_t n = buildTrueSilence(streamLayout, input[frames[k].offset + 4], silence);
      ASSERT_EQ(static_cast<size_t>(n), outFrames[k].size);
      EXPECT_EQ(std::memcmp(f, silence, outFrames[k].size), 0) << "the builder's silence for the stream's layout";
    } else {
      EXPECT_EQ(std::memcmp(f, clean.data() + frames[k].offset, frames[k].size), 0) << "intact frame as read";
    }
  }

  REQUIRE_TOOLS(testutil::kFfmpeg);
  std::string messages;
  const int status =
      testutil::shell("ffmpeg -nostdin -hide_banner -v error -xerror -err_detect crccheck -f ac3 -i '" +
                          dir.file("out.ac3") + "' -c:a pcm_f32le -f f32le '" + dir.file("out.raw") + "'",
                      &messages);
  EXPECT_EQ(status, 0) << messages;
  EXPECT_EQ(messages, "");
  const Bytes pcm = testutil::readFile(dir.file("out.raw"));
  const size_t ch = static_cast<size_t>(c.channels);
  ASSERT_EQ(pcm.size(), outFrames.size() * kSamplesPerFrame * ch * 4) << c.channels << " channels";
  // A silence frame's first block still carries the overlap of the frame before it (the
  // second half of that frame's last transform); from its second block on every sample is 0.
  // The first frame of a stream has nothing before it.
  for (size_t k : c.damaged) {
    const size_t from = (k * kSamplesPerFrame + (k == 0 ? 0 : kSamplesPerBlock)) * ch;
    const size_t to = (k + 1) * kSamplesPerFrame * ch;
    size_t nonZero = 0;
    for (size_t i = from; i < to; ++i) {
      float v;
      std::memcpy(&v, pcm.data() + 4 * i, 4);
      if (v != 0.0f) ++nonZero;
    }
    EXPECT_EQ(nonZero, 0u) << "frame " << k + 1 << ": samples not zero after its first block";
  }
  // And the frames around it carry the tones, so the zeros are the silence's own.
  float peak = 0;
  for (size_t i = 0; i + 4 <= pcm.size(); i += 4) {
    float v;
    std::memcpy(&v, pcm.data() + i, 4);
    peak = std::max(peak, v < 0 ? -v : v);
  }
  EXPECT_GT(peak, 0.1f);
}

INSTANTIATE_TEST_SUITE_P(FfmpegStreams, RobustSilence, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RobustSilenceCase>& info) { return info.param.name; });

}  // namespace
