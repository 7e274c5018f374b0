// End to end with --robust: the built zaltrin on made-up streams (command line, messages,
// summary line, times at 44.1 kHz), and on real encoder output: AC-3 extracted by ffmpeg from
// transport streams that lost 1 % of their audio packets, a 44.1 kHz stream of alternating
// codes, a byte-swapped stream and E-AC-3.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

using namespace zaltrin;
using zfix::Bytes;
using zfix::concat;
using zfix::makeFrame;

namespace {

const std::string kExe = ZALTRIN_EXE;
const std::string kData = TEST_DATA_DIR;
const std::string kBanner = "Zaltrin v0.1\n";
const std::string kUsage = "Syntax: zaltrin [-h] [-V] [-q] [-r] [--conceal=silence|repeat] [--pid N] [--json FILE] <input> <output>\n        zaltrin --check [options] <input>\n";

struct Outcome {
  std::string out;
  int status;
  Bytes output;
  bool outputExists;
};

Outcome run(const Bytes& input, const std::vector<std::string>& args) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), input);
  const auto r = testutil::run(kExe, args, dir.path(), "zaltrin");
  const bool exists = testutil::fileExists(dir.file("out.ac3"));
  return {r.out, r.status, exists ? testutil::readFile(dir.file("out.ac3")) : Bytes{}, exists};
}

std::string summary(int written, int replaced, int patched, int refused, int restored, int inserted, int dropped) {
  return "Frames written: " + std::to_string(written) + ", replaced: " + std::to_string(replaced) +
         ", patched: " + std::to_string(patched) + ", refused: " + std::to_string(refused) +
         ", sync words restored: " + std::to_string(restored) + ", lost frames inserted: " +
         std::to_string(inserted) + ", bytes outside frames dropped: " + std::to_string(dropped) + "\n";
}

TEST(ZaltrinRobustRun, CommandLineAndMessagesByCase) {
  // 44.1 kHz, 128 kbit/s: codes 16 and 17 (556 and 558 bytes) as encoders alternate them.
  const Bytes e = makeFrame(0x50, 1), o = makeFrame(0x51, 2), o2 = makeFrame(0x51, 3), e2 = makeFrame(0x50, 4);
  const Bytes a = makeFrame(0x14, 5), b = makeFrame(0x14, 6), low = makeFrame(0x10, 7);
  Bytes syncGone = b;
  syncGone[0] = 0x00;
  Bytes damaged441 = zfix::damaged(o2);
  const std::vector<std::string> robust = {"--robust", "in.ac3", "out.ac3"};
  const struct {
    const char* name;
    std::vector<std::string> args;
    Bytes input;
    std::string out;  // after the banner
    int status;
    bool outputMade;
  } cases[] = {
      {"intact stream: the summary line alone", robust, concat({a, b}), summary(2, 0, 0, 0, 0, 0, 0), 0, true},
      {"the option given twice", {"--robust", "--robust", "in.ac3", "out.ac3"}, concat({a, b}),
       summary(2, 0, 0, 0, 0, 0, 0), 0, true},
      {"44.1 kHz times, alternating codes left alone", robust, concat({e, o, damaged441, e2, {0x0B}, makeFrame(0x51, 9)}),
       "Replacing Frame 3 (104ms) with silence\n" + summary(5, 1, 0, 0, 0, 0, 1), 0, true},
      {"restored, inserted (a repeat by default), patched and refused frames", robust,
       concat({a, syncGone, Bytes(800, 0x5C), low, makeFrame(0x0C, 8, 0xA2)}),
       "Restored the sync word of frame 2 (64ms)\nInserting frame 2 for lost frame 3 (96ms)\n"
       "Patched Frame 4 (128ms) to 20 bitrate\nCould not patch frame 5 (160ms) from 12 to 20 bitrate.\n" +
           summary(5, 0, 1, 1, 1, 1, 800),
       0, true},
      {"the same with --conceal=silence", {"--robust", "--conceal=silence", "in.ac3", "out.ac3"},
       concat({a, syncGone, Bytes(800, 0x5C), low, makeFrame(0x0C, 8, 0xA2)}),
       "Restored the sync word of frame 2 (64ms)\nInserting silence for lost frame 3 (96ms)\n"
       "Patched Frame 4 (128ms) to 20 bitrate\nCould not patch frame 5 (160ms) from 12 to 20 bitrate.\n" +
           summary(5, 0, 1, 1, 1, 1, 800),
       0, true},
      {"--conceal in front of --robust, the last one counts", {"--conceal=silence", "--robust", "--conceal=repeat",
       "in.ac3", "out.ac3"}, concat({a, zfix::damaged(a), b}),
       "Replacing Frame 2 (64ms) with frame 1\n" + summary(3, 1, 0, 0, 0, 0, 0), 0, true},
      {"unknown concealment", {"--robust", "--conceal=fade", "in.ac3", "out.ac3"}, concat({a}),
       "Unknown concealment: fade (silence or repeat)\n" + kUsage, 2, false},
      {"--conceal without --robust: the classic repair keeps its silence", {"--conceal=repeat", "in.ac3", "out.ac3"},
       concat({a}), "--conceal needs --robust\n" + kUsage, 2, false},
      {"empty input", robust, {}, "in.ac3 holds no intact AC-3 frame: nothing to decide the repair from\n", 1, false},
      {"damaged frames alone", robust, concat({zfix::damaged(a), zfix::damaged(b)}),
       "in.ac3 holds no intact AC-3 frame: nothing to decide the repair from\n", 1, false},
      {"unknown option", {"--fast", "in.ac3", "out.ac3"}, concat({a}), "Unknown option: --fast\n" + kUsage, 2, false},
      {"unknown option behind the known one", {"--robust", "-x", "in.ac3", "out.ac3"}, concat({a}),
       "Unknown option: -x\n" + kUsage, 2, false},
      {"the option alone", {"--robust"}, concat({a}), kUsage, 2, false},
      {"the option and one name", {"--robust", "in.ac3"}, concat({a}), kUsage, 2, false},
      {"the option and three names", {"--robust", "in.ac3", "out.ac3", "more"}, concat({a}), kUsage, 2, false},
      {"missing input", {"--robust", "missing.ac3", "out.ac3"}, concat({a}),
       "Could not open missing.ac3 for reading \n\n", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.input, c.args);
    EXPECT_EQ(r.out, kBanner + c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.outputExists, c.outputMade);
  }
  // The alternating 44.1 kHz frames come out as they went in.
  const Outcome r = run(concat({e, o, o2, e2, o}), robust);
  EXPECT_TRUE(r.output == concat({e, o, o2, e2, o}));
}

struct Frame {
  size_t offset;
  size_t size;
};

// Frames back to back from offset 0; fails where a frame does not follow the one before.
std::vector<Frame> splitFrames(const Bytes& s) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (at + 5 <= s.size() && s[at] == 0x0B && s[at + 1] == 0x77) {
    const FrameSizes z = sizeLookup(s[at + 4] >> 6, s[at + 4] & 0x3F);
    if (z.words == 0 || at + 2 * static_cast<size_t>(z.words) > s.size()) break;
    frames.push_back({at, static_cast<size_t>(2 * z.words)});
    at += 2 * static_cast<size_t>(z.words);
  }
  EXPECT_EQ(at, s.size()) << "bytes behind the last whole frame";
  return frames;
}

bool checkWordsValid(const uint8_t* f, size_t size) {
  const FrameSizes z = sizeLookup(f[4] >> 6, f[4] & 0x3F);
  return static_cast<size_t>(2 * z.words) == size && ac3_crc(f + 2, 2 * z.crc1Words - 2, 0) == 0 &&
         ac3_crc(f + 2 * z.crc1Words, static_cast<int32_t>(size) - 2 * z.crc1Words, 0) == 0;
}

// A full disk is a failed run: the write error is reported and no summary line claims a
// completed repair.
TEST(ZaltrinRobustRun, FullDiskGivesTheWriteErrorAndNoSummary) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const Outcome r = run(concat({makeFrame(0x14, 1), makeFrame(0x14, 2)}), {"--robust", "in.ac3", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "Could not write /dev/full: " + std::strerror(ENOSPC) + "\n");
}

// Frames that ffmpeg decodes with CRC checking, and what it reports as errors.
int decodedFrames(const std::string& path, std::string* errors) {
  std::string out;
  testutil::shell("ffmpeg -nostdin -v error -err_detect crccheck -i " + path + " -f framecrc - 2>" + path +
                      ".err | grep -c '^0,'",
                  &out);
  const Bytes e = testutil::readFile(path + ".err");
  *errors = std::string(e.begin(), e.end());
  return std::atoi(out.c_str());
}

TEST(ZaltrinRobustStreams, TransportStreamPacketLossKeepsEveryFrameThatIsThere) {
  ac3_crc_init();
  const bool decode = testutil::missingTools(testutil::kFfmpeg).empty();
  std::ifstream list(kData + "/ts_loss_frames.txt");
  std::string file;
  size_t originalFrames = 0, frameBytes = 0;
  int fixtures = 0;
  while (list >> file >> originalFrames >> frameBytes) {
    SCOPED_TRACE(file);
    ++fixtures;
    const Bytes input = testutil::readFile(kData + "/" + file);
    const size_t wholeFrames = input.size() / frameBytes;
    testutil::TempDir dir;
    const auto r = testutil::run(kExe, {"--robust", kData + "/" + file, dir.file("robust.ac3")});
    const auto d = testutil::run(kExe, {kData + "/" + file, dir.file("default.ac3")});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(d.status, 0) << d.out;
    const Bytes output = testutil::readFile(dir.file("robust.ac3"));
    const std::vector<Frame> frames = splitFrames(output);
    const size_t defaultBytes = testutil::readFile(dir.file("default.ac3")).size();
    size_t defaultReplaced = 0;
    for (size_t at = d.out.find("Replacing"); at != std::string::npos; at = d.out.find("Replacing", at + 1))
      ++defaultReplaced;
    std::printf("[ figures  ] %s: original %zu frames; extracted %zu bytes (%zu whole frames); --robust %zu frames; "
                "default %zu bytes (%.2f frame lengths), %zu replaced\n  --robust: %s",
                file.c_str(), originalFrames, input.size(), wholeFrames, frames.size(), defaultBytes,
                static_cast<double>(defaultBytes) / static_cast<double>(frameBytes), defaultReplaced,
                r.out.substr(r.out.rfind("Frames")).c_str());
    EXPECT_GE(frames.size(), wholeFrames);
    EXPECT_LE(frames.size(), originalFrames);
    for (const Frame& f : frames) {
      EXPECT_EQ(f.size, frameBytes) << "frame at " << f.offset;
      EXPECT_TRUE(checkWordsValid(&output[f.offset], f.size)) << "frame at " << f.offset;
    }
    if (decode) {
      std::string errors;
      EXPECT_EQ(decodedFrames(dir.file("robust.ac3"), &errors), static_cast<int>(frames.size()));
      EXPECT_EQ(errors, "");
    }
  }
  EXPECT_EQ(fixtures, 2);
  if (!decode) REQUIRE_TOOLS(testutil::kFfmpeg);
}

TEST(ZaltrinRobustStreams, RealStreamsOfOneBitRateComeOutUnchanged) {
  for (const char* file : {"stereo44_128k.ac3", "stereo48_192k.ac3", "surround48_448k.ac3"}) {
    SCOPED_TRACE(file);
    testutil::TempDir dir;
    const auto r = testutil::run(kExe, {"--robust", kData + "/" + file, dir.file("out.ac3")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Patched"), std::string::npos) << r.out;
    EXPECT_TRUE(testutil::readFile(dir.file("out.ac3")) == testutil::readFile(kData + "/" + file));
  }
}

TEST(ZaltrinRobustStreams, SwappedInputAndEac3AsInTheDefaultMode) {
  Bytes input = testutil::readFile(kData + "/stereo48_192k_ts_loss.ac3");
  // The second time with an odd last byte, which lies outside every frame in either order and
  // so counts in the summary's dropped bytes of the swapped run too.
  for (const bool oddByte : {false, true}) {
    if (oddByte) input.push_back(0x5A);
    const Outcome normal = run(input, {"--robust", "in.ac3", "out.ac3"});
    const Outcome swapped = run(zfix::swab(input), {"--robust", "in.ac3", "out.ac3"});
    EXPECT_EQ(swapped.status, 0);
    EXPECT_EQ(swapped.out, normal.out) << "odd last byte: " << oddByte;
    EXPECT_TRUE(swapped.output == zfix::swab(normal.output));
  }

  // E-AC-3 is repaired by its own walk with --robust as without: a clean file goes through.
  testutil::TempDir dir;
  const auto r = testutil::run(kExe, {"--robust", kData + "/eac3_stereo.eac3", dir.file("out.ac3")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("E-AC-3 frames read: 13, intact: 13,"), std::string::npos) << r.out;
  EXPECT_TRUE(testutil::readFile(dir.file("out.ac3")) == testutil::readFile(kData + "/eac3_stereo.eac3"));
}

}  // namespace
