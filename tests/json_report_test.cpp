// End to end: the --json report of both tools read back by Python's json module, on clean,
// damaged, refused and failed runs and with file names that are not text, its counts and the
// input offsets of its events checked against inputs whose damage lies at known places.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run.hpp"
#include "test_util.hpp"
#include "zaltrin_fixtures.hpp"

namespace {

using zfix::Bytes;
using zfix::concat;
using zfix::makeFrame;

const std::vector<testutil::ExternalTool> kPython = {{"python3", "python3"}};

// Python's repr of `expression`, evaluated with the report at `path` parsed as `d`.
std::string query(const std::string& path, const std::string& expression) {
  std::string out;
  const std::string script = "import json, os, sys; d = json.load(open(sys.argv[1], 'rb')); print(repr(" + expression + "))";
  const int status = testutil::shell("python3 -c \"" + script + "\" '" + path + "'", &out);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct ReportedRun {
  int status;
  std::string report;  // its path
};

// `exe` with `args` in `dir`, the report written to report.json.
ReportedRun runWithReport(const testutil::TempDir& dir, const std::string& exe, std::vector<std::string> args) {
  args.insert(args.begin(), {"--json", "report.json"});
  const testutil::RunResult r = testutil::run(exe, args, dir.path());
  return {r.status, dir.file("report.json")};
}

const char kZaltrinCore[] = "(d['tool'], d['outcome'], d['reason'], d['errno'], d['frames'], d['bytes_dropped'])";

TEST(JsonReport, ZaltrinCountsTimesAndOffsetsOfTheInput) {
  REQUIRE_TOOLS(kPython);
  zaltrin::ac3_crc_init();
  const Bytes a = makeFrame(0x10, 1), b = makeFrame(0x10, 2), c = makeFrame(0x10, 3);  // 512 bytes each
  const Bytes low = makeFrame(0x0C, 4), aux = makeFrame(0x0C, 5, 0xA2);                // 384 bytes: grown, refused
  const Bytes junk(100, 0x55);
  const Bytes lost(1000, 0x5C);  // where two frames of 512 bytes were lost
  const std::string frames = "{'read': %R, 'written': %W, 'intact': %I, 'replaced': %D, 'patched': %P, "
                             "'refused': %F, 'inserted': %N, 'restored': 0, 'repeated': %E}";
  const auto counts = [&frames](int r, int w, int i, int d, int p, int f, int n, int e = 0) {
    std::string s = frames;
    const std::pair<const char*, int> fields[] = {{"%R", r}, {"%W", w}, {"%I", i}, {"%D", d},
                                                  {"%P", p}, {"%F", f}, {"%N", n}, {"%E", e}};
    for (const auto& x : fields) s.replace(s.find(x.first), 2, std::to_string(x.second));
    return s;
  };
  const struct {
    const char* name;
    std::vector<std::string> options;
    Bytes input;
    std::string core, events, extra;
    int status;
  } cases[] = {
      {"clean", {}, concat({a, b, c}), "('zaltrin', 'clean', None, 0, " + counts(3, 3, 3, 0, 0, 0, 0) + ", 0)", "[]",
       "('classic', 'normal', 48000, 0.096, 0.096)", 0},
      // Frame 2 damaged at 612, frame 3 grown at 1124, frame 4 refused at 1508; 100 bytes of junk.
      {"damaged", {}, concat({a, junk, zfix::damaged(b), low, aux}),
       "('zaltrin', 'repaired', None, 0, " + counts(4, 4, 3, 1, 1, 1, 0) + ", 100)",
       "[('replaced', 2, 0.064, 612), ('patched', 3, 0.096, 1124), ('refused', 4, 0.128, 1508)]",
       "('classic', 'normal', 48000, 0.128, 0.128)", 0},
      // Two frames lost in 1000 bytes at 1024: frames 3 and 4 inserted, repeats of frame 2.
      {"robust, lost frames", {"--robust"}, concat({a, b, lost, c, makeFrame(0x10, 6)}),
       "('zaltrin', 'repaired', None, 0, " + counts(4, 6, 4, 0, 0, 0, 2, 2) + ", 1000)",
       "[('inserted', 3, 0.096, 1024), ('inserted', 4, 0.128, 1024)]",
       "('robust', 'normal', 48000, 0.128, 0.192)", 0},
      // 44.1 kHz: 1536 samples are 34.829 ms.
      {"44.1 kHz", {}, concat({makeFrame(0x50, 7), makeFrame(0x50, 8)}),
       "('zaltrin', 'clean', None, 0, " + counts(2, 2, 2, 0, 0, 0, 0) + ", 0)", "[]",
       "('classic', 'normal', 44100, 0.069659, 0.069659)", 0},
      {"refused", {}, Bytes(1, 0x0B),
       "('zaltrin', 'refused', 'the input holds no AC-3 frame', 0, " + counts(0, 0, 0, 0, 0, 0, 0) + ", 0)", "[]",
       "('classic', None, None, 0.0, 0.0)", 1},
      {"refused, robust", {"--robust"}, zfix::damaged(a),
       "('zaltrin', 'refused', 'the input holds no intact AC-3 frame', 0, " + counts(0, 0, 0, 0, 0, 0, 0) + ", 0)",
       "[]", "('robust', None, None, 0.0, 0.0)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ac3"), c.input);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"in.ac3", "out.ac3"});
    const ReportedRun r = runWithReport(dir, ZALTRIN_EXE, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(query(r.report, kZaltrinCore), c.core);
    EXPECT_EQ(query(r.report, "[(e['kind'], e['frame'], e['time'], e['offset']) for e in d['events']]"), c.events);
    EXPECT_EQ(query(r.report, "(d['mode'], d['byte_order'], d['sample_rate'], d['input_seconds'], d['output_seconds'])"),
              c.extra);
    // Every event but an inserted frame stands at a sync word of the input.
    EXPECT_EQ(query(r.report, "all(open('" + dir.file("in.ac3") +
                                  "', 'rb').read()[e['offset']:e['offset'] + 2] == b'\\x0b\\x77' "
                                  "for e in d['events'] if e['kind'] != 'inserted')"),
              "True");
  }
}

// The outcome of a clean, a repaired, a refused and a damage-left input, elementary stream and
// transport stream: in the report and the record of the run, with the exit status of a repair
// and of --check, which prints the same messages and writes nothing but its report.
TEST(JsonReport, ZaltrinOutcomesOfARepairAndOfACheck) {
  REQUIRE_TOOLS(kPython);
  using zaltrin::Outcome;
  zaltrin::ac3_crc_init();
  const Bytes a = makeFrame(0x10, 1), b = makeFrame(0x10, 2);
  const auto fixture = [](const char* name) { return testutil::readFile(std::string(TEST_DATA_DIR) + "/" + name); };
  const struct {
    const char* name;
    Bytes input;
    Outcome outcome;
    std::string outcomeAndDamage;
    int repairStatus, checkStatus;
  } cases[] = {
      {"elementary stream, clean", concat({a, b}), Outcome::Clean, "('clean', None)", 0, 0},
      {"elementary stream, repaired", concat({a, zfix::damaged(b)}), Outcome::Repaired, "('repaired', None)", 0, 3},
      {"elementary stream, refused", Bytes(1, 0x0B), Outcome::Refused, "('refused', None)", 1, 1},
      {"transport stream, clean", fixture("ts_ac3_atsc.ts"), Outcome::Clean, "('clean', None)", 0, 0},
      {"transport stream, a lost packet filled", fixture("ts_ac3_atsc_drop1.ts"), Outcome::Repaired,
       "('repaired', None)", 0, 3},
      // The PES lost where the PTS wraps: a new time base, nothing filled across it.
      {"transport stream, damage left", fixture("ts_ac3_wrap_droppeswrap.ts"), Outcome::DamageLeft,
       "('damage_left', {'gaps': 1, 'scrambled_packets': 0, 'transport_error_left': 0})", 0, 3},
  };
  const std::string outcome = "(d['outcome'], d.get('damage_left'))";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir repairDir, checkDir;
    testutil::writeFile(repairDir.file("in"), c.input);
    testutil::writeFile(checkDir.file("in"), c.input);
    const auto repaired = testutil::run(ZALTRIN_EXE, {"--json", "report.json", "in", "out"}, repairDir.path(), "zaltrin");
    EXPECT_EQ(repaired.status, c.repairStatus);
    EXPECT_EQ(query(repairDir.file("report.json"), outcome), c.outcomeAndDamage);
    EXPECT_EQ(testutil::fileExists(repairDir.file("out")), c.outcome != Outcome::Refused);
    EXPECT_EQ(repaired.out.find("Damage left as it is: gaps: 1, scrambled packets: 0, transport_error_indicator left set: 0\n") != std::string::npos,
              c.outcome == Outcome::DamageLeft)
        << repaired.out;

    const auto checked = testutil::run(ZALTRIN_EXE, {"--check", "--json", "report.json", "in"}, checkDir.path(), "zaltrin");
    EXPECT_EQ(checked.status, c.checkStatus);
    EXPECT_EQ(checked.out, repaired.out);
    EXPECT_EQ(query(checkDir.file("report.json"), outcome), c.outcomeAndDamage);
    EXPECT_EQ(query(checkDir.file("report.json"), "d['output']"), "None");
    EXPECT_EQ(testutil::namesIn(checkDir.path()), "in report.json");

    // The run as a library call: its record's outcome, whatever the status made of it.
    zaltrin::RunRequest request;
    const std::string inPath = checkDir.file("in");
    request.inPath = inPath.c_str();
    request.check = true;
    FILE* nowhere = std::fopen("/dev/null", "w");
    ASSERT_NE(nowhere, nullptr);
    const repair::Streams to{nowhere, nowhere};
    const zaltrin::RunRecord record = zaltrin::runFiles(request, to, nullptr, "zaltrin");
    std::fclose(nowhere);
    EXPECT_EQ(static_cast<int>(record.outcome), static_cast<int>(c.outcome));
    EXPECT_EQ(record.damageLeft.total(), c.outcome == Outcome::DamageLeft ? 1u : 0u);
  }
}

// The layout and rate of the stream as its first intact frame gives them, on encoder output.
TEST(JsonReport, ZaltrinLayoutOfRealStreams) {
  REQUIRE_TOOLS(kPython);
  const struct {
    const char* fixture;
    std::string expected;
  } cases[] = {{"stereo44_128k.ac3", "(44100, '2/0', 'repaired')"}, {"surround48_448k.ac3", "(48000, '3/2+LFE', 'clean')"}};
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const ReportedRun r = runWithReport(dir, ZALTRIN_EXE, {std::string(TEST_DATA_DIR) + "/" + c.fixture, "out.ac3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(query(r.report, "(d['sample_rate'], d['layout'], d['outcome'])"), c.expected) << c.fixture;
  }
}

TEST(JsonReport, ZaltrinFailedRunsAndNamesThatAreNotText) {
  REQUIRE_TOOLS(kPython);
  zaltrin::ac3_crc_init();
  testutil::TempDir dir;
  const Bytes input = concat({makeFrame(0x10, 1), zfix::damaged(makeFrame(0x10, 2))});
  testutil::writeFile(dir.file("in.ac3"), input);
  if (access("/dev/full", W_OK) == 0) {
    const ReportedRun full = runWithReport(dir, ZALTRIN_EXE, {"in.ac3", "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(query(full.report, "(d['outcome'], d['reason'], d['error'], d['errno'], d['output'], len(d['events']))"),
              "('failed', 'could not write the output', 'No space left on device', 28, '/dev/full', 1)");
    // The report itself on a full disk: the run fails, saying so, before the output is
    // committed: the old OUT stays.
    testutil::writeFile(dir.file("out.ac3"), {1, 2});
    const testutil::RunResult r = testutil::run(ZALTRIN_EXE, {"--json", "/dev/full", "in.ac3", "out.ac3"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Could not write /dev/full: No space left on device\n"), std::string::npos) << r.out;
    EXPECT_EQ(testutil::readFile(dir.file("out.ac3")), (Bytes{1, 2}));
    EXPECT_EQ(testutil::namesIn(dir.path()), "in.ac3 out.ac3 report.json");  // report.json: the run above
  }
  const ReportedRun missing = runWithReport(dir, ZALTRIN_EXE, {"missing.ac3", "out.ac3"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(query(missing.report, "(d['outcome'], d['reason'], d['errno'])"),
            "('failed', 'could not open the input', 2)");
  // A report over the input or the output would empty it: refused, the files left alone.
  for (const auto& tool : {std::string(ZALTRIN_EXE), std::string(QUORVANE_EXE)}) {
    for (const char* report : {"in.ac3", "out.ac3"}) {
      testutil::writeFile(dir.file("out.ac3"), {1, 2});
      std::vector<std::string> args = {"--json", report, "in.ac3", "out.ac3"};
      if (tool == QUORVANE_EXE) args.push_back("188");
      const testutil::RunResult r = testutil::run(tool, args, dir.path());
      EXPECT_EQ(r.status, 1) << tool << " " << report;
      EXPECT_NE(r.out.find(std::string("The JSON report would be written over the input or the output: ") + report),
                std::string::npos)
          << r.out;
      EXPECT_EQ(testutil::readFile(dir.file("in.ac3")), input);
      EXPECT_EQ(testutil::readFile(dir.file("out.ac3")), (Bytes{1, 2}));
    }
  }
  // A report named as an output not there yet would be lost under the output's rename: refused
  // before anything is read, nothing made.
  for (const char* report : {"new.ac3", "./new.ac3"}) {
    const testutil::RunResult r = testutil::run(ZALTRIN_EXE, {"--json", report, "in.ac3", "new.ac3"}, dir.path());
    EXPECT_EQ(r.status, 1) << report;
    EXPECT_NE(r.out.find(std::string("The JSON report would be written over the input or the output: ") + report),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(testutil::fileExists(dir.file("new.ac3")));
  }
  // -q changes the text alone, not the report.
  ASSERT_EQ(testutil::run(ZALTRIN_EXE, {"--json", "plain.json", "in.ac3", "out.ac3"}, dir.path()).status, 0);
  ASSERT_EQ(testutil::run(ZALTRIN_EXE, {"-q", "--json", "quiet.json", "in.ac3", "out.ac3"}, dir.path()).status, 0);
  EXPECT_EQ(testutil::readFile(dir.file("plain.json")), testutil::readFile(dir.file("quiet.json")));
  const ReportedRun usage = runWithReport(dir, ZALTRIN_EXE, {"in.ac3"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(query(usage.report, "(d['outcome'], d['reason'], d['input'])"), "('failed', 'command line', None)");

  // A newline, a quote, a backslash, a tab, a control character and bytes that are no UTF-8 (a lone 0xFF, a cut
  // sequence) around valid UTF-8: the bytes come back whole through surrogateescape.
  const std::string name = std::string("a\nb\"c\\d\te\xff") + "f\xc3" + "g\xc3\xa9\x01.ac3";
  testutil::writeFile(dir.file(name), input);
  const ReportedRun odd = runWithReport(dir, ZALTRIN_EXE, {name, "out.ac3"});
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(query(odd.report, "(os.fsencode(d['input']), d['outcome'])"),
            "(b'a\\nb\"c\\\\d\\te\\xfff\\xc3g\\xc3\\xa9\\x01.ac3', 'repaired')");
}

// TS packets: 0x47 and payload without 0x47.
Bytes packet(int n) {
  Bytes p(188, static_cast<uint8_t>(0x10 + n % 32));
  p[0] = 0x47;
  return p;
}

TEST(JsonReport, QuorvaneCountsAndOffsetsOfTheSyncErrors) {
  REQUIRE_TOOLS(kPython);
  Bytes clean;
  for (int n = 0; n < 6; ++n) clean = concat({clean, packet(n)});
  // 3 stray bytes at 376 (after packet 2), a packet that lost 20 bytes at 751 (its 4th).
  Bytes cut = packet(3);
  cut.resize(168);
  const Bytes damaged = concat({packet(0), packet(1), Bytes(3, 0x00), packet(2), cut, packet(4), packet(5), packet(6)});
  const Bytes lostBytes = concat({packet(0), packet(1), cut, packet(4), packet(5), packet(6)});  // 168 bytes at 376
  const struct {
    const char* name;
    std::vector<std::string> args;
    Bytes input;
    std::string expected;
    int status;
  } cases[] = {
      {"clean", {"in.ts", "out.ts", "188"}, clean,
       "('clean', 188, {'written': 6, 'dropped': 0}, 0, 0, [])", 0},
      // The classic loop: after the stray bytes it locks again at 379; the short packet takes
      // the head of the next one, and the window slides on to the packet behind it.
      // The classic loop: after the stray bytes it locks again at 379; the short packet at 567
      // takes the head of the next one, and the window slides from 755 to the packet behind it.
      {"damaged", {"in.ts", "out.ts", "188"}, damaged,
       "('repaired', 188, {'written': 6, 'dropped': 0}, 2, 171, [('sync error', 3, 376), ('sync error', 5, 755)])", 0},
      // The robust loop locks only at 735, where three sync bytes follow one another.
      {"damaged, robust", {"--robust", "in.ts", "out.ts", "188"}, damaged,
       "('repaired', 188, {'written': 5, 'dropped': 0}, 1, 359, [('sync error', 3, 376)])", 0},
      {"lost bytes, robust", {"--robust", "in.ts", "out.ts", "188"}, lostBytes,
       "('repaired', 188, {'written': 5, 'dropped': 1}, 1, 168, [('cut packet', 3, 376)])", 0},
      {"refused", {"in.ts", "out.ts", "188"}, Bytes(300, 0x00),
       "('refused', 188, {'written': 0, 'dropped': 0}, 1, 300, [('sync error', 1, 0), ('eof', 1, 300)])", 1},
      {"refused length", {"--robust", "in.ts", "out.ts", "auto"}, Bytes(100, 0x00),
       "('refused', None, {'written': 0, 'dropped': 0}, 0, 0, [])", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ts"), c.input);
    const ReportedRun r = runWithReport(dir, QUORVANE_EXE, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(query(r.report, "(d['outcome'], d['packet_length'], d['packets'], d['sync_errors'], d['bytes_dropped'], "
                              "[(e['kind'], e['packet'], e['offset']) for e in d['events']])"),
              c.expected);
    EXPECT_EQ(query(r.report, "(d['tool'], d['input'], d['output'])"), "('quorvane', 'in.ts', 'out.ts')");
  }
  if (access("/dev/full", W_OK) == 0) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ts"), clean);
    const ReportedRun full = runWithReport(dir, QUORVANE_EXE, {"in.ts", "/dev/full", "188"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(query(full.report, "(d['outcome'], d['reason'], d['error'], d['errno'])"),
              "('failed', 'could not write the output', 'No space left on device', 28)");
  }
}

}  // namespace
