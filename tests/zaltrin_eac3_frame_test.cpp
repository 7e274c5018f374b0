// The E-AC-3 frame layer: ffmpeg's frames read and pass their check word, a flipped bit fails
// it, every invalid field is refused, silence built from the Annex E syntax reads back as the
// frame it stands in for and decodes to exact zeros, and a dependent substream is read,
// checked and silenced with its channel map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crc.hpp"
#include "eac3.hpp"
#include "eac3_builders.hpp"
#include "eac3_silence.hpp"
#include "test_util.hpp"
#include "zaltrin_program.hpp"

using namespace zaltrin;
using testutil::Bytes;
using eac3build::dependentFrame;
using eac3build::headerOf;
using eac3build::kLrsRrs;
using eac3build::silence;

namespace {

struct Frames {
  std::vector<Eac3Header> headers;
  std::vector<size_t> offsets;
  bool wholeStream = false;  // every byte belongs to a frame that reads
};

// The frames of an elementary stream, each read at the offset the one before it ends.
Frames walk(const Bytes& s) {
  Frames f;
  size_t at = 0;
  while (at < s.size()) {
    Eac3Header h;
    if (readEac3Header(s.data() + at, static_cast<int32_t>(s.size() - at), &h) != Eac3Read::Ok) return f;
    f.headers.push_back(h);
    f.offsets.push_back(at);
    at += static_cast<size_t>(h.frameBytes);
  }
  f.wholeStream = at == s.size();
  return f;
}


// Decodes an elementary stream with ffmpeg's CRC check on into 32-bit float samples;
// *messages gets what it reported.
Bytes decode(const Bytes& stream, std::string* messages) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ec3"), stream);
  const int status = testutil::shell("ffmpeg -nostdin -hide_banner -v error -err_detect crccheck -f eac3 -i '" +
                                         dir.file("in.ec3") + "' -c:a pcm_f32le -f f32le '" + dir.file("out.raw") + "'",
                                     messages);
  EXPECT_EQ(status, 0) << *messages;
  return testutil::readFile(dir.file("out.raw"));
}

// Little-endian 32-bit floats: true when every one is zero (either sign).
bool allZero(const Bytes& pcm) {
  for (size_t i = 0; i + 4 <= pcm.size(); i += 4) {
    float v;
    std::memcpy(&v, pcm.data() + i, 4);
    if (v != 0.0f) return false;
  }
  return true;
}

// ---- frames made by ffmpeg's encoder ---------------------------------------------------

struct Encoded {
  const char* layout;
  int32_t channels;
  uint8_t acmod, lfeon;
  int32_t sampleRate;
  int32_t kbps;
};

void expectRealStream(const Bytes& s, const Encoded& e) {
  ac3_crc_init();
  const Frames f = walk(s);
  ASSERT_TRUE(f.wholeStream);
  ASSERT_GT(f.headers.size(), 2u);
  // 6 blocks of 256 samples at the bit rate: the mean length the encoder keeps to.
  const double meanBytes = e.kbps * 1000.0 / 8 * 1536 / e.sampleRate;
  for (size_t i = 0; i < f.headers.size(); ++i) {
    const Eac3Header& h = f.headers[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(h.strmtyp, kStrmtypIndependent);
    EXPECT_EQ(h.substreamid, 0);
    EXPECT_EQ(h.bsid, 16);
    EXPECT_EQ(h.blocks, 6);
    EXPECT_EQ(eac3Samples(h), 1536);
    EXPECT_EQ(h.sampleRate, e.sampleRate);
    EXPECT_EQ(h.acmod, e.acmod);
    EXPECT_EQ(h.lfeon, e.lfeon);
    EXPECT_NEAR(h.frameBytes, meanBytes, 2.0);
    EXPECT_EQ(eac3Steady(h), eac3Steady(f.headers[0]));
    EXPECT_TRUE(eac3CheckPasses(s.data() + f.offsets[i], h.frameBytes));
    // One flipped bit anywhere behind the sync word fails the check.
    for (const int32_t at : {2, 5, h.audfrmBit / 8, h.frameBytes / 2, h.frameBytes - 3, h.frameBytes - 1}) {
      Bytes frame(s.begin() + static_cast<long>(f.offsets[i]), s.begin() + static_cast<long>(f.offsets[i]) + h.frameBytes);
      frame[static_cast<size_t>(at)] ^= static_cast<uint8_t>(1u << (at % 8));
      EXPECT_FALSE(eac3CheckPasses(frame.data(), h.frameBytes)) << "bit flipped in byte " << at;
    }
  }
}

TEST(Eac3Frame, CommittedFfmpegStreamsReadAndPassTheirCheckWord) {
  expectRealStream(zprog::fixture("eac3_stereo.eac3"), {"stereo", 2, 2, 0, 48000, 96});
  expectRealStream(zprog::fixture("eac3_surround.eac3"), {"5.1", 6, 7, 1, 48000, 192});
}

TEST(Eac3Frame, FfmpegStreamsOfEveryRateLayoutAndBitRateReadAndPass) {
  REQUIRE_TOOLS(testutil::kFfmpeg);
  for (const Encoded& e : std::vector<Encoded>{{"stereo", 2, 2, 0, 48000, 96},
                                               {"stereo", 2, 2, 0, 44100, 192},
                                               {"stereo", 2, 2, 0, 32000, 640},
                                               {"5.1", 6, 7, 1, 48000, 640},
                                               {"5.1", 6, 7, 1, 44100, 384},
                                               {"5.1", 6, 7, 1, 44100, 96}}) {
    SCOPED_TRACE(std::string(e.layout) + " " + std::to_string(e.sampleRate) + " Hz " + std::to_string(e.kbps) + "k");
    testutil::TempDir dir;
    std::string messages;
    ASSERT_EQ(testutil::shell("ffmpeg -nostdin -v error -f lavfi -i 'sine=frequency=997:sample_rate=" +
                                  std::to_string(e.sampleRate) + ":duration=0.3' -ac " + std::to_string(e.channels) +
                                  " -c:a eac3 -b:a " + std::to_string(e.kbps) + "k -f eac3 '" + dir.file("s.ec3") + "'",
                              &messages),
              0)
        << messages;
    expectRealStream(testutil::readFile(dir.file("s.ec3")), e);
  }
}

// The fixtures' bsi carries the metadata the encoder was asked for; audfrm behind it starts
// with the same flags as in a stream without metadata, so mixmdat was passed over exactly.
TEST(Eac3Frame, MixingAndInformationalMetadataAreReadAndPassedOver) {
  const auto audfrmFlags = [](const Bytes& s, const Eac3Header& h) {
    uint32_t v = 0;
    for (int32_t bit = h.audfrmBit; bit < h.audfrmBit + 13; ++bit) v = v << 1 | ((s[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return v;
  };
  const Bytes plain = zprog::fixture("eac3_surround.eac3");
  Eac3Header p;
  ASSERT_EQ(readEac3Header(plain.data(), static_cast<int32_t>(plain.size()), &p), Eac3Read::Ok);
  EXPECT_EQ(p.mixmdate, 0);
  EXPECT_EQ(p.infomdate, 0);

  const Bytes s51 = zprog::fixture("eac3_metadata_51.eac3");
  Eac3Header h;
  ASSERT_EQ(readEac3Header(s51.data(), static_cast<int32_t>(s51.size()), &h), Eac3Read::Ok);
  EXPECT_EQ(h.mixmdate, 1);
  EXPECT_EQ(h.infomdate, 1);
  EXPECT_EQ(h.dialnorm, 20);
  EXPECT_EQ(h.copyrightb, 1);
  EXPECT_EQ(h.origbs, 0);
  EXPECT_EQ(h.dsurexmod, 2);
  EXPECT_EQ(h.audprodie, 1);
  EXPECT_EQ(h.mixlevel, 100 - 80);
  EXPECT_EQ(h.roomtyp, 1);
  EXPECT_EQ(h.adconvtyp, 1);
  EXPECT_EQ(audfrmFlags(s51, h), audfrmFlags(plain, p));

  const Bytes s20 = zprog::fixture("eac3_metadata_20.eac3");
  ASSERT_EQ(readEac3Header(s20.data(), static_cast<int32_t>(s20.size()), &h), Eac3Read::Ok);
  EXPECT_EQ(h.mixmdate, 0);
  EXPECT_EQ(h.infomdate, 1);
  EXPECT_EQ(h.origbs, 1);
  EXPECT_EQ(h.dsurmod, 2);
  EXPECT_EQ(h.dheadphonmod, 2);
  EXPECT_EQ(h.mixlevel, 90 - 80);
  EXPECT_EQ(h.roomtyp, 2);
  EXPECT_EQ(audfrmFlags(s20, h), audfrmFlags(plain, p));
}

// ---- every invalid field refused before it indexes a table --------------------------------

TEST(Eac3Frame, InvalidFieldsAreRefused) {
  const Bytes good = zprog::fixture("eac3_stereo.eac3");
  Eac3Header first;
  ASSERT_EQ(readEac3Header(good.data(), static_cast<int32_t>(good.size()), &first), Eac3Read::Ok);
  const Bytes frame(good.begin(), good.begin() + first.frameBytes);
  struct Case {
    const char* what;
    int32_t byte;
    uint8_t mask, value;  // byte = (byte & ~mask) | value
    Eac3Read expected;
  };
  // Byte 2: strmtyp (7-6), substreamid (5-3), frmsiz high bits (2-0); byte 4: fscod (7-6),
  // fscod2 or numblkscod (5-4), acmod (3-1), lfeon (0); byte 5: bsid (7-3).
  const Case cases[] = {
      {"sync word", 1, 0xFF, 0x78, Eac3Read::NoSyncword},
      {"strmtyp 3", 2, 0xC0, 0xC0, Eac3Read::Invalid},
      {"fscod 3, fscod2 3", 4, 0xF0, 0xF0, Eac3Read::Invalid},
      {"bsid 17", 5, 0xF8, 17 << 3, Eac3Read::Invalid},
      {"bsid 31", 5, 0xF8, 31 << 3, Eac3Read::Invalid},
      {"bsid 8: an A/52 frame", 5, 0xF8, 8 << 3, Eac3Read::NotAnnexE},
      {"bsid 10", 5, 0xF8, 10 << 3, Eac3Read::NotAnnexE},
      {"bsid 11", 5, 0xF8, 11 << 3, Eac3Read::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = frame;
    f[static_cast<size_t>(c.byte)] = static_cast<uint8_t>((f[static_cast<size_t>(c.byte)] & ~c.mask) | c.value);
    Eac3Header h;
    EXPECT_EQ(readEac3Header(f.data(), static_cast<int32_t>(f.size()), &h), c.expected);
  }
  // A frame too short for its own bsi, and bytes that end inside bsi.
  Bytes tiny = frame;
  tiny[2] &= 0xF8;
  tiny[3] = 3;  // 4 words: bsi would run past the end of the frame
  Eac3Header h;
  EXPECT_EQ(readEac3Header(tiny.data(), static_cast<int32_t>(tiny.size()), &h), Eac3Read::Invalid);
  for (const int32_t n : {0, 1, 5, 6, first.audfrmBit / 8 - 1})
    EXPECT_EQ(readEac3Header(frame.data(), n, &h), Eac3Read::TooShort) << n << " bytes";
  EXPECT_EQ(readEac3Header(frame.data(), (first.audfrmBit + 7) / 8, &h), Eac3Read::Ok);
}

TEST(Eac3Frame, BlockCountAndSampleRateFollowNumblkscodFscodAndFscod2) {
  const Bytes good = zprog::fixture("eac3_stereo.eac3");
  struct Case {
    uint8_t bits54;  // fscod (7-6) and fscod2 or numblkscod (5-4) of byte 4
    int32_t blocks, sampleRate;
  };
  const Case cases[] = {{0x00, 1, 48000}, {0x10, 2, 48000}, {0x20, 3, 48000}, {0x30, 6, 48000},
                        {0x40, 1, 44100}, {0xB0, 6, 32000}, {0xC0, 6, 24000}, {0xD0, 6, 22050},
                        {0xE0, 6, 16000}};
  for (const Case& c : cases) {
    Bytes f(good.begin(), good.begin() + 384);
    f[4] = static_cast<uint8_t>((f[4] & 0x0F) | c.bits54);
    Eac3Header h;
    ASSERT_EQ(readEac3Header(f.data(), static_cast<int32_t>(f.size()), &h), Eac3Read::Ok) << int(c.bits54);
    EXPECT_EQ(h.blocks, c.blocks);
    EXPECT_EQ(eac3Samples(h), 256 * c.blocks);
    EXPECT_EQ(h.sampleRate, c.sampleRate);
  }
}

// ---- silence ----------------------------------------------------------------------------

struct SilenceCase {
  uint8_t fscod, numblkscod, acmod, lfeon;
  int32_t kbps;
  uint8_t strmtyp = kStrmtypIndependent;
};

int32_t channelsOf(uint8_t acmod, uint8_t lfeon) {
  constexpr int32_t nfchans[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  return nfchans[acmod] + lfeon;
}

// The frame length of a bit rate: bits per frame / 16, in whole words.
int32_t frameBytesFor(const SilenceCase& c) {
  constexpr int32_t rates[3] = {48000, 44100, 32000};
  constexpr int32_t blocks[4] = {1, 2, 3, 6};
  const int64_t bits = int64_t{c.kbps} * 1000 * blocks[c.numblkscod] * 256 / rates[c.fscod];
  return static_cast<int32_t>(bits / 16) * 2;
}

TEST(Eac3Silence, ReadsBackAsTheFrameItStandsInForAndDecodesToExactZeros) {
  ac3_crc_init();
  const SilenceCase cases[] = {
      {0, 3, 2, 0, 96},  {0, 3, 2, 0, 640}, {0, 3, 7, 1, 192}, {0, 3, 7, 1, 640}, {1, 3, 2, 0, 128},
      {1, 3, 7, 1, 384}, {1, 3, 7, 1, 96},  {2, 3, 7, 1, 448}, {0, 0, 2, 0, 96},  {0, 0, 7, 1, 96},
      {1, 0, 7, 1, 192}, {0, 1, 7, 1, 256}, {0, 2, 2, 0, 128}, {0, 3, 1, 0, 96},  {0, 3, 0, 0, 192},
      {0, 0, 6, 0, 96},  {1, 2, 1, 1, 96},
      // Converted from A/52 (strmtyp 2): with six blocks blkid is implied and frmsizecod sent.
      {0, 3, 2, 0, 192, kStrmtypConverted}, {0, 0, 7, 1, 192, kStrmtypConverted},
  };
  for (const SilenceCase& c : cases) {
    Eac3Header like = headerOf(c.strmtyp, frameBytesFor(c), c.fscod, c.numblkscod, c.acmod, c.lfeon);
    if (c.strmtyp == kStrmtypConverted && c.numblkscod == 3) {
      like.blkid = 1;
      like.frmsizecod = 20;  // 192 kbit/s
    }
    SCOPED_TRACE("strmtyp " + std::to_string(c.strmtyp) + " fscod " + std::to_string(c.fscod) + " blocks " + std::to_string(like.blocks) + " acmod " +
                 std::to_string(c.acmod) + " lfeon " + std::to_string(c.lfeon) + " " +
                 std::to_string(like.frameBytes) + " bytes");
    const Bytes f = silence(like);
    ASSERT_EQ(f.size(), static_cast<size_t>(like.frameBytes));
    Eac3Header back;
    ASSERT_EQ(readEac3Header(f.data(), static_cast<int32_t>(f.size()), &back), Eac3Read::Ok);
    EXPECT_TRUE(eac3CheckPasses(f.data(), back.frameBytes));
    EXPECT_TRUE(eac3MayStandIn(back, like));
    EXPECT_EQ(back.dialnorm, like.dialnorm);
    EXPECT_EQ(back.bsid, 16);
    EXPECT_EQ(back.strmtyp, like.strmtyp);
    EXPECT_EQ(back.blkid, like.blkid);
    EXPECT_EQ(back.frmsizecod, like.frmsizecod);

    // Decoded where ffmpeg is there; the REQUIRE_TOOLS below skips (or fails) visibly where not.
    if (testutil::missingTools(testutil::kFfmpeg).empty()) {
      Bytes stream;
      for (int i = 0; i < 4; ++i) stream.insert(stream.end(), f.begin(), f.end());
      std::string messages;
      const Bytes pcm = decode(stream, &messages);
      EXPECT_EQ(messages, "");
      EXPECT_EQ(pcm.size(), static_cast<size_t>(4 * eac3Samples(like) * channelsOf(c.acmod, c.lfeon) * 4));
      EXPECT_TRUE(allZero(pcm));
    }
  }
  REQUIRE_TOOLS(testutil::kFfmpeg);
}

// Every frame length frmsiz can give: silence is built whole or refused (0), never written
// past the frame; the longest refusals are the frames too short for the syntax.
TEST(Eac3Silence, EveryFrameLengthIsBuiltWholeOrRefused) {
  ac3_crc_init();
  for (const uint8_t numblkscod : {uint8_t{0}, uint8_t{3}}) {
    for (const uint8_t acmod : {uint8_t{1}, uint8_t{2}, uint8_t{7}}) {
      int32_t shortestBuilt = 0;
      for (int32_t bytes = 2; bytes <= kEac3MaxFrameBytes; bytes += 2) {
        const Eac3Header like = headerOf(kStrmtypIndependent, bytes, 0, numblkscod, acmod, acmod == 7);
        Bytes f(static_cast<size_t>(kEac3MaxFrameBytes) + 1, 0xA5);
        const int32_t n = buildEac3Silence(like, f.data());
        ASSERT_EQ(f[static_cast<size_t>(bytes)], 0xA5) << bytes << " bytes: written past the frame";
        if (n == 0) {
          ASSERT_EQ(shortestBuilt, 0) << bytes << " bytes refused after " << shortestBuilt << " were built";
          continue;
        }
        if (shortestBuilt == 0) shortestBuilt = bytes;
        ASSERT_EQ(n, bytes);
        Eac3Header back;
        ASSERT_EQ(readEac3Header(f.data(), n, &back), Eac3Read::Ok) << bytes;
        ASSERT_TRUE(eac3CheckPasses(f.data(), n)) << bytes;
      }
      // Silence fits every frame of 96 kbit/s and more: 64 bytes a block at 48 kHz.
      EXPECT_GT(shortestBuilt, 0);
      EXPECT_LE(shortestBuilt, numblkscod == 0 ? 64 : 192) << "acmod " << int(acmod);
    }
  }
}

TEST(Eac3Silence, StandsInForFfmpegFramesKeepingTheirHeader) {
  ac3_crc_init();
  for (const char* name : {"eac3_stereo.eac3", "eac3_surround.eac3", "eac3_metadata_51.eac3", "eac3_metadata_20.eac3"}) {
    SCOPED_TRACE(name);
    const Bytes s = zprog::fixture(name);
    const Frames f = walk(s);
    ASSERT_TRUE(f.wholeStream);
    // Frames 1 and 2 replaced by silence: the stream stays whole and intact.
    Bytes repaired = s;
    for (const size_t i : {size_t{1}, size_t{2}}) {
      const Bytes q = silence(f.headers[i]);
      ASSERT_EQ(q.size(), static_cast<size_t>(f.headers[i].frameBytes));
      std::memcpy(repaired.data() + f.offsets[i], q.data(), q.size());
    }
    const Frames g = walk(repaired);
    ASSERT_TRUE(g.wholeStream);
    ASSERT_EQ(g.headers.size(), f.headers.size());
    for (size_t i = 0; i < g.headers.size(); ++i) {
      EXPECT_TRUE(eac3CheckPasses(repaired.data() + g.offsets[i], g.headers[i].frameBytes));
      EXPECT_TRUE(eac3MayStandIn(g.headers[i], f.headers[i]));
      const Eac3Header& a = g.headers[i];
      const Eac3Header& b = f.headers[i];
      EXPECT_EQ(a.dialnorm, b.dialnorm);
      // The informational metadata is kept; the mixing metadata is not sent.
      EXPECT_EQ(a.infomdate, b.infomdate);
      EXPECT_EQ(a.bsmod, b.bsmod);
      EXPECT_EQ(a.copyrightb, b.copyrightb);
      EXPECT_EQ(a.origbs, b.origbs);
      EXPECT_EQ(a.dsurmod, b.dsurmod);
      EXPECT_EQ(a.dsurexmod, b.dsurexmod);
      EXPECT_EQ(a.mixlevel, b.mixlevel);
      EXPECT_EQ(a.roomtyp, b.roomtyp);
    }
    if (testutil::missingTools(testutil::kFfmpeg).empty()) {
      std::string messages;
      decode(repaired, &messages);
      EXPECT_EQ(messages, "");
    }
  }
}

// ---- a dependent substream, made by hand from its syntax ----------------------------------


TEST(Eac3Substreams, ADependentSubstreamIsReadCheckedKeyedAndSilencedWithItsChannelMap) {
  ac3_crc_init();
  const Bytes independent = silence(headerOf(kStrmtypIndependent, 768, 0, 3, 7, 1));  // 5.1 at 192 kbit/s
  const Bytes dependent = dependentFrame(256);
  Bytes stream = independent;
  stream.insert(stream.end(), dependent.begin(), dependent.end());

  const Frames f = walk(stream);
  ASSERT_TRUE(f.wholeStream);
  ASSERT_EQ(f.headers.size(), 2u);
  const Eac3Header& ind = f.headers[0];
  const Eac3Header& dep = f.headers[1];
  EXPECT_EQ(dep.strmtyp, kStrmtypDependent);
  EXPECT_EQ(dep.chanmape, 1);
  EXPECT_EQ(dep.chanmap, kLrsRrs);
  EXPECT_EQ(dep.infomdate, 1);
  EXPECT_EQ(dep.origbs, 1);
  EXPECT_TRUE(eac3CheckPasses(stream.data() + f.offsets[1], dep.frameBytes));
  Bytes flipped = dependent;
  flipped[7] ^= 0x01;  // a chanmap bit
  EXPECT_FALSE(eac3CheckPasses(flipped.data(), dep.frameBytes));

  // Same substreamid, other substreams: neither stands in for the other.
  EXPECT_EQ(ind.substreamid, dep.substreamid);
  EXPECT_NE(eac3Substream(ind), eac3Substream(dep));
  EXPECT_NE(eac3SubstreamIndex(eac3Substream(ind)), eac3SubstreamIndex(eac3Substream(dep)));
  EXPECT_FALSE(eac3MayStandIn(ind, dep));
  Eac3Header otherMap = dep;
  otherMap.chanmap = 0x8000 >> 5;  // Lc/Rc instead of Lrs/Rrs
  EXPECT_FALSE(eac3MayStandIn(otherMap, dep));
  Eac3Header otherLength = dep;
  otherLength.frameBytes += 2;
  EXPECT_FALSE(eac3MayStandIn(otherLength, dep));
  EXPECT_TRUE(eac3Steady(otherLength) == eac3Steady(dep));

  // Silence for the dependent frame keeps strmtyp 1 and its channel map.
  const Bytes q = silence(dep);
  Eac3Header back;
  ASSERT_EQ(readEac3Header(q.data(), static_cast<int32_t>(q.size()), &back), Eac3Read::Ok);
  EXPECT_TRUE(eac3CheckPasses(q.data(), back.frameBytes));
  EXPECT_EQ(back.strmtyp, kStrmtypDependent);
  EXPECT_EQ(back.chanmap, kLrsRrs);
  EXPECT_TRUE(eac3MayStandIn(back, dep));

  REQUIRE_TOOLS(testutil::kFfmpeg);
  // The 5.1 silence with the dependent silence behind it: 7.1 of exact zeros.
  Bytes pair = independent;
  pair.insert(pair.end(), q.begin(), q.end());
  Bytes twice = pair;
  twice.insert(twice.end(), pair.begin(), pair.end());
  std::string messages;
  const Bytes pcm = decode(twice, &messages);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(pcm.size(), static_cast<size_t>(2 * 1536 * 8 * 4)) << "two frames of 1536 samples in 8 channels";
  EXPECT_TRUE(allZero(pcm));
}

}  // namespace
