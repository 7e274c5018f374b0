// The repair of an MPEG-1 Layer II elementary stream (ISO/IEC 11172-3): the frame walk over
// the cursor, which tells intact frames from damaged, cut and foreign bytes, and the repair
// pass that hands the intact frames to the sink as they came and conceals the others at their
// own length, so that the stream keeps its frame count.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cursor.hpp"
#include "detect.hpp"
#include "mp2.hpp"
#include "passes.hpp"
#include "robust.hpp"
#include "status.hpp"

namespace zaltrin {

// Frames in a row that a header of another bitrate_index or channel configuration must hold
// for, intact, to begin a new steady stretch (a programme boundary) rather than be damage: a
// header damaged by chance whose frame length leads to two more valid headers of the same
// fields, each with its crc_check holding where protected, is as unlikely as the three frame
// headers in a row that tell MPEG audio from other bytes; one frame more would hide a real
// change behind a damaged frame for longer.
constexpr int kMp2StretchFrames = 3;

// What the walk hands out, in the order the frames go to the output.
enum class Mp2Kind : uint8_t {
  Intact,         // its header fits the stream and its crc_check holds (or it has none)
  CrcFailed,      // its header fits, its crc_check fails
  HeaderChanged,  // its header differs from the stream's in what may not change there
  Cut,            // the next frame begins before its length is reached: bytes were lost inside it
  CutByEnd,       // the input ends before its length is reached
  Id3v1Tag,       // the 128 bytes behind the last frame are an ID3v1 tag ("TAG"): no frame, kept
  End,            // no frame is left (or a read failed)
};

struct Mp2Frame {
  Mp2Kind kind = Mp2Kind::End;
  int64_t at = 0;     // its offset in the input
  // Intact: its own header. Otherwise the header its concealment takes, whose frame length is
  // the frame's in the output: its own where it fits the stream, else the stream's with the
  // padding_bit that gives the bytes the damaged frame held.
  mp2Header header;
};

struct Mp2Reader {
  Cursor* c = nullptr;
  bool blocksChecked = false;  // the ring's blocks carry the verdicts of checkMp2Block
  int64_t next = 0;         // where the next frame is expected
  bool haveStream = false;  // a header of the stream was found
  mp2Header stream;         // the last intact frame's header (the first chained one before it)
  int64_t dropped = 0;      // bytes outside every frame handed out
};

// Starts the walk at input offset `start`; `blocksChecked` where the ring's per-block work is
// checkMp2Block with mp2CheckedBytes of room.
void startMp2Reader(Mp2Reader* reader, Cursor* c, int64_t start, bool blocksChecked = false);

// The ring's per-block work for the walk: the crc_check of every protected Layer II header of
// the block's own positions whose frame the block holds whole, tested as the block is read,
// so that reader threads take that work off the walk. Frames are at least 96 bytes (32 kbit/s
// at 48 kHz): more than twice as many whose crc_check holds as fit in a block is made-up
// input, and the rest of that block is left for the walk to test.
void checkMp2Block(void* context, repair::RingBlock* block);
size_t mp2CheckedBytes(size_t blockBytes);

// The next frame:
// - the stream begins at the first chained header (a Layer II header whose frame ends at
//   another such header of the same ID, layer and sampling_frequency, or at the input's end);
// - at each frame's place, a header that differs from the last intact one only in fields that
//   change frame to frame (mp2Change::free) is a frame of its length; where the header behind
//   it does not chain and a chained header begins inside it, it was cut there;
// - a header of another bitrate_index or channel configuration begins a new steady stretch
//   where it holds for kMp2StretchFrames intact frames;
// - anything else at a frame's place reaches to the next chained header: a frame whose header
//   was damaged where that is a frame's length of the stream, an ID3v1 tag where it is the
//   input's last 128 bytes and begins with "TAG", else bytes outside frames.
// After End, reader->c->readError tells a read error from the end of the input.
Mp2Frame nextMp2Frame(Mp2Reader* reader);

// The stream as the report names it: the first intact frame's sampling frequency and mode,
// and the frames cut, of the frames replaced.
struct Mp2Stream {
  bool known = false;
  int32_t sampleRate = 0;
  uint8_t mode = 0;
  uint64_t cut = 0;
};

// The layout of `mode` as the report names it: mono, stereo, joint stereo, dual channel.
const char* mp2LayoutName(uint8_t mode);

// The repair pass: the walk from `framesAt` on, the bytes before it (an ID3v2 tag) copied
// first, and an ID3v1 tag at the end copied too. Intact frames go to the sink as they came; a damaged or cut frame is replaced, as
// `conceal` says, by true silence of its header or by the last intact frame that may stand in
// for it (kMostRepeats in a row at most). Prints a line per frame replaced and, once the run
// completes, a summary line to `messages` (null: none); each replacement is also an event of
// `report`. The sink is closed.
// `blocksChecked` as for startMp2Reader.
RepairResult repairMp2(Cursor* c, repair::Sink* sink, int64_t framesAt, bool blocksChecked, Concealment conceal,
                       FILE* messages, Mp2Stream* stream, repair::Progress* progress = nullptr,
                       repair::JsonWriter* report = nullptr);

// The plan of an MP2 file's repair: its length and snapshot, as the one pass reads them.
RepairPlan planMp2(int inFd, const RepairOptions& options);

// The one pass of an MP2 file's repair from `inFd` into `outFd`: silence for what is damaged
// unless --robust repeats (its --conceal). InputChanged as for runRepair.
RepairResult runMp2Repair(int inFd, int outFd, const RepairPlan& plan, const Mp2Start& start, FILE* messages,
                          Mp2Stream* stream);

}  // namespace zaltrin
