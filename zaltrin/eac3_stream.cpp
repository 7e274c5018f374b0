#include "eac3_stream.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "eac3_silence.hpp"
#include "frame.hpp"
#include "sink.hpp"

namespace zaltrin {

namespace {

constexpr int32_t kAc3SampleRates[3] = {48000, 44100, 32000};  // by fscod
// The bytes a header test views: the longest E-AC-3 frame, and the next header's first bytes.
constexpr int32_t kViewBytes = kEac3MaxFrameBytes + 8;
// An Annex E frame shorter than this is tested for room for its silence where it is read: the
// frames of any encoder are far longer, and a damaged frmsiz must not make a frame that no
// frame of its length can stand in for.
constexpr int32_t kEac3ShortFrameBytes = 128;

bool checkHolds(const uint8_t* frame, const SyncHeader& h) {
  if (h.eac3) return eac3CheckPasses(frame, h.frameBytes);
  return checkWordsPass(frame, sizeLookup(h.sizeByte >> 6, h.sizeByte & 0x3F));
}

// `like` at a length of `bytes`: an Annex E frame at any length of whole words; an AC-3 frame
// at a frame-size code of its fscod that has that length, of the same bit rate where `sameRate`.
bool withLength(const SyncHeader& like, int64_t bytes, bool sameRate, SyncHeader* out) {
  *out = like;
  if (like.eac3) {
    if (bytes < 2 || bytes > kEac3MaxFrameBytes || bytes % 2 != 0) return false;
    out->frameBytes = static_cast<int32_t>(bytes);
    out->eac3Header.frameBytes = out->frameBytes;
    out->eac3Header.frmsiz = static_cast<uint16_t>(bytes / 2 - 1);
    return true;
  }
  const uint8_t fscod = like.sizeByte >> 6;
  for (uint8_t code = 0; code < 38; ++code) {
    if (2 * sizeLookup(fscod, code).words != bytes || (sameRate && code >> 1 != (like.sizeByte & 0x3F) >> 1)) continue;
    out->sizeByte = static_cast<uint8_t>(fscod << 6 | code);
    out->frameBytes = static_cast<int32_t>(bytes);
    return true;
  }
  return false;
}

const uint8_t* view(Eac3Reader* r, int64_t off, int32_t n, int32_t* avail) { return cursorView(r->c, off, n, avail); }

// The header at `at`, where there is one; *avail: the bytes that lie from there on.
bool headerAt(Eac3Reader* r, int64_t at, SyncHeader* h, int32_t* avail) {
  const uint8_t* p = view(r, at, kViewBytes, avail);
  return !r->c->readError && readSyncHeader(p, *avail, h);
}

// Whether at `at` a frame's place ends: a header begins there, or the input ends.
bool frameBehind(Eac3Reader* r, int64_t at) {
  int32_t avail = 0;
  SyncHeader h;
  if (headerAt(r, at, &h, &avail)) return true;
  return avail == 0 && !r->c->readError;
}

// A sync word in step at `at`: its frame's check words hold, or it ends where another frame's
// place does.
bool inStep(Eac3Reader* r, int64_t at) {
  int32_t avail = 0;
  SyncHeader h;
  if (!headerAt(r, at, &h, &avail) || avail < h.frameBytes) return false;
  if (checkHolds(view(r, at, h.frameBytes, &avail), h)) return true;
  return frameBehind(r, at + h.frameBytes);
}

// The first sync word in step from `from` on.
bool findInStep(Eac3Reader* r, int64_t from, int64_t* at) {
  const auto accept = [](void* reader, const uint8_t* s, int64_t candidate) {
    return s[1] == 0x77 && inStep(static_cast<Eac3Reader*>(reader), candidate);
  };
  return cursorFind(r->c, from, 0x0B, 2, accept, r, at);
}

bool fitsTrack(const Eac3Reader* r, const SyncHeader& h) {
  return !r->known[h.track] || r->last[h.track].steady == h.steady;
}

// The header a damaged frame of header `h` is concealed in: its substream's last intact one at
// the frame's own length where the steady values disagree, else its own.
SyncHeader concealing(const Eac3Reader* r, const SyncHeader& h) {
  SyncHeader out;
  if (!fitsTrack(r, h) && withLength(r->last[h.track], h.frameBytes, false, &out)) return out;
  return h;
}

Eac3Frame handOut(Eac3Reader* r, Eac3Kind kind, int64_t at, const SyncHeader& h, int64_t next) {
  Eac3Frame f;
  f.kind = kind;
  f.at = at;
  f.header = h;
  r->next = next;
  if (kind == Eac3Kind::Intact) {
    r->known[h.track] = true;
    r->last[h.track] = h;
  }
  if (r->previous >= 0) r->follows[r->previous] = h.track;
  r->previous = h.track;
  return f;
}

}  // namespace

bool readSyncHeader(const uint8_t* p, int32_t avail, SyncHeader* header) {
  if (avail < 6 || p[0] != 0x0B || p[1] != 0x77) return false;
  SyncHeader h;
  if ((p[5] >> 3) < kEac3LowestBsid) {
    const FrameSizes sizes = sizeLookup(p[4] >> 6, p[4] & 0x3F);
    if (sizes.words == 0 || !readSilenceLayout(p, std::min(avail, 2 * sizes.words), &h.layout)) return false;
    h.frameBytes = 2 * sizes.words;
    h.track = kAc3Track;
    h.sizeByte = p[4];
    h.steady.sampleRate = kAc3SampleRates[p[4] >> 6];
    h.steady.blocks = 6;
    h.steady.acmod = h.layout.acmod;
    h.steady.lfeon = h.layout.lfeon;
  } else {
    const int32_t bytes = 2 * ((((p[2] & 0x07) << 8) | p[3]) + 1);
    if (readEac3Header(p, std::min(avail, bytes), &h.eac3Header) != Eac3Read::Ok) return false;
    if (h.eac3Header.frameBytes < kEac3ShortFrameBytes) {
      uint8_t silence[kEac3ShortFrameBytes];
      if (buildEac3Silence(h.eac3Header, silence) == 0) return false;
    }
    h.eac3 = true;
    h.frameBytes = h.eac3Header.frameBytes;
    h.track = eac3SubstreamIndex(eac3Substream(h.eac3Header));
    h.steady = eac3Steady(h.eac3Header);
  }
  *header = h;
  return true;
}

void startEac3Reader(Eac3Reader* r, Cursor* c) {
  r->c = c;
  r->next = c->input.start;
  r->started = false;
  std::fill(r->known, r->known + kSyncTracks, false);
  std::fill(r->follows, r->follows + kSyncTracks, -1);
  r->previous = -1;
  r->dropped = 0;
}

Eac3Frame nextEac3Frame(Eac3Reader* r) {
  for (;;) {
    const int64_t pos = r->next;
    int32_t avail = 0;
    view(r, pos, 1, &avail);
    if (r->c->readError || avail == 0) return Eac3Frame{};
    if (!r->started) {
      int64_t first = 0;
      if (!findInStep(r, pos, &first)) {  // no frame at all
        if (r->c->readError) return Eac3Frame{};
        first = cursorEndFrom(r->c, pos);
      }
      r->dropped += first - pos;
      r->next = first;
      r->started = true;
      continue;
    }
    SyncHeader h;
    if (headerAt(r, pos, &h, &avail)) {
      const bool whole = avail >= h.frameBytes;
      const int64_t end = pos + (whole ? h.frameBytes : avail);
      if (whole && checkHolds(view(r, pos, h.frameBytes, &avail), h))
        return fitsTrack(r, h) ? handOut(r, Eac3Kind::Intact, pos, h, end)
                               : handOut(r, Eac3Kind::HeaderChanged, pos, concealing(r, h), end);
      int64_t inside = 0;
      if ((!whole || !frameBehind(r, end)) && findInStep(r, pos + 1, &inside) && inside < end)
        return handOut(r, Eac3Kind::Cut, pos, concealing(r, h), inside);
      if (r->c->readError) return Eac3Frame{};
      if (!whole) return handOut(r, Eac3Kind::CutByEnd, pos, concealing(r, h), end);
      return handOut(r, fitsTrack(r, h) ? Eac3Kind::CrcFailed : Eac3Kind::HeaderChanged, pos, concealing(r, h), end);
    }
    if (r->c->readError) return Eac3Frame{};
    // A damaged header, or bytes outside frames: as far as the next sync word in step.
    int64_t to = 0;
    if (!findInStep(r, pos + 1, &to)) {
      if (r->c->readError) return Eac3Frame{};
      to = cursorEndFrom(r->c, pos);
    }
    // The length of a frame of the substream expected here (one word more or less at 44.1
    // kHz): a frame whose header was damaged, concealed in that substream's fields.
    const int32_t expected = r->previous >= 0 ? r->follows[r->previous] : -1;
    SyncHeader stood;
    if (expected >= 0 && r->known[expected]) {
      const SyncHeader& like = r->last[expected];
      const int64_t span = to - pos;
      const bool near = span == like.frameBytes || (like.eac3 && like.steady.sampleRate == 44100 &&
                                                    (span == like.frameBytes - 2 || span == like.frameBytes + 2));
      if (near && withLength(like, span, true, &stood)) return handOut(r, Eac3Kind::HeaderChanged, pos, stood, to);
    }
    r->dropped += to - pos;
    r->next = to;
  }
}

void eac3TrackName(int32_t track, char* name, size_t room) {
  if (track == kAc3Track) {
    std::snprintf(name, room, "AC-3");
    return;
  }
  std::snprintf(name, room, "%s substream %d", track >= 8 ? "dependent" : "independent", static_cast<int>(track & 7));
}

namespace {

FrameFault faultOf(Eac3Kind kind) {
  switch (kind) {
    case Eac3Kind::CrcFailed: return FrameFault::CrcFailed;
    case Eac3Kind::HeaderChanged: return FrameFault::HeaderChanged;
    case Eac3Kind::Cut: return FrameFault::Cut;
    case Eac3Kind::CutByEnd:
    case Eac3Kind::Intact:
    case Eac3Kind::End: break;
  }
  return FrameFault::CutByEnd;
}

// Whether frame `a` may be repeated for frame `b`: the same substream, length and steady values.
bool mayStandIn(const SyncHeader& a, const SyncHeader& b) {
  if (a.eac3 != b.eac3) return false;
  if (a.eac3) return eac3MayStandIn(a.eac3Header, b.eac3Header);
  return a.sizeByte == b.sizeByte && a.steady == b.steady;
}

}  // namespace

RepairResult repairEac3(Cursor* c, repair::Sink* sink, Concealment conceal, FILE* messages, Eac3Stream* stream,
                        repair::Progress* progress, repair::JsonWriter* report) {
  RepairResult result;
  RepairCounts& n = result.counts;
  Eac3Stream found;
  std::unique_ptr<Eac3Reader> reader(new (std::nothrow) Eac3Reader);
  if (reader == nullptr) {
    repair::sinkClose(sink);
    return RepairResult{RepairStatus::ReadError, ENOMEM, 0, {}};
  }
  startEac3Reader(reader.get(), c);
  RepeatRun repeat[kSyncTracks];
  SyncHeader repeatHeader[kSyncTracks];
  uint8_t frame[kEac3MaxFrameBytes];
  static_assert(kEac3MaxFrameBytes >= kMaxFrameBytes, "room for an AC-3 frame of silence");
  // The clock of the report and the lines: the samples of the first frame's substream.
  int32_t clockTrack = -1, clockRate = 0;
  uint64_t clockSamples = 0;
  bool written = true;
  while (written) {
    const Eac3Frame f = nextEac3Frame(reader.get());
    if (f.kind == Eac3Kind::End) break;
    repair::progressAt(progress, f.at);
    const SyncHeader& h = f.header;
    const uint64_t number = ++n.read;
    Eac3TrackCounts& track = found.tracks[h.track];
    ++track.read;
    if (clockTrack < 0) {
      clockTrack = h.track;
      clockRate = h.steady.sampleRate;
    }
    if (h.track == clockTrack) clockSamples += static_cast<uint64_t>(h.steady.blocks) * kSamplesPerBlock;
    const uint64_t micros = clockRate != 0 ? clockSamples * 1000000 / static_cast<uint64_t>(clockRate) : 0;
    if (f.kind == Eac3Kind::Intact) {
      ++n.intact;
      if (!found.known && h.track == clockTrack) {
        found.known = true;
        found.sampleRate = h.steady.sampleRate;
        found.acmod = h.steady.acmod;
        found.lfeon = h.steady.lfeon;
      }
      repeat[h.track] = RepeatRun{true, f.at, number, 0};
      repeatHeader[h.track] = h;
      int32_t avail = 0;
      const uint8_t* p = cursorView(c, f.at, h.frameBytes, &avail);
      written = sinkFrame(c, sink, p, f.at, static_cast<size_t>(h.frameBytes));
      continue;
    }
    if (f.kind == Eac3Kind::Cut || f.kind == Eac3Kind::CutByEnd) ++found.cut;
    // The substream in the reason, where the stream may have others.
    char why[64];
    char name[32];
    eac3TrackName(h.track, name, sizeof name);
    if (h.eac3 && h.track != 0) {
      std::snprintf(why, sizeof why, "%s, %s", faultText(faultOf(f.kind)), name);
    } else {
      std::snprintf(why, sizeof why, "%s", faultText(faultOf(f.kind)));
    }
    ConcealedFrame out;
    out.format = h.eac3 ? "E-AC-3" : "AC-3";
    out.number = number;
    out.micros = micros;
    out.at = f.at;
    out.why = why;
    out.bytes = frame;
    RepeatRun& run = repeat[h.track];
    const SyncHeader& like = repeatHeader[h.track];
    if (mayRepeat(conceal, run) && mayStandIn(like, h)) {
      int32_t avail = 0;
      const uint8_t* p = cursorView(c, run.at, like.frameBytes, &avail);
      // Read again: an input rewritten meanwhile (found at the end of the pass) must not put a
      // frame whose check words fail where an intact one was meant.
      if (avail >= like.frameBytes && checkHolds(p, like)) {
        out.frameBytes = like.frameBytes;
        std::memcpy(frame, p, static_cast<size_t>(out.frameBytes));
        out.source = run.number;
        ++run.repeats;
        ++track.repeated;
      }
    }
    if (c->readError) break;
    if (out.frameBytes == 0)
      out.frameBytes = h.eac3 ? buildEac3Silence(h.eac3Header, frame) : buildTrueSilence(h.layout, h.sizeByte, frame);
    ++track.replaced;
    written = putConcealed(sink, out, &n, report);
  }
  n.written = n.read;
  n.dropped = reader->dropped;
  found.micros = clockRate != 0 ? clockSamples * 1000000 / static_cast<uint64_t>(clockRate) : 0;
  if (stream != nullptr) *stream = found;
  result = closeFramePass(c, sink, result);
  if (result.status != RepairStatus::Completed || messages == nullptr) return result;
  printFrameSummary(messages, "E-AC-3", n, found.cut);
  // Each substream on a line of its own, where there are more than one.
  int32_t tracks = 0;
  for (const Eac3TrackCounts& t : found.tracks) tracks += t.read != 0 ? 1 : 0;
  for (int32_t i = 0; tracks > 1 && i < kSyncTracks; ++i) {
    const Eac3TrackCounts& t = found.tracks[i];
    if (t.read == 0) continue;
    char name[32];
    eac3TrackName(i, name, sizeof name);
    std::fprintf(messages, "  %s: frames read: %" PRIu64 ", replaced with silence: %" PRIu64 ", repeated: %" PRIu64 "\n",
                 name, t.read, t.replaced - t.repeated, t.repeated);
  }
  return result;
}

RepairResult runEac3Repair(int inFd, int outFd, const RepairPlan& plan, FILE* messages, Eac3Stream* stream) {
  repair::progressNextPass(plan.options.progress);
  const RepairOptions& options = plan.options;
  const bool swapped = plan.order == ByteOrder::Swapped;
  PassInput reading;
  if (!reading.open(inFd, plan.end, swapped, false, options.shape))
    return RepairResult{RepairStatus::ReadError, ENOMEM, 0, {}};
  repair::Sink* sink = reading.openSink(outFd, messages, options.shape, swapped);
  if (sink == nullptr) return RepairResult{RepairStatus::WriteError, ENOMEM, 0, {}};
  // Silence stands in for what is damaged; --robust repeats as its --conceal says.
  const Concealment conceal = options.robust ? options.conceal : Concealment::Silence;
  RepairResult result = repairEac3(reading.cursor.get(), sink, conceal, messages, stream, options.progress,
                                   options.report);
  if (result.status != RepairStatus::Completed) return result;
  if (!inputUnchanged(inFd, plan.snapshot, plan.end, reading.cursor.get(), &result.unreadBytes)) {
    result.status = RepairStatus::InputChanged;
    result.unreadBytes = 0;
  }
  return result;
}

}  // namespace zaltrin
