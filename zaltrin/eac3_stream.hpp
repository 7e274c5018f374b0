// The repair of an E-AC-3 elementary stream (A/52 Annex E): the frame walk over the cursor,
// which tells intact frames from damaged, cut and foreign bytes and keeps each substream's
// steady values, and the repair pass that hands intact frames to the sink as they came and
// conceals the others at their own length by frames of their own substream, so that the stream
// keeps its frame count. AC-3 frames among them (an AC-3 core with an E-AC-3 extension) are
// frames of a substream of their own, checked by crc1 and crc2 and concealed by AC-3 silence.
#pragma once

#include <cstdint>
#include <cstdio>

#include "conceal.hpp"
#include "cursor.hpp"
#include "eac3.hpp"
#include "passes.hpp"
#include "robust.hpp"
#include "silence_syntax.hpp"
#include "status.hpp"

namespace zaltrin {

// The tracks a stream's frames fall in: E-AC-3's sixteen substreams (eac3SubstreamIndex),
// then the AC-3 frames.
constexpr int32_t kAc3Track = kEac3Substreams;
constexpr int32_t kSyncTracks = kEac3Substreams + 1;

// One syncframe's header, of either format: bsid 10 or lower is A/52 (AC-3), 11 to 16 Annex E.
struct SyncHeader {
  bool eac3 = false;
  int32_t frameBytes = 0;
  int32_t track = 0;       // eac3SubstreamIndex, or kAc3Track
  Eac3Steady steady;       // AC-3: its sample rate, six blocks, acmod and lfeon
  Eac3Header eac3Header;   // E-AC-3
  uint8_t sizeByte = 0;    // AC-3: byte 4 (fscod, frmsizecod)
  SilenceLayout layout;    // AC-3: the bsi its silence copies
};

// Reads the header of the frame at bytes[0] (`avail` bytes there): false when it is none.
bool readSyncHeader(const uint8_t* bytes, int32_t avail, SyncHeader* header);

enum class Eac3Kind : uint8_t {
  Intact,         // its check words hold and its steady values are its substream's
  CrcFailed,      // its header fits, a check word fails
  HeaderChanged,  // its sample rate, block count or layout disagrees with its substream's
  Cut,            // a sync word in step begins before its length is reached
  CutByEnd,       // the input ends before its length is reached
  End,            // no frame is left (or a read failed)
};

struct Eac3Frame {
  Eac3Kind kind = Eac3Kind::End;
  int64_t at = 0;
  // Intact: its own header. Otherwise the header its concealment takes: its substream's last
  // intact one with the frame's own length where its steady values disagree, else its own.
  SyncHeader header;
};

struct Eac3Reader {
  Cursor* c = nullptr;
  int64_t next = 0;
  bool started = false;           // the first sync word in step was found
  bool known[kSyncTracks] = {};   // a frame of the track was intact
  SyncHeader last[kSyncTracks];   // its last intact frame's header
  int32_t previous = -1;          // the track of the frame handed out last
  int32_t follows[kSyncTracks];   // the track whose frame came behind a frame of each track
  int64_t dropped = 0;            // bytes outside every frame handed out
  uint8_t scratch[kEac3MaxFrameBytes];
};

void startEac3Reader(Eac3Reader* reader, Cursor* c);

// The next frame:
// - the stream begins at the first sync word in step: a frame whose check words hold, or that
//   ends where another header begins (or at the input's end);
// - at each frame's place, a header of a frame whose check words hold is intact unless its
//   steady values differ from its substream's; where they fail, a sync word in step inside the
//   frame, where the header behind it is none, cuts it there;
// - anything else at a frame's place reaches to the next sync word in step: a frame whose
//   header was damaged where that is the length of the last intact frame of the substream that
//   follows the frame before, else bytes outside frames.
// After End, reader->c->readError tells a read error from the end of the input.
Eac3Frame nextEac3Frame(Eac3Reader* reader);

// Per track, as the summary and the report name them.
struct Eac3TrackCounts {
  uint64_t read = 0, replaced = 0, repeated = 0;
};

// What the report says of the stream: the first intact frame's rate and layout (of the first
// independent substream, or AC-3), the frames cut, the seconds in and out by that substream's
// clock, and the counts of each track.
struct Eac3Stream {
  bool known = false;
  int32_t sampleRate = 0;
  uint8_t acmod = 0, lfeon = 0;
  uint64_t cut = 0;
  uint64_t micros = 0;  // the time of the last frame's end
  Eac3TrackCounts tracks[kSyncTracks];
};

// The track as lines and the report name it: "independent substream 0", "AC-3".
void eac3TrackName(int32_t track, char* name, size_t room);

// The repair pass: intact frames go to the sink as they came; a damaged or cut frame is
// replaced, as `conceal` says, by true silence of its header or by its substream's last intact
// frame (kMostRepeats in a row at most). Prints a line per frame replaced and, once the run
// completes, the summary to `messages` (null: none); each replacement is also an event of
// `report`. The sink is closed.
RepairResult repairEac3(Cursor* c, repair::Sink* sink, Concealment conceal, FILE* messages, Eac3Stream* stream,
                        repair::Progress* progress = nullptr, repair::JsonWriter* report = nullptr);

// The one pass of an E-AC-3 file's repair from `inFd` into `outFd` as `plan` (which found it
// holds E-AC-3, and its byte order) says: silence for what is damaged unless --robust repeats
// (its --conceal). InputChanged as for runRepair.
RepairResult runEac3Repair(int inFd, int outFd, const RepairPlan& plan, FILE* messages, Eac3Stream* stream);

}  // namespace zaltrin
