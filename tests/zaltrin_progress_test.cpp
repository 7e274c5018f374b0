// The progress line: its text, when the clock is read and the line redrawn (with a clock the
// test sets), and the line on a real pseudo-terminal while the built zaltrin runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "passes.hpp"
#include "progress.hpp"
#include "terminal_util.hpp"
#include "ts/repair.hpp"
#include "test_util.hpp"

using namespace zaltrin;
using namespace repair;

namespace {

TEST(ZaltrinProgressLine, TextByCase) {
  const struct {
    int pass, percent;
    int64_t mib, secondsLeft;
    const char* text;
  } cases[] = {
      {1, 0, -1, -1, "pass 1/2 0%"},  // no rate measured yet
      {1, 42, 310, 7, "pass 1/2 42% 310 MiB/s 7s left"},
      {2, 50, 96, 59, "pass 2/2 50% 96 MiB/s 59s left"},
      {2, 50, 96, 60, "pass 2/2 50% 96 MiB/s 1m00s left"},
      {2, 99, 12, 3599, "pass 2/2 99% 12 MiB/s 59m59s left"},
      {2, 1, 3, 3600, "pass 2/2 1% 3 MiB/s 1h00m left"},
      {2, 1, 3, 1000000000, "pass 2/2 1% 3 MiB/s 99h59m left"},  // capped
      {2, 100, 999, 0, "pass 2/2 100% 999 MiB/s 0s left"},
  };
  for (const auto& c : cases) {
    char line[kProgressLineMax + 1];
    const int n = formatProgressLine(line, c.pass, 2, c.percent, c.mib, c.secondsLeft);
    EXPECT_EQ(std::string(line), c.text);
    EXPECT_EQ(n, static_cast<int>(std::string(c.text).size())) << c.text;
  }
}

TEST(ZaltrinProgressLine, NeverLongerThanTheShortestRepairMessage) {
  // The shortest message the repair loop prints must cover the line whole.
  const std::string shortest = "Patched Frame 1 (32ms) to 1 bitrate";
  ASSERT_LT(kProgressLineMax, static_cast<int>(shortest.size()));
  char line[kProgressLineMax + 1];
  const int n = formatProgressLine(line, 2, 2, 100, 123456789, 99 * 3600);
  EXPECT_EQ(n, kProgressLineMax);
  EXPECT_EQ(std::string(line).size(), static_cast<size_t>(kProgressLineMax));
}

// A clock the test moves by hand, counting how often it is read.
int64_t fakeNow = 0;
int clockReads = 0;
int64_t fakeClock() {
  ++clockReads;
  return fakeNow;
}

// A pipe standing in for the terminal; what it holds is read without blocking.
struct FakeTerminal {
  int fds[2] = {-1, -1};
  FakeTerminal() {
    EXPECT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~FakeTerminal() {
    close(fds[0]);
    close(fds[1]);
  }
  std::string take() {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
};

constexpr int64_t kMs = 1000000;

TEST(ZaltrinProgress, ClockReadPerCheckAndLineRedrawnAtMostFourTimesASecond) {
  FakeTerminal term;
  fakeNow = 0;
  clockReads = 0;
  // 1000 bytes read twice, a look at the clock every 100 bytes.
  Progress p = progressStart(term.fds[1], 1000, 2, fakeClock, 100);
  EXPECT_EQ(clockReads, 1);  // the start time

  for (int64_t offset = 0; offset < 100; offset += 7) progressAt(&p, offset);
  EXPECT_EQ(clockReads, 1) << "no look at the clock before the first 100 bytes";
  EXPECT_EQ(term.take(), "");

  fakeNow = 50 * kMs;
  progressAt(&p, 100);  // the first look draws at once, too early for a rate
  EXPECT_EQ(clockReads, 2);
  EXPECT_EQ(term.take(), "\rpass 1/2 10%\r");

  fakeNow = 200 * kMs;
  progressAt(&p, 250);  // 150 ms after the last line: looked, not drawn
  progressAt(&p, 260);  // no look: the next is due at 350
  EXPECT_EQ(clockReads, 3);
  EXPECT_EQ(term.take(), "");

  fakeNow = 300 * kMs;
  progressAt(&p, 400);
  EXPECT_EQ(term.take(), "\rpass 1/2 40% 0 MiB/s 2s left\r");  // 400 of 2000 bytes in 300 ms

  // The second pass starts again at offset 0; the next line comes once 250 ms have passed.
  progressNextPass(&p);
  fakeNow = 400 * kMs;
  progressAt(&p, 100);
  EXPECT_EQ(term.take(), "");
  fakeNow = 1000 * kMs;
  progressAt(&p, 500);  // 1500 of 2000 bytes in 1 s: 500 bytes left take 1/3 s
  EXPECT_EQ(term.take(), "\rpass 2/2 50% 0 MiB/s 1s left\r");

  progressEnd(&p);  // spaces over the 28 characters of the last line
  EXPECT_EQ(term.take(), "\r" + std::string(28, ' ') + "\r");
  const int readsAtEnd = clockReads;
  progressAt(&p, 1000000);
  progressEnd(&p);
  EXPECT_EQ(clockReads, readsAtEnd);
  EXPECT_EQ(term.take(), "") << "nothing once ended";
}

TEST(ZaltrinProgress, RateTimeLeftAndShorterLinesCoverTheLongerOne) {
  FakeTerminal term;
  fakeNow = 0;
  const int64_t mib = 1 << 20;
  Progress p = progressStart(term.fds[1], 600 * mib, 2, fakeClock);
  fakeNow = 1000 * kMs;
  progressAt(&p, 100 * mib);  // 100 MiB/s, 1100 MiB of the run left
  EXPECT_EQ(term.take(), "\rpass 1/2 16% 100 MiB/s 11s left\r");
  progressNextPass(&p);
  fakeNow = 7000 * kMs;
  progressAt(&p, 594 * mib);  // 1194 MiB in 7 s
  EXPECT_EQ(term.take(), "\rpass 2/2 99% 171 MiB/s 1s left \r");
  progressEnd(&p);
  EXPECT_EQ(term.take(), "\r" + std::string(30, ' ') + "\r");
}

TEST(ZaltrinProgress, OffForAnEmptyInputAndNothingErasedWhenNothingWasDrawn) {
  FakeTerminal term;
  clockReads = 0;
  Progress p = progressStart(term.fds[1], 0, 2, fakeClock);
  progressAt(&p, 1 << 30);
  progressNextPass(&p);
  progressEnd(&p);
  EXPECT_EQ(clockReads, 0);
  progressAt(nullptr, 1 << 30);

  Progress small = progressStart(term.fds[1], 50, 2, fakeClock, 100);
  progressAt(&small, 50);
  progressEnd(&small);
  EXPECT_EQ(term.take(), "");
}

// A clock a second later at every look: every look draws a line.
int64_t steppingClock() {
  fakeNow += 1000 * kMs;
  return fakeNow;
}

TEST(ZaltrinProgress, EveryPassOfBothModesReportsItsOffsets) {
  testutil::TempDir dir;
  const testutil::Bytes sample = testutil::readFile(std::string(TEST_DATA_DIR) + "/sample_damaged.ac3");
  testutil::Bytes input;
  while (input.size() < (3u << 20)) input.insert(input.end(), sample.begin(), sample.end());
  testutil::writeFile(dir.file("in.ac3"), input);
  const int64_t size = static_cast<int64_t>(input.size());
  const int in = open(dir.file("in.ac3").c_str(), O_RDONLY);
  const int sink = open("/dev/null", O_WRONLY);
  FILE* messages = std::fopen("/dev/null", "w");
  ASSERT_TRUE(in >= 0 && sink >= 0 && messages != nullptr);
  for (const bool robust : {false, true}) {
    FakeTerminal term;
    RepairOptions options;
    options.robust = robust;
    const int passes = repairPasses(options);
    Progress p = progressStart(term.fds[1], size, passes, steppingClock, 256 << 10);
    options.progress = &p;
    const RepairPlan plan = planRepair(in, options);
    ASSERT_EQ(plan.verdict, InputVerdict::Repairable);
    EXPECT_EQ(runRepair(in, sink, plan, messages).status, RepairStatus::Completed);
    progressEnd(&p);
    const std::string shown = term.take();
    for (int pass = 1; pass <= passes; ++pass) {
      const std::string head = "pass " + std::to_string(pass) + "/" + std::to_string(passes) + " ";
      int lines = 0;
      for (size_t at = shown.find("\r" + head); at != std::string::npos; at = shown.find("\r" + head, at + 1)) ++lines;
      EXPECT_GE(lines, 2) << head << (robust ? "with --robust: " : ": ") << shown;
    }
  }
  // The first pass over blocks that reader threads read: reported block by block, at the
  // end of each block (the last one's is the end of the input, drawn where it lies a check
  // or more behind the one before).
  FakeTerminal term;
  Progress p = progressStart(term.fds[1], size, 1, steppingClock, 256 << 10);
  RepairOptions options;
  options.progress = &p;
  options.shape.readers = 2;
  options.shape.blockBytes = size_t{1} << 20;
  ASSERT_EQ(planRepair(in, options).verdict, InputVerdict::Repairable);
  const std::string shown = term.take();
  EXPECT_NE(shown.find("\r33%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r66%"), std::string::npos) << shown;
  std::vector<std::string> blockEnds;
  for (int64_t end = 1 << 20; end < size; end += 1 << 20) blockEnds.push_back(std::to_string(end * 100 / size) + "%");
  blockEnds.push_back("100%");
  for (const std::string& piece : testutil::drawnPieces(shown)) {
    const std::string percent = piece.substr(0, piece.find(' '));
    EXPECT_NE(std::find(blockEnds.begin(), blockEnds.end(), percent), blockEnds.end()) << piece << " in " << shown;
  }
  close(in);
  close(sink);
  std::fclose(messages);
}

// A transport stream: the plan is the first pass, the copy the second, and the line moves in
// the copy also where the kernel copies the packets between the changed ones.
TEST(ZaltrinProgress, BothPassesOfATransportStreamRepairReportTheirOffsets) {
  testutil::TempDir dir;
  const testutil::Bytes sample = testutil::readFile(std::string(TEST_DATA_DIR) + "/ts_ac3_atsc_tei.ts");
  testutil::Bytes input;
  while (input.size() < (40u << 20)) input.insert(input.end(), sample.begin(), sample.end());
  testutil::writeFile(dir.file("in.ts"), input);
  const int in = open(dir.file("in.ts").c_str(), O_RDONLY);
  const int out = open(dir.file("out.ts").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(in >= 0 && out >= 0);
  FakeTerminal term;
  Progress p = progressStart(term.fds[1], static_cast<int64_t>(input.size()), 2, steppingClock, 1 << 20);
  const PassShape shape = passShapeForMachine();
  const ts::TsPlan plan = ts::planTransportStream(in, ts::transportStreamLayout(in, shape), shape, nullptr, {},
                                                  Concealment::Silence, &p);
  ASSERT_EQ(plan.verdict, ts::TsVerdict::Repairable);
  EXPECT_EQ(ts::repairTransportStream(in, out, plan, shape, nullptr, &p).status, RepairStatus::Completed);
  progressEnd(&p);
  const std::string shown = term.take();
  for (const char* head : {"\rpass 1/2 ", "\rpass 2/2 "}) {
    int lines = 0;
    for (size_t at = shown.find(head); at != std::string::npos; at = shown.find(head, at + 1)) ++lines;
    EXPECT_GE(lines, 2) << head << shown;
  }
  close(in);
  close(out);
}

TEST(ZaltrinProgress, OnOnlyWhenStandardErrorIsATerminalAndTheInputARegularFile) {
  int master, slave;
  if (!testutil::openTerminal(&master, &slave)) GTEST_SKIP() << "no pseudo-terminal";
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.ac3"), testutil::Bytes(3 << 20, 0));
  testutil::writeFile(dir.file("empty.ac3"), {});
  const int file = open(dir.file("in.ac3").c_str(), O_RDONLY);
  const int empty = open(dir.file("empty.ac3").c_str(), O_RDONLY);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const struct {
    const char* name;
    int stderrFd, inputFd;
    bool on;
  } cases[] = {
      {"terminal, regular file", slave, file, true},
      {"terminal, empty file", slave, empty, false},
      {"terminal, pipe", slave, pipeFds[0], false},
      {"pipe, regular file", pipeFds[1], file, false},
  };
  const int savedStderr = dup(STDERR_FILENO);
  for (const auto& c : cases) {
    dup2(c.stderrFd, STDERR_FILENO);
    const Progress p = progressOnTerminal(c.inputFd, 2);
    dup2(savedStderr, STDERR_FILENO);
    EXPECT_EQ(p.clock != nullptr, c.on) << c.name;
    if (c.on) {
      EXPECT_EQ(p.inputBytes, 3 << 20) << c.name;
      EXPECT_EQ(p.fd, STDERR_FILENO) << c.name;
    }
  }
  for (int fd : {savedStderr, file, empty, pipeFds[0], pipeFds[1], master, slave}) close(fd);
}

TEST(ZaltrinTerminal, ProgressLineOnATerminalErasedAtTheEndStandardOutputAndOutputUnchanged) {
  // The damaged sample repeated to 3 MiB: a few looks at the clock in each pass, and messages
  // on standard output between the lines.
  testutil::TempDir dir;
  const testutil::Bytes sample = testutil::readFile(std::string(TEST_DATA_DIR) + "/sample_damaged.ac3");
  testutil::Bytes input;
  while (input.size() < (3u << 20)) input.insert(input.end(), sample.begin(), sample.end());
  testutil::writeFile(dir.file("in.ac3"), input);
  const auto plain = testutil::run(ZALTRIN_EXE, {"in.ac3", "out.ac3"}, dir.path(), "zaltrin");
  const testutil::Bytes plainOutput = testutil::readFile(dir.file("out.ac3"));
  ASSERT_EQ(plain.status, 0);

  bool ok = false;
  const auto tty = testutil::runWithTerminalStderr(ZALTRIN_EXE, {"in.ac3", "out.ac3"}, dir.path(), "zaltrin", &ok);
  if (!ok) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(tty.status, 0);
  EXPECT_EQ(tty.out, plain.out);
  EXPECT_TRUE(testutil::readFile(dir.file("out.ac3")) == plainOutput);

  ASSERT_FALSE(tty.terminal.empty());
  EXPECT_EQ(tty.terminal.front(), '\r');
  EXPECT_EQ(tty.terminal.back(), '\r');
  const std::vector<std::string> pieces = testutil::drawnPieces(tty.terminal);
  ASSERT_GE(pieces.size(), 2u) << "a line and its erasure";
  const std::string passes = std::to_string(repairPasses(RepairOptions{}));
  EXPECT_EQ(pieces.front().substr(0, 9), "pass 1/" + passes + " ") << "drawn at the first look, after 1 MiB";
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_TRUE(testutil::isProgressLine(pieces[i], true)) << "line " << i << ": \"" << pieces[i] << "\"";
    EXPECT_EQ(pieces[i].substr(6, 2), "/" + passes) << pieces[i];
    EXPECT_LE(pieces[i].size(), static_cast<size_t>(kProgressLineMax)) << pieces[i];
  }
  EXPECT_EQ(pieces.back().find_first_not_of(' '), std::string::npos) << "the line ends erased";
  EXPECT_GE(pieces.back().size(), pieces[pieces.size() - 2].find_last_not_of(' ') + 1);
}

}  // namespace
