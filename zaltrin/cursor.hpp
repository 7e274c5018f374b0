// Bytes of the input at an offset, over the blocks of the ring: a walker asks for the bytes
// from an offset on and gets them where they lie in a block (a frame that starts in a block
// lies whole in it, with its lookahead), or, for a look back behind the blocks still held, from
// a window read again from the file. The cursor holds the block it stands in and the one
// before; taking a later block passes the ones before those. It also answers whether a frame
// passes both check words, from the list the block's reader made where it did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "detect.hpp"
#include "frame.hpp"
#include "buffers.hpp"
#include "ring.hpp"
#include "sink.hpp"

namespace zaltrin {

// Behind a block: the longest E-AC-3 frame (2048 words) and the next sync word's header, which
// also covers the longest AC-3 frame and the bytes a header test reads past a position.
constexpr size_t kBlockLookahead = 4096 + 16;
static_assert(kBlockLookahead >= static_cast<size_t>(kMaxFrameBytes) + 8, "a frame starting in a block is held whole");
static_assert(kBlockLookahead >= kInspectLookahead, "the inspection's tests read within the block");
constexpr size_t kBlockBytes = size_t{1} << 20;

// The look back behind the held blocks (the start of a long run of bytes outside frames): as
// large as a block, at least 64 KiB and at most 1 MiB. Its size changes how often it is read,
// never what the cursor hands out.
constexpr int32_t kCursorWindowBytes = 1 << 20;
constexpr int32_t kLeastCursorWindowBytes = 1 << 16;

// What a block's reader found: every position p < checkedBelow with a sync word 0x0B 0x77, a
// table entry in byte 4 and the whole frame within the block was tested; the list behind the
// record (validOf) holds those whose frames pass both check words, in ascending order. Frames
// that pass and start in one block: frames of 128 bytes or more cannot overlap, so more than
// twice as many means made-up input; the rest is left untested. Where the repair grows frames
// (`grown`), the list behind that one (grownOf) holds, for each frame that passes, the check
// words it has grown to the target's size (kGrownKnown | crc1 << 16 | crc2), or 0 where it is
// not shorter than the target or cannot be grown.
struct CheckedFrames {
  size_t checkedBelow;
  uint32_t count;
  bool grown;
};
constexpr uint64_t kGrownKnown = uint64_t{1} << 32;
inline const uint32_t* validOf(const CheckedFrames* c) { return reinterpret_cast<const uint32_t*>(c + 1); }
// An even count, so that the grown list behind the valid one is aligned.
constexpr size_t checkedFramesCapacity(size_t blockBytes) { return (2 * blockBytes / 128 + 3) & ~size_t{1}; }
inline const uint64_t* grownOf(const CheckedFrames* c, size_t blockBytes) {
  return reinterpret_cast<const uint64_t*>(validOf(c) + checkedFramesCapacity(blockBytes));
}
// The work room a block of `blockBytes` needs for its record and lists.
constexpr size_t checkedFramesBytes(size_t blockBytes) {
  return sizeof(CheckedFrames) + (sizeof(uint32_t) + sizeof(uint64_t)) * checkedFramesCapacity(blockBytes);
}
static_assert(sizeof(CheckedFrames) % sizeof(uint64_t) == 0, "the lists behind the record are aligned");
// The ring's per-block work: tests the check words of every sync word of the block's own
// positions whose frame the block holds whole. `context`: null, or the frame (an
// ac3FrameInfo) that the repair grows shorter frames to, whose grown check words it then
// computes too, so that the walk only lays them in.
void checkBlockFrames(void* context, repair::RingBlock* block);

struct Cursor {
  repair::Ring* ring = nullptr;
  repair::RingInput input;     // the window reads the same bytes the same way
  bool checked = false;        // blocks carry CheckedFrames
  size_t blockReach = 0;       // bytes a block holds unless the input ends in it
  uint64_t held = 0;           // the first block still held, with the one behind it
  // Hands back the blocks below `end` once the cursor is done with them: to whoever writes
  // from them (the sink), else null: straight back to the ring.
  void (*release)(void* context, uint64_t end) = nullptr;
  void* releaseContext = nullptr;
  const repair::RingBlock* blocks[2] = {nullptr, nullptr};
  int64_t end = -1;            // the input's length once its end was met, else -1
  uint64_t hintBlock = ~uint64_t{0};  // the block of the last check answered from a list,
  uint32_t hintIndex = 0;             // and the list entry behind its position
  bool readError = false;      // a read failed; `error` is its errno
  int error = 0;
  repair::BufferBytes window;  // windowBytes, taken by cursorStart
  int32_t windowBytes = 0;
  int64_t base = 0;            // input offset of window[0]
  int32_t length = 0;          // bytes held from window[0] on
  uint8_t scratch[kMaxFrameBytes];  // a frame cut short by the end of the input
};

// Starts the cursor over `ring` (read from input.start on, as `input` says); `checked` where
// the ring's work is checkBlockFrames with checkedFramesBytes of room. False when its window
// could not be had.
bool cursorStart(Cursor* c, repair::Ring* ring, const repair::RingInput& input, bool checked);

// The bytes from input offset `off` on, at least `n` of them (n <= kMaxFrameBytes + 8) unless
// the input ends first; *avail receives how many lie there. After a failed read, none.
const uint8_t* cursorView(Cursor* c, int64_t off, int32_t n, int32_t* avail);

// The first offset at or after `from` whose byte is `first`, with `need` bytes (at most 16)
// from there in view, that `accept` takes, given those bytes and the offset: the search for a
// frame's start in bytes outside frames. False where there is none before the input's end, or
// a read failed.
bool cursorFind(Cursor* c, int64_t from, uint8_t first, int32_t need,
                bool (*accept)(void* context, const uint8_t* bytes, int64_t off), void* context, int64_t* found);
// Where the input ends, found by stepping through the views from `off` on (the views' own
// bytes: a read error ends it too, and leaves readError set).
int64_t cursorEndFrom(Cursor* c, int64_t off);
// The frame of `sizes` at `at`, zero-filled to its length where the input ends.
const uint8_t* cursorFrame(Cursor* c, int64_t at, FrameSizes sizes);

// Whether the frame of `sizes` at `at`, whose bytes are at `frame`, passes both check words:
// the verdict of the block's reader where the frame lies in its block, else tested here.
bool cursorIntact(Cursor* c, const uint8_t* frame, int64_t at, FrameSizes sizes);
// The same, with the check words the frame has grown to where the block's reader computed them.
struct FrameCheck {
  bool intact = false;
  bool grownKnown = false;
  CheckWords grown;
};
FrameCheck cursorCheck(Cursor* c, const uint8_t* frame, int64_t at, FrameSizes sizes);

// True when the input ended before the length the cursor was to read (input.end): it is shorter
// than it was. Read with pairs exchanged, an odd last byte is not handed out and not missed.
bool cursorCameShort(const Cursor* c);

// The index of the held block that `frame` (the bytes of a frame at `at`) lies in, where the
// cursor handed it out from a block (not from the window or zero-filled); else -1.
int64_t cursorBlockOf(const Cursor* c, const uint8_t* frame, int64_t at);

// The held block whose own positions hold `off`, and its reader's list (null when none).
const repair::RingBlock* cursorHeldBlockAt(const Cursor* c, int64_t off);
inline const CheckedFrames* checkedFramesOf(const repair::RingBlock* k) {
  return static_cast<const CheckedFrames*>(k->work);
}

// Hands the n bytes of a frame the cursor gave out (at `at`) to the sink: from their block
// where they lie in one, else copied.
bool sinkFrame(const Cursor* c, repair::Sink* sink, const uint8_t* frame, int64_t at, size_t n);

}  // namespace zaltrin
