#include "ts/packet.hpp"

#include <array>

#include "detect.hpp"

namespace zaltrin::ts {

namespace {

constexpr std::array<uint32_t, 256> crcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = crcTable();
static_assert(kCrcTable[1] == 0x04C11DB7u && kCrcTable[255] == 0xB1F740B4u, "the MPEG-2 CRC-32 table");

}  // namespace

PacketLayout packetLayoutOf(const uint8_t* bytes, size_t n) {
  PacketLayout layout;
  layout.pitch = transportStreamPitch(bytes, n);
  // 192 bytes: the sync byte 4 bytes in (a timestamp in front), else first (4 bytes behind).
  if (layout.pitch == 192) layout.syncAt = n > 196 && bytes[4] == kSyncByte && bytes[196] == kSyncByte ? 4 : 0;
  return layout;
}

uint32_t crc32Mpeg2(const uint8_t* bytes, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = (c << 8) ^ kCrcTable[((c >> 24) ^ bytes[i]) & 0xFF];
  return c;
}

}  // namespace zaltrin::ts
