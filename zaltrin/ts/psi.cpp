#include "ts/psi.hpp"

#include <algorithm>
#include <cstring>

namespace zaltrin::ts {

namespace {

constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr uint8_t kRegistrationDescriptor = 0x05;
constexpr uint8_t kAc3Descriptor = 0x6A;           // ETSI EN 300 468: AC-3
constexpr uint8_t kEnhancedAc3Descriptor = 0x7A;   // ETSI EN 300 468: enhanced AC-3
constexpr uint8_t kStreamTypeAtscAc3 = 0x81;
constexpr uint8_t kStreamTypeAtscEac3 = 0x87;
constexpr uint8_t kStreamTypePrivatePes = 0x06;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void addTrack(ProgramTables* t, uint16_t pid, AudioFormat format, uint8_t streamType) {
  for (int i = 0; i < t->trackCount; ++i)
    if (t->tracks[i].pid == pid) return;
  if (t->trackCount == kMaxTracks) {
    t->full = true;
    return;
  }
  t->tracks[t->trackCount++] = Track{pid, format, streamType};
}

// The audio format an elementary stream entry signals, from its stream_type and descriptors.
bool audioFormatOf(uint8_t streamType, const uint8_t* descriptors, size_t n, AudioFormat* format) {
  bool ac3 = streamType == kStreamTypeAtscAc3;
  bool eac3 = streamType == kStreamTypeAtscEac3;
  for (size_t at = 0; at + 2 <= n;) {
    const uint8_t tag = descriptors[at];
    const size_t length = descriptors[at + 1];
    if (at + 2 + length > n) break;
    const uint8_t* body = descriptors + at + 2;
    if (streamType == kStreamTypePrivatePes && tag == kAc3Descriptor) ac3 = true;
    if (streamType == kStreamTypePrivatePes && tag == kEnhancedAc3Descriptor) eac3 = true;
    if (tag == kRegistrationDescriptor && length >= 4 && std::memcmp(body, "AC-3", 4) == 0) ac3 = true;
    at += 2 + length;
  }
  if (eac3) {
    *format = AudioFormat::Eac3;
    return true;
  }
  if (ac3) *format = AudioFormat::Ac3;
  return ac3;
}

void takePat(ProgramTables* t, const uint8_t* s, size_t n) {
  const int version = (s[5] >> 1) & 0x1F;
  if (version == t->patVersion) return;
  t->patVersion = version;
  // Entries of 4 bytes between the 8-byte header and the CRC_32; program_number 0 names the
  // network PID.
  for (size_t at = 8; at + 4 + 4 <= n; at += 4) {
    const uint16_t program = u16(s + at);
    const uint16_t pid = u16(s + at + 2) & 0x1FFF;
    if (program == 0) continue;
    const bool known = std::any_of(t->pmts, t->pmts + t->pmtCount, [pid](const ProgramMapPid& p) { return p.pid == pid; });
    if (known) continue;
    if (t->pmtCount == kMaxPrograms) {
      t->full = true;
      continue;
    }
    t->pmts[t->pmtCount].pid = pid;
    t->isTablePid[pid] = 1;
    t->pmts[t->pmtCount].version = -1;
    t->pmts[t->pmtCount].section = SectionBuffer{};
    ++t->pmtCount;
  }
}

void takePmt(ProgramTables* t, ProgramMapPid* pmt, const uint8_t* s, size_t n) {
  const int version = (s[5] >> 1) & 0x1F;
  if (version == pmt->version || n < 12 + 4) return;
  pmt->version = version;
  const size_t programInfo = u16(s + 10) & 0x0FFF;
  const size_t end = n - 4;  // the CRC_32
  for (size_t at = 12 + programInfo; at + 5 <= end;) {
    const uint8_t streamType = s[at];
    const uint16_t pid = u16(s + at + 1) & 0x1FFF;
    const size_t info = u16(s + at + 3) & 0x0FFF;
    if (at + 5 + info > end) break;
    AudioFormat format = AudioFormat::Ac3;
    if (audioFormatOf(streamType, s + at + 5, info, &format)) addTrack(t, pid, format, streamType);
    at += 5 + info;
  }
}

// A whole section of `pid`: taken when its CRC_32 matches and it is the current one.
void takeSection(ProgramTables* t, uint16_t pid, const uint8_t* s, size_t n) {
  if (n < 12 || (s[1] & 0x80) == 0) return;  // section_syntax_indicator 1 for both tables
  if (crc32Mpeg2(s, n) != 0) {
    ++t->badSections;
    return;
  }
  if ((s[5] & 0x01) == 0) return;  // current_next_indicator 0: not yet applicable
  if (pid == kPatPid && s[0] == kPatTableId) {
    takePat(t, s, n);
    return;
  }
  for (int i = 0; i < t->pmtCount; ++i)
    if (t->pmts[i].pid == pid && s[0] == kPmtTableId) takePmt(t, &t->pmts[i], s, n);
}

// Appends up to n bytes to the section being gathered; returns how many it took. A complete
// section is taken and gathering ends.
size_t gather(ProgramTables* t, uint16_t pid, SectionBuffer* b, const uint8_t* p, size_t n) {
  size_t used = 0;
  if (b->have < 3) {  // table_id and section_length first
    used = std::min<size_t>(3 - b->have, n);
    std::memcpy(b->bytes + b->have, p, used);
    b->have += used;
    if (b->have < 3) return used;
  }
  const size_t need = 3 + (static_cast<size_t>(b->bytes[1] & 0x0F) << 8 | b->bytes[2]);
  if (need > kMaxSectionBytes) {
    b->collecting = false;
    return n;
  }
  const size_t step = std::min(need - b->have, n - used);
  std::memcpy(b->bytes + b->have, p + used, step);
  b->have += step;
  used += step;
  if (b->have == need) {
    b->collecting = false;
    takeSection(t, pid, b->bytes, need);
  }
  return used;
}

void takeSectionPacket(ProgramTables* t, SectionBuffer* b, const PacketHeader& h, const uint8_t* packet) {
  if (!h.hasPayload || h.scrambling != 0) return;
  const int expected = (b->lastContinuity + 1) & 0x0F;
  if (b->lastContinuity >= 0 && h.continuity == b->lastContinuity) return;  // a duplicate packet
  if (b->lastContinuity >= 0 && h.continuity != expected && !h.discontinuity) b->collecting = false;
  b->lastContinuity = h.continuity;
  if (h.transportError) {
    b->collecting = false;
    return;
  }
  const uint8_t* p = packet + h.payloadAt;
  size_t n = kPacketBytes - h.payloadAt;
  if (!h.payloadStart) {
    if (b->collecting) gather(t, h.pid, b, p, n);
    return;
  }
  const size_t pointer = p[0];  // pointer_field: bytes of the section before that end here
  ++p;
  --n;
  if (pointer > n) {
    b->collecting = false;
    return;
  }
  if (b->collecting) gather(t, h.pid, b, p, pointer);
  p += pointer;
  n -= pointer;
  // Sections one behind the other, up to stuffing bytes 0xFF.
  while (n > 0 && p[0] != 0xFF) {
    b->have = 0;
    b->collecting = true;
    const size_t used = gather(t, h.pid, b, p, n);
    if (b->collecting) break;  // goes on in the next packet
    p += used;
    n -= used;
  }
}

}  // namespace

void takeProgramPacket(ProgramTables* t, const PacketHeader& h, const uint8_t* packet) {
  if (h.pid == kPatPid) {
    takeSectionPacket(t, &t->pat, h, packet);
    return;
  }
  for (int i = 0; i < t->pmtCount; ++i)
    if (t->pmts[i].pid == h.pid) {
      takeSectionPacket(t, &t->pmts[i].section, h, packet);
      return;
    }
}

const Track* trackOn(const ProgramTables& t, uint16_t pid) {
  for (int i = 0; i < t.trackCount; ++i)
    if (t.tracks[i].pid == pid) return &t.tracks[i];
  return nullptr;
}

}  // namespace zaltrin::ts
