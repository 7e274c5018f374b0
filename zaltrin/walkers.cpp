#include "walkers.hpp"

#include <cstring>

namespace zaltrin {

bool nextClassicFrame(Cursor* c, ClassicWalk* walk, int64_t limit, FoundFrame* found) {
  int64_t& q = walk->next;
  for (;;) {
    if (walk->ended || (limit >= 0 && q >= limit)) return false;
    int32_t avail = 0;
    const uint8_t* p = cursorView(c, q, 5, &avail);
    if (avail <= 0) {
      walk->ended = true;
      return false;
    }
    // Positions with a whole header behind them in the view; near the end, every position.
    int32_t span = avail >= 5 ? avail - 4 : avail;
    if (limit >= 0 && limit - q < span) span = static_cast<int32_t>(limit - q);
    size_t s = 0;
    if (p[0] != 0x0B) {
      const void* hit = std::memchr(p, 0x0B, static_cast<size_t>(span));
      if (hit == nullptr) {
        q += span;
        continue;
      }
      s = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    }
    const size_t have = static_cast<size_t>(avail);
    if (s + 4 >= have) {  // the input ends before byte 4, or before the second sync byte
      if (s + 1 < have && p[s + 1] != 0x77) {
        q += static_cast<int64_t>(s) + 2;
        continue;
      }
      walk->ended = true;
      return false;
    }
    if (p[s + 1] != 0x77) {
      q += static_cast<int64_t>(s) + 2;
      continue;
    }
    const FrameSizes sizes = sizeLookup(static_cast<uint32_t>(p[s + 4]) >> 6, p[s + 4] & 0x3Fu);
    if (sizes.words == 0) {
      q += static_cast<int64_t>(s) + 2;
      continue;
    }
    found->at = q + static_cast<int64_t>(s);
    found->sizes = sizes;
    q = found->at + 2 * static_cast<int64_t>(sizes.words);
    return true;
  }
}

ac3FrameInfo classicRecord(const uint8_t* frame, const FoundFrame& found) {
  return frameRecord(frame, found.at, found.sizes);
}

bool inspectBlocks(Cursor* c, StreamWalk* walk, PeakFrame* peak, repair::Progress* progress) {
  ClassicWalk chain{c->input.start, false};
  FoundFrame found;
  for (int64_t at = c->input.start;;) {
    int32_t avail = 0;
    cursorView(c, at, 1, &avail);
    if (c->readError) return false;
    const repair::RingBlock* k = cursorHeldBlockAt(c, at);
    if (k == nullptr) return true;  // the input ends at `at`
    const size_t limit = k->last ? k->len : k->own;
    inspectBlock(*walk, k->data, k->begin, limit, k->len);
    const int64_t blockEnd = k->begin + static_cast<int64_t>(limit);
    // The classic walk for the peak, over the frames that start in this block.
    while (peak != nullptr && nextClassicFrame(c, &chain, blockEnd, &found)) {
      int32_t have = 0;
      peak->offer(headerRecord(cursorView(c, found.at, 5, &have), found.at));
    }
    if (c->readError) return false;
    repair::progressAt(progress, blockEnd);
    if (walk->done || k->last) return true;
    at = blockEnd;
  }
}

}  // namespace zaltrin
