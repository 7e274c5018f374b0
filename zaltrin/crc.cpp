#include "crc.hpp"

#include <mutex>

namespace zaltrin {

uint32_t crc_table[256];

namespace {

// Slicing tables: entry x of row k is the CRC of byte x followed by k zero bytes (row 0 is
// crc_table), so that eight bytes advance the register with eight independent lookups.
uint16_t sliceTable[8][256];

// The kernel ac3_crc runs, chosen once by ac3_crc_init.
ClmulLevel kernelLevel = ClmulLevel::None;

}  // namespace

namespace {

void fillTables() {
  for (uint32_t i = 0; i < 256; ++i) {
    crc_table[i] = crcTableEntry(i);
    sliceTable[0][i] = static_cast<uint16_t>(crc_table[i]);
  }
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i) {
      const uint32_t prev = sliceTable[k - 1][i];
      sliceTable[k][i] = static_cast<uint16_t>((crc_table[prev >> 8] ^ (prev << 8)) & 0xFFFF);
    }
  kernelLevel = ac3_crc_clmul_level();
}

}  // namespace

// Filled once, whoever calls first: repairs running at once in one process only read them.
void ac3_crc_init() {
  static std::once_flag filled;
  std::call_once(filled, fillTables);
}

uint32_t ac3_crc(const uint8_t* data, int32_t n, uint32_t crc) {
  if (kernelLevel != ClmulLevel::None) return ac3_crc_clmul(data, n, crc, kernelLevel);
  return ac3_crc_table(data, n, crc);
}

uint32_t ac3_crc_table(const uint8_t* data, int32_t n, uint32_t crc) {
  crc &= 0xFFFF;
  int32_t i = 0;
  // The register enters as an XOR onto the first two bytes of each group of eight.
  for (; i + 8 <= n; i += 8) {
    const uint8_t* d = data + i;
    crc = sliceTable[7][d[0] ^ (crc >> 8)] ^ sliceTable[6][d[1] ^ (crc & 0xFF)] ^ sliceTable[5][d[2]] ^
          sliceTable[4][d[3]] ^ sliceTable[3][d[4]] ^ sliceTable[2][d[5]] ^ sliceTable[1][d[6]] ^
          sliceTable[0][d[7]];
  }
  for (; i < n; ++i) crc = (crc_table[data[i] ^ (crc >> 8)] ^ (crc << 8)) & 0xFFFF;
  return crc;
}

uint32_t mul_poly(uint32_t a, uint32_t b, uint32_t poly) { return mulPoly(a, b, poly); }

uint32_t pow_poly(uint32_t a, uint32_t n, uint32_t poly) { return powPoly(a, n, poly); }

uint32_t ac3_crc1_word(const uint8_t* frame, int32_t w) {
  // x^-(16w - 16) depends on w alone; a stream mostly keeps one frame size, so the last power
  // is kept and computed again only when w changes. Each thread keeps its own: the workers of
  // the repair pipeline rewrite frames of different sizes at once.
  thread_local int32_t lastW = -1;
  thread_local uint32_t lastInversePower = 0;
  if (w != lastW) {
    lastInversePower = pow_poly(kInverseX, 16u * static_cast<uint32_t>(w) - 16u, kCrcPoly);
    lastW = w;
  }
  return mul_poly(lastInversePower, ac3_crc(frame + 4, 2 * w - 4, 0), kCrcPoly);
}

}  // namespace zaltrin
