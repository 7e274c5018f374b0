// End to end: the built zaltrin run in a temporary directory; standard output, output bytes
// and exit status compared exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

using namespace zaltrin;
using zfix::Bytes;
using zfix::concat;
using zfix::makeFrame;

namespace {

const std::string kExe = ZALTRIN_EXE;
const std::string kBanner = "Zaltrin v0.1\n";
const std::string kOptionLines =
    "Repairs an AC-3 elementary stream, the AC-3 and MP2 tracks of an MPEG-2 transport stream in place (every packet "
    "and timestamp kept), an E-AC-3 stream, or an MPEG-1 Layer II (MP2) stream, from <input> into <output>.\n"
    "  -r, --robust  decide from intact frames only, restore lost sync words and fill lost frames (for broadcast "
    "recordings)\n"
    "  --conceal=silence|repeat  with --robust: what stands in for a damaged or lost frame, silence or the last "
    "intact frame repeated (default: repeat)\n"
    "  --pid N  in a transport stream, repair the track on PID N only (decimal or 0x hex; repeatable)\n"
    "  --check  judge <input> as a repair would and write no output; exit 0 when it is clean, 3 when it holds damage, "
    "1 when it is refused or cannot be read\n"
    "  -q, --quiet  no banner and no per-frame lines; errors still go to standard error\n"
    "  --json FILE  write a JSON report of the run to FILE (- for standard output)\n"
    "  -h, --help  print this help, and exit\n"
    "  -V, --version  print the program's name and version, and exit\n"
    "  IN or OUT may be -: standard input (a pipe is copied to a temporary file first) or standard output\n";
// The last line of -h and --help.
const std::string kLicenceLine = "Free software under the MIT licence, copyright the broadcast-repair authors\n";

struct Outcome {
  std::string out;
  int status;
  Bytes output;
  bool outputExists;
};

Outcome repair(const Bytes& input) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), input);
  const auto r = testutil::run(kExe, {"in.ac3", "out.ac3"}, dir.path(), "zaltrin");
  const bool exists = testutil::fileExists(dir.file("out.ac3"));
  return {r.out, r.status, exists ? testutil::readFile(dir.file("out.ac3")) : Bytes{}, exists};
}

std::string zprogText(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes stored(const uint8_t* data, size_t n) { return Bytes(data, data + n); }

// The padder's result, built independently: bytes up to the old third-last stay, zero bytes
// follow, the new third-last byte keeps crcrsv only, then new check words. At the same
// length only byte 4 and the check words change.
Bytes grown(const Bytes& f, uint8_t newSizeByte) {
  const size_t m = static_cast<size_t>(2 * sizeLookup(f[4] >> 6, newSizeByte & 0x3F).words);
  Bytes g = f;
  if (m > f.size()) {
    g.resize(f.size() - 2);
    g.resize(m, 0);
    g[m - 3] = f[f.size() - 3] & 0x01;
  }
  g[4] = newSizeByte;
  zfix::setCheckWords(g);
  return g;
}

// The rule-built silence frame for byte 4 `sizeByte`: sync word, byte 4, the stereo body,
// zero bytes, valid check words.
Bytes stereoSilence(uint8_t sizeByte) {
  Bytes f(static_cast<size_t>(2 * sizeLookup(sizeByte >> 6, sizeByte & 0x3F).words), 0);
  f[0] = 0x0B;
  f[1] = 0x77;
  f[4] = sizeByte;
  std::copy(ac3_96k2_48.begin() + 5, ac3_96k2_48.begin() + 213, f.begin() + 5);
  zfix::setCheckWords(f);
  return f;
}

struct Case {
  const char* name;
  Bytes input;
  std::string messages;  // after the banner
  Bytes output;
};

std::vector<Case> cases() {
  const Bytes a = makeFrame(0x10, 1), b = makeFrame(0x10, 2), c = makeFrame(0x10, 3);  // 128 kbit/s
  const Bytes low = makeFrame(0x0C, 4, 0xA1);                                           // 96 kbit/s, crcrsv set
  const Bytes aux = makeFrame(0x0C, 5, 0xA2);                                           // auxdatae set
  const Bytes silence128 = zfix::bytesOf(ac3_128k2_48);
  const Bytes garbage = {'n', 'o', ' ', 's', 'y', 'n', 'c', 0x00, 0xFF, 0x77};
  return {
      {"intact stream copied unchanged", concat({a, b, c}), "", concat({a, b, c})},
      {"bytes outside frames dropped", concat({garbage, a, garbage, b, garbage}), "", concat({a, b})},
      {"damaged frame replaced by the stored frame of its rate", concat({a, zfix::damaged(b), c}),
       "Replacing Frame 2 (64ms) with silence\n", concat({a, silence128, c})},
      {"damaged crc1 counts as damaged", [&] { Bytes x = b; x[100] ^= 1; return concat({a, x}); }(),
       "Replacing Frame 2 (64ms) with silence\n", concat({a, silence128})},
      {"frame below the peak grown to its size", concat({a, low, b}), "Patched Frame 2 (64ms) to 16 bitrate\n",
       concat({a, grown(low, 0x10), b})},
      {"damaged frame replaced and then padded", concat({a, zfix::damaged(low)}),
       "Replacing Frame 2 (64ms) with silence\nPatched Frame 2 (64ms) to 16 bitrate\n", concat({a, silence128})},
      {"peak taken from a damaged header", concat({a, zfix::damaged(makeFrame(0x14, 6)), b}),
       "Patched Frame 1 (32ms) to 20 bitrate\nReplacing Frame 2 (64ms) with silence\n"
       "Patched Frame 3 (96ms) to 20 bitrate\n",
       concat({grown(a, 0x14), zfix::bytesOf(ac3_192k2_48), grown(b, 0x14)})},
      {"refused pad: auxiliary data flag", concat({a, aux}),
       "Could not patch frame 2 (64ms) from 12 to 16 bitrate.\n", concat({a, aux})},
      {"damaged frame with the flag set: silence at its own size", concat({a, zfix::damaged(aux)}),
       "Replacing Frame 2 (64ms) with silence\nCould not patch frame 2 (64ms) from 12 to 16 bitrate.\n",
       concat({a, zfix::bytesOf(ac3_96k2_48)})},
      {"odd code: even-code silence, odd code kept for the peak",
       concat({makeFrame(0x0C, 7), zfix::damaged(makeFrame(0x0D, 8))}),
       "Patched Frame 1 (32ms) to 13 bitrate\nReplacing Frame 2 (64ms) with silence\n",
       concat({grown(makeFrame(0x0C, 7), 0x0D), zfix::bytesOf(ac3_96k2_48)})},
      {"damaged 64 kbit/s frame: silence built at its own length", concat({makeFrame(0x08, 9), zfix::damaged(makeFrame(0x08, 10))}),
       "Replacing Frame 2 (64ms) with silence\n", concat({makeFrame(0x08, 9), stereoSilence(0x08)})},
      {"damaged 44.1 kHz frame: silence built at its own length and rate",
       concat({makeFrame(0x50, 11), zfix::damaged(makeFrame(0x51, 12))}),
       "Patched Frame 1 (32ms) to 17 bitrate\nReplacing Frame 2 (64ms) with silence\n",
       concat({grown(makeFrame(0x50, 11), 0x51), stereoSilence(0x51)})},
      {"damaged 48 kbit/s frame: too short for a body, the stored frame cut",
       concat({makeFrame(0x04, 13), zfix::damaged(makeFrame(0x04, 14))}), "Replacing Frame 2 (64ms) with silence\n",
       concat({makeFrame(0x04, 13), stored(ac3_128k2_48.data(), 192)})},
      {"frame cut short by the end: counted, replaced, written whole",
       concat({a, Bytes(b.begin(), b.begin() + 300)}), "Replacing Frame 2 (64ms) with silence\n",
       concat({a, silence128})},
      {"sync word with a reserved code dropped", concat({{0x0B, 0x77, 0x00, 0x00, 0xFF}, a}), "", a},
  };
}

TEST(ZaltrinRun, RepairsAsSpecifiedByCase) {
  ac3_crc_init();
  for (const Case& c : cases()) {
    const Outcome o = repair(c.input);
    EXPECT_EQ(o.out, kBanner + c.messages) << c.name;
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_TRUE(o.outputExists) << c.name;
    EXPECT_TRUE(o.output == c.output) << c.name << ": output of " << o.output.size() << " bytes, expected "
                                      << c.output.size();
  }
}

// An input without an AC-3 frame is refused before the output is touched: an old one stays.
TEST(ZaltrinRun, InputWithoutAFrameIsRefused) {
  const Bytes garbage = {'n', 'o', ' ', 's', 'y', 'n', 'c', 0x00, 0xFF, 0x77};
  const Bytes reservedCode = {0x0B, 0x77, 0x00, 0x00, 0xFF};
  for (const Bytes& input : {Bytes{}, garbage, reservedCode}) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ac3"), input);
    testutil::writeFile(dir.file("out.ac3"), {1, 2, 3});
    const auto r = testutil::run(kExe, {"in.ac3", "out.ac3"}, dir.path(), "zaltrin");
    EXPECT_EQ(r.out, kBanner + "in.ac3 holds no AC-3 frame: nothing to repair\n") << input.size() << " bytes";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testutil::readFile(dir.file("out.ac3")), (Bytes{1, 2, 3}));
  }
}

TEST(ZaltrinRun, FramesAreNumberedWithThirtyTwoMillisecondsEach) {
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 40; ++i) frames.push_back(i % 13 == 12 ? zfix::damaged(makeFrame(0x10, i)) : makeFrame(0x10, i));
  Bytes input;
  for (const Bytes& f : frames) input.insert(input.end(), f.begin(), f.end());
  const Outcome o = repair(input);
  EXPECT_EQ(o.out, kBanner + "Replacing Frame 13 (416ms) with silence\nReplacing Frame 26 (832ms) with silence\n"
                             "Replacing Frame 39 (1248ms) with silence\n");
}

// One table of command lines, run by the shell in a directory holding in.ac3 (two frames, the
// second damaged): options anywhere, `--`, `-` as IN and as OUT, -q, and the errors, with
// standard output and standard error each compared whole.
TEST(ZaltrinRun, CommandLines) {
  const std::string usage = "Syntax: zaltrin [-h] [-V] [-q] [-r] [--conceal=silence|repeat] [--pid N] [--json FILE] <input> <output>\n        zaltrin --check [options] <input>\n";
  const std::string help = kBanner + usage + kOptionLines + kLicenceLine;
  const std::string replaced = "Replacing Frame 2 (64ms) with silence\n";
  const std::string summary =
      "Frames written: 2, replaced: 1, patched: 0, refused: 0, sync words restored: 0, lost frames inserted: 0, "
      "bytes outside frames dropped: 0\n";
  const std::string version = std::string("zaltrin ") + PROJECT_VERSION_TEXT + "\n";
  const Bytes input = concat({makeFrame(0x10, 1), zfix::damaged(makeFrame(0x10, 2))});
  const Bytes repaired = concat({makeFrame(0x10, 1), zfix::bytesOf(ac3_128k2_48)});
  const std::string stream(repaired.begin(), repaired.end());
  const struct {
    const char* args;  // behind the program's name, as the shell reads them
    std::string out, err;
    int status;
    int outputMade;    // out.ac3: 0 not made, 1 the classic repair, 2 made (the robust repair)
  } cases[] = {
      {"in.ac3 out.ac3", kBanner + replaced, "", 0, 1},
      {"in.ac3 out.ac3 --robust", kBanner + replaced + summary, "", 0, 2},
      {"in.ac3 -r out.ac3", kBanner + replaced + summary, "", 0, 2},
      {"-q in.ac3 out.ac3", "", "", 0, 1},
      {"-rq in.ac3 out.ac3", "", "", 0, 2},
      {"in.ac3 --quiet out.ac3 --robust", "", "", 0, 2},
      // Behind an error line, its reason on standard error; under -q the reason alone.
      {"missing.ac3 out.ac3", kBanner + "Could not open missing.ac3 for reading \n\n",
       "zaltrin: missing.ac3: No such file or directory\n", 1, 0},
      {"-q missing.ac3 out.ac3", "", "zaltrin: missing.ac3: No such file or directory\n", 1, 0},
      {"in.ac3 no/such/dir/out.ac3", kBanner + "Could not open no/such/dir/out.ac3 for writing \n\n",
       "zaltrin: no/such/dir/out.ac3: No such file or directory\n", 1, 0},
      {"-- -in.ac3 out.ac3", kBanner + "Replacing Frame 2 (64ms) with silence\n", "", 0, 1},
      {"- out.ac3 < in.ac3", kBanner + replaced, "", 0, 1},
      {"- out.ac3 < /dev/null", kBanner + "- holds no AC-3 frame: nothing to repair\n", "", 1, 0},
      // A pipe is copied to a file of its own first, which is gone after the run.
      {"cat in.ac3 | zaltrin - out.ac3", kBanner + replaced, "", 0, 1},
      {"cat in.ac3 | zaltrin /dev/stdin out.ac3", kBanner + replaced, "", 0, 1},
      {"cat in.ac3 | zaltrin -q - -", stream, "", 0, 0},
      {"cat in.ac3 | TMPDIR=/no/such/dir zaltrin - -",
       "", kBanner + "Could not copy - to a temporary file in /no/such/dir: No such file or directory\n"
       "zaltrin: /no/such/dir: No such file or directory\n", 1, 0},
      {"in.ac3 -", stream, kBanner + replaced, 0, 0},
      {"-q in.ac3 -", stream, "", 0, 0},
      {"-x in.ac3 out.ac3", kBanner + "Unknown option: -x\n" + usage, "", 2, 0},
      {"in.ac3 out.ac3 --fast", kBanner + "Unknown option: --fast\n" + usage, "", 2, 0},
      {"-q --fast in.ac3 out.ac3", "", "Unknown option: --fast\n" + usage, 2, 0},
      {"in.ac3 out.ac3 --json", kBanner + "Option --json needs an argument\n" + usage, "", 2, 0},
      {"", kBanner + usage, "", 2, 0},
      {"in.ac3", kBanner + usage, "", 2, 0},
      {"in.ac3 out.ac3 extra", kBanner + usage, "", 2, 0},
      {"-- in.ac3 out.ac3 -r", kBanner + usage, "", 2, 0},
      {"in.ac3 out.ac3 /dev/stdout", "", kBanner + usage, 2, 0},
      // The report of the command line that is no run still goes to standard output.
      {"--json - in.ac3 -", "{", kBanner + "The output and the JSON report cannot both be standard output\n" + usage,
       2, 0},
      {"--json - in.ac3 /dev/stdout", "{",
       kBanner + "The output and the JSON report cannot both be standard output\n" + usage, 2, 0},
      {"-h", help, "", 0, 0},
      {"in.ac3 --help out.ac3", help, "", 0, 0},
      {"-V", version, "", 0, 0},
      {"in.ac3 out.ac3 --version", version, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ac3"), input);
    testutil::writeFile(dir.file("-in.ac3"), input);
    std::string ignored;
    const std::string folder = kExe.substr(0, kExe.rfind('/'));
    const std::string args = c.args;
    const std::string command = args.rfind("cat ", 0) == 0 ? args : "zaltrin " + args;  // a pipeline as given
    const int status = testutil::shell(
        "cd '" + dir.path() + "' && export PATH='" + folder + "':\"$PATH\" && " + command + " > stdout 2> stderr",
        &ignored);
    const std::string out = zprogText(testutil::readFile(dir.file("stdout")));
    EXPECT_EQ(c.out == "{" ? out.substr(0, 1) : out, c.out);
    EXPECT_EQ(zprogText(testutil::readFile(dir.file("stderr"))), c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(testutil::fileExists(dir.file("out.ac3")), c.outputMade != 0);
    if (c.outputMade == 1) {
      EXPECT_TRUE(testutil::readFile(dir.file("out.ac3")) == repaired);
    }
    EXPECT_FALSE(testutil::fileExists(dir.file("-")));
    EXPECT_EQ(testutil::namesIn(dir.path()), "-in.ac3 in.ac3 " + std::string(c.outputMade != 0 ? "out.ac3 " : "") +
                                                 "stderr stdout");
  }
}

TEST(ZaltrinRun, FilesThatCannotBeOpened) {
  testutil::TempDir dir;
  auto r = testutil::run(kExe, {"missing.ac3", "out.ac3"}, dir.path());
  EXPECT_EQ(r.out, kBanner + "Could not open missing.ac3 for reading \n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(testutil::fileExists(dir.file("out.ac3")));

  testutil::writeFile(dir.file("in.ac3"), makeFrame(0x10, 1));
  r = testutil::run(kExe, {"in.ac3", "no/such/dir/out.ac3"}, dir.path());
  EXPECT_EQ(r.out, kBanner + "Could not open no/such/dir/out.ac3 for writing \n\n");
  EXPECT_EQ(r.status, 1);
}

TEST(ZaltrinRun, OutputNamingTheInputIsRefused) {
  testutil::TempDir dir;
  const Bytes input = concat({makeFrame(0x10, 1), makeFrame(0x0C, 2)});
  testutil::writeFile(dir.file("in.ac3"), input);
  ASSERT_EQ(link(dir.file("in.ac3").c_str(), dir.file("hard.ac3").c_str()), 0);
  ASSERT_EQ(symlink("in.ac3", dir.file("soft.ac3").c_str()), 0);
  for (const std::string out : {"in.ac3", "./in.ac3", "hard.ac3", "soft.ac3"}) {
    const auto r = testutil::run(kExe, {"in.ac3", out}, dir.path());
    EXPECT_EQ(r.out, kBanner + "Input and output are the same file: " + out + "\n") << out;
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(testutil::readFile(dir.file("in.ac3")), input) << out;
  }
}

TEST(ZaltrinRun, ReadWriteAndRewindErrorsEndTheRunWithStatusOne) {
  testutil::TempDir dir;
  const Bytes input = concat({makeFrame(0x10, 1), makeFrame(0x10, 2)});
  testutil::writeFile(dir.file("in.ac3"), input);
  mkdir(dir.file("adir").c_str(), 0700);

  auto r = testutil::run(kExe, {"adir", "out.ac3"}, dir.path());
  EXPECT_EQ(r.out, kBanner + "Could not read adir: Is a directory\n");
  EXPECT_EQ(r.status, 1);

  r = testutil::run(kExe, {"in.ac3", "/dev/full"}, dir.path());
  EXPECT_EQ(r.out, kBanner + "Could not write /dev/full: No space left on device\n");
  EXPECT_EQ(r.status, 1);

}

}  // namespace
