// The --robust packet loop against the packet-by-packet model of its rules
// (quorvane_robust_reference.hpp); the loop must give exactly what the model gives, on seeded random streams, across buffer refills and through short pipe
// reads. On undamaged input it must write what the classic loop writes. And the
// packet length checks that run on the start of the input.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "quorvane_failing_input.hpp"
#include "quorvane_robust_reference.hpp"
#include "resync.hpp"
#include "packet_length.hpp"
#include "test_util.hpp"

namespace {

using testutil::Bytes;
using quorvane_robust_reference::Model;
using quorvane_robust_reference::robustModel;

// A random stream: whole packets (payload 0x47 from never to often, chosen per stream)
// with the damage of broadcast captures between them: stray runs without and with 0x47,
// packets that lost bytes (now and then their sync byte too), flipped sync bytes, and
// a short packet or stray bytes at the end.
Bytes damagedStream(uint32_t seed, size_t length, int segments) {
  std::mt19937 rng(seed);
  auto below = [&](size_t k) { return static_cast<size_t>(rng() % static_cast<uint32_t>(k)); };
  const size_t syncOneIn = std::vector<size_t>{0, 256, 32}[below(3)];
  auto payloadByte = [&]() -> uint8_t {
    if (syncOneIn != 0 && below(syncOneIn) == 0) return 0x47;
    uint8_t v = static_cast<uint8_t>(rng());
    return v == 0x47 ? 0x46 : v;
  };
  auto strayByte = [&](bool withSync) -> uint8_t {
    if (withSync && below(6) == 0) return 0x47;
    uint8_t v = static_cast<uint8_t>(rng());
    return v == 0x47 ? 0x00 : v;
  };
  auto packet = [&]() {
    Bytes p(length);
    p[0] = 0x47;
    for (size_t i = 1; i < length; ++i) p[i] = payloadByte();
    return p;
  };
  Bytes s;
  auto append = [&](const Bytes& part) { s.insert(s.end(), part.begin(), part.end()); };
  const int count = 1 + static_cast<int>(below(static_cast<size_t>(segments)));
  for (int k = 0; k < count; ++k) {
    Bytes p = packet();
    switch (below(12)) {
      case 0:
      case 1: {  // stray bytes, with or without 0x47 among them
        const bool withSync = below(2) == 0;
        size_t run = 1 + below(3 * length);
        for (size_t i = 0; i < run; ++i) s.push_back(strayByte(withSync));
        break;
      }
      case 2: {  // lost bytes, up to a tenth of the packet, now and then the sync byte among them
        size_t lost = length > 1 ? 1 + below(std::max<size_t>(1, length / 10)) : 0;
        for (size_t i = 0; i < lost && p.size() > 1; ++i) p.erase(p.begin() + static_cast<long>(below(4) == 0 ? 0 : 1 + below(p.size() - 1)));
        break;
      }
      case 3:  // a flipped sync byte
        p[0] = static_cast<uint8_t>(0x47 ^ (1 + below(255)));
        break;
      default:
        break;
    }
    append(p);
  }
  switch (below(4)) {
    case 0: {  // a short last packet
      Bytes p = packet();
      p.resize(1 + below(length));
      append(p);
      break;
    }
    case 1: {  // stray bytes at the end
      size_t run = 1 + below(3 * length);
      for (size_t i = 0; i < run; ++i) s.push_back(strayByte(below(2) == 0));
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
LoopRun robustOnFile(const testutil::TempDir& dir, const Bytes& input, int32_t length,
                     quorvane::Reading reading = quorvane::Reading::Inline) {
  unlink(dir.file("in").c_str());
  unlink(dir.file("out").c_str());
  testutil::writeFile(dir.file("in"), input);
  int in = open(dir.file("in").c_str(), O_RDONLY);
  int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  LoopRun run;
  quorvane::Input from;
  EXPECT_TRUE(quorvane::openInput(from, in, reading));
  run.result = quorvane::packetLoop(from, out, length, quorvane::kConfirmed);
  quorvane::closeInput(from);
  close(in);
  close(out);
  run.output = testutil::readFile(dir.file("out"));
  return run;
}

::testing::AssertionResult matchesModel(const LoopRun& run, const Bytes& input, size_t length) {
  const Model want = robustModel(input, length);
  const quorvane::ResyncResult& got = run.result;
  auto fail = [] { return ::testing::AssertionFailure(); };
  if (got.error != quorvane::ResyncError::None) return fail() << "error reported";
  if (got.syncErrorCount != want.syncErrors)
    return fail() << "sync errors " << got.syncErrorCount << ", want " << want.syncErrors;
  if (got.cutPackets != want.cutPackets) return fail() << "cut packets " << got.cutPackets << ", want " << want.cutPackets;
  if (got.bytesDropped != want.bytesDropped)
    return fail() << "bytes dropped " << got.bytesDropped << ", want " << want.bytesDropped;
  if (got.eofDuringResync != want.eof) return fail() << "EOF flag " << got.eofDuringResync;
  if (got.packetsWritten != want.written)
    return fail() << "packets written " << got.packetsWritten << ", want " << want.written;
  if (run.output != want.output) {
    size_t i = 0;
    while (i < run.output.size() && i < want.output.size() && run.output[i] == want.output[i]) ++i;
    return fail() << "output differs at byte " << i << " (" << run.output.size() << " bytes, want "
                  << want.output.size() << ")";
  }
  return ::testing::AssertionSuccess();
}

TEST(QuorvaneRobust, MatchesModelOnDamagedStreams) {
  testutil::TempDir dir;
  for (size_t length : {188, 204}) {
    for (uint32_t seed = 0; seed < 400; ++seed) {
      Bytes input = damagedStream(seed * 7 + static_cast<uint32_t>(length), length, 60);
      EXPECT_TRUE(matchesModel(robustOnFile(dir, input, static_cast<int32_t>(length)), input, length))
          << "packet length " << length << ", seed " << seed << ", " << input.size() << " bytes";
    }
  }
}

TEST(QuorvaneRobust, MatchesModelAtOtherLengths) {
  // Below 188 (zero fill), 192 (the last packet above 188), and the ends of the range.
  testutil::TempDir dir;
  for (size_t length : {1, 2, 3, 100, 187, 189, 192, 400, 500}) {
    for (uint32_t seed = 0; seed < 40; ++seed) {
      Bytes input = damagedStream(seed * 13 + static_cast<uint32_t>(length), length, 40);
      EXPECT_TRUE(matchesModel(robustOnFile(dir, input, static_cast<int32_t>(length)), input, length))
          << "packet length " << length << ", seed " << seed;
    }
  }
}

TEST(QuorvaneRobust, MatchesModelAcrossBlockBoundaries) {
  // Several blocks' worth of damaged stretches between long clean ones, so that
  // look-ahead, cut packets and locks straddle block edges. Read ahead, the blocks go round
  // the ring more than once.
  testutil::TempDir dir;
  struct Way {
    const char* name;
    quorvane::Reading reading;
  };
  const Way ways[] = {{"inline", quorvane::Reading::Inline}, {"read ahead", quorvane::Reading::Ahead}};
  const size_t size = (quorvane::kRingSlots + 3) * quorvane::kBlockBytes;
  for (size_t length : {188, 204, 500}) {
    Bytes input;
    for (uint32_t seed = 0; input.size() < size; ++seed) {
      Bytes part = damagedStream(seed, length, 300);
      input.insert(input.end(), part.begin(), part.end());
      for (uint32_t k = 0; k < seed * 7919 % 2000; ++k) {
        input.push_back(0x47);
        input.insert(input.end(), length - 1, static_cast<uint8_t>(k % 0x47));
      }
    }
    for (const Way& way : ways) {
      EXPECT_TRUE(matchesModel(robustOnFile(dir, input, static_cast<int32_t>(length), way.reading),
                               input, length))
          << "packet length " << length << ", " << way.name;
    }
  }
}

TEST(QuorvaneRobust, ShortReadsFromAPipeAreNotTheEnd) {
  std::signal(SIGPIPE, SIG_IGN);
  testutil::TempDir dir;
  for (size_t length : {188, 204}) {
    Bytes input;
    for (uint32_t seed = 3; input.size() < 400000; ++seed) {
      Bytes part = damagedStream(seed, length, 100);
      input.insert(input.end(), part.begin(), part.end());
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      std::mt19937 rng(static_cast<uint32_t>(length));
      for (size_t at = 0; at < input.size();) {
        ssize_t n = write(fds[1], input.data() + at, std::min<size_t>(1 + rng() % 700, input.size() - at));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fds[1]);
    });
    int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    LoopRun run;
    run.result = quorvane::resyncPackets(fds[0], out, static_cast<int32_t>(length), quorvane::kConfirmed);
    close(fds[0]);
    writer.join();
    close(out);
    run.output = testutil::readFile(dir.file("out"));
    EXPECT_TRUE(matchesModel(run, input, length)) << "packet length " << length;
  }
}

TEST(QuorvaneRobust, OneByteReads) {
  // Every read returns one byte (one-byte records on a packet socket), so every refill
  // stops exactly at the look-ahead it asked for: the confirmation of a start must not
  // take the end of the buffer for the end of the input.
  std::signal(SIGPIPE, SIG_IGN);
  testutil::TempDir dir;
  for (size_t length : {188, 204}) {
    Bytes input;
    for (uint32_t seed = 11; input.size() < 60000; ++seed) {
      Bytes part = damagedStream(seed, length, 40);
      input.insert(input.end(), part.begin(), part.end());
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    std::thread writer([&] {
      for (uint8_t byte : input) {
        if (write(fds[1], &byte, 1) != 1) break;
      }
      close(fds[1]);
    });
    int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    LoopRun run;
    run.result = quorvane::resyncPackets(fds[0], out, static_cast<int32_t>(length), quorvane::kConfirmed);
    shutdown(fds[0], SHUT_RDWR);
    writer.join();
    close(fds[0]);
    close(out);
    run.output = testutil::readFile(dir.file("out"));
    EXPECT_TRUE(matchesModel(run, input, length)) << "packet length " << length;
  }
}

TEST(QuorvaneRobust, ReadErrorComesBehindThePacketsReadBeforeIt) {
  // A read fails `at` bytes into the stream. Undamaged packets: each is written once the
  // sync byte of the one behind it was read, none before the first look-ahead (3L bytes)
  // came in; then the loop stops with the error and its errno. Damaged ones: what is written
  // is the start of what the whole stream gives. The failure falls at the start, inside the
  // first look-ahead, on and beside packet edges, and on both sides of a block edge and of
  // the end of its look-ahead.
  testutil::TempDir dir;
  auto runFailing = [&](const Bytes& before, size_t length, quorvane::ResyncResult* r) {
    quorvane_test::FailingInput failing(before);
    const int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    quorvane::Input in;
    EXPECT_TRUE(quorvane::openInput(in, failing.fd(), quorvane::Reading::Inline));
    *r = quorvane::packetLoop(in, out, static_cast<int32_t>(length), quorvane::kConfirmed);
    quorvane::closeInput(in);
    close(out);
    return testutil::readFile(dir.file("out"));
  };
  for (size_t length : {188, 204}) {
    Bytes clean;
    for (size_t k = 0; clean.size() < 2 * quorvane::kBlockBytes + 4000; ++k) {
      clean.push_back(0x47);
      for (size_t i = 1; i < length; ++i) clean.push_back(static_cast<uint8_t>(i % 8 == 0 ? 0x47 : k + i));
    }
    Bytes damaged;
    for (uint32_t seed = 90; damaged.size() < clean.size(); ++seed) {
      Bytes part = damagedStream(seed, length, 200);
      damaged.insert(damaged.end(), part.begin(), part.end());
    }
    const Bytes whole = robustModel(damaged, length).output;
    const size_t block = quorvane::kBlockBytes;
    const size_t reach = block + quorvane::kBlockLookahead;
    for (size_t at : {size_t{0}, size_t{1}, length, 3 * length - 1, 3 * length, 3 * length + 1, 10 * length,
                      10 * length + 7, block - 1, block, block + 1, reach - 1, reach, reach + 1, 2 * block + 777}) {
      SCOPED_TRACE("packet length " + std::to_string(length) + ", failing at " + std::to_string(at));
      quorvane::ResyncResult r;
      const Bytes cleanOut = runFailing(Bytes(clean.begin(), clean.begin() + static_cast<long>(at)), length, &r);
      EXPECT_EQ(r.error, quorvane::ResyncError::Read);
      EXPECT_EQ(r.errorNumber, ECONNRESET);
      const size_t packets = at < 3 * length ? 0 : (at - 1) / length;
      Bytes want;
      for (size_t k = 0; k < packets; ++k)
        want.insert(want.end(), clean.begin() + static_cast<long>(k * length),
                    clean.begin() + static_cast<long>(k * length + 188));
      EXPECT_TRUE(cleanOut == want) << cleanOut.size() / 188 << " packets, want " << packets;

      const Bytes damagedOut = runFailing(Bytes(damaged.begin(), damaged.begin() + static_cast<long>(at)), length, &r);
      EXPECT_EQ(r.error, quorvane::ResyncError::Read);
      EXPECT_EQ(r.errorNumber, ECONNRESET);
      EXPECT_LE(damagedOut.size(), whole.size());
      EXPECT_TRUE(std::equal(damagedOut.begin(), damagedOut.end(), whole.begin())) << "not the start of the whole output";
      // Every byte read before the failure went out in a packet or counts as dropped.
      EXPECT_EQ(r.bytesDropped, at - r.packetsWritten * length);
    }
  }
}

TEST(QuorvaneRobust, UndamagedInputGivesTheClassicOutput) {
  // Whole packets, 0x47 often inside their payload, at every packet length.
  testutil::TempDir dir;
  std::mt19937 rng(5);
  for (int32_t length = 1; length <= 500; ++length) {
    Bytes input;
    const size_t count = 1 + rng() % 30;
    for (size_t k = 0; k < count; ++k) {
      input.push_back(0x47);
      for (int32_t i = 1; i < length; ++i) input.push_back(rng() % 8 == 0 ? 0x47 : static_cast<uint8_t>(rng()));
    }
    LoopRun robust = robustOnFile(dir, input, length);
    unlink(dir.file("out").c_str());
    int in = open(dir.file("in").c_str(), O_RDONLY);
    int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    quorvane::ResyncResult classic = quorvane::resyncPackets(in, out, length, quorvane::kClassic);
    close(in);
    close(out);
    EXPECT_EQ(robust.output, testutil::readFile(dir.file("out"))) << "packet length " << length;
    EXPECT_EQ(robust.result.packetsWritten, count) << "packet length " << length;
    EXPECT_EQ(robust.result.syncErrorCount, classic.syncErrorCount) << "packet length " << length;
    EXPECT_EQ(robust.result.bytesDropped, 0u) << "packet length " << length;
  }
}

// ---- packet length checks ----------------------------------------------------

// `count` packets of `length` bytes behind `lead` stray bytes; with `header` bytes in
// front of each packet's 0x47 (the timestamp of an M2TS packet).
Bytes lengthStream(size_t length, size_t count, size_t lead = 0, size_t header = 0) {
  std::mt19937 rng(static_cast<uint32_t>(length * 31 + count));
  Bytes s;
  for (size_t i = 0; i < lead; ++i) s.push_back(static_cast<uint8_t>(0x80 + i % 64));
  for (size_t k = 0; k < count; ++k) {
    for (size_t i = 0; i < length; ++i) {
      uint8_t v = static_cast<uint8_t>(rng());
      s.push_back(i == header ? 0x47 : v == 0x47 ? 0x48 : v);
    }
  }
  return s;
}

TEST(QuorvaneRobust, PacketLengthDetection) {
  struct Case {
    const char* name;
    Bytes data;
    bool ended;
    int32_t want;
  };
  Bytes junk(3000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = i % 300 == 0 ? 0x47 : static_cast<uint8_t>(i * 7 % 0x40);
  const Case cases[] = {
      {"Plain188", lengthStream(188, 400), false, 188},
      {"M2ts192", lengthStream(192, 400, 0, 4), false, 192},
      {"ReedSolomon204", lengthStream(204, 400), false, 204},
      {"BehindStrayBytes", lengthStream(204, 400, 777), false, 204},
      {"BehindStraySyncBytes", [&] { Bytes s = junk; Bytes t = lengthStream(188, 300); s.insert(s.end(), t.begin(), t.end()); return s; }(), false, 188},
      {"TwoPacketsThatEndTheInput", lengthStream(204, 2), true, 204},
      {"OnePacketThatEndsTheInput", lengthStream(188, 1), true, 188},
      {"TwoPacketsBeforeMoreInput", lengthStream(204, 2), false, 0},
      {"NoSyncBytes", Bytes(5000, 0x12), true, 0},
      {"Empty", {}, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorvane::detectPacketLength(c.data.data(), c.data.size(), c.ended), c.want) << c.name;
  }
}

TEST(QuorvaneRobust, ContradictedPacketLength) {
  struct Case {
    const char* name;
    Bytes data;
    int32_t given;
    int32_t want;  // 0: the given length stands
  };
  const Case cases[] = {
      {"Plain188Given204", lengthStream(188, 300), 204, 188},
      {"Plain188Given192", lengthStream(188, 300), 192, 188},
      {"ReedSolomon204Given188", lengthStream(204, 300), 188, 204},
      {"M2tsGiven188", lengthStream(192, 300, 0, 4), 188, 192},
      {"Plain188Given100", lengthStream(188, 300), 100, 188},
      {"Plain188Given188", lengthStream(188, 300), 188, 0},
      {"SevenPacketsAreNoProof", lengthStream(188, 7), 204, 0},
      {"EightPacketsAre", lengthStream(188, 8), 204, 188},
      // Payload bytes 0x47 at offsets 16 and 32 of the two packets behind a sync byte
      // repeat it every 204 bytes three times in a row, as in an ffmpeg-made H.264 stream.
      {"ChanceRunOfThreeIsNoProof", [] { Bytes s = lengthStream(188, 300); s[100 * 188 + 204] = 0x47; s[100 * 188 + 408] = 0x47; return s; }(), 204, 188},
      {"GivenLengthRepeatsToo", [] { Bytes s = lengthStream(188, 20); Bytes t = lengthStream(204, 20); s.insert(s.end(), t.begin(), t.end()); return s; }(), 204, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorvane::contradictingPacketLength(c.data.data(), c.data.size(), c.given), c.want) << c.name;
  }
}

}  // namespace
