// The repair of MPEG-1 Layer II streams: the fixtures go through unchanged; damaged, changed
// and cut frames become silence of their own length (or, with --robust, the frame before,
// up to the run limit), bytes outside frames are dropped, and the frame count stays, in every
// shape of the ring; then the program's messages, exit status and report on damaged files,
// and the repaired stream decoded by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "mp2.hpp"
#include "mp2_silence.hpp"
#include "mp2_stream.hpp"
#include "test_util.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using testutil::Bytes;

namespace {

Bytes fixture(const std::string& name) { return testutil::readFile(std::string(TEST_DATA_DIR) + "/" + name); }

using Frames = std::vector<Bytes>;

// The frames of a clean stream, walked by their header lengths.
Frames framesOf(const Bytes& stream) {
  Frames frames;
  for (size_t at = 0; at + kMp2HeaderBytes <= stream.size();) {
    mp2Header h;
    if (readMp2Header(&stream[at], &h) != mp2HeaderStatus::layer2) break;
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(h.frameBytes)));
    at += static_cast<size_t>(h.frameBytes);
  }
  return frames;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes join(const Frames& frames) {
  Bytes out;
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// True silence of the header of `frame`.
Bytes silenceOf(const Bytes& frame) {
  mp2Header h;
  EXPECT_EQ(readMp2Header(frame.data(), &h), mp2HeaderStatus::layer2);
  Bytes out(kMp2MaxFrameBytes);
  out.resize(static_cast<size_t>(buildMp2Silence(h, out.data(), kMp2MaxFrameBytes)));
  return out;
}

struct Mp2Run {
  RepairResult result;
  Bytes output;
  std::string messages;
  Mp2Stream stream;
};

Mp2Run repairBytes(const Bytes& input, bool robust, Concealment conceal, const PassShape& shape = PassShape{}) {
  zruns::MemoryFile in(input), out;
  RepairOptions options;
  options.robust = robust;
  options.conceal = conceal;
  options.shape = shape;
  Mp2Run r;
  FILE* messages = std::tmpfile();
  const RepairPlan plan = planMp2(in.fd, options);
  r.result = runMp2Repair(in.fd, out.fd, plan, inputMp2Start(in.fd), messages, &r.stream);
  r.output = out.bytes();
  std::rewind(messages);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, messages)) > 0;) r.messages.append(buf, n);
  std::fclose(messages);
  return r;
}

TEST(Mp2Repair, CleanFixturesGoThroughUnchanged) {
  for (const char* name : {"mp2_stereo48_128k.mp2", "mp2_stereo44_128k.mp2", "mp2_mono48_64k.mp2",
                           "mp2_joint48_192k_crc.mp2", "mp2_stereo48_384k_crc.mp2", "mp2_joint44_128k_crc.mp2",
                           "mp2_stereo44_192k_crc.mp2", "mp2_mono48_48k_crc.mp2", "mp2_mono32_48k_crc.mp2"}) {
    SCOPED_TRACE(name);
    const Bytes in = fixture(name);
    const Mp2Run r = repairBytes(in, false, Concealment::Silence);
    EXPECT_EQ(r.result.status, RepairStatus::Completed);
    EXPECT_TRUE(r.output == in);
    EXPECT_EQ(r.result.counts.read, framesOf(in).size());
    EXPECT_EQ(r.result.counts.intact, r.result.counts.read);
    EXPECT_EQ(r.result.counts.replaced + static_cast<uint64_t>(r.result.counts.dropped), 0u);
  }
}

// A damaged input made from a clean stream's frames, and the output frames expected of it.
struct DamageCase {
  const char* name;
  const char* fixture;
  std::function<Bytes(const Frames&)> damage;
  std::function<Frames(const Frames&)> expected;
  bool robust = false;
  uint64_t replaced = 0, repeated = 0, cut = 0;
  int64_t dropped = 0;
  const char* line = "";  // the first per-frame line
};

// Frame i flipped at byte `at` by `mask`.
Bytes flipped(Frames f, size_t i, size_t at, uint8_t mask) {
  f[i][at] ^= mask;
  return join(f);
}
Frames silenced(Frames f, size_t i) {
  f[i] = silenceOf(f[i]);
  return f;
}

const std::vector<DamageCase>& damageCases() {
  static const std::vector<DamageCase> cases = {
      {"a flip in the crc-covered allocation of a protected frame", "mp2_joint48_192k_crc.mp2",
       [](const Frames& f) { return flipped(f, 5, 7, 0x10); }, [](const Frames& f) { return silenced(f, 5); },
       false, 1, 0, 0, 0, "Replacing MP2 frame 6 (144ms) at byte 2880 with silence: CRC failed\n"},
      {"a flip in the samples of an unprotected frame", "mp2_stereo48_128k.mp2",
       [](const Frames& f) { return flipped(f, 5, 200, 0x10); },
       [](const Frames& f) {
         Frames out = f;
         out[5][200] ^= 0x10;  // nothing can tell
         return out;
       }},
      {"sampling_frequency changed in one header", "mp2_joint48_192k_crc.mp2",
       [](const Frames& f) { return flipped(f, 5, 2, 0x04); }, [](const Frames& f) { return silenced(f, 5); },
       false, 1, 0, 0, 0, "Replacing MP2 frame 6 (144ms) at byte 2880 with silence: header changed\n"},
      {"bitrate_index changed in one header", "mp2_stereo48_128k.mp2",
       [](const Frames& f) { return flipped(f, 5, 2, 0x20); }, [](const Frames& f) { return silenced(f, 5); },
       false, 1},
      {"a syncword bit flipped", "mp2_stereo44_128k.mp2", [](const Frames& f) { return flipped(f, 7, 1, 0x80); },
       [](const Frames& f) { return silenced(f, 7); }, false, 1},
      {"a bit rate that holds: 192k, 384k, 192k joined", "mp2_joint48_192k_crc.mp2",
       [](const Frames& f) { return cat(cat(join(f), fixture("mp2_stereo48_384k_crc.mp2")), join(f)); },
       [](const Frames& f) { return framesOf(cat(cat(join(f), fixture("mp2_stereo48_384k_crc.mp2")), join(f))); }},
      {"stereo then single channel, joined", "mp2_stereo48_128k.mp2",
       [](const Frames& f) { return cat(join(f), fixture("mp2_mono48_64k.mp2")); },
       [](const Frames& f) { return framesOf(cat(join(f), fixture("mp2_mono48_64k.mp2"))); }},
      {"200 bytes cut out of a frame", "mp2_joint48_192k_crc.mp2",
       [](const Frames& f) {
         Frames d = f;
         d[5].erase(d[5].begin() + 100, d[5].begin() + 300);
         return join(d);
       },
       [](const Frames& f) { return silenced(f, 5); }, false, 1, 0, 1, 0,
       "Replacing MP2 frame 6 (144ms) at byte 2880 with silence: cut\n"},
      {"bytes cut out of an unprotected 44.1 kHz frame", "mp2_stereo44_128k.mp2",
       [](const Frames& f) {
         Frames d = f;
         d[9].erase(d[9].begin() + 30, d[9].begin() + 31);
         return join(d);
       },
       [](const Frames& f) { return silenced(f, 9); }, false, 1, 0, 1},
      {"garbage between frames", "mp2_joint44_128k_crc.mp2",
       [](const Frames& f) {
         Frames d = f;
         d.insert(d.begin() + 5, Bytes(77, 0x5A));
         d.insert(d.begin() + 9, Bytes{0xFF, 0xFD, 0x84});  // a header's start, cut short
         return join(d);
       },
       [](const Frames& f) { return f; }, false, 0, 0, 0, 80},
      {"the last frame cut short by the end", "mp2_mono32_48k_crc.mp2",
       [](const Frames& f) {
         Bytes d = join(f);
         d.resize(d.size() - 50);
         return d;
       },
       [](const Frames& f) { return silenced(f, f.size() - 1); }, false, 1, 0, 1, 0,
       "Replacing MP2 frame 28 (1008ms) at byte 5832 with silence: cut by the end of the input\n"},
      {"the last frame cut short, a header in its remains", "mp2_mono32_48k_crc.mp2",
       [](const Frames& f) {
         Frames d = f;
         Bytes& last = d.back();
         std::copy(f[0].begin(), f[0].begin() + 6, last.begin() + 50);  // its frame would run past the end
         last.resize(150);
         return join(d);
       },
       [](const Frames& f) { return silenced(f, f.size() - 1); }, false, 1, 0, 1},
      {"--robust: twelve damaged frames, eight repeats then silence", "mp2_joint48_192k_crc.mp2",
       [](const Frames& f) {
         Frames d = f;
         for (size_t i = 5; i < 17; ++i) d[i][7] ^= 0x10;
         return join(d);
       },
       [](const Frames& f) {
         Frames out = f;
         for (size_t i = 5; i < 5 + kMostRepeats; ++i) out[i] = f[4];
         for (size_t i = 5 + kMostRepeats; i < 17; ++i) out[i] = silenceOf(f[i]);
         return out;
       },
       true, 12, kMostRepeats, 0, 0, "Replacing MP2 frame 6 (144ms) at byte 2880 with frame 5: CRC failed\n"},
      {"--robust: a cut frame repeats the one before", "mp2_stereo48_384k_crc.mp2",
       [](const Frames& f) {
         Frames d = f;
         d[3].erase(d[3].begin() + 500, d[3].begin() + 900);
         return join(d);
       },
       [](const Frames& f) {
         Frames out = f;
         out[3] = f[2];
         return out;
       },
       true, 1, 1, 1},
  };
  return cases;
}

class Mp2Damage : public ::testing::TestWithParam<PassShape> {};

TEST_P(Mp2Damage, EachFrameKeptOrReplacedAtItsLengthAndTheFrameCountKept) {
  for (const DamageCase& c : damageCases()) {
    SCOPED_TRACE(c.name);
    const Frames clean = framesOf(fixture(c.fixture));
    const Bytes input = c.damage(clean);
    const Frames expected = c.expected(clean);
    const Mp2Run r = repairBytes(input, c.robust, Concealment::Repeat, GetParam());
    ASSERT_EQ(r.result.status, RepairStatus::Completed);
    const RepairCounts& n = r.result.counts;
    EXPECT_EQ(n.read, expected.size());
    EXPECT_EQ(framesOf(r.output).size(), expected.size()) << "the frame count, so the duration, is kept";
    EXPECT_TRUE(r.output == join(expected));
    EXPECT_EQ(n.replaced, c.replaced);
    EXPECT_EQ(n.repeated, c.repeated);
    EXPECT_EQ(n.intact, n.read - c.replaced);
    EXPECT_EQ(r.stream.cut, c.cut);
    EXPECT_EQ(n.dropped, c.dropped);
    if (c.line[0] != '\0') {
      EXPECT_EQ(r.messages.substr(0, r.messages.find('\n') + 1), c.line);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryShape, Mp2Damage, ::testing::ValuesIn(zruns::everyShape()),
                         [](const ::testing::TestParamInfo<PassShape>& info) {
                           return zruns::shapeTestName(info.param);
                         });

TEST(Mp2Repair, RobustConcealsWithSilenceWhereAskedAndId3TagsGoThroughAsTheyAre) {
  const Frames clean = framesOf(fixture("mp2_joint48_192k_crc.mp2"));
  const Bytes damaged = flipped(clean, 5, 7, 0x10);
  const Mp2Run silence = repairBytes(damaged, true, Concealment::Silence);
  EXPECT_TRUE(silence.output == join(silenced(clean, 5)));
  EXPECT_EQ(silence.result.counts.repeated, 0u);
  // An ID3v2 tag of 20 bytes holding a stray syncword: copied, not taken for frames.
  Bytes tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 10, 0xFF, 0xFD, 0x84, 0x04, 0, 0, 0, 0, 0, 0};
  const Mp2Run tagged = repairBytes(cat(tag, damaged), false, Concealment::Silence);
  EXPECT_TRUE(tagged.output == cat(tag, join(silenced(clean, 5))));
  EXPECT_EQ(tagged.result.counts.dropped, 0);
  EXPECT_EQ(tagged.result.counts.read, clean.size());
  // An ID3v1 tag behind the last frame: kept, and a clean file stays clean. The same 128
  // bytes between frames are bytes outside frames.
  Bytes v1(128, ' ');
  v1[0] = 'T', v1[1] = 'A', v1[2] = 'G';
  const Mp2Run trailed = repairBytes(cat(join(clean), v1), false, Concealment::Silence);
  EXPECT_TRUE(trailed.output == cat(join(clean), v1));
  EXPECT_EQ(trailed.result.counts.replaced + static_cast<uint64_t>(trailed.result.counts.dropped), 0u);
  Frames inside = clean;
  inside.insert(inside.begin() + 3, v1);
  const Mp2Run between = repairBytes(join(inside), false, Concealment::Silence);
  EXPECT_TRUE(between.output == join(clean));
  EXPECT_EQ(between.result.counts.dropped, 128);
}

}  // namespace

namespace {

// The program on MP2 files: its lines, its exit status with and without --check, and its report.
struct CliCase {
  const char* name;
  std::vector<std::string> options;
  std::function<Bytes(const Frames&)> damage;
  std::string lines;   // standard output behind the banner
  int checkStatus;     // --check
  std::vector<std::string> report;  // runs of members the report holds
};

TEST(Mp2Cli, MessagesExitStatusAndReport) {
  const Frames clean = framesOf(fixture("mp2_joint48_192k_crc.mp2"));
  const std::string summary = "MP2 frames read: 42, intact: ";
  const std::vector<CliCase> cases = {
      {"clean", {}, [](const Frames& f) { return join(f); },
       summary + "42, replaced with silence: 0, repeated: 0, cut: 0, bytes outside frames dropped: 0\n", 0,
       {R"("mode":"classic","events":[],"outcome":"clean","reason":null,"error":null,"errno":0,)"
        R"("input_format":"mp2","byte_order":null,"sample_rate":48000,"layout":"joint stereo",)"
        R"("frames":{"read":42,"written":42,"intact":42,"replaced":0,"repeated":0,"cut":0},"bytes_dropped":0,)"
        R"("input_seconds":1.008000,"output_seconds":1.008000})"}},
      {"a crc_check that fails, and garbage", {},
       [](const Frames& f) {
         Frames d = f;
         d[5][7] ^= 0x10;
         d.insert(d.begin() + 20, Bytes(10, 0));
         return join(d);
       },
       "Replacing MP2 frame 6 (144ms) at byte 2880 with silence: CRC failed\n" + summary +
           "41, replaced with silence: 1, repeated: 0, cut: 0, bytes outside frames dropped: 10\n",
       3,
       {R"("events":[{"kind":"replaced","frame":6,"time":0.144000,"offset":2880}],"outcome":"repaired",)",
        R"("bytes_dropped":10,)"}},
      {"--robust repeats", {"--robust"},
       [](const Frames& f) {
         Frames d = f;
         d[5].erase(d[5].begin() + 10, d[5].begin() + 20);
         return join(d);
       },
       "Replacing MP2 frame 6 (144ms) at byte 2880 with frame 5: cut\n" + summary +
           "41, replaced with silence: 0, repeated: 1, cut: 1, bytes outside frames dropped: 0\n",
       3, {R"("mode":"robust",)", R"("frames":{"read":42,"written":42,"intact":41,"replaced":1,"repeated":1,"cut":1})"}},
      {"--robust --conceal=silence", {"--robust", "--conceal=silence"},
       [](const Frames& f) { return flipped(f, 5, 7, 0x10); },
       "Replacing MP2 frame 6 (144ms) at byte 2880 with silence: CRC failed\n" + summary +
           "41, replaced with silence: 1, repeated: 0, cut: 0, bytes outside frames dropped: 0\n",
       3, {R"("frames":{"read":42,"written":42,"intact":41,"replaced":1,"repeated":0,"cut":0})"}},
  };
  testutil::TempDir dir;
  const std::string in = dir.file("in.mp2"), out = dir.file("out.mp2"), json = dir.file("report.json");
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::writeFile(in, c.damage(clean));
    std::vector<std::string> args = c.options;
    for (const std::string& a : {std::string("--json"), json, in, out}) args.push_back(a);
    const testutil::RunResult run = testutil::run(ZALTRIN_EXE, args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Zaltrin v0.1\n" + c.lines);
    EXPECT_EQ(framesOf(testutil::readFile(out)).size(), clean.size());
    const Bytes bytes = testutil::readFile(json);
    const std::string report(bytes.begin(), bytes.end());
    for (const std::string& members : c.report) EXPECT_NE(report.find(members), std::string::npos) << report;
    std::vector<std::string> check = c.options;
    check.push_back("--check");
    check.push_back(in);
    EXPECT_EQ(testutil::run(ZALTRIN_EXE, check).status, c.checkStatus);
  }
}

// What ffmpeg decodes of a file: 16-bit samples, interleaved.
std::vector<int16_t> decoded(const std::string& path) {
  std::string log;
  const std::string raw = path + ".raw";
  EXPECT_EQ(testutil::shell("ffmpeg -nostdin -v error -f mp3 -i '" + path + "' -f s16le -y '" + raw + "'", &log), 0)
      << log;
  const Bytes pcm = testutil::readFile(raw);
  std::vector<int16_t> samples(pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
  return samples;
}

TEST(Mp2Cli, AFrameThatFailsItsCrcDecodesToZerosAndTheRestAsBefore) {
  REQUIRE_TOOLS(testutil::kFfmpeg);
  const Frames clean = framesOf(fixture("mp2_joint48_192k_crc.mp2"));
  testutil::TempDir dir;
  const std::string in = dir.file("in.mp2"), out = dir.file("out.mp2"), ref = dir.file("clean.mp2");
  testutil::writeFile(in, flipped(clean, 5, 7, 0x10));
  testutil::writeFile(ref, join(clean));
  ASSERT_EQ(testutil::run(ZALTRIN_EXE, {"-q", in, out}).status, 0);
  const std::vector<int16_t> repaired = decoded(out), before = decoded(ref);
  ASSERT_EQ(repaired.size(), before.size()) << "the same duration";
  // The synthesis filter's memory reaches 512 samples into the silent frame; from there on it is zero.
  constexpr size_t kChannels = 2, kFrame = 5, kFilterSamples = 512;
  for (size_t i = (kFrame * kMp2SamplesPerFrame + kFilterSamples) * kChannels;
       i < (kFrame + 1) * kMp2SamplesPerFrame * kChannels; ++i)
    ASSERT_EQ(repaired[i], 0) << "sample " << i / kChannels;
  // Frames before the damage decode as before.
  for (size_t i = 0; i < kFrame * kMp2SamplesPerFrame * kChannels; ++i) ASSERT_EQ(repaired[i], before[i]) << i;
}

// ffmpeg's mp2 encoder writes 384 kbit/s for a single channel by default, a bit rate the
// standard allows only in two channels: such a file is repaired as any other, not refused.
TEST(Mp2Cli, ABitRateTheModeMayNotHaveIsRepairedAsAnyOther) {
  REQUIRE_TOOLS(testutil::kFfmpeg);
  testutil::TempDir dir;
  const std::string in = dir.file("mono.mp2"), out = dir.file("out.mp2");
  std::string log;
  ASSERT_EQ(testutil::shell("ffmpeg -nostdin -v error -f lavfi -i sine=d=1:r=48000 -ac 1 -c:a mp2 -b:a 384k -y '" + in +
                                "'",
                            &log),
            0)
      << log;
  const Frames frames = framesOf(testutil::readFile(in));
  ASSERT_GT(frames.size(), 10u);
  testutil::writeFile(in, flipped(frames, 4, 0, 0x01));  // frame 4's header: its sync word broken
  const auto r = testutil::run(ZALTRIN_EXE, {in, out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("MP2 frames read: " + std::to_string(frames.size())), std::string::npos) << r.out;
  EXPECT_EQ(framesOf(testutil::readFile(out)).size(), frames.size());
}

}  // namespace
