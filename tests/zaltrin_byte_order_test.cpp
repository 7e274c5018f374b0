// Byte-swapped AC-3 (16-bit little-endian words): the cursor over a ring that exchanges the
// pairs hands out the stream in normal order at every offset, the sink exchanges them back on
// the way out, and a swapped stream is repaired exactly as the same stream in normal order and
// goes out in its own order, in the library and end to end with real encoder output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "sink.hpp"
#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_program.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using zfix::Bytes;
using zfix::concat;
using zfix::makeFrame;
using zprog::kBanner;

namespace {

using zruns::shapeName;

// ---- reading: the pairs exchanged at input offsets --------------------------------------------

// In pieces of any length from the start, then at offsets in any order, odd ones too, those
// behind the blocks the cursor holds read again into its window.
TEST(SwappedReading, TheCursorHandsOutPairsExchangedAtEveryOffset) {
  Bytes raw(20001);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes view = zfix::swab(raw);
  view.pop_back();  // the odd last byte has no partner: it is not handed out
  const int64_t size = static_cast<int64_t>(view.size());
  for (const PassShape& shape : zruns::everyShape()) {
    SCOPED_TRACE(shapeName(shape));
    zruns::Walk w(raw, shape, true, false);
    Cursor* c = w.cursor.get();
    Bytes got;
    const int32_t pieces[] = {1, 3, 2, 7, 1, 64, 5, 4000};
    for (size_t k = 0; static_cast<int64_t>(got.size()) < size + 10; ++k) {
      int32_t avail = 0;
      const int32_t n = pieces[k % 8];
      const uint8_t* p = cursorView(c, static_cast<int64_t>(got.size()), n, &avail);
      ASSERT_GE(avail, 0);
      if (avail == 0) break;
      if (static_cast<int64_t>(got.size()) + n <= size) {
        ASSERT_GE(avail, n) << "at " << got.size();
      }
      got.insert(got.end(), p, p + std::min(n, avail));
    }
    EXPECT_TRUE(got == view);
    EXPECT_FALSE(c->readError);
    EXPECT_EQ(c->end, size);
    // An odd offset first: the window then starts in the middle of a pair. Then offsets in
    // front of the window, which is read again from there.
    for (const int64_t at : {int64_t{4113}, int64_t{11}, int64_t{1}, int64_t{0}, int64_t{2}, int64_t{513},
                             int64_t{998}, int64_t{7}, int64_t{4114}, int64_t{19997}, int64_t{19999}}) {
      int32_t avail = 0;
      const uint8_t* p = cursorView(c, at, 2, &avail);
      ASSERT_EQ(avail >= 2 ? 2 : avail, std::min<int64_t>(2, size - at)) << at;
      EXPECT_EQ(p[0], view[static_cast<size_t>(at)]) << at;
      if (at + 1 < size) {
        EXPECT_EQ(p[1], view[static_cast<size_t>(at) + 1]) << at;
      }
    }
    int32_t avail = 1;
    cursorView(c, size, 1, &avail);
    EXPECT_EQ(avail, 0) << "nothing at the odd last byte";
  }
}

TEST(SwappedReading, AReadErrorShowsWithItsReason) {
  testutil::TempDir dir;
  const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  for (const PassShape& shape : zruns::everyShape()) {
    SCOPED_TRACE(shapeName(shape));
    zruns::DescriptorWalk w(directory, -1, shape, true, false);
    int32_t avail = 1;
    cursorView(w.cursor.get(), 0, 5, &avail);
    EXPECT_EQ(avail, 0);
    EXPECT_TRUE(w.cursor->readError);
    EXPECT_EQ(w.cursor->error, EISDIR);
  }
  close(directory);
}

// ---- writing: the pairs exchanged back on the way out ------------------------------------------

TEST(SwappedWriting, TheSinkExchangesPairsAcrossWritesOfAnyLength) {
  Bytes data(200001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "sink in a thread" : "sink inline");
    zruns::MemoryFile out;
    repair::SinkShape shape;
    shape.threaded = threaded;
    shape.swapPairs = true;
    repair::Sink* sink = repair::sinkOpen(out.fd, stdout, shape);
    ASSERT_NE(sink, nullptr);
    size_t at = 0;
    for (size_t k = 0; at < data.size(); ++k) {
      const size_t n = std::min(data.size() - at, k % 3 == 0 ? size_t{1} : k * 997 % 70001);
      ASSERT_TRUE(repair::sinkBytes(sink, data.data() + at, n));
      at += n;
    }
    EXPECT_TRUE(repair::sinkClose(sink).ok);
    EXPECT_TRUE(out.bytes() == zfix::swab(data));  // the odd last byte goes out as it came
  }
}

TEST(SwappedWriting, AWriteErrorShowsWithItsReason) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "sink in a thread" : "sink inline");
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    repair::SinkShape shape;
    shape.threaded = threaded;
    shape.swapPairs = true;
    repair::Sink* sink = repair::sinkOpen(full, stdout, shape);
    const Bytes frame = makeFrame(0x10, 1);
    repair::sinkBytes(sink, frame.data(), frame.size());
    const repair::SinkResult closed = repair::sinkClose(sink);
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.error, ENOSPC);
    close(full);
  }
}

// ---- the repair of a swapped stream ------------------------------------------------------------

// Random streams of frames at one sample rate: intact, damaged, with and without auxiliary
// data, with garbage of odd and even lengths between them and a frame cut short at the end;
// in both modes, each round in another shape.
TEST(SwappedRepair, EqualsTheRepairOfTheNormalOrderStreamSwapped) {
  ac3_crc_init();
  // Blocks of two bytes handed to reader threads take seconds for these streams.
  std::vector<PassShape> shapes;
  for (const PassShape& shape : zruns::everyShape())
    if (shape.blockBytes > 2 || shape.readers == 0) shapes.push_back(shape);
  uint32_t x = 12345;
  const auto next = [&x](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  for (int round = 0; round < 60; ++round) {
    const uint8_t fscod = static_cast<uint8_t>(next(3) << 6);
    Bytes input;
    const uint32_t frames = 2 + next(12);
    for (uint32_t i = 0; i < frames; ++i) {
      if (next(3) == 0) {
        const uint32_t garbage = next(9);
        for (uint32_t g = 0; g < garbage; ++g) input.push_back(static_cast<uint8_t>(next(11) == 0 ? 0x0B : next(256)));
      }
      Bytes f = makeFrame(static_cast<uint8_t>(fscod | next(38)), x, next(4) == 0 ? 0xA2 : 0xA0);
      if (next(4) == 0) f = zfix::damaged(f);
      input = concat({input, f});
    }
    if (next(2) == 0) input.resize(input.size() - 1 - next(200));
    if (input.size() % 2) input.push_back(0x00);  // see the odd-byte case below
    const PassShape& shape = shapes[static_cast<size_t>(round) % shapes.size()];
    for (const bool robust : {false, true}) {
      SCOPED_TRACE("round " + std::to_string(round) + (robust ? ", --robust, " : ", ") + shapeName(shape));
      RepairOptions options;
      options.robust = robust;
      options.shape = shape;
      const zruns::LibraryRun normal = zruns::libraryRepair(input, options);
      const zruns::LibraryRun swapped = zruns::libraryRepair(zfix::swab(input), options);
      ASSERT_EQ(normal.result.status, RepairStatus::Completed);
      ASSERT_EQ(swapped.result.status, RepairStatus::Completed);
      EXPECT_EQ(swapped.messages, normal.messages);
      EXPECT_TRUE(zfix::swab(swapped.output) == normal.output);
    }
  }
}

// The odd last byte of a swapped input has no partner: it lies outside every frame, and the
// summary of --robust counts it with the bytes outside frames.
TEST(SwappedRepair, AnOddLastByteLiesOutsideEveryFrame) {
  ac3_crc_init();
  const Bytes input = concat({makeFrame(0x10, 1), zfix::damaged(makeFrame(0x0C, 2))});
  Bytes swapped = zfix::swab(input);
  swapped.push_back(0x0B);
  for (const bool robust : {false, true}) {
    SCOPED_TRACE(robust ? "--robust" : "default mode");
    RepairOptions options;
    options.robust = robust;
    const zruns::LibraryRun normal = zruns::libraryRepair(input, options);
    const zruns::LibraryRun run = zruns::libraryRepair(swapped, options);
    EXPECT_EQ(run.plan.order, ByteOrder::Swapped);
    EXPECT_EQ(run.result.status, RepairStatus::Completed);
    std::string messages = normal.messages;
    if (robust) {
      const std::string none = "bytes outside frames dropped: 0\n";
      ASSERT_EQ(messages.substr(messages.size() - none.size()), none);
      messages.replace(messages.size() - 2, 1, "1");
    }
    EXPECT_EQ(run.messages, messages);
    EXPECT_EQ(run.output, zfix::swab(normal.output));
  }
}

// ---- swapped real streams, end to end ------------------------------------------------------------

std::string decodeErrors(const std::string& path, int* frames) {
  std::string out;
  testutil::shell("ffmpeg -nostdin -v error -err_detect crccheck -i " + path + " -f framecrc - 2>" + path +
                      ".err | grep -c '^0,'",
                  &out);
  *frames = std::atoi(out.c_str());
  return zprog::text(testutil::readFile(path + ".err"));
}

TEST(SwappedRealStreams, AreRepairedInTheirOwnOrder) {
  const bool decode = testutil::missingTools(testutil::kFfmpeg).empty();
  for (const char* name : {"stereo48_96k.ac3", "stereo48_192k.ac3", "surround48_384k.ac3", "surround48_448k.ac3",
                           "stereo44_128k.ac3", "stereo48_128k_192k.ac3", "sample_damaged.ac3"}) {
    SCOPED_TRACE(name);
    const Bytes original = zprog::fixture(name);
    const zprog::Outcome intact = zprog::repairFile(zfix::swab(original));
    const zprog::Outcome normal = zprog::repairFile(original);
    EXPECT_EQ(intact.status, 0);
    EXPECT_EQ(intact.out, normal.out);
    EXPECT_TRUE(zfix::swab(intact.output) == normal.output);
    if (normal.out == kBanner) {
      EXPECT_TRUE(intact.output == zfix::swab(original)) << "intact: the same bytes out";
    }

    // Three frames hit in the middle of their audio.
    Bytes damagedInput = original;
    const std::vector<zprog::Frame> frames = zprog::splitFrames(original);
    for (const size_t i : {size_t{1}, frames.size() / 2, frames.size() - 2}) damagedInput[frames[i].offset + 200] ^= 0x5A;
    const zprog::Outcome repairedNormal = zprog::repairFile(damagedInput);
    const zprog::Outcome repairedSwapped = zprog::repairFile(zfix::swab(damagedInput));
    EXPECT_EQ(repairedSwapped.status, 0);
    EXPECT_NE(repairedSwapped.out, kBanner);
    EXPECT_EQ(repairedSwapped.out, repairedNormal.out);
    EXPECT_TRUE(repairedSwapped.output == zfix::swab(repairedNormal.output));

    if (!decode) continue;
    testutil::TempDir dir;
    testutil::writeFile(dir.file("out.ac3"), repairedSwapped.output);
    int decoded = 0;
    EXPECT_EQ(decodeErrors(dir.file("out.ac3"), &decoded), "");
    EXPECT_EQ(static_cast<size_t>(decoded), zprog::splitFrames(repairedNormal.output).size());
  }
  if (!decode) REQUIRE_TOOLS(testutil::kFfmpeg);
}

}  // namespace
