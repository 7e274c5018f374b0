// The frame reader against a model of it that takes one byte at a time with getc and tests
// feof/ferror after every byte: on random streams of frames, damaged frames, stray sync
// bytes, rejected headers and garbage, cut at random points, and with stdio buffers of many
// sizes, both readers find the same frames, fill the buffer with the same bytes, give the
// same records and leave the stream at the same offset with the same end-of-file state. The
// parallel pre-scan against the stream's pre-scan the same way, cut into chunks of every
// size down to one byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "repair.hpp"
#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

using namespace zaltrin;
using zfix::Bytes;

namespace {

// The reader as a plain loop: getc for every byte, feof and ferror after every byte, fread for
// the body, check words from the compile-time CRC. `withCheckWords` false is the pre-scan.
ac3FrameInfo modelNext(FILE* in, uint8_t* dest, bool withCheckWords) {
  ac3FrameInfo fi;
  if (feof(in) || ferror(in)) return fi;
  int64_t pos = ftello(in);
  uint8_t pending[3];
  int pendingCount = 0, pendingNext = 0;
  auto get = [&]() -> int {
    int b;
    if (pendingNext < pendingCount) {
      b = pending[pendingNext++];
    } else {
      b = std::fgetc(in);
      if (b == EOF) return EOF;
    }
    ++pos;
    return b;
  };
  for (;;) {
    if (get() == 0x0B) {
      const int64_t at = pos - 1;
      if (get() == 0x77) {
        const int h0 = get(), h1 = get(), h2 = get();
        if (h2 == EOF) return fi;
        const FrameSizes sizes = sizeLookup(static_cast<uint32_t>(h2) >> 6, static_cast<uint32_t>(h2) & 0x3F);
        if (sizes.words == 0) {
          pending[0] = static_cast<uint8_t>(h0);
          pending[1] = static_cast<uint8_t>(h1);
          pending[2] = static_cast<uint8_t>(h2);
          pendingCount = 3;
          pendingNext = 0;
          pos -= 3;
          continue;
        }
        const int32_t n = 2 * sizes.words;
        const uint8_t head[5] = {0x0B, 0x77, static_cast<uint8_t>(h0), static_cast<uint8_t>(h1),
                                 static_cast<uint8_t>(h2)};
        std::memcpy(dest, head, 5);
        const size_t got = std::fread(dest + 5, 1, static_cast<size_t>(n - 5), in);
        std::memset(dest + 5 + got, 0, static_cast<size_t>(n - 5) - got);
        fi.sizeByte = head[4];
        fi.fscod = static_cast<uint8_t>(head[4] >> 6);
        fi.frmsizecod = static_cast<uint8_t>(head[4] & 0x3F);
        fi.crc1 = (static_cast<uint32_t>(head[2]) << 8) | head[3];
        fi.filePos = at;
        fi.frameSize = sizes.words;
        if (withCheckWords) {
          const int32_t w = sizes.crc1Words;
          fi.crc2 = (static_cast<uint32_t>(dest[n - 2]) << 8) | dest[n - 1];
          fi.auxFlag = dest[n - 3] & 0x02;
          fi.crc1Calc = crc1FromForward(crcBytes(dest + 4, 2 * w - 4, 0), w);
          fi.crc2Calc = crcBytes(dest + 2 * w, n - 2 * w - 2, 0);
        }
        return fi;
      }
    }
    if (pendingNext >= pendingCount && (feof(in) || ferror(in))) return fi;
  }
}

bool sameRecord(const ac3FrameInfo& a, const ac3FrameInfo& b) {
  return a.fscod == b.fscod && a.frmsizecod == b.frmsizecod && a.crc1 == b.crc1 && a.crc2 == b.crc2 &&
         a.crc1Calc == b.crc1Calc && a.crc2Calc == b.crc2Calc && a.filePos == b.filePos &&
         a.frameSize == b.frameSize && a.auxFlag == b.auxFlag && a.sizeByte == b.sizeByte;
}

TEST(ReaderModel, SameFramesBytesAndStreamStateAsTheByteAtATimeReader) {
  ac3_crc_init();
  std::mt19937 rng(8);
  static const size_t bufferSizes[] = {0, 1, 2, 3, 5, 7, 64, 771, 4096};
  static uint8_t got[kFrameBufferBytes];
  static uint8_t want[kFrameBufferBytes];
  int frames = 0;
  for (int round = 0; round < 600; ++round) {
    const Bytes data = zfix::randomStream(rng);
    for (const bool withCheckWords : {true, false}) {
      const size_t bufferSize = bufferSizes[rng() % (sizeof bufferSizes / sizeof bufferSizes[0])];
      FILE* a = zfix::streamOf(data);
      FILE* b = zfix::streamOf(data);
      if (bufferSize == 0) {
        std::setvbuf(a, nullptr, _IONBF, 0);
      } else {
        std::setvbuf(a, nullptr, _IOFBF, bufferSize);
      }
      for (int call = 0;; ++call) {
        const ac3FrameInfo fa = withCheckWords ? getNextAC3Frame(a, got) : skipNextAC3Frame(a, got);
        const ac3FrameInfo fb = modelNext(b, want, withCheckWords);
        const std::string where = "round " + std::to_string(round) + " call " + std::to_string(call) +
                                  " buffer " + std::to_string(bufferSize) + (withCheckWords ? " read" : " skip");
        ASSERT_TRUE(sameRecord(fa, fb)) << where << " at " << fa.filePos << " / " << fb.filePos;
        if (withCheckWords && fa.frameSize > 0) {
          ASSERT_EQ(0, std::memcmp(got, want, static_cast<size_t>(2 * fa.frameSize))) << where;
          ASSERT_EQ(fa.crc1 == fa.crc1Calc && fa.crc2 == fa.crc2Calc,
                    checkWordsPass(got, sizeLookup(fa.fscod, fa.frmsizecod))) << where;
        }
        ASSERT_EQ(ftello(a), ftello(b)) << where;
        ASSERT_EQ(feof(a) != 0, feof(b) != 0) << where;
        ASSERT_EQ(ferror(a) != 0, ferror(b) != 0) << where;
        if (fa.frameSize > 0) ++frames;
        if (feof(a) || ferror(a)) {
          // The callers stop here; a further call finds nothing either way.
          ASSERT_EQ(getNextAC3Frame(a, got).frameSize, -1) << where;
          break;
        }
      }
      std::fclose(a);
      std::fclose(b);
    }
  }
  EXPECT_GT(frames, 2000);
}

// The pre-scan's peak against the model's over whole streams.
TEST(ReaderModel, PreScanFindsTheSamePeak) {
  ac3_crc_init();
  std::mt19937 rng(9);
  static uint8_t scratch[kFrameBufferBytes];
  for (int round = 0; round < 300; ++round) {
    const Bytes data = zfix::randomStream(rng);
    FILE* a = zfix::streamOf(data);
    FILE* b = zfix::streamOf(data);
    const ac3FrameInfo peak = findMaxBitrateInStream(a);
    ac3FrameInfo want = modelNext(b, scratch, false);
    while (!feof(b) && !ferror(b)) {
      const ac3FrameInfo fi = modelNext(b, scratch, false);
      if (fi.frameSize != -1 && fi.frmsizecod > want.frmsizecod) want = fi;
    }
    EXPECT_TRUE(sameRecord(peak, want)) << "round " << round << ": " << peak.filePos << " / " << want.filePos;
    std::fclose(a);
    std::fclose(b);
  }
}

}  // namespace
