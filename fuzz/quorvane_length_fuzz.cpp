// libFuzzer target for the packet length checks of quorvane --robust on the start of the
// input: `auto` detection and the refusal of a given length that the input contradicts.
// Input: one byte (bit 0: the input ends behind these bytes; bits 1-2: the given length,
// 188, 192, 204 or 100), then the bytes. Checked against the rules as documented, position
// by position: the detected length is that of a confirmed run at the first position where any
// run is confirmed; a length is contradicted exactly when it has no run of eight sync bytes
// and another standard length has one, and then by such a length.
// Run: build-fuzz/fuzz/quorvane_length_fuzz -max_len=8192 -dict=fuzz/quorvane.dict fuzz/corpus/quorvane_length
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "packet_length.hpp"

namespace {

// 0x47 at p, p + L and p + 2L, as far as the input reaches when it has ended; a packet at p
// that the input ends inside must be one that --robust writes (188 bytes of it there, L > 188).
bool confirmed(const uint8_t* d, size_t n, size_t p, size_t length, bool ended) {
  if (ended && n - p < length && !(length > 188 && n - p >= 188)) return false;
  for (size_t k = 0; k < 3; ++k) {
    const size_t q = p + k * length;
    if (q >= n) return ended && k > 0;
    if (d[q] != 0x47) return false;
  }
  return true;
}

// Sync bytes at p, p + L, ... kContradictingRun times, all inside the bytes.
bool runOfEightAt(const uint8_t* d, size_t n, size_t p, size_t length) {
  for (size_t k = 0; k < quorvane::kContradictingRun; ++k)
    if (p + k * length >= n || d[p + k * length] != 0x47) return false;
  return true;
}

bool runOfEight(const uint8_t* d, size_t n, size_t length) {
  for (size_t p = 0; p < n; ++p)
    if (runOfEightAt(d, n, p, length)) return true;
  return false;
}

[[noreturn]] void fail(const char* what, int32_t got) {
  std::fprintf(stderr, "packet length check: %s (got %d)\n", what, got);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool ended = (data[0] & 1) != 0;
  const int32_t givens[4] = {188, 192, 204, 100};
  const int32_t given = givens[(data[0] >> 1) & 3];
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  const auto standard = [](int32_t l) { return l == 188 || l == 192 || l == 204; };

  const int32_t detected = quorvane::detectPacketLength(d, n, ended);
  size_t first = n;
  for (size_t p = 0; p < n && first == n; ++p)
    for (const int32_t l : quorvane::kStandardPacketLengths)
      if (confirmed(d, n, p, static_cast<size_t>(l), ended)) first = p;
  if (first == n) {
    if (detected != 0) fail("a length detected without a confirmed run", detected);
  } else if (!standard(detected) || !confirmed(d, n, first, static_cast<size_t>(detected), ended)) {
    fail("the detected length has no confirmed run at the first one", detected);
  }

  const int32_t contradicting = quorvane::contradictingPacketLength(d, n, given);
  bool other = false;
  for (const int32_t l : quorvane::kStandardPacketLengths)
    if (l != given && runOfEight(d, n, static_cast<size_t>(l))) other = true;
  const bool contradicted = other && !runOfEight(d, n, static_cast<size_t>(given));
  if (contradicted != (contradicting != 0)) fail(contradicted ? "contradiction missed" : "contradiction invented", contradicting);
  if (contradicting != 0 && (!standard(contradicting) || contradicting == given ||
                             !runOfEight(d, n, static_cast<size_t>(contradicting))))
    fail("the contradicting length has no run of eight", contradicting);
  return 0;
}
