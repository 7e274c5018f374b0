// The passes over a regular file in threads against the passes over a stream: the first pass
// finds the byte order, E-AC-3 and the peak as the stream's inspection and pre-scan do, and
// the repair loop over read blocks writes the same bytes and lines as the stream's, whatever
// the thread count and block size, with the same reports of read and write errors.
#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "blockrepair.hpp"
#include "blocksource.hpp"
#include "repair.hpp"
#include "robust.hpp"
#include "survey.hpp"
#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

using namespace zaltrin;
using zfix::Bytes;

namespace {

struct Outcome {
  RepairStatus status;
  int error;
  Bytes output;
  std::string lines;
};

// Collects the lines a loop prints.
struct Lines {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  std::string take() {
    std::fclose(stream);
    std::string s(text, size);
    std::free(text);
    return s;
  }
};

// The stream loop with the program's stdio buffers (1 MiB in, 256 KiB out) into `outPath`.
Outcome streamLoop(const std::string& inPath, const std::string& outPath, const ac3FrameInfo& peak) {
  static char inBuffer[1 << 20];
  static char outBuffer[1 << 18];
  FILE* in = std::fopen(inPath.c_str(), "rb");
  FILE* out = std::fopen(outPath.c_str(), "wb");
  std::setvbuf(in, inBuffer, _IOFBF, sizeof inBuffer);
  std::setvbuf(out, outBuffer, _IOFBF, sizeof outBuffer);
  Lines lines;
  Outcome o{repairStream(in, out, peak, lines.stream), 0, {}, ""};
  o.error = errno;
  std::fclose(out);
  std::fclose(in);
  o.lines = lines.take();
  if (outPath != "/dev/full") o.output = testutil::readFile(outPath);
  return o;
}

Outcome blockLoop(const std::string& inPath, const std::string& outPath, const ac3FrameInfo& peak,
                  RepairShape shape, int64_t start = 0) {
  const int in = open(inPath.c_str(), O_RDONLY);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Lines lines;
  Outcome o{repairBlocks(in, start, out, peak, lines.stream, nullptr, shape), 0, {}, ""};
  o.error = errno;
  close(out);
  close(in);
  o.lines = lines.take();
  if (outPath != "/dev/full") o.output = testutil::readFile(outPath);
  return o;
}

ac3FrameInfo peakOf(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  const ac3FrameInfo peak = findMaxBitrateInStream(f);
  std::fclose(f);
  return peak;
}

void expectSame(const Outcome& want, const Outcome& got, const std::string& where) {
  EXPECT_EQ(got.status, want.status) << where;
  EXPECT_EQ(got.lines, want.lines) << where;
  EXPECT_TRUE(got.output == want.output) << where << ": " << got.output.size() << " / " << want.output.size() << " bytes";
}

const RepairShape kShapes[] = {{1, 1}, {1, 37}, {1, kRepairBlockBytes}, {2, 5},    {3, 700},
                               {3, 4096}, {6, 3}, {6, 200},  {6, kRepairBlockBytes}};

// Many small streams (frames cut by every block end, sync words and headers split, frames
// cut short by the end), against the stream loop with the stream's own peak and with a peak
// above every frame, so that frames are grown too.
TEST(BlockRepair, RandomStreamsComeOutAsFromTheStreamLoop) {
  ac3_crc_init();
  testutil::TempDir dir;
  const std::string in = dir.file("in.ac3"), want = dir.file("want.ac3"), got = dir.file("got.ac3");
  std::mt19937 rng(21);
  for (int round = 0; round < 200; ++round) {
    testutil::writeFile(in, zfix::randomStream(rng));
    ac3FrameInfo peak = peakOf(in);
    if (round % 2 == 1) {
      peak.sizeByte = static_cast<uint8_t>((peak.sizeByte & 0xC0) | 0x1C);
      peak.frmsizecod = 0x1C;
      peak.frameSize = sizeLookup(peak.fscod, 0x1C).words;
    }
    const Outcome expected = streamLoop(in, want, peak);
    const RepairShape shape = kShapes[round % (sizeof kShapes / sizeof kShapes[0])];
    expectSame(expected, blockLoop(in, got, peak, shape),
               "round " + std::to_string(round) + " threads " + std::to_string(shape.threads) + " block " +
                   std::to_string(shape.blockBytes));
  }
}

// Streams of several blocks: frames grown and replaced in every block, garbage between them,
// and blocks whose frames all grow from the shortest to the longest length, which is more
// than a block's room for rewritten frames and lines holds.
TEST(BlockRepair, LargeStreamsComeOutAsFromTheStreamLoop) {
  ac3_crc_init();
  testutil::TempDir dir;
  const std::string in = dir.file("in.ac3"), want = dir.file("want.ac3"), got = dir.file("got.ac3");
  std::mt19937 rng(22);
  const Bytes shortest = zfix::makeFrame(0x00, 1), small = zfix::makeFrame(0x10, 2), large = zfix::makeFrame(0x14, 3);
  const Bytes longest = zfix::makeFrame(0x24, 4);
  for (int kind = 0; kind < 2; ++kind) {
    Bytes data;
    while (data.size() < (kind == 0 ? size_t{5} << 20 : size_t{3} << 20)) {
      const uint32_t x = rng() % 1000;
      const Bytes& f = kind == 1 ? shortest : (x & 1) ? small : large;
      if (x < 3 || (kind == 1 && x < 300)) {
        const Bytes d = zfix::damaged(f);
        data.insert(data.end(), d.begin(), d.end());
      } else {
        data.insert(data.end(), f.begin(), f.end());
      }
      if (x == 7) data.insert(data.end(), {0x0B, 0x77, 0x00, 0x00, 0xFF, 0x0B, 0x42});
    }
    data.insert(data.end(), longest.begin(), longest.end());
    testutil::writeFile(in, data);
    const ac3FrameInfo peak = peakOf(in);
    const Outcome expected = streamLoop(in, want, peak);
    ASSERT_EQ(expected.status, RepairStatus::Completed);
    for (const RepairShape shape : {RepairShape{1, kRepairBlockBytes}, RepairShape{3, kRepairBlockBytes},
                                    RepairShape{6, kRepairBlockBytes}, RepairShape{6, 100000}}) {
      expectSame(expected, blockLoop(in, got, peak, shape),
                 "kind " + std::to_string(kind) + " threads " + std::to_string(shape.threads) + " block " +
                     std::to_string(shape.blockBytes));
    }
  }
}

// Runs `loop` with writes limited to `limit` bytes of output (a write across the limit is cut
// short, the next one fails), as on a device that fills up midway.
template <typename Loop>
auto withOutputLimit(uint64_t limit, Loop loop) {
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const sighandler_t handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit capped = saved;
  capped.rlim_cur = limit;
  setrlimit(RLIMIT_FSIZE, &capped);
  auto o = loop();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);
  return o;
}

// An output that fills up fails the same write, after the same lines, as through the stdio
// buffer. In the first stream every frame prints a line, so a write one frame early or late
// shows; in the second every frame is 512 bytes, one begins right behind each 256 KiB of
// output, and those print a line. The limits fall in the first write and deep in the file,
// behind block ends, with blocks so small that the writer must copy the bytes of a piece out
// of them. An input that cannot be read is a read error.
TEST(BlockRepair, WriteAndReadErrorsAreReported) {
  ac3_crc_init();
  testutil::TempDir dir;
  const std::string in = dir.file("in.ac3"), want = dir.file("want.ac3"), got = dir.file("got.ac3");
  for (const uint8_t firstCode : {uint8_t{0x14}, uint8_t{0x10}}) {
    Bytes data = zfix::makeFrame(firstCode, 0);
    for (uint32_t i = 1; data.size() < (size_t{3} << 20); ++i) {
      const Bytes f = i % 4 == 0 ? zfix::damaged(zfix::makeFrame(0x10, i)) : zfix::makeFrame(0x10, i);
      data.insert(data.end(), f.begin(), f.end());
    }
    testutil::writeFile(in, data);
    const ac3FrameInfo peak = peakOf(in);
    for (const uint64_t limit : {uint64_t{1000}, (uint64_t{5} << 19) + 77}) {
      const Outcome expected = withOutputLimit(limit, [&] { return streamLoop(in, want, peak); });
      ASSERT_EQ(expected.status, RepairStatus::WriteError);
      for (const RepairShape shape : {RepairShape{1, kRepairBlockBytes}, RepairShape{1, 100000},
                                      RepairShape{6, kRepairBlockBytes}, RepairShape{6, 3000}}) {
        const Outcome o = withOutputLimit(limit, [&] { return blockLoop(in, got, peak, shape); });
        const std::string where = "first code " + std::to_string(firstCode) + " limit " + std::to_string(limit) +
                                  " threads " + std::to_string(shape.threads) + " block " +
                                  std::to_string(shape.blockBytes);
        EXPECT_EQ(o.status, RepairStatus::WriteError) << where;
        EXPECT_EQ(o.error, EFBIG) << where;
        EXPECT_EQ(o.lines, expected.lines) << where;
        EXPECT_TRUE(o.output == expected.output) << where;
      }
    }
  }
  const ac3FrameInfo peak = peakOf(in);
  for (const RepairShape shape : {RepairShape{1, kRepairBlockBytes}, RepairShape{6, kRepairBlockBytes}}) {
    const Outcome o = blockLoop(dir.path(), dir.file("out.ac3"), peak, shape);
    EXPECT_EQ(o.status, RepairStatus::ReadError);
    EXPECT_EQ(o.error, EISDIR);
    EXPECT_EQ(o.lines, "");
  }
}

bool sameRecord(const ac3FrameInfo& a, const ac3FrameInfo& b) {
  return a.frameSize == b.frameSize && a.filePos == b.filePos && a.sizeByte == b.sizeByte && a.crc1 == b.crc1;
}

// Random streams, some with E-AC-3 frames among the AC-3 ones, some swapped, from even start
// offsets: the same verdict, byte order and peak in stored order.
TEST(Survey, RandomStreamsGiveWhatTheStreamPassesGive) {
  ac3_crc_init();
  std::mt19937 rng(23);
  const SurveyShape shapes[] = {{1, 2}, {1, 5000}, {2, 64}, {3, 4112}, {4, 700}, {4, kSurveyBlockBytes}};
  for (int round = 0; round < 400; ++round) {
    Bytes data = zfix::randomStream(rng);
    if (round % 5 == 1) {
      const Bytes e = zfix::eac3Frame(static_cast<uint32_t>(rng() % 400), static_cast<uint8_t>(10 + rng() % 8));
      const size_t at = data.empty() ? 0 : rng() % data.size();
      for (int k = 0; k < 2; ++k) data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), e.begin(), e.end());
    }
    if (round % 3 == 2) data = zfix::swab(data);
    const int64_t start = data.empty() || round % 4 != 0 ? 0 : static_cast<int64_t>(rng() % data.size()) & ~int64_t{1};
    FILE* f = zfix::streamOf(data);
    ASSERT_EQ(fseeko(f, start, SEEK_SET), 0);
    const StreamCheck want = inspectStream(f);
    ASSERT_EQ(fseeko(f, start, SEEK_SET), 0);
    const ac3FrameInfo peak = findMaxBitrateInStream(f);
    const SurveyShape shape = shapes[round % (sizeof shapes / sizeof shapes[0])];
    const Survey got = surveyFile(fileno(f), start, static_cast<int64_t>(data.size()), shape);
    std::fclose(f);
    const std::string where = "round " + std::to_string(round) + " readers " + std::to_string(shape.readers) +
                              " block " + std::to_string(shape.blockBytes);
    ASSERT_FALSE(got.readError) << where;
    EXPECT_EQ(got.check.holdsEac3, want.holdsEac3) << where;
    if (!want.holdsEac3) {
      EXPECT_EQ(got.check.order, want.order) << where;
      EXPECT_TRUE(sameRecord(got.peak, peak)) << where << ": at " << got.peak.filePos << " / " << peak.filePos;
    }
  }
  // A descriptor that cannot be read is a read error.
  errno = 0;
  EXPECT_TRUE(surveyFile(-1, 0, 100000, SurveyShape{4, 1000}).readError);
  EXPECT_EQ(errno, EBADF);
}

// The program on a stream of many blocks: the same output and messages as the library's
// stream pre-scan and repair loop give in this process.
TEST(Passes, ProgramOutputEqualsTheStreamPasses) {
  ac3_crc_init();
  testutil::TempDir dir;
  // Grown, damaged and garbage-separated frames across many blocks; the peak lies far in.
  std::mt19937 rng(12);
  Bytes data;
  const Bytes small = zfix::makeFrame(0x10, 3), large = zfix::makeFrame(0x14, 4), peak = zfix::makeFrame(0x16, 5);
  constexpr size_t kPeakAt = size_t{21} << 20;
  while (data.size() < (size_t{35} << 20)) {
    const uint32_t x = rng() % 1000;
    const Bytes& f = x == 0 ? zfix::damaged(large) : (x & 1) ? small : large;
    data.insert(data.end(), f.begin(), f.end());
    if (x == 1) data.insert(data.end(), {0x0B, 0x77, 0x00, 0x00, 0xFF, 0x0B});
    if (data.size() > kPeakAt && data.size() < kPeakAt + 800) data.insert(data.end(), peak.begin(), peak.end());
  }
  const std::string in = dir.file("in.ac3");
  testutil::writeFile(in, data);

  FILE* input = std::fopen(in.c_str(), "rb");
  ASSERT_NE(input, nullptr);
  const ac3FrameInfo want = findMaxBitrateInStream(input);
  EXPECT_EQ(want.frmsizecod, 0x16);
  ASSERT_EQ(fseeko(input, 0, SEEK_SET), 0);
  char* text = nullptr;
  size_t textSize = 0;
  FILE* messages = open_memstream(&text, &textSize);
  const std::string expected = dir.file("expected.ac3");
  FILE* output = std::fopen(expected.c_str(), "wb");
  ASSERT_EQ(repairStream(input, output, want, messages), RepairStatus::Completed);
  std::fclose(output);
  std::fclose(messages);
  std::fclose(input);
  const std::string expectedMessages = "Zaltrin v0.1\n" + std::string(text, textSize);
  std::free(text);

  const auto r = testutil::run(ZALTRIN_EXE, {in, dir.file("out.ac3")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expectedMessages);
  EXPECT_TRUE(testutil::readFile(dir.file("out.ac3")) == testutil::readFile(expected));
}


// --robust over a regular file: blocks read ahead (and checked) by workers, output through
// the piece writer, against the robust reader over a stream and stdio.

struct RobustOutcome {
  RepairStatus status;
  int error;
  Bytes output;
  std::string lines;
  RobustCounts counts;
};

// A stream made for the robust reader: frames of one rate and several codes, some damaged,
// some with their sync word lost, cut short or behind runs of garbage, and pieces of the
// random streams between them.
Bytes robustStream(std::mt19937& rng) {
  static const uint8_t codes[] = {0x10, 0x14, 0x1E, 0x25, 0x11, 0x00};
  const uint8_t rate = rng() % 4 == 0 ? 0x40 : 0x00;
  Bytes s = rng() % 4 == 0 ? zfix::randomStream(rng) : Bytes{};
  const int frames = static_cast<int>(rng() % 80);
  for (int i = 0; i < frames; ++i) {
    Bytes f = zfix::makeFrame(static_cast<uint8_t>(rate | codes[rng() % sizeof codes]), static_cast<uint32_t>(rng()));
    switch (rng() % 12) {
      case 0:
        f = zfix::damaged(f);
        break;
      case 1:
        f[0] = 0x0A;  // the sync word lost: restored from a run
        break;
      case 2:
        f.resize(2 + rng() % (f.size() - 2));  // cut short: the next frame begins inside it
        break;
      case 3:
        for (size_t n = rng() % 4000; n > 0; --n) s.push_back(static_cast<uint8_t>(rng() >> 8));
        break;
      case 4: {
        const Bytes r = zfix::randomStream(rng);
        s.insert(s.end(), r.begin(), r.end());
        break;
      }
      default:
        break;
    }
    s.insert(s.end(), f.begin(), f.end());
  }
  if (!s.empty() && rng() % 4 == 0) s.resize(rng() % s.size());
  return s;
}

RobustOutcome robustStreamLoop(const std::string& inPath, const std::string& outPath, const RobustScan& scan) {
  static char inBuffer[1 << 20];
  static char outBuffer[1 << 18];
  FILE* in = std::fopen(inPath.c_str(), "rb");
  FILE* out = std::fopen(outPath.c_str(), "wb");
  std::setvbuf(in, inBuffer, _IOFBF, sizeof inBuffer);
  std::setvbuf(out, outBuffer, _IOFBF, sizeof outBuffer);
  Lines lines;
  RobustOutcome o{};
  o.status = repairStreamRobust(in, out, scan, lines.stream, &o.counts);
  o.error = errno;
  std::fclose(out);
  std::fclose(in);
  o.lines = lines.take();
  o.output = testutil::readFile(outPath);
  return o;
}

RobustOutcome robustFileLoop(const std::string& inPath, const std::string& outPath, const RobustScan& scan,
                             SourceShape shape, bool threadedWriter) {
  const int in = open(inPath.c_str(), O_RDONLY);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Lines lines;
  RobustOutcome o{};
  o.status = repairFileRobust(in, 0, out, scan, lines.stream, &o.counts, nullptr, shape, threadedWriter);
  o.error = errno;
  close(out);
  close(in);
  o.lines = lines.take();
  o.output = testutil::readFile(outPath);
  return o;
}

RobustScan robustScanOf(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  const RobustScan scan = scanRobust(f);
  std::fclose(f);
  return scan;
}

void expectSameScan(const RobustScan& want, const RobustScan& got, const std::string& where) {
  EXPECT_EQ(got.readError, want.readError) << where;
  EXPECT_EQ(got.haveIntact, want.haveIntact) << where;
  EXPECT_TRUE(sameRecord(got.peak, want.peak)) << where;
  EXPECT_EQ(0, std::memcmp(got.firstIntactHead, want.firstIntactHead, sizeof want.firstIntactHead)) << where;
}

void expectSameRepair(const RobustOutcome& want, const RobustOutcome& got, const std::string& where) {
  EXPECT_EQ(got.status, want.status) << where;
  EXPECT_EQ(got.lines, want.lines) << where;
  EXPECT_TRUE(got.output == want.output) << where << ": " << got.output.size() << " / " << want.output.size();
  EXPECT_EQ(got.counts.dropped, want.counts.dropped) << where;
}

const SourceShape kSourceShapes[] = {{1, 5, false},    {1, 37, true},    {2, 300, true},
                                     {4, 4113, true},  {3, 5000, false}, {kMaxSourceWorkers, 700, true},
                                     {4, kSourceBlockBytes, true}, {kMaxSourceWorkers, kSourceBlockBytes, true}};

// Both passes, on many small streams and block sizes down to one byte, so that frames, runs
// and the frames inside damaged ones fall across every block edge.
TEST(RobustFile, RandomStreamsComeOutAsFromTheStreamReader) {
  ac3_crc_init();
  testutil::TempDir dir;
  const std::string in = dir.file("in.ac3"), want = dir.file("want.ac3"), got = dir.file("got.ac3");
  std::mt19937 rng(31);
  for (int round = 0; round < 240; ++round) {
    testutil::writeFile(in, robustStream(rng));
    const RobustScan scan = robustScanOf(in);
    const SourceShape shape = kSourceShapes[round % (sizeof kSourceShapes / sizeof kSourceShapes[0])];
    const std::string where = "round " + std::to_string(round) + " workers " + std::to_string(shape.workers) +
                              " block " + std::to_string(shape.blockBytes) + (shape.check ? " checked" : "");
    const int fd = open(in.c_str(), O_RDONLY);
    expectSameScan(scan, scanRobustFile(fd, 0, shape), where);
    close(fd);
    expectSameRepair(robustStreamLoop(in, want, scan), robustFileLoop(in, got, scan, shape, round % 3 != 0), where);
  }
}

// Longer streams: several blocks of 1 MiB, runs longer than a block (read again from before
// the held blocks), and a stream of the shortest frames, all replaced, whose lines are more
// than the writer keeps for one piece. An output that fills up fails after the same lines.
TEST(RobustFile, LongStreamsAndFullOutputsComeOutAsThroughStdio) {
  ac3_crc_init();
  testutil::TempDir dir;
  const std::string in = dir.file("in.ac3"), want = dir.file("want.ac3"), got = dir.file("got.ac3");
  std::mt19937 rng(32);
  for (int kind = 0; kind < 2; ++kind) {
    Bytes data;
    for (uint32_t i = 0; data.size() < (size_t{3} << 20); ++i) {
      Bytes f = zfix::makeFrame(kind == 0 ? (i % 2 ? 0x14 : 0x10) : 0x00, i);
      const uint32_t x = rng() % 1000;
      if (kind == 1 || x < 5) f = zfix::damaged(f);
      if (kind == 0 && x == 7) f[1] = 0x76;
      if (kind == 0 && i == 3000) data.insert(data.end(), size_t{1300} << 10, 0x5C);
      data.insert(data.end(), f.begin(), f.end());
    }
    testutil::writeFile(in, data);
    const RobustScan scan = robustScanOf(in);
    const int fd = open(in.c_str(), O_RDONLY);
    expectSameScan(scan, scanRobustFile(fd, 0, SourceShape{kMaxSourceWorkers, kSourceBlockBytes, true}), "scan");
    close(fd);
    for (const uint64_t limit : {uint64_t{0}, uint64_t{1000}, (uint64_t{9} << 18) + 77}) {
      const auto run = [&](auto loop) { return limit == 0 ? loop() : withOutputLimit(limit, loop); };
      const RobustOutcome expected = run([&] { return robustStreamLoop(in, want, scan); });
      for (const SourceShape shape :
           {SourceShape{kMaxSourceWorkers, kSourceBlockBytes, true}, SourceShape{2, 100000, false}}) {
        for (const bool threaded : {true, false}) {
          const std::string where = "kind " + std::to_string(kind) + " limit " + std::to_string(limit) +
                                    " block " + std::to_string(shape.blockBytes) + (threaded ? " threaded" : "");
          const RobustOutcome o = run([&] { return robustFileLoop(in, got, scan, shape, threaded); });
          expectSameRepair(expected, o, where);
          if (limit != 0) {
            EXPECT_EQ(o.error, EFBIG) << where;
          }
        }
      }
    }
  }
}

// Bytes behind the last frame that the search reaches through the bytes read behind an earlier
// block, so that the last block is never taken: still counted as dropped.
TEST(RobustFile, BytesBehindTheLastFrameAreCountedWhereverTheSearchEnds) {
  ac3_crc_init();
  testutil::TempDir dir;
  const std::string in = dir.file("in.ac3"), want = dir.file("want.ac3"), got = dir.file("got.ac3");
  const Bytes frame = zfix::makeFrame(0x14, 1);
  for (const Bytes& data : {Bytes(771, 0x5C), zfix::concat({frame, Bytes(700, 0x5C)})}) {
    testutil::writeFile(in, data);
    const RobustScan scan = robustScanOf(in);
    for (const SourceShape shape : {SourceShape{1, 64, false}, SourceShape{2, 300, true}}) {
      const RobustOutcome o = robustFileLoop(in, got, scan, shape, false);
      expectSameRepair(robustStreamLoop(in, want, scan), o, "block " + std::to_string(shape.blockBytes));
      EXPECT_EQ(o.counts.dropped, static_cast<int64_t>(data.size() >= 771 && data[0] == 0x5C ? 771 : 700));
    }
  }
}

TEST(RobustFile, ReadErrorsEndBothPasses) {
  testutil::TempDir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY);
  const RobustScan scan = scanRobustFile(fd, 0, SourceShape{4, kSourceBlockBytes, true});
  EXPECT_TRUE(scan.readError);
  EXPECT_EQ(errno, EISDIR);
  const int out = open(dir.file("out.ac3").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Lines lines;
  EXPECT_EQ(repairFileRobust(fd, 0, out, scan, lines.stream, nullptr, nullptr, SourceShape{4, 4096, true}, true),
            RepairStatus::ReadError);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(lines.take(), "");
  close(out);
  close(fd);
}

}  // namespace
