// The rules of the transport stream repair where they live, in memory: packets of a few dozen
// bytes made by the builders below go through the PES step and the loss survey one by one, with
// no file and no other program.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "crc.hpp"
#include "frame.hpp"
#include "silence_syntax.hpp"
#include "test_util.hpp"
#include "ts_builders.hpp"
#include "ts/ac3_format.hpp"
#include "ts/loss.hpp"
#include "ts/packet.hpp"
#include "ts/pes.hpp"

namespace {

using testutil::Bytes;
using namespace zaltrin;

using tsbuild::packetOf;

// A PES header of 14 bytes: stream_id 0xBD, PES_packet_length `length`, a PTS alone.
Bytes pesHeader(uint64_t pts, uint16_t length) {
  return {0x00, 0x00, 0x01, 0xBD, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x80, 0x80, 0x05,
          static_cast<uint8_t>(0x21 | (pts >> 29 & 0x0E)), static_cast<uint8_t>(pts >> 22),
          static_cast<uint8_t>(pts >> 14 | 1), static_cast<uint8_t>(pts >> 7), static_cast<uint8_t>(pts << 1 | 1)};
}

Bytes countingBytes(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// What the PES step takes of a PID's packets: the payload bytes back to back, and the PTS of
// each header.
struct Taken {
  Bytes payload;
  std::vector<uint64_t> pts;
  int headers = 0;
};

Taken takeAll(const std::vector<Bytes>& packets) {
  ts::PesState state;
  Taken t;
  for (const Bytes& p : packets) {
    const ts::PesPiece piece = ts::takePesPacket(&state, ts::readPacketHeader(p.data()), p.data());
    t.headers += piece.headerStart ? 1 : 0;
    if (piece.havePts) t.pts.push_back(piece.pts);
    t.payload.insert(t.payload.end(), p.begin() + piece.from, p.begin() + piece.to);
  }
  return t;
}

// A PES header cut at every byte between the packet it begins in and the next: its PTS is read
// from both, and no byte of it is taken as payload.
TEST(PesStep, AHeaderCutAtEveryByteIsReadWhole) {
  const Bytes header = pesHeader(0x123456789 & ts::kPtsMask, 14 - 6 + 400);
  const Bytes payload = countingBytes(400, 7);
  for (size_t cut = 1; cut < header.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes rest(header.begin() + static_cast<long>(cut), header.end());
    rest.insert(rest.end(), payload.begin(), payload.begin() + 100);
    const std::vector<Bytes> packets = {
        packetOf(0x101, 0, true, Bytes(header.begin(), header.begin() + static_cast<long>(cut))),
        packetOf(0x101, 1, false, rest),
        packetOf(0x101, 2, false, Bytes(payload.begin() + 100, payload.begin() + 284)),
        packetOf(0x101, 3, false, Bytes(payload.begin() + 284, payload.end())),
    };
    const Taken t = takeAll(packets);
    EXPECT_EQ(t.headers, 1);
    EXPECT_EQ(t.pts, std::vector<uint64_t>{0x123456789 & ts::kPtsMask});
    EXPECT_EQ(t.payload, payload);
  }
}

// A PES of PES_packet_length 0 (unbounded) carrying more than 2 GiB, then packets lost: the
// loss knows every byte of its PES that came in front of it.
TEST(LossSurvey, AnUnboundedPesPast2GiBIsCountedWhole) {
  std::unique_ptr<ts::LossSurvey, void (*)(ts::LossSurvey*)> survey(ts::lossSurveyOpen(), ts::lossSurveyClose);
  ASSERT_NE(survey, nullptr);
  Bytes first = pesHeader(90000, 0);
  const Bytes body = countingBytes(170, 0);
  first.insert(first.end(), body.begin(), body.end());
  Bytes p = packetOf(0x101, 0, true, first);
  ASSERT_TRUE(ts::lossSurveyCounts(survey.get(), p.data()));
  ts::takeLossPacket(survey.get(), 0, ts::readPacketHeader(p.data()), p.data());
  p = packetOf(0x101, 0, false, countingBytes(184, 0));
  const int64_t packets = (int64_t{1} << 31) / 184 + 1000;
  int64_t unit = 188;
  for (int64_t i = 1; i <= packets; ++i, unit += 188) {
    p[3] = static_cast<uint8_t>(0x10 | (i & 0x0F));
    ts::takeLossPacket(survey.get(), unit, ts::readPacketHeader(p.data()), p.data());
  }
  p[3] = static_cast<uint8_t>(0x10 | ((packets + 3) & 0x0F));  // two packets lost
  ts::takeLossPacket(survey.get(), unit, ts::readPacketHeader(p.data()), p.data());
  ts::lossSurveyFinish(survey.get());
  const std::vector<ts::Loss>& losses = ts::lossesOf(survey.get(), 0x101);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].receivedBefore, 170 + packets * 184);
  EXPECT_EQ(losses[0].kind, ts::Loss::Kind::Unknown);  // an unbounded PES tells nothing of what went
}

}  // namespace

namespace {

// The continuity_counter of a PID's packets, as the PES step and the loss survey take them:
// which packets come behind a gap, which one tells that the gap in front of the packet before
// it was one flipped bit of that packet's counter, and the losses the survey keeps.
TEST(PesStep, AFlippedBitOfOneCounterIsNoLoss) {
  const struct {
    const char* what;
    std::vector<uint8_t> counters;
    std::vector<bool> gaps;
    int flippedAt;  // -1: none
    size_t losses;
  } cases[] = {
      {"in order", {3, 4, 5, 6, 7}, {false, false, false, false, false}, -1, 0},
      {"one bit of one counter flipped", {3, 4, 13, 6, 7}, {false, false, true, false, false}, 3, 0},
      {"another bit", {3, 4, 7, 6, 7}, {false, false, true, false, false}, 3, 0},
      {"one packet lost", {3, 4, 6, 7, 8}, {false, false, true, false, false}, -1, 1},
      {"three bits off: packets lost", {3, 4, 10, 6, 7}, {false, false, true, true, false}, -1, 2},
      {"flipped, then lost behind it", {3, 4, 13, 7, 8}, {false, false, true, true, false}, -1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ts::LossSurvey, void (*)(ts::LossSurvey*)> survey(ts::lossSurveyOpen(), ts::lossSurveyClose);
    ts::PesState state;
    std::vector<bool> gaps;
    int flippedAt = -1;
    for (size_t i = 0; i < c.counters.size(); ++i) {
      Bytes payload = i == 0 ? pesHeader(90000, 8 + 5 * 184 - 14 + 184) : Bytes{};
      const Bytes body = countingBytes(184 - payload.size(), 0);
      payload.insert(payload.end(), body.begin(), body.end());
      const Bytes p = packetOf(0x101, c.counters[i], i == 0, payload);
      if (i == 0) {
        ASSERT_TRUE(ts::lossSurveyCounts(survey.get(), p.data()));
      }
      const ts::PesPiece piece = ts::takePesPacket(&state, ts::readPacketHeader(p.data()), p.data());
      gaps.push_back(piece.continuityGap);
      if (piece.counterFlipped) flippedAt = static_cast<int>(i);
      ts::takeLossPacket(survey.get(), static_cast<int64_t>(188 * i), ts::readPacketHeader(p.data()), p.data());
    }
    ts::lossSurveyFinish(survey.get());
    EXPECT_EQ(gaps, c.gaps);
    EXPECT_EQ(flippedAt, c.flippedAt);
    EXPECT_EQ(ts::lossesOf(survey.get(), 0x101).size(), c.losses);
  }
}

}  // namespace

namespace {

// The writers beside their readers: a packet header with stuffing written for every payload
// length reads back as that payload, and a PES header written with any 33-bit PTS and length
// reads back through the PES step.
TEST(PacketWriters, StuffingAndHeaderReadBackAtEveryPayloadLength) {
  for (int payloadAt = 4; payloadAt < 188; ++payloadAt) {
    SCOPED_TRACE(payloadAt);
    Bytes p(188, 0xAA);
    ts::writePacketHeader(p.data(), 0x1ABC, payloadAt == 4, static_cast<uint8_t>(payloadAt));
    ts::writeStuffing(p.data(), static_cast<uint8_t>(payloadAt));
    const ts::PacketHeader h = ts::readPacketHeader(p.data());
    EXPECT_EQ(h.pid, 0x1ABC);
    EXPECT_EQ(h.payloadStart, payloadAt == 4);
    EXPECT_FALSE(h.transportError);
    EXPECT_EQ(h.continuity, payloadAt & 0x0F);
    EXPECT_TRUE(h.hasPayload);
    EXPECT_FALSE(h.discontinuity);
    EXPECT_EQ(h.payloadAt, payloadAt);
  }
}

TEST(PesWriters, AHeaderWrittenIsReadBackByThePesStep) {
  for (const uint64_t pts : {uint64_t{0}, uint64_t{90000}, ts::kPtsMask, uint64_t{0x155555555}, uint64_t{0xAAAAAAAA}}) {
    SCOPED_TRACE(pts);
    Bytes header(14);
    ts::writePtsHeaderStart(header.data(), 0xBD, 8 + 170, 0x80);
    ts::writePts(header.data() + 9, pts);
    EXPECT_EQ(header, pesHeader(pts, 8 + 170)) << "the bytes a muxer writes";
    Bytes payload = header;
    const Bytes body = countingBytes(170, 3);
    payload.insert(payload.end(), body.begin(), body.end());
    const Taken t = takeAll({packetOf(0x101, 0, true, payload)});
    EXPECT_EQ(t.pts, std::vector<uint64_t>{pts});
    EXPECT_EQ(t.payload, body);
    EXPECT_EQ(ts::readPesLength(header.data()), 8 + 170);
  }
}

}  // namespace

namespace {

// AC-3 as a track's format: the frames that fill a stretch between kept frames (at 44.1 kHz
// those a word longer first, as many as the stretch needs), silence of each of those lengths,
// and which frames the kept one may repeat.
TEST(Ac3Format, FramesThatFillAStretchAndTheirSilence) {
  ac3_crc_init();
  const auto bytesOf = [](uint8_t sizeByte) { return 2 * sizeLookup(sizeByte >> 6, sizeByte & 0x3F).words; };
  const int32_t b48 = bytesOf(0x0C), s441 = bytesOf(0x4C), l441 = bytesOf(0x4D);
  ASSERT_EQ(l441, s441 + 2);
  const struct {
    const char* what;
    uint8_t kept;  // byte 4 of the frame kept
    int64_t total;
    std::vector<int32_t> frames;  // empty: no frames fill it
  } cases[] = {
      {"48 kHz, whole frames", 0x0C, 3 * b48, {b48, b48, b48}},
      {"48 kHz, a word over", 0x0C, 3 * b48 + 2, {}},
      {"44.1 kHz, whole short frames", 0x4C, 2 * s441, {s441, s441}},
      {"44.1 kHz, two long frames first", 0x4C, 3 * s441 + 4, {l441, l441, s441}},
      {"44.1 kHz behind a long frame, short ones", 0x4D, 2 * s441, {s441, s441}},
      {"44.1 kHz, an odd byte over", 0x4C, 3 * s441 + 3, {}},
      {"44.1 kHz, more words over than frames", 0x4C, 2 * s441 + 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t head[kMaxFrameBytes];
    buildTrueSilence(defaultSilenceLayout(bitrates[(c.kept & 0x3F) >> 1]), c.kept, head);
    const ts::SilenceRecipe recipe = ts::kAc3Format.recipeOf(head);
    std::vector<int32_t> frames;
    for (int64_t done = 0; done < c.total;) {
      const int32_t bytes = ts::kAc3Format.fillingFrameBytes(recipe, c.total, done);
      if (bytes == 0) break;
      frames.push_back(bytes);
      done += bytes;
    }
    if (c.frames.empty()) {
      EXPECT_EQ(ts::kAc3Format.fillingFrameBytes(recipe, c.total, 0), 0);
      continue;
    }
    EXPECT_EQ(frames, c.frames);
    for (const int32_t bytes : frames) {
      uint8_t frame[kMaxFrameBytes];
      ts::kAc3Format.silence(recipe, bytes, frame);
      const FrameSizes sizes = sizeLookup(frame[4] >> 6, frame[4] & 0x3F);
      EXPECT_EQ(2 * sizes.words, bytes);
      EXPECT_EQ(frame[4] >> 6, c.kept >> 6);
      EXPECT_TRUE(checkWordsPass(frame, sizes));
      EXPECT_EQ(ts::kAc3Format.mayRepeat(recipe, bytes), bytes == bytesOf(c.kept));
    }
  }
}

}  // namespace

namespace {

// The packets of PES packets of PID 0x101 back to back, each PES_packet_length telling
// `pesPackets` packets (a 14-byte header, then full payloads), its continuity_counter running on;
// those at the indexes `lost` left out. lengthZero: PES_packet_length 0 (unbounded).
std::vector<Bytes> pesRun(int pesCount, int pesPackets, const std::vector<int>& lost, bool lengthZero = false) {
  std::vector<Bytes> out;
  const int payload = 170 + 184 * (pesPackets - 1);
  int index = 0;
  for (int pes = 0; pes < pesCount; ++pes)
    for (int k = 0; k < pesPackets; ++k, ++index) {
      Bytes body = k == 0 ? pesHeader(90000 + 2880 * static_cast<uint64_t>(pes), lengthZero ? 0 : static_cast<uint16_t>(8 + payload)) : Bytes{};
      const Bytes fill = countingBytes(184 - body.size(), static_cast<uint8_t>(index));
      body.insert(body.end(), fill.begin(), fill.end());
      if (std::find(lost.begin(), lost.end(), index) == lost.end())
        out.push_back(packetOf(0x101, static_cast<uint8_t>(index), k == 0, body));
    }
  return out;
}

// What each continuity gap lost, as the PES lengths around it tell.
TEST(LossSurvey, EachGapIsClassifiedByThePesLengthsAroundIt) {
  using Kind = ts::Loss::Kind;
  const struct {
    const char* what;
    std::vector<Bytes> packets;
    Kind kind;
    int32_t missingBytes;
    int64_t continuation;
  } cases[] = {
      {"a packet lost inside a PES", pesRun(3, 5, {7}), Kind::InsidePes, 184, 0},
      {"three packets lost inside a PES", pesRun(3, 5, {6, 7, 8}), Kind::InsidePes, 3 * 184, 0},
      {"the last packet of a PES lost", pesRun(3, 5, {9}), Kind::BeforeHeader, 184, 0},
      {"a PES header lost: the headless PES runs on to the next", pesRun(3, 5, {5}), Kind::HeaderLost, 0, 4 * 184},
      {"a header lost with the tail in front of it", pesRun(3, 5, {4, 5}), Kind::HeaderLost, 184, 4 * 184},
      {"an unbounded PES tells nothing", pesRun(3, 5, {7}, true), Kind::Unknown, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ts::LossSurvey, void (*)(ts::LossSurvey*)> survey(ts::lossSurveyOpen(), ts::lossSurveyClose);
    ASSERT_NE(survey, nullptr);
    int64_t unit = 0;
    for (const Bytes& p : c.packets) {
      if (ts::lossSurveyCounts(survey.get(), p.data()))
        ts::takeLossPacket(survey.get(), unit, ts::readPacketHeader(p.data()), p.data());
      unit += 188;
    }
    ts::lossSurveyFinish(survey.get());
    const std::vector<ts::Loss>& losses = ts::lossesOf(survey.get(), 0x101);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_TRUE(losses[0].closed);
    EXPECT_EQ(losses[0].kind, c.kind);
    EXPECT_EQ(losses[0].missingBytes, c.missingBytes);
    if (c.kind == Kind::HeaderLost) {
      EXPECT_EQ(losses[0].continuation, c.continuation);
    }
  }
  // A packet sent twice is no gap, and its payload is not counted twice.
  std::vector<Bytes> twice = pesRun(2, 5, {});
  twice.insert(twice.begin() + 3, twice[2]);
  std::unique_ptr<ts::LossSurvey, void (*)(ts::LossSurvey*)> survey(ts::lossSurveyOpen(), ts::lossSurveyClose);
  int64_t unit = 0;
  for (const Bytes& p : twice) {
    if (ts::lossSurveyCounts(survey.get(), p.data())) ts::takeLossPacket(survey.get(), unit, ts::readPacketHeader(p.data()), p.data());
    unit += 188;
  }
  ts::lossSurveyFinish(survey.get());
  EXPECT_TRUE(ts::lossesOf(survey.get(), 0x101).empty());
  EXPECT_TRUE(ts::lossesOf(survey.get(), 0x102).empty()) << "a PID never seen has no losses";
}

}  // namespace
