#include "mp2_stream.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "fd.hpp"
#include "messages.hpp"
#include "mp2_silence.hpp"
#include "sink.hpp"

namespace zaltrin {

namespace {

const uint8_t* view(Mp2Reader* r, int64_t off, int32_t n, int32_t* avail) { return cursorView(r->c, off, n, avail); }

// A Layer II header at `p` (4 bytes there) of the stream's ID, layer and sampling_frequency.
bool fitsStream(const Mp2Reader* r, const uint8_t* p, mp2Header* h) {
  if (readMp2Header(p, h) != mp2HeaderStatus::layer2) return false;
  return !r->haveStream || mp2HeaderChangeOf(r->stream, *h).change != mp2Change::fixed;
}

// Whether the frame of header `h` at `at` ends at the input's end (exactly: a frame that runs
// past it does not chain) or at a Layer II header of its ID, layer and sampling_frequency.
bool chained(Mp2Reader* r, int64_t at, const mp2Header& h) {
  int32_t avail = 0;
  const uint8_t* p = view(r, at + h.frameBytes, kMp2HeaderBytes, &avail);
  if (avail == 0) {
    view(r, at + h.frameBytes - 1, 1, &avail);
    return avail == 1 && !r->c->readError;
  }
  mp2Header behind;
  return avail >= kMp2HeaderBytes && readMp2Header(p, &behind) == mp2HeaderStatus::layer2 &&
         mp2HeaderChangeOf(h, behind).change != mp2Change::fixed;
}

// The first chained header of the stream's fixed fields at or after `from`.
bool findChained(Mp2Reader* r, int64_t from, int64_t* at, mp2Header* h) {
  for (int64_t pos = from;;) {
    int32_t avail = 0;
    const uint8_t* p = view(r, pos, kMp2HeaderBytes, &avail);
    if (avail < kMp2HeaderBytes) return false;
    const size_t span = static_cast<size_t>(avail - (kMp2HeaderBytes - 1));  // whole headers in the view
    const void* hit = std::memchr(p, 0xFF, span);
    if (hit == nullptr) {
      pos += static_cast<int64_t>(span);
      continue;
    }
    const uint8_t* s = static_cast<const uint8_t*>(hit);
    const int64_t candidate = pos + (s - p);
    if ((s[1] & 0xE0) == 0xE0 && fitsStream(r, s, h) && chained(r, candidate, *h)) {
      *at = candidate;
      return true;
    }
    pos = candidate + 1;
  }
}

// What a block's reader found (checkMp2Block): every position p < checkedBelow holding a
// protected Layer II header whose frame lies whole in the block was tested; the list behind
// the record holds, in ascending order, those whose crc_check holds.
struct Mp2CheckedFrames {
  size_t checkedBelow;
  uint32_t count;
};
constexpr size_t mp2CheckedCapacity(size_t blockBytes) { return 2 * blockBytes / 96 + 2; }
static_assert(sizeof(Mp2CheckedFrames) % sizeof(uint32_t) == 0, "the list behind the record is aligned");
const uint32_t* holdsOf(const Mp2CheckedFrames* c) { return reinterpret_cast<const uint32_t*>(c + 1); }

// Whether the frame of header `h` at `at`, wholly in the input, fails its crc_check: the
// verdict of the block's reader where it tested the frame, else tested here.
bool crcFails(Mp2Reader* r, int64_t at, const mp2Header& h) {
  if (h.protection_bit != 0) return false;
  const repair::RingBlock* k = r->blocksChecked ? cursorHeldBlockAt(r->c, at) : nullptr;
  if (k != nullptr) {
    const Mp2CheckedFrames* checked = static_cast<const Mp2CheckedFrames*>(k->work);
    const size_t p = static_cast<size_t>(at - k->begin);
    if (p < checked->checkedBelow && p + static_cast<size_t>(h.frameBytes) <= k->len)
      return !std::binary_search(holdsOf(checked), holdsOf(checked) + checked->count, static_cast<uint32_t>(p));
  }
  int32_t avail = 0;
  const uint8_t* p = view(r, at, h.frameBytes, &avail);
  const mp2Crc crc = checkMp2Crc(p, avail < h.frameBytes ? avail : h.frameBytes);
  return crc == mp2Crc::fails || crc == mp2Crc::unreadable;
}

// Whether header `h` at `at` holds for kMp2StretchFrames intact frames (or up to the input's
// end): each whole, chained, its crc_check holding, each header of the one before's fields but
// for those that change frame to frame.
bool holdsStretch(Mp2Reader* r, int64_t at, mp2Header h) {
  for (int i = 0; i < kMp2StretchFrames; ++i) {
    int32_t avail = 0;
    const uint8_t* p = view(r, at, kMp2HeaderBytes, &avail);
    if (i > 0) {
      if (avail == 0) return !r->c->readError;
      mp2Header next;
      if (avail < kMp2HeaderBytes || readMp2Header(p, &next) != mp2HeaderStatus::layer2 ||
          mp2HeaderChangeOf(h, next).change > mp2Change::free)
        return false;
      h = next;
    }
    view(r, at, h.frameBytes, &avail);
    if (avail < h.frameBytes || crcFails(r, at, h) || !chained(r, at, h)) return false;
    at += h.frameBytes;
  }
  return true;
}

// The input's end, found by stepping through the views from `pos` on.
int64_t endOfInput(Mp2Reader* r, int64_t pos) {
  int32_t avail = 0;
  for (view(r, pos, 1, &avail); avail > 0; view(r, pos, 1, &avail)) pos += avail;
  return pos;
}

Mp2Frame handOut(Mp2Reader* r, Mp2Kind kind, int64_t at, const mp2Header& header, int64_t next) {
  Mp2Frame f;
  f.kind = kind;
  f.at = at;
  f.header = header;
  r->next = next;
  if (kind == Mp2Kind::Intact) r->stream = header;
  return f;
}

}  // namespace

void startMp2Reader(Mp2Reader* r, Cursor* c, int64_t start, bool blocksChecked) {
  *r = Mp2Reader{};
  r->c = c;
  r->blocksChecked = blocksChecked;
  r->next = start;
}

void checkMp2Block(void*, repair::RingBlock* block) {
  Mp2CheckedFrames* checked = static_cast<Mp2CheckedFrames*>(block->work);
  uint32_t* holds = reinterpret_cast<uint32_t*>(checked + 1);
  const size_t capacity = mp2CheckedCapacity(block->own);
  const uint8_t* d = block->data;
  const size_t own = block->own, len = block->len;
  uint32_t n = 0;
  checked->checkedBelow = block->error != 0 ? 0 : own;
  for (size_t p = 0; p < checked->checkedBelow; ++p) {
    const void* hit = std::memchr(d + p, 0xFF, own - p);
    if (hit == nullptr) break;
    p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
    mp2Header h;
    if (p + kMp2HeaderBytes > len || (d[p + 1] & 1) != 0 || readMp2Header(d + p, &h) != mp2HeaderStatus::layer2 ||
        p + static_cast<size_t>(h.frameBytes) > len || checkMp2Crc(d + p, h.frameBytes) != mp2Crc::holds)
      continue;
    if (n == capacity) {
      checked->checkedBelow = p;
      break;
    }
    holds[n++] = static_cast<uint32_t>(p);
  }
  checked->count = n;
}

size_t mp2CheckedBytes(size_t blockBytes) {
  return sizeof(Mp2CheckedFrames) + sizeof(uint32_t) * mp2CheckedCapacity(blockBytes);
}

Mp2Frame nextMp2Frame(Mp2Reader* r) {
  for (;;) {
    const int64_t pos = r->next;
    int32_t avail = 0;
    const uint8_t* p = view(r, pos, kMp2HeaderBytes, &avail);
    if (r->c->readError || avail == 0) return Mp2Frame{};
    mp2Header h;
    if (!r->haveStream) {
      int64_t first = 0;
      if (!findChained(r, pos, &first, &h)) {  // no frame at all
        if (r->c->readError) return Mp2Frame{};
        first = endOfInput(r, pos);
        r->dropped += first - pos;
        r->next = first;
        continue;
      }
      r->dropped += first - pos;
      r->haveStream = true;
      r->stream = h;
      r->next = first;
      continue;
    }
    const bool valid = avail >= kMp2HeaderBytes && fitsStream(r, p, &h);
    const mp2Change change = valid ? mp2HeaderChangeOf(r->stream, h).change : mp2Change::fixed;
    if (change <= mp2Change::free) {
      view(r, pos, h.frameBytes, &avail);
      const bool whole = avail >= h.frameBytes;
      const int64_t end = pos + (whole ? h.frameBytes : avail);
      int64_t inside = 0;
      mp2Header behind;
      if ((!whole || !chained(r, pos, h)) && findChained(r, pos + 1, &inside, &behind) && inside < end)
        return handOut(r, Mp2Kind::Cut, pos, h, inside);
      if (r->c->readError) return Mp2Frame{};
      if (!whole) return handOut(r, Mp2Kind::CutByEnd, pos, h, end);
      return handOut(r, crcFails(r, pos, h) ? Mp2Kind::CrcFailed : Mp2Kind::Intact, pos, h, end);
    }
    if (change == mp2Change::steady && chained(r, pos, h) && holdsStretch(r, pos, h))
      return handOut(r, Mp2Kind::Intact, pos, h, pos + h.frameBytes);  // a new steady stretch
    if (r->c->readError) return Mp2Frame{};
    // A damaged header, or bytes outside frames: as far as the next chained header.
    int64_t to = 0;
    mp2Header behind;
    if (!findChained(r, pos + 1, &to, &behind)) {
      if (r->c->readError) return Mp2Frame{};
      to = endOfInput(r, pos);
    }
    const int64_t span = to - pos;
    constexpr int32_t kId3v1Bytes = 128;
    if (span == kId3v1Bytes && !r->c->readError) {
      p = view(r, pos, kId3v1Bytes, &avail);
      if (avail == kId3v1Bytes && std::memcmp(p, "TAG", 3) == 0 && endOfInput(r, pos) == to) {
        Mp2Frame tag = handOut(r, Mp2Kind::Id3v1Tag, pos, r->stream, to);
        tag.header.frameBytes = kId3v1Bytes;
        return tag;
      }
    }
    // A frame's length of the stream: a frame whose header was damaged, concealed in the
    // stream's fields.
    for (uint32_t padding = 0; padding < 2; ++padding) {
      if (span != mp2FrameBytes(r->stream, padding)) continue;
      mp2Header stream = r->stream;
      stream.padding_bit = static_cast<uint8_t>(padding);
      stream.frameBytes = static_cast<int32_t>(span);
      return handOut(r, Mp2Kind::HeaderChanged, pos, stream, to);
    }
    // A header of another bit rate that leads to a chained header (a new stretch whose first
    // frames are damaged): its own length is the frame's.
    if (change == mp2Change::steady && span == h.frameBytes)
      return handOut(r, crcFails(r, pos, h) ? Mp2Kind::CrcFailed : Mp2Kind::HeaderChanged, pos, h, to);
    r->dropped += span;
    r->next = to;
  }
}

const char* mp2LayoutName(uint8_t mode) {
  static const char* const kLayouts[4] = {"stereo", "joint stereo", "dual channel", "mono"};  // by mode
  return kLayouts[mode & 3];
}

namespace {

// The reasons of the per-frame lines, by Mp2Kind.
const char* whyText(Mp2Kind kind) {
  switch (kind) {
    case Mp2Kind::CrcFailed: return "CRC failed";
    case Mp2Kind::HeaderChanged: return "header changed";
    case Mp2Kind::Cut: return "cut";
    case Mp2Kind::CutByEnd: return "cut by the end of the input";
    case Mp2Kind::Intact:
    case Mp2Kind::Id3v1Tag:
    case Mp2Kind::End: break;
  }
  return "";
}

// The last intact frame, where a repeat takes its bytes from: read again from the input only
// when a frame is concealed, so that intact frames cost no copy.
struct RepeatSource {
  bool have = false;
  int64_t at = 0;
  mp2Header header;
  uint64_t number = 0;   // its frame number in the output
  uint32_t repeats = 0;  // frames it stood in for since it was read
};

}  // namespace

RepairResult repairMp2(Cursor* c, repair::Sink* sink, int64_t framesAt, bool blocksChecked, Concealment conceal,
                       FILE* messages, Mp2Stream* stream, repair::Progress* progress, repair::JsonWriter* report) {
  RepairResult result;
  RepairCounts& n = result.counts;
  Mp2Stream found;
  bool written = true;
  // The bytes in front of the frames (an ID3v2 tag) go out as they are.
  for (int64_t at = c->input.start; written && at < framesAt;) {
    int32_t avail = 0;
    const uint8_t* p = cursorView(c, at, 1, &avail);
    if (avail <= 0) break;
    const int64_t take = framesAt - at < avail ? framesAt - at : avail;
    written = sinkFrame(c, sink, p, at, static_cast<size_t>(take));
    at += take;
  }
  Mp2Reader reader;
  startMp2Reader(&reader, c, framesAt, blocksChecked);
  RepeatSource repeat;
  uint8_t frame[kMp2MaxFrameBytes];
  char line[kFrameLineBytes];
  while (written) {
    const Mp2Frame f = nextMp2Frame(&reader);
    if (f.kind == Mp2Kind::End) break;
    repair::progressAt(progress, f.at);
    const int32_t bytes = f.header.frameBytes;
    if (f.kind == Mp2Kind::Id3v1Tag) {  // no frame: it goes out as it is
      int32_t avail = 0;
      const uint8_t* p = cursorView(c, f.at, bytes, &avail);
      written = sinkFrame(c, sink, p, f.at, static_cast<size_t>(bytes));
      continue;
    }
    const uint64_t number = ++n.read;
    if (f.kind == Mp2Kind::Intact) {
      ++n.intact;
      if (!found.known) {
        found.known = true;
        found.sampleRate = f.header.sampleRate;
        found.mode = f.header.mode;
      }
      repeat = RepeatSource{true, f.at, f.header, number, 0};
      int32_t avail = 0;
      const uint8_t* p = cursorView(c, f.at, bytes, &avail);
      written = sinkFrame(c, sink, p, f.at, static_cast<size_t>(bytes));
      continue;
    }
    ++n.replaced;
    if (f.kind == Mp2Kind::Cut || f.kind == Mp2Kind::CutByEnd) ++found.cut;
    // The time of the frame's end, at 1152 samples a frame.
    const uint64_t micros = number * kMp2SamplesPerFrame * 1000000 / static_cast<uint64_t>(f.header.sampleRate);
    repair::jsonEvent(report, "replaced", "frame", number, f.at, static_cast<int64_t>(micros));
    int32_t out = 0;
    uint64_t source = 0;
    if (conceal == Concealment::Repeat && repeat.have && repeat.repeats < kMostRepeats &&
        mp2MayStandIn(repeat.header, f.header)) {
      int32_t avail = 0;
      const uint8_t* p = cursorView(c, repeat.at, repeat.header.frameBytes, &avail);
      // Read again: an input rewritten meanwhile (found at the end of the pass) must not put a
      // frame whose crc_check fails where an intact one was meant.
      if (avail >= repeat.header.frameBytes && checkMp2Crc(p, repeat.header.frameBytes) != mp2Crc::fails) {
        out = repeat.header.frameBytes;
        std::memcpy(frame, p, static_cast<size_t>(out));
        source = repeat.number;
        ++repeat.repeats;
        ++n.repeated;
      }
    }
    if (c->readError) break;
    if (out == 0) out = buildMp2Silence(f.header, frame, sizeof frame);
    repair::sinkLines(sink, line,
                      static_cast<size_t>(putMp2Replaced(line, number, micros / 1000, f.at, source, whyText(f.kind)) - line));
    written = repair::sinkBytes(sink, frame, static_cast<size_t>(out));
  }
  n.written = n.read;
  n.dropped = reader.dropped;
  if (stream != nullptr) *stream = found;
  const auto ended = [&result](RepairStatus status, int error) {
    result.status = status;
    result.error = error;
    return result;
  };
  const repair::SinkResult closed = repair::sinkClose(sink);
  if (!closed.ok) return ended(RepairStatus::WriteError, closed.error);
  if (c->readError) return ended(RepairStatus::ReadError, c->error);
  if (cursorCameShort(c)) return ended(RepairStatus::InputChanged, 0);
  if (messages != nullptr)
    std::fprintf(messages,
                 "MP2 frames read: %" PRIu64 ", intact: %" PRIu64 ", replaced with silence: %" PRIu64
                 ", repeated: %" PRIu64 ", cut: %" PRIu64 ", bytes outside frames dropped: %" PRId64 "\n",
                 n.read, n.intact, n.replaced - n.repeated, n.repeated, found.cut, n.dropped);
  return result;
}

RepairPlan planMp2(int inFd, const RepairOptions& options) {
  RepairPlan plan;
  plan.options = options;
  struct stat st {};
  if (fstat(inFd, &st) != 0) {
    plan.verdict = InputVerdict::ReadError;
    plan.error = errno;
    return plan;
  }
  plan.snapshot = snapshotOf(st);
  if (plan.snapshot.sized) plan.end = plan.snapshot.size;
  return plan;
}

RepairResult runMp2Repair(int inFd, int outFd, const RepairPlan& plan, const Mp2Start& start, FILE* messages,
                          Mp2Stream* stream) {
  const RepairOptions& options = plan.options;
  PassInput reading;
  // The crc_checks are tested ahead only by reader threads; read inline, each frame the walk
  // meets is tested where it stands.
  const bool blocksChecked = options.shape.readers > 0;
  if (!(blocksChecked ? reading.openWithWork(inFd, plan.end, options.shape, checkMp2Block, nullptr, mp2CheckedBytes)
                      : reading.open(inFd, plan.end, false, false, options.shape)))
    return RepairResult{RepairStatus::ReadError, ENOMEM, 0, {}};
  repair::Sink* sink = reading.openSink(outFd, messages, options.shape, false);
  if (sink == nullptr) return RepairResult{RepairStatus::WriteError, ENOMEM, 0, {}};
  // Silence stands in for what is damaged; --robust repeats as its --conceal says.
  const Concealment conceal = options.robust ? options.conceal : Concealment::Silence;
  RepairResult result = repairMp2(reading.cursor.get(), sink, start.framesAt, blocksChecked, conceal, messages,
                                  stream, options.progress, options.report);
  if (result.status != RepairStatus::Completed) return result;
  if (!inputUnchanged(inFd, plan.snapshot, plan.end, reading.cursor.get(), &result.unreadBytes)) {
    result.status = RepairStatus::InputChanged;
    result.unreadBytes = 0;
  }
  return result;
}

}  // namespace zaltrin
