#include "crc.hpp"

namespace zaltrin {

uint32_t crc_table[256];

void ac3_crc_init() {
  for (uint32_t i = 0; i < 256; ++i) crc_table[i] = crcTableEntry(i);
}

uint32_t ac3_crc(const uint8_t* data, int32_t n, uint32_t crc) {
  crc &= 0xFFFF;
  for (int32_t i = 0; i < n; ++i) crc = (crc_table[data[i] ^ (crc >> 8)] ^ (crc << 8)) & 0xFFFF;
  return crc;
}

uint32_t mul_poly(uint32_t a, uint32_t b, uint32_t poly) { return mulPoly(a, b, poly); }

uint32_t pow_poly(uint32_t a, uint32_t n, uint32_t poly) { return powPoly(a, n, poly); }

uint32_t ac3_crc1_word(const uint8_t* frame, int32_t w) {
  return crc1FromForward(ac3_crc(frame + 4, 2 * w - 4, 0), w);
}

}  // namespace zaltrin
