// The frame layer: size lookup, the classic walk's sync search and frames, and the padder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using zfix::Bytes;

namespace {

// Every frame of `data` by the classic walk, as the repair loop takes them.
std::vector<zruns::WalkedFrame> readAll(const Bytes& data) { return zruns::classicFrames(data); }

// Whether the first 5/8 of the frame passes crc1, and the rest crc2, each on its own.
bool crc1Passes(const Bytes& f) {
  const FrameSizes s = sizeLookup(f[4] >> 6, f[4] & 0x3F);
  return ac3_crc(f.data() + 2, 2 * s.crc1Words - 2, 0) == 0;
}
bool crc2Passes(const Bytes& f) {
  const FrameSizes s = sizeLookup(f[4] >> 6, f[4] & 0x3F);
  return ac3_crc(f.data() + 2 * s.crc1Words, 2 * (s.words - s.crc1Words), 0) == 0;
}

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

TEST(ClassicWalk, ReadsTheStoredSilenceFrame) {
  const auto r = readAll(zfix::bytesOf(ac3_96k2_48));
  ASSERT_EQ(r.size(), 1u);
  const ac3FrameInfo& fi = r[0].info;
  EXPECT_EQ(fi.fscod, 0);
  EXPECT_EQ(fi.frmsizecod, 12);
  EXPECT_EQ(fi.sizeByte, 0x0C);
  EXPECT_EQ(fi.frameSize, 192);
  EXPECT_EQ(fi.crc1, 0x25C0u);
  EXPECT_EQ(fi.crc2, 0u);
  EXPECT_EQ(fi.auxFlag, 0);
  EXPECT_EQ(fi.filePos, 0);
  EXPECT_TRUE(r[0].intact);
  EXPECT_EQ(r[0].bytes, zfix::bytesOf(ac3_96k2_48));
}

TEST(ClassicWalk, SkipsGarbageAheadOfAFrame) {
  const Bytes frame = zfix::bytesOf(ac3_96k2_48);
  const auto r = readAll(zfix::concat({{0x00, 0x11, 0x0B, 0x00}, frame, frame}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].info.filePos, 4);
  EXPECT_EQ(r[1].info.filePos, 388) << "the next search starts where the frame ends";
  EXPECT_TRUE(r[0].intact);
  EXPECT_TRUE(r[1].intact);
}

TEST(ClassicWalk, ALoneSyncByteHidesTheFrameBehindIt) {
  // 0x0B then the frame's own 0x0B: the frame's first byte is taken as a second sync byte.
  const auto r = readAll(zfix::concat({{0x0B}, zfix::bytesOf(ac3_96k2_48), zfix::bytesOf(ac3_128k2_48)}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].info.filePos, 385);
  EXPECT_EQ(r[0].info.frameSize, 256);
  EXPECT_TRUE(r[0].intact);
}

TEST(ClassicWalk, DoubleSyncByteIsNoSyncWord) {
  EXPECT_TRUE(readAll({0x0B, 0x0B, 0x77, 0x00, 0x00, 0x0C, 0x00, 0x00}).empty());
}

TEST(ClassicWalk, OddCodesAtEachSampleRate) {
  ac3_crc_init();
  // 48 kHz, odd code: the same length as the even code.
  Bytes f = zfix::bytesOf(ac3_448k6_48);
  f[4] = 0x1F;
  zfix::setCheckWords(f);
  auto r = readAll(f);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].info.frameSize, 896);
  EXPECT_EQ(r[0].info.frmsizecod, 31);
  EXPECT_TRUE(r[0].intact);

  // 44.1 kHz: code 1 is 140 bytes with crc1 over bytes 4 to 85, code 0 is 138 bytes.
  const Bytes odd = zfix::makeFrame(0x41, 1);
  const Bytes even = zfix::makeFrame(0x40, 2);
  ASSERT_EQ(odd.size(), 140u);
  ASSERT_EQ(even.size(), 138u);
  r = readAll(zfix::concat({odd, even, odd}));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].info.frameSize, 70);
  EXPECT_EQ(r[1].info.frameSize, 69);
  EXPECT_EQ(r[2].info.filePos, 278);
  for (const auto& x : r) EXPECT_TRUE(x.intact);
  Bytes bad = odd;
  bad[85] ^= 0x10;  // last byte of the first 5/8
  ASSERT_EQ(readAll(bad).size(), 1u);
  EXPECT_FALSE(readAll(bad)[0].intact);
  EXPECT_FALSE(crc1Passes(bad));
  EXPECT_TRUE(crc2Passes(bad)) << "byte 85 is covered by crc1 alone";
  bad = odd;
  bad[86] ^= 0x10;  // first byte of the last 3/8
  EXPECT_FALSE(readAll(bad)[0].intact);
  EXPECT_TRUE(crc1Passes(bad));
}

TEST(ClassicWalk, FrameEndingAtTheEndOfTheInputComesWhole) {
  // The last frame ends on the input's last byte: all of it as it is, intact, and no frame
  // behind it.
  const Bytes frame = zfix::bytesOf(ac3_128k2_48);
  const auto r = readAll(zfix::concat({zfix::bytesOf(ac3_96k2_48), frame}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].bytes, frame);
  EXPECT_TRUE(r[1].intact);
}

TEST(ClassicWalk, EmptyInputAndShortHeadersAreNoFrame) {
  EXPECT_TRUE(readAll({}).empty());
  EXPECT_TRUE(readAll({0x0B}).empty());
  EXPECT_TRUE(readAll({0x0B, 0x77}).empty());
  EXPECT_TRUE(readAll({0x0B, 0x77, 0x25, 0xC0}).empty());
  // Three bytes behind the sync word are a frame, zero-filled.
  const auto r = readAll({0x0B, 0x77, 0x25, 0xC0, 0x0C});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].info.frameSize, 192);
  EXPECT_EQ(r[0].bytes, zfix::concat({{0x0B, 0x77, 0x25, 0xC0, 0x0C}, Bytes(379, 0)}));
  EXPECT_FALSE(r[0].intact);
}

TEST(ClassicWalk, TruncatedFrameIsZeroFilledToItsFullLength) {
  // A frame of content, then the first 300 bytes of a 512-byte frame: nothing of the earlier,
  // longer frame may show through.
  const Bytes first = zfix::makeFrame(0x14, 3);  // 768 bytes
  const Bytes cut(ac3_128k2_48.begin(), ac3_128k2_48.begin() + 300);
  const auto r = readAll(zfix::concat({first, cut}));
  ASSERT_EQ(r.size(), 2u);
  const zruns::WalkedFrame& t = r[1];
  EXPECT_EQ(t.info.frameSize, 256);
  EXPECT_EQ(t.info.filePos, 768);
  Bytes expected = zfix::bytesOf(ac3_128k2_48);
  std::fill(expected.begin() + 300, expected.end(), 0);
  EXPECT_EQ(t.bytes, expected);
  EXPECT_EQ(t.info.crc2, 0u);
  EXPECT_EQ(t.info.auxFlag, 0);
  EXPECT_TRUE(crc1Passes(t.bytes)) << "the first 5/8 of it came whole";
}

TEST(ClassicWalk, ReservedCodesAreNoFrameAndTheSearchResumesBehindTheSyncWord) {
  // 0x0B 0x77 0x00 0x00 0xFF: frame-size code 63 has no table entry. Then fscod 3.
  const Bytes a = zfix::concat({{0x0B, 0x77, 0x00, 0x00, 0xFF}, {0x0B, 0x77, 0x00, 0x00, 0xCC}, zfix::bytesOf(ac3_96k2_48)});
  auto r = readAll(a);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].info.filePos, 10);
  EXPECT_TRUE(r[0].intact);

  // A frame right behind a rejected sync word: its own sync word is the rejected one's
  // "header" (byte 4 = 0xDF, the frame's crc1 high byte, is fscod 3).
  r = readAll(zfix::concat({{0x0B, 0x77}, zfix::bytesOf(ac3_128k2_48)}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].info.filePos, 2);
  EXPECT_EQ(r[0].info.frameSize, 256);
  EXPECT_TRUE(r[0].intact);
}

TEST(ClassicWalk, AuxiliaryDataFlag) {
  Bytes f = zfix::bytesOf(ac3_96k2_48);
  f[381] = 0x02;
  EXPECT_EQ(readAll(f)[0].info.auxFlag, 2);
}

// ---- padder -----------------------------------------------------------------------------

ac3FrameInfo recordOf(const Bytes& frame) { return readAll(frame).at(0).info; }
bool intactFrame(const Bytes& frame) { return readAll(frame).at(0).intact; }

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
  EXPECT_TRUE(intactFrame(p.buffer));
  EXPECT_EQ(again.auxFlag, 0);
  EXPECT_EQ(again.crc2, p.fi.crc2);

  // Growing by a single word: only the first byte of the old crc2 is zeroed.
  const Bytes g = zfix::makeFrame(0x40, 9, 0xFD);  // 44.1 kHz code 0, 138 bytes
  Padded q = pad(g, recordOf(zfix::makeFrame(0x41, 10)), 140);
  ASSERT_EQ(q.result, 0);
  EXPECT_TRUE(std::equal(g.begin() + 5, g.begin() + 136, q.buffer.begin() + 5));
  EXPECT_EQ(q.buffer[136], 0x00);
  EXPECT_EQ(q.buffer[137], 0x01);
  EXPECT_TRUE(intactFrame(q.buffer));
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

TEST(ClassicWalk, OffsetsBeyondFourGiB) {
  // A sparse file with a frame 3 bytes past 4 GiB; the walk starts just ahead of it.
  testutil::TempDir dir;
  const std::string path = dir.file("big.ac3");
  const int64_t at = (int64_t{1} << 32) + 3;
  const int w = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(pwrite(w, ac3_96k2_48.data(), ac3_96k2_48.size(), at), static_cast<ssize_t>(ac3_96k2_48.size()));
  ASSERT_EQ(close(w), 0);

  ac3_crc_init();
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const PassShape& shape : {PassShape{0, size_t{1} << 20, false, false}, PassShape{3, 64, false, false}}) {
    repair::RingShape rs;
    rs.readers = shape.readers;
    rs.slots = shape.readers + 4;
    rs.blockBytes = shape.blockBytes;
    rs.lookahead = kBlockLookahead;
    repair::RingInput input;
    input.fd = fd;
    input.start = at - 101;
    input.end = at + 384;
    repair::Ring* ring = repair::ringOpen(rs, input, checkBlockFrames, nullptr, sizeof(CheckedFrames));
    ASSERT_NE(ring, nullptr);
    std::unique_ptr<Cursor> c(new Cursor);
    cursorStart(c.get(), ring, input, true);
    ClassicWalk walk{input.start, false};
    FoundFrame found;
    ASSERT_TRUE(nextClassicFrame(c.get(), &walk, -1, &found));
    EXPECT_EQ(found.at, at);
    EXPECT_EQ(found.sizes.words, 192);
    EXPECT_EQ(walk.next, at + 384);
    const uint8_t* frame = cursorFrame(c.get(), found.at, found.sizes);
    EXPECT_EQ(classicRecord(frame, found).filePos, at);
    EXPECT_TRUE(cursorIntact(c.get(), frame, found.at, found.sizes));
    EXPECT_FALSE(nextClassicFrame(c.get(), &walk, -1, &found));
    EXPECT_TRUE(walk.ended);
    EXPECT_FALSE(c->readError);
    repair::ringClose(ring);
  }
  close(fd);
}

}  // namespace
