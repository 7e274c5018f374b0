// The robust repair of `zaltrin --robust`: the robust frame walk over the cursor,
// which cuts a damaged frame at an intact frame inside it, restores frames that lost only
// their sync word and reports the frames that a run of bytes outside frames has lost; and the
// two passes that decide from intact frames only and keep the stream's duration.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cursor.hpp"
#include "frame.hpp"
#include "json.hpp"
#include "sink.hpp"
#include "progress.hpp"
#include "status.hpp"

namespace zaltrin {

// What the robust reader hands out, in the order the frames go to the output.
enum class RobustKind {
  Intact,    // a frame that passes both check words
  Damaged,   // a frame that fails a check word; it is concealed at its header's length
  Restored,  // a frame found in bytes outside frames whose sync word alone was damaged
  Lost,      // a frame that a run of bytes outside frames stands for; a concealed frame is inserted
  Unchecked, // pre-scan only: a frame whose check words were not needed (see lazyColumn)
  End,       // no frame is left (or the input could not be read)
};

struct RobustFrame {
  RobustKind kind = RobustKind::End;
  // Intact, Restored: the frame's record. Damaged: its header (frameSize is the header's full
  // length, crc1 and crc2 as stored where the input held them). Lost: the header of the frame
  // before, whose byte 4 the silence takes.
  ac3FrameInfo info;
  // Intact, Restored: the frame's 2 * frameSize bytes, sync word restored, valid until the
  // next call. Damaged and Lost: null.
  const uint8_t* bytes = nullptr;
};

struct RobustReader {
  Cursor* c = nullptr;   // the input

  int64_t next = 0;      // where the next sync search begins
  int64_t runStart = 0;  // where the bytes outside frames in front of the next frame begin
  bool havePrev = false;
  ac3FrameInfo prev;     // header of the frame before: the size of runs and lost frames
  bool haveIntactRate = false;
  uint8_t intactFscod = 0;  // sample rate of the last intact frame

  // For the pre-scan, which needs the check words of a frame only where they can change the
  // peak or the frames found: a frame of the last intact frame's sample rate whose nominal
  // bit-rate column is at most this, with no intact frame beginning inside it, is handed out
  // as Unchecked. Whether intact or damaged, it ends at its length and changes nothing that
  // the reader keeps. -1: every frame is checked.
  int32_t lazyColumn = -1;

  // A run of bytes outside frames being filled, and the frame found behind it.
  bool filling = false;
  int64_t fillPos = 0;
  int64_t fillEnd = 0;
  uint32_t lostLeft = 0;
  bool havePending = false;
  RobustFrame pending;

  int64_t droppedBytes = 0;  // bytes outside frames that reached no frame so far

  uint8_t restored[kMaxFrameBytes];  // a frame whose sync word was restored
};

// Starts reading through the cursor from where it starts.
void startRobustReader(RobustReader* reader, Cursor* c);

// The next frame of the robust reading (rules in the README's --robust section):
// - the sync search takes every 0x0B as a possible first byte, so 0x0B 0x0B 0x77 is found;
// - a frame that fails a check word ends at the first sync word from its third byte on and
//   within its length that begins an intact frame of a table entry, of its own sample rate and
//   wholly inside the input; reading resumes there. Cut where less than half of its length was
//   there, it was no frame: its bytes lie outside frames. So are those of a damaged header of
//   another sample rate than the last intact frame's;
// - a run of bytes outside frames between two frames, at least half as long as the frame
//   before it, gives the frames it holds whose sync word alone was damaged (Restored), and
//   for the rest round(length / length of the frame before) Lost frames.
// A frame cut short by the end of the input is zero-filled to its length, as in the classic
// reader. After End, reader->c->readError tells a read error from the end of the input.
RobustFrame nextRobustFrame(RobustReader* reader);

// Bytes of the input that the frames handed out before End do not cover: the header bytes
// of sync words with no table entry, garbage, false sync words, and the runs of lost frames.
inline int64_t robustDroppedBytes(const RobustReader& reader) { return reader.droppedBytes; }

// Bytes from a frame's sync word on that the silence builder reads its layout from.
constexpr int32_t kLayoutHeadBytes = 32;

// What the pre-scan learns: the peak (the first frame with the highest nominal bit rate among
// the intact frames, the no-frame record when there is none) and the start of the first
// intact frame.
struct RobustScan {
  ac3FrameInfo peak;
  bool haveIntact = false;
  uint8_t firstIntactHead[kLayoutHeadBytes] = {};
  bool readError = false;
  // The odd last byte of a swapped input (0 or 1): the swapped view never hands it out, yet it
  // lies outside every frame like any byte the reader drops, so the summary counts it.
  int64_t unpairedBytes = 0;
};

// The pre-scan: the robust reader over the cursor to the end of the input.
RobustScan scanRobust(Cursor* c, repair::Progress* progress = nullptr);

// What stands in for a damaged or lost frame (--conceal).
enum class Concealment {
  Silence,  // a frame of true silence in the stream's layout
  Repeat,   // the last intact frame's bytes again, where its length and layout are the frame's;
            // else, and after kMostRepeats of them in a row, silence
};

// The longest run of one intact frame repeated: a longer run of the same 32 ms buzzes, so the
// frames behind it become silence (bench/README.md has the figures that chose it).
constexpr uint32_t kMostRepeats = 8;

// Counters of a robust run, for its summary line.
struct RobustCounts {
  uint32_t written = 0;
  uint32_t replaced = 0;
  uint32_t patched = 0;
  uint32_t refused = 0;
  uint32_t restored = 0;
  uint32_t inserted = 0;
  uint32_t repeated = 0;  // of the replaced and inserted frames, those that repeat an intact one (not printed)
  int64_t dropped = 0;
};

// Milliseconds of `frames48`, `frames441` and `frames32` frames of 1536 samples at 48, 44.1
// and 32 kHz, rounded down.
uint64_t robustElapsedMs(uint64_t frames48, uint64_t frames441, uint64_t frames32);

// The repair pass: copies the frames the robust reader hands out over the cursor to the sink.
// Damaged frames are replaced and lost frames inserted as `conceal` says, frames of a nominal
// bit rate below the peak's are grown to the peak's size. Prints the default mode's messages,
// the restored, repeated and inserted frames, and when the run completes a summary line, to
// `messages` (null: none).
// *counts (when given) receives the counters of a completed run, the result's counts those of
// the frames handed out so far; each message is also an event of `report` (when given). The
// sink is closed.
RepairResult repairRobust(Cursor* c, repair::Sink* sink, const RobustScan& scan, Concealment conceal, FILE* messages,
                          RobustCounts* counts = nullptr, repair::Progress* progress = nullptr,
                          repair::JsonWriter* report = nullptr);

}  // namespace zaltrin
