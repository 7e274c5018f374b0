// AC-3 check-word arithmetic: the CRC-16 of ATSC A/52 (generator x^16 + x^15 + x^2 + 1,
// most significant bit first, no reflection, no final XOR) and the polynomial product and
// power with which crc1 is computed backwards from the CRC of the bytes behind it.
#pragma once

#include <cstdint>

namespace zaltrin {

// The A/52 generator with and without its x^16 term, and the inverse of x modulo it.
constexpr uint32_t kCrcPoly = 0x18005;
constexpr uint32_t kCrcPolyLow = 0x8005;
constexpr uint32_t kInverseX = 0xC002;

// Entry i is the CRC register after byte i was fed, most significant bit first, into a
// zero register. Filled by ac3_crc_init; zero before.
extern uint32_t crc_table[256];

// Fills the tables and picks the kernel for this processor; call before any CRC.
void ac3_crc_init();

// CRC of n bytes from data, starting from register crc (masked to 16 bits). n <= 0 returns crc.
// Runs the carry-less-multiply kernel where ac3_crc_init found the processor to have it, the
// table kernel elsewhere and on short spans; both give the same register.
uint32_t ac3_crc(const uint8_t* data, int32_t n, uint32_t crc);

// The kernels behind ac3_crc, for tests and benchmarks. The table kernel (slicing by eight)
// runs everywhere and is the reference. The carry-less-multiply kernel folds 16 bytes per
// step with PCLMULQDQ (Narrow) or 32 bytes with VPCLMULQDQ on 256-bit lanes (Wide); given a
// level above what ac3_crc_clmul_level reports, it executes instructions the processor lacks.
enum class ClmulLevel { None, Narrow, Wide };
ClmulLevel ac3_crc_clmul_level();
uint32_t ac3_crc_table(const uint8_t* data, int32_t n, uint32_t crc);
uint32_t ac3_crc_clmul(const uint8_t* data, int32_t n, uint32_t crc, ClmulLevel level);

// a times b modulo poly (degree 16); b must be below 0x10000, a may be any value.
uint32_t mul_poly(uint32_t a, uint32_t b, uint32_t poly);

// a to the power n modulo poly (degree 16); a below 0x10000.
uint32_t pow_poly(uint32_t a, uint32_t n, uint32_t poly);

// The crc1 word of a frame whose first 5/8 is w words: the value that, stored in bytes 2-3,
// makes the CRC of bytes 2 to 2w - 1 zero. Reads bytes 4 to 2w - 1 only.
uint32_t ac3_crc1_word(const uint8_t* frame, int32_t w);

// Compile-time forms of the same arithmetic, for tables built from a rule at compile time.
constexpr uint32_t crcTableEntry(uint32_t i) {
  uint32_t r = i << 8;
  for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? ((r << 1) ^ kCrcPolyLow) & 0xFFFF : r << 1;
  return r;
}

// The entries of crcTableEntry, built at compile time, for crcBytes.
struct CrcEntries {
  uint16_t entry[256];
};
constexpr CrcEntries crcEntries() {
  CrcEntries t{};
  for (uint32_t i = 0; i < 256; ++i) t.entry[i] = static_cast<uint16_t>(crcTableEntry(i));
  return t;
}
inline constexpr CrcEntries kCrcEntries = crcEntries();
static_assert(kCrcEntries.entry[1] == kCrcPolyLow, "byte 1 leaves the generator in the register");

constexpr uint32_t crcBytes(const uint8_t* data, int32_t n, uint32_t crc) {
  crc &= 0xFFFF;
  for (int32_t i = 0; i < n; ++i) crc = (kCrcEntries.entry[data[i] ^ (crc >> 8)] ^ (crc << 8)) & 0xFFFF;
  return crc;
}

constexpr uint32_t mulPoly(uint32_t a, uint32_t b, uint32_t poly) {
  uint32_t c = 0;
  while (a != 0) {
    if (a & 1) c ^= b;
    a >>= 1;
    b <<= 1;
    if (b & 0x10000) b ^= poly;
  }
  return c;
}

constexpr uint32_t powPoly(uint32_t a, uint32_t n, uint32_t poly) {
  uint32_t r = 1;
  while (n != 0) {
    if (n & 1) r = mulPoly(r, a, poly);
    a = mulPoly(a, a, poly);
    n >>= 1;
  }
  return r;
}

// crc1 from the forward CRC c of bytes 4 to 2w - 1: c times x^-(16w - 16).
constexpr uint32_t crc1FromForward(uint32_t c, int32_t w) {
  uint32_t e = 16u * static_cast<uint32_t>(w) - 16u;
  return mulPoly(powPoly(kInverseX, e, kCrcPoly), c, kCrcPoly);
}

}  // namespace zaltrin
