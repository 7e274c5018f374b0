#include "detect.hpp"

#include <algorithm>
#include <cstring>

#include "crc.hpp"
#include "frame.hpp"

namespace zaltrin {

namespace {

static_assert(kInspectLookahead >= 2 * 2048 + 6 && kInspectLookahead >= static_cast<size_t>(kMaxFrameBytes) &&
                  kInspectLookahead % 2 == 0,
              "a candidate's bytes must all be in the block");

// Byte i of the block in the order `swap` gives (0: as stored, 1: pairs exchanged); the
// block starts at an even file offset, so pair partners are i and i ^ 1.
inline uint8_t byteAt(const uint8_t* block, size_t i, size_t swap) { return block[i ^ swap]; }

bool eac3SyncAt(const uint8_t* block, size_t len, size_t p, size_t swap) {
  if (p + 6 > len || byteAt(block, p, swap) != 0x0B || byteAt(block, p + 1, swap) != 0x77) return false;
  const unsigned bsid = byteAt(block, p + 5, swap) >> 3;
  return bsid >= 11 && bsid <= 16;
}

size_t eac3FrameBytes(const uint8_t* block, size_t p, size_t swap) {
  const size_t frmsiz = (static_cast<size_t>(byteAt(block, p + 2, swap) & 0x07) << 8) | byteAt(block, p + 3, swap);
  return 2 * (frmsiz + 1);
}

bool eac3ChainIn(const uint8_t* block, size_t len, size_t p, size_t swap) {
  if (!eac3SyncAt(block, len, p, swap)) return false;
  return eac3SyncAt(block, len, p + eac3FrameBytes(block, p, swap), swap);
}

// Where the E-AC-3 frame at p ends when another sync word (of any bsid) stands there; 0 when
// p holds no E-AC-3 sync word or nothing follows it at its length.
size_t eac3FrameEnd(const uint8_t* block, size_t len, size_t p, size_t swap) {
  if (!eac3SyncAt(block, len, p, swap)) return 0;
  const size_t end = p + eac3FrameBytes(block, p, swap);
  if (end + 1 >= len || byteAt(block, end, swap) != 0x0B || byteAt(block, end + 1, swap) != 0x77) return 0;
  return end;
}

bool intactIn(const uint8_t* block, size_t len, size_t p, size_t swap) {
  if (p + 5 > len || byteAt(block, p, swap) != 0x0B || byteAt(block, p + 1, swap) != 0x77) return false;
  const uint8_t sizeByte = byteAt(block, p + 4, swap);
  const FrameSizes sizes = sizeLookup(sizeByte >> 6, sizeByte & 0x3F);
  const size_t n = 2 * static_cast<size_t>(sizes.words);
  if (sizes.words == 0 || p + n > len) return false;
  const uint8_t* frame = block + p;
  uint8_t exchanged[kMaxFrameBytes];  // the caller's own: two inspections may run at once
  if (swap) {
    for (size_t i = 0; i < n; ++i) exchanged[i] = byteAt(block, p + i, swap);
    frame = exchanged;
  }
  // A check word stored in place makes the CRC over its region zero.
  const int32_t w2 = 2 * sizes.crc1Words;
  return ac3_crc(frame + 2, w2 - 2, 0) == 0 && ac3_crc(frame + w2, static_cast<int32_t>(n) - w2, 0) == 0;
}


// The first sync word at or after `from` (and before `limit`, which is even) in the order
// `swap` gives; `limit` when there is none.
size_t nextSyncWord(const uint8_t* view, size_t from, size_t limit, size_t viewLen, size_t swap) {
  size_t r = swap ? from & ~size_t{1} : from;
  while (r < limit) {
    const void* hit = std::memchr(view + r, 0x0B, limit - r);
    if (!hit) break;
    r = static_cast<size_t>(static_cast<const uint8_t*>(hit) - view);
    const size_t p = r ^ swap;
    if (p >= from && p + 1 < viewLen && byteAt(view, p + 1, swap) == 0x77) return p;
    ++r;
  }
  return limit;
}

}  // namespace

int transportStreamPitch(const uint8_t* bytes, size_t n) {
  for (const int pitch : kTransportPitches) {
    const size_t p = static_cast<size_t>(pitch);
    for (size_t first = 0; first < p && first < n; ++first) {
      size_t packets = 0;
      for (size_t at = first; at < n && packets < kTransportPackets && bytes[at] == 0x47; at += p) ++packets;
      const size_t whole = (n - first + p - 1) / p;  // sync bytes that lie in bytes[0, n)
      if (packets < 3 || packets < std::min<size_t>(whole, kTransportPackets)) continue;
      // AC-3 frames of this length, in either byte order: a sync word at one offset of every pitch.
      bool ac3 = false;
      for (size_t s = 0; s + 1 < p && s + 1 < n && !ac3; ++s) {
        size_t words = 0;
        for (size_t at = s; at + 1 < n && words < packets; at += p) {
          const bool sync = (bytes[at] == 0x0B && bytes[at + 1] == 0x77) || (bytes[at] == 0x77 && bytes[at + 1] == 0x0B);
          if (!sync) break;
          ++words;
        }
        ac3 = words >= packets;
      }
      if (!ac3) return pitch;
    }
  }
  return 0;
}

bool intactAC3FrameAt(const uint8_t* view, size_t len, size_t p) { return intactIn(view, len, p, 0); }
bool eac3ChainAt(const uint8_t* view, size_t len, size_t p) { return eac3ChainIn(view, len, p, 0); }

// Two phases. Until the first intact frame, every sync word in both orders is tested. From
// that frame on, the stream is walked frame by frame in its order, as a decoder follows it:
// a sync word's AC-3 frame length (where byte 4 has one) leads to the next, so that sync
// words inside the audio data of frames, which are random bytes, are not taken for E-AC-3
// (two such random sync words at the right distance turn up about once in 110 GiB of data
// in each byte order).
void inspectBlock(StreamWalk& walk, const uint8_t* view, int64_t begin, size_t limit, size_t avail) {
  if (walk.done) return;
  StreamCheck& check = walk.check;
  size_t next = static_cast<size_t>(walk.next - begin);
  // In swapped order the stream ends at the last whole pair.
  const size_t viewLens[2] = {avail, avail & ~size_t{1}};
  const auto refuse = [&walk]() {
    walk.check.holdsEac3 = true;
    walk.done = true;
  };
  while (!walk.orderFound && next < limit) {
    const void* hit = std::memchr(view + next, 0x0B, limit - next);
    if (!hit) {
      next = limit;
      break;
    }
    const size_t r = static_cast<size_t>(static_cast<const uint8_t*>(hit) - view);
    // The 0x0B at r opens a sync word at r in stored order, at r ^ 1 in swapped order.
    for (size_t order = 0; order < 2 && !walk.orderFound; ++order) {
      const size_t p = r ^ order;
      if (p + 1 >= viewLens[order] || byteAt(view, p + 1, order) != 0x77) continue;
      if (eac3ChainIn(view, viewLens[order], p, order)) return refuse();
      if (intactIn(view, viewLens[order], p, order)) {
        walk.orderFound = true;
        walk.swap = order;
        check.order = order ? ByteOrder::Swapped : ByteOrder::Normal;
        next = p;  // the walk starts with this frame
      }
    }
    if (!walk.orderFound) next = r + 1;
  }
  const size_t swap = walk.swap;
  while (walk.orderFound && next < limit) {
    const size_t p = nextSyncWord(view, next, limit, viewLens[swap], swap);
    if (p >= limit) {
      next = limit;
      break;
    }
    if (eac3ChainIn(view, viewLens[swap], p, swap)) return refuse();
    // An E-AC-3 dependent substream rides behind each AC-3 frame: its sync word stands
    // exactly where the frame before it ends, and its own frmsiz leads exactly to the next
    // sync word. Seen twice, this is no damaged AC-3 header that happens to read so.
    const size_t eac3End = eac3FrameEnd(view, viewLens[swap], p, swap);
    if (eac3End != 0 && p == next) {
      if (++walk.dependentFrames >= 2) return refuse();
      next = eac3End;
      continue;
    }
    const uint8_t sizeByte = p + 4 < viewLens[swap] ? byteAt(view, p + 4, swap) : 0xFF;
    const FrameSizes sizes = sizeLookup(sizeByte >> 6, sizeByte & 0x3F);
    next = sizes.words != 0 ? p + 2 * static_cast<size_t>(sizes.words) : p + 2;
    // The walk waits on each header it reads; where frames of this length follow one another,
    // the header a few frames on is fetched meanwhile.
    const size_t ahead = p + 16 * 2 * static_cast<size_t>(sizes.words);
    if (ahead < viewLens[swap]) __builtin_prefetch(view + ahead);
  }
  walk.next = begin + static_cast<int64_t>(next);  // a frame skipped may end past the limit
}

}  // namespace zaltrin
