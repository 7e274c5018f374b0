#include "ts/payload.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zaltrin::ts {

namespace {

// The piece and payload bytes of packet `p` of the source's PID at unit `unit`, as the front
// meets it.
// The held packet's piece and bytes handed on.
void releaseHeld(PayloadSource* s) {
  if (!s->holding) return;
  s->holding = false;
  s->pieces.push_back(s->held);
  s->ahead.insert(s->ahead.end(), s->heldPacket + s->held.from, s->heldPacket + s->held.from + s->held.bytes);
}

// Whether `p` (header h) is the intact copy of the held packet: the same continuity_counter,
// header and adaptation field but for transport_error_indicator, and the same payload bytes
// by the PES step from the state in front of the held one (*taken its piece, *after that state).
bool intactCopyOfHeld(const PayloadSource* s, const PacketHeader& h, const uint8_t* p, PesPiece* taken, PesState* after) {
  const uint8_t* q = s->heldPacket;
  if (h.transportError || (p[1] & 0x7F) != (q[1] & 0x7F) || p[2] != q[2] || p[3] != q[3] ||
      ((p[3] & 0x20) != 0 && p[4] != q[4]))
    return false;
  *after = s->beforeHeld;
  *taken = takePesPacket(after, h, p);
  return !taken->duplicate && !taken->continuityGap && taken->from == s->held.from &&
         taken->to - taken->from == s->held.bytes && taken->headerStart == s->held.headerStart;
}

void takeAtFront(PayloadSource* s, int64_t unit, const uint8_t* p) {
  const PacketHeader h = readPacketHeader(p);
  if (s->holding) {
    PesPiece copy;
    PesState after;
    if (intactCopyOfHeld(s, h, p, &copy, &after)) {
      s->frontPes = after;
      s->held.transportError = false;
      s->held.havePts = copy.havePts;
      s->held.pts = copy.pts;
      s->held.streamId = copy.streamId;
      s->held.pesLength = copy.pesLength;
      s->held.headerFlags = copy.headerFlags;
      s->held.refitted = copy.refitted;
      s->held.headerRebuilt = copy.headerRebuilt;
      s->held.copiedFrom = unit;
      std::memcpy(s->heldPacket, p, kPacketBytes);
      s->copies.push_back(DuplicateCopy{s->held.unitAt, unit});
    } else if (s->held.continuityGap && (s->heldPacket[1] & 0x40) == 0 && s->beforeHeld.lastContinuity >= 0 &&
               h.hasPayload && h.continuity == ((s->beforeHeld.lastContinuity + 1) & 0x0F)) {
      // This packet continues the count of the one in front of the held one: that one fits
      // nowhere in the PES.
      s->frontPes = s->beforeHeld;
      s->frontPayloadAt -= s->held.bytes;
      s->held.bytes = 0;
      s->held.continuityGap = false;
      s->held.transportError = false;
      s->held.foreign = true;
      s->foreignUnits.push_back(s->held.unitAt);
    }
    releaseHeld(s);
  }
  if (s->sinceCheckpoint++ % kCheckpointPackets == 0)
    s->checkpoints.push_back(PayloadCheckpoint{unit, s->frontPayloadAt, s->frontPes});
  const PesState before = s->frontPes;
  const PesPiece piece = takePesPacket(&s->frontPes, h, p);
  // The gap in front of the PID's last packet with a payload was a flipped bit of its counter:
  // none (packets without a payload in between leave pieces of no bytes).
  if (piece.counterFlipped)
    for (auto i = s->pieces.rbegin(); i != s->pieces.rend(); ++i)
      if (i->bytes > 0 || i->continuityGap) {
        i->continuityGap = false;
        s->counterFixes.push_back(CounterFix{i->unitAt, static_cast<uint8_t>((h.continuity - 1) & 0x0F)});
        break;
      }
  PayloadPiece k;
  k.payloadAt = s->frontPayloadAt;
  k.unitAt = unit;
  k.from = piece.from;
  k.bytes = static_cast<uint8_t>(piece.to - piece.from);
  k.transportError = h.transportError;
  k.continuityGap = piece.continuityGap;
  k.scrambled = piece.scrambled;
  k.discontinuity = piece.discontinuity;
  k.headerStart = piece.headerStart;
  k.havePts = piece.havePts;
  k.pts = piece.pts;
  k.streamId = piece.streamId;
  k.pesLength = piece.pesLength;
  k.headerFlags = piece.headerFlags;
  k.continuity = h.continuity;
  k.refitted = piece.refitted;
  k.headerRebuilt = piece.headerRebuilt;
  s->frontPayloadAt += k.bytes;
  if (h.transportError && k.bytes > 0) {
    // Its intact copy may follow.
    s->holding = true;
    s->held = k;
    s->beforeHeld = before;
    std::memcpy(s->heldPacket, p, kPacketBytes);
    return;
  }
  s->pieces.push_back(k);
  s->ahead.insert(s->ahead.end(), p + piece.from, p + piece.to);
  if (s->ahead.size() - s->aheadHead > kMostAheadBytes) {
    // Another track's walk pulled the front this far on: this one leaves the shared pass.
    s->left = true;
    s->holding = false;
    s->ahead = std::vector<uint8_t>();
    s->aheadHead = 0;
    s->pieces.clear();
    s->checkpoints.clear();
  }
}

// The next packet of the PID with payload bytes behind a look back, into source->packet; false
// at the end of the file, on a failed read or at a missing sync byte.
bool nextLookedPacket(PayloadSource* s) {
  PayloadFront* f = s->front;
  const int64_t pitch = f->layout.pitch;
  for (;;) {
    const int64_t unit = s->unitAt;
    if (unit + pitch > f->fileEnd) return false;
    while (unit >= f->surveyedUnit)
      if (!advancePayloadFront(f)) return false;
    const uint8_t* p = viewAt(&f->view, unit + f->layout.syncAt, static_cast<int32_t>(kPacketBytes));
    if (p == nullptr) return false;
    s->unitAt = unit + pitch;
    // The front passed this unit: one without its sync byte is a damaged packet, and one with an
    // intact copy is read as that copy, as there.
    uint8_t room[kPacketBytes];
    if (p[0] != kSyncByte) p = mendSyncByte(p, room);
    if (pidOfPacket(p) != s->pid || std::binary_search(s->foreignUnits.begin(), s->foreignUnits.end(), unit)) continue;
    const auto copy = std::lower_bound(s->copies.begin(), s->copies.end(), unit,
                                       [](const DuplicateCopy& c, int64_t u) { return c.unit < u; });
    if (copy != s->copies.end() && copy->unit == unit) {
      const uint8_t* q = viewAt(&f->view, copy->from + f->layout.syncAt, static_cast<int32_t>(kPacketBytes));
      if (q == nullptr) return false;
      std::memcpy(room, q, kPacketBytes);
      p = room;
    }
    const PesPiece piece = takePesPacket(&s->pes, readPacketHeader(p), p);
    if (piece.to > piece.from) {
      std::memcpy(s->packet, p, kPacketBytes);
      s->at = piece.from;
      s->to = piece.to;
      return true;
    }
  }
}

// Hands out up to n bytes of the look back into `into` (null: passes over them).
size_t takeLooked(PayloadSource* s, uint8_t* into, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (s->at == s->to && !nextLookedPacket(s)) break;
    const size_t step = std::min<size_t>(static_cast<size_t>(s->to - s->at), n - done);
    if (into != nullptr) std::memcpy(into + done, s->packet + s->at, step);
    s->at = static_cast<uint8_t>(s->at + step);
    s->payloadAt += static_cast<int64_t>(step);
    done += step;
  }
  return done;
}

// Moves the look back to payload offset `target`: on from where it stands, or from the last
// checkpoint in front of it.
void seekLooked(PayloadSource* s, int64_t target) {
  if (!s->looking || target < s->payloadAt) {
    const auto behind = std::upper_bound(s->checkpoints.begin(), s->checkpoints.end(), target,
                                         [](int64_t t, const PayloadCheckpoint& c) { return t < c.payloadAt; });
    // In front of the first checkpoint, the file's start.
    const PayloadCheckpoint c = behind == s->checkpoints.begin() ? PayloadCheckpoint{0, 0, PesState{}} : *(behind - 1);
    s->looking = true;
    s->unitAt = c.unitAt;
    s->payloadAt = c.payloadAt;
    s->pes = c.pes;
    s->at = s->to = 0;
  }
  takeLooked(s, nullptr, static_cast<size_t>(target - s->payloadAt));
}

// Hands out up to n bytes in order from aheadAt on, moving the front on while they are not
// there yet.
size_t takeAhead(PayloadSource* s, uint8_t* into, size_t n) {
  size_t done = 0;
  while (done < n && !s->left) {
    const size_t have = s->ahead.size() - s->aheadHead;
    if (have == 0) {
      if (!advancePayloadFront(s->front)) break;
      continue;
    }
    const size_t step = std::min(have, n - done);
    std::memcpy(into + done, s->ahead.data() + s->aheadHead, step);
    s->aheadHead += step;
    s->aheadAt += static_cast<int64_t>(step);
    done += step;
  }
  // Bytes handed out are dropped once they are the larger part.
  if (s->aheadHead > (size_t{1} << 16) && 2 * s->aheadHead > s->ahead.size()) {
    s->ahead.erase(s->ahead.begin(), s->ahead.begin() + static_cast<long>(s->aheadHead));
    s->aheadHead = 0;
  }
  return done;
}

// Whether the front looks into a packet of `pid` (kMissingSync: a unit without its sync byte):
// one of a track walked in the shared pass, or one the survey reads.
bool looksInto(const PayloadFront* f, uint16_t pid) {
  if (pid == kMissingSync) return true;  // a damaged packet or a lost alignment: stepAt tells
  const uint8_t index = f->sourceOf[pid];
  if (index != kNoSource && !f->sources[index]->left) return true;
  return f->survey != nullptr && surveyReads(*f->survey, pid);
}

// Takes the PIDs noted for the unit at `unit` and those behind it from the block it starts in,
// where the cursor holds that block; false where none are.
bool takeNotedPids(PayloadFront* f, int64_t unit) {
  const repair::RingBlock* k = cursorHeldBlockAt(f->file, unit);
  if (k == nullptr) return false;
  const BlockUnits* u = static_cast<const BlockUnits*>(k->work);
  const int64_t pitch = f->layout.pitch;
  if (unit < u->first || (unit - u->first) % pitch != 0) return false;
  f->notedPids = unitPidsOf(u);
  f->notedFrom = u->first;
  // Only units that lie whole in front of fileEnd are the front's.
  f->notedTo = std::min(u->first + pitch * static_cast<int64_t>(u->count), f->fileEnd - pitch + 1);
  return unit < f->notedTo;
}

// Moves the front past the noted units whose packets no one looks into, up to the first unit
// that is looked into or was not noted. Only the front's steps into a packet change what is
// looked into (the tables, the PIDs the loss survey counts, a source leaving), and none is
// taken here: a PID passed once is passed again without asking.
void passUnlooked(PayloadFront* f) {
  // After a failed read the step ends the front, as it would without the notes.
  if (!f->noted || f->file->readError) return;
  const int64_t pitch = f->layout.pitch;
  for (;;) {
    const int64_t unit = f->surveyedUnit;
    if ((unit < f->notedFrom || unit >= f->notedTo) && !takeNotedPids(f, unit)) return;
    const int64_t count = (f->notedTo - f->notedFrom + pitch - 1) / pitch;
    int64_t i = (unit - f->notedFrom) / pitch;
    for (; i < count; ++i) {
      const uint16_t pid = f->notedPids[i];
      if (pid == f->passedPid) continue;
      if (looksInto(f, pid)) break;
      f->passedPid = pid;
    }
    f->surveyedUnit = f->notedFrom + i * pitch;
    if (i < count) return;
  }
}

}  // namespace

void noteBlockUnits(void* layout, repair::RingBlock* block) {
  const PacketLayout& l = *static_cast<const PacketLayout*>(layout);
  BlockUnits* u = static_cast<BlockUnits*>(block->work);
  uint16_t* pids = reinterpret_cast<uint16_t*>(u + 1);
  const int64_t pitch = l.pitch;
  u->first = pitch > 0 ? (block->begin + pitch - 1) / pitch * pitch : block->begin;
  uint32_t n = 0;
  if (pitch > 0 && block->error == 0) {
    const int64_t ownEnd = block->begin + static_cast<int64_t>(block->own);
    const int64_t dataEnd = block->begin + static_cast<int64_t>(block->len);
    const uint8_t* p = block->data + (u->first - block->begin) + l.syncAt;
    for (int64_t at = u->first; at < ownEnd && at + pitch <= dataEnd; at += pitch, p += pitch)
      pids[n++] = p[0] == kSyncByte ? pidOfPacket(p) : kMissingSync;
  }
  u->count = n;
}

void startPayloadFront(PayloadFront* f, Cursor* file, PacketLayout layout, int64_t fileEnd, Survey* survey,
                       bool noted) {
  f->file = file;
  f->view = UnitView{};
  f->view.cursor = file;
  f->layout = layout;
  f->fileEnd = fileEnd;
  f->survey = survey;
  f->surveyedUnit = 0;
  f->ended = false;
  f->sources.clear();
  f->sourceOf.assign(8192, kNoSource);
  f->noted = noted;
  f->notedPids = nullptr;
  f->notedFrom = f->notedTo = 0;
  f->passedPid = kNoPassedPid;
  f->mendedUnit = -1;
}

void startPayloadSource(PayloadSource* s, PayloadFront* f, uint16_t pid) {
  s->front = f;
  s->pid = pid;
  s->left = false;
  s->frontPes = PesState{};
  s->frontPayloadAt = 0;
  s->sinceCheckpoint = 0;
  s->checkpoints.clear();
  s->pieces.clear();
  s->counterFixes.clear();
  s->copies.clear();
  s->foreignUnits.clear();
  s->holding = false;
  s->ahead.clear();
  s->aheadHead = 0;
  s->aheadAt = 0;
  s->looking = false;
  if (f->sources.size() < kNoSource) {
    f->sourceOf[pid] = static_cast<uint8_t>(f->sources.size());
    f->sources.push_back(s);
  }
}

bool advancePayloadFront(PayloadFront* f) {
  if (f->ended) return false;
  passUnlooked(f);
  f->passedPid = kNoPassedPid;  // this step may change what is looked into
  const int64_t unit = f->surveyedUnit;
  const int64_t pitch = f->layout.pitch;
  const auto view = [f](int64_t at) { return viewAt(&f->view, at + f->layout.syncAt, static_cast<int32_t>(kPacketBytes)); };
  const uint8_t* p = unit + pitch <= f->fileEnd ? view(unit) : nullptr;
  // A unit whose sync byte alone is wrong, behind a unit that had its own and in front of one
  // that has, is a damaged packet in its place; else the alignment is lost.
  uint8_t mended[kPacketBytes];
  if (p != nullptr && p[0] != kSyncByte && f->mendedUnit != unit - pitch) {
    const uint8_t* next = unit + 2 * pitch <= f->fileEnd ? view(unit + pitch) : nullptr;
    const bool nextInPlace = next != nullptr && next[0] == kSyncByte;
    p = view(unit);  // the look at the next unit may have moved the view
    if (p != nullptr && nextInPlace) {
      if (f->survey != nullptr) f->survey->mended.push_back(MendedSync{unit, p[0]});
      p = mendSyncByte(p, mended);
      f->mendedUnit = unit;
    }
  }
  if (p == nullptr || (f->survey != nullptr && !surveyUnit(f->survey, unit, p))) {
    f->ended = true;
    if (f->survey != nullptr) lossSurveyFinish(f->survey->losses);
    for (PayloadSource* source : f->sources) releaseHeld(source);
    return false;
  }
  f->surveyedUnit = unit + f->layout.pitch;
  if (p[0] != kSyncByte) return true;
  const uint8_t index = f->sourceOf[pidOfPacket(p)];
  if (index != kNoSource && !f->sources[index]->left) takeAtFront(f->sources[index], unit, p);
  return true;
}

repair::ReadResult readPayload(void* source, uint8_t* into, size_t want, int64_t at) {
  PayloadSource* s = static_cast<PayloadSource*>(source);
  size_t got = 0;
  if (at == s->aheadAt) {
    got = takeAhead(s, into, want);
  } else {
    seekLooked(s, at);
    if (s->looking && at == s->payloadAt) got = takeLooked(s, into, want);
  }
  const Cursor* file = s->front->file;
  return repair::ReadResult{got, s->left ? EOVERFLOW : file->readError ? file->error : 0};
}

int64_t fileOffsetOf(const PayloadSource& s, int64_t at) {
  for (auto i = piecesFrom(s, at - kFullPayload); i != s.pieces.end(); ++i) {
    const PayloadPiece& k = *i;
    if (at >= k.payloadAt && at < k.payloadAt + k.bytes)
      return k.unitAt + s.front->layout.syncAt + k.from + (at - k.payloadAt);
    // No packet carried the byte (a scrambled one, say, gives the payload none): the first
    // packet behind it.
    if (k.payloadAt >= at) return k.unitAt + s.front->layout.syncAt + (k.bytes > 0 ? k.from : 0);
  }
  return -1;
}

}  // namespace zaltrin::ts
