// What the plan of a transport stream repair collects for the copy: per track, the edits of its
// payload (silence, repeats and patched bytes, at the offsets of the payload as it goes out),
// the packets to insert where packets were lost, the PES headers to write again, and the counts
// for its summary; for the file, the packets whose transport_error_indicator is cleared. No
// edit knows an audio format: silence is a recipe the track's format builds.
#pragma once

#include <cstdint>
#include <vector>

#include "passes.hpp"
#include "ts/frame_format.hpp"
#include "ts/packet.hpp"
#include "ts/pes.hpp"
#include "ts/psi.hpp"
#include "ts/survey.hpp"

namespace zaltrin::ts {

enum class TsVerdict { Repairable, NotAligned, ParityPackets, NoAc3Track, ReadError };

// A change to a track's payload bytes [at, at + bytes): a frame of silence that the track's
// format builds from `recipe`, the bytes of the intact frame at sourceAt repeated (the robust
// repair's concealment), or, for a frame that lost only its first bytes (the AC-3 sync word),
// those bytes written. Offsets count the payload as it goes out: the payload read, with the
// inserted bytes in it.
struct PayloadEdit {
  enum class Kind : uint8_t { Silence, Patch, Repeat };
  Kind kind = Kind::Silence;
  int64_t at = 0;
  int32_t bytes = 0;
  uint8_t patch[4] = {};  // Patch: the bytes written
  SilenceRecipe recipe;   // Silence, and a Repeat whose source did not pass
  int64_t sourceAt = 0;  // Repeat: the intact frame repeated, where it goes out (it is not edited)
};

// Packets of a track inserted where packets were lost: they carry the payload bytes
// [at, at + bytes) as it goes out, behind a new PES header where headerBytes is not 0, and take
// the continuity_counter values from firstContinuity on. They go into the places of null
// packets between the track's packets at prevUnit and gapUnit, the rest in front of gapUnit.
struct Insertion {
  int64_t prevUnit = -1;
  int64_t gapUnit = 0;
  int64_t realAt = 0;  // the payload offset, as read, of the first byte behind the gap
  int64_t at = 0;
  int32_t bytes = 0;
  uint8_t header[14] = {};
  uint8_t headerBytes = 0;
  uint8_t firstContinuity = 0;
  uint16_t packets = 0;
};

// A PES header in a packet with transport_error_indicator set, written as its neighbours say:
// the PTS one PES after the last, the PES_packet_length that adds up.
struct HeaderFix {
  int64_t unit = 0;
  bool fixPts = false;
  uint64_t pts = 0;
  bool fixLength = false;
  uint16_t length = 0;
  // The start code, stream_id, byte 6 and header layout (14 bytes, a PTS alone) written too.
  bool rebuild = false;
  uint8_t streamId = 0;
  uint8_t flags = 0;
};

// What the plan found in one track, and did to it.
struct TrackCounts {
  uint32_t intact = 0;        // frames that pass every test, kept
  uint32_t replaced = 0;      // frames replaced with silence
  uint32_t inserted = 0;      // lost frames inserted as silence
  uint32_t repeated = 0;      // of the replaced and inserted frames, those that repeat the last intact one
  uint32_t replacedByRepeat = 0;  // of the replaced frames, those
  uint32_t packetsInserted = 0;
  uint32_t restored = 0;      // frames whose sync word alone was damaged, restored
  uint32_t gaps = 0;          // places where bytes were lost or left as they are
  uint32_t errorPackets = 0;  // packets with transport_error_indicator set
  uint32_t errorCleared = 0;  // of them, those whose flag is cleared
  uint32_t headersRebuilt = 0;  // PES headers of such packets written as their neighbours say
  uint32_t scrambled = 0;     // scrambled packets, left as they are
};

// Whether the repair leaves damage in the track: a place left as it is (a loss with nothing to
// go by, bytes outside frames, a scrambled stretch, a new time base nothing is filled across),
// a scrambled packet, or a packet whose transport_error_indicator stays set.
inline bool damageLeft(const TrackCounts& k) {
  return k.gaps > 0 || k.scrambled > 0 || k.errorCleared < k.errorPackets;
}

// One line of the plan as an event of the JSON report: a frame replaced, inserted or restored,
// or a gap left, at a byte of the input and a time from the track's first PTS.
struct TrackEvent {
  const char* kind = "";
  int64_t offset = 0;
  int64_t micros = 0;
};

struct TrackPlan {
  Track track;
  const FrameFormat* format = nullptr;
  std::vector<TrackEvent> events;
  std::vector<int64_t> clearErrorAt;  // units whose transport_error_indicator is cleared, ascending
  // Units whose adaptation field is written anew, their payload the last bytes their PES owed
  // (PesPiece::refitted), ascending.
  std::vector<int64_t> refitAt;
  SilenceRecipe recipe;  // of the last frame kept: what its summary tells of the frames
  std::vector<PayloadEdit> edits;  // ascending, apart
  std::vector<Insertion> insertions;  // ascending
  std::vector<HeaderFix> headerFixes; // ascending
  std::vector<CounterFix> counterFixes;  // ascending
  std::vector<DuplicateCopy> copies;     // ascending
  std::vector<int64_t> foreignUnits;     // ascending: packets of other PIDs moved onto this one
  // Where the copy can take up the track's packets: one per kCheckpointPackets of them, in the
  // payload as read (without insertions), ascending.
  std::vector<PayloadCheckpoint> checkpoints;
  TrackCounts counts;
};

struct TsPlan {
  TsVerdict verdict = TsVerdict::Repairable;
  int error = 0;             // errno of a read error
  int64_t misalignedAt = 0;  // NotAligned: the unit whose sync byte is missing
  PacketLayout layout;
  int64_t end = 0;           // the input's length as the plan read it
  std::vector<TrackPlan> tracks;      // the AC-3 tracks
  std::vector<int64_t> clearErrorAt;  // units whose transport_error_indicator is cleared, ascending
  std::vector<HeaderFix> headerFixes; // every track's, ascending
  std::vector<CounterFix> counterFixes;  // every track's, ascending
  std::vector<DuplicateCopy> copies;     // every track's, ascending
  std::vector<MendedSync> mendedSync;  // units written with their sync byte, ascending
  InputSnapshot snapshot;             // the input as the plan found it
};

// Whether any track of the plan is left with damage (damageLeft of its counts).
inline bool damageLeft(const TsPlan& plan) {
  for (const TrackPlan& t : plan.tracks)
    if (damageLeft(t.counts)) return true;
  return false;
}

}  // namespace zaltrin::ts
