// The robust walk and its two passes, on made-up streams read through the ring in every
// shape: frames cut by lost bytes, lost sync words, runs of lost frames, stray 0x0B bytes,
// damaged headers, the peak from intact frames, padding by nominal bit rate, and the elapsed
// times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "robust.hpp"
#include "silence_syntax.hpp"
#include "sink.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using zfix::Bytes;
using zfix::concat;
using zfix::makeFrame;

namespace {

std::string readAll(FILE* f) {
  std::string s;
  std::fflush(f);
  std::rewind(f);
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) s.append(chunk, n);
  return s;
}

std::string shapeName(const PassShape& shape, bool checked) {
  return zruns::shapeName(shape) + (checked ? "" : ", check words tested by the walk");
}

struct Result {
  RepairResult repaired;
  RobustScan scan;
  RobustCounts counts;
  Bytes output;
  std::string messages;  // without the summary line
  std::string summary;
};

// Both passes, as runRepair makes them: the pre-scan over one ring, the repair over another
// into a sink on a memory file. `checked`: the ring's readers test the check words of every
// sync word, as in a run; without, the walk tests them itself.
Result robust(const Bytes& input, const PassShape& shape = PassShape{}, bool checked = true,
              Concealment conceal = Concealment::Silence) {
  ac3_crc_init();
  Result r;
  {
    zruns::Walk scan(input, shape, false, checked);
    r.scan = scanRobust(scan.cursor.get());
  }
  zruns::Walk walk(input, shape, false, checked);
  zruns::MemoryFile out;
  FILE* msg = std::tmpfile();
  repair::SinkShape sinkShape;
  sinkShape.threaded = shape.threadedSink;
  repair::Sink* sink = repair::sinkOpen(out.fd, msg, sinkShape);
  EXPECT_NE(sink, nullptr);
  r.repaired = repairRobust(walk.cursor.get(), sink, r.scan, conceal, msg, &r.counts);
  r.output = out.bytes();
  const std::string all = readAll(msg);
  const size_t last = all.rfind('\n', all.size() >= 2 ? all.size() - 2 : 0);
  r.summary = last == std::string::npos ? all : all.substr(last + 1);
  r.messages = last == std::string::npos ? "" : all.substr(0, last + 1);
  std::fclose(msg);
  return r;
}

// The silence the robust run writes for a frame with byte 4 `sizeByte`: true silence in the
// layout of `layoutFrom` (the intact frame before it), or without one, the default layout of
// its bit rate.
Bytes silence(uint8_t sizeByte, const Bytes& layoutFrom = {}) {
  static uint8_t buffer[kFrameBufferBytes];
  SilenceLayout layout = defaultSilenceLayout(bitrates[(sizeByte & 0x3F) >> 1]);
  if (!layoutFrom.empty()) {
    EXPECT_TRUE(readSilenceLayout(layoutFrom.data(), 32, &layout));
  }
  const int32_t n = buildTrueSilence(layout, sizeByte, buffer);
  EXPECT_GT(n, 0);
  return Bytes(buffer, buffer + n);
}

Bytes buildOf(const SilenceLayout& layout, uint8_t sizeByte) {
  static uint8_t buffer[kFrameBufferBytes];
  return Bytes(buffer, buffer + buildTrueSilence(layout, sizeByte, buffer));
}

// A frame grown to byte 4 `target` by the padder.
Bytes grownTo(const Bytes& frame, uint8_t target) {
  static uint8_t buffer[kFrameBufferBytes];
  std::memcpy(buffer, frame.data(), frame.size());
  ac3FrameInfo fi;
  fi.sizeByte = frame[4];
  fi.fscod = frame[4] >> 6;
  fi.frmsizecod = frame[4] & 0x3F;
  fi.frameSize = static_cast<int32_t>(frame.size() / 2);
  ac3FrameInfo to;
  to.sizeByte = target;
  to.frmsizecod = target & 0x3F;
  to.frameSize = sizeLookup(target >> 6, target & 0x3F).words;
  EXPECT_EQ(patchFrame(&fi, buffer, to), 0);
  return Bytes(buffer, buffer + 2 * to.frameSize);
}

Bytes without(const Bytes& f, size_t from, size_t count) {
  Bytes out(f.begin(), f.begin() + from);
  out.insert(out.end(), f.begin() + from + count, f.end());
  return out;
}
Bytes head(const Bytes& f, size_t n) { return Bytes(f.begin(), f.begin() + n); }
Bytes filler(size_t n) { return Bytes(n, 0x5C); }

struct Counts {
  uint32_t written, replaced, patched, refused, restored, inserted;
  int64_t dropped;
};

struct Case {
  const char* name;
  Bytes input;
  Bytes output;
  std::string messages;
  Counts counts;
};

std::vector<Case> cases() {
  // 192 kbit/s stereo frames at 48 kHz, 768 bytes; a 128 kbit/s one; an odd-code one.
  const Bytes a = makeFrame(0x14, 1), b = makeFrame(0x14, 2), c = makeFrame(0x14, 3), d = makeFrame(0x14, 4);
  const Bytes low = makeFrame(0x10, 5);
  const Bytes odd = makeFrame(0x15, 6);
  const Bytes s192 = silence(0x14, a);  // in the layout of the intact frame a before it
  Bytes syncGone = b;  // only the sync word damaged
  syncGone[0] = 0x0A;
  syncGone[1] = 0x00;
  Bytes falseSync = {0x0B, 0x77, 0x12, 0x34, 0x14};  // a sync word inside damaged data
  falseSync.resize(105, 0x5C);
  Bytes claims36 = zfix::damaged(b);  // a damaged byte 4 claiming 640 kbit/s
  claims36[4] = 0x24;
  Bytes claims441 = zfix::damaged(b);  // a damaged byte 4 claiming 44.1 kHz, code 36
  claims441[4] = 0x64;
  const Bytes auxLow = zfix::damaged(makeFrame(0x0C, 7, 0xA2));  // auxdatae set in the damaged bytes
  const Bytes garbage = {'g', 'a', 'r', 'b', 'a', 'g', 'e', 0x0B};

  return {
      {"intact stream copied unchanged", concat({a, b, c}), concat({a, b, c}), "", {3, 0, 0, 0, 0, 0, 0}},
      {"184 bytes lost inside a frame: it ends at the intact frame, silence at full length",
       concat({a, without(b, 300, 184), c}), concat({a, s192, c}), "Replacing Frame 2 (64ms) with silence\n",
       {3, 1, 0, 0, 0, 0, 0}},
      {"184 bytes lost at a frame's start: one lost frame inserted", concat({a, without(b, 0, 184), c}),
       concat({a, s192, c}), "Inserting silence for lost frame 2 (64ms)\n", {3, 0, 0, 0, 0, 1, 584}},
      {"sync word alone damaged: restored byte for byte", concat({a, syncGone, c}), concat({a, b, c}),
       "Restored the sync word of frame 2 (64ms)\n", {3, 0, 0, 0, 1, 0, 0}},
      {"sync word gone with other damage: one silence frame", concat({a, zfix::damaged(syncGone), c}),
       concat({a, s192, c}), "Inserting silence for lost frame 2 (64ms)\n", {3, 0, 0, 0, 0, 1, 768}},
      {"two sync words lost in a row: both restored", concat({a, syncGone, [&] {
                                                                Bytes x = c;
                                                                x[0] = 0;
                                                                return x;
                                                              }(), d}),
       concat({a, b, c, d}), "Restored the sync word of frame 2 (64ms)\nRestored the sync word of frame 3 (96ms)\n",
       {4, 0, 0, 0, 2, 0, 0}},
      {"restored frame, then the rest of the run as lost frames", concat({a, syncGone, filler(1000), c}),
       concat({a, b, silence(0x14, b), c}),
       "Restored the sync word of frame 2 (64ms)\nInserting silence for lost frame 3 (96ms)\n",
       {4, 0, 0, 0, 1, 1, 1000}},
      {"a run of 2.4 frame lengths: two lost frames", concat({a, filler(1843), c}), concat({a, s192, s192, c}),
       "Inserting silence for lost frame 2 (64ms)\nInserting silence for lost frame 3 (96ms)\n",
       {4, 0, 0, 0, 0, 2, 1843}},
      {"a run under half a frame length is dropped", concat({a, filler(383), c}), concat({a, c}), "",
       {2, 0, 0, 0, 0, 0, 383}},
      {"runs before the first frame and after the last are dropped", concat({filler(2000), a, b, filler(2000)}),
       concat({a, b}), "", {2, 0, 0, 0, 0, 0, 4000}},
      {"a single 0x0B in front of a frame hides nothing", concat({a, {0x0B}, b}), concat({a, b}), "",
       {2, 0, 0, 0, 0, 0, 1}},
      {"garbage ending in 0x0B between frames hides nothing", concat({a, garbage, b}), concat({a, b}), "",
       {2, 0, 0, 0, 0, 0, 8}},
      {"false sync word less than half a length before the intact frame: bytes outside frames",
       concat({a, falseSync, b}), concat({a, b}), "", {2, 0, 0, 0, 0, 0, 105}},
      {"damaged header claiming code 36: no peak, one lost frame for its bytes", concat({a, claims36, c, low}),
       concat({a, s192, c, grownTo(low, 0x14)}),
       "Inserting silence for lost frame 2 (64ms)\nPatched Frame 4 (128ms) to 20 bitrate\n",
       {4, 0, 1, 0, 0, 1, 768}},
      {"damaged header of another sample rate: a false sync word", concat({a, claims441, c}), concat({a, s192, c}),
       "Inserting silence for lost frame 2 (64ms)\n", {3, 0, 0, 0, 0, 1, 768}},
      {"the two codes of one bit rate are not padded", concat({a, odd, b, odd}), concat({a, odd, b, odd}), "",
       {4, 0, 0, 0, 0, 0, 0}},
      {"lower bit rate grown to the first intact frame of the highest rate", concat({low, odd, a}),
       concat({grownTo(low, 0x15), odd, a}), "Patched Frame 1 (32ms) to 21 bitrate\n", {3, 0, 1, 0, 0, 0, 0}},
      {"silence grown like silence: auxdatae of the damaged bytes ignored", concat({a, auxLow}),
       concat({a, grownTo(silence(0x0C, a), 0x14)}),
       "Replacing Frame 2 (64ms) with silence\nPatched Frame 2 (64ms) to 20 bitrate\n", {2, 1, 1, 0, 0, 0, 0}},
      {"intact frame with auxdatae below the peak: refused", concat({a, makeFrame(0x0C, 8, 0xA2)}),
       concat({a, makeFrame(0x0C, 8, 0xA2)}), "Could not patch frame 2 (64ms) from 12 to 20 bitrate.\n",
       {2, 0, 0, 1, 0, 0, 0}},
      {"a frame behind a stray 0x0B can be the peak", concat({low, {0x0B}, a}), concat({grownTo(low, 0x14), a}),
       "Patched Frame 1 (32ms) to 20 bitrate\n", {2, 0, 1, 0, 0, 0, 1}},
      {"no intact frame: nothing padded", concat({zfix::damaged(low), zfix::damaged(a)}),
       concat({silence(0x10), silence(0x14)}),
       "Replacing Frame 1 (32ms) with silence\nReplacing Frame 2 (64ms) with silence\n", {2, 2, 0, 0, 0, 0, 0}},
      {"damaged first frame: silence in the layout of the stream's first intact frame",
       concat({zfix::damaged(a), b}), concat({silence(0x14, b), b}), "Replacing Frame 1 (32ms) with silence\n",
       {2, 1, 0, 0, 0, 0, 0}},
      {"frame cut short by the end of the input: silence at its full length", concat({a, head(b, 300)}),
       concat({a, s192}), "Replacing Frame 2 (64ms) with silence\n", {2, 1, 0, 0, 0, 0, 0}},
      {"sync word with two header bytes at the end: no frame", concat({a, {0x0B, 0x77, 0x00, 0x00}}), a, "",
       {1, 0, 0, 0, 0, 0, 4}},
      {"empty input", {}, {}, "", {0, 0, 0, 0, 0, 0, 0}},
  };
}

// Every case in each shape of the passes, as a test of its own per shape.
class RobustRepairInShape : public ::testing::TestWithParam<PassShape> {};

// Each case repaired in `shape`, with the check words tested by the readers and by the walk.
void expectCases(const std::vector<Case>& cases, const PassShape& shape, Concealment conceal) {
  for (const Case& c : cases) {
    for (const bool checked : {true, false}) {
      if (!checked && shape.readers != 0) continue;  // the walk's own test does not depend on the readers
      SCOPED_TRACE(std::string(c.name) + ", " + shapeName(shape, checked));
      const Result r = robust(c.input, shape, checked, conceal);
      EXPECT_EQ(r.repaired.status, RepairStatus::Completed);
      EXPECT_EQ(r.messages, c.messages);
      EXPECT_TRUE(r.output == c.output) << "output of " << r.output.size() << " bytes, expected " << c.output.size();
      const Counts got{r.counts.written,  r.counts.replaced, r.counts.patched, r.counts.refused,
                       r.counts.restored, r.counts.inserted, r.counts.dropped};
      EXPECT_EQ(std::memcmp(&got, &c.counts, sizeof got), 0)
          << "counts " << got.written << " " << got.replaced << " " << got.patched << " " << got.refused << " "
          << got.restored << " " << got.inserted << " " << got.dropped;
    }
  }
}

TEST_P(RobustRepairInShape, RepairsByCase) { expectCases(cases(), GetParam(), Concealment::Silence); }

// `frame` with the bit stream information (bytes 5 to 31) of `from`, check words rewritten:
// frames of one layout, as an encoder writes them.
Bytes withLayoutOf(Bytes frame, const Bytes& from) {
  std::copy(from.begin() + 5, from.begin() + kLayoutHeadBytes, frame.begin() + 5);
  zfix::setCheckWords(frame);
  return frame;
}

// --conceal=repeat: the last intact frame byte for byte where the damaged or lost frame has its
// sample rate, length and layout; silence where it has none of them, or after kMostRepeats.
std::vector<Case> repeatCases() {
  const Bytes a = makeFrame(0x14, 1);
  const Bytes b = withLayoutOf(makeFrame(0x14, 2), a), c = withLayoutOf(makeFrame(0x14, 3), a);
  const Bytes odd = withLayoutOf(makeFrame(0x15, 4), a);  // 48 kHz: the other code, same length
  const Bytes low = withLayoutOf(makeFrame(0x10, 5), a);
  const Bytes otherLayout = makeFrame(0x14, 6);
  const Bytes e441 = makeFrame(0x50, 7), o441 = withLayoutOf(makeFrame(0x51, 8), e441);
  Bytes syncGone = b;
  syncGone[0] = 0x0A;
  Bytes run;  // kMostRepeats + 1 damaged frames behind a
  std::string runMessages;
  for (uint32_t i = 0; i <= kMostRepeats; ++i) {
    const Bytes d = zfix::damaged(withLayoutOf(makeFrame(0x14, 20 + i), a));
    run.insert(run.end(), d.begin(), d.end());
    const std::string frame = std::to_string(i + 2) + " (" + std::to_string(32 * (i + 2)) + "ms)";
    runMessages += i < kMostRepeats ? "Replacing Frame " + frame + " with frame 1\n"
                                    : "Replacing Frame " + frame + " with silence\n";
  }
  Bytes runOutput = a;
  for (uint32_t i = 0; i < kMostRepeats; ++i) runOutput.insert(runOutput.end(), a.begin(), a.end());
  const uint32_t afterRun = kMostRepeats + 3;  // b, behind a and the run
  return {
      {"damaged frame: the intact frame before it, byte for byte", concat({a, zfix::damaged(b), c}),
       concat({a, a, c}), "Replacing Frame 2 (64ms) with frame 1\n", {3, 1, 0, 0, 0, 0, 0}},
      {"damaged frame of the other code of one length (48 kHz): repeated", concat({a, zfix::damaged(odd), c}),
       concat({a, a, c}), "Replacing Frame 2 (64ms) with frame 1\n", {3, 1, 0, 0, 0, 0, 0}},
      {"lost frames: the frame before each", concat({a, filler(1843), c}), concat({a, a, a, c}),
       "Inserting frame 1 for lost frame 2 (64ms)\nInserting frame 1 for lost frame 3 (96ms)\n",
       {4, 0, 0, 0, 0, 2, 1843}},
      {"a restored frame is repeated with its sync word", concat({a, syncGone, zfix::damaged(c)}),
       concat({a, b, b}), "Restored the sync word of frame 2 (64ms)\nReplacing Frame 3 (96ms) with frame 2\n",
       {3, 1, 0, 0, 1, 0, 0}},
      {"no intact frame before: silence", concat({zfix::damaged(a), b}), concat({silence(0x14, b), b}),
       "Replacing Frame 1 (32ms) with silence\n", {2, 1, 0, 0, 0, 0, 0}},
      {"another length: silence", concat({low, zfix::damaged(a)}), concat({low, silence(0x14, low)}),
       "Replacing Frame 2 (64ms) with silence\n", {2, 1, 0, 0, 0, 0, 0}},
      {"44.1 kHz, the other code (one word longer): silence", concat({e441, zfix::damaged(o441)}),
       concat({e441, silence(0x51, e441)}), "Replacing Frame 2 (69ms) with silence\n", {2, 1, 0, 0, 0, 0, 0}},
      {"another layout in the damaged bytes: silence", concat({a, zfix::damaged(otherLayout)}),
       concat({a, silence(0x14, a)}), "Replacing Frame 2 (64ms) with silence\n", {2, 1, 0, 0, 0, 0, 0}},
      {"a repeat below the peak is grown like its source", concat({low, zfix::damaged(low), a}),
       concat({grownTo(low, 0x14), grownTo(low, 0x14), a}),
       "Patched Frame 1 (32ms) to 20 bitrate\nReplacing Frame 2 (64ms) with frame 1\n"
       "Patched Frame 2 (64ms) to 20 bitrate\n",
       {3, 1, 2, 0, 0, 0, 0}},
      {"the run limit: silence behind kMostRepeats repeats, until the next intact frame",
       concat({a, run, b, zfix::damaged(c)}),
       concat({runOutput, silence(0x14, a), b, b}),
       runMessages + "Replacing Frame " + std::to_string(afterRun + 1) + " (" + std::to_string(32 * (afterRun + 1)) +
           "ms) with frame " + std::to_string(afterRun) + "\n",
       {afterRun + 1, kMostRepeats + 2, 0, 0, 0, 0, 0}},
  };
}

TEST_P(RobustRepairInShape, RepeatsByCase) { expectCases(repeatCases(), GetParam(), Concealment::Repeat); }

INSTANTIATE_TEST_SUITE_P(EveryShape, RobustRepairInShape, ::testing::ValuesIn(zruns::everyShape()),
                         [](const ::testing::TestParamInfo<PassShape>& info) { return zruns::shapeTestName(info.param); });

TEST(RobustRepair, PeakComesFromIntactFramesOnly) {
  const Bytes a = makeFrame(0x14, 1), b = makeFrame(0x14, 2);
  Bytes claims36 = zfix::damaged(makeFrame(0x14, 3));
  claims36[4] = 0x24;
  const Result r = robust(concat({a, claims36, b}));
  EXPECT_EQ(r.scan.peak.frmsizecod, 20);
  EXPECT_EQ(r.scan.peak.filePos, 0);
  EXPECT_TRUE(r.scan.haveIntact);
  EXPECT_EQ(std::memcmp(r.scan.firstIntactHead, a.data(), kLayoutHeadBytes), 0);

  // The peak is the first frame of the highest rate, an odd code included; restored frames count.
  Bytes restored = makeFrame(0x17, 4);
  restored[1] = 0x76;
  const Result s = robust(concat({makeFrame(0x10, 5), restored, makeFrame(0x16, 6), makeFrame(0x17, 7)}));
  EXPECT_EQ(s.scan.peak.frmsizecod, 23);
  EXPECT_EQ(s.scan.peak.filePos, 512);

  const Result none = robust(concat({zfix::damaged(a), zfix::damaged(b)}));
  EXPECT_EQ(none.scan.peak.frameSize, -1);
  EXPECT_FALSE(none.scan.haveIntact);
}

TEST(RobustRepair, SummaryLineCountsEverything) {
  const Bytes a = makeFrame(0x14, 1), b = makeFrame(0x14, 2), low = makeFrame(0x10, 3);
  Bytes syncGone = b;
  syncGone[0] = 0;
  const Result r = robust(concat({a, syncGone, zfix::damaged(b), filler(700), low, makeFrame(0x0C, 4, 0xA2), {0x0B}}));
  EXPECT_EQ(r.summary,
            "Frames written: 6, replaced: 1, patched: 1, refused: 1, sync words restored: 1, lost frames inserted: 1, "
            "bytes outside frames dropped: 701\n");
}

TEST(RobustRepair, SilenceTakesTheLayoutOfTheLastIntactFrameBeforeIt) {
  // Frames with bit stream information of their own: 3/2 + LFE and 1/0.
  Bytes surround = makeFrame(0x14, 1), mono = makeFrame(0x14, 2);
  surround[5] = 0x40;  // bsid 8, bsmod 0
  surround[6] = 0xE0;  // acmod 7, cmixlev 0, surmixlev 0 ...
  mono[5] = 0x40;
  mono[6] = 0x20;  // acmod 1
  zfix::setCheckWords(surround);
  zfix::setCheckWords(mono);
  SilenceLayout layout;
  ASSERT_TRUE(readSilenceLayout(surround.data(), 32, &layout));
  ASSERT_EQ(layout.acmod, 7);
  ASSERT_TRUE(readSilenceLayout(mono.data(), 32, &layout));
  ASSERT_EQ(layout.acmod, 1);
  const Bytes lost = zfix::damaged(makeFrame(0x14, 3));
  ASSERT_FALSE(silence(0x14, surround) == silence(0x14, mono));

  Result r = robust(concat({surround, lost, mono, lost, Bytes(768, 0x5C), mono}));
  EXPECT_TRUE(r.output ==
              concat({surround, silence(0x14, surround), mono, silence(0x14, mono), silence(0x14, mono), mono}));
  // A damaged first frame: the layout of the stream's first intact frame.
  r = robust(concat({lost, mono, surround}));
  EXPECT_TRUE(r.output == concat({silence(0x14, mono), mono, surround}));
  // No intact frame at all: the default mode's layout for the bit rate.
  r = robust(concat({lost, zfix::damaged(makeFrame(0x1E, 4))}));
  EXPECT_TRUE(r.output == concat({buildOf(defaultSilenceLayout(192), 0x14), buildOf(defaultSilenceLayout(448), 0x1E)}));
}

// The pre-scan skips the check words of frames that cannot be the peak; the frames it finds
// must still be those of the repair pass, on streams with every kind of damage, whatever the
// shape of the ring it reads through.
TEST(RobustRepair, PreScanFindsTheFramesOfTheRepairPass) {
  ac3_crc_init();
  static RobustReader full, lazy;
  // Blocks of two bytes hand a reader thread a few bytes at a time: one such shape, read inline.
  std::vector<PassShape> shapes;
  for (const PassShape& shape : zruns::everyShape())
    if (shape.blockBytes > 2 || shape.readers == 0) shapes.push_back(shape);
  uint32_t x = 12345;
  const auto next = [&x](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  const uint8_t codes[] = {0x10, 0x14, 0x15, 0x14, 0x14, 0x1E, 0x0C, 0x54};
  for (int stream = 0; stream < 300; ++stream) {
    Bytes input;
    for (int i = 0; i < 30; ++i) {
      Bytes f = makeFrame(codes[next(stream % 3 == 0 ? 8 : 4)], next(1u << 30));
      switch (next(12)) {
        case 0: f = without(f, next(static_cast<uint32_t>(f.size() - 184)), 184); break;  // a lost packet
        case 1: f[next(2)] ^= 0x40; break;                                               // sync word hit
        case 2: f[next(static_cast<uint32_t>(f.size()))] ^= 0x10; break;                 // a bit error
        case 3: f = filler(next(2000)); break;                                           // garbage
        case 4: f.insert(f.begin(), 0x0B); break;                                        // a stray 0x0B
        case 5: f[4] = static_cast<uint8_t>(next(256)); break;                           // byte 4 hit
        default: break;
      }
      input.insert(input.end(), f.begin(), f.end());
    }
    const PassShape& shape = shapes[static_cast<size_t>(stream) % shapes.size()];
    zruns::Walk a(input, PassShape{});
    zruns::Walk b(input, shape, false, stream % 2 == 0);
    const std::string where = "stream " + std::to_string(stream) + " (" + shapeName(shape, stream % 2 == 0) + ")";
    startRobustReader(&full, a.cursor.get());
    startRobustReader(&lazy, b.cursor.get());
    lazy.lazyColumn = static_cast<int32_t>(next(19));
    for (int n = 0;; ++n) {
      const RobustFrame f = nextRobustFrame(&full);
      const RobustFrame g = nextRobustFrame(&lazy);
      ASSERT_EQ(f.info.filePos, g.info.filePos) << where << " frame " << n;
      ASSERT_EQ(f.info.frameSize, g.info.frameSize) << where << " frame " << n;
      if (g.kind == RobustKind::Unchecked) {
        ASSERT_TRUE(f.kind == RobustKind::Intact || f.kind == RobustKind::Damaged);
      } else {
        ASSERT_EQ(f.kind, g.kind) << where << " frame " << n;
      }
      if (f.kind == RobustKind::End) break;
    }
    EXPECT_EQ(full.droppedBytes, lazy.droppedBytes) << where;
  }
}

TEST(RobustRepair, ElapsedTimeAtEachFramesOwnSampleRate) {
  const struct {
    uint64_t f48, f441, f32, ms;
  } cases[] = {{1, 0, 0, 32}, {0, 1, 0, 34}, {0, 2, 0, 69},  {0, 3, 0, 104},
               {0, 0, 1, 48}, {1, 1, 1, 114}, {0, 441, 0, 15360}, {10000000, 0, 0, 320000000}};
  for (const auto& c : cases)
    EXPECT_EQ(robustElapsedMs(c.f48, c.f441, c.f32), c.ms) << c.f48 << " " << c.f441 << " " << c.f32;
}

// Longer than a block and than the cursor's look back: frames across the block edge, a cut
// frame and a lost sync word right there, and a run longer than the look back whose restored
// frame at its start is read again from the file. In the shapes whose blocks are a frame or
// more; with blocks smaller than a frame, every frame crosses an edge.
TEST(RobustRepair, StreamsLongerThanTheCursorsWindow) {
  std::vector<Bytes> frames;
  Bytes input, expected;
  static_assert(kCursorWindowBytes == kBlockBytes, "the frame at the window's edge is the one at the block's");
  const size_t count = 2 * kCursorWindowBytes / 768;
  for (size_t i = 0; i < count; ++i) frames.push_back(makeFrame(0x14, static_cast<uint32_t>(i)));
  const size_t edge = kCursorWindowBytes / 768;  // the frame that crosses the edge
  for (size_t i = 0; i < count; ++i) {
    if (i == edge) {
      const Bytes cut = without(frames[i], 400, 184);
      const Bytes s192 = silence(0x14, frames[i - 1]);
      input.insert(input.end(), cut.begin(), cut.end());
      expected.insert(expected.end(), s192.begin(), s192.end());
    } else if (i == edge + 2 || i == count - 3) {
      Bytes lost = frames[i];
      lost[0] = 0x0A;
      input.insert(input.end(), lost.begin(), lost.end());
      expected.insert(expected.end(), frames[i].begin(), frames[i].end());
      if (i == count - 3) {  // behind it, more than a window of bytes outside frames
        const Bytes run = filler(kCursorWindowBytes + 768 * 3);
        const Bytes s192 = silence(0x14, frames[i]);
        input.insert(input.end(), run.begin(), run.end());
        for (int k = 0; k < 1365 + 3; ++k) expected.insert(expected.end(), s192.begin(), s192.end());
      }
    } else {
      input.insert(input.end(), frames[i].begin(), frames[i].end());
      expected.insert(expected.end(), frames[i].begin(), frames[i].end());
    }
  }
  for (const PassShape& shape : zruns::everyShape()) {
    if (shape.blockBytes < 700) continue;
    SCOPED_TRACE(shapeName(shape, true));
    const Result r = robust(input, shape);
    EXPECT_EQ(r.repaired.status, RepairStatus::Completed);
    EXPECT_EQ(r.counts.replaced, 1u);
    EXPECT_EQ(r.counts.restored, 2u);
    EXPECT_EQ(r.counts.inserted, 1368u);
    EXPECT_TRUE(r.output == expected);
  }
}

TEST(RobustRepair, ReadErrorEndsBothPasses) {
  // A directory opens for reading and fails at the first read.
  testutil::TempDir dir;
  const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  for (const PassShape& shape : zruns::everyShape()) {
    SCOPED_TRACE(shapeName(shape, true));
    RobustScan scan;
    {
      zruns::DescriptorWalk walk(directory, -1, shape);
      scan = scanRobust(walk.cursor.get());
      EXPECT_TRUE(scan.readError);
      EXPECT_EQ(walk.cursor->error, EISDIR);
    }
    zruns::DescriptorWalk walk(directory, -1, shape);
    zruns::MemoryFile out;
    FILE* msg = std::tmpfile();
    repair::SinkShape sinkShape;
    sinkShape.threaded = shape.threadedSink;
    const RepairResult r =
        repairRobust(walk.cursor.get(), repair::sinkOpen(out.fd, msg, sinkShape), scan, Concealment::Silence, msg);
    EXPECT_EQ(r.status, RepairStatus::ReadError);
    EXPECT_EQ(r.error, EISDIR);
    EXPECT_TRUE(out.bytes().empty());
    EXPECT_EQ(readAll(msg), "");
    std::fclose(msg);
  }
  close(directory);
}

}  // namespace
