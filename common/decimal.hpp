// Decimal digits written without printf, for the lines and reports that a run writes many of:
// the per-frame lines of zaltrin and the events of the JSON report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace repair {

// "00" to "99", two characters each.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of `pair` (0 to 99) at `at`; returns where they end.
inline char* putTwoDigits(char* at, uint32_t pair) {
  at[0] = kDigitPairs[2 * pair];
  at[1] = kDigitPairs[2 * pair + 1];
  return at + 2;
}

// The digits of `value` at `at`, as printf's %llu writes them; returns where they end (at most
// 20 characters on).
inline char* putDecimal(char* at, uint64_t value) {
  static constexpr uint64_t kPowers[19] = {10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                           100000000ull, 1000000000ull, 10000000000ull, 100000000000ull,
                                           1000000000000ull, 10000000000000ull, 100000000000000ull,
                                           1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
                                           1000000000000000000ull, 10000000000000000000ull};
  size_t n = 1;  // the digits, counted by comparisons rather than a chain of divisions
  while (n < 20 && value >= kPowers[n - 1]) ++n;
  char* const end = at + n;
  char* p = end;
  while (value >= 100) {  // two digits at a time, from the last
    p -= 2;
    putTwoDigits(p, static_cast<uint32_t>(value % 100));
    value /= 100;
  }
  if (value >= 10) {
    putTwoDigits(p - 2, static_cast<uint32_t>(value));
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return end;
}

}  // namespace repair
