// MPEG-2 transport stream packets (ISO/IEC 13818-1, 2.4.3): the fields of the packet header
// and the adaptation field that the repair reads, where a packet lies in its unit of 188, 192
// or 204 bytes, and the CRC-32 of the PSI sections.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zaltrin::ts {

constexpr size_t kPacketBytes = 188;
constexpr int32_t kFullPayload = 184;  // payload bytes of a packet without an adaptation field
constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNullPid = 0x1FFF;

// How packets lie in the file: a unit of `pitch` bytes each, the 188-byte packet from byte
// `syncAt` of its unit on (4 behind an arrival timestamp in front of it). pitch 0: no
// transport stream.
struct PacketLayout {
  int pitch = 0;
  int syncAt = 0;
};

// The layout of a transport stream whose first bytes are bytes[0, n) (transportStreamPitch).
PacketLayout packetLayoutOf(const uint8_t* bytes, size_t n);

struct PacketHeader {
  uint16_t pid = 0;
  bool transportError = false;  // transport_error_indicator
  bool payloadStart = false;    // payload_unit_start_indicator
  uint8_t scrambling = 0;       // transport_scrambling_control
  bool hasPayload = false;      // adaptation_field_control: a payload follows
  uint8_t continuity = 0;       // continuity_counter
  bool discontinuity = false;   // discontinuity_indicator of the adaptation field
  uint8_t payloadAt = 188;      // offset of the payload in the packet; 188 when it has none
};

inline uint16_t pidOfPacket(const uint8_t* packet) { return static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]); }

// The header of the 188-byte packet at `packet` (its sync byte first). An adaptation_field_length
// that leaves no room for the payload the adaptation_field_control announces leaves it none.
// Inline: it is read for every packet the plan and the copy look into, and a call returning
// the record through memory costs more than the reading.
inline PacketHeader readPacketHeader(const uint8_t* p) {
  PacketHeader h;
  h.transportError = (p[1] & 0x80) != 0;
  h.payloadStart = (p[1] & 0x40) != 0;
  h.pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
  h.scrambling = static_cast<uint8_t>(p[3] >> 6);
  const uint8_t control = (p[3] >> 4) & 0x3;
  h.continuity = p[3] & 0x0F;
  h.hasPayload = (control & 0x1) != 0;
  size_t at = 4;
  if ((control & 0x2) != 0) {
    const size_t length = p[4];  // adaptation_field_length
    if (length > 0) h.discontinuity = (p[5] & 0x80) != 0;
    at = 5 + length;
  }
  // 183 bytes of adaptation field at most where a payload follows, 183 exactly where none does.
  if (!h.hasPayload || at >= kPacketBytes) {
    h.hasPayload = false;
    at = kPacketBytes;
  }
  h.payloadAt = static_cast<uint8_t>(at);
  return h;
}

// The header of a packet of `pid` without transport_error_indicator, not scrambled, with a
// payload and no adaptation field (writeStuffing adds one): bytes 0 to 3.
inline void writePacketHeader(uint8_t* p, uint16_t pid, bool payloadStart, uint8_t continuity) {
  p[0] = kSyncByte;
  p[1] = static_cast<uint8_t>((payloadStart ? 0x40 : 0x00) | pid >> 8);
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x10 | (continuity & 0x0F));
}

// The adaptation field of packet `p` written as stuffing alone (no flags, stuffing_bytes 0xFF),
// so that its payload begins at `payloadAt` (4: no adaptation field), and
// adaptation_field_control to say so: what readPacketHeader then reads as payloadAt.
inline void writeStuffing(uint8_t* p, uint8_t payloadAt) {
  p[3] = static_cast<uint8_t>((p[3] & 0xCF) | (payloadAt == 4 ? 0x10 : 0x30));
  if (payloadAt == 4) return;
  p[4] = static_cast<uint8_t>(payloadAt - 5);  // adaptation_field_length
  if (payloadAt > 5) {
    p[5] = 0x00;
    for (size_t i = 6; i < payloadAt; ++i) p[i] = 0xFF;
  }
}

// A packet whose sync byte alone is wrong, copied into `room` as a damaged packet: the sync byte
// written, transport_error_indicator set. Returns room.
inline const uint8_t* mendSyncByte(const uint8_t* packet, uint8_t* room) {
  for (size_t i = 0; i < kPacketBytes; ++i) room[i] = packet[i];
  room[0] = kSyncByte;
  room[1] |= 0x80;
  return room;
}

// The CRC-32 of ISO/IEC 13818-1 Annex A (polynomial 0x04C11DB7, register preset to all ones,
// no reflection): 0 over a whole section with its CRC_32 field.
uint32_t crc32Mpeg2(const uint8_t* bytes, size_t n);

}  // namespace zaltrin::ts
