// The ordered writer: every byte goes out in order (pairs exchanged where asked), in pieces of
// exactly kPieceBytes, and the lines given before some bytes are printed before the write that
// holds them, whether a writer thread runs or not.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "sink.hpp"
#include "test_util.hpp"

namespace {

using testutil::Bytes;

struct Case {
  const char* name;
  bool threaded;
  bool swap;
};

const Case kCases[] = {{"inline", false, false}, {"thread", true, false}, {"inline, swapped", false, true},
                       {"thread, swapped", true, true}};

TEST(Sink, WritesEveryByteInOrderWithItsLines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::mt19937 rng(7);
    Bytes data(3 * repair::kPieceBytes + 1000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FILE* messages = std::fopen(dir.file("messages").c_str(), "w");
    repair::SinkShape shape;
    shape.threaded = c.threaded;
    shape.swapPairs = c.swap;
    repair::Sink* sink = repair::sinkOpen(fd, messages, shape);
    ASSERT_NE(sink, nullptr);
    std::string lines;
    for (size_t at = 0, n = 0; at < data.size(); at += n) {
      n = std::min<size_t>(2 * (1 + rng() % 2000), data.size() - at);
      const std::string line = "frame at " + std::to_string(at) + "\n";
      lines += line;
      repair::sinkLines(sink, line.data(), line.size());
      ASSERT_TRUE(repair::sinkBytes(sink, data.data() + at, n));
    }
    const repair::SinkResult result = repair::sinkClose(sink);
    EXPECT_TRUE(result.ok);
    close(fd);
    std::fclose(messages);
    Bytes want = data;
    if (c.swap)
      for (size_t i = 0; i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);
    EXPECT_TRUE(testutil::readFile(dir.file("out")) == want);
    const Bytes printed = testutil::readFile(dir.file("messages"));
    EXPECT_EQ(std::string(printed.begin(), printed.end()), lines);
  }
}

TEST(Sink, RunsLongerThanAPieceGoOutInOrderWithTheirLines) {
  // Runs that end short of a piece edge, on it and past it, and runs of several pieces, in
  // turn with short ones: without a thread the bytes that complete a piece are written from
  // where they lie, behind those gathered in front of them.
  const size_t p = repair::kPieceBytes;
  const size_t runs[] = {p - 1, 1, p, 2, 3 * p + 5, 188, p + 1, p - 188, 7, 2 * p, 1000, p};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::mt19937 rng(11);
    Bytes data;
    for (size_t n : runs) data.resize(data.size() + n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FILE* messages = std::fopen(dir.file("messages").c_str(), "w");
    repair::SinkShape shape;
    shape.threaded = c.threaded;
    shape.swapPairs = c.swap;
    repair::Sink* sink = repair::sinkOpen(fd, messages, shape);
    ASSERT_NE(sink, nullptr);
    std::string lines;
    size_t at = 0;
    for (size_t n : runs) {
      const std::string line = "run of " + std::to_string(n) + " at " + std::to_string(at) + "\n";
      lines += line;
      repair::sinkLines(sink, line.data(), line.size());
      ASSERT_TRUE(repair::sinkBytes(sink, data.data() + at, n));
      at += n;
    }
    EXPECT_TRUE(repair::sinkClose(sink).ok);
    close(fd);
    std::fclose(messages);
    Bytes want = data;
    if (c.swap)
      for (size_t i = 0; i + 1 < want.size(); i += 2) std::swap(want[i], want[i + 1]);
    EXPECT_TRUE(testutil::readFile(dir.file("out")) == want);
    const Bytes printed = testutil::readFile(dir.file("messages"));
    EXPECT_EQ(std::string(printed.begin(), printed.end()), lines);
  }
}

TEST(Sink, AFailedWriteKeepsTheLinesOfTheBytesBeforeIt) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const int fd = open("/dev/full", O_WRONLY);
    FILE* messages = std::fopen(dir.file("messages").c_str(), "w");
    repair::SinkShape shape;
    shape.threaded = c.threaded;
    shape.swapPairs = c.swap;
    repair::Sink* sink = repair::sinkOpen(fd, messages, shape);
    const Bytes piece(repair::kPieceBytes, 0x42);
    // A full piece goes out only when the next bytes come: "second" is printed before that
    // write, "third" never is.
    repair::sinkLines(sink, "first\n", 6);
    EXPECT_TRUE(repair::sinkBytes(sink, piece.data(), piece.size()));
    repair::sinkLines(sink, "second\n", 7);
    bool ok = repair::sinkBytes(sink, piece.data(), 2);
    for (int i = 0; ok && i < 20; ++i) ok = repair::sinkBytes(sink, piece.data(), piece.size());  // a thread learns late
    repair::sinkLines(sink, "third\n", 6);
    const repair::SinkResult result = repair::sinkClose(sink);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ENOSPC);
    close(fd);
    std::fclose(messages);
    const Bytes printed = testutil::readFile(dir.file("messages"));
    EXPECT_EQ(std::string(printed.begin(), printed.end()), "first\nsecond\n");
  }
}

TEST(Sink, AFailedWriteOfARunThatCompletesAPieceKeepsItsLines) {
  // A run that completes the piece with bytes to spare: the piece goes out with its lines
  // (without a thread, together with the run's bytes where they lie), and once that write
  // failed no later line is printed.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const int fd = open("/dev/full", O_WRONLY);
    FILE* messages = std::fopen(dir.file("messages").c_str(), "w");
    repair::SinkShape shape;
    shape.threaded = c.threaded;
    shape.swapPairs = c.swap;
    repair::Sink* sink = repair::sinkOpen(fd, messages, shape);
    const Bytes run(repair::kPieceBytes + 100, 0x42);
    repair::sinkLines(sink, "first\n", 6);
    EXPECT_TRUE(repair::sinkBytes(sink, run.data(), 100));
    repair::sinkLines(sink, "second\n", 7);
    bool ok = repair::sinkBytes(sink, run.data(), run.size());
    for (int i = 0; ok && i < 20; ++i) ok = repair::sinkBytes(sink, run.data(), run.size());  // a thread learns late
    EXPECT_FALSE(ok);
    repair::sinkLines(sink, "third\n", 6);
    const repair::SinkResult result = repair::sinkClose(sink);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ENOSPC);
    close(fd);
    std::fclose(messages);
    const Bytes printed = testutil::readFile(dir.file("messages"));
    EXPECT_EQ(std::string(printed.begin(), printed.end()), "first\nsecond\n");
  }
}

}  // namespace
