// End to end: the built quorvane run in a temporary directory, with its standard
// output, output bytes and exit status compared exactly, as one table of cases.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace {

using testutil::Bytes;

const std::string kBanner =
    "Quorvane - ISO 13818-1/MPEG2 Transportstream fixer - V1.0\r\n"
    "Realigns transport stream packets on the sync byte and writes 188-byte packets\r\n"
    "\r\n";
const std::string kUsage =
    "Usage: QUORVANE [-h] [-V] [-q] [-r] [--json FILE] InputFile OutputFile PacketLength\r\n"
    "       QUORVANE --check [-q] [-r] [--json FILE] InputFile PacketLength\r\n"
    "Packetlength should be 188 or 204 for most applications, 192 for M2TS files;\r\n"
    "with -r it may be auto, or left out for auto: found from the input's first 64 KiB.\r\n";
const std::string kOptions =
    "  -r, --robust  lock only on confirmed packet starts, drop packets that lost bytes; PacketLength may be auto\r\n"
    "  --check  judge the input as a run would, write nothing; exit 3 on sync errors or bytes dropped\r\n"
    "  -q, --quiet  no banner and no other lines but errors, which go to standard error\r\n"
    "  --json FILE  write a JSON report of the run to FILE (- for standard output)\r\n"
    "  -h, --help  print this help, and exit\r\n"
    "  -V, --version  print the program's name and version, and exit\r\n"
    "  InputFile or OutputFile may be -: standard input or standard output\r\n";
const std::string kLicence = "Free software under the MIT licence, copyright the broadcast-repair authors\r\n";
const std::string kInvalid = "Invalid packet size\r\n";
const std::string kAutoNeedsRobust = "Packet length auto needs --robust (-r)\r\n" + kUsage;
const std::string kNothing = "in.ts holds no packet of 188 bytes that begins with the sync byte 0x47: nothing written\r\n";

// Packet number `n` of `length` bytes: 0x47, then payload without 0x47.
Bytes pkt(int n, int length = 188) {
  Bytes p(static_cast<size_t>(length));
  p[0] = 0x47;
  for (int i = 1; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(n * 37 + i * 3 + 1);
    p[static_cast<size_t>(i)] = b == 0x47 ? 0x48 : b;
  }
  return p;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes packets(int first, int count, int length = 188) {
  Bytes all;
  for (int n = first; n < first + count; ++n) all = cat({all, pkt(n, length)});
  return all;
}

Bytes stray(size_t count) {
  Bytes s(count);
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<uint8_t>(0x80 + i % 64);  // never 0x47
  return s;
}

Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
Bytes withoutByte(Bytes b, size_t at) {
  b.erase(b.begin() + static_cast<long>(at));
  return b;
}
Bytes zeroFilled(Bytes b) {
  b.resize(188, 0);
  return b;
}

// What a run that got past both opens prints after the banner.
std::string runLines(const std::string& length, unsigned count, bool eof = false,
                     const std::string& out = "out.ts") {
  char found[64];
  std::snprintf(found, sizeof found, "Found 0x%08X incomplete packets/sync errors\r\n", count);
  return "In in.ts\r\nOut " + out + "\r\nPacket length " + length + "\r\n" + (eof ? "EOF\r\n" : "") +
         found + "Done\r\n";
}
// What a --check run that opened its input prints after the banner: no Out line.
std::string checkLines(const std::string& length, unsigned count) {
  const std::string lines = runLines(length, count);
  return "In in.ts\r\n" + lines.substr(lines.find("Packet length"));
}
std::string failedRunLines(const std::string& message, const std::string& out = "out.ts") {
  return "In in.ts\r\nOut " + out + "\r\nPacket length 188\r\n" + message;
}

enum class Output { Absent, Equals, Unchecked };

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  bool haveInput;                                 // in.ts is written with `input`
  Bytes input;
  std::string shown;                              // standard output after the banner
  int status;
  Output output;                                  // what becomes of out.ts
  Bytes expected;                                 // out.ts when Output::Equals
  std::function<void(const std::string&)> setup;  // runs in the directory first
};

// A failing case is named by its name, not dumped as bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kRun188 = {"in.ts", "out.ts", "188"};

std::vector<CliCase> cases() {
  const Bytes aligned = packets(0, 4);
  Bytes tenStretches = pkt(0);
  for (int n = 1; n <= 10; ++n) tenStretches = cat({tenStretches, stray(static_cast<size_t>(n)), pkt(n)});
  const Bytes longerOld(10 * 188, 0xEE);
  const std::string isDir = std::strerror(EISDIR);
  const std::string noSpace = std::strerror(ENOSPC);
  auto makeDir = [](const std::string& d) { mkdir((d + "/in.ts").c_str(), 0700); };
  auto writeLongerOld = [longerOld](const std::string& d) { testutil::writeFile(d + "/out.ts", longerOld); };
  auto hardLink = [](const std::string& d) { ASSERT_EQ(link((d + "/in.ts").c_str(), (d + "/out.ts").c_str()), 0); };
  auto symLink = [](const std::string& d) { ASSERT_EQ(symlink("in.ts", (d + "/out.ts").c_str()), 0); };

  std::vector<CliCase> c = {
      {"AlignedUnchanged", kRun188, true, aligned, runLines("188", 0), 0, Output::Equals, aligned, {}},
      {"StrayBytesAhead", kRun188, true, cat({stray(5), aligned}), runLines("188", 1), 0, Output::Equals,
       aligned, {}},
      {"ThreeStretchesBetween", kRun188, true,
       cat({pkt(0), stray(1), pkt(1), stray(7), pkt(2), stray(300), pkt(3)}), runLines("188", 3), 0,
       Output::Equals, aligned, {}},
      {"TenStretchesCountInHex", kRun188, true, tenStretches, runLines("188", 10), 0, Output::Equals,
       packets(0, 11), {}},
      // The short packet ends on the next sync byte; the late window slides through the
      // rest of that packet and locks on the one after it.
      {"PacketLostAByte", kRun188, true, cat({pkt(0), withoutByte(pkt(1), 100), packets(2, 3)}),
       runLines("188", 1), 0, Output::Equals,
       cat({pkt(0), withoutByte(pkt(1), 100), Bytes{0x47}, pkt(3), pkt(4)}), {}},
      {"StrayZeroThenSyncByte", kRun188, true, cat({Bytes{0x00, 0x47}, packets(0, 3)}), runLines("188", 2), 0,
       Output::Equals, cat({Bytes{0x47}, head(pkt(0), 187), pkt(1), pkt(2)}), {}},
      // The incomplete window is not written.
      {"InputEndsWhileResynchronising", kRun188, true, cat({packets(0, 2), stray(200)}),
       runLines("188", 1, true), 0, Output::Equals, packets(0, 2), {}},
      {"PartialLastPacketDropped", kRun188, true, cat({packets(0, 2), head(pkt(2), 100)}), runLines("188", 0), 0,
       Output::Equals, packets(0, 2), {}},
      {"Packets204Cut", {"in.ts", "out.ts", "204"}, true, packets(0, 3, 204), runLines("204", 0), 0,
       Output::Equals, packets(0, 3), {}},
      // No packet written: refused, an old output kept.
      {"EmptyInput", kRun188, true, {}, failedRunLines(kNothing), 1, Output::Absent, {}, {}},
      {"NoSyncByteKeepsTheOldOutput", kRun188, true, stray(1000), failedRunLines("EOF\r\n" + kNothing), 1, Output::Equals,
       longerOld, writeLongerOld},
      {"NoArguments", {}, false, {}, kUsage, 2, Output::Absent, {}, {}},
      {"OneArgument", {"in.ts"}, true, aligned, kUsage, 2, Output::Absent, {}, {}},
      {"TwoArguments", {"in.ts", "out.ts"}, true, aligned, kUsage, 2, Output::Absent, {}, {}},
      {"FourArguments", {"in.ts", "out.ts", "188", "x"}, true, aligned, kUsage, 2, Output::Absent, {}, {}},
      {"ShortHelp", {"-h"}, false, {}, kUsage + kOptions + kLicence, 0, Output::Absent, {}, {}},
      {"LongHelp", {"--help"}, false, {}, kUsage + kOptions + kLicence, 0, Output::Absent, {}, {}},
      {"LengthMinusOne", {"in.ts", "out.ts", "-1"}, true, aligned, kInvalid, 2, Output::Absent, {}, {}},
      {"LengthZero", {"in.ts", "out.ts", "0"}, true, aligned, kInvalid, 2, Output::Absent, {}, {}},
      {"LengthWithoutDigits", {"in.ts", "out.ts", "abc"}, true, aligned, kInvalid, 2, Output::Absent, {}, {}},
      {"Length501", {"in.ts", "out.ts", "501"}, true, aligned, kInvalid, 2, Output::Absent, {}, {}},
      {"Length1000", {"in.ts", "out.ts", "1000"}, true, aligned, kInvalid, 2, Output::Absent, {}, {}},
      {"Length1001", {"in.ts", "out.ts", "1001"}, true, aligned, kInvalid, 2, Output::Absent, {}, {}},
      {"LengthHuge", {"in.ts", "out.ts", "99999999999999"}, true, aligned, kInvalid, 2, Output::Absent, {}, {}},
      // Length 1: each sync byte is a packet, zero-filled to 188; the last one slides to the end.
      {"Length1", {"in.ts", "out.ts", "1"}, true, packets(0, 3), runLines("1", 3, true), 0, Output::Equals,
       cat({zeroFilled({0x47}), zeroFilled({0x47}), zeroFilled({0x47})}), {}},
      // Length 187 on 188-byte packets: one move per packet realigns; the unread 188th byte is zero.
      {"Length187", {"in.ts", "out.ts", "187"}, true, packets(0, 3), runLines("187", 2), 0, Output::Equals,
       cat({zeroFilled(head(pkt(0), 187)), zeroFilled(head(pkt(1), 187)), zeroFilled(head(pkt(2), 187))}), {}},
      {"Length500", {"in.ts", "out.ts", "500"}, true, packets(0, 3, 500), runLines("500", 0), 0, Output::Equals,
       cat({head(pkt(0, 500), 188), head(pkt(1, 500), 188), head(pkt(2, 500), 188)}), {}},
      {"LengthFollowedByLetters", {"in.ts", "out.ts", "188abc"}, true, aligned, runLines("188", 0), 0,
       Output::Equals, aligned, {}},
      {"LengthWithSpaceAndSign", {"in.ts", "out.ts", " +204"}, true, packets(0, 2, 204), runLines("204", 0), 0,
       Output::Equals, packets(0, 2), {}},
      {"MissingInput", kRun188, false, {}, "Unable to open input file\r\n", 1, Output::Absent, {}, {}},
      {"OutputInMissingFolder", {"in.ts", "nowhere/out.ts", "188"}, true, aligned,
       "Unable to open output file\r\n", 1, Output::Absent, {}, {}},
      {"LongerOutputTruncated", kRun188, true, packets(0, 2), runLines("188", 0), 0, Output::Equals,
       packets(0, 2), writeLongerOld},
      {"OutputIsInput", {"in.ts", "in.ts", "188"}, true, aligned, "Input and output are the same file\r\n", 1,
       Output::Absent, {}, {}},
      {"OutputIsHardLinkToInput", kRun188, true, aligned, "Input and output are the same file\r\n", 1,
       Output::Equals, aligned, hardLink},
      {"OutputIsSymlinkToInput", kRun188, true, aligned, "Input and output are the same file\r\n", 1,
       Output::Unchecked, {}, symLink},
      // The first read fails before the output is opened: an existing output stays as it
      // was, and an output that could not be opened is never tried.
      {"InputIsDirectory", kRun188, false, {}, "Unable to read input file: " + isDir + "\r\n", 1, Output::Equals,
       longerOld, [=](const std::string& d) {
         makeDir(d);
         writeLongerOld(d);
       }},
      {"InputIsDirectoryOutputInMissingFolder", {"in.ts", "nowhere/out.ts", "188"}, false, {},
       "Unable to read input file: " + isDir + "\r\n", 1, Output::Absent, {}, makeDir},
  };
  // --check: the same judgement, no output; exit 3 when a run would drop bytes.
  const std::vector<std::string> check188 = {"--check", "in.ts", "188"};
  const std::vector<CliCase> checks = {
      {"CheckClean", check188, true, aligned, checkLines("188", 0), 0, Output::Absent, {}, {}},
      {"CheckStrayBytes", check188, true, cat({stray(5), aligned}), checkLines("188", 1), 3, Output::Absent, {}, {}},
      {"CheckPartialLastPacketOnly", check188, true, cat({aligned, head(pkt(4), 100)}), checkLines("188", 0), 3,
       Output::Absent, {}, {}},
      {"Check204IsClean", {"--check", "in.ts", "204"}, true, packets(0, 3, 204), checkLines("204", 0), 0,
       Output::Absent, {}, {}},
      {"CheckKeepsTheOldOutput", check188, true, cat({stray(5), aligned}), checkLines("188", 1), 3, Output::Equals,
       longerOld, writeLongerOld},
      {"CheckMissingInput", check188, false, {}, "Unable to open input file\r\n", 1, Output::Absent, {}, {}},
      {"CheckNoPacket", check188, true, stray(1000), "In in.ts\r\nPacket length 188\r\nEOF\r\n" + kNothing, 1,
       Output::Absent, {}, {}},
      {"CheckWithAnOutputName", {"--check", "in.ts", "out.ts", "188"}, true, aligned, kUsage, 2, Output::Absent, {}, {}},
      {"CheckWithoutLength", {"--check", "in.ts"}, true, aligned, kUsage, 2, Output::Absent, {}, {}},
      {"CheckAutoWithoutRobust", {"--check", "in.ts", "auto"}, true, aligned, kAutoNeedsRobust, 2, Output::Absent, {},
       {}},
  };
  c.insert(c.end(), checks.begin(), checks.end());
  if (access("/dev/full", W_OK) == 0) {
    c.push_back({"OutputDeviceFull", {"in.ts", "/dev/full", "188"}, true, aligned,
                 failedRunLines("Unable to write output file: " + noSpace + "\r\n", "/dev/full"), 1,
                 Output::Absent, {}, {}});
  }
  return c;
}

class QuorvaneCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(QuorvaneCli, Run) {
  const CliCase& c = GetParam();
  testutil::TempDir dir;
  if (c.haveInput) testutil::writeFile(dir.file("in.ts"), c.input);
  if (c.setup) c.setup(dir.path());
  testutil::RunResult r = testutil::run(QUORVANE_EXE, c.args, dir.path());
  EXPECT_EQ(r.out, kBanner + c.shown);
  EXPECT_EQ(r.status, c.status);
  if (c.output == Output::Absent) {
    EXPECT_FALSE(testutil::fileExists(dir.file("out.ts")));
  } else if (c.output == Output::Equals) {
    EXPECT_EQ(testutil::readFile(dir.file("out.ts")), c.expected);
  }
  // Whatever happens, the input is never changed.
  if (c.haveInput) {
    EXPECT_EQ(testutil::readFile(dir.file("in.ts")), c.input);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuorvaneCli, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CliCase>& i) { return i.param.name; });

// ---- --robust ------------------------------------------------------------------

// What a completed --robust run prints after the banner: the classic lines, then the summary.
std::string robustLines(const std::string& length, unsigned syncErrors, unsigned written, unsigned cut,
                        unsigned dropped, bool eof = false) {
  return runLines(length, syncErrors, eof) + "Summary: " + std::to_string(written) + " packets written, " +
         std::to_string(cut) + " packets dropped that lost bytes, " + std::to_string(dropped) +
         " bytes dropped, " + std::to_string(syncErrors) + " sync errors\r\n";
}

// An M2TS packet: a 4-byte timestamp header in front of the transport_packet.
Bytes m2ts(int n) { return cat({Bytes{0x00, 0x1F, 0x2E, static_cast<uint8_t>(n)}, pkt(n)}); }

std::vector<CliCase> robustCases() {
  const Bytes aligned = packets(0, 4);
  const Bytes longerOld(10 * 188, 0xEE);
  const std::string isDir = std::strerror(EISDIR);
  auto writeLongerOld = [longerOld](const std::string& d) { testutil::writeFile(d + "/out.ts", longerOld); };
  auto run = [](const std::string& length) { return std::vector<std::string>{"--robust", "in.ts", "out.ts", length}; };
  const Bytes straySyncBytes = {0x00, 0x47, 0x01, 0x47, 0x02};
  const std::string notFound =
      "Packet length not found: no run of sync bytes 188, 192 or 204 bytes apart in the first 64 KiB\r\n";

  return {
      {"Aligned", run("188"), true, aligned, robustLines("188", 0, 4, 0, 0), 0, Output::Equals, aligned, {}},
      {"StraySyncBytesBetween", run("188"), true, cat({pkt(0), straySyncBytes, packets(1, 3)}),
       robustLines("188", 1, 4, 0, 5), 0, Output::Equals, aligned, {}},
      {"StraySyncByteAhead", run("188"), true, cat({Bytes{0x00, 0x47}, packets(0, 3)}),
       robustLines("188", 1, 3, 0, 2), 0, Output::Equals, packets(0, 3), {}},
      // The short packet is dropped and the intact one behind it kept.
      {"PacketLostAByte", run("188"), true, cat({pkt(0), withoutByte(pkt(1), 100), packets(2, 3)}),
       robustLines("188", 1, 4, 1, 187), 0, Output::Equals, cat({pkt(0), packets(2, 3)}), {}},
      {"InputEndsWhileLocking", run("188"), true, cat({packets(0, 2), stray(200)}),
       robustLines("188", 1, 2, 0, 200, true), 0, Output::Equals, packets(0, 2), {}},
      {"PartialLastPacketDropped", run("188"), true, cat({packets(0, 2), head(pkt(2), 100)}),
       robustLines("188", 0, 2, 0, 100), 0, Output::Equals, packets(0, 2), {}},
      {"AutoFinds204", run("auto"), true, packets(0, 3, 204), robustLines("204", 0, 3, 0, 0), 0, Output::Equals,
       packets(0, 3), {}},
      // The last M2TS packet lacks only the next header: it is written.
      {"AutoFindsM2tsWithItsLastPacket", run("auto"), true, head(cat({m2ts(0), m2ts(1), m2ts(2), m2ts(3)}), 4 * 192),
       robustLines("192", 1, 4, 0, 4), 0, Output::Equals, packets(0, 4), {}},
      {"AutoFindsNothing", run("auto"), true, stray(1000), notFound, 2, Output::Equals, longerOld, writeLongerOld},
      {"AutoOnEmptyInput", run("auto"), true, {}, notFound, 2, Output::Absent, {}, {}},
      {"ContradictedLengthRefused", run("204"), true, packets(0, 10),
       "Packet length 204 does not fit the input: its sync bytes repeat every 188 bytes\r\n", 2, Output::Equals,
       longerOld, writeLongerOld},
      {"M2tsRunWith188Refused", run("188"), true, cat({m2ts(0), m2ts(1), m2ts(2), m2ts(3), m2ts(4), m2ts(5), m2ts(6), m2ts(7)}),
       "Packet length 188 does not fit the input: its sync bytes repeat every 192 bytes\r\n", 2, Output::Absent,
       {}, {}},
      {"EmptyInput", run("188"), true, {}, failedRunLines(kNothing), 1, Output::Absent, {}, {}},
      {"InvalidLength", run("0"), true, aligned, kInvalid, 2, Output::Absent, {}, {}},
      {"AutoWithoutTheOption", {"in.ts", "out.ts", "auto"}, true, aligned, kAutoNeedsRobust, 2, Output::Absent, {},
       {}},
      // Left out, the packet length is auto: the same lines and output as AutoFinds204.
      {"LengthLeftOutIsAuto", {"--robust", "in.ts", "out.ts"}, true, packets(0, 3, 204),
       robustLines("204", 0, 3, 0, 0), 0, Output::Equals, packets(0, 3), {}},
      {"OneArgument", {"--robust", "in.ts"}, true, aligned, kUsage, 2, Output::Absent, {}, {}},
      {"CheckAuto", {"--check", "--robust", "in.ts"}, true, cat({stray(3), packets(0, 3, 204)}),
       "In in.ts\r\nPacket length 204\r\nFound 0x00000001 incomplete packets/sync errors\r\nDone\r\n"
       "Summary: 3 packets written, 0 packets dropped that lost bytes, 3 bytes dropped, 1 sync errors\r\n",
       3, Output::Absent, {}, {}},
      {"CheckCleanAuto", {"--check", "--robust", "in.ts", "auto"}, true, packets(0, 3, 204),
       "In in.ts\r\nPacket length 204\r\nFound 0x00000000 incomplete packets/sync errors\r\nDone\r\n"
       "Summary: 3 packets written, 0 packets dropped that lost bytes, 0 bytes dropped, 0 sync errors\r\n",
       0, Output::Absent, {}, {}},
      {"FourArguments", {"--robust", "in.ts", "out.ts", "188", "x"}, true, aligned, kUsage, 2, Output::Absent, {}, {}},
      {"UnknownOption", {"--fast", "in.ts", "out.ts", "188"}, true, aligned, "Unknown option --fast\r\n" + kUsage, 2,
       Output::Absent, {}, {}},
      {"UnknownOptionBehindRobust", {"--robust", "--fast", "in.ts", "out.ts", "188"}, true, aligned,
       "Unknown option --fast\r\n" + kUsage, 2, Output::Absent, {}, {}},
      // A name that starts with "-" comes behind "--", which ends the options.
      {"InputNamedLikeAnOption", {"--", "--in.ts", "out.ts", "188"}, false, {},
       "In --in.ts\r\nOut out.ts\r\nPacket length 188\r\nFound 0x00000000 incomplete packets/sync errors\r\nDone\r\n",
       0, Output::Equals, aligned, [aligned](const std::string& d) { testutil::writeFile(d + "/--in.ts", aligned); }},
      {"InputIsDirectory", run("188"), false, {}, "Unable to read input file: " + isDir + "\r\n", 1, Output::Equals,
       longerOld,
       [=](const std::string& d) {
         mkdir((d + "/in.ts").c_str(), 0700);
         writeLongerOld(d);
       }},
      {"OutputIsInput", {"--robust", "in.ts", "in.ts", "188"}, true, aligned, "Input and output are the same file\r\n",
       1, Output::Absent, {}, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Robust, QuorvaneCli, ::testing::ValuesIn(robustCases()),
                         [](const ::testing::TestParamInfo<CliCase>& i) { return i.param.name; });

// --check judges as a run does: its JSON report is the run's, but for the output it names
// (none), and it leaves the report alone in the directory.
TEST(QuorvaneCliCheck, ReportIsTheRunsWithoutAnOutput) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    Bytes input;
    int status;              // of --check
    const char* outcome;
  } cases[] = {
      {"clean", {}, packets(0, 4), 0, "\"outcome\":\"clean\""},
      {"stray bytes", {}, cat({pkt(0), stray(7), packets(1, 3)}), 3, "\"outcome\":\"repaired\""},
      {"partial last packet", {}, cat({packets(0, 4), head(pkt(4), 50)}), 3, "\"outcome\":\"repaired\""},
      {"cut packet, robust", {"-r"}, cat({pkt(0), withoutByte(pkt(1), 100), packets(2, 3)}), 3,
       "\"outcome\":\"repaired\""},
      {"no packet", {}, stray(1000), 1, "\"outcome\":\"refused\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ts"), c.input);
    std::vector<std::string> run = c.options, check = c.options;
    run.insert(run.end(), {"--json", "run.json", "in.ts", "out.ts", "188"});
    check.insert(check.end(), {"--json", "check.json", "--check", "in.ts", "188"});
    testutil::run(QUORVANE_EXE, run, dir.path());
    const Bytes runReport = testutil::readFile(dir.file("run.json"));
    ASSERT_EQ(unlink(dir.file("run.json").c_str()), 0);
    unlink(dir.file("out.ts").c_str());
    EXPECT_EQ(testutil::run(QUORVANE_EXE, check, dir.path()).status, c.status);
    std::string listing;
    testutil::shell("ls '" + dir.path() + "'", &listing);
    EXPECT_EQ(listing, "check.json\nin.ts\n");
    std::string want(runReport.begin(), runReport.end());
    const std::string output = "\"output\":\"out.ts\"";
    ASSERT_NE(want.find(output), std::string::npos) << want;
    want.replace(want.find(output), output.size(), "\"output\":null");
    const Bytes got = testutil::readFile(dir.file("check.json"));
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    EXPECT_NE(want.find(c.outcome), std::string::npos) << want;
  }
}

// `auto` through a pipe that delivers the stream in pieces: the length is found once
// the input has ended, short of 64 KiB.
TEST(QuorvaneCliRobust, AutoThroughAPipe) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ts"), cat({stray(3), packets(0, 6, 204)}));
  std::string shown;
  int status = testutil::shell("cd '" + dir.path() +
                                   "' && { head -c 300 in.ts; sleep 0.2; tail -c +301 in.ts; } | '" QUORVANE_EXE
                                   "' --robust /dev/stdin out.ts auto",
                               &shown);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown, kBanner + "In /dev/stdin\r\nOut out.ts\r\nPacket length 204\r\n"
                             "Found 0x00000001 incomplete packets/sync errors\r\nDone\r\n"
                             "Summary: 6 packets written, 0 packets dropped that lost bytes, 3 bytes dropped,"
                             " 1 sync errors\r\n");
  EXPECT_EQ(testutil::readFile(dir.file("out.ts")), packets(0, 6));
}

// A write that the file size limit cuts short is completed as far as the limit allows,
// then reported: the output keeps the bytes before it. Also where the limit falls in a
// long run of packets written together with packets gathered in front of it, in the first
// piece of such a run and in a later one.
TEST(QuorvaneCliLimits, ShortWriteIsAWriteError) {
  Bytes longRuns;
  for (int stretch = 0; stretch < 6; ++stretch) {
    longRuns = cat({longRuns, stray(static_cast<size_t>(stretch) + 1)});
    for (int n = 0; n < 2000; ++n) {
      const Bytes p = pkt(n);
      longRuns.insert(longRuns.end(), p.begin(), p.end());
    }
  }
  struct Case {
    const char* name;
    Bytes input;
    int limitBlocks;  // the file size limit, in the shell's units of 512 bytes
  } cases[] = {
      {"final write", packets(0, 20), 2},
      {"first run", longRuns, 195},
      {"bytes held back and the next run", longRuns, 736},
      {"later piece of a run", longRuns, 1400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ts"), c.input);
    std::string shown;
    ASSERT_EQ(testutil::shell("cd '" + dir.path() + "' && exec '" QUORVANE_EXE "' in.ts whole.ts 188", &shown), 0);
    const Bytes whole = testutil::readFile(dir.file("whole.ts"));
    const size_t limit = static_cast<size_t>(c.limitBlocks) * 512;
    ASSERT_GT(whole.size(), limit);
    int status = testutil::shell("cd '" + dir.path() + "' && ulimit -f " + std::to_string(c.limitBlocks) +
                                     " && exec '" QUORVANE_EXE "' in.ts out.ts 188",
                                 &shown);
    EXPECT_EQ(shown, kBanner +
                         failedRunLines("Unable to write output file: " + std::string(std::strerror(EFBIG)) + "\r\n") +
                         "quorvane: out.ts: " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(status, 1);
    // The output was written under a temporary name and is removed on the failure: no out.ts,
    // and nothing else left beside the input and the whole output.
    EXPECT_FALSE(testutil::fileExists(dir.file("out.ts")));
    std::string listing;
    testutil::shell("ls '" + dir.path() + "'", &listing);
    EXPECT_EQ(listing, "in.ts\nwhole.ts\n");
  }
}

// Stopped and continued again and again while it writes into a pipe that is read slowly, the
// program sees writes cut short (a stop ends a pipe write early) and carries on behind the
// bytes they took: the pipe gets the whole output, the same as a file does.
TEST(QuorvaneCliLimits, WritesCutShortInAPipeAreCompleted) {
  Bytes input;
  for (int stretch = 0; stretch < 12; ++stretch) {
    input = cat({input, stray(static_cast<size_t>(stretch) * 7 + 1)});
    for (int n = 0; n < 1000 + 300 * stretch; ++n) {
      const Bytes p = pkt(n);
      input.insert(input.end(), p.begin(), p.end());
    }
  }
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ts"), input);
  ASSERT_EQ(testutil::run(QUORVANE_EXE, {"in.ts", "whole.ts", "188"}, dir.path()).status, 0);
  const Bytes whole = testutil::readFile(dir.file("whole.ts"));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    // Under AddressSanitizer the leak check at exit traces the process, and a SIGSTOP sent
    // then can keep that trace from ending: this test is about the writes, not leaks.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    testutil::execInChild(QUORVANE_EXE, {"in.ts", "/dev/stdout", "188"}, dir.path(), "");
  }
  close(fds[1]);
  Bytes piped;
  uint8_t chunk[4096];
  for (int reads = 0;; ++reads) {
    if (reads % 8 == 0) {
      kill(child, SIGSTOP);
      usleep(200);
      kill(child, SIGCONT);
    }
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    piped.insert(piped.end(), chunk, chunk + n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(piped.size(), whole.size());
  EXPECT_TRUE(piped == whole);
}

// The input arrives through a pipe in pieces with pauses between them: short reads
// are waited out, not taken as the end of the input.
TEST(QuorvaneCliLimits, InputThroughAPipe) {
  testutil::TempDir dir;
  const Bytes input = cat({stray(3), packets(0, 6)});
  testutil::writeFile(dir.file("in.ts"), input);
  std::string shown;
  int status = testutil::shell("cd '" + dir.path() +
                                   "' && { head -c 100 in.ts; sleep 0.2; tail -c +101 in.ts | head -c 500;"
                                   " sleep 0.2; tail -c +601 in.ts; } | '" QUORVANE_EXE "' /dev/stdin out.ts 188",
                               &shown);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown, kBanner + "In /dev/stdin\r\nOut out.ts\r\nPacket length 188\r\n"
                             "Found 0x00000001 incomplete packets/sync errors\r\nDone\r\n");
  EXPECT_EQ(testutil::readFile(dir.file("out.ts")), packets(0, 6));
}

// Started with standard descriptors closed, or with the output on standard output
// itself (a file or a pipe behind /dev/stdout), the output holds the packets alone,
// exactly as a normal run writes them; the messages go to standard error.
TEST(QuorvaneCliDescriptors, OutputHoldsTheStreamAlone) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ts"), cat({stray(3), packets(0, 6)}));
  const std::string exe = "'" QUORVANE_EXE "'";
  const std::string onStderr = kBanner + runLines("188", 1, false, "/dev/stdout");
  struct Case {
    const char* name;
    std::string command;   // run in the directory; writes out.ts, and msg when `messages` is set
    std::string messages;  // what msg must hold, if anything
  };
  const Case cases[] = {
      {"AllClosed", exe + " in.ts out.ts 188 <&- >&- 2>&-", ""},
      {"InputAndOutputClosed", exe + " in.ts out.ts 188 <&- >&- 2>msg", ""},
      {"OutputClosed", exe + " in.ts out.ts 188 >&- 2>msg", ""},
      {"InputClosed", exe + " in.ts out.ts 188 <&- >msg", kBanner + runLines("188", 1)},
      {"OutputIsStdoutFile", exe + " in.ts /dev/stdout 188 >out.ts 2>msg", onStderr},
      {"OutputIsStdoutPipe", exe + " in.ts /dev/stdout 188 2>msg | cat >out.ts", onStderr},
  };
  for (const Case& c : cases) {
    unlink(dir.file("out.ts").c_str());
    unlink(dir.file("msg").c_str());
    std::string shown;
    EXPECT_EQ(testutil::shell("cd '" + dir.path() + "' && " + c.command, &shown), 0) << c.name << ": " << shown;
    EXPECT_EQ(testutil::readFile(dir.file("out.ts")), packets(0, 6)) << c.name;
    if (!c.messages.empty()) {
      Bytes msg = testutil::readFile(dir.file("msg"));
      EXPECT_EQ(std::string(msg.begin(), msg.end()), c.messages) << c.name;
    }
  }
}

// A reader that goes away (a player closed, `head`) is a write error with its
// message on standard error, not a silent death by SIGPIPE.
TEST(QuorvaneCliDescriptors, ClosedPipeIsAWriteError) {
  testutil::TempDir dir;
  Bytes input;
  for (int n = 0; n < 20000; ++n) {  // far more than a pipe holds
    Bytes p = pkt(n);
    input.insert(input.end(), p.begin(), p.end());
  }
  testutil::writeFile(dir.file("in.ts"), input);
  std::string shown;
  testutil::shell("cd '" + dir.path() + "' && { '" QUORVANE_EXE
                  "' in.ts /dev/stdout 188 2>msg; echo $? >status; } | head -c 1 >/dev/null",
                  &shown);
  Bytes status = testutil::readFile(dir.file("status"));
  EXPECT_EQ(std::string(status.begin(), status.end()), "1\n");
  Bytes msg = testutil::readFile(dir.file("msg"));
  EXPECT_EQ(std::string(msg.begin(), msg.end()),
            kBanner +
                failedRunLines("Unable to write output file: " + std::string(std::strerror(EPIPE)) + "\r\n",
                               "/dev/stdout") +
                "quorvane: /dev/stdout: " + std::strerror(EPIPE) + "\n");
}

// One table of command lines, run by the shell in a directory holding in.ts (a stray byte in
// front of four packets): options anywhere, `--`, `-` as IN and as OUT, -q, --check, the packet
// length left out, and the errors with their reason lines, with standard output and standard
// error each compared whole.
TEST(QuorvaneCommandLine, OptionsAnywhereDashesAndQuiet) {
  const Bytes aligned = packets(0, 4);
  const Bytes input = cat({stray(1), aligned});
  const std::string stream(aligned.begin(), aligned.end());
  const std::string lines = runLines("188", 1);
  const std::string piped = "In -\r\nOut out.ts\r\nPacket length 188\r\nFound 0x00000001 incomplete packets/sync errors\r\nDone\r\n";
  const std::string toStdout = "In in.ts\r\nOut -\r\nPacket length 188\r\nFound 0x00000001 incomplete packets/sync errors\r\nDone\r\n";
  const std::string summary = "Summary: 4 packets written, 0 packets dropped that lost bytes, 1 bytes dropped, 1 sync errors\r\n";
  const std::string version = std::string("quorvane ") + PROJECT_VERSION_TEXT + "\n";
  const std::string checked = "In in.ts\r\nPacket length 188\r\nFound 0x00000001 incomplete packets/sync errors\r\nDone\r\n";
  const std::string noFile = std::strerror(ENOENT), notDir = std::strerror(ENOTDIR);
  const struct {
    const char* args;
    std::string out, err;
    int status;
    bool outputMade;  // out.ts holds the four packets
  } cases[] = {
      {"in.ts out.ts 188", kBanner + lines, "", 0, true},
      {"in.ts out.ts 188 --robust", kBanner + lines + summary, "", 0, true},
      {"in.ts -r out.ts 188", kBanner + lines + summary, "", 0, true},
      {"-q in.ts out.ts 188", "", "", 0, true},
      {"-rq in.ts out.ts auto", "", "", 0, true},
      {"--robust in.ts out.ts", kBanner + lines + summary, "", 0, true},
      {"-q -r in.ts out.ts", "", "", 0, true},
      {"in.ts out.ts auto", kBanner + kAutoNeedsRobust, "", 2, false},
      {"-q in.ts out.ts auto", "", kAutoNeedsRobust, 2, false},
      {"--check in.ts 188", kBanner + checked, "", 3, false},
      {"in.ts 188 --check -r", kBanner + checked + summary, "", 3, false},
      {"-q --check in.ts 188", "", "", 3, false},
      {"--check - 188 < in.ts", kBanner + "In -" + checked.substr(checked.find("\r\n")), "", 3, false},
      // An error about a file: its classic line, then program, file and reason on standard
      // error; under -q the reason alone.
      {"missing.ts out.ts 188", kBanner + "Unable to open input file\r\n", "quorvane: missing.ts: " + noFile + "\n", 1,
       false},
      {"-q missing.ts out.ts 188", "", "quorvane: missing.ts: " + noFile + "\n", 1, false},
      {"--check -r missing.ts", kBanner + "Unable to open input file\r\n", "quorvane: missing.ts: " + noFile + "\n",
       1, false},
      {"in.ts in.ts/out.ts 188", kBanner + "Unable to open output file\r\n",
       "quorvane: in.ts/out.ts: " + notDir + "\n", 1, false},
      {"-q in.ts in.ts/out.ts 188", "", "quorvane: in.ts/out.ts: " + notDir + "\n", 1, false},
      {"in.ts out.ts 188 --json nodir/r.json", kBanner + "Unable to open JSON report file nodir/r.json: " + noFile + "\r\n",
       "quorvane: nodir/r.json: " + noFile + "\n", 1, false},
      {"-q in.ts out.ts 0", "", kInvalid, 2, false},
      {"in.ts out.ts -1", kBanner + kInvalid, "", 2, false},
      {"in.ts out.ts -12x", kBanner + kInvalid, "", 2, false},
      {"-- -in.ts out.ts 188", kBanner + "In -in.ts\r\nOut out.ts\r\nPacket length 188\r\n"
                                         "Found 0x00000001 incomplete packets/sync errors\r\nDone\r\n", "", 0, true},
      {"- out.ts 188 < in.ts", kBanner + piped, "", 0, true},
      {"cat in.ts | quorvane - out.ts 188", kBanner + piped, "", 0, true},
      {"in.ts - 188", stream, kBanner + toStdout, 0, false},
      {"-q in.ts - 188", stream, "", 0, false},
      {"-x in.ts out.ts 188", kBanner + "Unknown option -x\r\n" + kUsage, "", 2, false},
      {"in.ts out.ts 188 --fast", kBanner + "Unknown option --fast\r\n" + kUsage, "", 2, false},
      {"-q --fast in.ts out.ts 188", "", "Unknown option --fast\r\n" + kUsage, 2, false},
      {"in.ts out.ts 188 --json", kBanner + "Option --json needs an argument\r\n" + kUsage, "", 2, false},
      {"in.ts out.ts", kBanner + kUsage, "", 2, false},
      {"-- in.ts out.ts 188 -r", kBanner + kUsage, "", 2, false},
      // The report of the command line that is no run still goes to standard output.
      {"--json - in.ts - 188", "{",
       kBanner + "The output and the JSON report cannot both be standard output\r\n" + kUsage, 2, false},
      {"in.ts --help out.ts", kBanner + kUsage + kOptions + kLicence, "", 0, false},
      {"-V", version, "", 0, false},
      {"in.ts out.ts 188 --version", version, "", 0, false},
  };
  const std::string exe = QUORVANE_EXE;
  const std::string folder = exe.substr(0, exe.rfind('/'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in.ts"), input);
    testutil::writeFile(dir.file("-in.ts"), input);
    const std::string args = c.args;
    // A pipe in the table is the whole command line; otherwise the arguments follow the name.
    const std::string command = args.find('|') != std::string::npos ? args : "quorvane " + args;
    std::string ignored;
    const int status = testutil::shell("cd '" + dir.path() + "' && PATH='" + folder + "':\"$PATH\" && { " + command +
                                           "; } > stdout 2> stderr",
                                       &ignored);
    const Bytes out = testutil::readFile(dir.file("stdout")), err = testutil::readFile(dir.file("stderr"));
    const std::string shown(out.begin(), out.end());
    EXPECT_EQ(c.out == "{" ? shown.substr(0, 1) : shown, c.out);
    EXPECT_EQ(std::string(err.begin(), err.end()), c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(testutil::fileExists(dir.file("out.ts")), c.outputMade);
    if (c.outputMade) {
      EXPECT_EQ(testutil::readFile(dir.file("out.ts")), aligned);
    }
    EXPECT_FALSE(testutil::fileExists(dir.file("-")));
  }
}

TEST(QuorvaneVersion, IsTheProjectVersionAlone) {
  const auto r = testutil::run(QUORVANE_EXE, {"--version"}, "", "quorvane");
  EXPECT_EQ(r.out, std::string("quorvane ") + PROJECT_VERSION_TEXT + "\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
