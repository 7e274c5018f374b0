// The walkers over the cursor: the classic frame walk, which the peak search and the default
// repair share, and the inspection of byte order and E-AC-3 over the blocks of the ring. Each
// is a function of the bytes it is handed; none knows whether threads read them.
#pragma once

#include <cstdint>

#include "cursor.hpp"
#include "detect.hpp"
#include "frame.hpp"
#include "progress.hpp"

namespace zaltrin {

// A frame the classic walk found: its sync word's offset and its sizes.
struct FoundFrame {
  int64_t at = 0;
  FrameSizes sizes{0, 0};
};

// The classic walk: a sync word 0x0B 0x77 whose byte 4 has a table entry begins a frame, and
// the next search starts where that frame ends; the byte behind a 0x0B that is not 0x77 is
// never a first sync byte (0x0B 0x0B 0x77 is no sync word), the search resumes right behind a
// sync word whose byte 4 has no entry, and fewer than three bytes behind a sync word at the end
// of the input are no frame. walk->next is where the search starts, and is left behind the
// frame found. Only sync words before `limit` (-1: anywhere) are taken. False when none is
// left there; walk->ended then tells that the input ended (or a read failed: c->readError).
struct ClassicWalk {
  int64_t next = 0;
  bool ended = false;
};
bool nextClassicFrame(Cursor* c, ClassicWalk* walk, int64_t limit, FoundFrame* found);

// The record of the frame at `frame` found at `found.at` (check words as stored, not computed).
ac3FrameInfo classicRecord(const uint8_t* frame, const FoundFrame& found);

// The inspection of every block of the ring in order (byte order and E-AC-3), with the peak of
// the classic walk over the same blocks in stored order where `peak` is given. Stops reading
// once E-AC-3 is found. False on a failed read (c->error tells why).
bool inspectBlocks(Cursor* c, StreamWalk* walk, PeakFrame* peak, repair::Progress* progress);

}  // namespace zaltrin
