#include "ts/repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <new>

#include "cursor.hpp"
#include "detect.hpp"
#include "frame.hpp"
#include "ring.hpp"
#include "robust.hpp"
#include "sink.hpp"
#include "ts/loss.hpp"
#include "ts/payload.hpp"
#include "ts/survey.hpp"

namespace zaltrin::ts {

namespace {

// The payload of a track goes through a ring of its own, read in the walking thread: blocks
// of 64 KiB keep the pieces held between the walk and the reading few.
constexpr size_t kPayloadBlockBytes = size_t{1} << 16;

constexpr uint64_t kPtsMask = (uint64_t{1} << 33) - 1;

// Lost frames are filled where the PTS behind the gap lies this far at most (5 s) behind the
// time the frames before it reach; a longer step is a new time base, not a loss.
constexpr double kMostFilledTicks = 5 * 90000.0;

constexpr int32_t kFullPayload = 184;  // payload bytes of a packet without an adaptation field

void releaseToSink(void* sink, uint64_t end) { repair::sinkRelease(static_cast<repair::Sink*>(sink), end); }

// A track's frame duration in 90 kHz ticks: 1536 samples at the frame's sample rate.
double ticksPerFrame(uint8_t fscod) {
  constexpr double kRates[3] = {48000.0, 44100.0, 32000.0};
  return 1536.0 * 90000.0 / kRates[fscod < 3 ? fscod : 0];
}

// hh:mm:ss.mmm of `ticks` at 90 kHz.
void formatTime(double ticks, char* text, size_t n) {
  const uint64_t ms = static_cast<uint64_t>(ticks / 90.0);
  std::snprintf(text, n, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64, ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
}

// The walk over one AC-3 track's payload and what it decides: each frame that passes both
// check words and whose bytes all came from packets without transport_error_indicator and
// without a continuity gap inside it is kept; the bytes between two such frames hold whole
// frames of the last one's length (replaced with silence), or lost bytes, or bytes that are
// no such frames (both left as they are).
struct Ac3Walk {
  PayloadSource* source = nullptr;
  TrackPlan* plan = nullptr;
  std::vector<int64_t>* clearErrorAt = nullptr;
  FILE* messages = nullptr;
  const LossSurvey* survey = nullptr;  // the track's gaps, as the survey counts them

  int64_t shift = 0;    // bytes inserted so far: the payload going out runs this far ahead
  int64_t keptEnd = 0;  // end of the last frame kept
  bool haveIntact = false;
  uint8_t sizeByte = 0;  // of the last frame kept
  int32_t frameBytes = 0;
  SilenceLayout layout;

  bool haveFirstPts = false;
  uint64_t firstPts = 0;
  double clock = 0;      // ticks from the first PTS of the next frame
  int64_t clockAt = -1;  // the PTS of PES headers up to here are taken
};

uint16_t pidOf(const Ac3Walk& w) { return w.plan->track.pid; }

// The clock at payload offset x: the PTS of each PES header in front of it taken, where the
// first frame that begins in that PES stands.
// Where `beforeLoss`, the clock stops in front of a PES header behind a gap: its PTS comes
// after what the gap lost.
double clockAt(Ac3Walk& w, int64_t x, bool beforeLoss = false) {
  for (const PayloadPiece& k : w.source->pieces) {
    if (k.payloadAt > x) break;
    if (k.payloadAt <= w.clockAt || !k.headerStart || !k.havePts) continue;
    if (beforeLoss && k.continuityGap) {
      w.clockAt = std::max(w.clockAt, k.payloadAt - 1);
      return w.clock;
    }
    // A header that came with transport_error_indicator set must agree with the frames before
    // it: else it is written as they say, and the clock goes by them.
    if (k.transportError && w.haveFirstPts && w.haveIntact) {
      const double rel = static_cast<double>((k.pts - w.firstPts) & kPtsMask);
      if (std::abs(rel - w.clock) > 1) {
        HeaderFix fix;
        fix.unit = k.unitAt;
        fix.fixPts = true;
        fix.pts = (w.firstPts + static_cast<uint64_t>(w.clock + 0.5)) & kPtsMask;
        w.plan->headerFixes.push_back(fix);
        continue;
      }
    }
    if (!w.haveFirstPts) {
      w.haveFirstPts = true;
      w.firstPts = k.pts;
    }
    w.clock = static_cast<double>((k.pts - w.firstPts) & kPtsMask);
  }
  w.clockAt = std::max(w.clockAt, x);
  return w.clock;
}

// The time of the frame that begins at x; the clock moves on by one frame.
double frameTime(Ac3Walk& w, int64_t x, uint8_t fscod) {
  const double t = clockAt(w, x);
  w.clock += ticksPerFrame(fscod);
  return t;
}

// A frame at [p, e) is damaged where a byte of it came from a packet with
// transport_error_indicator set, or packets were lost (or could not be read) inside it.
bool damagedByPackets(const Ac3Walk& w, int64_t p, int64_t e) {
  for (const PayloadPiece& k : w.source->pieces) {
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
    if (e->kind == PayloadEdit::Kind::Ac3Silence) pos = std::max(pos, e->at + e->bytes);
  return pos >= to;
}

// Where payload byte x (as read) goes out: behind the bytes inserted in front of it.
int64_t outAt(const Ac3Walk& w, int64_t x) {
  int64_t shift = w.shift;
  for (auto i = w.plan->insertions.rbegin(); i != w.plan->insertions.rend() && i->realAt > x; ++i) shift -= i->bytes;
  return x + shift;
}

// The PES header of the packet with transport_error_indicator set that `k` began: true where
// its PTS agrees with the frames before it or was written so (clockAt), and its length adds up
// or can be written so; the fixes are the plan's, and a message says so.
bool headerAgrees(Ac3Walk& w, const PayloadPiece& k) {
  while (lossSurveyOpenPes(w.survey, pidOf(w)) == k.unitAt && advancePayloadFront(w.source)) {
  }
  const std::vector<PesCheck>& checks = pesChecksOf(w.survey, pidOf(w));
  const auto check = std::find_if(checks.begin(), checks.end(), [&k](const PesCheck& c) { return c.unit == k.unitAt; });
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
    std::fprintf(w.messages,
                 "PID 0x%04X: the PES header in the packet at byte %" PRId64
                 " (transport_error_indicator set) rebuilt:%s%s\n",
                 pidOf(w), k.unitAt, fix->fixPts ? " PTS" : "", fix->fixLength ? " PES_packet_length" : "");
  }
  return true;
}

// Takes off the pieces that lie wholly in front of `upTo` and of the clock: the flag of a
// packet with transport_error_indicator set is cleared once all its payload bytes are silence.
// One that carries a PES header keeps it: the header itself may be damaged.
void retirePieces(Ac3Walk& w, int64_t upTo) {
  std::deque<PayloadPiece>& pieces = w.source->pieces;
  while (!pieces.empty() && pieces.front().payloadAt + pieces.front().bytes <= upTo &&
         pieces.front().payloadAt <= w.clockAt) {
    const PayloadPiece& k = pieces.front();
    TrackCounts& n = w.plan->counts;
    if (k.scrambled) ++n.scrambled;
    if (k.transportError) {
      ++n.errorPackets;
      const bool covered =
          k.bytes == 0 ? k.headerStart : coveredBySilence(w.plan->edits, outAt(w, k.payloadAt), outAt(w, k.payloadAt) + k.bytes);
      if (covered && k.headerStart && !headerAgrees(w, k)) {
        std::fprintf(w.messages,
                     "PID 0x%04X: the packet at byte %" PRId64
                     " has transport_error_indicator set and a PES header that nothing tells: the flag is left set\n",
                     pidOf(w), k.unitAt);
      } else if (covered) {
        w.clearErrorAt->push_back(k.unitAt);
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
  uint8_t* h = ins->header;
  h[0] = 0x00;
  h[1] = 0x00;
  h[2] = 0x01;
  h[3] = streamId;
  h[4] = static_cast<uint8_t>(length > 0xFFFF ? 0 : length >> 8);
  h[5] = static_cast<uint8_t>(length > 0xFFFF ? 0 : length);
  h[6] = static_cast<uint8_t>((flags & 0x3F) | 0x80);  // '10' and the flags behind it
  h[7] = 0x80;                                          // PTS_DTS_flags '10'
  h[8] = 5;                                             // PES_header_data_length
  h[9] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));
  h[10] = static_cast<uint8_t>(pts >> 22);
  h[11] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);
  h[12] = static_cast<uint8_t>(pts >> 7);
  h[13] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);
  ins->headerBytes = 14;
}

// The gap in front of `unit`, once its PES has ended: the front moves on until it has.
// Whether the 33-bit PTS wraps to 0 between the time t0 (ticks from the first PTS) and `pts`.
bool ptsWraps(const Ac3Walk& w, double t0, uint64_t pts) {
  const uint64_t reached = (w.firstPts + static_cast<uint64_t>(t0 + 0.5)) & kPtsMask;
  return reached > pts && reached - pts > (kPtsMask >> 1);
}

const Loss* lossAt(const Ac3Walk& w, int64_t unit) {
  for (;;) {
    const std::vector<Loss>& losses = lossesOf(w.survey, pidOf(w));
    const auto l = std::lower_bound(losses.begin(), losses.end(), unit, [](const Loss& x, int64_t u) { return x.unit < u; });
    if (l == losses.end() || l->unit != unit) return nullptr;
    if (l->closed || !advancePayloadFront(w.source)) return &*l;
  }
}

void leftAsItIs(Ac3Walk& w, const char* what, int64_t byte, int64_t a) {
  char when[32];
  formatTime(clockAt(w, a), when, sizeof when);
  ++w.plan->counts.gaps;
  std::fprintf(w.messages, "PID 0x%04X: %s at byte %" PRId64 " (%s): left as it is\n", pidOf(w), what, byte, when);
}

// A gap that took a PES header with it: the tail of the PES in front (its length tells), then a
// new header and the head of the headless PES, as long as the PTS of the next header says the
// frames up to it need. Filled only where the packets skipped (at most 15) hold that much: with
// more, nothing tells how many were lost. `out` counts the bytes from the region's start as
// they go out; *outAfter receives it behind the insertions.
bool headerLost(Ac3Walk& w, const PayloadPiece& g, const Loss& loss, double t0, int64_t out, Insertion tail,
                std::vector<Insertion>* insertions, int64_t* outAfter) {
  const double tick = ticksPerFrame(static_cast<uint8_t>(w.sizeByte >> 6));
  const PayloadPiece* next = nullptr;  // the header behind the headless PES
  for (const PayloadPiece& k : w.source->pieces)
    if (k.payloadAt == g.payloadAt + loss.continuation && k.headerStart && k.unitAt > g.unitAt) {
      next = &k;
      break;
    }
  if (next == nullptr || !next->havePts || next->discontinuity) {
    leftAsItIs(w, "a loss with nothing to go by (a PES header lost)", g.unitAt, g.payloadAt);
    return false;
  }
  // Frames from the region's start to the next header, by its PTS; the bytes of them that came.
  if (ptsWraps(w, t0, next->pts)) {
    leftAsItIs(w, "a PTS wrap (a new time base, nothing filled across it)", g.unitAt, g.payloadAt);
    return false;
  }
  const double ahead = static_cast<double>((next->pts - w.firstPts) & kPtsMask) - t0;
  const int64_t frames = static_cast<int64_t>(ahead / tick + 0.5);
  const int64_t came = out + loss.continuation;
  const int64_t head = frames * w.frameBytes - came - tail.bytes;  // payload of the lost head
  const int64_t tailPackets = tail.bytes > 0 ? packetsHolding(tail.bytes) : 0;
  const int64_t headPackets = packetsHolding(14 + head);
  if (ahead < 0 || ahead > kMostFilledTicks || std::abs(ahead - static_cast<double>(frames) * tick) > 1 || head < 0 ||
      (out + tail.bytes) % w.frameBytes != 0 || loss.lostPackets == 0 || tailPackets + headPackets > loss.lostPackets) {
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
  pes.bytes = static_cast<int32_t>(head);
  const double reached = t0 + static_cast<double>((out) / w.frameBytes) * tick;
  const uint64_t pts = (w.firstPts + static_cast<uint64_t>(reached + 0.5)) & kPtsMask;
  buildPesHeader(&pes, next->streamId, next->headerFlags, pts, static_cast<int32_t>(head + loss.continuation));
  pes.firstContinuity = static_cast<uint8_t>((loss.prevContinuity + 1 + tailPackets) & 0x0F);
  pes.packets = packetsFor(headPackets, static_cast<int>(loss.lostPackets - tailPackets));
  insertions->push_back(pes);
  *outAfter = out + head;
  return true;
}

// The packets lost in [a, b] (gaps at the pieces `gaps`): the insertions that bring back what
// they lost, by the PES lengths and the PTS; *length receives the bytes between the kept frames
// as they go out. False, with a message, where nothing tells what was lost.
bool fillLosses(Ac3Walk& w, int64_t a, int64_t b, const std::vector<const PayloadPiece*>& gaps,
                std::vector<Insertion>* insertions, int64_t* length) {
  const double t0 = clockAt(w, a, true);
  const double tick = ticksPerFrame(static_cast<uint8_t>(w.sizeByte >> 6));
  int64_t real = a;
  int64_t out = 0;  // bytes from a on as they go out
  for (const PayloadPiece* g : gaps) {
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
      if (!headerLost(w, *g, *loss, t0, out, tail, insertions, &out)) return false;
      continue;
    }
    // In front of a PES header: the tail of the PES before, then whole PES packets, as many
    // frames as the PTS behind the gap lies ahead of the time the frames before it reach.
    if (!g->havePts || (out + tail.bytes) % w.frameBytes != 0) {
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
void betweenFrames(Ac3Walk& w, int64_t a, int64_t b) {
  std::vector<const PayloadPiece*> gaps;
  for (const PayloadPiece& k : w.source->pieces) {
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
  if (length % w.frameBytes != 0) {
    char what[64];
    std::snprintf(what, sizeof what, "%" PRId64 " bytes outside frames", length);
    leftAsItIs(w, what, fileOffsetOf(*w.source, a), a);
    return;
  }
  const int64_t start = outAt(w, a);
  double t = clockAt(w, a, true);
  const double tick = ticksPerFrame(static_cast<uint8_t>(w.sizeByte >> 6));
  char when[32];
  for (int64_t p = start; p < start + length; p += w.frameBytes, t += tick) {
    formatTime(t, when, sizeof when);
    PayloadEdit e;
    e.kind = PayloadEdit::Kind::Ac3Silence;
    e.at = p;
    e.bytes = w.frameBytes;
    e.sizeByte = w.sizeByte;
    e.layout = w.layout;
    w.plan->edits.push_back(e);
    // A frame that begins in bytes that came is replaced; one that begins in inserted bytes is
    // a lost frame.
    const Insertion* in = nullptr;
    for (const Insertion& i : insertions)
      if (p >= i.at && p < i.at + i.bytes) in = &i;
    if (in != nullptr) {
      ++n.inserted;
      std::fprintf(w.messages, "PID 0x%04X: lost frame at %s inserted as silence in front of byte %" PRId64 "\n",
                   pidOf(w), when, in->gapUnit);
    } else {
      ++n.replaced;
      int64_t real = p - start + a;
      for (const Insertion& i : insertions)
        if (i.at < p) real -= i.bytes;
      std::fprintf(w.messages, "PID 0x%04X: frame at %s (byte %" PRId64 ") replaced with silence\n", pidOf(w), when,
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
void takeLayout(Ac3Walk& w, const RobustFrame& f) {
  w.haveIntact = true;
  w.sizeByte = f.info.sizeByte;
  w.frameBytes = 2 * f.info.frameSize;
  if (!readSilenceLayout(f.bytes, kLayoutHeadBytes, &w.layout))
    w.layout = defaultSilenceLayout(bitrates[f.info.frmsizecod >> 1]);
}

// A frame the walker found whole and right (Intact, or Restored: its sync word alone damaged).
void frameFound(Ac3Walk& w, const RobustFrame& f) {
  const int64_t p = f.info.filePos;
  const int32_t bytes = 2 * f.info.frameSize;
  if (damagedByPackets(w, p, p + bytes)) return;  // it is part of what lies between kept frames
  // Frames in front of the first frame kept take its layout and length.
  if (!w.haveIntact) takeLayout(w, f);
  betweenFrames(w, w.keptEnd, p);
  const double t = frameTime(w, p, f.info.fscod);
  if (f.kind == RobustKind::Restored) {
    PayloadEdit e;
    e.kind = PayloadEdit::Kind::Ac3SyncWord;
    e.at = outAt(w, p);
    e.bytes = 2;
    w.plan->edits.push_back(e);
    ++w.plan->counts.restored;
    char when[32];
    formatTime(t, when, sizeof when);
    std::fprintf(w.messages, "PID 0x%04X: the sync word of the frame at %s (byte %" PRId64 ") restored\n", pidOf(w),
                 when, fileOffsetOf(*w.source, p));
  } else {
    ++w.plan->counts.intact;
  }
  w.keptEnd = p + bytes;
  takeLayout(w, f);
  retirePieces(w, w.keptEnd);
}

// Walks one AC-3 track of the file with the robust frame walker over its payload. Where
// `survey` rides along (the first walk), every unit of the file goes to it, and *end receives
// the length of the file as read.
bool planAc3Track(int fd, const TsPlan& plan, const PassShape& shape, TrackPlan* track, std::vector<int64_t>* clearErrorAt,
                  FILE* messages, Survey* survey, const LossSurvey* losses, int64_t* end, int* error) {
  PassInput file;
  if (!file.open(fd, plan.end, false, false, shape)) {
    *error = ENOMEM;
    return false;
  }
  auto source = std::make_unique<PayloadSource>();
  startPayloadSource(source.get(), file.cursor.get(), plan.layout, plan.end, track->track.pid, survey);
  repair::RingShape rs;
  rs.readers = 0;
  rs.stages = 1;
  rs.slots = 3;
  rs.blockBytes = kPayloadBlockBytes;
  rs.lookahead = kBlockLookahead;
  repair::RingInput input;
  input.positional = false;
  input.read = readPayload;
  input.readContext = source.get();
  repair::Ring* ring = repair::ringOpen(rs, input);
  auto payload = std::make_unique<Cursor>();
  if (ring == nullptr || !cursorStart(payload.get(), ring, input, false)) {
    repair::ringClose(ring);
    *error = ENOMEM;
    return false;
  }
  Ac3Walk w;
  w.source = source.get();
  w.plan = track;
  w.clearErrorAt = clearErrorAt;
  w.messages = messages;
  w.survey = losses;
  RobustReader reader;
  startRobustReader(&reader, payload.get());
  for (;;) {
    const RobustFrame f = nextRobustFrame(&reader);
    if (f.kind == RobustKind::End) break;
    if (f.kind == RobustKind::Intact || f.kind == RobustKind::Restored) frameFound(w, f);
  }
  bool failed = payload->readError;
  if (!failed) {
    betweenFrames(w, w.keptEnd, std::max(w.keptEnd, payload->end));
    clockAt(w, INT64_MAX);
    retirePieces(w, INT64_MAX);
    // The survey sees the units behind the track's last packet too.
    while (advancePayloadFront(source.get())) {
    }
    failed = file.cursor->readError;
    int32_t avail = 0;
    cursorView(file.cursor.get(), source->surveyedUnit, plan.layout.pitch, &avail);
    *end = source->surveyedUnit + avail;
  }
  repair::ringClose(ring);
  if (failed) *error = file.cursor->readError ? file.cursor->error : payload->error;
  return !failed;
}

}  // namespace

PacketLayout transportStreamLayout(int fd, const PassShape& shape) {
  PassShape small = shape;
  small.readers = 0;
  small.blockBytes = kPayloadBlockBytes;
  PassInput head;
  if (!head.open(fd, -1, false, false, small)) return PacketLayout{};
  int32_t avail = 0;
  const uint8_t* p = cursorView(head.cursor.get(), 0, static_cast<int32_t>(kTransportStreamProbeBytes), &avail);
  return packetLayoutOf(p, static_cast<size_t>(avail));
}

namespace {

// Bytes of the file's start that are read for the tracks the first walk takes.
constexpr int64_t kHeadBytes = int64_t{16} << 20;

// The program tables of the file's first packets: up to the PAT and every PMT it names, at most
// kHeadBytes. False at a read error; a missing sync byte ends the look.
bool readHead(Cursor* c, const PacketLayout& layout, ProgramTables* tables) {
  for (int64_t unit = 0; unit < kHeadBytes; unit += layout.pitch) {
    int32_t avail = 0;
    const uint8_t* p = cursorView(c, unit, layout.pitch, &avail);
    if (c->readError) return false;
    const uint8_t* packet = p + layout.syncAt;
    if (avail < layout.pitch || packet[0] != kSyncByte) return true;
    const uint16_t pid = pidOfPacket(packet);
    if (isProgramTablePid(*tables, pid)) takeProgramPacket(tables, readPacketHeader(packet), packet);
    bool complete = tables->patVersion >= 0;
    for (int i = 0; i < tables->pmtCount; ++i) complete = complete && tables->pmts[i].version >= 0;
    if (complete) return true;
  }
  return true;
}

}  // namespace

TsPlan planTransportStream(int fd, PacketLayout layout, const PassShape& shape, FILE* messages,
                           const std::vector<uint16_t>& pids) {
  TsPlan plan;
  plan.layout = layout;
  const auto failed = [&plan](TsVerdict verdict, int error) {
    plan.verdict = verdict;
    plan.error = error;
    return plan;
  };
  if (layout.pitch == 204) return failed(TsVerdict::ParityPackets, 0);
  struct stat st {};
  if (fstat(fd, &st) != 0) return failed(TsVerdict::ReadError, errno);
  plan.end = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<int64_t>(st.st_size) : -1;
  const auto asked = [&pids](uint16_t pid) { return pids.empty() || std::find(pids.begin(), pids.end(), pid) != pids.end(); };
  const auto firstAc3 = [&asked](const ProgramTables& t) -> const Track* {
    for (int i = 0; i < t.trackCount; ++i)
      if (t.tracks[i].format == AudioFormat::Ac3 && asked(t.tracks[i].pid)) return &t.tracks[i];
    return nullptr;
  };
  auto head = std::make_unique<ProgramTables>();
  auto tables = std::make_unique<ProgramTables>();
  std::unique_ptr<LossSurvey, void (*)(LossSurvey*)> losses(lossSurveyOpen(), lossSurveyClose);
  if (head == nullptr || tables == nullptr || losses == nullptr) return failed(TsVerdict::ReadError, ENOMEM);
  Survey survey;
  survey.tables = tables.get();
  survey.losses = losses.get();
  {
    PassInput first;
    if (!first.open(fd, plan.end, false, false, shape)) return failed(TsVerdict::ReadError, ENOMEM);
    if (!readHead(first.cursor.get(), layout, head.get())) return failed(TsVerdict::ReadError, first.cursor->error);
  }
  // The first track the file's first packets name is walked with the survey riding along; its
  // lines wait until the survey has found the whole file repairable.
  TrackPlan firstTrack;
  std::string firstLines;
  const Track* const walkedFirst = firstAc3(*head);
  if (const Track* t = walkedFirst) {
    firstTrack.track = *t;
    char* text = nullptr;
    size_t length = 0;
    FILE* lines = open_memstream(&text, &length);
    if (lines == nullptr) return failed(TsVerdict::ReadError, errno);
    int64_t end = plan.end;
    const bool ok =
        planAc3Track(fd, plan, shape, &firstTrack, &plan.clearErrorAt, lines, &survey, losses.get(), &end, &plan.error);
    std::fclose(lines);
    firstLines.assign(text, length);
    std::free(text);
    if (!ok) return failed(TsVerdict::ReadError, plan.error);
    plan.end = end;
  } else {
    // No track in the first packets: the survey alone, over the whole file.
    PassInput alone;
    if (!alone.open(fd, plan.end, false, false, shape)) return failed(TsVerdict::ReadError, ENOMEM);
    Cursor* c = alone.cursor.get();
    UnitView view;
    view.cursor = c;
    int64_t unit = 0;
    for (;; unit += layout.pitch) {
      const uint8_t* p = viewAt(&view, unit, layout.pitch);
      if (c->readError) return failed(TsVerdict::ReadError, c->error);
      if (p == nullptr || !surveyUnit(&survey, unit, p + layout.syncAt)) break;
    }
    lossSurveyFinish(losses.get());
    int32_t avail = 0;
    cursorView(c, unit, layout.pitch, &avail);
    plan.end = unit + avail;
  }
  if (survey.misalignedAt >= 0) {
    plan.misalignedAt = survey.misalignedAt;
    return failed(TsVerdict::NotAligned, 0);
  }
  for (const uint16_t pid : pids) {
    const Track* t = trackOn(*tables, pid);
    if (t == nullptr || t->format != AudioFormat::Ac3)
      std::fprintf(messages, "PID 0x%04X carries no AC-3 track: --pid %u repairs nothing\n", pid, pid);
  }
  for (int i = 0; i < tables->trackCount; ++i) {
    const Track& t = tables->tracks[i];
    if (!asked(t.pid)) continue;
    if (t.format == AudioFormat::Eac3) {
      std::fprintf(messages, "PID 0x%04X carries E-AC-3, which zaltrin does not repair: left as it is\n", t.pid);
      continue;
    }
    if (walkedFirst != nullptr && firstTrack.track.pid == t.pid) {
      plan.tracks.push_back(firstTrack);
      continue;
    }
    TrackPlan track;
    track.track = t;
    plan.tracks.push_back(track);
  }
  if (plan.tracks.empty()) return failed(TsVerdict::NoAc3Track, 0);
  std::fputs(firstLines.c_str(), messages);
  for (TrackPlan& track : plan.tracks) {
    if (walkedFirst != nullptr && track.track.pid == firstTrack.track.pid) continue;
    int64_t end = plan.end;
    if (!planAc3Track(fd, plan, shape, &track, &plan.clearErrorAt, messages, nullptr, losses.get(), &end, &plan.error))
      return failed(TsVerdict::ReadError, plan.error);
  }
  std::sort(plan.clearErrorAt.begin(), plan.clearErrorAt.end());
  for (const TrackPlan& track : plan.tracks)
    plan.headerFixes.insert(plan.headerFixes.end(), track.headerFixes.begin(), track.headerFixes.end());
  std::sort(plan.headerFixes.begin(), plan.headerFixes.end(),
            [](const HeaderFix& a, const HeaderFix& b) { return a.unit < b.unit; });
  return plan;
}

namespace {

// A track's payload counted again in the copy, packet by packet, as the plan counted it, with
// the bytes of its insertions: at the offsets of the payload as it goes out.
struct TrackCopy {
  const TrackPlan* plan = nullptr;
  PesState pes;
  int64_t payloadAt = 0;
  size_t edit = 0;
  size_t builtFor = SIZE_MAX;  // the edit whose silence frame is in `silence`
  uint8_t silence[kMaxFrameBytes];
  size_t insertion = 0;   // the next insertion
  uint16_t emitted = 0;   // its packets out so far
};

// The edits' bytes over the payload [from, to) as it goes out, into dest[0, to - from); the
// bytes no edit covers are left. True when any byte was written.
bool writeEdits(TrackCopy* t, int64_t from, int64_t to, uint8_t* dest) {
  const std::vector<PayloadEdit>& edits = t->plan->edits;
  bool wrote = false;
  while (t->edit < edits.size() && edits[t->edit].at < to) {
    const PayloadEdit& e = edits[t->edit];
    const int64_t lo = std::max(e.at, from);
    const int64_t hi = std::min(e.at + e.bytes, to);
    if (lo < hi) {
      static constexpr uint8_t kSyncWord[2] = {0x0B, 0x77};
      const uint8_t* bytes = kSyncWord;
      if (e.kind == PayloadEdit::Kind::Ac3Silence) {
        if (t->builtFor != t->edit) {
          buildTrueSilence(e.layout, e.sizeByte, t->silence);
          t->builtFor = t->edit;
        }
        bytes = t->silence;
      }
      std::memcpy(dest + (lo - from), bytes + (lo - e.at), static_cast<size_t>(hi - lo));
      wrote = true;
    }
    if (e.at + e.bytes > to) break;  // goes on in the next packet
    ++t->edit;
  }
  return wrote;
}

// The next packet of the track's current insertion into `unit` (pitch bytes; the 4 bytes in
// front of a 192-byte packet are there already): the insertion's bytes shared out evenly over
// its packets, a packet not full stuffed by its adaptation field.
void insertedPacket(TrackCopy* t, const PacketLayout& layout, uint8_t* unit) {
  const Insertion& ins = t->plan->insertions[t->insertion];
  const int32_t total = ins.headerBytes + ins.bytes;
  const int32_t i = t->emitted;
  const int32_t share = total / ins.packets + (i < total % ins.packets ? 1 : 0);
  const int32_t before = i * (total / ins.packets) + std::min(i, total % ins.packets);  // bytes in earlier packets
  uint8_t* p = unit + layout.syncAt;
  const uint16_t pid = t->plan->track.pid;
  p[0] = kSyncByte;
  p[1] = static_cast<uint8_t>((i == 0 && ins.headerBytes > 0 ? 0x40 : 0x00) | pid >> 8);
  p[2] = static_cast<uint8_t>(pid);
  const uint8_t continuity = static_cast<uint8_t>((ins.firstContinuity + i) & 0x0F);
  size_t at = 4;
  if (share < kFullPayload) {
    p[3] = static_cast<uint8_t>(0x30 | continuity);
    const size_t field = static_cast<size_t>(kFullPayload - share - 1);  // adaptation_field_length
    p[4] = static_cast<uint8_t>(field);
    if (field > 0) {
      p[5] = 0x00;  // no flags
      std::memset(p + 6, 0xFF, field - 1);
    }
    at = 5 + field;
  } else {
    p[3] = static_cast<uint8_t>(0x10 | continuity);
  }
  int32_t header = 0;
  if (before < ins.headerBytes) {
    header = std::min(share, ins.headerBytes - before);
    std::memcpy(p + at, ins.header + before, static_cast<size_t>(header));
  }
  const int64_t from = ins.at + std::max(0, before - ins.headerBytes);
  const int64_t to = from + (share - header);
  std::memset(p + at + header, 0, static_cast<size_t>(to - from));
  writeEdits(t, from, to, p + at + header);
  t->payloadAt = to;
  if (++t->emitted == ins.packets) {
    ++t->insertion;
    t->emitted = 0;
  }
}

}  // namespace

RepairResult repairTransportStream(int inFd, int outFd, const TsPlan& plan, const PassShape& shape, FILE* messages) {
  PassInput reading;
  if (!reading.open(inFd, plan.end, false, false, shape)) return RepairResult{RepairStatus::ReadError, ENOMEM, 0};
  repair::SinkShape sinkShape;
  sinkShape.threaded = shape.threadedSink;
  sinkShape.ring = reading.ring;  // packets kept as they came are written from their block
  repair::Sink* sink = repair::sinkOpen(outFd, messages, sinkShape);
  if (sink == nullptr) return RepairResult{RepairStatus::WriteError, ENOMEM, 0};
  Cursor* c = reading.cursor.get();
  c->release = releaseToSink;
  c->releaseContext = sink;
  std::vector<std::unique_ptr<TrackCopy>> copies;
  for (const TrackPlan& track : plan.tracks) {
    copies.emplace_back(new TrackCopy);
    copies.back()->plan = &track;
  }
  const PacketLayout layout = plan.layout;
  const size_t pitch = static_cast<size_t>(layout.pitch);
  UnitView view;
  view.cursor = c;
  constexpr uint8_t kNoTrack = 0xFF;
  std::vector<uint8_t> trackOf(8192, kNoTrack);  // the index in `copies` of each PID's track
  for (size_t i = 0; i < copies.size() && i < kNoTrack; ++i) trackOf[copies[i]->plan->track.pid] = static_cast<uint8_t>(i);
  size_t nextClear = 0;
  size_t nextFix = 0;
  const uint8_t* run = nullptr;  // packets going out as they are, lying one behind the other
  int64_t runAt = 0;
  size_t runBytes = 0;
  bool written = true;
  const auto flush = [&]() {
    if (runBytes > 0) written = sinkFrame(c, sink, run, runAt, runBytes) && written;
    runBytes = 0;
  };
  uint8_t out[204];
  uint8_t lastHead[4] = {};  // the arrival timestamp of the last unit out (192-byte packets)
  const auto pending = [](const TrackCopy& t) { return t.insertion < t.plan->insertions.size(); };
  for (int64_t unit = 0; unit < plan.end && written; unit += static_cast<int64_t>(pitch)) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(pitch), plan.end - unit));
    const uint8_t* p = viewAt(&view, unit, static_cast<int32_t>(n));
    if (p == nullptr) break;
    const uint8_t* packet = p + layout.syncAt;
    const bool whole = n == pitch && packet[0] == kSyncByte;
    // Only the tracks' packets and the null packets are looked into.
    const uint16_t pid = whole ? pidOfPacket(packet) : kNullPid;
    const bool ours = whole && trackOf[pid] != kNoTrack;
    if (whole && !ours && pid != kNullPid && (nextClear >= plan.clearErrorAt.size() || plan.clearErrorAt[nextClear] != unit)) {
      if (n == pitch) std::memcpy(lastHead, p, sizeof lastHead);
      if (runBytes > 0 && p == run + runBytes) {
        runBytes += n;
      } else {
        flush();
        run = p;
        runAt = unit;
        runBytes = n;
      }
      continue;
    }
    const PacketHeader h = whole && (ours || pid == kNullPid) ? readPacketHeader(packet) : PacketHeader{};
    // A null packet between a track's packets around a loss gives its place to an inserted one.
    if (whole && h.pid == kNullPid) {
      TrackCopy* into = nullptr;
      for (auto& t : copies) {
        if (!pending(*t)) continue;
        const Insertion& ins = t->plan->insertions[t->insertion];
        if (ins.prevUnit >= 0 && ins.prevUnit < unit && unit < ins.gapUnit) {
          into = t.get();
          break;
        }
      }
      if (into != nullptr) {
        flush();
        std::memcpy(out, p, static_cast<size_t>(layout.syncAt));  // the null packet's own arrival time
        insertedPacket(into, layout, out);
        written = repair::sinkBytes(sink, out, n) && written;
        std::memcpy(lastHead, out, sizeof lastHead);
        continue;
      }
    }
    // Packets still to insert in front of this one go out first, taking its predecessor's
    // arrival time.
    for (auto& t : copies) {
      while (pending(*t) && t->plan->insertions[t->insertion].gapUnit == unit) {
        flush();
        std::memcpy(out, lastHead, static_cast<size_t>(layout.syncAt));
        insertedPacket(t.get(), layout, out);
        written = repair::sinkBytes(sink, out, pitch) && written;
      }
    }
    bool changed = false;
    if (whole && ours) {
      for (auto& t : copies) {
        if (t->plan->track.pid != pid) continue;
        const PesPiece piece = takePesPacket(&t->pes, h, packet);
        if (piece.to > piece.from) {
          const int64_t from = t->payloadAt;
          const int64_t to = from + (piece.to - piece.from);
          t->payloadAt = to;
          const std::vector<PayloadEdit>& edits = t->plan->edits;
          if (t->edit < edits.size() && edits[t->edit].at < to && edits[t->edit].at + edits[t->edit].bytes > from) {
            std::memcpy(out, p, n);
            changed = true;
            writeEdits(t.get(), from, to, out + layout.syncAt + piece.from);
          }
        }
        break;
      }
    }
    if (whole && ours && nextFix < plan.headerFixes.size() && plan.headerFixes[nextFix].unit == unit) {
      const HeaderFix& fix = plan.headerFixes[nextFix++];
      if (!changed) std::memcpy(out, p, n);
      changed = true;
      uint8_t* pes = out + layout.syncAt + h.payloadAt;
      if (fix.fixLength && static_cast<size_t>(h.payloadAt) + 6 <= kPacketBytes) {
        pes[4] = static_cast<uint8_t>(fix.length >> 8);
        pes[5] = static_cast<uint8_t>(fix.length);
      }
      if (fix.fixPts && static_cast<size_t>(h.payloadAt) + 14 <= kPacketBytes) {
        const uint64_t v = fix.pts;
        pes[9] = static_cast<uint8_t>((pes[9] & 0xF0) | ((v >> 29) & 0x0E) | 1);
        pes[10] = static_cast<uint8_t>(v >> 22);
        pes[11] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
        pes[12] = static_cast<uint8_t>(v >> 7);
        pes[13] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
      }
    }
    if (whole) {
      if (nextClear < plan.clearErrorAt.size() && plan.clearErrorAt[nextClear] == unit) {
        if (!changed) std::memcpy(out, p, n);
        changed = true;
        out[layout.syncAt + 1] &= 0x7F;  // transport_error_indicator
        ++nextClear;
      }
    }
    if (n == pitch) std::memcpy(lastHead, p, sizeof lastHead);
    if (changed) {
      flush();
      written = repair::sinkBytes(sink, out, n) && written;
    } else if (runBytes > 0 && p == run + runBytes) {
      runBytes += n;
    } else {
      flush();
      run = p;
      runAt = unit;
      runBytes = n;
    }
  }
  flush();
  const repair::SinkResult closed = repair::sinkClose(sink);
  if (!closed.ok) return RepairResult{RepairStatus::WriteError, closed.error, 0};
  if (c->readError) return RepairResult{RepairStatus::ReadError, c->error, 0};
  if (cursorCameShort(c)) return RepairResult{RepairStatus::InputChanged, 0, 0};
  for (const TrackPlan& track : plan.tracks) {
    const TrackCounts& k = track.counts;
    std::fprintf(messages,
                 "PID 0x%04X (AC-3): frames intact: %u, replaced with silence: %u, lost frames inserted: %u in %u "
                 "packets, sync words restored: %u, gaps left: %u, transport_error_indicator cleared: %u of %u, "
                 "scrambled packets left: %u\n",
                 track.track.pid, k.intact, k.replaced, k.inserted, k.packetsInserted, k.restored, k.gaps,
                 k.errorCleared, k.errorPackets, k.scrambled);
  }
  return RepairResult{};
}

}  // namespace zaltrin::ts
