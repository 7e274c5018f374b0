#include "ts/repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>

#include "cursor.hpp"
#include "detect.hpp"
#include "frame.hpp"
#include "ring.hpp"
#include "robust.hpp"
#include "sink.hpp"
#include "ts/payload.hpp"

namespace zaltrin::ts {

namespace {

// The payload of a track goes through a ring of its own, read in the walking thread: blocks
// of 64 KiB keep the pieces held between the walk and the reading few.
constexpr size_t kPayloadBlockBytes = size_t{1} << 16;

constexpr uint64_t kPtsMask = (uint64_t{1} << 33) - 1;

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
double clockAt(Ac3Walk& w, int64_t x) {
  for (const PayloadPiece& k : w.source->pieces) {
    if (k.payloadAt > x) break;
    if (k.payloadAt <= w.clockAt || !k.headerStart || !k.havePts) continue;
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

// The first piece from a to b (both included) in front of which bytes are missing; null when none.
const PayloadPiece* lossIn(const Ac3Walk& w, int64_t a, int64_t b) {
  for (const PayloadPiece& k : w.source->pieces) {
    if (k.payloadAt > b) break;
    if ((k.continuityGap || k.scrambled) && k.payloadAt >= a) return &k;
  }
  return nullptr;
}

bool coveredBySilence(const std::vector<PayloadEdit>& edits, int64_t from, int64_t to) {
  auto e = std::upper_bound(edits.begin(), edits.end(), from, [](int64_t at, const PayloadEdit& x) { return at < x.at; });
  if (e == edits.begin()) return false;
  int64_t pos = from;
  for (--e; e != edits.end() && e->at <= pos && pos < to; ++e)
    if (e->kind == PayloadEdit::Kind::Ac3Silence) pos = std::max(pos, e->at + e->bytes);
  return pos >= to;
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
      if (k.headerStart) {
        std::fprintf(w.messages,
                     "PID 0x%04X: the packet at byte %" PRId64
                     " has transport_error_indicator set and carries a PES header: the flag is left set\n",
                     pidOf(w), k.unitAt);
      } else if (k.bytes > 0 && coveredBySilence(w.plan->edits, k.payloadAt, k.payloadAt + k.bytes)) {
        w.clearErrorAt->push_back(k.unitAt);
        ++n.errorCleared;
      }
    }
    pieces.pop_front();
  }
}

// The bytes [a, b) between the last frame kept and the next one (or the end).
void betweenFrames(Ac3Walk& w, int64_t a, int64_t b) {
  const PayloadPiece* lost = lossIn(w, a, b);
  if (b <= a && lost == nullptr) return;
  char when[32];
  TrackCounts& n = w.plan->counts;
  if (lost != nullptr) {
    formatTime(clockAt(w, a), when, sizeof when);
    ++n.gaps;
    std::fprintf(w.messages, "PID 0x%04X: bytes lost in front of the packet at byte %" PRId64 " (%s): not filled\n",
                 pidOf(w), lost->unitAt, when);
    return;
  }
  const int64_t at = fileOffsetOf(*w.source, a);
  if (!w.haveIntact || (b - a) % w.frameBytes != 0) {
    formatTime(clockAt(w, a), when, sizeof when);
    ++n.gaps;
    std::fprintf(w.messages, "PID 0x%04X: %" PRId64 " bytes outside frames at byte %" PRId64 " (%s) left as they are\n",
                 pidOf(w), b - a, at, when);
    return;
  }
  for (int64_t p = a; p < b; p += w.frameBytes) {
    formatTime(frameTime(w, p, static_cast<uint8_t>(w.sizeByte >> 6)), when, sizeof when);
    PayloadEdit e;
    e.kind = PayloadEdit::Kind::Ac3Silence;
    e.at = p;
    e.bytes = w.frameBytes;
    e.sizeByte = w.sizeByte;
    e.layout = w.layout;
    w.plan->edits.push_back(e);
    ++n.replaced;
    std::fprintf(w.messages, "PID 0x%04X: frame at %s (byte %" PRId64 ") replaced with silence\n", pidOf(w), when,
                 fileOffsetOf(*w.source, p));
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
    e.at = p;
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

// Walks one AC-3 track of the file with the robust frame walker over its payload.
bool planAc3Track(int fd, const TsPlan& plan, const PassShape& shape, TrackPlan* track, std::vector<int64_t>* clearErrorAt,
                  FILE* messages, int* error) {
  PassInput file;
  if (!file.open(fd, plan.end, false, false, shape)) {
    *error = ENOMEM;
    return false;
  }
  auto source = std::make_unique<PayloadSource>();
  startPayloadSource(source.get(), file.cursor.get(), plan.layout, plan.end, track->track.pid);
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
  RobustReader reader;
  startRobustReader(&reader, payload.get());
  for (;;) {
    const RobustFrame f = nextRobustFrame(&reader);
    if (f.kind == RobustKind::End) break;
    if (f.kind == RobustKind::Intact || f.kind == RobustKind::Restored) frameFound(w, f);
  }
  const bool failed = payload->readError;
  if (!failed) {
    betweenFrames(w, w.keptEnd, std::max(w.keptEnd, payload->end));
    clockAt(w, INT64_MAX);
    retirePieces(w, INT64_MAX);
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

TsPlan planTransportStream(int fd, PacketLayout layout, const PassShape& shape, FILE* messages) {
  TsPlan plan;
  plan.layout = layout;
  if (layout.pitch == 204) {
    plan.verdict = TsVerdict::ParityPackets;
    return plan;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    plan.verdict = TsVerdict::ReadError;
    plan.error = errno;
    return plan;
  }
  plan.end = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<int64_t>(st.st_size) : -1;
  auto tables = std::make_unique<ProgramTables>();
  {
    PassInput survey;
    if (!survey.open(fd, plan.end, false, false, shape)) {
      plan.verdict = TsVerdict::ReadError;
      plan.error = ENOMEM;
      return plan;
    }
    Cursor* c = survey.cursor.get();
    int64_t unit = 0;
    for (;; unit += layout.pitch) {
      int32_t avail = 0;
      const uint8_t* p = cursorView(c, unit, layout.pitch, &avail);
      if (c->readError) {
        plan.verdict = TsVerdict::ReadError;
        plan.error = c->error;
        return plan;
      }
      if (avail < layout.pitch) break;  // a unit cut short by the end goes out as it is
      const uint8_t* packet = p + layout.syncAt;
      if (packet[0] != kSyncByte) {
        plan.verdict = TsVerdict::NotAligned;
        plan.misalignedAt = unit;
        return plan;
      }
      takeProgramPacket(tables.get(), readPacketHeader(packet), packet);
    }
    int32_t avail = 0;
    cursorView(c, unit, layout.pitch, &avail);
    plan.end = unit + avail;
  }
  for (int i = 0; i < tables->trackCount; ++i) {
    const Track& t = tables->tracks[i];
    if (t.format == AudioFormat::Eac3) {
      std::fprintf(messages, "PID 0x%04X carries E-AC-3, which zaltrin does not repair: left as it is\n", t.pid);
      continue;
    }
    TrackPlan track;
    track.track = t;
    plan.tracks.push_back(track);
  }
  if (plan.tracks.empty()) {
    plan.verdict = TsVerdict::NoAc3Track;
    return plan;
  }
  for (TrackPlan& track : plan.tracks) {
    if (!planAc3Track(fd, plan, shape, &track, &plan.clearErrorAt, messages, &plan.error)) {
      plan.verdict = TsVerdict::ReadError;
      return plan;
    }
  }
  std::sort(plan.clearErrorAt.begin(), plan.clearErrorAt.end());
  return plan;
}

namespace {

// A track's payload counted again in the copy, packet by packet, as the plan counted it.
struct TrackCopy {
  const TrackPlan* plan = nullptr;
  PesState pes;
  int64_t payloadAt = 0;
  size_t edit = 0;
  size_t builtFor = SIZE_MAX;  // the edit whose silence frame is in `silence`
  uint8_t silence[kMaxFrameBytes];
};

// Writes the edits that fall on the payload bytes [piece.from, piece.to) of `packet` into `out`
// (the packet's unit, copied first when *changed is false).
void applyEdits(TrackCopy* t, const PesPiece& piece, const uint8_t* unit, size_t unitBytes, int syncAt, uint8_t* out,
                bool* changed) {
  const int64_t first = t->payloadAt;
  const int64_t end = first + (piece.to - piece.from);
  t->payloadAt = end;
  const std::vector<PayloadEdit>& edits = t->plan->edits;
  while (t->edit < edits.size() && edits[t->edit].at < end) {
    const PayloadEdit& e = edits[t->edit];
    const int64_t lo = std::max(e.at, first);
    const int64_t hi = std::min(e.at + e.bytes, end);
    if (lo < hi) {
      if (!*changed) {
        std::memcpy(out, unit, unitBytes);
        *changed = true;
      }
      static constexpr uint8_t kSyncWord[2] = {0x0B, 0x77};
      const uint8_t* bytes = kSyncWord;
      if (e.kind == PayloadEdit::Kind::Ac3Silence) {
        if (t->builtFor != t->edit) {
          buildTrueSilence(e.layout, e.sizeByte, t->silence);
          t->builtFor = t->edit;
        }
        bytes = t->silence;
      }
      std::memcpy(out + syncAt + piece.from + (lo - first), bytes + (lo - e.at), static_cast<size_t>(hi - lo));
    }
    if (e.at + e.bytes > end) break;  // goes on in the next packet
    ++t->edit;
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
  const size_t pitch = static_cast<size_t>(plan.layout.pitch);
  size_t nextClear = 0;
  const uint8_t* run = nullptr;  // packets going out as they are, lying one behind the other
  int64_t runAt = 0;
  size_t runBytes = 0;
  bool written = true;
  const auto flush = [&]() {
    if (runBytes > 0) written = sinkFrame(c, sink, run, runAt, runBytes) && written;
    runBytes = 0;
  };
  uint8_t out[204];
  for (int64_t unit = 0; unit < plan.end && written; unit += static_cast<int64_t>(pitch)) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(pitch), plan.end - unit));
    int32_t avail = 0;
    const uint8_t* p = cursorView(c, unit, static_cast<int32_t>(n), &avail);
    if (c->readError || avail < static_cast<int32_t>(n)) break;
    bool changed = false;
    const uint8_t* packet = p + plan.layout.syncAt;
    if (n == pitch && packet[0] == kSyncByte) {
      const PacketHeader h = readPacketHeader(packet);
      for (auto& t : copies) {
        if (t->plan->track.pid != h.pid) continue;
        const PesPiece piece = takePesPacket(&t->pes, h, packet);
        if (piece.to > piece.from) applyEdits(t.get(), piece, p, n, plan.layout.syncAt, out, &changed);
        break;
      }
      if (nextClear < plan.clearErrorAt.size() && plan.clearErrorAt[nextClear] == unit) {
        if (!changed) std::memcpy(out, p, n);
        changed = true;
        out[plan.layout.syncAt + 1] &= 0x7F;  // transport_error_indicator
        ++nextClear;
      }
    }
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
                 "PID 0x%04X (AC-3): frames intact: %u, replaced with silence: %u, sync words restored: %u, gaps left: "
                 "%u, transport_error_indicator cleared: %u of %u, scrambled packets left: %u\n",
                 track.track.pid, k.intact, k.replaced, k.restored, k.gaps, k.errorCleared, k.errorPackets, k.scrambled);
  }
  return RepairResult{};
}

}  // namespace zaltrin::ts
