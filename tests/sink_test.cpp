// The ordered writer: every byte goes out in order (pairs exchanged where asked), in pieces of
// exactly kPieceBytes, and the lines given before some bytes are printed before the write that
// holds them, whether a writer thread runs or not.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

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

namespace {

// Bytes written from where they lie in the ring's blocks, released as a walker would release
// them (the block before the one it stands in), mixed with copied bytes: the output is the
// input whatever the block size, and the ring never waits for a block the sink still holds.
TEST(Sink, WritesHeldBytesFromTheRingAndPassesItsBlocks) {
  struct HeldCase {
    const char* name;
    int readers;
    size_t blockBytes;
    bool threaded;
  };
  const HeldCase cases[] = {{"inline, large blocks", 0, 1 << 20, false},
                            {"readers, large blocks, thread", 3, 1 << 20, true},
                            {"inline, tiny blocks", 0, 700, false},
                            {"readers, tiny blocks, thread", 2, 700, true},
                            {"readers, 64 KiB blocks", 4, 1 << 16, false}};
  std::mt19937 rng(11);
  Bytes data(3 * repair::kPieceBytes + 4321);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in"), data);
    const int in = open(dir.file("in").c_str(), O_RDONLY);
    const int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    repair::RingShape rs;
    rs.readers = c.readers;
    rs.slots = c.readers + 4;
    rs.blockBytes = c.blockBytes;
    rs.lookahead = 4096;
    repair::RingInput ri;
    ri.fd = in;
    repair::Ring* ring = repair::ringOpen(rs, ri);
    repair::SinkShape shape;
    shape.threaded = c.threaded;
    shape.ring = ring;
    FILE* messages = std::fopen("/dev/null", "w");
    repair::Sink* sink = repair::sinkOpen(out, messages, shape);
    // Pieces of 2 to 4000 bytes from the block they start in (its lookahead covers them); every
    // third one copied.
    int64_t at = 0;
    int n = 0;
    for (uint64_t b = 0;; ++b) {
      const repair::RingBlock* k = repair::ringTake(ring, 0, b);
      const bool last = k->last;
      while (at < k->begin + static_cast<int64_t>(k->own)) {
        const size_t i = static_cast<size_t>(at - k->begin);
        const size_t len = std::min<size_t>(2 + rng() % 4000, k->len - i);
        const bool ok = ++n % 3 == 0 ? repair::sinkBytes(sink, k->data + i, len)
                                     : repair::sinkHeldBytes(sink, k->data + i, len, b);
        ASSERT_TRUE(ok);
        at += static_cast<int64_t>(len);
      }
      if (last) break;
      // A piece is taken from the block it starts in: the blocks before this one are done.
      repair::sinkRelease(sink, b);
    }
    const repair::SinkResult result = repair::sinkClose(sink);
    EXPECT_TRUE(result.ok);
    repair::ringClose(ring);
    std::fclose(messages);
    close(in);
    close(out);
    EXPECT_TRUE(testutil::readFile(dir.file("out")) == data);
  }
}

// Ranges of a file go out in order among the bytes around them: copied by the kernel into a
// regular file, read and written into a pipe; a range past the file's end says so.
TEST(Sink, FileRangesGoOutInOrderIntoAFileOrAPipe) {
  for (const bool threaded : {false, true}) {
    for (const bool pipeOut : {false, true}) {
      SCOPED_TRACE(std::string(threaded ? "thread" : "inline") + (pipeOut ? ", pipe" : ", file"));
      testutil::TempDir dir;
      std::mt19937 rng(11);
      Bytes source(3 * repair::kPieceBytes + 777);
      for (auto& b : source) b = static_cast<uint8_t>(rng());
      testutil::writeFile(dir.file("in"), source);
      const int in = open(dir.file("in").c_str(), O_RDONLY);
      int fds[2] = {-1, -1};
      ASSERT_EQ(pipeOut ? pipe(fds) : 0, 0);
      const int fd = pipeOut ? fds[1] : open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      repair::SinkShape shape;
      shape.threaded = threaded;
      repair::Sink* sink = repair::sinkOpen(fd, nullptr, shape);
      ASSERT_NE(sink, nullptr);
      Bytes want;
      const auto bytes = [&](size_t n) {
        const Bytes b(n, static_cast<uint8_t>(0xA0 + want.size() % 7));
        want.insert(want.end(), b.begin(), b.end());
        ASSERT_TRUE(repair::sinkBytes(sink, b.data(), b.size()));
      };
      const auto range = [&](size_t from, size_t n) {
        want.insert(want.end(), source.begin() + static_cast<long>(from), source.begin() + static_cast<long>(from + n));
        ASSERT_TRUE(repair::sinkFileRange(sink, in, static_cast<int64_t>(from), static_cast<int64_t>(n)));
      };
      // A pipe holds less than this: read it while the sink writes.
      Bytes got;
      std::thread drain;
      if (pipeOut)
        drain = std::thread([&] {
          uint8_t buf[4096];
          for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
        });
      bytes(100);
      range(5, 188 * 3);
      range(1000, 2 * repair::kPieceBytes + 3);  // longer than the room a read fills
      bytes(repair::kPieceBytes + 10);
      range(0, source.size());
      const repair::SinkResult result = repair::sinkClose(sink);
      EXPECT_TRUE(result.ok);
      EXPECT_FALSE(result.inputEnded);
      close(fd);
      if (pipeOut) {
        drain.join();
        close(fds[0]);
      } else {
        got = testutil::readFile(dir.file("out"));
      }
      EXPECT_TRUE(got == want);
      // The input is shorter than the range asked for.
      const int again = open(dir.file("again").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      sink = repair::sinkOpen(again, nullptr, shape);
      repair::sinkFileRange(sink, in, static_cast<int64_t>(source.size()) - 10, 20);
      const repair::SinkResult ended = repair::sinkClose(sink);
      EXPECT_FALSE(ended.ok);
      EXPECT_TRUE(ended.inputEnded);
      close(again);
      close(in);
    }
  }
}

}  // namespace
