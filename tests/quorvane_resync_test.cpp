// The buffered packet loop against the step-by-step reference model, on seeded random
// streams of every packet length, through short pipe reads, across the buffer
// boundaries and past 4 GiB of input.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <random>
#include <thread>

#include "quorvane_failing_input.hpp"
#include "quorvane_reference.hpp"
#include "resync.hpp"
#include "test_util.hpp"

namespace {

using testutil::Bytes;

// A random stream of the damage that broadcast captures show: whole packets, runs of
// stray bytes with and without 0x47 in them, packets that lost bytes, a 0x47 in front
// of a packet, and a short or stray tail. How often 0x47 turns up inside payload is
// chosen per stream, from never to often.
Bytes makeStream(uint32_t seed, int packetLength, int segments) {
  std::mt19937 rng(seed);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const int syncOneIn = std::vector<int>{0, 256, 16}[below(3)];
  auto payloadByte = [&]() -> uint8_t {
    if (syncOneIn != 0 && below(syncOneIn) == 0) return 0x47;
    uint8_t b = static_cast<uint8_t>(rng());
    return b == 0x47 ? 0x46 : b;
  };
  auto strayByte = [&]() -> uint8_t {
    uint8_t b = static_cast<uint8_t>(rng());
    return b == 0x47 ? 0x00 : b;
  };
  Bytes s;
  auto packet = [&](int length) {
    s.push_back(0x47);
    for (int i = 1; i < length; ++i) s.push_back(payloadByte());
  };
  const int n = 1 + below(segments);
  for (int k = 0; k < n; ++k) {
    switch (below(10)) {
      case 0: {  // stray bytes without 0x47
        int run = 1 + below(2 * packetLength + 2);
        for (int i = 0; i < run; ++i) s.push_back(strayByte());
        break;
      }
      case 1: {  // stray bytes with 0x47 among them
        int run = 1 + below(2 * packetLength + 2);
        for (int i = 0; i < run; ++i) s.push_back(below(8) == 0 ? 0x47 : strayByte());
        break;
      }
      case 2: {  // a packet that lost up to 5 bytes
        int lost = packetLength > 1 ? 1 + below(std::min(5, packetLength - 1)) : 0;
        packet(packetLength - lost);
        break;
      }
      case 3:  // a stray 0x47 in front of a packet
        s.push_back(0x47);
        packet(packetLength);
        break;
      default:
        packet(packetLength);
    }
  }
  switch (below(4)) {
    case 3: {  // stray bytes, then a sync byte too close to the end for a whole packet
      int run = 1 + below(2 * packetLength + 2);
      for (int i = 0; i < run; ++i) s.push_back(strayByte());
      packet(1 + below(packetLength));
      break;
    }
    case 0: {  // a partial last packet
      int tail = below(packetLength);
      for (int i = 0; i < tail; ++i) s.push_back(payloadByte());
      break;
    }
    case 1: {  // stray bytes at the end, often long enough to end a resynchronisation
      int tail = below(2 * packetLength + 2);
      for (int i = 0; i < tail; ++i) s.push_back(strayByte());
      break;
    }
    default:
      break;
  }
  return s;
}

struct LoopRun {
  quorvane::ResyncResult result;
  Bytes output;
};

// Read Ahead, a thread of its own reads the file ahead of the loop, as the program does on
// two or more processors; Inline, the loop's thread reads it in order, as a pipe is read.
LoopRun runOnFile(const testutil::TempDir& dir, const Bytes& input, int packetLength,
                  quorvane::Reading reading = quorvane::Reading::Inline) {
  // Fresh files each run: emptying a file that has just been written makes some file
  // systems (ext4) push its blocks to disk first, which only costs time here.
  unlink(dir.file("in").c_str());
  unlink(dir.file("out").c_str());
  testutil::writeFile(dir.file("in"), input);
  int in = open(dir.file("in").c_str(), O_RDONLY);
  int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  LoopRun run;
  quorvane::Input from;
  EXPECT_TRUE(quorvane::openInput(from, in, reading));
  run.result = quorvane::packetLoop(from, out, packetLength, quorvane::kClassic);
  quorvane::closeInput(from);
  close(in);
  close(out);
  run.output = testutil::readFile(dir.file("out"));
  return run;
}

// Compares the loop's output, count, EOF flag, packet count and bytes dropped with the reference's.
::testing::AssertionResult matchesReference(const LoopRun& run, const Bytes& input,
                                            int packetLength) {
  quorvane_reference::Result want =
      quorvane_reference::resync(input.data(), input.size(), packetLength);
  const quorvane::ResyncResult& got = run.result;
  if (got.error != quorvane::ResyncError::None) return ::testing::AssertionFailure() << "error reported";
  if (got.syncErrorCount != want.syncErrorCount)
    return ::testing::AssertionFailure()
           << "sync errors " << got.syncErrorCount << ", want " << want.syncErrorCount;
  if (got.eofDuringResync != want.eofDuringResync)
    return ::testing::AssertionFailure() << "EOF flag " << got.eofDuringResync;
  if (got.packetsWritten * 188 != run.output.size())
    return ::testing::AssertionFailure() << "packet count " << got.packetsWritten
                                         << " for " << run.output.size() << " bytes";
  // Every packet written took packetLength bytes of the input; every other byte was dropped.
  const uint64_t consumed = got.packetsWritten * static_cast<uint64_t>(packetLength);
  if (got.bytesDropped != input.size() - consumed)
    return ::testing::AssertionFailure() << "bytes dropped " << got.bytesDropped << ", want " << input.size() - consumed;
  if (run.output != want.output) {
    size_t i = 0;
    while (i < run.output.size() && i < want.output.size() && run.output[i] == want.output[i]) ++i;
    return ::testing::AssertionFailure() << "output differs at byte " << i << " (" << run.output.size()
                                         << " bytes, want " << want.output.size() << ")";
  }
  return ::testing::AssertionSuccess();
}

TEST(QuorvaneResync, MatchesReferenceForEveryPacketLength) {
  testutil::TempDir dir;
  for (int length = 1; length <= 500; ++length) {
    for (uint32_t seed = 0; seed < 6; ++seed) {
      Bytes input = makeStream(length * 1000u + seed, length, 40);
      EXPECT_TRUE(matchesReference(runOnFile(dir, input, length), input, length))
          << "packet length " << length << ", seed " << seed << ", " << input.size() << " bytes";
    }
  }
}

TEST(QuorvaneResync, MatchesReferenceAcrossBlockBoundaries) {
  // Several blocks' worth, so that windows and resynchronisations straddle block edges
  // and the output is written while packets flow. Damaged stretches alternate with
  // long clean ones (up to 3000 packets), which go out in large runs. Read ahead, the
  // blocks go round the ring more than once.
  testutil::TempDir dir;
  struct Way {
    const char* name;
    quorvane::Reading reading;
  };
  const Way ways[] = {{"inline", quorvane::Reading::Inline}, {"read ahead", quorvane::Reading::Ahead}};
  const size_t size = (quorvane::kRingSlots + 3) * quorvane::kBlockBytes;
  for (int length : {187, 188, 204, 500}) {
    Bytes input;
    for (uint32_t seed = 0; input.size() < size; ++seed) {
      Bytes part = makeStream(seed, length, 400);
      input.insert(input.end(), part.begin(), part.end());
      for (uint32_t n = 0; n < seed * 7919 % 3000; ++n) {
        input.push_back(0x47);
        input.insert(input.end(), static_cast<size_t>(length - 1), static_cast<uint8_t>(n));
      }
    }
    for (const Way& way : ways) {
      EXPECT_TRUE(matchesReference(runOnFile(dir, input, length, way.reading), input, length))
          << "packet length " << length << ", " << way.name;
    }
  }
}

TEST(QuorvaneResync, ShortReadsFromAPipeAreNotTheEnd) {
  std::signal(SIGPIPE, SIG_IGN);  // a writer left behind gets EPIPE instead
  testutil::TempDir dir;
  for (int length : {1, 2, 187, 188, 189, 204, 500}) {
    Bytes input;
    for (uint32_t seed = 7; input.size() < 400000; ++seed) {
      Bytes part = makeStream(seed, length, 200);
      input.insert(input.end(), part.begin(), part.end());
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The writer hands the stream over in small uneven pieces, so reads come back short.
    std::thread writer([&] {
      std::mt19937 rng(static_cast<uint32_t>(length));
      size_t at = 0;
      while (at < input.size()) {
        size_t piece = std::min<size_t>(1 + rng() % 700, input.size() - at);
        ssize_t n = write(fds[1], input.data() + at, piece);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
        if (rng() % 8 == 0) std::this_thread::yield();
      }
      close(fds[1]);
    });
    int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    LoopRun run;
    run.result = quorvane::resyncPackets(fds[0], out, length, quorvane::kClassic);
    close(fds[0]);  // a loop that stopped early must not leave the writer blocked
    writer.join();
    close(out);
    run.output = testutil::readFile(dir.file("out"));
    EXPECT_TRUE(matchesReference(run, input, length)) << "packet length " << length;
  }
}

TEST(QuorvaneResync, ReadErrorComesBehindThePacketsReadBeforeIt) {
  // A read fails `at` bytes into the stream: every packet that lies whole in the bytes in
  // front of it is written, as the reference model writes those bytes, and then the loop
  // stops with the error and its errno. The failure falls in a packet, on a packet edge,
  // in a resynchronisation, at the start, and on both sides of a block edge and of the end of
  // its look-ahead.
  testutil::TempDir dir;
  for (int length : {1, 187, 188, 204, 500}) {
    Bytes input;
    for (uint32_t seed = 40; input.size() < 2 * quorvane::kBlockBytes + 4000; ++seed) {
      Bytes part = makeStream(seed * 31u + static_cast<uint32_t>(length), length, 300);
      input.insert(input.end(), part.begin(), part.end());
    }
    const size_t l = static_cast<size_t>(length);
    const size_t block = quorvane::kBlockBytes;
    const size_t reach = block + quorvane::kBlockLookahead;
    for (size_t at : {size_t{0}, size_t{1}, l - 1, l, 5 * l + 3, block - 1, block, block + 1, reach - 1, reach,
                      reach + 1, 2 * block + 777}) {
      const Bytes before(input.begin(), input.begin() + static_cast<long>(at));
      quorvane_test::FailingInput failing(before);
      const int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      quorvane::Input in;
      ASSERT_TRUE(quorvane::openInput(in, failing.fd(), quorvane::Reading::Inline));
      const quorvane::ResyncResult r = quorvane::packetLoop(in, out, length, quorvane::kClassic);
      quorvane::closeInput(in);
      close(out);
      EXPECT_EQ(r.error, quorvane::ResyncError::Read) << "packet length " << length << ", failing at " << at;
      EXPECT_EQ(r.errorNumber, ECONNRESET) << "packet length " << length << ", failing at " << at;
      const quorvane_reference::Result want = quorvane_reference::resync(before.data(), before.size(), length);
      EXPECT_TRUE(testutil::readFile(dir.file("out")) == want.output)
          << "packet length " << length << ", failing at " << at;
      // Every byte read before the failure went out in a packet or counts as dropped.
      EXPECT_EQ(r.bytesDropped, at - r.packetsWritten * l) << "packet length " << length << ", failing at " << at;
    }
  }
}

TEST(QuorvaneResync, ReadsPastFourGiB) {
  // Two packets, a run of zeros reaching past 4 GiB, two more packets, through a pipe
  // (a sparse file would cost the page cache 4 GiB of zero pages). The zeros are one
  // long resynchronisation; the packets behind them must come out.
  std::signal(SIGPIPE, SIG_IGN);
  Bytes packets(4 * 188);
  for (size_t i = 0; i < packets.size(); ++i) packets[i] = i % 188 == 0 ? 0x47 : static_cast<uint8_t>(i % 71);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  std::thread writer([&] {
    static const uint8_t zeros[1 << 20] = {};
    auto put = [&](const uint8_t* p, size_t n) {
      while (n > 0) {
        ssize_t w = write(fds[1], p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
      }
    };
    put(packets.data(), 2 * 188);
    for (uint64_t left = (uint64_t{1} << 32) + 1000; left > 0;) {
      size_t n = left < sizeof zeros ? static_cast<size_t>(left) : sizeof zeros;
      put(zeros, n);
      left -= n;
    }
    put(packets.data() + 2 * 188, 2 * 188);
    close(fds[1]);
  });
  testutil::TempDir dir;
  int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  quorvane::ResyncResult r = quorvane::resyncPackets(fds[0], out, 188, quorvane::kClassic);
  close(fds[0]);
  writer.join();
  close(out);
  EXPECT_EQ(r.error, quorvane::ResyncError::None);
  EXPECT_EQ(r.syncErrorCount, 1u);
  EXPECT_FALSE(r.eofDuringResync);
  EXPECT_EQ(testutil::readFile(dir.file("out")), packets);
}

}  // namespace
