// The MPEG-1 Layer II frame layer: the header read and written, frame lengths, the allocation
// layout, the crc_check on frames two encoders made, true silence decoded by ffmpeg and
// GStreamer, and the rules on which header may follow or stand in for which.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mp2.hpp"
#include "mp2_silence.hpp"
#include "test_util.hpp"

using namespace zaltrin;
using testutil::Bytes;

namespace {

Bytes fixture(const std::string& name) { return testutil::readFile(std::string(TEST_DATA_DIR) + "/" + name); }

mp2Header headerOf(const uint8_t* bytes) {
  mp2Header h;
  EXPECT_EQ(readMp2Header(bytes, &h), mp2HeaderStatus::layer2);
  return h;
}

mp2Header headerOf(std::initializer_list<uint8_t> bytes) { return headerOf(std::vector<uint8_t>(bytes).data()); }

// The frames of a stream walked by their header lengths; fails unless they fill it exactly.
struct Frame {
  size_t at;
  mp2Header header;
};
std::vector<Frame> walk(const Bytes& stream) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (at + kMp2HeaderBytes <= stream.size()) {
    mp2Header h;
    const mp2HeaderStatus status = readMp2Header(&stream[at], &h);
    if (status != mp2HeaderStatus::layer2) {
      ADD_FAILURE() << "at " << at << ": " << mp2HeaderStatusText(status);
      return frames;
    }
    frames.push_back({at, h});
    at += static_cast<size_t>(h.frameBytes);
  }
  EXPECT_EQ(at, stream.size()) << "the last frame does not end with the stream";
  return frames;
}

struct HeaderCase {
  const char* name;
  uint8_t bytes[4];
  mp2HeaderStatus status;
  int32_t kbps, sampleRate, frameBytes;  // for layer2
};

const HeaderCase kHeaderCases[] = {
    {"128k 48 kHz stereo", {0xFF, 0xFD, 0x84, 0x00}, mp2HeaderStatus::layer2, 128, 48000, 384},
    {"protected", {0xFF, 0xFC, 0x84, 0x00}, mp2HeaderStatus::layer2, 128, 48000, 384},
    {"128k 44.1 kHz padded", {0xFF, 0xFD, 0x82, 0x00}, mp2HeaderStatus::layer2, 128, 44100, 418},
    {"32k 32 kHz single channel", {0xFF, 0xFD, 0x18, 0xC0}, mp2HeaderStatus::layer2, 32, 32000, 144},
    {"384k 32 kHz dual channel padded", {0xFF, 0xFD, 0xEA, 0x80}, mp2HeaderStatus::layer2, 384, 32000, 1729},
    {"64k single channel", {0xFF, 0xFD, 0x44, 0xC0}, mp2HeaderStatus::layer2, 64, 48000, 192},
    {"192k joint stereo, every flag", {0xFF, 0xFC, 0xA7, 0x7D}, mp2HeaderStatus::layer2, 192, 48000, 577},
    {"syncword 0xFFE", {0xFF, 0xED, 0x84, 0x00}, mp2HeaderStatus::noSyncword, 0, 0, 0},
    {"no syncword", {0x0B, 0x77, 0x84, 0x00}, mp2HeaderStatus::noSyncword, 0, 0, 0},
    {"layer 00", {0xFF, 0xF9, 0x84, 0x00}, mp2HeaderStatus::reservedLayer, 0, 0, 0},
    {"bitrate_index 15", {0xFF, 0xFD, 0xF4, 0x00}, mp2HeaderStatus::badBitrate, 0, 0, 0},
    {"sampling_frequency 3", {0xFF, 0xFD, 0x8C, 0x00}, mp2HeaderStatus::reservedSampleRate, 0, 0, 0},
    {"emphasis 2", {0xFF, 0xFD, 0x84, 0x02}, mp2HeaderStatus::reservedEmphasis, 0, 0, 0},
    {"free format", {0xFF, 0xFD, 0x04, 0x00}, mp2HeaderStatus::freeFormat, 0, 0, 0},
    {"Layer I", {0xFF, 0xFF, 0x84, 0x00}, mp2HeaderStatus::otherKind, 0, 0, 0},
    {"Layer III", {0xFF, 0xFB, 0x94, 0x40}, mp2HeaderStatus::otherKind, 0, 0, 0},
    {"ID 0 Layer II (24 kHz)", {0xFF, 0xF5, 0x84, 0xC0}, mp2HeaderStatus::otherKind, 0, 0, 0},
    {"ID 0, free format", {0xFF, 0xF5, 0x04, 0xC0}, mp2HeaderStatus::otherKind, 0, 0, 0},
    {"ID 0, sampling_frequency 3", {0xFF, 0xF5, 0x8C, 0xC0}, mp2HeaderStatus::reservedSampleRate, 0, 0, 0},
    {"Layer III, bitrate_index 15", {0xFF, 0xFB, 0xF4, 0x40}, mp2HeaderStatus::badBitrate, 0, 0, 0},
    {"Layer I, 32k stereo", {0xFF, 0xFF, 0x14, 0x00}, mp2HeaderStatus::otherKind, 0, 0, 0},
    {"32k stereo, which the standard does not allow", {0xFF, 0xFD, 0x14, 0x00}, mp2HeaderStatus::layer2, 32, 48000, 96},
    {"48k joint stereo, which the standard does not allow", {0xFF, 0xFD, 0x24, 0x40}, mp2HeaderStatus::layer2, 48, 48000, 144},
    {"56k dual channel, which the standard does not allow", {0xFF, 0xFD, 0x34, 0x80}, mp2HeaderStatus::layer2, 56, 48000, 168},
    {"80k stereo, which the standard does not allow", {0xFF, 0xFD, 0x54, 0x00}, mp2HeaderStatus::layer2, 80, 48000, 240},
    {"224k single channel, which the standard does not allow", {0xFF, 0xFD, 0xB4, 0xC0}, mp2HeaderStatus::layer2, 224, 48000, 672},
    {"384k single channel, which the standard does not allow", {0xFF, 0xFD, 0xE4, 0xC0}, mp2HeaderStatus::layer2, 384, 48000, 1152},
};

TEST(Mp2Header, ReadsEachCaseToItsStatusAndLength) {
  for (const HeaderCase& c : kHeaderCases) {
    mp2Header h;
    EXPECT_EQ(readMp2Header(c.bytes, &h), c.status) << c.name;
    EXPECT_EQ(h.kbps, c.kbps) << c.name;
    EXPECT_EQ(h.sampleRate, c.sampleRate) << c.name;
    EXPECT_EQ(h.frameBytes, c.frameBytes) << c.name;
  }
  mp2Header h;
  readMp2Header(kHeaderCases[6].bytes, &h);  // 0xFC 0xA7 0x7D
  EXPECT_EQ(h.syncword, 0xFFF);
  EXPECT_EQ(h.id, 1);
  EXPECT_EQ(h.layer, kMp2LayerII);
  EXPECT_EQ(h.protection_bit, 0);
  EXPECT_EQ(h.bitrate_index, 10);
  EXPECT_EQ(h.sampling_frequency, 1);
  EXPECT_EQ(h.padding_bit, 1);
  EXPECT_EQ(h.private_bit, 1);
  EXPECT_EQ(h.mode, kMp2JointStereo);
  EXPECT_EQ(h.mode_extension, 3);
  EXPECT_EQ(h.copyright, 1);
  EXPECT_EQ(h.original, 1);
  EXPECT_EQ(h.emphasis, 1);
}

// Every header with a syncword, written back from its record, gives its own bytes.
TEST(Mp2Header, WritesBackEveryFieldWhereItWasRead) {
  for (uint32_t v = 0; v < (1u << 20); ++v) {
    const uint8_t bytes[4] = {0xFF, static_cast<uint8_t>(0xF0 | v >> 16), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v)};
    mp2Header h;
    readMp2Header(bytes, &h);
    uint8_t written[4];
    writeMp2Header(h, written);
    ASSERT_TRUE(std::equal(bytes, bytes + 4, written)) << std::hex << v;
  }
}

TEST(Mp2Header, FrameLengthIs144TimesBitRateOverSampleRatePlusPadding) {
  struct Case {
    uint8_t byte2, byte3;
    int32_t unpadded;
  } const cases[] = {
      {0x80, 0x00, 417},   // 128k 44.1 kHz: 417.96
      {0x84, 0x00, 384},   // 128k 48 kHz
      {0x88, 0x00, 576},   // 128k 32 kHz
      {0xA0, 0x00, 626},   // 192k 44.1 kHz: 626.94
      {0xE8, 0x00, 1728},  // 384k 32 kHz
      {0xE0, 0x00, 1253},  // 384k 44.1 kHz: 1253.9
      {0x14, 0xC0, 96},    // 32k 48 kHz single channel
      {0x10, 0xC0, 104},   // 32k 44.1 kHz single channel: 104.49
  };
  for (const Case& c : cases) {
    const mp2Header h = headerOf({0xFF, 0xFD, c.byte2, c.byte3});
    EXPECT_EQ(mp2FrameBytes(h, 0), c.unpadded) << std::hex << int(c.byte2);
    EXPECT_EQ(mp2FrameBytes(h, 1), c.unpadded + 1) << std::hex << int(c.byte2);
  }
  mp2Header notLayerII;
  readMp2Header(kHeaderCases[13].bytes, &notLayerII);  // free format
  EXPECT_EQ(mp2FrameBytes(notLayerII, 1), 0);
}

// ffmpeg's encoder pads 44.1 kHz frames to keep 128 kbit/s: 417 and 418 bytes, mostly 418.
TEST(Mp2Header, PaddingKeeps44kStreamAt128kWith417And418ByteFrames) {
  const std::vector<Frame> frames = walk(fixture("mp2_stereo44_128k.mp2"));
  ASSERT_EQ(frames.size(), 39u);
  int32_t padded = 0;
  for (const Frame& f : frames) {
    EXPECT_EQ(f.header.frameBytes, 417 + f.header.padding_bit);
    padded += f.header.padding_bit;
  }
  EXPECT_EQ(padded, 37);
  EXPECT_EQ(frames[0].header.padding_bit, 0);
  for (const char* name : {"mp2_stereo48_128k.mp2", "mp2_joint48_192k_crc.mp2", "mp2_mono32_48k_crc.mp2"})
    for (const Frame& f : walk(fixture(name))) EXPECT_EQ(f.header.padding_bit, 0) << name << " at " << f.at;
}

TEST(Mp2Allocation, TableAndBoundFollowSampleRateBitRatePerChannelAndMode) {
  struct Case {
    const char* name;
    uint8_t byte2, byte3;
    int32_t sblimit, bound, channels, allocationBits;  // allocationBits: nbal summed over sblimit
  } const cases[] = {
      {"3-B.2a: 48 kHz 128k stereo", 0x84, 0x00, 27, 27, 2, 88},
      {"3-B.2a: 48 kHz 384k stereo (192 per channel)", 0xE4, 0x00, 27, 27, 2, 88},
      {"3-B.2a: 44.1 kHz 56k single channel", 0x30, 0xC0, 27, 27, 1, 88},
      {"3-B.2a: 32 kHz 160k stereo (80 per channel)", 0x98, 0x00, 27, 27, 2, 88},
      {"3-B.2b: 44.1 kHz 192k stereo", 0xA0, 0x00, 30, 30, 2, 94},
      {"3-B.2b: 32 kHz 192k single channel", 0xA8, 0xC0, 30, 30, 1, 94},
      {"3-B.2c: 48 kHz 48k single channel", 0x24, 0xC0, 8, 8, 1, 26},
      {"3-B.2c: 44.1 kHz 96k dual channel", 0x60, 0x80, 8, 8, 2, 26},
      {"3-B.2d: 32 kHz 48k single channel", 0x28, 0xC0, 12, 12, 1, 38},
      {"3-B.2d: 32 kHz 64k joint stereo, bound 8", 0x48, 0x50, 12, 8, 2, 38},
      {"joint stereo bound 4", 0x84, 0x40, 27, 4, 2, 88},
      {"joint stereo bound 16", 0x84, 0x70, 27, 16, 2, 88},
      {"joint stereo bound 12 above sblimit 8", 0x44, 0x60, 8, 8, 2, 26},
  };
  for (const Case& c : cases) {
    const mp2AllocationLayout layout = mp2Allocation(headerOf({0xFF, 0xFD, c.byte2, c.byte3}));
    EXPECT_EQ(layout.sblimit, c.sblimit) << c.name;
    EXPECT_EQ(layout.bound, c.bound) << c.name;
    EXPECT_EQ(layout.channels, c.channels) << c.name;
    int32_t bits = 0;
    for (int32_t sb = 0; sb < layout.sblimit; ++sb) bits += layout.nbal[sb];
    EXPECT_EQ(bits, c.allocationBits) << c.name;
  }
  EXPECT_EQ(mp2Allocation(mp2Header{}).sblimit, 0);
}

struct FixtureCase {
  const char* name;
  size_t frames;
  bool protectedFrames;
};
const FixtureCase kFixtures[] = {
    {"mp2_stereo48_128k.mp2", 42, false},    {"mp2_stereo44_128k.mp2", 39, false},
    {"mp2_mono48_64k.mp2", 42, false},       {"mp2_joint48_192k_crc.mp2", 42, true},
    {"mp2_stereo48_384k_crc.mp2", 21, true}, {"mp2_joint44_128k_crc.mp2", 39, true},
    {"mp2_stereo44_192k_crc.mp2", 39, true}, {"mp2_mono48_48k_crc.mp2", 42, true},
    {"mp2_mono32_48k_crc.mp2", 28, true},
};

// The fixtures cover the four allocation tables and, in joint stereo, every bound.
TEST(Mp2Crc, HoldsOnEveryFrameTheEncoderProtected) {
  for (const FixtureCase& c : kFixtures) {
    const Bytes stream = fixture(c.name);
    const std::vector<Frame> frames = walk(stream);
    EXPECT_EQ(frames.size(), c.frames) << c.name;
    for (const Frame& f : frames)
      EXPECT_EQ(checkMp2Crc(&stream[f.at], f.header.frameBytes), c.protectedFrames ? mp2Crc::holds : mp2Crc::none)
          << c.name << " at " << f.at;
  }
  uint32_t bounds = 0;  // the mode_extension values seen in joint stereo at 48 kHz
  for (const Frame& f : walk(fixture("mp2_joint48_192k_crc.mp2"))) bounds |= 1u << f.header.mode_extension;
  EXPECT_EQ(bounds, 0xFu);
}

TEST(Mp2Crc, FailsForAFlipInTheCoveredBitsOnly) {
  for (const char* name : {"mp2_joint48_192k_crc.mp2", "mp2_mono48_48k_crc.mp2", "mp2_stereo44_192k_crc.mp2"}) {
    const Bytes stream = fixture(name);
    for (const Frame& f : walk(stream)) {
      const Bytes frame(stream.begin() + static_cast<std::ptrdiff_t>(f.at),
                        stream.begin() + static_cast<std::ptrdiff_t>(f.at) + f.header.frameBytes);
      auto flipped = [&](int32_t bit) {
        Bytes damaged = frame;
        damaged[static_cast<size_t>(bit >> 3)] ^= static_cast<uint8_t>(0x80 >> (bit & 7));
        return checkMp2Crc(damaged.data(), static_cast<int32_t>(damaged.size()));
      };
      // padding_bit, private_bit, copyright, original, the low emphasis bit; the crc_check
      // itself; the first 26 allocation bits, which every table has.
      for (int32_t bit : {22, 23, 28, 29, 31}) EXPECT_EQ(flipped(bit), mp2Crc::fails) << name << " bit " << bit;
      for (int32_t bit = 32; bit < 48 + 26; ++bit) EXPECT_EQ(flipped(bit), mp2Crc::fails) << name << " bit " << bit;
      // The last byte is sample or ancillary data, which no crc_check covers.
      for (int32_t bit = 8 * f.header.frameBytes - 8; bit < 8 * f.header.frameBytes; ++bit)
        EXPECT_EQ(flipped(bit), mp2Crc::holds) << name << " bit " << bit;
    }
  }
  const Bytes plain = fixture("mp2_stereo48_128k.mp2");
  Bytes damaged(plain.begin(), plain.begin() + 384);
  damaged[200] ^= 0x01;
  EXPECT_EQ(checkMp2Crc(damaged.data(), 384), mp2Crc::none);
}

TEST(Mp2Crc, UnreadableWhenTheBytesEndBeforeTheCoveredBits) {
  const Bytes stream = fixture("mp2_joint48_192k_crc.mp2");
  EXPECT_EQ(checkMp2Crc(stream.data(), 3), mp2Crc::unreadable);
  EXPECT_EQ(checkMp2Crc(stream.data(), 7), mp2Crc::unreadable);
  EXPECT_EQ(checkMp2Crc(stream.data(), 60), mp2Crc::holds);  // at most 284 allocation and scfsi bits
  // Silence at 56k single channel covers the 88 allocation bits of Table 3-B.2a: 11 whole
  // bytes behind the crc_check, read up to the last and not beyond.
  Bytes silence(kMp2MaxFrameBytes);
  ASSERT_EQ(buildMp2Silence(headerOf({0xFF, 0xFC, 0x34, 0xC0}), silence.data(), kMp2MaxFrameBytes), 168);
  EXPECT_EQ(checkMp2Crc(Bytes(silence.begin(), silence.begin() + 17).data(), 17), mp2Crc::holds);
  EXPECT_EQ(checkMp2Crc(Bytes(silence.begin(), silence.begin() + 16).data(), 16), mp2Crc::unreadable);
  Bytes freeFormat(stream.begin(), stream.begin() + 576);
  freeFormat[2] &= 0x0F;
  EXPECT_EQ(checkMp2Crc(freeFormat.data(), 576), mp2Crc::unreadable);
}

// Headers to build silence for: each fixture's first, and these padded, flagged or moved.
std::vector<mp2Header> silenceHeaders() {
  std::vector<mp2Header> headers;
  for (const FixtureCase& c : kFixtures) headers.push_back(headerOf(fixture(c.name).data()));
  headers.push_back(headerOf({0xFF, 0xFC, 0x82, 0x7D}));  // 128k 44.1 kHz padded, joint stereo bound 16
  headers.push_back(headerOf({0xFF, 0xFD, 0xEA, 0x80}));  // 384k 32 kHz dual channel padded
  headers.push_back(headerOf({0xFF, 0xFC, 0x44, 0x60}));  // 64k 48 kHz joint stereo, bound above sblimit
  return headers;
}

Bytes silenceFor(const mp2Header& h) {
  Bytes frame(kMp2MaxFrameBytes, 0xAA);
  const int32_t bytes = buildMp2Silence(h, frame.data(), kMp2MaxFrameBytes);
  frame.resize(static_cast<size_t>(bytes));
  return frame;
}

TEST(Mp2Silence, KeepsTheHeaderAndLengthWithEveryAllocationZero) {
  for (const mp2Header& h : silenceHeaders()) {
    const Bytes frame = silenceFor(h);
    ASSERT_EQ(static_cast<int32_t>(frame.size()), h.frameBytes);
    uint8_t header[4];
    writeMp2Header(h, header);
    EXPECT_TRUE(std::equal(header, header + 4, frame.begin()));
    EXPECT_EQ(checkMp2Crc(frame.data(), h.frameBytes), h.protection_bit == 0 ? mp2Crc::holds : mp2Crc::none);
    const size_t body = h.protection_bit == 0 ? 6 : 4;
    EXPECT_TRUE(std::all_of(frame.begin() + body, frame.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(Mp2Silence, OfAGivenLengthTakesThePaddingThatGivesIt) {
  const mp2Header h44 = headerOf({0xFF, 0xFC, 0x80, 0x00});  // 128k 44.1 kHz: 417 or 418
  const mp2Header h48 = headerOf({0xFF, 0xFD, 0x86, 0x00});  // 128k 48 kHz padded: 384 or 385
  Bytes frame(kMp2MaxFrameBytes);
  struct Case {
    const mp2Header& header;
    int32_t length, built, padding_bit;
  } const cases[] = {{h44, 417, 417, 0}, {h44, 418, 418, 1}, {h44, 416, 0, 0}, {h44, 419, 0, 0},
                     {h48, 384, 384, 0}, {h48, 385, 385, 1}, {h48, 386, 0, 0}, {h48, 0, 0, 0}};
  for (const Case& c : cases) {
    std::fill(frame.begin(), frame.end(), 0);
    EXPECT_EQ(buildMp2SilenceOfLength(c.header, c.length, frame.data(), kMp2MaxFrameBytes), c.built) << c.length;
    if (c.built == 0) continue;
    mp2Header read;
    ASSERT_EQ(readMp2Header(frame.data(), &read), mp2HeaderStatus::layer2);
    EXPECT_EQ(read.padding_bit, c.padding_bit) << c.length;
    EXPECT_NE(checkMp2Crc(frame.data(), c.built), mp2Crc::fails) << c.length;
  }
  EXPECT_EQ(buildMp2Silence(h44, frame.data(), 416), 0) << "a frame larger than the buffer";
  EXPECT_EQ(buildMp2SilenceOfLength(h44, 418, frame.data(), 417), 0) << "a frame larger than the buffer";
  mp2Header freeFormat = h44;
  freeFormat.bitrate_index = 0;
  EXPECT_EQ(buildMp2Silence(freeFormat, frame.data(), kMp2MaxFrameBytes), 0);
  mp2Header layerI = h44;
  layerI.layer = kMp2LayerI;
  EXPECT_EQ(buildMp2SilenceOfLength(layerI, 417, frame.data(), kMp2MaxFrameBytes), 0);
}

// Forty frames of each silence header, decoded by `command` (which reads in.mp2 and writes
// out.raw in `dir`): no message, 1152 samples a frame and channel, and every byte zero.
// `notice`: a line the decoder may print for each frame, which is then no fault.
void expectDecodesToZeros(const std::string& decoder, const std::string& command, const testutil::TempDir& dir,
                          int32_t bytesPerSample, const std::string& notice = "") {
  constexpr int32_t kFrames = 40;
  for (const mp2Header& h : silenceHeaders()) {
    const Bytes frame = silenceFor(h);
    Bytes stream;
    for (int32_t i = 0; i < kFrames; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
    testutil::writeFile(dir.file("in.mp2"), stream);
    std::string messages;
    EXPECT_EQ(testutil::shell(command, &messages), 0) << decoder << ": " << messages;
    if (!notice.empty())
      for (size_t at; (at = messages.find(notice + "\n")) != std::string::npos;) messages.erase(at, notice.size() + 1);
    EXPECT_EQ(messages, "") << decoder;
    const Bytes pcm = testutil::readFile(dir.file("out.raw"));
    EXPECT_EQ(pcm.size(), static_cast<size_t>(kFrames * kMp2SamplesPerFrame * mp2Channels(h) * bytesPerSample))
        << decoder << " " << h.kbps << "k " << h.sampleRate << " Hz mode " << int(h.mode);
    const auto nonZero = std::find_if(pcm.begin(), pcm.end(), [](uint8_t b) { return b != 0; });
    EXPECT_TRUE(nonZero == pcm.end()) << decoder << " " << h.kbps << "k " << h.sampleRate << " Hz: byte "
                                      << (nonZero - pcm.begin()) << " is not zero";
  }
}

TEST(Mp2Silence, DecodesWithFfmpegToExactZeros) {
  REQUIRE_TOOLS(testutil::kFfmpeg);
  testutil::TempDir dir;
  // The demuxer of MPEG audio elementary streams is ffmpeg's "mp3"; -err_detect crccheck makes
  // its Layer II decoder report a crc_check that fails.
  expectDecodesToZeros("ffmpeg",
                       "ffmpeg -nostdin -hide_banner -v error -xerror -err_detect crccheck -f mp3 -i '" +
                           dir.file("in.mp2") + "' -c:a pcm_f32le -f f32le -y '" + dir.file("out.raw") + "'",
                       dir, 4);
}

const std::vector<testutil::ExternalTool> kGstreamerMpg123 = {{"gst-launch-1.0", "gstreamer1.0-tools"},
                                                              {"filesrc", "gstreamer1.0-tools", true},
                                                              {"mpegaudioparse", "gstreamer1.0-plugins-good", true},
                                                              {"mpg123audiodec", "gstreamer1.0-plugins-good", true},
                                                              {"filesink", "gstreamer1.0-tools", true}};

TEST(Mp2Silence, DecodesWithGstreamerMpg123ToExactZeros) {
  REQUIRE_TOOLS(kGstreamerMpg123);
  testutil::TempDir dir;
  expectDecodesToZeros("GStreamer",
                       "gst-launch-1.0 -q filesrc location='" + dir.file("in.mp2") +
                           "' ! mpegaudioparse ! mpg123audiodec ! audio/x-raw,format=S16LE ! filesink location='" +
                           dir.file("out.raw") + "'",
                       dir, 2,
                       // libmpg123's note on a joint stereo bound above sblimit, which it reads
                       // as sblimit, as the allocation syntax has it.
                       "Truncating stereo boundary to sideband limit.");
}

TEST(Mp2Change, EachFieldChangesWithinItsClass) {
  const uint8_t base[4] = {0xFF, 0xFC, 0x84, 0x40};  // 128k 48 kHz joint stereo bound 4, protected
  struct Case {
    int32_t byte;
    uint8_t value;
    mp2Change change;
    const char* field;
  } const cases[] = {
      {1, 0xF4, mp2Change::fixed, "ID"},
      {1, 0xFA, mp2Change::fixed, "layer"},
      {2, 0x80, mp2Change::fixed, "sampling_frequency"},
      {2, 0xA4, mp2Change::steady, "bitrate_index"},
      {3, 0xC0, mp2Change::steady, "mode"},  // single channel
      {3, 0x80, mp2Change::steady, "mode"},  // dual channel
      {1, 0xFD, mp2Change::steady, "protection_bit"},
      {3, 0x41, mp2Change::steady, "emphasis"},
      {2, 0x86, mp2Change::free, "padding_bit"},
      {3, 0x00, mp2Change::free, "mode"},  // stereo
      {3, 0x70, mp2Change::free, "mode_extension"},
      {2, 0x85, mp2Change::free, "private_bit"},
      {3, 0x48, mp2Change::free, "copyright"},
      {3, 0x44, mp2Change::free, "original"},
      {3, 0x40, mp2Change::none, ""},
  };
  mp2Header from;
  readMp2Header(base, &from);
  for (const Case& c : cases) {
    uint8_t bytes[4] = {base[0], base[1], base[2], base[3]};
    bytes[c.byte] = c.value;
    mp2Header to;
    readMp2Header(bytes, &to);
    const mp2HeaderChange change = mp2HeaderChangeOf(from, to);
    EXPECT_EQ(change.change, c.change) << c.field;
    EXPECT_STREQ(change.field, c.field);
    EXPECT_EQ(mp2HeaderChangeOf(to, from).change, c.change) << c.field;
    EXPECT_EQ(mp2MayStandIn(to, from), c.change <= mp2Change::free) << c.field;
  }
  // Two fields at once: the more binding one names the change.
  const mp2HeaderChange both = mp2HeaderChangeOf(from, headerOf({0xFF, 0xFC, 0xA6, 0x70}));
  EXPECT_EQ(both.change, mp2Change::steady);
  EXPECT_STREQ(both.field, "bitrate_index");
}

// In the joint stereo stream the bound moves frame to frame: any frame may stand in for any.
TEST(Mp2Change, FramesOfOneStreamMayStandInForEachOther) {
  for (const char* name : {"mp2_joint48_192k_crc.mp2", "mp2_stereo44_128k.mp2"}) {
    const std::vector<Frame> frames = walk(fixture(name));
    for (const Frame& a : frames)
      for (const Frame& b : frames) EXPECT_TRUE(mp2MayStandIn(a.header, b.header)) << name << a.at << " " << b.at;
  }
  EXPECT_FALSE(mp2MayStandIn(headerOf(fixture("mp2_stereo48_128k.mp2").data()),
                             headerOf(fixture("mp2_joint48_192k_crc.mp2").data())));
}

}  // namespace
