// The inspection ahead of the repair: the byte order of the stream and whether it holds
// E-AC-3, found block by block over the ring in every shape (blocks smaller than a frame,
// blocks that end inside one, reader threads or none), with the classic peak of the same walk;
// and the plan that planRepair makes of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "walkers.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using zfix::Bytes;
using zfix::concat;
using zfix::makeFrame;

namespace {

struct Case {
  const char* name;
  Bytes input;
  bool eac3;
  ByteOrder order;
};

std::vector<Case> cases() {
  ac3_crc_init();
  const Bytes a = makeFrame(0x10, 1), b = makeFrame(0x10, 2), c = makeFrame(0x14, 3);
  const Bytes oddGarbage = {0x01, 0x77, 0x0B};
  // A lone E-AC-3-looking sync word: bsid 16 but no second one where its frmsiz points.
  Bytes bsid16 = zfix::damaged(a);
  bsid16[5] = 16 << 3;
  Bytes chainAtBlockEdge((1 << 20) - 100, 0);  // a chain across the 1 MiB block of a run
  chainAtBlockEdge = concat({chainAtBlockEdge, zfix::eac3Frame(191, 16), zfix::eac3Frame(191, 16)});
  // An intact 384 kbit/s frame whose audio bytes happen to hold an E-AC-3 chain.
  Bytes hiding = makeFrame(0x1C, 4);
  const Bytes chain = concat({zfix::eac3Frame(191, 16), zfix::eac3Frame(191, 16)});
  std::copy(chain.begin(), chain.begin() + 390, hiding.begin() + 100);
  zfix::setCheckWords(hiding);
  Bytes dependent = zfix::eac3Frame(99, 16);  // strmtyp 1: a dependent substream
  dependent[2] |= 0x40;
  Bytes sixKilobytes;  // 12 frames: what follows lies in the second block of 4113 bytes, at an odd offset
  for (uint32_t i = 0; i < 12; ++i) sixKilobytes = concat({sixKilobytes, makeFrame(0x10, 20 + i)});
  Bytes manyFrames;  // 1.1 MB of frames, so that the walk crosses the block edges
  for (uint32_t i = 0; i < 700; ++i) {
    const Bytes f = makeFrame(0x1C, 10 + i);
    manyFrames.insert(manyFrames.end(), f.begin(), f.end());
  }
  return {
      {"normal frames", concat({a, b}), false, ByteOrder::Normal},
      {"swapped frames", zfix::swab(concat({a, b})), false, ByteOrder::Swapped},
      {"swapped frames behind odd garbage", zfix::swab(concat({oddGarbage, a, b})), false, ByteOrder::Swapped},
      {"first frame damaged, the next decides", zfix::swab(concat({zfix::damaged(a), b})), false, ByteOrder::Swapped},
      {"no intact frame in either order: as it is", zfix::swab(concat({zfix::damaged(a), zfix::damaged(b)})), false,
       ByteOrder::Normal},
      {"the first intact frame decides: swapped first", concat({zfix::swab(concat({a, b})), c}), false,
       ByteOrder::Swapped},
      {"the first intact frame decides: normal first", concat({c, zfix::swab(concat({a, b}))}), false, ByteOrder::Normal},
      {"damaged frame with bsid 16 alone", concat({a, bsid16, b}), false, ByteOrder::Normal},
      {"E-AC-3 sync word with bsid 10 is no chain", concat({zfix::eac3Frame(191, 10), zfix::eac3Frame(191, 10)}), false,
       ByteOrder::Normal},
      {"E-AC-3 chain, bsid 16", concat({zfix::eac3Frame(191, 16), zfix::eac3Frame(191, 16)}), true, ByteOrder::Normal},
      {"E-AC-3 chain, bsid 11", concat({zfix::eac3Frame(100, 11), zfix::eac3Frame(7, 11)}), true, ByteOrder::Normal},
      {"E-AC-3 chain behind AC-3", concat({a, b, zfix::eac3Frame(2047, 16), zfix::eac3Frame(191, 16)}), true,
       ByteOrder::Normal},
      {"swapped E-AC-3 chain", zfix::swab(concat({oddGarbage, zfix::eac3Frame(191, 16), zfix::eac3Frame(191, 16)})), true,
       ByteOrder::Normal},
      {"E-AC-3 chain in the audio bytes of an intact frame", concat({hiding, a, hiding}), false, ByteOrder::Normal},
      {"E-AC-3 behind AC-3 and garbage", concat({a, oddGarbage, b, {0x0B, 0x77, 0x0B}, chain}), true,
       ByteOrder::Normal},
      {"swapped E-AC-3 behind swapped AC-3", zfix::swab(concat({a, b, oddGarbage, chain})), true, ByteOrder::Normal},
      {"E-AC-3 behind a megabyte of AC-3", concat({manyFrames, chain}), true, ByteOrder::Normal},
      {"a megabyte of swapped AC-3", zfix::swab(concat({oddGarbage, manyFrames, hiding})), false, ByteOrder::Swapped},
      {"second sync word cut off by the end", concat({zfix::eac3Frame(191, 16), {0x0B, 0x77, 0, 0, 0x34}}), false,
       ByteOrder::Normal},
      {"E-AC-3 chain across the block edge", chainAtBlockEdge, true, ByteOrder::Normal},
      {"AC-3 with an E-AC-3 dependent substream", concat({a, dependent, b, dependent, c, dependent}), true,
       ByteOrder::Normal},
      {"swapped AC-3 with an E-AC-3 dependent substream", zfix::swab(concat({a, dependent, b, dependent, c})), true,
       ByteOrder::Normal},
      {"one damaged frame that reads as a dependent substream", concat({a, dependent, b, c}), false,
       ByteOrder::Normal},
      {"swapped E-AC-3 chain behind 6 KB of swapped AC-3", zfix::swab(concat({sixKilobytes, chain})), true,
       ByteOrder::Normal},
      {"the first swapped frame behind 5000 bytes of garbage", zfix::swab(concat({Bytes(5000, 0x5C), a, b})), false,
       ByteOrder::Swapped},
      {"empty", {}, false, ByteOrder::Normal},
  };
}

// The classic peak of the bytes as stored: the first frame of the highest frame-size code.
ac3FrameInfo classicPeakOf(const Bytes& input) {
  PeakFrame peak;
  for (const zruns::WalkedFrame& f : zruns::classicFrames(input)) peak.offer(f.info);
  return peak.any ? peak.frame : ac3FrameInfo{};
}

// Blocks of two bytes take a second or more per megabyte: the long inputs are left to the
// larger blocks, which cross as many edges inside frames.
bool tooLongFor(const PassShape& shape, const Bytes& input) { return shape.blockBytes == 2 && input.size() > (64u << 10); }

class InspectionInShape : public ::testing::TestWithParam<PassShape> {};

TEST_P(InspectionInShape, ByteOrderAndEac3ByCase) {
  const PassShape shape = GetParam();
  for (const Case& c : cases()) {
    if (tooLongFor(shape, c.input)) continue;
    SCOPED_TRACE(c.name);
    StreamWalk walk;
    PeakFrame peak;
    {
      zruns::Walk w(c.input, shape, false, false);
      EXPECT_TRUE(inspectBlocks(w.cursor.get(), &walk, &peak, nullptr));
      EXPECT_FALSE(w.cursor->readError);
    }
    EXPECT_EQ(walk.check.holdsEac3, c.eac3);
    if (c.eac3) continue;
    EXPECT_EQ(walk.check.order, c.order);
    // The peak of the same walk is the classic walk's over the stored bytes.
    const ac3FrameInfo want = classicPeakOf(c.input);
    const ac3FrameInfo got = peak.any ? peak.frame : ac3FrameInfo{};
    EXPECT_EQ(got.frameSize, want.frameSize);
    EXPECT_EQ(got.filePos, want.filePos);
    EXPECT_EQ(got.sizeByte, want.sizeByte);

    // The plan made of it, in both modes.
    for (const bool robust : {false, true}) {
      zruns::MemoryFile in(c.input);
      RepairOptions options;
      options.robust = robust;
      options.shape = shape;
      const RepairPlan plan = planRepair(in.fd, options);
      EXPECT_EQ(plan.verdict, InputVerdict::Repairable) << (robust ? "--robust" : "default mode");
      EXPECT_EQ(plan.order, c.order) << (robust ? "--robust" : "default mode");
      EXPECT_EQ(plan.end, static_cast<int64_t>(c.input.size()));
    }
  }
}

TEST_P(InspectionInShape, Eac3IsRepairedByItsOwnWalk) {
  const PassShape shape = GetParam();
  for (const Case& c : cases()) {
    if (!c.eac3 || tooLongFor(shape, c.input)) continue;
    SCOPED_TRACE(c.name);
    for (const bool robust : {false, true}) {
      RepairOptions options;
      options.robust = robust;
      options.shape = shape;
      const zruns::LibraryRun run = zruns::libraryRepair(c.input, options);
      EXPECT_EQ(run.plan.verdict, InputVerdict::Repairable);
      EXPECT_TRUE(run.plan.holdsEac3);
      EXPECT_EQ(run.result.status, RepairStatus::Completed);
      EXPECT_NE(run.messages.find("E-AC-3 frames read: "), std::string::npos) << run.messages;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryShape, InspectionInShape, ::testing::ValuesIn(zruns::everyShape()),
                         [](const ::testing::TestParamInfo<PassShape>& info) { return zruns::shapeTestName(info.param); });

TEST(Inspection, ReadErrorIsReported) {
  testutil::TempDir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (const PassShape& shape : zruns::everyShape()) {
    for (const bool robust : {false, true}) {
      RepairOptions options;
      options.robust = robust;
      options.shape = shape;
      const RepairPlan plan = planRepair(fd, options);
      EXPECT_EQ(plan.verdict, InputVerdict::ReadError);
      EXPECT_EQ(plan.error, EISDIR);
    }
  }
  close(fd);
}

// The transport stream test of the first bytes: 0x47 at each pitch from any first offset, over
// eight packets or all of a shorter input (three at least); AC-3 frames of the pitch's length
// whose header holds a byte 0x47 are no transport stream.
TEST(TransportStreamPitch, SyncBytesAtAPitchOverTheFirstPackets) {
  const auto packets = [](size_t pitch, size_t first, size_t count) {
    Bytes b(first + pitch * count, 0x00);
    for (size_t k = 0; k < count; ++k) b[first + k * pitch] = 0x47;
    return b;
  };
  Bytes ac3At192 = packets(192, 6, 8);  // 0x47 in byte 6 of 192-byte frames (48 kbit/s 2/0 + LFE)
  for (size_t k = 0; k < 8; ++k) {
    ac3At192[k * 192] = 0x0B;
    ac3At192[k * 192 + 1] = 0x77;
  }
  Bytes oneMissing = packets(188, 0, 8);
  oneMissing[5 * 188] = 0x00;
  const struct {
    const char* name;
    Bytes bytes;
    int pitch;
  } cases[] = {
      {"188 from the start", packets(188, 0, 9), 188},
      {"192 behind a timestamp header", packets(192, 4, 9), 192},
      {"204 starting inside a packet", packets(204, 150, 9), 204},
      {"three whole packets and no more", packets(188, 0, 3), 188},
      {"two are not enough", packets(188, 0, 2), 0},
      {"a sync byte missing among the first eight", oneMissing, 0},
      {"AC-3 frames of 192 bytes with a byte 0x47", ac3At192, 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(transportStreamPitch(c.bytes.data(), c.bytes.size()), c.pitch) << c.name;
}

}  // namespace
