// Real encoder output: small AC-3 streams made by tests/data/make_ac3_fixtures.sh, with some
// frames damaged here, repaired by the built zaltrin and checked frame by frame, and where
// ffmpeg is installed decoded with its CRC checks on.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

using namespace zaltrin;
using zfix::Bytes;

namespace {

// Both macros come from the build's compile definitions: the program under test and the folder of
// the fixtures. Without them the file does not compile.
const std::string kExe = ZALTRIN_EXE;
const std::string kData = TEST_DATA_DIR;

struct Frame {
  size_t offset;
  size_t size;
  uint8_t sizeByte;
};

// Frames laid back to back from offset 0, as encoder output is.
std::vector<Frame> splitFrames(const Bytes& s) {
  // The loop needs five bytes because byte 4 holds the size code. Expectations are used rather
  // than assertions since the function returns a value, which gtest's ASSERT macros do not allow.
  std::vector<Frame> frames;
  size_t at = 0;
  while (at + 5 <= s.size()) {
    EXPECT_TRUE(s[at] == 0x0B && s[at + 1] == 0x77) << "no sync word at " << at;
    const FrameSizes z = sizeLookup(s[at + 4] >> 6, s[at + 4] & 0x3F);
    // A size of 0 words would never move at forward, so the loop has to end here.
    if (z.words == 0) break;
    frames.push_back({at, static_cast<size_t>(2 * z.words), s[at + 4]});
    at += 2 * static_cast<size_t>(z.words);
  }
  // A tail of under five bytes leaves at short of the end, and a cut last frame carries it past;
  // both fail here.
  EXPECT_EQ(at, s.size());
  return frames;
}

// Each check word makes the CRC over its own part come out as 0. With size 768 and crc1Words 240
// the parts are bytes 2 to 479 and 480 to 767. The size is compared first, so a wrong size code
// stops the test before either range is read.
bool checkWordsValid(const uint8_t* f, size_t size) {
  const FrameSizes z = sizeLookup(f[4] >> 6, f[4] & 0x3F);
  return static_cast<size_t>(2 * z.words) == size && ac3_crc(f + 2, 2 * z.crc1Words - 2, 0) == 0 &&
         ac3_crc(f + 2 * z.crc1Words, static_cast<int32_t>(size) - 2 * z.crc1Words, 0) == 0;
}

// Number of frames ffmpeg decodes with CRC checking, and whatever it reports as an error.
int decodedFrames(const std::string& path, std::string* errors) {
  std::string out;
  testutil::shell("ffmpeg -nostdin -v error -err_detect crccheck -i " + path + " -f framecrc - 2>" + path +
                      ".err | grep -c '^0,'",
                  &out);
  *errors = testutil::fileExists(path + ".err") ? [&] {
    Bytes e = testutil::readFile(path + ".err");
    return std::string(e.begin(), e.end());
  }() : std::string("no stderr");
  return std::atoi(out.c_str());
}

struct Fixture {
  const char* file;
  // Being a set, it yields the indices in ascending order, which the comparison of the messages
  // relies on.
  std::set<size_t> damage;  // frame indices to damage
};

const Fixture kFixtures[] = {
    {"stereo48_96k.ac3", {0, 5, 11}},       {"stereo48_192k.ac3", {3, 4, 23}},
    {"surround48_384k.ac3", {1, 10}},        {"surround48_448k.ac3", {2, 20}},
    {"stereo44_128k.ac3", {0, 3, 4, 9, 14}}, {"stereo48_128k_192k.ac3", {2, 8, 30, 35}},
};

TEST(RealStreams, DamagedFramesBecomeSilenceTheRestKeepTheirContent) {
  ac3_crc_init();
  const bool decode = testutil::missingTools(testutil::kFfmpeg).empty();
  for (const Fixture& fx : kFixtures) {
    SCOPED_TRACE(fx.file);
    const Bytes original = testutil::readFile(kData + "/" + fx.file);
    const std::vector<Frame> frames = splitFrames(original);
    ASSERT_GT(frames.size(), 20u);
    // The highest size code of the stream, which every repaired frame is expected to have: codes
    // 16 and 20 give 20.
    uint8_t peakCode = 0;
    for (const Frame& f : frames) {
      ASSERT_TRUE(checkWordsValid(&original[f.offset], f.size)) << "fixture frame at " << f.offset;
      peakCode = std::max<uint8_t>(peakCode, f.sizeByte & 0x3F);
    }

    Bytes input = original;
    // The XOR always changes the byte, and the header stays intact because the byte is in the
    // middle of the frame.
    for (size_t i : fx.damage) input[frames.at(i).offset + frames[i].size / 2] ^= 0x5A;
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ac3"), input);
    const auto r = testutil::run(kExe, {"in.ac3", "out.ac3"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes output = testutil::readFile(dir.file("out.ac3"));

    const std::vector<Frame> repaired = splitFrames(output);
    ASSERT_EQ(repaired.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      const uint8_t* in = &original[frames[i].offset];
      const uint8_t* out = &output[repaired[i].offset];
      const size_t n = frames[i].size, m = repaired[i].size;
      EXPECT_TRUE(checkWordsValid(out, m));
      EXPECT_EQ(m, static_cast<size_t>(2 * sizeLookup(in[4] >> 6, peakCode).words)) << "the peak's size";
      if (!fx.damage.count(i)) {
        EXPECT_EQ(out[4], (in[4] & 0xC0) | peakCode);
      }
      if (fx.damage.count(i)) {
        // Silence: the stereo or 3/2 + LFE body behind byte 4, nothing but zeros behind it.
        const bool surround = bitrates[(in[4] & 0x3F) >> 1] >= 320;
        const uint8_t* body = surround ? ac3_320k6_48.data() : ac3_96k2_48.data();
        // The last two bytes of the frame are left out of both comparisons; checkWordsValid has
        // covered them.
        const size_t bodyEnd = surround ? 519 : 213;
        EXPECT_TRUE(std::equal(out + 5, out + bodyEnd, body + 5));
        EXPECT_TRUE(std::all_of(out + bodyEnd, out + m - 2, [](uint8_t b) { return b == 0; }));
      } else {
        // Original content: unchanged, or grown by zero bytes ahead of a new third-last byte.
        EXPECT_TRUE(std::equal(in + 5, in + n - 2, out + 5));
        // With n 512 and m 768, bytes 510 to 764 are zero and byte 765 keeps just the lowest bit
        // of the old byte 509.
        if (m > n) {
          EXPECT_TRUE(std::all_of(out + n - 2, out + m - 3, [](uint8_t b) { return b == 0; }));
          EXPECT_EQ(out[m - 3], in[n - 3] & 0x01);
        } else {
          EXPECT_TRUE(std::equal(in, in + n, out));
        }
      }
    }
    std::string expectedMessages;
    // Frames count from 1 and each adds 32 ms, so index 0 is expected as "Replacing Frame 1
    // (32ms)".
    for (size_t i : fx.damage)
      expectedMessages += "Replacing Frame " + std::to_string(i + 1) + " (" + std::to_string(32 * (i + 1)) + "ms)";
    std::string gotMessages;
    for (size_t at = r.out.find("Replacing"); at != std::string::npos; at = r.out.find("Replacing", at + 1))
      gotMessages += r.out.substr(at, r.out.find(" with", at) - at);
    EXPECT_EQ(gotMessages, expectedMessages);

    if (decode) {
      std::string errors;
      const int got = decodedFrames(dir.file("out.ac3"), &errors);
      EXPECT_EQ(got, static_cast<int>(frames.size()));
      EXPECT_EQ(errors, "") << "decoder reported errors on the repaired stream";
    }
  }
  // Asked for last, so that the byte comparisons have run even where ffmpeg is not installed.
  if (!decode) REQUIRE_TOOLS(testutil::kFfmpeg);
}

}  // namespace
