// The robust repair of `zaltrin --robust`: a second frame reader beside the classic one,
// which cuts a damaged frame at an intact frame inside it, restores frames that lost only
// their sync word and reports the frames that a run of bytes outside frames has lost; and the
// two passes that decide from intact frames only and keep the stream's duration.
#pragma once

#include <cstdint>
#include <cstdio>

#include "blocksource.hpp"
#include "frame.hpp"
#include "progress.hpp"
#include "status.hpp"

namespace zaltrin {

// What the robust reader hands out, in the order the frames go to the output.
enum class RobustKind {
  Intact,    // a frame that passes both check words
  Damaged,   // a frame that fails a check word; it is replaced by silence at its header's length
  Restored,  // a frame found in bytes outside frames whose sync word alone was damaged
  Lost,      // a frame that a run of bytes outside frames stands for; silence is inserted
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

// Reads through its own window of the input, so that it can look ahead into the next frame
// and back to the start of a run of bytes outside frames; it seeks the input where needed.
constexpr int32_t kRobustWindowBytes = 1 << 20;

struct RobustReader {
  FILE* input = nullptr;
  int fd = -1;          // the input's descriptor, -1 for a stream without one
  uint8_t window[kRobustWindowBytes];
  int64_t base = 0;     // input offset of window[0]
  int32_t length = 0;   // bytes held from window[0] on
  int64_t filePos = 0;  // where the input stands
  int64_t end = -1;     // the input's length once its end was met, else -1
  bool readError = false;

  int64_t cursor = 0;    // where the next sync search begins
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

  uint8_t scratch[kMaxFrameBytes];  // a restored frame, or one cut short by the end of the input

  // Over a regular file, bytes from srcStart on come from the blocks that worker threads read
  // ahead (blocksource), looked at where they lie; srcHeld is the first block still held, with
  // the one behind it. Bytes before it (the start of a long run) are read into the window.
  bool fromSource = false;
  bool sourceError = false;  // the read of a block failed: its errno is in sourceErrno
  int sourceErrno = 0;
  int64_t srcStart = 0;
  size_t srcBlockBytes = 0;
  uint64_t srcHeld = 0;
  const SourceBlock* srcBlocks[2] = {nullptr, nullptr};
};

// Starts reading `input` from its current position.
void startRobustReader(RobustReader* reader, FILE* input);

// Starts reading descriptor fd (a regular file) from `start` through blocks that `shape`'s
// worker threads read ahead. False when the threads could not be had; then nothing started.
// The same frames come out as from startRobustReader over the same bytes. stopRobustReader
// ends the threads.
bool startRobustFileReader(RobustReader* reader, int fd, int64_t start, SourceShape shape);
void stopRobustReader(RobustReader* reader);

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
// reader. After End, reader->readError tells a read error from the end of the input.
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

// The pre-scan: the robust reader over `stream` from its current position to its end.
RobustScan scanRobust(FILE* stream, repair::Progress* progress = nullptr);

// The same over bytes [start, end) of descriptor fd (a regular file), read ahead by the
// threads of `shape`; where they test check words, their lists show whether an intact frame
// begins inside a frame.
RobustScan scanRobustFile(int fd, int64_t start, SourceShape shape, repair::Progress* progress = nullptr);

// Counters of a robust run, for its summary line.
struct RobustCounts {
  uint32_t written = 0;
  uint32_t replaced = 0;
  uint32_t patched = 0;
  uint32_t refused = 0;
  uint32_t restored = 0;
  uint32_t inserted = 0;
  int64_t dropped = 0;
};

// Milliseconds of `frames48`, `frames441` and `frames32` frames of 1536 samples at 48, 44.1
// and 32 kHz, rounded down.
uint64_t robustElapsedMs(uint64_t frames48, uint64_t frames441, uint64_t frames32);

// The repair pass: copies the frames of `input` (from its current position) to `output` as the
// robust reader hands them out. Damaged frames are replaced and lost frames inserted as silence,
// frames of a nominal bit rate below the peak's are grown to the peak's size. Prints the
// default mode's messages, the restored and inserted frames, and when the run completes a
// summary line, to `messages`. *counts (when given) receives the
// counters of a completed run.
RepairStatus repairStreamRobust(FILE* input, FILE* output, const RobustScan& scan, FILE* messages,
                                RobustCounts* counts = nullptr, repair::Progress* progress = nullptr);

// The same over bytes [start, end) of descriptor inFd (a regular file) into descriptor outFd:
// the input read ahead by the threads of `shape`, whose workers test the check words too, the
// output written by a thread of its own where threadedWriter, in the same pieces and after the
// same lines as through a stdio buffer of 256 KiB. Same bytes and lines as repairStreamRobust.
RepairStatus repairFileRobust(int inFd, int64_t start, int outFd, const RobustScan& scan, FILE* messages,
                              RobustCounts* counts, repair::Progress* progress, SourceShape shape,
                              bool threadedWriter);

}  // namespace zaltrin
