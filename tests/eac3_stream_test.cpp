// The repair of E-AC-3 elementary streams: the fixtures go through unchanged; damaged, changed
// and cut frames become silence of their own length and layout (or, with --robust, their own
// substream's frame before, up to the run limit), bytes outside frames are dropped, and the
// frame count stays, in every shape of the ring and in either byte order; AC-3 frames among
// them are repaired by their own rules; a dependent substream is concealed by its own frames.
// Then the program's messages, exit status and report, and every output decoded by ffmpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "eac3_builders.hpp"
#include "eac3_stream.hpp"
#include "silence_syntax.hpp"
#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"
#include "zaltrin_runs.hpp"

using namespace zaltrin;
using testutil::Bytes;

namespace {

Bytes fixture(const std::string& name) { return testutil::readFile(std::string(TEST_DATA_DIR) + "/" + name); }

using Frames = std::vector<Bytes>;

// A frame's length by its own header: frmsiz for bsid 11 to 16, the table for AC-3.
size_t lengthAt(const Bytes& s, size_t at) {
  if (at + 6 > s.size() || s[at] != 0x0B || s[at + 1] != 0x77) return 0;
  if ((s[at + 5] >> 3) <= 10) return 2 * static_cast<size_t>(sizeLookup(s[at + 4] >> 6, s[at + 4] & 0x3F).words);
  return 2 * ((static_cast<size_t>(s[at + 2] & 0x07) << 8 | s[at + 3]) + 1);
}

// The frames of a stream of whole frames, walked by their lengths.
Frames framesOf(const Bytes& s) {
  Frames frames;
  for (size_t at = 0, n; (n = lengthAt(s, at)) != 0 && at + n <= s.size(); at += n)
    frames.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n));
  return frames;
}

Bytes join(const Frames& frames) {
  Bytes out;
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// True silence of the frame's own header: Annex E silence, or AC-3 silence of its layout.
Bytes silenceOf(const Bytes& frame) {
  ac3_crc_init();
  SyncHeader h;
  EXPECT_TRUE(readSyncHeader(frame.data(), static_cast<int32_t>(frame.size()), &h));
  if (h.eac3) return eac3build::silence(h.eac3Header);
  Bytes out(kMaxFrameBytes);
  out.resize(static_cast<size_t>(buildTrueSilence(h.layout, h.sizeByte, out.data())));
  return out;
}

Frames silenced(Frames f, std::initializer_list<size_t> which) {
  for (size_t i : which) f[i] = silenceOf(f[i]);
  return f;
}
Bytes flipped(Frames f, std::initializer_list<size_t> which, size_t at = 200) {
  for (size_t i : which) f[i][at] ^= 0x10;
  return join(f);
}
// The frame with crc2 made good again after a change.
Bytes rechecked(Bytes f) {
  ac3_crc_init();
  const uint32_t crc = eac3CheckWord(f.data(), static_cast<int32_t>(f.size()));
  f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
  f[f.size() - 1] = static_cast<uint8_t>(crc);
  return f;
}

struct Eac3Run {
  RepairPlan plan;
  RepairResult result;
  Bytes output;
  std::string messages;
  Eac3Stream stream;
};

Eac3Run repairBytes(const Bytes& input, bool robust, const PassShape& shape = PassShape{}) {
  ac3_crc_init();
  zruns::MemoryFile in(input), out;
  RepairOptions options;
  options.robust = robust;
  options.shape = shape;
  Eac3Run r;
  FILE* messages = std::tmpfile();
  r.plan = planRepair(in.fd, options);
  EXPECT_TRUE(r.plan.holdsEac3);
  r.result = runRepair(in.fd, out.fd, r.plan, messages, &r.stream);
  r.output = out.bytes();
  std::rewind(messages);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, messages)) > 0;) r.messages.append(buf, n);
  std::fclose(messages);
  return r;
}

const char* const kFixtures[] = {"eac3_stereo.eac3",      "eac3_surround.eac3",      "eac3_stereo44_128k.eac3",
                                 "eac3_mono48_48k.eac3",  "eac3_metadata_51.eac3",   "eac3_metadata_20.eac3",
                                 "ac3_then_eac3.ac3"};

TEST(Eac3Repair, CleanFixturesGoThroughUnchangedInEitherByteOrder) {
  for (const char* name : kFixtures) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(name) + (swapped ? " swapped" : ""));
      const Bytes clean = fixture(name);
      const Bytes in = swapped ? zfix::swab(clean) : clean;
      const Eac3Run r = repairBytes(in, false);
      EXPECT_EQ(r.result.status, RepairStatus::Completed);
      EXPECT_EQ(r.plan.order, swapped ? ByteOrder::Swapped : ByteOrder::Normal);
      EXPECT_TRUE(r.output == in);
      EXPECT_EQ(r.result.counts.read, framesOf(clean).size());
      EXPECT_EQ(r.result.counts.intact, r.result.counts.read);
      EXPECT_EQ(r.result.counts.replaced + static_cast<uint64_t>(r.result.counts.dropped), 0u);
    }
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

const std::vector<DamageCase>& damageCases() {
  static const std::vector<DamageCase> cases = {
      {"a flip in a frame's audio", "eac3_surround.eac3", [](const Frames& f) { return flipped(f, {5}); },
       [](const Frames& f) { return silenced(f, {5}); }, false, 1, 0, 0, 0,
       "Replacing E-AC-3 frame 6 (192ms) at byte 3840 with silence: CRC failed\n"},
      {"--robust: a flip repeats the frame before", "eac3_surround.eac3",
       [](const Frames& f) { return flipped(f, {5}); },
       [](const Frames& f) {
         Frames out = f;
         out[5] = f[4];
         return out;
       },
       true, 1, 1, 0, 0, "Replacing E-AC-3 frame 6 (192ms) at byte 3840 with frame 5: CRC failed\n"},
      {"44.1 kHz: flips in frames a word apart in length", "eac3_stereo44_128k.eac3",
       [](const Frames& f) { return flipped(f, {3, 4}, 100); }, [](const Frames& f) { return silenced(f, {3, 4}); },
       false, 2},
      {"--robust at 44.1 kHz: only a frame of the same length is repeated", "eac3_stereo44_128k.eac3",
       [](const Frames& f) { return flipped(f, {2, 3}, 100); },
       [](const Frames& f) {
         Frames out = silenced(f, {3});  // 556 bytes: the 558 of frame 2 may not stand in
         out[2] = f[1];
         return out;
       },
       true, 2, 1},
      {"a sync word bit flipped", "eac3_stereo.eac3", [](const Frames& f) { return flipped(f, {7}, 1); },
       [](const Frames& f) { return silenced(f, {7}); }, false, 1, 0, 0, 0,
       "Replacing E-AC-3 frame 8 (256ms) at byte 2688 with silence: header changed\n"},
      {"the layout changed in one frame, its crc2 made good", "eac3_stereo.eac3",
       [](const Frames& f) {
         Frames d = f;
         d[6][4] ^= 0x02;  // acmod 2/0 to 3/0
         d[6] = rechecked(d[6]);
         return join(d);
       },
       [](const Frames& f) { return silenced(f, {6}); }, false, 1, 0, 0, 0,
       "Replacing E-AC-3 frame 7 (224ms) at byte 2304 with silence: header changed\n"},
      {"200 bytes cut out of a frame", "eac3_surround.eac3",
       [](const Frames& f) {
         Frames d = f;
         d[5].erase(d[5].begin() + 100, d[5].begin() + 300);
         return join(d);
       },
       [](const Frames& f) { return silenced(f, {5}); }, false, 1, 0, 1, 0,
       "Replacing E-AC-3 frame 6 (192ms) at byte 3840 with silence: cut\n"},
      {"garbage between frames", "eac3_mono48_48k.eac3",
       [](const Frames& f) {
         Frames d = f;
         d.insert(d.begin() + 5, Bytes(77, 0x5A));
         d.insert(d.begin() + 9, Bytes{0x0B, 0x77, 0x00});  // a sync word's start, cut short
         return join(d);
       },
       [](const Frames& f) { return f; }, false, 0, 0, 0, 80},
      {"the last frame cut short by the end", "eac3_mono48_48k.eac3",
       [](const Frames& f) {
         Bytes d = join(f);
         d.resize(d.size() - 50);
         return d;
       },
       [](const Frames& f) { return silenced(f, {f.size() - 1}); }, false, 1, 0, 1, 0,
       "Replacing E-AC-3 frame 16 (512ms) at byte 2880 with silence: cut by the end of the input\n"},
      {"--robust: twelve damaged frames, eight repeats then silence", "eac3_mono48_48k.eac3",
       [](const Frames& f) { return flipped(f, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 50); },
       [](const Frames& f) {
         Frames out = silenced(f, {10, 11, 12, 13});
         for (size_t i = 2; i < 2 + kMostRepeats; ++i) out[i] = f[1];
         return out;
       },
       true, 12, kMostRepeats},
      {"AC-3 frames among E-AC-3: a flip in each kind", "ac3_then_eac3.ac3",
       [](const Frames& f) { return flipped(f, {3, 10}); }, [](const Frames& f) { return silenced(f, {3, 10}); },
       false, 2, 0, 0, 0, "Replacing AC-3 frame 4 (128ms) at byte 1152 with silence: CRC failed\n"},
      {"--robust, AC-3 among E-AC-3: each repeats its own kind, never the other", "ac3_then_eac3.ac3",
       [](const Frames& f) { return flipped(f, {3, 8, 10}); },
       [](const Frames& f) {
         Frames out = silenced(f, {8});  // the first E-AC-3 frame: no E-AC-3 frame before it
         out[3] = f[2];
         out[10] = f[9];
         return out;
       },
       true, 3, 2},
  };
  return cases;
}

class Eac3Damage : public ::testing::TestWithParam<PassShape> {};

TEST_P(Eac3Damage, EachFrameKeptOrConcealedAtItsLengthAndTheFrameCountKept) {
  for (const DamageCase& c : damageCases()) {
    SCOPED_TRACE(c.name);
    const Frames clean = framesOf(fixture(c.fixture));
    const Bytes input = c.damage(clean);
    const Frames expected = c.expected(clean);
    const Eac3Run r = repairBytes(input, c.robust, GetParam());
    ASSERT_EQ(r.result.status, RepairStatus::Completed);
    const RepairCounts& n = r.result.counts;
    EXPECT_EQ(n.read, clean.size());
    EXPECT_EQ(framesOf(r.output).size(), clean.size()) << "the frame count, so the duration, is kept";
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

INSTANTIATE_TEST_SUITE_P(EveryShape, Eac3Damage, ::testing::ValuesIn(zruns::everyShape()),
                         [](const ::testing::TestParamInfo<PassShape>& info) {
                           return zruns::shapeTestName(info.param);
                         });

TEST(Eac3Repair, ASwappedStreamIsRepairedInItsOwnOrder) {
  for (const DamageCase& c : damageCases()) {
    SCOPED_TRACE(c.name);
    const Frames clean = framesOf(fixture(c.fixture));
    const Eac3Run normal = repairBytes(c.damage(clean), c.robust);
    const Eac3Run swapped = repairBytes(zfix::swab(c.damage(clean)), c.robust);
    EXPECT_EQ(swapped.plan.order, ByteOrder::Swapped);
    EXPECT_TRUE(swapped.output == zfix::swab(normal.output));
    EXPECT_EQ(swapped.messages, normal.messages);
  }
}

// ---- a dependent substream ---------------------------------------------------------------

// Frame `f` told from its copies by byte `n` before crc2.
Bytes marked(Bytes f, uint8_t n) {
  f[f.size() - 3] = n;
  return rechecked(f);
}

TEST(Eac3Repair, ADependentFrameIsConcealedByItsOwnSubstreamNeverTheIndependentOne) {
  ac3_crc_init();
  const Bytes independent = eac3build::silence(eac3build::headerOf(kStrmtypIndependent, 768, 0, 3, 7, 1));
  Frames clean;
  for (uint8_t i = 0; i < 6; ++i) {
    clean.push_back(marked(independent, i));
    clean.push_back(marked(eac3build::dependentFrame(256), i));
  }
  // The first dependent frame (no dependent frame before it), the fourth, and the fifth
  // independent frame behind it damaged.
  const Bytes input = flipped(clean, {1, 7, 8}, 100);
  const Eac3Run silence = repairBytes(input, false);
  EXPECT_TRUE(silence.output == join(silenced(clean, {1, 7, 8})));
  const Eac3Run robust = repairBytes(input, true);
  Frames want = silenced(clean, {1});
  want[7] = clean[5];
  want[8] = clean[6];
  EXPECT_TRUE(robust.output == join(want));
  EXPECT_EQ(robust.messages,
            "Replacing E-AC-3 frame 2 (32ms) at byte 768 with silence: CRC failed, dependent substream 0\n"
            "Replacing E-AC-3 frame 8 (128ms) at byte 3840 with frame 6: CRC failed, dependent substream 0\n"
            "Replacing E-AC-3 frame 9 (160ms) at byte 4096 with frame 7: CRC failed\n"
            "E-AC-3 frames read: 12, intact: 9, replaced with silence: 1, repeated: 2, cut: 0, bytes outside "
            "frames dropped: 0\n"
            "  independent substream 0: frames read: 6, replaced with silence: 0, repeated: 1\n"
            "  dependent substream 0: frames read: 6, replaced with silence: 1, repeated: 1\n");
}

// ---- the program on E-AC-3 files -----------------------------------------------------------

struct CliCase {
  const char* name;
  std::vector<std::string> options;
  const char* fixture;
  std::function<Bytes(const Frames&)> damage;
  std::string lines;                // standard output behind the banner
  int checkStatus;                  // --check
  std::vector<std::string> report;  // runs of members the report holds
};

TEST(Eac3Cli, MessagesExitStatusAndReport) {
  const std::string summary = "E-AC-3 frames read: 13, intact: ";
  const std::vector<CliCase> cases = {
      {"clean", {}, "eac3_surround.eac3", [](const Frames& f) { return join(f); },
       summary + "13, replaced with silence: 0, repeated: 0, cut: 0, bytes outside frames dropped: 0\n", 0,
       {R"("mode":"classic","events":[],"outcome":"clean","reason":null,"error":null,"errno":0,)"
        R"("input_format":"eac3","byte_order":"normal","sample_rate":48000,"layout":"3/2+LFE",)"
        R"("frames":{"read":13,"written":13,"intact":13,"replaced":0,"repeated":0,"cut":0},"bytes_dropped":0,)"
        R"("input_seconds":0.416000,"output_seconds":0.416000,)"
        R"("substreams":[{"type":"independent","substreamid":0,"frames":{"read":13,"replaced":0,"repeated":0}}]})"}},
      {"a CRC that fails, and garbage", {}, "eac3_surround.eac3",
       [](const Frames& f) {
         Frames d = f;
         d[5][200] ^= 0x10;
         d.insert(d.begin() + 9, Bytes(10, 0));
         return join(d);
       },
       "Replacing E-AC-3 frame 6 (192ms) at byte 3840 with silence: CRC failed\n" + summary +
           "12, replaced with silence: 1, repeated: 0, cut: 0, bytes outside frames dropped: 10\n",
       3,
       {R"("events":[{"kind":"replaced","frame":6,"time":0.192000,"offset":3840}],"outcome":"repaired",)",
        R"("bytes_dropped":10,)"}},
      {"--robust repeats, swapped", {"--robust"}, "eac3_surround.eac3",
       [](const Frames& f) { return zfix::swab(flipped(f, {5})); },
       "Replacing E-AC-3 frame 6 (192ms) at byte 3840 with frame 5: CRC failed\n" + summary +
           "12, replaced with silence: 0, repeated: 1, cut: 0, bytes outside frames dropped: 0\n",
       3,
       {R"("mode":"robust",)", R"("byte_order":"swapped",)",
        R"("frames":{"read":13,"written":13,"intact":12,"replaced":1,"repeated":1,"cut":0})"}},
      {"AC-3 frames among E-AC-3", {}, "ac3_then_eac3.ac3", [](const Frames& f) { return flipped(f, {3}); },
       "Replacing AC-3 frame 4 (128ms) at byte 1152 with silence: CRC failed\n"
       "E-AC-3 frames read: 15, intact: 14, replaced with silence: 1, repeated: 0, cut: 0, bytes outside frames "
       "dropped: 0\n"
       "  independent substream 0: frames read: 7, replaced with silence: 0, repeated: 0\n"
       "  AC-3: frames read: 8, replaced with silence: 1, repeated: 0\n",
       3,
       {R"("input_format":"eac3","byte_order":"normal","sample_rate":48000,"layout":"2/0",)",
        R"("substreams":[{"type":"independent","substreamid":0,"frames":{"read":7,"replaced":0,"repeated":0}},)"
        R"({"type":"ac3","substreamid":null,"frames":{"read":8,"replaced":1,"repeated":0}}]})"}},
  };
  testutil::TempDir dir;
  const std::string in = dir.file("in.ec3"), out = dir.file("out.ec3"), json = dir.file("report.json");
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Frames clean = framesOf(fixture(c.fixture));
    testutil::writeFile(in, c.damage(clean));
    std::vector<std::string> args = c.options;
    for (const std::string& a : {std::string("--json"), json, in, out}) args.push_back(a);
    const testutil::RunResult run = testutil::run(ZALTRIN_EXE, args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Zaltrin v0.1\n" + c.lines);
    EXPECT_EQ(testutil::readFile(out).size() % 2, 0u);
    const Bytes bytes = testutil::readFile(json);
    const std::string report(bytes.begin(), bytes.end());
    for (const std::string& members : c.report) EXPECT_NE(report.find(members), std::string::npos) << report;
    std::vector<std::string> check = c.options;
    check.push_back("--check");
    check.push_back(in);
    EXPECT_EQ(testutil::run(ZALTRIN_EXE, check).status, c.checkStatus);
  }
}

// A damaged AC-3 frame whose byte 5 reads as an E-AC-3 bsid is AC-3 damage: the classic repair.
TEST(Eac3Cli, ADamagedAC3FrameWithBsid16IsAC3) {
  Bytes input = fixture("stereo48_96k.ac3");
  input[5 * 384 + 5] = 16 << 3;  // frame 6
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), input);
  const testutil::RunResult r = testutil::run(ZALTRIN_EXE, {"in.ac3", "out.ac3"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Zaltrin v0.1\nReplacing Frame 6 (192ms) with silence\n");
}

// What ffmpeg decodes of an E-AC-3 stream with its CRC check on: 32-bit floats, interleaved;
// *log gets what it reported.
std::vector<float> decoded(const std::string& path, std::string* log) {
  const std::string raw = path + ".raw";
  EXPECT_EQ(testutil::shell("ffmpeg -nostdin -hide_banner -v error -err_detect crccheck -f eac3 -i '" + path +
                                "' -c:a pcm_f32le -f f32le -y '" + raw + "'",
                            log),
            0)
      << *log;
  const Bytes pcm = testutil::readFile(raw);
  std::vector<float> samples(pcm.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), pcm.data(), samples.size() * 4);
  return samples;
}

TEST(Eac3Cli, EveryOutputDecodesWithoutAnErrorAndSilenceToExactZeros) {
  REQUIRE_TOOLS(testutil::kFfmpeg);
  testutil::TempDir dir;
  const std::string in = dir.file("in.ec3"), out = dir.file("out.ec3");
  for (const DamageCase& c : damageCases()) {
    SCOPED_TRACE(c.name);
    testutil::writeFile(in, c.damage(framesOf(fixture(c.fixture))));
    std::vector<std::string> args = {"-q", in, out};
    if (c.robust) args.insert(args.begin(), "--robust");
    ASSERT_EQ(testutil::run(ZALTRIN_EXE, args).status, 0);
    std::string log;
    decoded(out, &log);
    EXPECT_EQ(log, "");
  }
  // 5.1 with frame 6 damaged: from its second block on, where the block before no longer
  // overlaps, every channel is zero; the frames before decode as before.
  const Frames clean = framesOf(fixture("eac3_surround.eac3"));
  testutil::writeFile(in, flipped(clean, {5}));
  testutil::writeFile(dir.file("clean.ec3"), join(clean));
  ASSERT_EQ(testutil::run(ZALTRIN_EXE, {"-q", in, out}).status, 0);
  std::string log;
  const std::vector<float> repaired = decoded(out, &log), before = decoded(dir.file("clean.ec3"), &log);
  ASSERT_EQ(repaired.size(), before.size()) << "the same duration";
  constexpr size_t kChannels = 6, kFrame = 5, kFrameSamples = 1536;
  for (size_t i = (kFrame * kFrameSamples + kSamplesPerBlock) * kChannels; i < (kFrame + 1) * kFrameSamples * kChannels;
       ++i)
    ASSERT_EQ(repaired[i], 0.0f) << "sample " << i / kChannels;
  for (size_t i = 0; i < kFrame * kFrameSamples * kChannels; ++i) ASSERT_EQ(repaired[i], before[i]) << i;
  // Every frame damaged: nothing but zeros.
  testutil::writeFile(in, flipped(clean, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  ASSERT_EQ(testutil::run(ZALTRIN_EXE, {"-q", in, out}).status, 0);
  const std::vector<float> zeros = decoded(out, &log);
  EXPECT_EQ(zeros.size(), before.size());
  for (size_t i = 0; i < zeros.size(); ++i) ASSERT_EQ(zeros[i], 0.0f) << "sample " << i / kChannels;
}

}  // namespace
