#include "ts/loss.hpp"

#include "ts/psi.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <vector>

namespace zaltrin::ts {

namespace {

struct PidPes {
  PesState pes;
  int64_t lastUnit = -1;
  uint8_t lastContinuity = 0;
  // The last packet, where it came with transport_error_indicator set and a gap in front of it
  // (no PES start): the state in front of it, to be taken back where the next packet continues
  // the count of the one before it (PayloadPiece::foreign).
  bool lastMayBeForeign = false;
  PesState beforeLast;
  int64_t unitBeforeLast = -1;
  uint8_t continuityBeforeLast = 0;
  int32_t lastBytes = 0;
  bool haveHeader = false;  // the PES being counted began with a header
  int32_t expected = -1;    // its payload bytes by PES_packet_length; -1 unbounded
  int64_t received = 0;  // 64 bits: a PES of PES_packet_length 0 is unbounded
  size_t firstLoss = 0;     // its gaps: losses[firstLoss...]
  int64_t errorHeaderUnit = -1;  // its header's packet, where that had transport_error_indicator set
  bool rebuiltHeader = false;    // that header is written anew: its length too
  int32_t headerBytes = 0;
  int64_t startUnit = -1;  // the unit of its header; -1 when no PES is being counted
  std::vector<Loss> losses;
  std::vector<PesCheck> checks;
};

}  // namespace

// A record for each PID counted, and for the 8192 PIDs only a byte and an index: a run over a
// small input costs no more than the PIDs it carries.
struct LossSurvey {
  int8_t audio[kPidCount];  // -1 until the PID's first PES header, then 1 for audio, else 0
  uint16_t recordOf[kPidCount];  // 1 + the index in `counted` of the PID's record, 0 none
  std::vector<PidPes> counted;
};

namespace {

// The PES being counted ends: its gaps learn what they lost. `atHeader`: a gap right in front
// of the header that ends it (the last of the losses), which lost the PES's tail.
void closePesGaps(PidPes& s, std::vector<Loss>& losses, bool atHeader) {
  if (s.firstLoss >= losses.size()) return;
  const auto unknown = [&]() {
    for (size_t i = s.firstLoss; i < losses.size(); ++i) losses[i].kind = Loss::Kind::Unknown;
  };
  if (!s.haveHeader || s.expected < 0) return unknown();
  if (s.received > s.expected) {
    // More came than the length holds: the packets lost at the first gap took the next PES's
    // header with them, and each gap behind it another header (the walk tells by the PTS of
    // the header behind them all whether it was so).
    Loss& first = losses[s.firstLoss];
    if (atHeader || first.receivedBefore > s.expected) return unknown();
    for (size_t i = s.firstLoss; i < losses.size(); ++i) {
      losses[i].kind = Loss::Kind::HeaderLost;
      losses[i].missingBytes = i == s.firstLoss ? static_cast<int32_t>(s.expected - first.receivedBefore) : 0;
      losses[i].continuation = (i + 1 < losses.size() ? losses[i + 1].receivedBefore : s.received) - losses[i].receivedBefore;
    }
    return;
  }
  int32_t left = static_cast<int32_t>(s.expected - s.received);
  // Every gap but the last lost whole packets; the last what is left.
  for (size_t i = s.firstLoss; i + 1 < losses.size(); ++i) {
    losses[i].kind = Loss::Kind::InsidePes;
    losses[i].missingBytes = kFullPayload * losses[i].lostPackets;
    left -= losses[i].missingBytes;
  }
  Loss& last = losses.back();
  const bool inside = !atHeader;
  const int32_t most = kFullPayload * (last.lostPackets == 0 ? 16 : last.lostPackets);
  // Where the bytes do not add up as lost inside, and the one gap took more than the tail of
  // this PES: the next PES's header went too (with whole PES packets, maybe), and the bytes
  // behind the gap are that headless PES's. The walk then tells by the PTS of the header behind
  // them, and by the continuity_counter, whether it was so.
  const auto headerLostInstead = [&]() {
    if (!inside || losses.size() - s.firstLoss != 1 || last.receivedBefore > s.expected) return unknown();
    last.kind = Loss::Kind::HeaderLost;
    last.missingBytes = static_cast<int32_t>(s.expected - last.receivedBefore);
    last.continuation = s.received - last.receivedBefore;
  };
  if (left < (inside ? 1 : 0)) return headerLostInstead();
  if (losses.size() - s.firstLoss > 1 && left > most) return unknown();
  // Lost inside, the bytes fill as many packets as the counter skipped (modulo 16).
  if (inside && (left + kFullPayload - 1) / kFullPayload % 16 != last.lostPackets % 16) return headerLostInstead();
  last.kind = inside ? Loss::Kind::InsidePes : Loss::Kind::BeforeHeader;
  last.missingBytes = left;
}

// A PES whose header came with transport_error_indicator set: whether its length adds up.
void checkLength(PidPes& s, std::vector<Loss>& losses) {
  if (s.errorHeaderUnit < 0) return;
  PesCheck c;
  c.unit = s.errorHeaderUnit;
  if (s.firstLoss >= losses.size()) {
    c.lengthFits = !s.rebuiltHeader && (s.expected < 0 || s.received == s.expected);
    c.length = static_cast<uint16_t>(std::min<int64_t>(0xFFFF, s.headerBytes - 6 + s.received));
  } else {
    c.lengthFits = std::none_of(losses.begin() + static_cast<long>(s.firstLoss), losses.end(),
                                [](const Loss& l) { return l.kind == Loss::Kind::Unknown; });
  }
  s.checks.push_back(c);
  s.errorHeaderUnit = -1;
}

void closePes(PidPes& s, std::vector<Loss>& losses, bool atHeader) {
  closePesGaps(s, losses, atHeader);
  // A gap right in front of the header that ends it belongs to the PES before.
  checkLength(s, losses);
  for (size_t i = s.firstLoss; i < losses.size(); ++i) losses[i].closed = true;
  s.firstLoss = losses.size();
  s.startUnit = -1;
}


}  // namespace

LossSurvey* lossSurveyOpen() {
  LossSurvey* s = new (std::nothrow) LossSurvey;
  if (s != nullptr) {
    std::fill(std::begin(s->audio), std::end(s->audio), int8_t{-1});
    std::fill(std::begin(s->recordOf), std::end(s->recordOf), uint16_t{0});
  }
  return s;
}

namespace {

// The record of `pid`, made where it has none.
PidPes& recordOf(LossSurvey* survey, uint16_t pid) {
  if (survey->recordOf[pid] == 0) {
    survey->counted.emplace_back();
    survey->recordOf[pid] = static_cast<uint16_t>(survey->counted.size());
  }
  return survey->counted[survey->recordOf[pid] - 1];
}

// The record of `pid`, null where none was made.
const PidPes* recordOf(const LossSurvey* survey, uint16_t pid) {
  return survey->recordOf[pid] == 0 ? nullptr : &survey->counted[survey->recordOf[pid] - 1];
}

}  // namespace

bool lossSurveyCounts(LossSurvey* s, const uint8_t* packet) {
  const uint16_t pid = pidOfPacket(packet);
  if (s->audio[pid] >= 0) return s->audio[pid] == 1;
  const PacketHeader h = readPacketHeader(packet);
  if (!h.payloadStart || !h.hasPayload || h.scrambling != 0) return false;
  const uint8_t* p = packet + h.payloadAt;
  if (kPacketBytes - h.payloadAt < 4 || p[0] != 0x00 || p[1] != 0x00 || p[2] != 0x01) return false;
  const uint8_t id = p[3];
  s->audio[pid] = id == 0xBD || id == 0xFD || (id >= 0xC0 && id <= 0xDF) ? 1 : 0;
  return s->audio[pid] == 1;
}

bool lossSurveyMayCount(const LossSurvey* s, uint16_t pid) { return s->audio[pid] != 0; }

void lossSurveyClose(LossSurvey* survey) { delete survey; }

void takeLossPacket(LossSurvey* survey, int64_t unit, const PacketHeader& h, const uint8_t* packet) {
  PidPes& s = recordOf(survey, h.pid);
  if (s.lastMayBeForeign && h.hasPayload && s.beforeLast.lastContinuity >= 0 &&
      h.continuity == ((s.beforeLast.lastContinuity + 1) & 0x0F)) {
    // The last packet fits nowhere in the PES: taken back, its gap with it.
    if (!s.losses.empty() && s.losses.back().unit == s.lastUnit) s.losses.pop_back();
    s.firstLoss = std::min(s.firstLoss, s.losses.size());
    s.pes = s.beforeLast;
    s.received -= s.lastBytes;
    s.lastUnit = s.unitBeforeLast;
    s.lastContinuity = s.continuityBeforeLast;
  }
  s.lastMayBeForeign = false;
  const PesState before = s.pes;
  const PesPiece piece = takePesPacket(&s.pes, h, packet);
  if ((!h.hasPayload && !piece.refitted) || piece.duplicate) return;
  if (piece.counterFlipped && !s.losses.empty() && s.losses.back().unit == s.lastUnit) {
    s.losses.pop_back();  // the gap in front of the last packet was a flipped bit of its counter
    s.firstLoss = std::min(s.firstLoss, s.losses.size());
  }
  if (piece.continuityGap) {
    Loss loss;
    loss.unit = unit;
    loss.prevUnit = s.lastUnit;
    loss.prevContinuity = s.lastContinuity;
    loss.lostPackets = static_cast<uint8_t>((h.continuity - s.lastContinuity - 1) & 0x0F);
    loss.receivedBefore = s.received;
    s.losses.push_back(loss);
  }
  if (piece.headerStart) {
    closePes(s, s.losses, piece.continuityGap);
    s.haveHeader = true;
    s.expected = piece.pesLength == 0 ? -1 : static_cast<int32_t>(piece.pesLength) + 6 - piece.headerBytes;
    s.received = 0;
    s.firstLoss = s.losses.size();
    s.errorHeaderUnit = h.transportError ? unit : -1;
    s.rebuiltHeader = piece.headerRebuilt;
    s.headerBytes = piece.headerBytes;
    s.startUnit = unit;
  }
  if (h.transportError && piece.continuityGap && !h.payloadStart && piece.to > piece.from) {
    s.lastMayBeForeign = true;
    s.beforeLast = before;
    s.unitBeforeLast = s.lastUnit;
    s.continuityBeforeLast = s.lastContinuity;
    s.lastBytes = piece.to - piece.from;
  }
  s.received += piece.to - piece.from;
  s.lastUnit = unit;
  s.lastContinuity = h.continuity;
}

void lossSurveyFinish(LossSurvey* survey) {
  for (PidPes& s : survey->counted) closePes(s, s.losses, false);
}

const std::vector<Loss>& lossesOf(const LossSurvey* survey, uint16_t pid) {
  static const std::vector<Loss> kNone;
  const PidPes* s = recordOf(survey, pid);
  return s != nullptr ? s->losses : kNone;
}

const std::vector<PesCheck>& pesChecksOf(const LossSurvey* survey, uint16_t pid) {
  static const std::vector<PesCheck> kNone;
  const PidPes* s = recordOf(survey, pid);
  return s != nullptr ? s->checks : kNone;
}

int64_t lossSurveyOpenPes(const LossSurvey* survey, uint16_t pid) {
  const PidPes* s = recordOf(survey, pid);
  return s != nullptr ? s->startUnit : -1;
}

}  // namespace zaltrin::ts
