// The progress line: its text, when the clock is read and the line redrawn (with a clock the
// test sets), and the line on a real pseudo-terminal while the built quorvane runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "progress.hpp"
#include "terminal_util.hpp"
#include "test_util.hpp"

using namespace repair;

namespace {

TEST(QuorvaneProgressLine, TextByCase) {
  const struct {
    int percent;
    int64_t mib, secondsLeft;
    const char* text;
  } cases[] = {
      {0, -1, -1, "0%"},  // no rate measured yet
      {0, 0, -1, "0% 0 MiB/s"},
      {42, 310, 7, "42% 310 MiB/s 7s left"},
      {50, 2900, 60, "50% 2900 MiB/s 1m00s left"},
      {1, 3, 3600 + 59 * 60 + 59, "1% 3 MiB/s 1h59m left"},
      {1, 3, 1000000000, "1% 3 MiB/s 99h59m left"},  // capped
      {100, 999, 0, "100% 999 MiB/s 0s left"},
  };
  for (const auto& c : cases) {
    char line[kProgressLineMax + 1];
    const int n = formatProgressLine(line, c.percent, c.mib, c.secondsLeft);
    EXPECT_EQ(std::string(line), c.text);
    EXPECT_EQ(n, static_cast<int>(std::string(c.text).size())) << c.text;
  }
  char line[kProgressLineMax + 1];
  EXPECT_EQ(formatProgressLine(line, 100, int64_t{1} << 62, 99 * 3600), kProgressLineMax);
}

int64_t fakeNow = 0;
int clockReads = 0;
int64_t fakeClock() {
  ++clockReads;
  return fakeNow;
}

std::string take(int fd) {
  std::string s;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

constexpr int64_t kMs = 1000000;

TEST(QuorvaneProgress, ClockReadPerCheckLineRedrawnAtMostFourTimesASecondThenErased) {
  int term[2];
  ASSERT_EQ(pipe(term), 0);
  fcntl(term[0], F_SETFL, O_NONBLOCK);
  fakeNow = 0;
  clockReads = 0;
  const int64_t mib = 1 << 20;
  Progress p = progressStart(term[1], 1000 * mib, fakeClock);
  for (int64_t offset = 0; offset < mib; offset += 188) progressAt(&p, offset);
  EXPECT_EQ(clockReads, 1) << "only the start time before the first MiB";

  fakeNow = 1000 * kMs;
  progressAt(&p, 250 * mib);  // the first look draws at once
  EXPECT_EQ(take(term[0]), "\r25% 250 MiB/s 3s left\r");
  fakeNow = 1200 * kMs;
  progressAt(&p, 251 * mib);  // 200 ms later: looked at the clock, no line
  EXPECT_EQ(clockReads, 3);
  EXPECT_EQ(take(term[0]), "");
  fakeNow = 1250 * kMs;
  progressAt(&p, 500 * mib);  // 400 MiB/s, 500 MiB left
  EXPECT_EQ(take(term[0]), "\r50% 400 MiB/s 2s left\r");
  fakeNow = 11250 * kMs;
  progressAt(&p, 600 * mib);  // a shorter line covers the longer one
  EXPECT_EQ(take(term[0]), "\r60% 53 MiB/s 8s left \r");
  progressEnd(&p);
  EXPECT_EQ(take(term[0]), "\r" + std::string(20, ' ') + "\r");
  progressAt(&p, 700 * mib);
  progressEnd(&p);
  EXPECT_EQ(take(term[0]), "");

  clockReads = 0;
  Progress empty = progressStart(term[1], 0, fakeClock);
  progressAt(&empty, 1 << 30);
  progressEnd(&empty);
  EXPECT_EQ(clockReads, 0);
  EXPECT_EQ(take(term[0]), "");
  close(term[0]);
  close(term[1]);
}

TEST(QuorvaneTerminal, ProgressLineForARegularFileNoneForAFifoStandardOutputAndOutputUnchanged) {
  // The sample stream repeated to 3 MiB, with a stray byte now and then: a few looks at the
  // clock, and a count of sync errors in the last message.
  testutil::TempDir dir;
  const testutil::Bytes sample = testutil::readFile(std::string(TEST_DATA_DIR) + "/sample.ts");
  testutil::Bytes input;
  while (input.size() < (3u << 20)) {
    input.insert(input.end(), sample.begin(), sample.end());
    input.push_back(0x00);
  }
  testutil::writeFile(dir.file("in.ts"), input);
  const auto plain = testutil::run(QUORVANE_EXE, {"in.ts", "out.ts", "188"}, dir.path(), "quorvane");
  const testutil::Bytes plainOutput = testutil::readFile(dir.file("out.ts"));
  ASSERT_EQ(plain.status, 0);

  bool ok = false;
  auto tty = testutil::runWithTerminalStderr(QUORVANE_EXE, {"in.ts", "out.ts", "188"}, dir.path(), "quorvane", &ok);
  if (!ok) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(tty.status, 0);
  EXPECT_EQ(tty.out, plain.out);
  EXPECT_TRUE(testutil::readFile(dir.file("out.ts")) == plainOutput);
  ASSERT_FALSE(tty.terminal.empty());
  EXPECT_EQ(tty.terminal.front(), '\r');
  EXPECT_EQ(tty.terminal.back(), '\r');
  const std::vector<std::string> pieces = testutil::drawnPieces(tty.terminal);
  ASSERT_GE(pieces.size(), 2u) << "a line and its erasure";
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_TRUE(testutil::isProgressLine(pieces[i], false)) << "line " << i << ": \"" << pieces[i] << "\"";
  }
  EXPECT_EQ(pieces.back().find_first_not_of(' '), std::string::npos) << "the line ends erased";
  EXPECT_GE(pieces.back().size(), pieces[pieces.size() - 2].find_last_not_of(' ') + 1);

  // A FIFO has no size to take a percent of: no line, the same messages and output.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::thread writer([&] { testutil::writeFile(dir.file("fifo"), input); });
  tty = testutil::runWithTerminalStderr(QUORVANE_EXE, {"fifo", "out.ts", "188"}, dir.path(), "quorvane", &ok);
  writer.join();
  EXPECT_EQ(tty.terminal, "");
  EXPECT_EQ(tty.status, 0);
  EXPECT_EQ(tty.out, plain.out.substr(0, plain.out.find("In in.ts")) + "In fifo" +
                         plain.out.substr(plain.out.find("In in.ts") + 8));
  EXPECT_TRUE(testutil::readFile(dir.file("out.ts")) == plainOutput);
}

}  // namespace
