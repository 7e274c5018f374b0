// The mends around the repair: E-AC-3 refused, byte-swapped AC-3 repaired in its own byte
// order, no padding across sample rates, the output opened only once the input has proved
// good, and no signal or standard descriptor that breaks a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "byteorder.hpp"
#include "detect.hpp"
#include "repair.hpp"
#include "survey.hpp"
#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

using namespace zaltrin;
using zfix::Bytes;
using zfix::concat;
using zfix::makeFrame;

namespace {

// ZALTRIN_EXE and TEST_DATA_DIR are macros that the build must define. The path to the program has
// to hold after a change of directory, since ShellRun::sh runs it behind a `cd` into the temporary
// directory.
const std::string kExe = ZALTRIN_EXE;
const std::string kData = TEST_DATA_DIR;
// Messages are compared whole, with this line in front. A run whose messages equal it alone had
// nothing to report, and SwappedRealStreamsAreRepairedInTheirOwnOrder takes that as the sign that
// no frame was changed.
const std::string kBanner = "Zaltrin v0.1\n";

Bytes fixture(const std::string& name) { return testutil::readFile(kData + "/" + name); }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads from the start wherever the stream stands, so a file can be handed over right after it was
// written: rewind also writes out what is still buffered. The stream is left at its end.
Bytes readAllOf(FILE* f) {
  Bytes out;
  std::rewind(f);
  // An int, because a char could not tell the byte 0xFF from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// ---- inspection: byte order and E-AC-3 ---------------------------------------------------

TEST(Inspection, ByteOrderAndEac3ByCase) {
  ac3_crc_init();
  // The first argument is the frame's byte 4: the sample rate code in the top two bits, the frame
  // size code in the low six. 0x10 is 48 kHz with code 16, 512 bytes; 0x14 is code 20, 768 bytes.
  const Bytes a = makeFrame(0x10, 1), b = makeFrame(0x10, 2), c = makeFrame(0x14, 3);
  // Three bytes push the next frame to an odd offset, so its sync word straddles two pairs. 01 77
  // 0B | 0B 77 has 0B at offset 3 and 77 at 4; after the exchange they stand at 2 and 5, and a
  // search for 77 0B side by side misses the frame. The garbage itself ends in 77 0B, a swapped
  // sync word that must not decide the order.
  const Bytes oddGarbage = {0x01, 0x77, 0x0B};
  // A lone E-AC-3-looking sync word: bsid 16 but no second one where its frmsiz points.
  Bytes bsid16 = zfix::damaged(a);
  // bsid is the top five bits of byte 5, hence the shift by 3.
  bsid16[5] = 16 << 3;
  // frmsiz 191 means 192 words, 384 bytes. The first frame starts 100 bytes before the 1 MiB mark
  // and ends 284 bytes after it, so its sync word and the one that confirms it lie in different
  // blocks.
  Bytes chainAtBlockEdge((1 << 20) - 100, 0);  // a chain across the reader's 1 MiB block
  chainAtBlockEdge = concat({chainAtBlockEdge, zfix::eac3Frame(191, 16), zfix::eac3Frame(191, 16)});
  // An intact 384 kbit/s frame whose audio bytes happen to hold an E-AC-3 chain.
  Bytes hiding = makeFrame(0x1C, 4);
  const Bytes chain = concat({zfix::eac3Frame(191, 16), zfix::eac3Frame(191, 16)});
  // 390 bytes are the whole first frame of 384 and the first six of the second, enough to show its
  // sync word, frmsiz and bsid. A reader that searched inside this frame would find a complete
  // chain.
  std::copy(chain.begin(), chain.begin() + 390, hiding.begin() + 100);
  // The copy has overwritten audio bytes, so the check words are made anew. Otherwise the frame
  // would count as damaged and the case would no longer show that an intact frame's contents are
  // left out of the search.
  zfix::setCheckWords(hiding);
  Bytes dependent = zfix::eac3Frame(99, 16);  // strmtyp 1: a dependent substream
  // strmtyp is the top two bits of byte 2, so 0x40 sets it to 1 and leaves frmsiz as it was. In
  // the cases below one such frame among AC-3 frames has to pass as damage, while two are enough
  // to make the stream E-AC-3.
  dependent[2] |= 0x40;
  Bytes manyFrames;  // 1.1 MB of frames, so that the walk crosses the block edges
  for (uint32_t i = 0; i < 700; ++i) {
    const Bytes f = makeFrame(0x1C, 10 + i);
    manyFrames.insert(manyFrames.end(), f.begin(), f.end());
  }
  const struct {
    const char* name;
    Bytes input;
    bool eac3;
    // Compared only where eac3 is false; in the E-AC-3 rows, the swapped ones included, Normal
    // merely fills the field.
    ByteOrder order;
  } cases[] = {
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
      {"empty", {}, false, ByteOrder::Normal},
  };
  // The stream's inspection, and the first pass over a regular file, which finds the same
  // in blocks read by several threads (blocks smaller than a frame, blocks that end inside one).
  const SurveyShape shapes[] = {{1, kSurveyBlockBytes}, {4, kSurveyBlockBytes}, {3, 4112}, {2, 1000}, {1, 6}};
  for (const auto& c : cases) {
    FILE* f = zfix::streamOf(c.input);
    const StreamCheck check = inspectStream(f);
    EXPECT_FALSE(check.readError) << c.name;
    EXPECT_EQ(check.holdsEac3, c.eac3) << c.name;
    if (!c.eac3) {
      EXPECT_EQ(check.order, c.order) << c.name;
    }
    for (const SurveyShape shape : shapes) {
      // The survey works on the descriptor and is given its range outright, from 0 to the input's
      // size. fileno needs a stream with a real file behind it, so a stream in memory would not do
      // here.
      const Survey s = surveyFile(fileno(f), 0, static_cast<int64_t>(c.input.size()), shape);
      const std::string where = std::string(c.name) + ", survey with " + std::to_string(shape.readers) +
                                " readers, blocks of " + std::to_string(shape.blockBytes);
      EXPECT_FALSE(s.readError) << where;
      EXPECT_EQ(s.check.holdsEac3, c.eac3) << where;
      if (!c.eac3) {
        EXPECT_EQ(s.check.order, c.order) << where;
      }
    }
    std::fclose(f);
  }
}

// On Linux a directory opens for reading and fails with EISDIR at the first read, which gives a
// read error without special hardware.
TEST(Inspection, ReadErrorIsReported) {
  testutil::TempDir dir;
  FILE* f = std::fopen(dir.path().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Cleared so that EISDIR below can only come from the inspection.
  errno = 0;
  EXPECT_TRUE(inspectStream(f).readError);
  EXPECT_EQ(errno, EISDIR);
  std::fclose(f);
}

// ---- the swapped streams ------------------------------------------------------------------

TEST(SwappedStreams, ReadingExchangesPairsAtFileOffsetsWhateverTheReadsAndSeeks) {
  // An odd length leaves a last byte without a partner. Neighbouring bytes differ by 7, so a pair
  // that was not exchanged, or was exchanged twice, shows in the comparison.
  Bytes raw(1001);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes view = zfix::swab(raw);
  view.pop_back();  // the odd last byte is not read
  FILE* base = zfix::streamOf(raw);
  FILE* in = openSwappedInput(base);
  ASSERT_NE(in, nullptr);
  setvbuf(in, nullptr, _IONBF, 0);  // every read reaches the exchange as it is asked for
  Bytes got;
  // The lengths add up to 83, an odd number, so each round of reads starts on the other side of a
  // pair than the one before. Twelve rounds make 996 bytes, the next reads of 1 and 3 reach 1000,
  // and the one after that returns 0.
  const size_t pieces[] = {1, 3, 2, 7, 1, 64, 5};
  // The 10 bytes of slack let a stream that runs on too long show up in the comparison, and still
  // end the loop.
  for (size_t k = 0; got.size() < view.size() + 10; ++k) {
    uint8_t buf[64];
    const size_t n = std::fread(buf, 1, pieces[k % 7], in);
    got.insert(got.end(), buf, buf + n);
    if (n == 0) break;
  }
  EXPECT_EQ(got, view);
  EXPECT_TRUE(std::feof(in));
  // Both halves of a pair, at the start, in the middle and at the end. From 999 one byte is left,
  // then EOF, although the base holds a byte at 1000. The seek also has to clear the end-of-file
  // state of the reads above.
  for (const int64_t at : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{513}, int64_t{998}, int64_t{999}}) {
    ASSERT_EQ(fseeko(in, at, SEEK_SET), 0) << at;
    EXPECT_EQ(ftello(in), at);
    EXPECT_EQ(std::fgetc(in), view[static_cast<size_t>(at)]) << at;
    EXPECT_EQ(std::fgetc(in), at + 1 < 1000 ? view[static_cast<size_t>(at) + 1] : EOF) << at;
  }
  // Closing the swapped stream does not close its base; the caller still owns that and closes it
  // afterwards.
  std::fclose(in);
  std::fclose(base);

  // Starting where base stands, at an odd offset.
  base = zfix::streamOf(raw);
  // Offset 11 is the second half of the pair 10 and 11, so the first byte out is raw[10], which
  // lies before the place where the base stood.
  ASSERT_EQ(fseeko(base, 11, SEEK_SET), 0);
  in = openSwappedInput(base);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::fgetc(in), view[11]);
  std::fclose(in);
  std::fclose(base);
}

TEST(SwappedStreams, WritingExchangesPairsAcrossWritesOfAnyLength) {
  Bytes data(200001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  FILE* base = std::tmpfile();
  FILE* out = openSwappedOutput(base);
  ASSERT_NE(out, nullptr);
  setvbuf(out, nullptr, _IONBF, 0);
  size_t at = 0;
  for (size_t k = 0; at < data.size(); ++k) {
    // Single bytes between longer writes make the writes start on both sides of a pair: the first
    // takes offset 0, the next 997 bytes start at 1, the 1994 after them at 998. A half pair has
    // to wait for its partner from the next write.
    const size_t n = std::min(data.size() - at, k % 3 == 0 ? size_t{1} : k * 997 % 70001);
    ASSERT_EQ(std::fwrite(data.data() + at, 1, n, out), n);
    at += n;
  }
  // Byte 200000 has no partner, and only the close tells that none will come, so the base may be
  // read only after it. The base stays open and is read through its own stream.
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(readAllOf(base), zfix::swab(data));  // the odd last byte goes out as it came
  std::fclose(base);
}

TEST(SwappedStreams, ErrorsOfTheBaseShowWithTheirReason) {
  testutil::TempDir dir;
  FILE* d = std::fopen(dir.path().c_str(), "rb");
  ASSERT_NE(d, nullptr);
  FILE* in = openSwappedInput(d);
  ASSERT_NE(in, nullptr);
  errno = 0;
  EXPECT_EQ(std::fgetc(in), EOF);
  // fgetc returns EOF for the end of a file as well as for an error, and only ferror tells them
  // apart. A layer that turned a failed read into an end would make a broken input look short but
  // good.
  EXPECT_TRUE(std::ferror(in));
  EXPECT_EQ(errno, EISDIR);
  std::fclose(in);
  std::fclose(d);

  // Every write to /dev/full fails with ENOSPC. The base is unbuffered so that the failure reaches
  // the swapped stream at once and does not wait in the base's own buffer.
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  FILE* out = openSwappedOutput(full);
  ASSERT_NE(out, nullptr);
  const Bytes frame = makeFrame(0x10, 1);
  std::fwrite(frame.data(), 1, frame.size(), out);
  // The result of fwrite is not checked, because 512 bytes may still sit in the buffer of `out`.
  // errno is cleared after it, so the close itself has to report the failure and its reason.
  errno = 0;
  EXPECT_NE(std::fclose(out), 0);
  EXPECT_EQ(errno, ENOSPC);
  std::fclose(full);
}

// ---- the run as the program makes it, in memory ---------------------------------------------

struct LibraryRun {
  RepairPlan plan;
  // Stays Completed when the plan's verdict is not Repairable and no repair was run, so it means
  // something only together with the verdict.
  RepairStatus status;
  Bytes output;
  std::string messages;
};

LibraryRun libraryRepair(const Bytes& input) {
  FILE* in = zfix::streamOf(input);
  FILE* out = std::tmpfile();
  FILE* messages = std::tmpfile();
  // The plan is made from the same stream that runRepair then reads, and it goes along as an
  // argument. Nothing here rewinds the input between the two.
  LibraryRun r{planRepair(in), RepairStatus::Completed, {}, {}};
  if (r.plan.verdict == InputVerdict::Repairable) r.status = runRepair(in, out, r.plan, messages);
  std::fflush(out);
  r.output = readAllOf(out);
  r.messages = text(readAllOf(messages));
  std::fclose(in);
  std::fclose(out);
  std::fclose(messages);
  return r;
}

// Random streams of frames at one sample rate: intact, damaged, with and without auxiliary
// data, with garbage of odd and even lengths between them and a frame cut short at the end.
TEST(SwappedRepair, EqualsTheRepairOfTheNormalOrderStreamSwapped) {
  ac3_crc_init();
  // A fixed start value gives the same program the same streams in each run, so the round number
  // in a failure's trace is enough to find the input again.
  uint32_t x = 12345;
  const auto next = [&x](uint32_t n) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, the lowest one simply alternates, so eight
    // are dropped before the remainder is taken.
    return (x >> 8) % n;
  };
  for (int round = 0; round < 60; ++round) {
    // Codes 0, 1 and 2 are 48, 44.1 and 32 kHz; 3 is reserved. The rate is drawn once for a round
    // because frames are not padded across rates.
    const uint8_t fscod = static_cast<uint8_t>(next(3) << 6);
    Bytes input;
    const uint32_t frames = 2 + next(12);
    for (uint32_t i = 0; i < frames; ++i) {
      if (next(3) == 0) {
        const uint32_t garbage = next(9);
        // One byte in eleven or so is forced to 0x0B, the first byte of a sync word, so that false
        // starts are more frequent than chance would make them.
        for (uint32_t g = 0; g < garbage; ++g) input.push_back(static_cast<uint8_t>(next(11) == 0 ? 0x0B : next(256)));
      }
      // Frame size codes run from 0 to 37, so every draw names a valid size.
      Bytes f = makeFrame(static_cast<uint8_t>(fscod | next(38)), x, next(4) == 0 ? 0xA2 : 0xA0);
      if (next(4) == 0) f = zfix::damaged(f);
      input = concat({input, f});
    }
    // Cuts 1 to 200 bytes. The smallest frame has 128 bytes and there are at least two, so 56 or
    // more remain; with a single frame the subtraction could wrap round to a huge size.
    if (next(2) == 0) input.resize(input.size() - 1 - next(200));
    if (input.size() % 2) input.push_back(0x00);  // see the odd-byte case below
    SCOPED_TRACE("round " + std::to_string(round));
    const LibraryRun normal = libraryRepair(input);
    const LibraryRun swapped = libraryRepair(zfix::swab(input));
    ASSERT_EQ(normal.status, RepairStatus::Completed);
    ASSERT_EQ(swapped.status, RepairStatus::Completed);
    EXPECT_EQ(swapped.messages, normal.messages);
    EXPECT_TRUE(zfix::swab(swapped.output) == normal.output);
  }
}

TEST(SwappedRepair, AnOddLastByteLiesOutsideEveryFrame) {
  ac3_crc_init();
  const Bytes input = concat({makeFrame(0x10, 1), zfix::damaged(makeFrame(0x0C, 2))});
  Bytes swapped = zfix::swab(input);
  // The 896 bytes before it are whole pairs, so this byte is left over. Its value starts a sync
  // word, yet it may add neither a message nor a byte of output.
  swapped.push_back(0x0B);
  const LibraryRun normal = libraryRepair(input);
  const LibraryRun run = libraryRepair(swapped);
  EXPECT_EQ(run.plan.order, ByteOrder::Swapped);
  EXPECT_EQ(run.messages, normal.messages);
  EXPECT_EQ(run.output, zfix::swab(normal.output));
}

// ---- the padder and the driver across sample rates -----------------------------------------

TEST(Padder, RefusesATargetOfAnotherSampleRate) {
  ac3_crc_init();
  static uint8_t buffer[kFrameBufferBytes];
  const Bytes frame = makeFrame(0x14, 1);  // 48 kHz, 192 kbit/s, 768 bytes
  // At 834 to 2786 bytes each target is larger than the 768-byte frame, so by size alone padding
  // would be possible and only the sample rate can be the ground for refusing.
  for (const uint8_t target : {uint8_t{0x64}, uint8_t{0x94}, uint8_t{0x54}}) {  // 44.1 kHz 36, 32 kHz 20, 44.1 kHz 20
    FILE* f = zfix::streamOf(concat({frame, makeFrame(target, 2)}));
    ac3FrameInfo fi = getNextAC3Frame(f, buffer);
    // A buffer of its own, so that reading the target does not overwrite the frame under test.
    static uint8_t targetBuffer[kFrameBufferBytes];
    const ac3FrameInfo peak = getNextAC3Frame(f, targetBuffer);
    std::fclose(f);
    const ac3FrameInfo before = fi;
    // Marks the space behind the frame, where padding would go. A refusal has to leave it, the
    // frame and the fields of fi as they were, because the driver then passes the frame on
    // unpadded.
    std::fill(buffer + frame.size(), buffer + kFrameBufferBytes, 0xEE);
    EXPECT_EQ(patchFrame(&fi, buffer, peak), -1) << int(target);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer)) << int(target);
    EXPECT_TRUE(std::all_of(buffer + frame.size(), buffer + kFrameBufferBytes, [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(fi.frameSize, before.frameSize);
    EXPECT_EQ(fi.frmsizecod, before.frmsizecod);
    EXPECT_EQ(fi.crc1, before.crc1);
    EXPECT_EQ(fi.crc2, before.crc2);
  }
}

struct Frame {
  size_t offset, size;
};

// Frames of a stream laid back to back from offset 0, as encoder output is.
std::vector<Frame> splitFrames(const Bytes& s) {
  std::vector<Frame> frames;
  // Byte at + 4 is read below, so five bytes must be left. The end of the frame is not checked: a
  // last frame cut short is still listed at its full size.
  for (size_t at = 0; at + 5 <= s.size();) {
    const FrameSizes z = sizeLookup(s[at + 4] >> 6, s[at + 4] & 0x3F);
    // A size of 0 words would leave `at` where it is and loop for ever. The walk ends quietly at
    // the first thing that is no frame, so a caller that relies on the count has to check it.
    if (s[at] != 0x0B || s[at + 1] != 0x77 || z.words == 0) break;
    frames.push_back({at, static_cast<size_t>(2 * z.words)});
    at += frames.back().size;
  }
  return frames;
}

// A CRC run over data and its own check word gives 0. The first part starts behind the sync word,
// the second runs to the end: with 768 bytes and crc1Words of 240 these are bytes 2 to 479 and 480
// to 767. The size is compared first, so a false header cannot lead the CRC past the end.
bool checkWordsValid(const uint8_t* f, size_t size) {
  const FrameSizes z = sizeLookup(f[4] >> 6, f[4] & 0x3F);
  return static_cast<size_t>(2 * z.words) == size && ac3_crc(f + 2, 2 * z.crc1Words - 2, 0) == 0 &&
         ac3_crc(f + 2 * z.crc1Words, static_cast<int32_t>(size) - 2 * z.crc1Words, 0) == 0;
}

struct Outcome {
  std::string out;
  int status;
  Bytes output;
};

// Runs the program in a fresh directory under fixed names, so messages do not depend on the place.
// No output file gives empty bytes, the same as an empty one.
Outcome repairFile(const Bytes& input) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), input);
  const auto r = testutil::run(kExe, {"in.ac3", "out.ac3"}, dir.path(), "zaltrin");
  return {r.out, r.status, testutil::fileExists(dir.file("out.ac3")) ? testutil::readFile(dir.file("out.ac3")) : Bytes{}};
}

TEST(ZaltrinMends, DamagedHeaderOfAnotherSampleRateBreaksNoOtherFrame) {
  ac3_crc_init();
  const Bytes original = fixture("stereo48_192k.ac3");  // 24 frames of 768 bytes, code 20
  const std::vector<Frame> frames = splitFrames(original);
  ASSERT_EQ(frames.size(), 24u);
  Bytes input = original;
  input[frames[4].offset + 4] = 0x64;  // frame 5 claims 44.1 kHz, code 36: 2786 bytes
  const Outcome o = repairFile(input);
  EXPECT_EQ(o.status, 0);

  // Frame 5's claimed length covers frames 6 to 8; the reader finds frame 9 next (number 6).
  std::string messages = kBanner;
  Bytes expected;
  // Counts the frames the reader meets, not those of the original: index 8 becomes number 6. A
  // frame of 1536 samples lasts 32 ms at 48 kHz, so its message says 192ms.
  size_t number = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i >= 5 && i <= 7) continue;
    ++number;
    const std::string at = std::to_string(number) + " (" + std::to_string(32 * number) + "ms)";
    if (i == 4) {
      messages += "Replacing Frame " + at + " with silence\n";
      continue;
    }
    // The frames ahead of the damaged one get this message too, because code 36 is already known
    // as the target before frame 1 is written.
    messages += "Could not patch frame " + at + " from 20 to 36 bitrate.\n";
  }
  EXPECT_EQ(o.out, messages);
  const size_t silenceAt = frames[4].offset, silenceBytes = 2786;
  // Indexes 4 to 7 go and one silent frame of the claimed size comes in: 18432 - 3072 + 2786 =
  // 18146 bytes.
  ASSERT_EQ(o.output.size(), original.size() - 4 * 768 + silenceBytes);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + silenceAt, o.output.begin()));
  EXPECT_TRUE(std::equal(original.begin() + frames[8].offset, original.end(), o.output.begin() + silenceAt + silenceBytes));
  // Every frame out, the silence of the damaged one included, has its own rate, size and
  // valid check words.
  for (size_t at = 0; at < o.output.size();) {
    const FrameSizes z = sizeLookup(o.output[at + 4] >> 6, o.output[at + 4] & 0x3F);
    // Stops the test at an unreadable header, where a size of 0 would keep the loop from moving
    // on.
    ASSERT_GT(z.words, 0) << at;
    EXPECT_TRUE(checkWordsValid(o.output.data() + at, 2 * static_cast<size_t>(z.words))) << at;
    EXPECT_EQ(o.output[at + 4], at == silenceAt ? 0x64 : 0x14) << at;
    at += 2 * static_cast<size_t>(z.words);
  }
}

// ---- E-AC-3 refused, the output untouched ---------------------------------------------------

TEST(ZaltrinMends, EAC3IsRefusedBeforeTheOutputIsTouched) {
  const Bytes existing = {'o', 'l', 'd'};
  for (const char* name : {"eac3_stereo.eac3", "eac3_surround.eac3", "ac3_then_eac3.ac3"}) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(name) + (swapped ? " swapped" : ""));
      testutil::TempDir dir;
      testutil::writeFile(dir.file("in.ac3"), swapped ? zfix::swab(fixture(name)) : fixture(name));
      testutil::writeFile(dir.file("out.ac3"), existing);
      auto r = testutil::run(kExe, {"in.ac3", "out.ac3"}, dir.path());
      EXPECT_EQ(r.out, kBanner + "in.ac3 holds E-AC-3, which zaltrin does not repair\n");
      EXPECT_EQ(r.status, 1);
      // Opening for writing would have emptied the file, so the old bytes show that the refusal
      // came first. The second run shows the same for a name that does not exist yet.
      EXPECT_EQ(testutil::readFile(dir.file("out.ac3")), existing);
      r = testutil::run(kExe, {"in.ac3", "new.ac3"}, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(testutil::fileExists(dir.file("new.ac3")));
    }
  }
}

TEST(ZaltrinMends, ADamagedAC3FrameWithBsid16IsRepairedNotRefused) {
  Bytes input = fixture("stereo48_96k.ac3");
  // Frames here have 384 bytes, so frame 6 starts at 1920 and its bsid byte is at 1925. The first
  // check word covers that byte, so the frame also reads as damaged.
  input[5 * 384 + 5] = 16 << 3;  // frame 6
  const Outcome o = repairFile(input);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kBanner + "Replacing Frame 6 (192ms) with silence\n");
}

// ---- swapped real streams ---------------------------------------------------------------------

std::string decodeErrors(const std::string& path, int* frames) {
  std::string out;
  // framecrc prints a line starting with the stream number for each decoded frame and marks its
  // header lines with #, so grep counts the frames. Complaints, failed check words among them, go
  // to the .err file, and an empty result means there were none.
  testutil::shell("ffmpeg -nostdin -v error -err_detect crccheck -i " + path + " -f framecrc - 2>" + path +
                      ".err | grep -c '^0,'",
                  &out);
  *frames = std::atoi(out.c_str());
  return text(testutil::readFile(path + ".err"));
}

TEST(ZaltrinMends, SwappedRealStreamsAreRepairedInTheirOwnOrder) {
  const bool decode = testutil::missingTools(testutil::kFfmpeg).empty();
  for (const char* name : {"stereo48_96k.ac3", "stereo48_192k.ac3", "surround48_384k.ac3", "surround48_448k.ac3",
                           "stereo44_128k.ac3", "stereo48_128k_192k.ac3", "sample_damaged.ac3"}) {
    SCOPED_TRACE(name);
    const Bytes original = fixture(name);
    const Outcome intact = repairFile(zfix::swab(original));
    const Outcome normal = repairFile(original);
    EXPECT_EQ(intact.status, 0);
    EXPECT_EQ(intact.out, normal.out);
    EXPECT_TRUE(zfix::swab(intact.output) == normal.output);
    if (normal.out == kBanner) {
      EXPECT_TRUE(intact.output == zfix::swab(original)) << "intact: the same bytes out";
    }

    // Three frames hit in the middle of their audio.
    Bytes damagedInput = original;
    const std::vector<Frame> frames = splitFrames(original);
    // An exclusive or with a nonzero value changes the byte whatever it held, and a CRC catches
    // any error within one byte. The three indexes differ only from five frames up; with four, two
    // of them would meet and undo each other.
    for (const size_t i : {size_t{1}, frames.size() / 2, frames.size() - 2}) damagedInput[frames[i].offset + 200] ^= 0x5A;
    const Outcome repairedNormal = repairFile(damagedInput);
    const Outcome repairedSwapped = repairFile(zfix::swab(damagedInput));
    EXPECT_EQ(repairedSwapped.status, 0);
    EXPECT_NE(repairedSwapped.out, kBanner);
    EXPECT_EQ(repairedSwapped.out, repairedNormal.out);
    EXPECT_TRUE(repairedSwapped.output == zfix::swab(repairedNormal.output));

    if (!decode) continue;
    testutil::TempDir dir;
    testutil::writeFile(dir.file("out.ac3"), repairedSwapped.output);
    int decoded = 0;
    EXPECT_EQ(decodeErrors(dir.file("out.ac3"), &decoded), "");
    // splitFrames knows only the normal byte order, so the count is taken from the normal run's
    // output, which the check above has matched to the swapped one.
    EXPECT_EQ(static_cast<size_t>(decoded), splitFrames(repairedNormal.output).size());
  }
  // Asked for only after the loop, so the byte comparisons are made even where ffmpeg is missing.
  if (!decode) REQUIRE_TOOLS(testutil::kFfmpeg);
}

// ---- files, signals and standard descriptors ------------------------------------------------

TEST(ZaltrinMends, AnInputThatCannotBeReadLeavesAnExistingOutputAlone) {
  testutil::TempDir dir;
  mkdir(dir.file("adir").c_str(), 0700);
  const Bytes existing = {'o', 'l', 'd'};
  testutil::writeFile(dir.file("out.ac3"), existing);
  auto r = testutil::run(kExe, {"adir", "out.ac3"}, dir.path());
  EXPECT_EQ(r.out, kBanner + "Could not read adir: Is a directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testutil::readFile(dir.file("out.ac3")), existing);
  // Both fail: the input's message alone, the output is never opened.
  r = testutil::run(kExe, {"adir", "no/such/dir/out.ac3"}, dir.path());
  EXPECT_EQ(r.out, kBanner + "Could not read adir: Is a directory\n");
  EXPECT_EQ(r.status, 1);
}

// Shell runs: `in.ac3` in `dir`, the normal run's output and messages beside them.
struct ShellRun {
  testutil::TempDir dir;
  Bytes normalOutput;
  std::string normalMessages;
  // Makes the reference run under ordinary conditions. Later runs may use other output names and
  // still compare their messages with it, since those of a completed run do not name the file.
  explicit ShellRun(const Bytes& input) {
    testutil::writeFile(dir.file("in.ac3"), input);
    const auto r = testutil::run(kExe, {"in.ac3", "normal.ac3"}, dir.path());
    normalOutput = testutil::readFile(dir.file("normal.ac3"));
    normalMessages = r.out;
  }
  // Returns the status of the whole command. For a pipeline that is its last member's, so tests
  // that need the program's own status write $? to a file inside the braces.
  int sh(const std::string& command) {
    std::string ignored;
    return testutil::shell("cd " + dir.path() + " && " + command, &ignored);
  }
  Bytes file(const std::string& name) { return testutil::readFile(dir.file(name)); }
  std::string status(const std::string& name) { return text(file(name)); }
};

Bytes repeated(const Bytes& b, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(ZaltrinMends, AClosedPipeOrAFileSizeLimitIsAWriteError) {
  ShellRun run(repeated(fixture("surround48_448k.ac3"), 30));  // 1.3 MB, more than a pipe holds
  // head leaves after one byte and the next write meets a closed pipe. If SIGPIPE ended the
  // program the status would be 141; 1 and the message show that the write failed as an ordinary
  // error. The messages are taken from standard error because standard output carries the audio.
  run.sh("{ " + kExe + " in.ac3 /dev/stdout 2>err.txt; echo $? >status.txt; } | head -c 1 >/dev/null");
  EXPECT_EQ(run.status("status.txt"), "1\n");
  EXPECT_EQ(text(run.file("err.txt")), kBanner + "Could not write /dev/stdout: Broken pipe\n");

  // Going over the limit raises SIGXFSZ, which ends a process by default; only a program that
  // survives it sees the write fail. The limit is set in an inner shell to keep it from the outer
  // one, and exec makes the status the program's own.
  run.sh("sh -c 'ulimit -f 8; exec " + kExe + " in.ac3 limited.ac3' >msg.txt; echo $? >status.txt");
  EXPECT_EQ(run.status("status.txt"), "1\n");
  EXPECT_EQ(text(run.file("msg.txt")), kBanner + "Could not write limited.ac3: File too large\n");
}

TEST(ZaltrinMends, MessagesLostToAClosedPipeLeaveTheOutputWhole) {
  // 3000 damaged frames: more messages than a pipe holds, read by `head -n 1`.
  Bytes input;
  for (uint32_t i = 0; i < 3000; ++i) {
    const Bytes f = zfix::damaged(makeFrame(0x10, i));
    input.insert(input.end(), f.begin(), f.end());
  }
  ShellRun run(input);
  run.sh("{ " + kExe + " in.ac3 out.ac3; echo $? >status.txt; } | head -n 1 >first.txt");
  // Unlike lost audio, lost messages are no failure: the status is 0 and the output has to match
  // the undisturbed run byte for byte.
  EXPECT_EQ(run.status("status.txt"), "0\n");
  EXPECT_EQ(run.status("first.txt"), kBanner);
  EXPECT_TRUE(run.file("out.ac3") == run.normalOutput);
}

// A newly opened file gets the lowest free descriptor. With 0, 1 and 2 closed, the input could
// become 0 and the output 1, and messages meant for standard output would land in the audio.
// Comparing the output with the normal run's shows such a mix.
TEST(ZaltrinMends, StandardDescriptorsAndStandardOutputAsTheOutput) {
  ShellRun run(fixture("sample_damaged.ac3"));
  // Without messages in the normal run there would be nothing that could stray into the output,
  // and the cases would prove little.
  ASSERT_NE(run.normalMessages, kBanner);
  const struct {
    const char* name;
    std::string command;  // writes got.ac3, and err.txt where the messages go to standard error
    bool messagesOnStderr;
  } cases[] = {
      {"0, 1 and 2 closed", kExe + " in.ac3 got.ac3 <&- >&- 2>&-", false},
      {"1 closed", kExe + " in.ac3 got.ac3 >&-", false},
      {"/dev/stdout into a file", kExe + " in.ac3 /dev/stdout >got.ac3 2>err.txt", true},
      {"/dev/stdout into a pipe", kExe + " in.ac3 /dev/stdout 2>err.txt | cat >got.ac3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the pipe case this is the status of cat, so there the output and the messages alone tell
    // whether the run went well.
    EXPECT_EQ(run.sh(c.command), 0);
    EXPECT_TRUE(run.file("got.ac3") == run.normalOutput);
    if (c.messagesOnStderr) {
      EXPECT_EQ(text(run.file("err.txt")), run.normalMessages);
    }
  }
}

}  // namespace
