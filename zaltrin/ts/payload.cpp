#include "ts/payload.hpp"

#include <algorithm>
#include <cstring>

namespace zaltrin::ts {

namespace {

// The front's step over one unit: the survey's look, and the PID's packet's piece (*piece, and
// true in *ours). False once the front has ended.
bool stepFront(PayloadSource* s, const uint8_t** packet, PesPiece* piece, bool* ours) {
  *ours = false;
  if (s->frontEnded) return false;
  const int64_t unit = s->surveyedUnit;
  const uint8_t* p = unit + s->layout.pitch <= s->fileEnd
                         ? viewAt(&s->view, unit + s->layout.syncAt, static_cast<int32_t>(kPacketBytes))
                         : nullptr;
  if (p == nullptr || (s->survey != nullptr && !surveyUnit(s->survey, unit, p))) {
    s->frontEnded = true;
    if (s->survey != nullptr) lossSurveyFinish(s->survey->losses);
    return false;
  }
  s->surveyedUnit = unit + s->layout.pitch;
  *packet = p;
  if (p[0] != kSyncByte || pidOfPacket(p) != s->pid) return true;
  const PacketHeader h = readPacketHeader(p);
  if (s->sinceCheckpoint++ % kCheckpointPackets == 0)
    s->checkpoints.push_back(PayloadCheckpoint{unit, s->frontPayloadAt, s->frontPes});
  *piece = takePesPacket(&s->frontPes, h, p);
  *ours = true;
  PayloadPiece k;
  k.payloadAt = s->frontPayloadAt;
  k.unitAt = unit;
  k.from = piece->from;
  k.bytes = static_cast<uint8_t>(piece->to - piece->from);
  k.transportError = h.transportError;
  k.continuityGap = piece->continuityGap;
  k.scrambled = piece->scrambled;
  k.discontinuity = h.discontinuity;
  k.headerStart = piece->headerStart;
  k.havePts = piece->havePts;
  k.pts = piece->pts;
  k.streamId = piece->streamId;
  k.pesLength = piece->pesLength;
  k.headerFlags = piece->headerFlags;
  k.continuity = h.continuity;
  s->pieces.push_back(k);
  s->frontPayloadAt += k.bytes;
  return true;
}

// Takes the next packet of the PID with payload bytes into source->packet; false at the end
// of the file, on a failed read (the file cursor's readError tells) or at a missing sync byte.
// At the front, the reading takes the front's step itself; behind it (after a look back) it
// reads the units again.
bool nextPacket(PayloadSource* s) {
  const int64_t pitch = s->layout.pitch;
  for (;;) {
    const int64_t unit = s->unitAt;
    if (unit + pitch > s->fileEnd) return false;
    const uint8_t* p = nullptr;
    PesPiece piece;
    if (unit == s->surveyedUnit) {
      bool ours = false;
      if (!stepFront(s, &p, &piece, &ours)) return false;
      s->unitAt = unit + pitch;
      if (!ours) continue;
      s->pes = s->frontPes;  // the reading stands where the front does
    } else {
      while (unit > s->surveyedUnit)
        if (!advancePayloadFront(s)) return false;
      p = viewAt(&s->view, unit + s->layout.syncAt, static_cast<int32_t>(kPacketBytes));
      if (p == nullptr) return false;
      s->unitAt = unit + pitch;
      if (p[0] != kSyncByte || pidOfPacket(p) != s->pid) continue;
      piece = takePesPacket(&s->pes, readPacketHeader(p), p);
    }
    if (piece.to > piece.from) {
      std::memcpy(s->packet, p, kPacketBytes);
      s->at = piece.from;
      s->to = piece.to;
      return true;
    }
  }
}

// Hands out up to n bytes into `into` (null: passes over them).
size_t take(PayloadSource* s, uint8_t* into, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (s->at == s->to && !nextPacket(s)) break;
    const size_t step = std::min<size_t>(static_cast<size_t>(s->to - s->at), n - done);
    if (into != nullptr) std::memcpy(into + done, s->packet + s->at, step);
    s->at = static_cast<uint8_t>(s->at + step);
    s->payloadAt += static_cast<int64_t>(step);
    done += step;
  }
  return done;
}

// Moves the reading to payload offset `target`: on from where it stands, or from the last
// checkpoint in front of it.
void seekPayload(PayloadSource* s, int64_t target) {
  if (target < s->payloadAt) {
    const auto behind = std::upper_bound(s->checkpoints.begin(), s->checkpoints.end(), target,
                                         [](int64_t t, const PayloadCheckpoint& c) { return t < c.payloadAt; });
    if (behind == s->checkpoints.begin()) return;  // nothing is in front of the first packet
    const PayloadCheckpoint& c = *(behind - 1);
    s->unitAt = c.unitAt;
    s->payloadAt = c.payloadAt;
    s->pes = c.pes;
    s->at = s->to = 0;
  }
  take(s, nullptr, static_cast<size_t>(target - s->payloadAt));
}

}  // namespace

void startPayloadSource(PayloadSource* s, Cursor* file, PacketLayout layout, int64_t fileEnd, uint16_t pid,
                        Survey* survey) {
  s->file = file;
  s->view = UnitView{};
  s->view.cursor = file;
  s->layout = layout;
  s->fileEnd = fileEnd;
  s->pid = pid;
  s->unitAt = 0;
  s->pes = PesState{};
  s->payloadAt = 0;
  s->at = s->to = 0;
  s->survey = survey;
  s->surveyedUnit = 0;
  s->frontPes = PesState{};
  s->frontPayloadAt = 0;
  s->frontEnded = false;
  s->sinceCheckpoint = 0;
  s->checkpoints.clear();
  s->pieces.clear();
}

bool advancePayloadFront(PayloadSource* s) {
  const uint8_t* p = nullptr;
  PesPiece piece;
  bool ours = false;
  return stepFront(s, &p, &piece, &ours);
}

repair::ReadResult readPayload(void* source, uint8_t* into, size_t want, int64_t at) {
  PayloadSource* s = static_cast<PayloadSource*>(source);
  if (at != s->payloadAt) seekPayload(s, at);
  const size_t got = at == s->payloadAt ? take(s, into, want) : 0;
  return repair::ReadResult{got, s->file->readError ? s->file->error : 0};
}

int64_t fileOffsetOf(const PayloadSource& s, int64_t at) {
  for (const PayloadPiece& k : s.pieces)
    if (at >= k.payloadAt && at < k.payloadAt + k.bytes) return k.unitAt + s.layout.syncAt + k.from + (at - k.payloadAt);
  return -1;
}

}  // namespace zaltrin::ts
