// A real transport stream (tests/data/sample.ts, made by make_ts_fixture.sh): damaged
// with stray bytes between its packets, or carried in 204-byte packets, it must come
// out of quorvane as the original, byte for byte, and decode cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_util.hpp"

namespace {

using testutil::Bytes;

const std::string kSample = std::string(TEST_DATA_DIR) + "/sample.ts";

struct Repaired {
  testutil::RunResult run;
  Bytes output;
};

Repaired repair(const testutil::TempDir& dir, const Bytes& input, const std::string& length, bool robust = false) {
  testutil::writeFile(dir.file("in.ts"), input);
  Repaired r;
  std::vector<std::string> args = {"in.ts", "out.ts", length};
  if (robust) args.insert(args.begin(), "--robust");
  r.run = testutil::run(QUORVANE_EXE, args, dir.path());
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
  Bytes packet(size_t n) const {
    return Bytes(original.begin() + static_cast<long>(n * 188), original.begin() + static_cast<long>(n * 188 + 188));
  }
  size_t packetCount() const { return original.size() / 188; }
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

  REQUIRE_TOOLS(testutil::kFfprobe);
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

// ---- --robust ------------------------------------------------------------------

// Stray runs of 1 to 300 bytes, one byte in sixteen 0x47 (sixteen times as
// often as in random bytes), in front of every fourth
// packet. The classic loop locks on those 0x47s and writes packets that were never
// sent; --robust gives the original back. Three placements are left out, because no
// look-ahead over sync bytes can tell them from packet starts: the first byte of a run
// a packet long or more (a packet followed by stray bytes is whole), the byte one packet
// length before the end of such a run (the packets behind it confirm it), and a run of
// n bytes shorter than a packet behind a packet whose byte n is 0x47 (that 0x47 is then
// confirmed by the packets behind the run, as if the packet had lost n bytes in front
// of the next one).
TEST_F(QuorvaneStream, RobustRemovesStrayRunsWithSyncBytes) {
  std::mt19937 rng(77);
  Bytes damaged;
  unsigned runs = 0;
  size_t strayBytes = 0;
  for (size_t n = 0; n < packetCount(); ++n) {
    if (n % 4 == 2) {
      size_t run = 1 + rng() % 300;
      while (run < 188 && packet(n - 1)[run] == 0x47) ++run;
      for (size_t i = 0; i < run; ++i) {
        const bool undecidable = run >= 188 && (i == 0 || i == run - 188);
        uint8_t b = static_cast<uint8_t>(rng());
        damaged.push_back(!undecidable && rng() % 16 == 0 ? 0x47 : b == 0x47 ? 0x00 : b);
      }
      ++runs;
      strayBytes += run;
    }
    Bytes p = packet(n);
    damaged.insert(damaged.end(), p.begin(), p.end());
  }
  Repaired classic = repair(dir, damaged, "188");
  EXPECT_FALSE(classic.output == original);

  Repaired r = repair(dir, damaged, "188", true);
  EXPECT_EQ(r.run.status, 0);
  EXPECT_TRUE(r.output == original);
  EXPECT_NE(r.run.out.find(countLine(runs)), std::string::npos) << r.run.out;
  // A short run that begins with 0x47 counts as a packet that lost bytes; either way
  // every stray byte is dropped.
  EXPECT_NE(r.run.out.find("Summary: " + std::to_string(packetCount()) + " packets written, "), std::string::npos)
      << r.run.out;
  EXPECT_NE(r.run.out.find(" lost bytes, " + std::to_string(strayBytes) + " bytes dropped"), std::string::npos)
      << r.run.out;
}

// Packets that lost 1 to 20 bytes (never their sync byte), a few packets apart: --robust
// drops exactly those packets and writes every other one intact, with no packet that
// was not in the original.
TEST_F(QuorvaneStream, RobustDropsExactlyThePacketsThatLostBytes) {
  std::mt19937 rng(78);
  const std::vector<size_t> damagedPackets = {0, 9, 30, 31 + 3, 70, 100, 140, packetCount() - 3};
  Bytes damaged;
  Bytes expected;
  for (size_t n = 0; n < packetCount(); ++n) {
    Bytes p = packet(n);
    if (std::find(damagedPackets.begin(), damagedPackets.end(), n) != damagedPackets.end()) {
      for (size_t lost = 1 + rng() % 20; lost > 0; --lost) p.erase(p.begin() + 1 + static_cast<long>(rng() % (p.size() - 1)));
    } else {
      expected.insert(expected.end(), p.begin(), p.end());
    }
    damaged.insert(damaged.end(), p.begin(), p.end());
  }
  Repaired r = repair(dir, damaged, "188", true);
  EXPECT_EQ(r.run.status, 0);
  ASSERT_EQ(r.output.size() % 188, 0u);
  for (size_t at = 0; at < r.output.size(); at += 188) {
    bool known = false;
    for (size_t n = 0; n < packetCount() && !known; ++n) {
      known = std::equal(r.output.begin() + static_cast<long>(at), r.output.begin() + static_cast<long>(at + 188),
                         original.begin() + static_cast<long>(n * 188));
    }
    EXPECT_TRUE(known) << "output packet " << at / 188 << " is not in the original";
  }
  EXPECT_TRUE(r.output == expected);
  EXPECT_NE(r.run.out.find(" " + std::to_string(damagedPackets.size()) + " packets dropped that lost bytes"),
            std::string::npos)
      << r.run.out;
}

// The sample in 204-byte packets (16 bytes behind each, 0x47 among them) and as M2TS
// (a 4-byte header in front of each): `auto` finds the length and gives the original,
// the M2TS stream with its last packet. Run with the other lengths, both are refused.
TEST_F(QuorvaneStream, RobustAutoOnWidePackets) {
  Bytes wide;
  Bytes m2ts;
  for (size_t n = 0; n < packetCount(); ++n) {
    Bytes p = packet(n);
    wide.insert(wide.end(), p.begin(), p.end());
    for (int i = 0; i < 16; ++i) wide.push_back(static_cast<uint8_t>(0x47 + n + static_cast<size_t>(i)));
    const uint32_t stamp = static_cast<uint32_t>(n * 27000);
    m2ts.insert(m2ts.end(), {static_cast<uint8_t>(stamp >> 24 & 0x3F), static_cast<uint8_t>(stamp >> 16),
                             static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp)});
    m2ts.insert(m2ts.end(), p.begin(), p.end());
  }
  struct Case {
    const char* name;
    const Bytes& input;
    const char* found;
  };
  for (const Case& c : {Case{"204", wide, "204"}, Case{"M2TS", m2ts, "192"}}) {
    Repaired r = repair(dir, c.input, "auto", true);
    EXPECT_EQ(r.run.status, 0) << c.name;
    EXPECT_NE(r.run.out.find(std::string("Packet length ") + c.found + "\r\n"), std::string::npos) << r.run.out;
    EXPECT_TRUE(r.output == original) << c.name;
    for (const char* other : {"188", "192", "204"}) {
      if (std::string(other) == c.found) continue;
      unlink(dir.file("out.ts").c_str());
      testutil::writeFile(dir.file("in.ts"), c.input);
      testutil::RunResult refused = testutil::run(QUORVANE_EXE, {"--robust", "in.ts", "out.ts", other}, dir.path());
      EXPECT_EQ(refused.status, 2) << c.name << " run with " << other;
      EXPECT_NE(refused.out.find(std::string("its sync bytes repeat every ") + c.found + " bytes"), std::string::npos)
          << refused.out;
      EXPECT_FALSE(testutil::fileExists(dir.file("out.ts")));
    }
  }
}

}  // namespace
