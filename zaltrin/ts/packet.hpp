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
PacketHeader readPacketHeader(const uint8_t* packet);

// The CRC-32 of ISO/IEC 13818-1 Annex A (polynomial 0x04C11DB7, register preset to all ones,
// no reflection): 0 over a whole section with its CRC_32 field.
uint32_t crc32Mpeg2(const uint8_t* bytes, size_t n);

}  // namespace zaltrin::ts
