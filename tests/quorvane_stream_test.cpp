// A real transport stream (tests/data/sample.ts, made by make_ts_fixture.sh): damaged
// with stray bytes between its packets, or carried in 204-byte packets, it must come
// out of quorvane as the original, byte for byte, and decode cleanly.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_util.hpp"

namespace {

using testutil::Bytes;

const std::string kSample = std::string(TEST_DATA_DIR) + "/sample.ts";

struct Repaired {
  testutil::RunResult run;
  Bytes output;
};

Repaired repair(const testutil::TempDir& dir, const Bytes& input, const std::string& length) {
  testutil::writeFile(dir.file("in.ts"), input);
  Repaired r;
  r.run = testutil::run(QUORVANE_EXE, {"in.ts", "out.ts", length}, dir.path());
  r.output = testutil::readFile(dir.file("out.ts"));
  return r;
}

std::string countLine(unsigned count) {
  char line[64];
  std::snprintf(line, sizeof line, "Found 0x%08X incomplete packets/sync errors\r\n", count);
  return line;
}

class QuorvaneStream : public ::testing::Test {
 protected:
  void SetUp() override {
    original = testutil::readFile(kSample);
    ASSERT_FALSE(original.empty());
    ASSERT_EQ(original.size() % 188, 0u);
  }
  Bytes original;
  testutil::TempDir dir;
};

TEST_F(QuorvaneStream, StrayBytesBetweenPacketsAreRemoved) {
  // Runs of 1 to 400 stray bytes without 0x47 in front of every third packet.
  std::mt19937 rng(2024);
  Bytes damaged;
  unsigned runs = 0;
  for (size_t at = 0; at < original.size(); at += 188) {
    if (at / 188 % 3 == 1) {
      size_t run = 1 + rng() % 400;
      for (size_t i = 0; i < run; ++i) {
        uint8_t b = static_cast<uint8_t>(rng());
        damaged.push_back(b == 0x47 ? 0xB8 : b);
      }
      ++runs;
    }
    damaged.insert(damaged.end(), original.begin() + static_cast<long>(at),
                   original.begin() + static_cast<long>(at + 188));
  }
  Repaired r = repair(dir, damaged, "188");
  EXPECT_EQ(r.run.status, 0);
  EXPECT_NE(r.run.out.find(countLine(runs)), std::string::npos) << r.run.out;
  EXPECT_TRUE(r.output == original);

  if (!testutil::haveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed: decoding check skipped";
  std::string report;
  int status = testutil::shell("ffprobe -v warning -count_frames -show_entries stream=codec_type,nb_read_frames"
                               " -of csv=p=0 '" + dir.file("out.ts") + "'", &report);
  EXPECT_EQ(status, 0);
  // Both streams are found and decoded, and ffprobe logs no warning or error ("[demuxer @ ...] ...").
  EXPECT_NE(report.find("video,"), std::string::npos) << report;
  EXPECT_NE(report.find("audio,"), std::string::npos) << report;
  EXPECT_EQ(report.find('['), std::string::npos) << report;
}

TEST_F(QuorvaneStream, Packets204GiveTheOriginal) {
  // 16 bytes after every packet, as a Reed-Solomon parity field would stand there.
  Bytes wide;
  for (size_t at = 0; at < original.size(); at += 188) {
    wide.insert(wide.end(), original.begin() + static_cast<long>(at),
                original.begin() + static_cast<long>(at + 188));
    for (int i = 0; i < 16; ++i) wide.push_back(static_cast<uint8_t>(0x47 + at + static_cast<size_t>(i)));
  }
  Repaired r = repair(dir, wide, "204");
  EXPECT_EQ(r.run.status, 0);
  EXPECT_NE(r.run.out.find(countLine(0)), std::string::npos) << r.run.out;
  EXPECT_TRUE(r.output == original);
}

}  // namespace
