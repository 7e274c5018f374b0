#include "cursor.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "fd.hpp"

namespace zaltrin {

namespace {

// The grown list's entry for the intact frame of `sizes` at `frame` (see CheckedFrames).
uint64_t grownWords(const uint8_t* frame, FrameSizes sizes, const ac3FrameInfo& target) {
  if ((frame[4] & 0x3F) >= target.frmsizecod) return 0;
  uint8_t copy[kMaxFrameBytes];
  std::memcpy(copy, frame, 2 * static_cast<size_t>(sizes.words));
  ac3FrameInfo fi = frameRecord(copy, 0, sizes);
  if (patchFrame(&fi, copy, target) != 0) return 0;
  return kGrownKnown | (uint64_t{fi.crc1Calc} << 16) | fi.crc2Calc;
}

}  // namespace

void checkBlockFrames(void* context, repair::RingBlock* block) {
  const ac3FrameInfo* target = static_cast<const ac3FrameInfo*>(context);
  CheckedFrames* checked = static_cast<CheckedFrames*>(block->work);
  uint32_t* valid = reinterpret_cast<uint32_t*>(checked + 1);
  const size_t capacity = checkedFramesCapacity(block->own);
  uint64_t* grown = const_cast<uint64_t*>(grownOf(checked, block->own));
  checked->grown = target != nullptr;
  const uint8_t* d = block->data;
  const size_t own = block->own;
  const size_t len = block->len;
  uint32_t n = 0;
  size_t p = 0;
  checked->checkedBelow = block->error != 0 ? 0 : own;
  while (p < checked->checkedBelow) {
    const void* hit = std::memchr(d + p, 0x0B, own - p);
    if (hit == nullptr) break;
    p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
    if (p + 4 < len && d[p + 1] == 0x77) {
      const FrameSizes z = sizeLookup(static_cast<uint32_t>(d[p + 4]) >> 6, d[p + 4] & 0x3Fu);
      if (z.words != 0 && p + 2 * static_cast<size_t>(z.words) <= len && checkWordsPass(d + p, z)) {
        if (n == capacity) {
          checked->checkedBelow = p;
          break;
        }
        if (target != nullptr) grown[n] = grownWords(d + p, z, *target);
        valid[n++] = static_cast<uint32_t>(p);
      }
    }
    ++p;
  }
  checked->count = n;
}

namespace {

// Reads behind the bytes the window holds until it is full, the input ends or a read fails.
// Pairs are exchanged as the ring exchanges them: the window starts on an even offset then.
void fill(Cursor* c) {
  if (c->readError) return;
  const int64_t at = c->base + c->length;
  if (c->end >= 0 && at >= c->end) return;
  size_t want = static_cast<size_t>(c->windowBytes - c->length);
  if (c->input.end >= 0) want = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(want), c->input.end - at)));
  const repair::ReadResult read = repair::ringReadAt(c->input, c->window.get() + c->length, want, at);
  size_t got = read.bytes;
  if (read.error != 0) {
    c->readError = true;
    c->error = read.error;
    return;
  }
  if (c->input.swapPairs) {
    got -= got % 2;  // an odd last byte has no partner
    uint8_t* fresh = c->window.get() + c->length;
    for (size_t i = 0; i + 1 < got; i += 2) std::swap(fresh[i], fresh[i + 1]);
  }
  c->length += static_cast<int32_t>(got);
  if (got < want || read.bytes < want) c->end = at + static_cast<int64_t>(got);
}

// Held block held + i (i 0 or 1), taken from the ring the first time.
const repair::RingBlock* heldBlock(Cursor* c, int i) {
  const repair::RingBlock*& k = c->blocks[i];
  if (k == nullptr) {
    k = repair::ringTake(c->ring, 0, c->held + static_cast<uint64_t>(i));
    if (k->error != 0 && !c->readError) {
      c->readError = true;
      c->error = k->error;
    }
    // A block read short reaches the end of the input: the search may end in it without
    // taking the last block.
    if (k->len < c->blockReach && k->error == 0) c->end = k->begin + static_cast<int64_t>(k->len);
  }
  return k;
}

// The block that holds position `off` among the blocks the ring reads (past the last block,
// the last block), null when it was passed. Blocks are taken in order: stepping on passes the
// block two behind.
const repair::RingBlock* blockAt(Cursor* c, int64_t off) {
  if (off < c->input.start) return nullptr;
  const repair::RingBlock* k = heldBlock(c, 0);
  for (;;) {
    if (off < k->begin) return nullptr;
    if (off < k->begin + static_cast<int64_t>(k->own) || k->last) return k;
    const repair::RingBlock* next = heldBlock(c, 1);
    if (off < next->begin + static_cast<int64_t>(next->own) || next->last) return next;
    c->blocks[0] = next;
    c->blocks[1] = nullptr;
    ++c->held;
    if (c->release != nullptr) {
      c->release(c->releaseContext, c->held);
    } else {
      repair::ringPass(c->ring, 0, c->held);
    }
    k = next;
  }
}

}  // namespace

bool cursorStart(Cursor* c, repair::Ring* ring, const repair::RingInput& input, bool checked) {
  c->ring = ring;
  c->input = input;
  c->checked = checked;
  c->release = nullptr;
  c->releaseContext = nullptr;
  const repair::RingShape shape = repair::ringShape(ring);
  c->blockReach = shape.blockBytes + shape.lookahead;
  c->held = 0;
  c->blocks[0] = c->blocks[1] = nullptr;
  c->end = -1;
  c->readError = false;
  c->error = 0;
  c->base = input.start;
  c->length = 0;
  const int32_t windowBytes = static_cast<int32_t>(
      std::min<size_t>(kCursorWindowBytes, std::max<size_t>(kLeastCursorWindowBytes, shape.blockBytes)));
  if (c->windowBytes != windowBytes) {
    c->window = repair::takeBufferBytes(static_cast<size_t>(windowBytes));
    c->windowBytes = c->window ? windowBytes : 0;
  }
  return c->window != nullptr;
}

bool cursorCameShort(const Cursor* c) {
  if (c->end < 0 || c->input.end < 0) return false;
  const int64_t want = c->input.swapPairs ? c->input.end - (c->input.end - c->input.start) % 2 : c->input.end;
  return c->end < want;
}

int64_t cursorBlockOf(const Cursor* c, const uint8_t* frame, int64_t at) {
  const repair::RingBlock* k = cursorHeldBlockAt(c, at);
  return k != nullptr && frame == k->data + (at - k->begin) ? static_cast<int64_t>(k->index) : -1;
}

bool sinkFrame(const Cursor* c, repair::Sink* sink, const uint8_t* frame, int64_t at, size_t n) {
  const int64_t block = cursorBlockOf(c, frame, at);
  return block >= 0 ? repair::sinkHeldBytes(sink, frame, n, static_cast<uint64_t>(block))
                    : repair::sinkBytes(sink, frame, n);
}

const repair::RingBlock* cursorHeldBlockAt(const Cursor* c, int64_t off) {
  for (const repair::RingBlock* k : c->blocks)
    if (k != nullptr && off >= k->begin && off - k->begin < static_cast<int64_t>(k->own)) return k;
  return nullptr;
}

const uint8_t* cursorView(Cursor* c, int64_t off, int32_t n, int32_t* avail) {
  const repair::RingBlock* k = cursorHeldBlockAt(c, off);
  if (k != nullptr && !c->readError) {
    *avail = static_cast<int32_t>(k->len - static_cast<size_t>(off - k->begin));
    return k->data + (off - k->begin);
  }
  k = c->readError ? nullptr : blockAt(c, off);
  if (c->readError) {
    *avail = 0;
    return c->window.get();
  }
  if (k != nullptr) {
    const int64_t i = off - k->begin;  // past the last block's end when the input ends first
    if (i >= static_cast<int64_t>(k->len)) {
      *avail = 0;
      return k->data;
    }
    *avail = static_cast<int32_t>(static_cast<int64_t>(k->len) - i);
    return k->data + i;
  }
  // Behind the held blocks: the window, read again from the file.
  if (off < c->base || off + n > c->base + c->length) {
    uint8_t* const window = c->window.get();
    const int64_t from = c->input.swapPairs ? off - ((off - c->input.start) & 1) : off;
    if (from < c->base || from > c->base + c->length) {
      c->base = from;  // back to the start of a run: read again
      c->length = 0;
    } else {
      const int32_t keep = static_cast<int32_t>(c->base + c->length - from);
      std::memmove(window, window + (from - c->base), static_cast<size_t>(keep));
      c->base = from;
      c->length = keep;
    }
    fill(c);
    if (c->readError) {
      *avail = 0;
      return window;
    }
  }
  *avail = std::max<int32_t>(0, static_cast<int32_t>(c->base + c->length - off));
  return c->window.get() + (off - c->base);
}

bool cursorFind(Cursor* c, int64_t from, uint8_t first, int32_t need,
                bool (*accept)(void* context, const uint8_t* bytes, int64_t off), void* context, int64_t* found) {
  for (int64_t pos = from;;) {
    int32_t avail = 0;
    const uint8_t* p = cursorView(c, pos, need, &avail);
    if (avail < need) return false;
    const size_t span = static_cast<size_t>(avail - (need - 1));  // whole candidates in the view
    const void* hit = std::memchr(p, first, span);
    if (hit == nullptr) {
      pos += static_cast<int64_t>(span);
      continue;
    }
    // Copied: the test may move the view.
    uint8_t bytes[16];
    std::memcpy(bytes, hit, static_cast<size_t>(need));
    const int64_t candidate = pos + (static_cast<const uint8_t*>(hit) - p);
    if (accept(context, bytes, candidate)) {
      *found = candidate;
      return true;
    }
    pos = candidate + 1;
  }
}

int64_t cursorEndFrom(Cursor* c, int64_t off) {
  int32_t avail = 0;
  for (cursorView(c, off, 1, &avail); avail > 0; cursorView(c, off, 1, &avail)) off += avail;
  return off;
}

const uint8_t* cursorFrame(Cursor* c, int64_t at, FrameSizes sizes) {
  const int32_t n = 2 * sizes.words;
  int32_t avail = 0;
  const uint8_t* p = cursorView(c, at, n, &avail);
  if (avail >= n) return p;
  std::memcpy(c->scratch, p, static_cast<size_t>(avail));
  std::memset(c->scratch + avail, 0, static_cast<size_t>(n - avail));
  return c->scratch;
}

FrameCheck cursorCheck(Cursor* c, const uint8_t* frame, int64_t at, FrameSizes sizes) {
  FrameCheck check;
  if (c->checked) {
    const repair::RingBlock* k = cursorHeldBlockAt(c, at);
    if (k != nullptr && frame == k->data + (at - k->begin)) {
      const CheckedFrames* checked = checkedFramesOf(k);
      const size_t i = static_cast<size_t>(at - k->begin);
      if (i < checked->checkedBelow && i + 2 * static_cast<size_t>(sizes.words) <= k->len) {
        const uint32_t* first = validOf(checked);
        const uint32_t* last = first + checked->count;
        // A walk asks in ascending order: the answer mostly stands where the last one did.
        const uint32_t* from = first;
        if (c->hintBlock == k->index && c->hintIndex <= checked->count &&
            (c->hintIndex == 0 || first[c->hintIndex - 1] < i))
          from = first + c->hintIndex;
        const uint32_t* hit = from < last && *from >= i ? from : std::lower_bound(from, last, static_cast<uint32_t>(i));
        c->hintBlock = k->index;
        c->hintIndex = static_cast<uint32_t>(hit - first) + (hit != last && *hit == i ? 1 : 0);
        check.intact = hit != last && *hit == i;
        if (check.intact && checked->grown) {
          const uint64_t words = grownOf(checked, k->own)[hit - first];
          check.grownKnown = (words & kGrownKnown) != 0;
          check.grown.crc1 = static_cast<uint16_t>(words >> 16);
          check.grown.crc2 = static_cast<uint16_t>(words);
        }
        return check;
      }
    }
  }
  check.intact = checkWordsPass(frame, sizes);
  return check;
}

bool cursorIntact(Cursor* c, const uint8_t* frame, int64_t at, FrameSizes sizes) {
  return cursorCheck(c, frame, at, sizes).intact;
}

}  // namespace zaltrin
