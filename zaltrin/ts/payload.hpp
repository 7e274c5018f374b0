// The PES payload of one PID as a source of bytes of the block ring (RingInput::read): the
// bytes of its PES packets back to back, offset 0 the first payload byte of the PID, read
// from the file's own cursor packet by packet. The cursor and the frame walker then run over
// it as over an elementary stream. Each packet of the PID that the reading reaches for the
// first time leaves a piece behind: where its bytes lie in the payload and in the file, and
// what its header says of them (transport_error_indicator, a continuity gap in front of it,
// a PES header with its PTS), for the plan to take in payload order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "cursor.hpp"
#include "fd.hpp"
#include "ts/packet.hpp"
#include "ts/pes.hpp"
#include "ts/survey.hpp"

namespace zaltrin::ts {

// Units read one behind the other through a cursor: the bytes of the cursor's last view stay
// where they lie until its next view, so that units inside them are taken from there without
// asking the cursor for each. Every look through the cursor by the holder goes through it.
struct UnitView {
  Cursor* cursor = nullptr;
  const uint8_t* data = nullptr;  // the bytes [from, to) of the input
  int64_t from = 0;
  int64_t to = 0;
};

// The n bytes at input offset `off` (n at most kMaxFrameBytes), null where the input ends
// first or a read failed (the cursor's readError tells).
inline const uint8_t* viewAt(UnitView* v, int64_t off, int32_t n) {
  if (off >= v->from && off + n <= v->to) return v->data + (off - v->from);
  int32_t avail = 0;
  const uint8_t* p = cursorView(v->cursor, off, n, &avail);
  if (v->cursor->readError || avail < n) {
    v->to = v->from;  // the view is gone with the cursor's next look
    return nullptr;
  }
  v->data = p;
  v->from = off;
  v->to = off + avail;
  return p;
}

// What the reader of a block of the file notes of the units that start in the block's own
// bytes, so that the front passes over the packets no one looks into without touching them:
// the PID of each unit from the one at file offset `first` on, `count` of them, each whole in
// the block (kMissingSync where its sync byte is missing). Units behind them, where the input
// ends in the block or a read failed in it, are left to the front to read.
struct BlockUnits {
  int64_t first;
  uint32_t count;
};
constexpr uint16_t kMissingSync = 0xFFFF;  // no 13-bit PID
inline const uint16_t* unitPidsOf(const BlockUnits* u) { return reinterpret_cast<const uint16_t*>(u + 1); }
// The work room of a block of `blockBytes`: a PID for each unit that can start in it.
constexpr size_t blockUnitsBytes(size_t blockBytes) {
  return sizeof(BlockUnits) + sizeof(uint16_t) * (blockBytes / kPacketBytes + 1);
}
// The ring's per-block work over a file of `layout` (a PacketLayout) read from offset 0.
void noteBlockUnits(void* layout, repair::RingBlock* block);

struct PayloadPiece {
  int64_t payloadAt = 0;  // offset of the packet's first payload byte in the PID's payload
  int64_t unitAt = 0;     // file offset of the packet's unit
  uint8_t from = 0;       // where that byte lies in the 188-byte packet
  uint8_t bytes = 0;      // payload bytes the packet carries
  bool transportError = false;
  bool continuityGap = false;  // bytes were lost in front of payloadAt
  bool scrambled = false;      // the packet's payload is not in the payload (it cannot be read)
  bool discontinuity = false;  // discontinuity_indicator: a new time base
  bool headerStart = false;    // a PES header begins in the packet
  bool havePts = false;
  uint64_t pts = 0;
  uint8_t streamId = 0;
  uint16_t pesLength = 0;
  uint8_t headerFlags = 0;
  uint8_t continuity = 0;
  bool refitted = false;  // its payload taken as its PES's last bytes (PesPiece::refitted)
  bool headerRebuilt = false;  // its PES header taken as the PID's usual one (PesPiece::headerRebuilt)
  int64_t copiedFrom = -1;  // the unit of the intact copy whose bytes stand for its own, if any
  // A packet with transport_error_indicator set and a continuity gap in front of it, whose next
  // packet continues the count of the one in front of it: another PID's, moved onto this one
  // by a damaged PID field. Its payload is not taken.
  bool foreign = false;
};

// The payload of a track goes through a ring of its own, read in the walking thread: blocks
// of 64 KiB keep the pieces held between the walk and the reading few.
constexpr size_t kPayloadBlockBytes = size_t{1} << 16;

// Packets of the PID between two checkpoints: a read behind the front starts at most this
// many packets in front of the bytes it wants.
constexpr uint32_t kCheckpointPackets = 256;

// A source's payload may run this far ahead of its walk (the other tracks' walks pulling the
// front on) before the source leaves the shared pass for one of its own.
constexpr size_t kMostAheadBytes = size_t{32} << 20;

struct PayloadSource;

// The front of one pass over the file, shared by the sources of every track walked in it: units
// below surveyedUnit were read once, handed to the survey where one rides along, and each
// track's packets left their pieces and payload bytes with its source.
struct PayloadFront {
  Cursor* file = nullptr;  // the file, over its own ring
  UnitView view;           // every look into it
  PacketLayout layout;
  int64_t fileEnd = 0;
  Survey* survey = nullptr;
  int64_t surveyedUnit = 0;
  bool ended = false;  // at the end of the file, a failed read or a missing sync byte
  std::vector<PayloadSource*> sources;
  std::vector<uint8_t> sourceOf;  // per PID: the index in sources, kNoSource for none
  // The file's ring runs noteBlockUnits: the PIDs of the units [notedFrom, notedTo) as the
  // reader of the block they start in noted them, the first at notedPids[0].
  bool noted = false;
  const uint16_t* notedPids = nullptr;
  int64_t notedFrom = 0;
  int64_t notedTo = 0;
  // A PID whose packets no one looked into when the front last passed one, until the front's
  // next step into a packet (which may change that): kNoPassedPid for none.
  uint16_t passedPid = 0;
  int64_t mendedUnit = -1;  // the last unit taken with its sync byte mended
};
constexpr uint8_t kNoSource = 0xFF;
constexpr uint16_t kNoPassedPid = 0xFFFE;  // neither a 13-bit PID nor kMissingSync

struct PayloadSource {
  PayloadFront* front = nullptr;
  uint16_t pid = 0;
  bool left = false;  // ran more than kMostAheadBytes ahead: it left the shared pass

  // The front's state for the PID: the PES state and payload offset behind its last packet.
  PesState frontPes;
  int64_t frontPayloadAt = 0;
  uint32_t sinceCheckpoint = 0;
  std::vector<PayloadCheckpoint> checkpoints;  // one per kCheckpointPackets packets, ascending
  std::deque<PayloadPiece> pieces;             // left by the front, taken off by the plan
  std::vector<CounterFix> counterFixes;        // ascending
  std::vector<DuplicateCopy> copies;           // ascending
  std::vector<int64_t> foreignUnits;           // ascending (PayloadPiece::foreign)
  // A packet with transport_error_indicator set and a payload, held until the PID's next
  // packet tells whether its intact copy follows: its piece (its bytes counted in
  // frontPayloadAt already), its bytes, and the PES state in front of it.
  bool holding = false;
  PayloadPiece held;
  PesState beforeHeld;
  uint8_t heldPacket[kPacketBytes];

  // In order: the payload from aheadAt on, as the front left it, up to frontPayloadAt.
  std::vector<uint8_t> ahead;
  size_t aheadHead = 0;
  int64_t aheadAt = 0;

  // A look back behind aheadAt: read again from the file, from a checkpoint on.
  bool looking = false;
  int64_t unitAt = 0;
  PesState pes;
  int64_t payloadAt = 0;
  uint8_t packet[kPacketBytes];  // the packet being handed out: bytes [at, to) are left
  uint8_t at = 0;
  uint8_t to = 0;
};

// Starts the front over `file`, whose units lie from offset 0 up to fileEnd; each unit it
// reaches goes to `survey` where it is not null. `noted`: the file's ring runs noteBlockUnits
// with the same layout.
void startPayloadFront(PayloadFront* front, Cursor* file, PacketLayout layout, int64_t fileEnd, Survey* survey = nullptr,
                       bool noted = false);

// Starts the source of `pid` on the front (before the front moves).
void startPayloadSource(PayloadSource* source, PayloadFront* front, uint16_t pid);

// Moves the front on past the units whose packets no one looks into, as the blocks' readers
// noted them, then by one unit; false once it has ended (the survey's losses are then
// finished).
bool advancePayloadFront(PayloadFront* front);

// RingInput::read over a PayloadSource: the payload bytes from offset `at` on. A source that
// left the shared pass reads nothing more (EOVERFLOW).
repair::ReadResult readPayload(void* source, uint8_t* into, size_t want, int64_t at);

// The first piece held whose payload begins at `at` or behind it (the pieces lie in payload
// order): where a look for the pieces around a payload offset starts, in logarithmic time.
inline std::deque<PayloadPiece>::const_iterator piecesFrom(const PayloadSource& s, int64_t at) {
  return std::lower_bound(s.pieces.begin(), s.pieces.end(), at,
                          [](const PayloadPiece& k, int64_t v) { return k.payloadAt < v; });
}

// The file offset of payload byte `at`, from the pieces still held, or of the first packet held
// behind it where none carried it; -1 when none is held.
int64_t fileOffsetOf(const PayloadSource& source, int64_t at);

}  // namespace zaltrin::ts
