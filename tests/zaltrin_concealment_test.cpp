// Concealment with --robust end to end, on an ffmpeg-made stream with bit errors
// (tests/data/make_concealment_fixture.sh): each repeated frame is a copy of the intact frame
// its message names, the outputs of both strategies decode without an error in ffmpeg with its
// CRC checks and in GStreamer's a52dec with max-errors=0, and decoded, the repeats are nearer
// the undamaged stream than silence is (bench/audible_damage.py --compare: the mean
// log-spectral distance per 1536-sample block).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "frame.hpp"
#include "test_util.hpp"

using testutil::Bytes;

namespace {

const std::string kExe = ZALTRIN_EXE;
const std::string kData = TEST_DATA_DIR;
const std::string kClean = kData + "/music48_192k.ac3";
const std::string kDamaged = kData + "/music48_192k_bit_errors.ac3";

// The frames of a stream laid back to back from offset 0, as encoder and repair output are.
std::vector<Bytes> framesOf(const Bytes& s) {
  std::vector<Bytes> frames;
  size_t at = 0;
  while (at + 5 <= s.size()) {
    const zaltrin::FrameSizes z = zaltrin::sizeLookup(s[at + 4] >> 6, s[at + 4] & 0x3F);
    const size_t n = 2 * static_cast<size_t>(z.words);
    if (n == 0 || at + n > s.size()) break;
    frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  EXPECT_EQ(at, s.size());
  return frames;
}

// `zaltrin --robust [--conceal=X]` on the damaged fixture into dir/OUT; returns its messages.
std::string repair(const testutil::TempDir& dir, const std::string& conceal, const std::string& out) {
  std::vector<std::string> args = {"--robust"};
  if (!conceal.empty()) args.push_back("--conceal=" + conceal);
  args.push_back(kDamaged);
  args.push_back(dir.file(out));
  const testutil::RunResult r = testutil::run(kExe, args);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(Concealment, RepeatedFramesAreCopiesOfTheIntactFramesTheirMessagesName) {
  testutil::TempDir dir;
  const std::string messages = repair(dir, "", "out.ac3");  // repeat: the robust default
  const std::vector<Bytes> clean = framesOf(testutil::readFile(kClean));
  const std::vector<Bytes> out = framesOf(testutil::readFile(dir.file("out.ac3")));
  ASSERT_EQ(out.size(), clean.size());
  std::vector<bool> repeated(out.size(), false);
  std::istringstream lines(messages);
  for (std::string line; std::getline(lines, line);) {
    unsigned number = 0, from = 0;
    if (std::sscanf(line.c_str(), "Replacing Frame %u (%*ums) with frame %u", &number, &from) != 2) continue;
    const size_t n = number - 1, source = from - 1;
    ASSERT_LT(n, out.size());
    EXPECT_EQ(source + 1, n) << "the frame right before it was intact";
    EXPECT_TRUE(out[n] == out[source]) << "frame " << n + 1 << " is a copy of frame " << source + 1;
    repeated[n] = true;
  }
  size_t repeats = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    if (repeated[k]) {
      ++repeats;
      EXPECT_FALSE(out[k] == clean[k]) << "frame " << k + 1 << " was damaged";
    } else {
      EXPECT_TRUE(out[k] == clean[k]) << "frame " << k + 1 << " was intact and is kept as it was";
    }
  }
  EXPECT_EQ(repeats, 5u) << messages;  // the fixture's damaged frames: 8, 10, 17, 25, 31
}

TEST(Concealment, OutputsOfBothStrategiesDecodeWithoutErrorInFfmpegAndGstreamer) {
  REQUIRE_TOOLS(testutil::kFfmpeg);
  REQUIRE_TOOLS(testutil::kGstreamerA52dec);
  testutil::TempDir dir;
  for (const std::string conceal : {"repeat", "silence"}) {
    SCOPED_TRACE(conceal);
    const std::string out = dir.file(conceal + ".ac3");
    repair(dir, conceal, conceal + ".ac3");
    std::string messages;
    int status = testutil::shell("ffmpeg -nostdin -hide_banner -v error -xerror -err_detect crccheck -f ac3 -i '" +
                                     out + "' -f null -",
                                 &messages);
    EXPECT_EQ(status, 0) << messages;
    EXPECT_EQ(messages, "");
    // max-errors=0: the first block a52dec cannot decode fails the pipeline.
    status = testutil::shell(
        "gst-launch-1.0 -q filesrc location='" + out + "' ! ac3parse ! a52dec max-errors=0 ! fakesink", &messages);
    EXPECT_EQ(status, 0) << messages;
    EXPECT_EQ(messages, "");
  }
}

// The figure bench/audible_damage.py --compare prints for the output against the clean stream.
double logSpectralDistance(const std::string& output) {
  std::string line;
  const std::string script = AUDIBLE_DAMAGE_SCRIPT;
  const int status = testutil::shell("python3 '" + script + "' --compare '" + kClean + "' '" + output + "'", &line);
  EXPECT_EQ(status, 0) << line;
  double lsd = -1;
  EXPECT_EQ(std::sscanf(line.c_str(), "lsd %lf", &lsd), 1) << line;
  return lsd;
}

TEST(Concealment, RepeatsAreNearerTheUndamagedStreamThanSilence) {
  REQUIRE_TOOLS(testutil::kAudibleDamage);
  testutil::TempDir dir;
  repair(dir, "repeat", "repeat.ac3");
  repair(dir, "silence", "silence.ac3");
  const double repeat = logSpectralDistance(dir.file("repeat.ac3"));
  const double silence = logSpectralDistance(dir.file("silence.ac3"));
  // Mean log-spectral distance over the 32 blocks, in dB (5 of them concealed).
  EXPECT_NEAR(repeat, 2.81, 0.05);
  EXPECT_NEAR(silence, 4.39, 0.05);
  EXPECT_LT(repeat, silence - 1.0);
}

}  // namespace
