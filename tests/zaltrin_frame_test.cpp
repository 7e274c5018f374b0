// The frame layer: size lookup, the reader's sync search and frame read, and the padder.
#include <gtest/gtest.h>

#include <cstring>

#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

using namespace zaltrin;
using zfix::Bytes;

namespace {

struct Read {
  ac3FrameInfo fi;
  Bytes frame;  // the frame's bytes as the reader left them in the buffer
  long offsetAfter;
  bool eofAfter;
};

// Reads all frames of `data` with the reader, as the repair loop does.
std::vector<Read> readAll(const Bytes& data) {
  ac3_crc_init();
  FILE* in = zfix::streamOf(data);
  std::vector<Read> out;
  static uint8_t buffer[kFrameBufferBytes];
  while (!feof(in)) {
    const ac3FrameInfo fi = getNextAC3Frame(in, buffer);
    if (fi.frameSize == -1) continue;
    out.push_back({fi, Bytes(buffer, buffer + 2 * fi.frameSize), std::ftell(in), feof(in) != 0});
  }
  std::fclose(in);
  return out;
}

bool intact(const ac3FrameInfo& fi) { return fi.crc1 == fi.crc1Calc && fi.crc2 == fi.crc2Calc; }

bool sameRecord(const ac3FrameInfo& a, const ac3FrameInfo& b) {
  return a.fscod == b.fscod && a.frmsizecod == b.frmsizecod && a.crc1 == b.crc1 && a.crc2 == b.crc2 &&
         a.crc1Calc == b.crc1Calc && a.crc2Calc == b.crc2Calc && a.filePos == b.filePos &&
         a.frameSize == b.frameSize && a.auxFlag == b.auxFlag && a.sizeByte == b.sizeByte;
}

TEST(SizeLookup, FrameLengthsAndFiveEighthSizes) {
  const struct {
    uint32_t fscod, code;
    int32_t words, w;
  } cases[] = {
      {0, 28, 768, 480},  {0, 29, 768, 480},   // 48 kHz, 384 kbit/s
      {1, 0, 69, 42},     {1, 1, 70, 43},      // 44.1 kHz: the odd code is one word longer
      {1, 20, 417, 260},  {1, 21, 418, 261},   // 44.1 kHz, odd code with its own 5/8 size
      {2, 36, 1920, 1200}, {2, 37, 1920, 1200},  // 32 kHz, 640 kbit/s: the longest frame
      {0, 0, 64, 40},     {2, 0, 96, 60},
      {3, 12, 0, 0},      {0, 38, 0, 0},       {0, 63, 0, 0},  // reserved: no table entry
  };
  for (const auto& c : cases) {
    const FrameSizes s = sizeLookup(c.fscod, c.code);
    EXPECT_EQ(s.words, c.words) << "fscod " << c.fscod << " code " << c.code;
    EXPECT_EQ(s.crc1Words, c.w) << "fscod " << c.fscod << " code " << c.code;
  }
}

TEST(Reader, ReadsTheStoredSilenceFrame) {
  const auto r = readAll(zfix::bytesOf(ac3_96k2_48));
  ASSERT_EQ(r.size(), 1u);
  const ac3FrameInfo& fi = r[0].fi;
  EXPECT_EQ(fi.fscod, 0);
  EXPECT_EQ(fi.frmsizecod, 12);
  EXPECT_EQ(fi.sizeByte, 0x0C);
  EXPECT_EQ(fi.frameSize, 192);
  EXPECT_EQ(fi.crc1, 0x25C0u);
  EXPECT_EQ(fi.crc1Calc, 0x25C0u);
  EXPECT_EQ(fi.crc2, 0u);
  EXPECT_EQ(fi.crc2Calc, 0u);
  EXPECT_EQ(fi.auxFlag, 0);
  EXPECT_EQ(fi.filePos, 0);
  EXPECT_EQ(r[0].frame, zfix::bytesOf(ac3_96k2_48));
}

TEST(Reader, SkipsGarbageAheadOfAFrame) {
  const auto r = readAll(zfix::concat({{0x00, 0x11, 0x0B, 0x00}, zfix::bytesOf(ac3_96k2_48)}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fi.filePos, 4);
  EXPECT_EQ(r[0].offsetAfter, 388);
  EXPECT_TRUE(intact(r[0].fi));
}

TEST(Reader, ALoneSyncByteHidesTheFrameBehindIt) {
  // 0x0B then the frame's own 0x0B: the frame's first byte is taken as a second sync byte.
  const auto r = readAll(zfix::concat({{0x0B}, zfix::bytesOf(ac3_96k2_48), zfix::bytesOf(ac3_128k2_48)}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fi.filePos, 385);
  EXPECT_EQ(r[0].fi.frameSize, 256);
  EXPECT_TRUE(intact(r[0].fi));
}

TEST(Reader, DoubleSyncByteIsNoSyncWord) {
  EXPECT_TRUE(readAll({0x0B, 0x0B, 0x77, 0x00, 0x00, 0x0C, 0x00, 0x00}).empty());
}

TEST(Reader, OddCodesAtEachSampleRate) {
  // 48 kHz, odd code: the same length as the even code.
  Bytes f = zfix::bytesOf(ac3_448k6_48);
  f[4] = 0x1F;
  zfix::setCheckWords(f);
  auto r = readAll(f);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fi.frameSize, 896);
  EXPECT_EQ(r[0].fi.frmsizecod, 31);
  EXPECT_TRUE(intact(r[0].fi));

  // 44.1 kHz: code 1 is 140 bytes with crc1 over bytes 4 to 85, code 0 is 138 bytes.
  const Bytes odd = zfix::makeFrame(0x41, 1);
  const Bytes even = zfix::makeFrame(0x40, 2);
  ASSERT_EQ(odd.size(), 140u);
  ASSERT_EQ(even.size(), 138u);
  r = readAll(zfix::concat({odd, even, odd}));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].fi.frameSize, 70);
  EXPECT_EQ(r[1].fi.frameSize, 69);
  EXPECT_EQ(r[2].fi.filePos, 278);
  for (const auto& x : r) EXPECT_TRUE(intact(x.fi));
  Bytes bad = odd;
  bad[85] ^= 0x10;  // last byte of the first 5/8
  EXPECT_NE(readAll(bad)[0].fi.crc1Calc, readAll(bad)[0].fi.crc1);
  EXPECT_EQ(readAll(bad)[0].fi.crc2Calc, readAll(bad)[0].fi.crc2);
}

TEST(Reader, FrameEndingAtTheEndOfTheInput) {
  const auto r = readAll(zfix::bytesOf(ac3_96k2_48));
  ASSERT_EQ(r.size(), 1u);
  // The whole frame was read without touching the end; the next call finds none.
  EXPECT_FALSE(r[0].eofAfter);
}

TEST(Reader, EmptyInputAndShortHeadersAreNoFrame) {
  EXPECT_TRUE(readAll({}).empty());
  EXPECT_TRUE(readAll({0x0B, 0x77}).empty());
  EXPECT_TRUE(readAll({0x0B, 0x77, 0x25, 0xC0}).empty());
}

TEST(Reader, TruncatedFrameIsZeroFilledToItsFullLength) {
  // A frame of content, then the first 300 bytes of a 512-byte frame. The buffer first holds
  // the earlier, longer frame, none of whose bytes may show through.
  const Bytes first = zfix::makeFrame(0x14, 3);  // 768 bytes
  const Bytes cut(ac3_128k2_48.begin(), ac3_128k2_48.begin() + 300);
  const auto r = readAll(zfix::concat({first, cut}));
  ASSERT_EQ(r.size(), 2u);
  const Read& t = r[1];
  EXPECT_TRUE(t.eofAfter);
  EXPECT_EQ(t.fi.frameSize, 256);
  EXPECT_EQ(t.fi.filePos, 768);
  Bytes expected = zfix::bytesOf(ac3_128k2_48);
  std::fill(expected.begin() + 300, expected.end(), 0);
  EXPECT_EQ(t.frame, expected);
  EXPECT_EQ(t.fi.crc2, 0u);
  EXPECT_EQ(t.fi.auxFlag, 0);
  EXPECT_EQ(t.fi.crc1, t.fi.crc1Calc);  // the first 5/8 of it came whole
}

TEST(Reader, ReservedCodesAreNoFrameAndTheSearchResumesBehindTheSyncWord) {
  // 0x0B 0x77 0x00 0x00 0xFF: frame-size code 63 has no table entry. Then fscod 3.
  const Bytes a = zfix::concat({{0x0B, 0x77, 0x00, 0x00, 0xFF}, {0x0B, 0x77, 0x00, 0x00, 0xCC}, zfix::bytesOf(ac3_96k2_48)});
  auto r = readAll(a);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fi.filePos, 10);
  EXPECT_TRUE(intact(r[0].fi));

  // A frame right behind a rejected sync word: its own sync word is the rejected one's
  // "header" (byte 4 = 0xDF, the frame's crc1 high byte, is fscod 3).
  r = readAll(zfix::concat({{0x0B, 0x77}, zfix::bytesOf(ac3_128k2_48)}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fi.filePos, 2);
  EXPECT_EQ(r[0].fi.frameSize, 256);
  EXPECT_TRUE(intact(r[0].fi));
}

TEST(Reader, AuxiliaryDataFlag) {
  Bytes f = zfix::bytesOf(ac3_96k2_48);
  f[381] = 0x02;
  EXPECT_EQ(readAll(f)[0].fi.auxFlag, 2);
}

// ---- padder -----------------------------------------------------------------------------

ac3FrameInfo recordOf(const Bytes& frame) { return readAll(frame).at(0).fi; }

struct Padded {
  int result;
  ac3FrameInfo fi;
  Bytes buffer;  // the whole buffer after the call, as long as the target frame
};

Padded pad(const Bytes& frame, const ac3FrameInfo& target, size_t bufferBytes) {
  Padded p{0, recordOf(frame), Bytes(bufferBytes, 0xEE)};
  std::copy(frame.begin(), frame.end(), p.buffer.begin());
  p.result = patchFrame(&p.fi, p.buffer.data(), target);
  return p;
}

TEST(Padder, GrowingStoredFramesReproducesTheLargerOnes) {
  const struct {
    const char* name;
    Bytes from, to;
  } cases[] = {
      {"96k to 128k", zfix::bytesOf(ac3_96k2_48), zfix::bytesOf(ac3_128k2_48)},
      {"96k to 256k", zfix::bytesOf(ac3_96k2_48), zfix::bytesOf(ac3_256k2_48)},
      {"112k to 224k", zfix::bytesOf(ac3_112k2_48), zfix::bytesOf(ac3_224k2_48)},
      {"320k to 640k", zfix::bytesOf(ac3_320k6_48), zfix::bytesOf(ac3_640k6_48)},
      {"448k to 512k", zfix::bytesOf(ac3_448k6_48), zfix::bytesOf(ac3_512k6_48)},
  };
  for (const auto& c : cases) {
    const ac3FrameInfo target = recordOf(c.to);
    Padded p = pad(c.from, target, c.to.size() + 16);
    ASSERT_EQ(p.result, 0) << c.name;
    EXPECT_EQ(Bytes(p.buffer.begin(), p.buffer.begin() + c.to.size()), c.to) << c.name;
    EXPECT_EQ(Bytes(p.buffer.end() - 16, p.buffer.end()), Bytes(16, 0xEE)) << c.name << ": bytes past the frame";
    EXPECT_EQ(p.fi.frameSize, target.frameSize) << c.name;
    EXPECT_EQ(p.fi.frmsizecod, target.frmsizecod) << c.name;
    EXPECT_EQ(p.fi.sizeByte, c.from[4]) << c.name << ": sizeByte stays as read";
    EXPECT_EQ(p.fi.crc1, p.fi.crc1Calc) << c.name;
    EXPECT_EQ(p.fi.crc1, target.crc1) << c.name;
    EXPECT_EQ(p.fi.crc2, p.fi.crc2Calc) << c.name;
  }
}

TEST(Padder, AudioBitsInTheThirdLastByteStayInPlace) {
  // Bits 7-2 of the third-last byte carry the last audio bits; bit 0 is crcrsv.
  Bytes f = zfix::bytesOf(ac3_96k2_48);
  f[381] = 0xFD;
  zfix::setCheckWords(f);
  Padded p = pad(f, recordOf(zfix::bytesOf(ac3_128k2_48)), 512);
  ASSERT_EQ(p.result, 0);
  EXPECT_TRUE(std::equal(f.begin() + 5, f.begin() + 382, p.buffer.begin() + 5)) << "bytes 5 to n - 3 unchanged";
  EXPECT_TRUE(std::all_of(p.buffer.begin() + 382, p.buffer.begin() + 509, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(p.buffer[509], 0x01) << "new third-last byte: crcrsv only, auxdatae clear";
  EXPECT_EQ(p.buffer[4], 0x10);
  const ac3FrameInfo again = recordOf(p.buffer);
  EXPECT_TRUE(intact(again));
  EXPECT_EQ(again.auxFlag, 0);
  EXPECT_EQ(again.crc2, p.fi.crc2);

  // Growing by a single word: only the first byte of the old crc2 is zeroed.
  const Bytes g = zfix::makeFrame(0x40, 9, 0xFD);  // 44.1 kHz code 0, 138 bytes
  Padded q = pad(g, recordOf(zfix::makeFrame(0x41, 10)), 140);
  ASSERT_EQ(q.result, 0);
  EXPECT_TRUE(std::equal(g.begin() + 5, g.begin() + 136, q.buffer.begin() + 5));
  EXPECT_EQ(q.buffer[136], 0x00);
  EXPECT_EQ(q.buffer[137], 0x01);
  EXPECT_TRUE(intact(recordOf(q.buffer)));
}

TEST(Padder, SameLengthTargetChangesOnlyByteFourAndCrc1) {
  const Bytes f = zfix::bytesOf(ac3_96k2_48);
  ac3FrameInfo target = recordOf(f);
  target.frmsizecod = 13;
  target.sizeByte = 0x0D;
  Padded p = pad(f, target, 384);
  ASSERT_EQ(p.result, 0);
  for (size_t i = 0; i < f.size(); ++i) {
    if (i < 2 || i > 4) {
      ASSERT_EQ(p.buffer[i], f[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(p.buffer[4], 0x0D);
  EXPECT_EQ(p.fi.crc1, 0x5A41u);
  EXPECT_EQ(p.buffer[2], 0x5A);
  EXPECT_EQ(p.buffer[3], 0x41);
  EXPECT_EQ(p.fi.frmsizecod, 13);
}

TEST(Padder, RefusesWithNothingChanged) {
  Bytes aux = zfix::bytesOf(ac3_96k2_48);
  aux[381] = 0x02;  // auxdatae set
  const ac3FrameInfo longer = recordOf(zfix::bytesOf(ac3_128k2_48));
  const ac3FrameInfo shorter = recordOf(zfix::bytesOf(ac3_96k2_48));
  const struct {
    const char* name;
    Bytes frame;
    ac3FrameInfo target;
  } cases[] = {{"auxiliary data flag", aux, longer},
               {"shorter target", zfix::bytesOf(ac3_128k2_48), shorter}};
  for (const auto& c : cases) {
    Padded p = pad(c.frame, c.target, 600);
    const ac3FrameInfo before = recordOf(c.frame);
    EXPECT_EQ(p.result, -1) << c.name;
    EXPECT_TRUE(sameRecord(p.fi, before)) << c.name << ": record unchanged";
    EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.end(), p.buffer.begin())) << c.name;
    EXPECT_TRUE(std::all_of(p.buffer.begin() + c.frame.size(), p.buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

}  // namespace

namespace {

TEST(Reader, OffsetsBeyondFourGiB) {
  // A sparse file with a frame 3 bytes past 4 GiB; the search starts just ahead of it.
  testutil::TempDir dir;
  const std::string path = dir.file("big.ac3");
  const int64_t at = (int64_t{1} << 32) + 3;
  FILE* w = std::fopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(fseeko(w, at, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(ac3_96k2_48.data(), 1, ac3_96k2_48.size(), w), ac3_96k2_48.size());
  ASSERT_EQ(std::fclose(w), 0);

  ac3_crc_init();
  FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(fseeko(in, at - 100, SEEK_SET), 0);
  static uint8_t buffer[kFrameBufferBytes];
  const ac3FrameInfo fi = getNextAC3Frame(in, buffer);
  EXPECT_EQ(fi.filePos, at);
  EXPECT_EQ(fi.frameSize, 192);
  EXPECT_EQ(ftello(in), at + 384);
  std::fclose(in);
}

}  // namespace
