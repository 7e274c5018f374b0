// True digital silence built from the AC-3 syntax: every sample rate, frame-size code, acmod
// and lfeon gives a valid frame that reads back with its layout, carries no mantissa bits,
// and decodes to exact zeros with the layout's channel count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "silence_syntax.hpp"
#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using zfix::Bytes;

namespace {

constexpr int32_t kCodes = 38;             // frame-size codes 0 to 37
constexpr int32_t kSamplesPerFrame = 1536;  // six blocks of 256
constexpr int32_t kFullBandwidthChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
const char* const kRateNames[3] = {"48k", "44k1", "32k"};

// A layout with every field acmod carries set off its default, so that a field written in
// the wrong place or not at all shows in the read-back.
SilenceLayout layoutFor(uint8_t acmod, uint8_t lfeon) {
  SilenceLayout l;
  l.bsid = 8;
  l.bsmod = acmod == 7 ? 1 : 0;
  l.acmod = acmod;
  l.cmixlev = (acmod & 1) && acmod != 1 ? 2 : 0;
  l.surmixlev = (acmod & 4) ? 2 : 0;
  l.dsurmod = acmod == 2 ? 1 : 0;
  l.lfeon = lfeon;
  l.dialnorm = 27;
  return l;
}

Bytes build(const SilenceLayout& l, uint8_t sizeByte) {
  uint8_t frame[kMaxFrameBytes];
  const int32_t n = buildTrueSilence(l, sizeByte, frame);
  return Bytes(frame, frame + n);
}

// The one frame the classic walk finds in `data`, with the verdict on its check words.
zruns::WalkedFrame readOne(const Bytes& data) {
  const auto frames = zruns::classicFrames(data);
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? zruns::WalkedFrame{ac3FrameInfo{}, false, {}} : frames[0];
}

std::string describe(const SilenceLayout& l) {
  return "bsid " + std::to_string(l.bsid) + " bsmod " + std::to_string(l.bsmod) + " acmod " +
         std::to_string(l.acmod) + " cmixlev " + std::to_string(l.cmixlev) + " surmixlev " +
         std::to_string(l.surmixlev) + " dsurmod " + std::to_string(l.dsurmod) + " lfeon " +
         std::to_string(l.lfeon) + " dialnorm " + std::to_string(l.dialnorm);
}

// Little-endian 32-bit floats: true when every one is zero (either sign).
bool allFloatsZero(const Bytes& pcm, size_t* firstNonZero) {
  for (size_t i = 0; i + 4 <= pcm.size(); i += 4) {
    float v;
    std::memcpy(&v, pcm.data() + i, 4);
    if (v != 0.0f) {
      *firstNonZero = i / 4;
      return false;
    }
  }
  return true;
}

// ---- one parameterised table: sample rate x acmod x lfeon, every frame-size code inside ----

using RateLayout = std::tuple<int, int, int>;  // fscod, acmod, lfeon

class TrueSilence : public ::testing::TestWithParam<RateLayout> {
 protected:
  void SetUp() override { ac3_crc_init(); }
  uint8_t fscod() const { return static_cast<uint8_t>(std::get<0>(GetParam())); }
  SilenceLayout layout() const {
    return layoutFor(static_cast<uint8_t>(std::get<1>(GetParam())), static_cast<uint8_t>(std::get<2>(GetParam())));
  }
  int32_t channels() const { return kFullBandwidthChannels[std::get<1>(GetParam())] + std::get<2>(GetParam()); }

  // One frame of every frame-size code, back to back: the stream the decoders get.
  Bytes stream() const {
    Bytes out;
    for (int32_t code = 0; code < kCodes; ++code) {
      const Bytes f = build(layout(), static_cast<uint8_t>(fscod() << 6 | code));
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
  size_t expectedPcmBytes() const { return static_cast<size_t>(kCodes) * kSamplesPerFrame * channels() * 4; }
};

TEST_P(TrueSilence, EveryFrameSizeIsAnIntactFrameThatReadsBackWithItsLayout) {
  for (int32_t code = 0; code < kCodes; ++code) {
    const uint8_t sizeByte = static_cast<uint8_t>(fscod() << 6 | code);
    SCOPED_TRACE("frmsizecod " + std::to_string(code));
    const Bytes f = build(layout(), sizeByte);
    const FrameSizes sizes = sizeLookup(fscod(), static_cast<uint32_t>(code));
    ASSERT_EQ(f.size(), static_cast<size_t>(2 * sizes.words));
    EXPECT_EQ(f[0], 0x0B);
    EXPECT_EQ(f[1], 0x77);
    EXPECT_EQ(f[4], sizeByte);
    // A/52: the CRC over the first 5/8 from crc1 on, and over the rest through crc2, is zero.
    EXPECT_EQ(ac3_crc(f.data() + 2, 2 * sizes.crc1Words - 2, 0), 0u);
    EXPECT_EQ(ac3_crc(f.data() + 2 * sizes.crc1Words, 2 * (sizes.words - sizes.crc1Words), 0), 0u);
    EXPECT_EQ(f[f.size() - 3] & 0x03, 0) << "auxdatae and crcrsv clear";

    const zruns::WalkedFrame read = readOne(f);
    EXPECT_EQ(read.info.frameSize, sizes.words);
    EXPECT_TRUE(read.intact);
    EXPECT_EQ(read.info.auxFlag, 0);

    SilenceLayout back;
    ASSERT_TRUE(readSilenceLayout(f.data(), static_cast<int32_t>(f.size()), &back));
    EXPECT_EQ(back, layout()) << describe(back);
  }
}

TEST_P(TrueSilence, DecodesWithFfmpegToExactZerosInItsChannelCount) {
  REQUIRE_TOOLS(testutil::kFfmpeg);
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), stream());
  std::string messages;
  const int status = testutil::shell("ffmpeg -nostdin -hide_banner -v error -xerror -err_detect crccheck -f ac3 -i '" +
                                         dir.file("in.ac3") + "' -c:a pcm_f32le -f f32le '" + dir.file("out.raw") + "'",
                                     &messages);
  EXPECT_EQ(status, 0) << messages;
  EXPECT_EQ(messages, "");
  const Bytes pcm = testutil::readFile(dir.file("out.raw"));
  EXPECT_EQ(pcm.size(), expectedPcmBytes()) << "38 frames of 1536 samples in " << channels() << " channels";
  size_t at = 0;
  EXPECT_TRUE(allFloatsZero(pcm, &at)) << "sample " << at << " is not zero";
}

TEST_P(TrueSilence, DecodesWithGstreamerA52decToExactZeros) {
  if (std::get<1>(GetParam()) == 1 && std::get<2>(GetParam()) == 1)
    GTEST_SKIP() << "GStreamer's a52dec cannot place the channels of 1/0 + LFE (it reports invalid channel "
                    "positions for any such stream, ffmpeg-made ones too); ffmpeg decodes this layout above";
  REQUIRE_TOOLS(testutil::kGstreamerA52dec);
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), stream());
  std::string messages;
  // max-errors=0: the first block a52dec cannot decode fails the pipeline instead of being
  // concealed quietly.
  const int status = testutil::shell("gst-launch-1.0 -q filesrc location='" + dir.file("in.ac3") +
                                         "' ! ac3parse ! a52dec max-errors=0 ! filesink location='" +
                                         dir.file("out.raw") + "'",
                                     &messages);
  EXPECT_EQ(status, 0) << messages;
  EXPECT_EQ(messages, "");
  const Bytes pcm = testutil::readFile(dir.file("out.raw"));
  EXPECT_EQ(pcm.size(), expectedPcmBytes()) << "38 frames of 1536 float samples in " << channels() << " channels";
  size_t at = 0;
  EXPECT_TRUE(allFloatsZero(pcm, &at)) << "sample " << at << " is not zero";
}

// Reads a frame back by the A/52 syntax, independently of the writer, and checks each field
// of the six blocks against what silence must carry; then bounds the bit allocation a decoder
// computes from block 0 (A/52 section 7.2, without the shortcut some decoders take for zero
// SNR offsets) and checks that every coefficient gets bap 0, so that no mantissa is read.
struct SyntaxReader {
  const Bytes& f;
  int32_t position;
  uint32_t get(int32_t bits) {
    uint32_t v = 0;
    for (int32_t i = 0; i < bits; ++i, ++position) {
      if (position >= static_cast<int32_t>(8 * f.size())) ADD_FAILURE() << "read past the frame";
      else v = v << 1 | ((f[position >> 3] >> (7 - (position & 7))) & 1u);
    }
    return v;
  }
};

// floortab[floorcod], the masking floor.
constexpr int32_t kFloorTable[8] = {0x2f0, 0x2b0, 0x270, 0x230, 0x1f0, 0x170, 0x0f0, -0x800};
// hth[fscod][band] for bands 0 to 4, the hearing threshold; a lower bound of the mask there.
// Past band 4 the bound taken is 0 (every hth entry is positive).
constexpr int32_t kHearingThreshold[3][5] = {{0x4d0, 0x4d0, 0x440, 0x400, 0x3e0},
                                             {0x4f0, 0x4f0, 0x460, 0x410, 0x3e0},
                                             {0x580, 0x580, 0x4b0, 0x450, 0x420}};

// The largest bit allocation address a coefficient of exponent `exp` in band `band` can get.
// The mask of a band is max(excite, hth) >= hth (no delta bit allocation here); the decoder
// then forms m = ((mask - snroffset - floor) clamped at 0, & 0x1fe0) + floor, which does not
// fall when the mask rises (below 0x2000), so the lowest mask gives the largest address.
int32_t largestAddress(int32_t exp, int32_t band, uint8_t fscod, int32_t snroffset, int32_t floor) {
  const int32_t psd = 3072 - (exp << 7);
  const int32_t lowestMask = band < 5 ? kHearingThreshold[fscod][band] : 0;
  int32_t m = lowestMask - snroffset - floor;
  if (m < 0) m = 0;
  m = (m & 0x1fe0) + floor;
  return (psd - m) >> 5;  // baptab[0] is 0: an address of 0 or less is bap 0
}

// Reads an exponent set (absolute exponent, then `groups` groups of three differentials).
std::vector<int32_t> readExponents(SyntaxReader* r, int32_t groups, int32_t perDifferential) {
  std::vector<int32_t> exps{static_cast<int32_t>(r->get(4))};
  for (int32_t g = 0; g < groups; ++g) {
    const uint32_t group = r->get(7);
    EXPECT_LE(group, 124u) << "group " << g;
    const int32_t m[3] = {static_cast<int32_t>(group / 25), static_cast<int32_t>(group / 5 % 5),
                          static_cast<int32_t>(group % 5)};
    for (int32_t d : m)
      for (int32_t k = 0; k < perDifferential; ++k) exps.push_back(exps.back() + (k == 0 ? d - 2 : 0));
  }
  return exps;
}

TEST_P(TrueSilence, BlocksCarryNoAudioAndTheBitAllocationGivesNoMantissaBits) {
  const SilenceLayout l = layout();
  const int32_t nfchans = kFullBandwidthChannels[l.acmod];
  for (int32_t code = 0; code < kCodes; ++code) {
    SCOPED_TRACE("frmsizecod " + std::to_string(code));
    const Bytes f = build(l, static_cast<uint8_t>(fscod() << 6 | code));
    const FrameSizes sizes = sizeLookup(fscod(), static_cast<uint32_t>(code));
    SyntaxReader r{f, 40};
    // bsi behind the layout's fields: compre, langcode, audprodie (and the 1+1 second set),
    // copyrightb, origbs, timecod1e, timecod2e, addbsie.
    r.get(5 + 3 + 3);
    if ((l.acmod & 1) && l.acmod != 1) r.get(2);
    if (l.acmod & 4) r.get(2);
    if (l.acmod == 2) r.get(2);
    r.get(1 + 5);
    EXPECT_EQ(r.get(3), 0u) << "compre, langcode, audprodie";
    if (l.acmod == 0) {
      EXPECT_EQ(r.get(5), l.dialnorm) << "dialnorm2";
      EXPECT_EQ(r.get(3), 0u) << "compr2e, langcod2e, audprodi2e";
    }
    r.get(2);  // copyrightb, origbs
    EXPECT_EQ(r.get(3), 0u) << "timecod1e, timecod2e, addbsie";

    std::vector<std::vector<int32_t>> exps(static_cast<size_t>(nfchans));
    std::vector<int32_t> lfeExps;
    uint32_t csnroffst = 99, floorcod = 99, fsnroffst[6] = {};
    for (int32_t blk = 0; blk < 6; ++blk) {
      SCOPED_TRACE("block " + std::to_string(blk));
      const bool first = blk == 0;
      EXPECT_EQ(r.get(nfchans), 0u) << "blksw: long transforms";
      EXPECT_EQ(r.get(nfchans), 0u) << "dithflag: no dither";
      EXPECT_EQ(r.get(1), 0u) << "dynrnge";
      if (l.acmod == 0) {
        EXPECT_EQ(r.get(1), 0u) << "dynrng2e";
      }
      const uint32_t cplstre = r.get(1);
      EXPECT_EQ(cplstre, first ? 1u : 0u) << "cplstre: a coupling strategy in block 0 only";
      if (cplstre) {
        EXPECT_EQ(r.get(1), 0u) << "cplinu";
      }
      if (l.acmod == 2) {
        const uint32_t rematstr = r.get(1);
        EXPECT_EQ(rematstr, first ? 1u : 0u) << "rematstr";
        if (rematstr) {
          EXPECT_EQ(r.get(4), 0u) << "rematflg of the four bands";
        }
      }
      for (int32_t ch = 0; ch < nfchans; ++ch)
        EXPECT_EQ(r.get(2), first ? 3u : 0u) << "chexpstr: D45 in block 0, reuse after";
      if (l.lfeon) {
        EXPECT_EQ(r.get(1), first ? 1u : 0u) << "lfeexpstr";
      }
      if (first) {
        for (int32_t ch = 0; ch < nfchans; ++ch) EXPECT_EQ(r.get(6), 0u) << "chbwcod: the lowest";
        for (int32_t ch = 0; ch < nfchans; ++ch) {
          exps[ch] = readExponents(&r, 6, 4);  // endmant 73: (73 - 1 + 9) / 12 groups
          EXPECT_EQ(r.get(2), 0u) << "gainrng";
        }
        if (l.lfeon) lfeExps = readExponents(&r, 2, 1);
      }
      const uint32_t baie = r.get(1);
      EXPECT_EQ(baie, first ? 1u : 0u) << "baie";
      if (baie) {
        r.get(2 + 2 + 2 + 2);  // sdcycod, fdcycod, sgaincod, dbpbcod
        floorcod = r.get(3);
      }
      const uint32_t snroffste = r.get(1);
      EXPECT_EQ(snroffste, first ? 1u : 0u) << "snroffste";
      if (snroffste) {
        csnroffst = r.get(6);
        for (int32_t ch = 0; ch < nfchans + l.lfeon; ++ch) {
          fsnroffst[ch] = r.get(4);
          r.get(3);  // fgaincod
        }
      }
      EXPECT_EQ(r.get(1), 0u) << "deltbaie";
      EXPECT_EQ(r.get(1), 0u) << "skiple";
      if (blk == 1) {
        EXPECT_LE(r.position, 16 * sizes.crc1Words) << "blocks 0 and 1 within the first 5/8";
      }
    }
    // Behind block 5 nothing but zero up to crc2: no mantissas, auxdatae and crcrsv clear.
    const int32_t frameBits = static_cast<int32_t>(8 * f.size());
    while (r.position < frameBits - 16) ASSERT_EQ(r.get(1), 0u) << "bit " << r.position - 1;

    ASSERT_LT(floorcod, 8u) << "block 0 carries the bit allocation parameters";
    ASSERT_LT(csnroffst, 64u) << "block 0 carries the SNR offsets";
    EXPECT_EQ(csnroffst, 0u);
    // The exponents at their quietest: 15, then up by 2 per differential until 24.
    std::vector<const std::vector<int32_t>*> sets;
    for (const auto& e : exps) sets.push_back(&e);
    if (l.lfeon) sets.push_back(&lfeExps);
    for (size_t s = 0; s < sets.size(); ++s) {
      const std::vector<int32_t>& e = *sets[s];
      ASSERT_EQ(e.size(), s < exps.size() ? 73u : 7u);
      EXPECT_EQ(e[0], 15);
      for (size_t bin = 1; bin < e.size(); ++bin) {
        const bool newDifferential = s >= exps.size() || (bin - 1) % 4 == 0;
        EXPECT_EQ(e[bin], newDifferential ? std::min(e[bin - 1] + 2, 24) : e[bin - 1]) << "bin " << bin;
      }
      // Bins 0 to 27 are bands 0 to 27; from bin 28 on bands span several bins, so the band
      // index is then at least 28 and the bound taken for it is 0 either way.
      const int32_t snroffset = ((static_cast<int32_t>(csnroffst) - 15) * 16 + static_cast<int32_t>(fsnroffst[s])) * 4;
      for (size_t bin = 0; bin < e.size(); ++bin)
        EXPECT_LE(largestAddress(e[bin], static_cast<int32_t>(bin), fscod(), snroffset, kFloorTable[floorcod]), 0)
            << "set " << s << " bin " << bin << " exponent " << e[bin];
    }
  }
}

std::string rateLayoutName(const ::testing::TestParamInfo<RateLayout>& info) {
  return std::string(kRateNames[std::get<0>(info.param)]) + "_acmod" + std::to_string(std::get<1>(info.param)) +
         (std::get<2>(info.param) ? "_lfe" : "");
}

INSTANTIATE_TEST_SUITE_P(EveryRateAndLayout, TrueSilence,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0, 8), ::testing::Range(0, 2)),
                         rateLayoutName);

// ---- the edges of the interface ----

TEST(TrueSilenceBuilder, CodesWithoutTableEntryGiveNoFrame) {
  ac3_crc_init();
  uint8_t frame[kMaxFrameBytes];
  EXPECT_EQ(buildTrueSilence(SilenceLayout{}, 0xC0, frame), 0) << "fscod 3";
  EXPECT_EQ(buildTrueSilence(SilenceLayout{}, 38, frame), 0) << "frmsizecod 38";
  EXPECT_EQ(buildTrueSilence(SilenceLayout{}, 0x3F, frame), 0) << "frmsizecod 63";
  EXPECT_EQ(buildTrueSilence(SilenceLayout{}, 0x80 | 37, frame), kMaxFrameBytes) << "the longest frame";
}

TEST(TrueSilenceBuilder, BsidAboveEightIsWrittenAsEightAndLowerOnesAsTheyAre) {
  ac3_crc_init();
  const struct {
    uint8_t given, written;
  } cases[] = {{0, 0}, {6, 6}, {8, 8}, {9, 8}, {16, 8}, {31, 8}};
  for (const auto& c : cases) {
    SilenceLayout l = defaultSilenceLayout(192);
    l.bsid = c.given;
    const Bytes f = build(l, 0x14);
    SilenceLayout back;
    ASSERT_TRUE(readSilenceLayout(f.data(), static_cast<int32_t>(f.size()), &back));
    EXPECT_EQ(back.bsid, c.written) << "bsid " << int(c.given);
  }
}

// The stored frames of the default mode carry exactly the layouts defaultSilenceLayout names.
TEST(TrueSilenceBuilder, DefaultLayoutIsTheStoredFramesLayout) {
  const struct {
    int32_t kbps;
    const uint8_t* frame;
    size_t size;
  } cases[] = {{32, ac3_128k2_48.data(), 512},    {96, ac3_96k2_48.data(), 384},   {256, ac3_256k2_48.data(), 1024},
               {320, ac3_320k6_48.data(), 1280}, {640, ac3_640k6_48.data(), 2560}};
  for (const auto& c : cases) {
    SilenceLayout stored;
    ASSERT_TRUE(readSilenceLayout(c.frame, static_cast<int32_t>(c.size), &stored));
    EXPECT_EQ(defaultSilenceLayout(c.kbps), stored) << c.kbps << " kbit/s: " << describe(stored);
  }
}

TEST(TrueSilenceBuilder, ReadingTheLayoutNeedsTheBytesThatHoldIt) {
  ac3_crc_init();
  // 2/0 ends its fields in bit 59 (byte 7), 3/2 in bit 61 (byte 7), 1/0 in bit 57 (byte 7).
  for (uint8_t acmod : {1, 2, 7}) {
    const Bytes f = build(layoutFor(acmod, 1), 0x08);
    SilenceLayout back;
    EXPECT_FALSE(readSilenceLayout(f.data(), 7, &back)) << "acmod " << int(acmod);
    EXPECT_FALSE(readSilenceLayout(f.data(), 0, &back)) << "acmod " << int(acmod);
    EXPECT_TRUE(readSilenceLayout(f.data(), 8, &back)) << "acmod " << int(acmod);
    EXPECT_EQ(back, layoutFor(acmod, 1));
  }
}

}  // namespace
