#include "ts/survey.hpp"

namespace zaltrin::ts {

bool surveyUnit(Survey* s, int64_t unit, const uint8_t* packet) {
  if (packet[0] != kSyncByte) {
    if (s->misalignedAt < 0) s->misalignedAt = unit;
    return false;
  }
  const uint16_t pid = pidOfPacket(packet);
  if (!surveyReads(*s, pid)) return true;
  if (mayCarryProgramTable(*s->tables, pid)) takeProgramPacket(s->tables, readPacketHeader(packet), packet);
  if (lossSurveyCounts(s->losses, packet)) takeLossPacket(s->losses, unit, readPacketHeader(packet), packet);
  return true;
}

bool surveyReads(const Survey& s, uint16_t pid) {
  return pid != kNullPid && (mayCarryProgramTable(*s.tables, pid) || lossSurveyMayCount(s.losses, pid));
}

}  // namespace zaltrin::ts
