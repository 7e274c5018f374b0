#include "ts/track_plan.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "cursor.hpp"
#include "ring.hpp"
#include "robust.hpp"
#include "ts/frame_format.hpp"
#include "ts/payload.hpp"

namespace zaltrin::ts {

namespace {

// Lost frames are filled where the PTS behind the gap lies this far at most (5 s) behind the
// time the frames before it reach; a longer step is a new time base, not a loss.
constexpr double kMostFilledTicks = 5 * 90000.0;

// hh:mm:ss.mmm of `ticks` at 90 kHz.
void formatTime(double ticks, char* text, size_t n) {
  const uint64_t ms = static_cast<uint64_t>(ticks / 90.0);
  std::snprintf(text, n, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64, ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
}

}  // namespace

// The walk over one track's payload and what it decides: each frame that passes its format's
// checks and whose bytes all came from packets without transport_error_indicator and
// without a continuity gap inside it is kept; the bytes between two such frames hold whole
// frames of the last one's length (replaced with silence), or lost bytes, or bytes that are
// no such frames (both left as they are).
struct PlanWalk {
  PayloadSource* source = nullptr;
  TrackPlan* plan = nullptr;
  FILE* messages = nullptr;
  const LossSurvey* survey = nullptr;  // the track's gaps, as the survey counts them

  int64_t shift = 0;    // bytes inserted so far: the payload going out runs this far ahead
  int64_t keptEnd = 0;  // end of the last frame kept
  bool haveIntact = false;
  const FrameFormat* format = nullptr;
  SilenceRecipe recipe;  // of the last frame kept
  int32_t frameBytes = 0;
  uint32_t sampleRate = 48000;

  // Repeat: the last frame kept, as it goes out, and how often it stood in since.
  Concealment conceal = Concealment::Silence;
  bool events = true;  // its lines kept as events of the report
  bool haveSource = false;
  int64_t sourceOut = 0;
  double sourceTime = 0;
  uint32_t repeats = 0;

  int64_t endAt = -1;  // the payload's end, once the walk reached it

  bool haveFirstPts = false;
  uint64_t firstPts = 0;
  double clock = 0;      // ticks from the first PTS of the next frame
  // False behind a stretch left as it is, whose frames the clock did not count, until a PES
  // header without transport_error_indicator sets it again: no PTS is checked against it.
  bool clockKnown = true;
  int64_t clockAt = -1;  // the PTS of PES headers up to here are taken
};

namespace {


uint16_t pidOf(const PlanWalk& w) { return w.plan->track.pid; }

// The duration of the last frame kept, in 90 kHz ticks.
double tickOf(const PlanWalk& w) { return ticksPerFrame(*w.format, w.sampleRate); }

// A line of the walk, where its lines are asked for (messages not null): with -q none is
// formatted or held.
__attribute__((format(printf, 2, 3))) void say(const PlanWalk& w, const char* format, ...) {
  if (w.messages == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(w.messages, format, args);
  va_end(args);
}

// The clock at payload offset x: the PTS of each PES header in front of it taken, where the
// first frame that begins in that PES stands.
// Where `beforeLoss`, the clock stops in front of a PES header behind a gap: its PTS comes
// after what the gap lost.
// Whether the PTS of the header that piece `index` begins, which breaks the clock's cadence,
// is damage: the next PES header of the PID, with no gap between, keeps the cadence the frames
// between them give. The front moves on until that header has come.
bool ptsBreaksCadence(PlanWalk& w, size_t index) {
  const std::deque<PayloadPiece>& pieces = w.source->pieces;
  const int64_t from = pieces[index].payloadAt;
  for (size_t i = index + 1;; ++i) {
    while (i >= pieces.size())
      if (!advancePayloadFront(w.source->front)) return false;
    const PayloadPiece& n = pieces[i];
    if (n.continuityGap || n.scrambled || n.discontinuity || n.transportError) return false;
    if (!n.headerStart) continue;
    const int64_t bytes = n.payloadAt - from;
    if (!n.havePts || bytes % w.frameBytes != 0) return false;
    const double tick = tickOf(w);
    const double reached = w.clock + static_cast<double>(bytes / w.frameBytes) * tick;
    return std::abs(static_cast<double>((n.pts - w.firstPts) & kPtsMask) - reached) <= 1;
  }
}

double clockAt(PlanWalk& w, int64_t x, bool beforeLoss = false) {
  const std::deque<PayloadPiece>& pieces = w.source->pieces;
  for (size_t index = static_cast<size_t>((w.clockAt == INT64_MAX ? pieces.end() : piecesFrom(*w.source, w.clockAt + 1)) -
                                          pieces.begin());
       index < pieces.size(); ++index) {
    const PayloadPiece& k = pieces[index];
    if (k.payloadAt > x) break;
    if (k.payloadAt <= w.clockAt || !k.headerStart || (!k.havePts && !k.headerRebuilt)) continue;
    if (beforeLoss && k.continuityGap) {
      w.clockAt = std::max(w.clockAt, k.payloadAt - 1);
      return w.clock;
    }
    // A header that came with transport_error_indicator set must agree with the frames before
    // it: else it is written as they say, and the clock goes by them. One written anew (no PTS
    // of its own) takes its PTS from them.
    // Behind a stretch left as it is the clock tells nothing of such a header: it is left as
    // it came, and sets no clock.
    if (k.transportError && !w.clockKnown) continue;
    if (k.transportError && w.haveFirstPts && w.haveIntact &&
        (k.headerRebuilt || std::abs(static_cast<double>((k.pts - w.firstPts) & kPtsMask) - w.clock) > 1)) {
      HeaderFix fix;
      fix.unit = k.unitAt;
      fix.fixPts = true;
      fix.pts = (w.firstPts + static_cast<uint64_t>(w.clock + 0.5)) & kPtsMask;
      fix.rebuild = k.headerRebuilt;
      fix.streamId = k.streamId;
      fix.flags = k.headerFlags;
      w.plan->headerFixes.push_back(fix);
      continue;
    }
    if (k.headerRebuilt) continue;  // no PTS to set the clock by
    // A PTS that breaks the cadence where the next header keeps it came damaged (a flipped bit in
    // a packet without the flag): it is written as the clock says.
    if (w.haveFirstPts && w.haveIntact && w.clockKnown &&
        std::abs(static_cast<double>((k.pts - w.firstPts) & kPtsMask) - w.clock) > 1 && ptsBreaksCadence(w, index)) {
      const PayloadPiece& h = pieces[index];  // the front's step may have moved the pieces
      HeaderFix fix;
      fix.unit = h.unitAt;
      fix.fixPts = true;
      fix.pts = (w.firstPts + static_cast<uint64_t>(w.clock + 0.5)) & kPtsMask;
      w.plan->headerFixes.push_back(fix);
      ++w.plan->counts.headersRebuilt;
      say(w,
          "PID 0x%04X: the PTS %" PRIu64 " of the PES header in the packet at byte %" PRId64
          " breaks the cadence of the PES headers around it: written as %" PRIu64 "\n",
          pidOf(w), h.pts, h.unitAt, fix.pts);
      continue;
    }
    if (!w.haveFirstPts) {
      w.haveFirstPts = true;
      w.firstPts = k.pts;
    }
    w.clock = static_cast<double>((k.pts - w.firstPts) & kPtsMask);
    w.clockKnown = true;
  }
  w.clockAt = std::max(w.clockAt, x);
  return w.clock;
}

// The time of the frame that begins at x; the clock moves on by one frame.
double frameTime(PlanWalk& w, int64_t x, uint32_t sampleRate) {
  const double t = clockAt(w, x);
  w.clock += ticksPerFrame(*w.format, sampleRate);
  return t;
}

// A frame at [p, e) is damaged where a byte of it came from a packet with
// transport_error_indicator set, or packets were lost (or could not be read) inside it.
bool damagedByPackets(const PlanWalk& w, int64_t p, int64_t e) {
  for (auto i = piecesFrom(*w.source, p - kFullPayload); i != w.source->pieces.end(); ++i) {
    const PayloadPiece& k = *i;
    if (k.payloadAt >= e) break;
    if (k.transportError && k.bytes > 0 && k.payloadAt + k.bytes > p) return true;
    if ((k.continuityGap || k.scrambled) && k.payloadAt > p) return true;
  }
  return false;
}

bool coveredBySilence(const std::vector<PayloadEdit>& edits, int64_t from, int64_t to) {
  auto e = std::upper_bound(edits.begin(), edits.end(), from, [](int64_t at, const PayloadEdit& x) { return at < x.at; });
  if (e == edits.begin()) return false;
  int64_t pos = from;
  for (--e; e != edits.end() && e->at <= pos && pos < to; ++e)
    if (e->kind != PayloadEdit::Kind::Patch) pos = std::max(pos, e->at + e->bytes);
  return pos >= to;
}

// Where payload byte x (as read) goes out: behind the bytes inserted in front of it.
int64_t outAt(const PlanWalk& w, int64_t x) {
  int64_t shift = w.shift;
  for (auto i = w.plan->insertions.rbegin(); i != w.plan->insertions.rend() && i->realAt > x; ++i) shift -= i->bytes;
  return x + shift;
}

// The PES header of the packet with transport_error_indicator set that `k` began: true where
// its PTS agrees with the frames before it or was written so (clockAt), and its length adds up
// or can be written so; the fixes are the plan's, and a message says so.
bool headerAgrees(PlanWalk& w, const PayloadPiece& k) {
  while (lossSurveyOpenPes(w.survey, pidOf(w)) == k.unitAt && advancePayloadFront(w.source->front)) {
  }
  const std::vector<PesCheck>& checks = pesChecksOf(w.survey, pidOf(w));
  // The checks lie in file order.
  auto check = std::lower_bound(checks.begin(), checks.end(), k.unitAt, [](const PesCheck& c, int64_t u) { return c.unit < u; });
  if (check != checks.end() && check->unit != k.unitAt) check = checks.end();
  if (check != checks.end() && !check->lengthFits && check->length == 0) return false;
  const bool fixLength = check != checks.end() && !check->lengthFits;
  HeaderFix* fix = nullptr;
  for (auto f = w.plan->headerFixes.rbegin(); f != w.plan->headerFixes.rend() && fix == nullptr; ++f)
    if (f->unit == k.unitAt) fix = &*f;
  if (fixLength) {
    if (fix == nullptr) {
      w.plan->headerFixes.push_back(HeaderFix{});
      fix = &w.plan->headerFixes.back();
      fix->unit = k.unitAt;
    }
    fix->fixLength = true;
    fix->length = check->length;
  }
  if (fix != nullptr) {
    ++w.plan->counts.headersRebuilt;
    say(w,
        "PID 0x%04X: the PES header in the packet at byte %" PRId64
        " (transport_error_indicator set) rebuilt:%s%s%s\n",
        pidOf(w), k.unitAt, fix->rebuild ? " start code, stream_id, flags," : "", fix->fixPts ? " PTS" : "",
        fix->fixLength ? " PES_packet_length" : "");
  }
  return true;
}

// Takes off the pieces that lie wholly in front of `upTo` and of the clock: the flag of a
// packet with transport_error_indicator set is cleared once all its payload bytes are silence.
// One that carries a PES header keeps it: the header itself may be damaged.
void retirePieces(PlanWalk& w, int64_t upTo) {
  std::deque<PayloadPiece>& pieces = w.source->pieces;
  while (!pieces.empty() && pieces.front().payloadAt + pieces.front().bytes <= upTo &&
         pieces.front().payloadAt <= w.clockAt) {
    const PayloadPiece& k = pieces.front();
    TrackCounts& n = w.plan->counts;
    if (k.scrambled) ++n.scrambled;
    if (k.foreign)
      say(w,
          "PID 0x%04X: the packet at byte %" PRId64
          " (transport_error_indicator set) fits nowhere in its PES, the packet behind it continuing the count of "
          "the one in front: not taken as audio\n",
          pidOf(w), k.unitAt);
    if (k.copiedFrom >= 0)
      say(w,
          "PID 0x%04X: the packet at byte %" PRId64
          " (transport_error_indicator set) is written as its intact copy at byte %" PRId64 "\n",
          pidOf(w), k.unitAt, k.copiedFrom);
    if (k.refitted) {
      w.plan->refitAt.push_back(k.unitAt);
      say(w,
          "PID 0x%04X: the packet at byte %" PRId64
          " (transport_error_indicator set) carries the last %u bytes of its PES: its adaptation field "
          "rebuilt\n",
          pidOf(w), k.unitAt, static_cast<unsigned>(k.bytes));
    }
    if (k.transportError) {
      ++n.errorPackets;
      const bool covered =
          k.bytes == 0 ? k.headerStart : coveredBySilence(w.plan->edits, outAt(w, k.payloadAt), outAt(w, k.payloadAt) + k.bytes);
      if (covered && k.headerStart && !headerAgrees(w, k)) {
        say(w,
            "PID 0x%04X: the packet at byte %" PRId64
            " has transport_error_indicator set and a PES header that nothing tells: the flag is left set\n",
            pidOf(w), k.unitAt);
      } else if (covered) {
        w.plan->clearErrorAt.push_back(k.unitAt);
        ++n.errorCleared;
      }
    }
    pieces.pop_front();
  }
}

// The smallest packet count of at least `least` that takes the continuity_counter from the value
// behind the gap's last one to the value in front of the packet behind it: `lost` modulo 16.
uint16_t packetsFor(int64_t least, int lost) {
  int64_t n = std::max<int64_t>(least, 1);
  while ((n - lost) % 16 != 0) ++n;
  return static_cast<uint16_t>(n);
}

int64_t packetsHolding(int64_t bytes) { return (bytes + kFullPayload - 1) / kFullPayload; }

// A PES header of 14 bytes: PTS only, the marker and flag byte 6 of the PES behind the gap.
void buildPesHeader(Insertion* ins, uint8_t streamId, uint8_t flags, uint64_t pts, int32_t payloadBytes) {
  const uint32_t length = 8 + static_cast<uint32_t>(payloadBytes);  // PES_packet_length: 3 + 5 header bytes
  // '10' and the flags behind it; a PES longer than the field can say is unbounded.
  writePtsHeaderStart(ins->header, streamId, static_cast<uint16_t>(length > 0xFFFF ? 0 : length),
                      static_cast<uint8_t>((flags & 0x3F) | 0x80));
  writePts(ins->header + 9, pts);
  ins->headerBytes = 14;
}

// The gap in front of `unit`, once its PES has ended: the front moves on until it has.
// Whether the 33-bit PTS wraps to 0 between the time t0 (ticks from the first PTS) and `pts`.
bool ptsWraps(const PlanWalk& w, double t0, uint64_t pts) {
  const uint64_t reached = (w.firstPts + static_cast<uint64_t>(t0 + 0.5)) & kPtsMask;
  return reached > pts && reached - pts > (kPtsMask >> 1);
}

const Loss* lossAt(const PlanWalk& w, int64_t unit) {
  for (;;) {
    const std::vector<Loss>& losses = lossesOf(w.survey, pidOf(w));
    const auto l = std::lower_bound(losses.begin(), losses.end(), unit, [](const Loss& x, int64_t u) { return x.unit < u; });
    if (l == losses.end() || l->unit != unit) return nullptr;
    if (l->closed || !advancePayloadFront(w.source->front)) return &*l;
  }
}

void event(PlanWalk& w, const char* kind, int64_t offset, double ticks) {
  if (w.events) w.plan->events.push_back(TrackEvent{kind, offset, static_cast<int64_t>(ticks * 1000.0 / 90.0)});
}

void leftAsItIs(PlanWalk& w, const char* what, int64_t byte, int64_t a) {
  char when[32];
  const double t = clockAt(w, a);
  formatTime(t, when, sizeof when);
  event(w, "gap", byte, t);
  ++w.plan->counts.gaps;
  w.clockKnown = false;
  say(w, "PID 0x%04X: %s at byte %" PRId64 " (%s): left as it is\n", pidOf(w), what, byte, when);
}

// The time of the first frame that begins at or behind byte x of a region of frames of the
// last kept frame's length that begins at time t0.
double firstFrameAt(const PlanWalk& w, double t0, int64_t x) {
  const double tick = tickOf(w);
  return t0 + static_cast<double>((x + w.frameBytes - 1) / w.frameBytes) * tick;
}

// A gap that took a PES header with it: the tail of the PES in front (its length tells), then a
// new header and the head of the headless PES, as long as the PTS of the next header says the
// frames up to it need. Filled only where at most 15 packets of the headless PES went, and the
// packets brought back come to the count the continuity counter skipped (modulo 16): with more,
// nothing tells how many were lost. `out` counts the bytes from the region's start as
// they go out; *outAfter receives it behind the insertions.
bool headerLost(PlanWalk& w, const PayloadPiece& g, const Loss& loss, double t0, int64_t out, Insertion tail,
                std::vector<Insertion>* insertions, int64_t* outAfter) {
  const double tick = tickOf(w);
  const PayloadPiece* next = nullptr;  // the header behind the headless PES
  const int64_t nextAt = g.payloadAt + loss.continuation;
  for (auto i = piecesFrom(*w.source, nextAt); i != w.source->pieces.end() && i->payloadAt == nextAt; ++i)
    if (i->headerStart && i->unitAt > g.unitAt) {
      next = &*i;
      break;
    }
  // The recording's last PES lost its header: no header behind tells its frames. They are the
  // fewest that hold what came, behind a header as the PID's last.
  const bool lastPes = next == nullptr && nextAt == w.endAt;
  if (!lastPes && (next == nullptr || !next->havePts || next->discontinuity)) {
    leftAsItIs(w, "a loss with nothing to go by (a PES header lost)", g.unitAt, g.payloadAt);
    return false;
  }
  // Frames from the region's start to the next header, by its PTS; the bytes of them that came.
  if (!lastPes && ptsWraps(w, t0, next->pts)) {
    leftAsItIs(w, "a PTS wrap (a new time base, nothing filled across it)", g.unitAt, g.payloadAt);
    return false;
  }
  const int64_t came = out + loss.continuation;
  const double ahead = lastPes ? static_cast<double>((came + tail.bytes + w.frameBytes - 1) / w.frameBytes) * tick
                               : static_cast<double>((next->pts - w.firstPts) & kPtsMask) - t0;
  const int64_t frames = static_cast<int64_t>(ahead / tick + 0.5);
  const uint8_t streamId = lastPes ? w.source->frontPes.lastStreamId : next->streamId;
  const uint8_t headerFlags = lastPes ? w.source->frontPes.lastFlags : next->headerFlags;
  const int64_t head = frames * w.frameBytes - came - tail.bytes;  // payload of the lost head
  const int64_t tailPackets = tail.bytes > 0 ? packetsHolding(tail.bytes) : 0;
  // Where the PES in front held whole frames and the headless one, as long, lost its head, the
  // rest between them are whole PES packets as long: each comes back as one, and the head
  // behind its own header. Else the frames come back in front of the continuation, behind one
  // header.
  const int64_t pesBytes = loss.receivedBefore + loss.missingBytes;  // payload of the PES in front
  const int64_t ownHead = pesBytes - loss.continuation;              // what the headless PES lost
  int64_t wholes = 0;
  if (pesBytes > 0 && pesBytes % w.frameBytes == 0 && ownHead > 0 && head > ownHead && (head - ownHead) % pesBytes == 0)
    wholes = (head - ownHead) / pesBytes;
  int64_t lastHead = wholes > 0 ? ownHead : head;
  // Where frames straddle PES packets (the PES in front, with its tail, ends inside a frame):
  // the headless PES as long as the one in front, and whole PES packets as long between them,
  // as many as put the first frame that begins in the PES behind at its PTS.
  const bool straddling = !lastPes && (out + tail.bytes) % w.frameBytes != 0;
  if (straddling) {
    wholes = -1;
    lastHead = ownHead;
    const double target = static_cast<double>((next->pts - w.firstPts) & kPtsMask);
    if (pesBytes >= w.frameBytes && ownHead > 0)
      for (int64_t m = 0; m * pesBytes <= kMostFilledTicks / tick * w.frameBytes && wholes < 0; ++m)
        if (std::abs(firstFrameAt(w, t0, out + tail.bytes + m * pesBytes + pesBytes) - target) <= 1) wholes = m;
  }
  const int64_t headPackets = packetsHolding(14 + lastHead);
  const int64_t lostPackets = tailPackets + wholes * packetsHolding(14 + pesBytes) + headPackets;
  // More than 15 packets of the headless PES lost, or a count the continuity_counter does not
  // skip: nothing tells what was lost.
  const bool framesAgree = straddling ? wholes >= 0
                                      : !(ahead < 0 || ahead > kMostFilledTicks ||
                                          std::abs(ahead - static_cast<double>(frames) * tick) > 1 || head < 0 ||
                                          (out + tail.bytes) % w.frameBytes != 0);
  // With no header behind to tell the frames, the counter must count the packets exactly.
  const bool countAgrees = lastPes ? lostPackets == loss.lostPackets : (lostPackets - loss.lostPackets) % 16 == 0;
  if (!framesAgree || headPackets > 15 || !countAgrees) {
    leftAsItIs(w, "a loss with nothing to go by (a PES header lost)", g.unitAt, g.payloadAt);
    return false;
  }
  if (tail.bytes > 0) {
    tail.packets = static_cast<uint16_t>(tailPackets);
    insertions->push_back(tail);
    out += tail.bytes;
  }
  Insertion pes = tail;
  pes.at = tail.at + tail.bytes;
  uint8_t continuity = static_cast<uint8_t>((loss.prevContinuity + 1 + tailPackets) & 0x0F);
  for (int64_t i = 0; i <= wholes; ++i) {
    const bool last = i == wholes;
    pes.bytes = static_cast<int32_t>(last ? lastHead : pesBytes);
    const uint64_t pts = (w.firstPts + static_cast<uint64_t>(firstFrameAt(w, t0, out) + 0.5)) & kPtsMask;
    buildPesHeader(&pes, streamId, headerFlags, pts,
                   static_cast<int32_t>(last ? lastHead + loss.continuation : pesBytes));
    pes.firstContinuity = continuity;
    pes.packets = static_cast<uint16_t>(packetsHolding(14 + pes.bytes));
    insertions->push_back(pes);
    continuity = static_cast<uint8_t>((continuity + pes.packets) & 0x0F);
    out += pes.bytes;
    pes.at += pes.bytes;
  }
  *outAfter = out;
  return true;
}

// A gap in front of a PES header where frames straddle PES packets (the PES in front, with its
// tail, ends inside a frame): the tail, then whole PES packets as long as the one in front, as
// many as put the first frame that begins in the PES behind the gap at its PTS, each behind a
// header whose PTS is that of the first frame beginning in it; the continuity_counter must
// agree. `out` counts the bytes from the region's start (time t0) as they go out.
bool straddlingFramesLost(PlanWalk& w, const PayloadPiece& g, const Loss& loss, double t0, Insertion tail,
                          std::vector<Insertion>* insertions, int64_t* out) {
  const int64_t frameBytes = w.frameBytes;
  const int64_t pesBytes = loss.receivedBefore + loss.missingBytes;  // payload of the PES in front
  const int64_t tailPackets = tail.bytes > 0 ? packetsHolding(tail.bytes) : 0;
  const double target = static_cast<double>((g.pts - w.firstPts) & kPtsMask);
  int64_t wholes = -1;
  if (pesBytes >= frameBytes && !ptsWraps(w, t0, g.pts))
    for (int64_t m = 0; firstFrameAt(w, t0, *out + tail.bytes + m * pesBytes) <= std::min(target + 1, t0 + kMostFilledTicks); ++m)
      if (std::abs(firstFrameAt(w, t0, *out + tail.bytes + m * pesBytes) - target) <= 1) {
        wholes = m;
        break;
      }
  const int64_t pesPackets = packetsHolding(14 + pesBytes);
  if (wholes < 0 || (wholes > 0 && (tailPackets + wholes * pesPackets - loss.lostPackets) % 16 != 0)) {
    leftAsItIs(w, "a loss in front of a PES header with no PTS to go by", g.unitAt, g.payloadAt);
    return false;
  }
  if (wholes == 0) {
    tail.packets = packetsFor(tailPackets, loss.lostPackets);
    if (tail.bytes > 0) insertions->push_back(tail);
    *out += tail.bytes;
    return true;
  }
  if (tail.bytes > 0) {
    tail.packets = static_cast<uint16_t>(tailPackets);
    insertions->push_back(tail);
    *out += tail.bytes;
  }
  Insertion pes = tail;
  pes.at = tail.at + tail.bytes;
  uint8_t continuity = static_cast<uint8_t>((loss.prevContinuity + 1 + tailPackets) & 0x0F);
  for (int64_t i = 0; i < wholes; ++i) {
    pes.bytes = static_cast<int32_t>(pesBytes);
    const uint64_t pts = (w.firstPts + static_cast<uint64_t>(firstFrameAt(w, t0, *out) + 0.5)) & kPtsMask;
    buildPesHeader(&pes, g.streamId, g.headerFlags, pts, pes.bytes);
    pes.firstContinuity = continuity;
    pes.packets = static_cast<uint16_t>(pesPackets);
    insertions->push_back(pes);
    continuity = static_cast<uint8_t>((continuity + pes.packets) & 0x0F);
    *out += pes.bytes;
    pes.at += pes.bytes;
  }
  return true;
}

// PES headers lost at gaps one behind the other (those of `gaps` from `first` on, their losses
// `chain`), each gap with the head of a PES, the first with the tail of the PES in front too:
// every headless PES is as long as that PES in front where the PTS of the header behind them
// all and each gap's continuity_counter say so. Each gap gets the head back behind a header
// with the PTS of the first frame that begins in it. `out` counts the bytes from the region's
// start a (time t0) as they go out; it ends at the last gap's continuation.
bool headersLostInARow(PlanWalk& w, const std::vector<const PayloadPiece*>& gaps, size_t first,
                       const std::vector<const Loss*>& chain, double t0, int64_t a, Insertion tail,
                       std::vector<Insertion>* insertions, int64_t* out) {
  const PayloadPiece& last = *gaps[first + chain.size() - 1];
  const int64_t pesBytes = chain[0]->receivedBefore + chain[0]->missingBytes;  // payload of the PES in front
  const int64_t tailPackets = tail.bytes > 0 ? packetsHolding(tail.bytes) : 0;
  const int64_t nextAt = last.payloadAt + chain.back()->continuation;
  const PayloadPiece* next = nullptr;  // the header behind them all
  for (auto i = piecesFrom(*w.source, nextAt); i != w.source->pieces.end() && i->payloadAt == nextAt; ++i)
    if (i->headerStart && i->unitAt > last.unitAt) next = &*i;
  bool agree = next != nullptr && next->havePts && !next->discontinuity && !ptsWraps(w, t0, next->pts) &&
               pesBytes >= w.frameBytes;
  for (size_t i = 0; i < chain.size() && agree; ++i) {
    const int64_t head = pesBytes - chain[i]->continuation;
    const int64_t packets = packetsHolding(14 + head);
    agree = head > 0 && packets <= 15 && (packets + (i == 0 ? tailPackets : 0) - chain[i]->lostPackets) % 16 == 0;
  }
  agree = agree && std::abs(firstFrameAt(w, t0, *out + tail.bytes + static_cast<int64_t>(chain.size()) * pesBytes) -
                            static_cast<double>((next->pts - w.firstPts) & kPtsMask)) <= 1;
  if (!agree) {
    leftAsItIs(w, "a loss with nothing to go by (a PES header lost)", gaps[first]->unitAt, a);
    return false;
  }
  if (tail.bytes > 0) {
    tail.packets = static_cast<uint16_t>(tailPackets);
    insertions->push_back(tail);
    *out += tail.bytes;
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    const Loss& loss = *chain[i];
    Insertion pes;
    pes.prevUnit = loss.prevUnit;
    pes.gapUnit = loss.unit;
    pes.realAt = gaps[first + i]->payloadAt;
    pes.at = outAt(w, a) + *out;
    pes.bytes = static_cast<int32_t>(pesBytes - loss.continuation);
    const uint64_t pts = (w.firstPts + static_cast<uint64_t>(firstFrameAt(w, t0, *out) + 0.5)) & kPtsMask;
    buildPesHeader(&pes, next->streamId, next->headerFlags, pts, static_cast<int32_t>(pesBytes));
    pes.firstContinuity = static_cast<uint8_t>((loss.prevContinuity + 1 + (i == 0 ? tailPackets : 0)) & 0x0F);
    pes.packets = static_cast<uint16_t>(packetsHolding(14 + pes.bytes));
    insertions->push_back(pes);
    *out += pes.bytes;
    if (i + 1 < chain.size()) *out += loss.continuation;  // the bytes that came up to the next gap
  }
  return true;
}

// The packets lost in [a, b] (gaps at the pieces `gaps`): the insertions that bring back what
// they lost, by the PES lengths and the PTS; *length receives the bytes between the kept frames
// as they go out. False, with a message, where nothing tells what was lost.
bool fillLosses(PlanWalk& w, int64_t a, int64_t b, const std::vector<const PayloadPiece*>& gaps,
                std::vector<Insertion>* insertions, int64_t* length) {
  const double t0 = clockAt(w, a, true);
  const double tick = tickOf(w);
  int64_t real = a;
  int64_t out = 0;  // bytes from a on as they go out
  for (size_t gi = 0; gi < gaps.size(); ++gi) {
    const PayloadPiece* g = gaps[gi];
    if (g->discontinuity) {
      leftAsItIs(w, "a discontinuity_indicator (a new time base, nothing filled across it)", g->unitAt, a);
      return false;
    }
    const Loss* loss = lossAt(w, g->unitAt);
    if (g->scrambled || loss == nullptr || loss->kind == Loss::Kind::Unknown || loss->prevUnit < 0) {
      leftAsItIs(w, g->scrambled ? "a scrambled packet" : "a loss with nothing to go by (a PES header lost)", g->unitAt, a);
      return false;
    }
    out += g->payloadAt - real;
    real = g->payloadAt;
    Insertion tail;
    tail.prevUnit = loss->prevUnit;
    tail.gapUnit = loss->unit;
    tail.realAt = g->payloadAt;
    tail.at = outAt(w, a) + out;
    tail.bytes = loss->missingBytes;
    tail.firstContinuity = static_cast<uint8_t>((loss->prevContinuity + 1) & 0x0F);
    if (loss->kind == Loss::Kind::InsidePes) {
      tail.packets = packetsFor(packetsHolding(tail.bytes), loss->lostPackets);
      insertions->push_back(tail);
      out += tail.bytes;
      continue;
    }
    if (loss->kind == Loss::Kind::HeaderLost) {
      // Headers lost at gaps one behind the other, each continuing where the last one's
      // continuation ends.
      std::vector<const Loss*> chain = {loss};
      for (size_t k = gi + 1; k < gaps.size() && gaps[k]->payloadAt == gaps[k - 1]->payloadAt + chain.back()->continuation &&
                              !gaps[k]->scrambled && !gaps[k]->discontinuity;
           ++k) {
        const Loss* l = lossAt(w, gaps[k]->unitAt);
        if (l == nullptr || l->kind != Loss::Kind::HeaderLost || l->missingBytes != 0 || l->prevUnit < 0) break;
        chain.push_back(l);
      }
      if (chain.size() > 1) {
        if (!headersLostInARow(w, gaps, gi, chain, t0, a, tail, insertions, &out)) return false;
        gi += chain.size() - 1;
        real = gaps[gi]->payloadAt;
        continue;
      }
      if (!headerLost(w, *g, *loss, t0, out, tail, insertions, &out)) return false;
      continue;
    }
    // In front of a PES header: the tail of the PES before, then whole PES packets, as many
    // frames as the PTS behind the gap lies ahead of the time the frames before it reach.
    if (g->havePts && (out + tail.bytes) % w.frameBytes != 0) {
      if (!straddlingFramesLost(w, *g, *loss, t0, tail, insertions, &out)) return false;
      continue;
    }
    if (!g->havePts) {
      leftAsItIs(w, "a loss in front of a PES header with no PTS to go by", g->unitAt, a);
      return false;
    }
    const double reached = t0 + static_cast<double>((out + tail.bytes) / w.frameBytes) * tick;
    if (ptsWraps(w, t0, g->pts)) {
      leftAsItIs(w, "a PTS wrap (a new time base, nothing filled across it)", g->unitAt, a);
      return false;
    }
    const double ahead = static_cast<double>((g->pts - w.firstPts) & kPtsMask) - reached;
    const int64_t frames = static_cast<int64_t>(ahead / tick + 0.5);
    if (ahead < -1 || ahead > kMostFilledTicks || std::abs(ahead - static_cast<double>(frames) * tick) > 1) {
      leftAsItIs(w, "a PTS step that is no whole number of lost frames (a new time base)", g->unitAt, a);
      return false;
    }
    const int64_t tailPackets = tail.bytes > 0 ? packetsHolding(tail.bytes) : 0;
    if (frames == 0) {
      tail.packets = packetsFor(tailPackets, loss->lostPackets);
      if (tail.bytes > 0) insertions->push_back(tail);
      out += tail.bytes;
      continue;
    }
    if (tail.bytes > 0) {
      tail.packets = static_cast<uint16_t>(tailPackets);
      insertions->push_back(tail);
      out += tail.bytes;
    }
    Insertion pes = tail;
    pes.at = outAt(w, a) + out;
    pes.bytes = static_cast<int32_t>(frames * w.frameBytes);
    const uint64_t pts = (w.firstPts + static_cast<uint64_t>(reached + 0.5)) & kPtsMask;
    buildPesHeader(&pes, g->streamId, g->headerFlags, pts, pes.bytes);
    pes.firstContinuity = static_cast<uint8_t>((loss->prevContinuity + 1 + tailPackets) & 0x0F);
    pes.packets = packetsFor(packetsHolding(pes.headerBytes + pes.bytes), (loss->lostPackets - static_cast<int>(tailPackets)) & 0x0F);
    insertions->push_back(pes);
    out += pes.bytes;
  }
  *length = out + (b - real);
  return true;
}

// The bytes [a, b) between the last frame kept and the next one (or the end): whole frames of
// the last kept frame's length, with what the gaps among them lost, become silence.
void betweenFrames(PlanWalk& w, int64_t a, int64_t b) {
  std::vector<const PayloadPiece*> gaps;
  for (auto i = piecesFrom(*w.source, a); i != w.source->pieces.end(); ++i) {
    const PayloadPiece& k = *i;
    if (k.payloadAt > b) break;
    // A discontinuity_indicator lets the counter jump: a new time base, which nothing is
    // filled across, and which a message names.
    if ((k.continuityGap || k.scrambled || k.discontinuity) && k.payloadAt >= a) gaps.push_back(&k);
  }
  if (b <= a && gaps.empty()) return;
  TrackCounts& n = w.plan->counts;
  if (!w.haveIntact) {
    leftAsItIs(w, "bytes in front of the first intact frame", fileOffsetOf(*w.source, a), a);
    return;
  }
  std::vector<Insertion> insertions;
  int64_t length = b - a;
  if (!gaps.empty() && !fillLosses(w, a, b, gaps, &insertions, &length)) return;
  // A recording that starts inside a frame: the bytes in front of the first frame kept that are
  // no whole frame, the first of them, are left as they are; the whole frames behind them
  // become silence.
  if (a == 0 && gaps.empty() && length > w.frameBytes && length % w.frameBytes != 0) {
    const int64_t head = length % w.frameBytes;
    char what[64];
    std::snprintf(what, sizeof what, "%" PRId64 " bytes outside frames", head);
    leftAsItIs(w, what, fileOffsetOf(*w.source, a), a);
    w.clockKnown = true;  // the PTS of the PES the part lies in is that of the first frame behind it
    a += head;
    length -= head;
  }
  // The frames' lengths: the last kept frame's, or those its format lets frames like it vary to.
  if (w.format->fillingFrameBytes(w.recipe, length, 0) == 0) {
    char what[64];
    std::snprintf(what, sizeof what, "%" PRId64 " bytes outside frames", length);
    leftAsItIs(w, what, fileOffsetOf(*w.source, a), a);
    return;
  }
  const int64_t start = outAt(w, a);
  double t = clockAt(w, a, true);
  const double tick = tickOf(w);
  char when[32];
  int32_t bytes = 0;
  for (int64_t p = start; p < start + length; p += bytes, t += tick) {
    bytes = w.format->fillingFrameBytes(w.recipe, length, p - start);
    // A PES header in front of a frame that begins in bytes that came sets the clock where the
    // frame stands; one with transport_error_indicator set is checked against the frames in
    // front of it there, not against the clock behind the last frame replaced.
    if (std::none_of(insertions.begin(), insertions.end(), [p](const Insertion& i) { return p >= i.at && p < i.at + i.bytes; })) {
      int64_t real = p - start + a;
      for (const Insertion& i : insertions)
        if (i.at < p) real -= i.bytes;
      w.clock = t;
      t = clockAt(w, real, true);
    }
    formatTime(t, when, sizeof when);
    PayloadEdit e;
    e.kind = PayloadEdit::Kind::Silence;
    e.at = p;
    e.bytes = bytes;
    e.recipe = w.recipe;
    // Where the last frame kept has this frame's length and layout, it is repeated, up to
    // kMostRepeats frames in a row, and silence stands in behind them.
    const bool repeat =
        w.conceal == Concealment::Repeat && w.haveSource && w.repeats < kMostRepeats && w.format->mayRepeat(w.recipe, bytes);
    char source[32] = "";
    if (repeat) {
      e.kind = PayloadEdit::Kind::Repeat;
      e.sourceAt = w.sourceOut;
      ++w.repeats;
      ++n.repeated;
      formatTime(w.sourceTime, source, sizeof source);
    }
    w.plan->edits.push_back(e);
    // A frame that begins in bytes that came is replaced; one that begins in inserted bytes is
    // a lost frame.
    const Insertion* in = nullptr;
    for (const Insertion& i : insertions)
      if (p >= i.at && p < i.at + i.bytes) in = &i;
    if (in != nullptr) {
      ++n.inserted;
      event(w, "inserted", in->gapUnit, t);
      if (repeat)
        say(w,
            "PID 0x%04X: lost frame at %s inserted as a repeat of the frame at %s in front of byte %" PRId64
            "\n",
            pidOf(w), when, source, in->gapUnit);
      else
        say(w, "PID 0x%04X: lost frame at %s inserted as silence in front of byte %" PRId64 "\n",
            pidOf(w), when, in->gapUnit);
    } else {
      ++n.replaced;
      if (repeat) ++n.replacedByRepeat;
      int64_t real = p - start + a;
      for (const Insertion& i : insertions)
        if (i.at < p) real -= i.bytes;
      event(w, "replaced", fileOffsetOf(*w.source, real), t);
      if (repeat)
        say(w, "PID 0x%04X: frame at %s (byte %" PRId64 ") replaced with the frame at %s\n", pidOf(w),
            when, fileOffsetOf(*w.source, real), source);
      else
        say(w, "PID 0x%04X: frame at %s (byte %" PRId64 ") replaced with silence\n", pidOf(w), when,
            fileOffsetOf(*w.source, real));
    }
  }
  w.clock = t;
  for (const Insertion& i : insertions) {
    w.plan->insertions.push_back(i);
    w.shift += i.bytes;
    n.packetsInserted += i.packets;
  }
}

// The frame that silence takes its layout and length from.
void takeLayout(PlanWalk& w, const FoundFrame& f) {
  w.haveIntact = true;
  w.recipe = w.format->recipeOf(f.head);
  w.frameBytes = f.bytes;
  w.sampleRate = f.sampleRate;
}

// A frame the walker found whole and right (Intact, or Restored: its first bytes alone damaged).
void frameFound(PlanWalk& w, const FoundFrame& f) {
  const int64_t p = f.at;
  const int32_t bytes = f.bytes;
  if (damagedByPackets(w, p, p + bytes)) return;  // it is part of what lies between kept frames
  // Frames in front of the first frame kept take its layout and length.
  if (!w.haveIntact) takeLayout(w, f);
  betweenFrames(w, w.keptEnd, p);
  const double t = frameTime(w, p, f.sampleRate);
  if (f.kind == FoundFrame::Kind::Restored) {
    PayloadEdit e;
    e.kind = PayloadEdit::Kind::Patch;
    e.at = outAt(w, p);
    e.bytes = f.patchBytes;
    std::copy(f.patch, f.patch + f.patchBytes, e.patch);
    w.plan->edits.push_back(e);
    ++w.plan->counts.restored;
    event(w, "restored", fileOffsetOf(*w.source, p), t);
    char when[32];
    formatTime(t, when, sizeof when);
    say(w, "PID 0x%04X: the %s of the frame at %s (byte %" PRId64 ") restored\n", pidOf(w), w.format->patchName, when,
        fileOffsetOf(*w.source, p));
  } else {
    ++w.plan->counts.intact;
  }
  // A frame whose first bytes are written goes out edited: only an intact one is repeated.
  w.haveSource = f.kind == FoundFrame::Kind::Intact;
  w.sourceOut = outAt(w, p);
  w.sourceTime = t;
  w.repeats = 0;
  w.keptEnd = p + bytes;
  takeLayout(w, f);
  w.plan->recipe = w.recipe;
  retirePieces(w, w.keptEnd);
}

}  // namespace

bool startTrackWalk(TrackWalk* t, PayloadSource* source, TrackPlan* track, FILE* messages, const LossSurvey* losses,
                  Concealment conceal, bool events) {
  t->source = source;
  repair::RingShape rs;
  rs.readers = 0;
  rs.stages = 1;
  rs.slots = 3;
  rs.blockBytes = kPayloadBlockBytes;
  rs.lookahead = kBlockLookahead;
  repair::RingInput input;
  input.positional = false;
  input.read = readPayload;
  input.readContext = source;
  t->ring = repair::ringOpen(rs, input);
  t->payload.reset(new (std::nothrow) Cursor);
  t->walk.reset(new (std::nothrow) PlanWalk);
  if (t->ring == nullptr || t->payload == nullptr || t->walk == nullptr ||
      !cursorStart(t->payload.get(), t->ring, input, false))
    return false;
  PlanWalk& w = *t->walk;
  w.source = source;
  w.plan = track;
  w.messages = messages;
  w.survey = losses;
  w.conceal = conceal;
  w.events = events;
  w.format = track->format;
  t->frames = w.format->openWalker(t->payload.get());
  if (t->frames == nullptr) return false;
  t->done = false;
  return true;
}

bool stepTrackWalk(TrackWalk* t) {
  if (t->done) return false;
  const FoundFrame f = t->walk->format->nextFrame(t->frames);
  if (f.kind == FoundFrame::Kind::End) {
    t->done = true;
    return false;
  }
  if (f.kind != FoundFrame::Kind::Passed) frameFound(*t->walk, f);
  return true;
}

bool finishTrackWalk(TrackWalk* t, int* error) {
  PlanWalk& w = *t->walk;
  const bool failed = t->payload->readError;
  if (!failed) {
    w.endAt = std::max(w.keptEnd, t->payload->end);
    betweenFrames(w, w.keptEnd, w.endAt);
    clockAt(w, INT64_MAX);
    retirePieces(w, INT64_MAX);
  } else {
    *error = t->payload->error;
  }
  return !failed;
}

TrackWalk::TrackWalk() = default;
TrackWalk::~TrackWalk() {
  if (frames != nullptr) walk->format->closeWalker(frames);
  repair::ringClose(ring);
}

}  // namespace zaltrin::ts
