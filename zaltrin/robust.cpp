#include "robust.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "crc.hpp"
#include "messages.hpp"
#include "silence_syntax.hpp"

namespace zaltrin {

namespace {

// The record of the whole frame in `frame` (2 * sizes.words bytes) found at input offset `at`.
ac3FrameInfo recordOf(const uint8_t* frame, int64_t at, FrameSizes sizes, bool intact) {
  ac3FrameInfo fi = frameRecord(frame, at, sizes);
  if (intact) {
    fi.crc1Calc = fi.crc1;
    fi.crc2Calc = fi.crc2;
  } else {
    const int32_t n = 2 * sizes.words;
    fi.crc1Calc = ac3_crc1_word(frame, sizes.crc1Words);
    fi.crc2Calc = ac3_crc(frame + 2 * sizes.crc1Words, n - 2 * sizes.crc1Words - 2, 0);
  }
  return fi;
}

FrameSizes sizesOf(uint8_t sizeByte) { return sizeLookup(sizeByte >> 6u, sizeByte & 0x3Fu); }

const uint8_t* view(RobustReader* r, int64_t off, int32_t n, int32_t* avail) { return cursorView(r->c, off, n, avail); }
const uint8_t* frameAt(RobustReader* r, int64_t at, FrameSizes sizes) { return cursorFrame(r->c, at, sizes); }
bool frameIntact(RobustReader* r, const uint8_t* frame, int64_t at, FrameSizes sizes) {
  return cursorIntact(r->c, frame, at, sizes);
}

// Finds the first sync word 0x0B 0x77 at or after `from` (and before `limit` when limit >= 0)
// whose byte 4 has a table entry. Every 0x0B is taken as a possible first byte. A sync word
// with fewer than three bytes behind it at the end of the input is no frame.
bool findSync(RobustReader* r, int64_t from, int64_t limit, int64_t* at, FrameSizes* sizes) {
  int64_t pos = from;
  for (;;) {
    if (limit >= 0 && pos >= limit) return false;
    int32_t avail = 0;
    const uint8_t* p = view(r, pos, 5, &avail);
    if (avail < 5) return false;  // no frame starts where fewer than five bytes are left
    int32_t span = avail - 4;      // first bytes with a whole header behind them in the window
    if (limit >= 0 && limit - pos < span) span = static_cast<int32_t>(limit - pos);
    const void* hit = p[0] == 0x0B ? p : std::memchr(p, 0x0B, static_cast<size_t>(span));
    if (hit == nullptr) {
      pos += span;
      continue;
    }
    const uint8_t* h = static_cast<const uint8_t*>(hit);
    const int64_t candidate = pos + (h - p);
    if (h[1] == 0x77) {
      const FrameSizes z = sizesOf(h[4]);
      if (z.words != 0) {
        *at = candidate;
        *sizes = z;
        return true;
      }
    }
    pos = candidate + 1;
  }
}

// The first intact frame that begins inside the damaged frame `damaged`, from its third byte
// on and within its length, of a table entry and the damaged header's sample rate, lying wholly
// inside the input. *at receives its offset.
bool findIntactInside(RobustReader* r, const ac3FrameInfo& damaged, int64_t* at) {
  const int64_t limit = damaged.filePos + 2 * static_cast<int64_t>(damaged.frameSize);
  int64_t pos = damaged.filePos + 2;
  // Where the reader of a block tested its sync words, its list of intact frames tells.
  while (r->c->checked && pos < limit) {
    int32_t avail = 0;
    view(r, pos, 1, &avail);
    const repair::RingBlock* k = cursorHeldBlockAt(r->c, pos);
    if (k == nullptr) break;
    const CheckedFrames* checked = checkedFramesOf(k);
    if (checked->checkedBelow <= static_cast<size_t>(pos - k->begin)) break;
    const int64_t end = std::min(limit, k->begin + static_cast<int64_t>(checked->checkedBelow));
    const uint32_t* const listEnd = validOf(checked) + checked->count;
    for (const uint32_t* v = std::lower_bound(validOf(checked), listEnd, static_cast<uint32_t>(pos - k->begin));
         v != listEnd && k->begin + *v < end; ++v) {
      if ((k->data[*v + 4] >> 6) == damaged.fscod) {
        *at = k->begin + *v;
        return true;
      }
    }
    pos = end;
  }
  int64_t q = 0;
  FrameSizes z{};
  while (findSync(r, pos, limit, &q, &z)) {
    int32_t avail = 0;
    const uint8_t* f = view(r, q, 2 * z.words, &avail);
    if ((f[4] >> 6) == damaged.fscod && avail >= 2 * z.words && frameIntact(r, f, q, z)) {
      *at = q;
      return true;
    }
    pos = q + 1;
  }
  return false;
}

// Hands out a frame found by the search; what follows it starts a new run.
RobustFrame emit(RobustReader* r, RobustFrame f) {
  if (f.kind == RobustKind::Intact) {
    f.bytes = frameAt(r, f.info.filePos, sizesOf(f.info.sizeByte));
    r->haveIntactRate = true;
    r->intactFscod = f.info.fscod;
  }
  r->havePrev = true;
  r->prev = f.info;
  r->runStart = r->next;
  return f;
}

RobustFrame lostFrame(RobustReader* r) {
  --r->lostLeft;
  RobustFrame f;
  f.kind = RobustKind::Lost;
  f.info = r->prev;
  return f;
}

// One step through a run of bytes outside frames that is being filled.
RobustFrame fillStep(RobustReader* r) {
  const int64_t remaining = r->fillEnd - r->fillPos;
  const int64_t before = 2 * static_cast<int64_t>(r->prev.frameSize);
  if (2 * remaining < before) {
    r->droppedBytes += remaining;
    r->filling = false;
    r->havePending = false;
    return emit(r, r->pending);
  }
  // A frame that lost its sync word alone: a table entry of the frame before's sample rate,
  // inside the run, and both check words valid once bytes 0 and 1 are 0x0B 0x77.
  int32_t avail = 0;
  const uint8_t* h = view(r, r->fillPos, 5, &avail);
  const FrameSizes z = avail >= 5 ? sizesOf(h[4]) : FrameSizes{0, 0};
  if (z.words != 0 && (h[4] >> 6) == r->prev.fscod && 2 * z.words <= remaining) {
    const uint8_t* f = view(r, r->fillPos, 2 * z.words, &avail);
    std::memcpy(r->restored, f, static_cast<size_t>(2 * z.words));
    r->restored[0] = 0x0B;
    r->restored[1] = 0x77;
    if (checkWordsPass(r->restored, z)) {
      RobustFrame restored;
      restored.kind = RobustKind::Restored;
      restored.info = recordOf(r->restored, r->fillPos, z, true);
      restored.bytes = r->restored;
      r->fillPos += 2 * z.words;
      r->prev = restored.info;
      r->haveIntactRate = true;
      r->intactFscod = restored.info.fscod;
      return restored;
    }
  }
  // The rest stands for round(remaining / before) frames (at least one: remaining >= before / 2).
  r->lostLeft = static_cast<uint32_t>((2 * remaining + before) / (2 * before));
  r->droppedBytes += remaining;
  r->filling = false;
  return lostFrame(r);
}

}  // namespace

void startRobustReader(RobustReader* r, Cursor* c) {
  const int64_t start = c->input.start;
  r->c = c;
  r->next = start;
  r->runStart = start;
  r->havePrev = false;
  r->prev = ac3FrameInfo{};
  r->haveIntactRate = false;
  r->intactFscod = 0;
  r->filling = false;
  r->fillPos = r->fillEnd = 0;
  r->lostLeft = 0;
  r->havePending = false;
  r->pending = RobustFrame{};
  r->droppedBytes = 0;
  r->lazyColumn = -1;
}

RobustFrame nextRobustFrame(RobustReader* r) {
  if (r->c->readError) return RobustFrame{};
  if (r->lostLeft > 0) return lostFrame(r);
  if (r->filling) return fillStep(r);
  if (r->havePending) {
    r->havePending = false;
    return emit(r, r->pending);
  }

  RobustFrame found;
  int64_t at = 0;
  FrameSizes z{};
  for (;;) {
    if (!findSync(r, r->next, -1, &at, &z)) {
      if (r->c->readError) return RobustFrame{};
      if (r->c->end > r->runStart) r->droppedBytes += r->c->end - r->runStart;  // behind the last frame
      r->runStart = r->c->end;
      return RobustFrame{};
    }
    const uint8_t* f = frameAt(r, at, z);
    if (r->lazyColumn >= 0 && r->haveIntactRate && (f[4] >> 6) == r->intactFscod &&
        ((f[4] & 0x3F) >> 1) <= r->lazyColumn) {
      found.info = recordOf(f, at, z, true);
      int64_t inside = 0;
      if (!findIntactInside(r, found.info, &inside)) {
        found.kind = RobustKind::Unchecked;
        r->next = at + 2 * z.words;
        break;
      }
      f = frameAt(r, at, z);  // an intact frame begins inside: its own check words decide
    }
    const bool intact = frameIntact(r, f, at, z);
    found.info = recordOf(f, at, z, intact);
    if (intact) {
      found.kind = RobustKind::Intact;
      r->next = at + 2 * z.words;
      break;
    }
    found.kind = RobustKind::Damaged;
    if (r->haveIntactRate && found.info.fscod != r->intactFscod) {
      // A damaged header of another sample rate than the stream's is a false sync word inside
      // damaged data: its bytes lie outside frames, and the search goes on behind its 0x0B.
      r->next = at + 1;
      continue;
    }
    int64_t inside = 0;
    if (!findIntactInside(r, found.info, &inside)) {
      r->next = at + 2 * z.words;
      break;
    }
    r->next = inside;
    if (inside - at >= z.words) break;  // at least half of its length was there: a frame
    // Less: a false sync word inside damaged data; its bytes lie outside frames.
  }
  if (r->c->readError) return RobustFrame{};

  const int64_t run = at - r->runStart;
  if (r->havePrev && 2 * run >= 2 * static_cast<int64_t>(r->prev.frameSize)) {
    r->filling = true;
    r->fillPos = r->runStart;
    r->fillEnd = at;
    r->havePending = true;
    r->pending = found;
    return fillStep(r);
  }
  if (run > 0) r->droppedBytes += run;
  return emit(r, found);
}

RobustScan scanRobust(Cursor* c, repair::Progress* progress) {
  RobustReader reader;
  startRobustReader(&reader, c);
  RobustScan scan;
  for (;;) {
    const RobustFrame f = nextRobustFrame(&reader);
    if (f.kind == RobustKind::End) break;
    repair::progressAt(progress, f.info.filePos);
    if (f.kind != RobustKind::Intact && f.kind != RobustKind::Restored) continue;
    if (!scan.haveIntact) {
      scan.haveIntact = true;
      std::memcpy(scan.firstIntactHead, f.bytes, sizeof scan.firstIntactHead);
    }
    if (scan.peak.frameSize == -1 || (f.info.frmsizecod >> 1) > (scan.peak.frmsizecod >> 1)) {
      scan.peak = f.info;
      reader.lazyColumn = scan.peak.frmsizecod >> 1;  // frames up to it cannot be the peak
    }
  }
  scan.readError = c->readError;
  return scan;
}

uint64_t robustElapsedMs(uint64_t frames48, uint64_t frames441, uint64_t frames32) {
  // 1536 samples: 32 ms at 48 kHz, 15360/441 ms at 44.1 kHz, 48 ms at 32 kHz.
  return (frames48 * 32 * 441 + frames441 * 15360 + frames32 * 48 * 441) / 441;
}

namespace {

// Where the silence of a robust run takes its layout from: the start of the last intact frame
// handed out, or before the first one, the start of the stream's first intact frame.
struct SilenceSource {
  bool haveLayout = false;
  uint8_t head[kLayoutHeadBytes] = {};
};

// The one place that chooses the frame of silence for a damaged or lost frame with header
// `header`: true digital silence at the header's own byte 4 (sample rate, code and length) in
// the layout of `source`, or without an intact frame in the stream, the layout the default
// mode chooses by bit rate. Put in dest; returns its record, which the padder then judges
// (a replacement carries no auxiliary data of the damaged bytes).
ac3FrameInfo silenceFor(const ac3FrameInfo& header, const SilenceSource& source, uint8_t* dest) {
  SilenceLayout layout;
  if (!source.haveLayout || !readSilenceLayout(source.head, kLayoutHeadBytes, &layout))
    layout = defaultSilenceLayout(bitrates[header.frmsizecod >> 1]);
  const int32_t n = buildTrueSilence(layout, header.sizeByte, dest);  // 2 * frameSize: a table entry
  ac3FrameInfo fi = header;
  fi.auxFlag = dest[n - 3] & 0x02;
  return fi;
}

// The last intact frame handed out, where --conceal=repeat takes its bytes from: read again
// from the input only when a frame is concealed, so that intact frames cost no copy.
struct RepeatSource {
  bool have = false;
  bool restored = false;  // its sync word was restored: bytes 0 and 1 are set again
  ac3FrameInfo info;      // its record as read, before any growing
  uint32_t number = 0;    // its frame number in the output
  uint32_t repeats = 0;   // frames it stood in for since it was read
};

// The repeat of `source` for the damaged or lost frame `f`, put in dest: where the source has
// f's sample rate and length (at 48 and 32 kHz the two codes of one bit rate are one length;
// at 44.1 kHz they differ by a word), has stood in for fewer than kMostRepeats frames, and for
// a damaged frame has the layout that the damaged bytes still show (a damaged frame may begin
// another programme). The source's bytes go out as they were read, check words included:
// nothing is computed over bytes that failed them. False: silence stands in.
bool repeatFor(Cursor* c, const RobustFrame& f, RepeatSource* source, const SilenceSource& layoutOfSource,
               uint8_t* dest) {
  if (!source->have || source->repeats >= kMostRepeats || f.info.fscod != source->info.fscod ||
      f.info.frameSize != source->info.frameSize)
    return false;
  if (f.kind == RobustKind::Damaged) {
    SilenceLayout damaged, intact;
    int32_t avail = 0;
    const uint8_t* head = cursorView(c, f.info.filePos, kLayoutHeadBytes, &avail);
    if (c->readError || !readSilenceLayout(head, std::min(avail, kLayoutHeadBytes), &damaged) ||
        !readSilenceLayout(layoutOfSource.head, kLayoutHeadBytes, &intact) || damaged != intact)
      return false;
  }
  const FrameSizes sizes = sizesOf(source->info.sizeByte);
  const uint8_t* bytes = cursorFrame(c, source->info.filePos, sizes);
  if (c->readError) return false;
  std::memcpy(dest, bytes, static_cast<size_t>(2 * sizes.words));
  if (source->restored) {
    dest[0] = 0x0B;
    dest[1] = 0x77;
  }
  // Read again: an input rewritten meanwhile (found at the end of the pass) must not put a
  // frame that fails its check words where an intact one was meant.
  if (!checkWordsPass(dest, sizes)) return false;
  ++source->repeats;
  return true;
}

}  // namespace

RepairResult repairRobust(Cursor* c, repair::Sink* sink, const RobustScan& scan, Concealment conceal, FILE* messages,
                          RobustCounts* countsOut, repair::Progress* progress, repair::JsonWriter* report) {
  RobustReader reader;
  startRobustReader(&reader, c);
  uint8_t frameBuffer[kFrameBufferBytes];
  SilenceSource silence;
  if (scan.haveIntact) {
    silence.haveLayout = true;
    std::memcpy(silence.head, scan.firstIntactHead, sizeof silence.head);
  }
  RepeatSource repeat;
  const ac3FrameInfo& peak = scan.peak;
  const bool havePeak = peak.frameSize != -1;
  RobustCounts counts;
  RepairResult result;
  RepairCounts& tally = result.counts;  // the same counts and more, for the JSON report
  if (scan.haveIntact) {
    SilenceLayout layout;
    if (readSilenceLayout(scan.firstIntactHead, kLayoutHeadBytes, &layout)) {
      tally.haveLayout = true;
      tally.fscod = static_cast<uint8_t>(scan.firstIntactHead[4] >> 6);
      tally.acmod = layout.acmod;
      tally.lfeon = layout.lfeon;
    }
  }
  uint64_t* const framesAt = tally.writtenAt;  // frames written per sample-rate code
  char text[2 * kFrameLineBytes];  // the lines of one frame: two at most
  for (;;) {
    const RobustFrame f = nextRobustFrame(&reader);
    if (f.kind == RobustKind::End) break;
    repair::progressAt(progress, f.info.filePos);
    ac3FrameInfo fi = f.info;
    const uint32_t number = ++counts.written;
    ++framesAt[fi.fscod];
    const unsigned long long ms = robustElapsedMs(framesAt[0], framesAt[1], framesAt[2]);
    const int64_t micros = static_cast<int64_t>(framesMicroseconds(framesAt));
    // A lost frame stands for the run of bytes outside frames that begins there.
    const int64_t at = f.kind == RobustKind::Lost ? reader.fillPos : fi.filePos;
    if (f.kind != RobustKind::Lost) ++tally.readAt[fi.fscod];
    const uint8_t* out = f.bytes;
    char* line = text;
    switch (f.kind) {
      case RobustKind::Restored:
        ++counts.restored;
        line = putRestored(line, number, ms);
        repair::jsonEvent(report, "restored", "frame", number, at, micros);
        [[fallthrough]];
      case RobustKind::Intact:
        silence.haveLayout = true;
        std::memcpy(silence.head, f.bytes, sizeof silence.head);
        if (conceal == Concealment::Repeat) repeat = RepeatSource{true, f.kind == RobustKind::Restored, fi, number, 0};
        break;
      case RobustKind::Damaged:
      case RobustKind::Lost: {
        const bool lost = f.kind == RobustKind::Lost;
        ++(lost ? counts.inserted : counts.replaced);
        repair::jsonEvent(report, lost ? "inserted" : "replaced", "frame", number, at, micros);
        out = frameBuffer;
        if (conceal == Concealment::Repeat && repeatFor(c, f, &repeat, silence, frameBuffer)) {
          ++counts.repeated;
          fi = repeat.info;
          line = lost ? putInsertedFrame(line, number, ms, repeat.number)
                      : putReplacedByFrame(line, number, ms, repeat.number);
          break;
        }
        line = lost ? putInsertedSilence(line, number, ms) : putReplacedBySilence(line, number, ms);
        fi = silenceFor(fi, silence, frameBuffer);
        break;
      }
      case RobustKind::Unchecked:
      case RobustKind::End:
        break;
    }
    if (c->readError) break;  // a look back for a repeat failed: the frames before go out
    // Only a lower nominal bit rate is grown: the two codes of one rate stay as they are.
    if (havePeak && (fi.frmsizecod >> 1) < (peak.frmsizecod >> 1)) {
      // An intact frame as its block holds it: the block's reader grew it ahead.
      FrameCheck grown;
      if (out == f.bytes && f.kind == RobustKind::Intact)
        grown = cursorCheck(c, out, fi.filePos, sizeLookup(fi.fscod, fi.frmsizecod));
      if (out != frameBuffer) {
        std::memcpy(frameBuffer, out, static_cast<size_t>(2 * fi.frameSize));
        out = frameBuffer;
      }
      const uint8_t code = fi.frmsizecod;
      if (patchFrame(&fi, frameBuffer, peak, grown.intact && grown.grownKnown ? &grown.grown : nullptr) == -1) {
        ++counts.refused;
        line = putNotPatched(line, number, ms, code, peak.frmsizecod);
        repair::jsonEvent(report, "refused", "frame", number, at, micros);
      } else {
        ++counts.patched;
        line = putPatched(line, number, ms, fi.frmsizecod);
        repair::jsonEvent(report, "patched", "frame", number, at, micros);
      }
    }
    if (line != text) repair::sinkLines(sink, text, static_cast<size_t>(line - text));
    const size_t bytes = static_cast<size_t>(fi.frameSize) * 2;
    if (!(out == f.bytes && f.kind == RobustKind::Intact ? sinkFrame(c, sink, out, fi.filePos, bytes)
                                                          : repair::sinkBytes(sink, out, bytes)))
      break;
  }
  counts.dropped = robustDroppedBytes(reader) + scan.unpairedBytes;
  tally.written = counts.written;
  tally.replaced = counts.replaced;
  tally.patched = counts.patched;
  tally.refused = counts.refused;
  tally.restored = counts.restored;
  tally.inserted = counts.inserted;
  tally.repeated = counts.repeated;
  tally.read = counts.written - counts.inserted;
  tally.intact = tally.read - counts.replaced - counts.restored;
  tally.dropped = counts.dropped;
  const auto ended = [&result](RepairStatus status, int error) {
    result.status = status;
    result.error = error;
    return result;
  };
  if (c->readError) {
    // The frames before the failed read go out, as a stdio buffer flushed later.
    const repair::SinkResult closed = repair::sinkClose(sink);
    if (!closed.ok) return ended(RepairStatus::WriteError, closed.error);
    return ended(RepairStatus::ReadError, c->error);
  }
  // The summary stands for a completed run: a full disk must show before it, not after it.
  // A writer thread may learn of a failed write only here.
  const repair::SinkResult closed = repair::sinkClose(sink);
  if (!closed.ok) return ended(RepairStatus::WriteError, closed.error);
  // A read that came short of the length the first pass read: the input is no longer the one
  // planned for, and the run is no completed run.
  if (cursorCameShort(c)) return ended(RepairStatus::InputChanged, 0);
  if (countsOut) *countsOut = counts;
  if (messages != nullptr)
    std::fprintf(messages,
                 "Frames written: %u, replaced: %u, patched: %u, refused: %u, sync words restored: %u, "
                 "lost frames inserted: %u, bytes outside frames dropped: %" PRId64 "\n",
                 counts.written, counts.replaced, counts.patched, counts.refused, counts.restored, counts.inserted,
                 counts.dropped);
  return result;
}

}  // namespace zaltrin
