// The progress line both tools draw on a terminal while they read a large file: the pass where
// the input is read more than once ("pass 1/2"), the percent of the input read in it, MiB/s and
// the time left for the whole run. The loops hand in the input offsets they already know; the
// clock is read only once per `checkBytes` of input and the line redrawn at most four times a
// second, so no frame or packet costs a system call for it.
#pragma once

#include <cstdint>
#include <limits>

namespace repair {

// Nanoseconds on a monotonic clock; injected so that the tests can set the time.
using ProgressClock = int64_t (*)();
int64_t monotonicNanoseconds();

constexpr int64_t kProgressCheckBytes = int64_t{1} << 20;  // input between two looks at the clock
constexpr int64_t kProgressRedrawNanoseconds = 250000000;  // at most four lines a second
// The line leaves the cursor at its first column, and is shorter than the shortest message
// zaltrin's repair loop prints ("Patched Frame 1 (32ms) to 1 bitrate", 35 characters): a
// message printed on the same terminal covers the line whole, and the next line is drawn below
// it. A single pass's "100% 12345 MiB/s 99h59m left" fits.
constexpr int kProgressLineMax = 34;

struct Progress {
  int fd = -1;                 // the terminal the line is drawn on
  int64_t inputBytes = 0;      // size of the input, read once per pass
  int pass = 1;                // 1-based, up to `passes`
  int passes = 1;
  int64_t checkBytes = kProgressCheckBytes;
  int64_t nextCheck = std::numeric_limits<int64_t>::max();  // offset of the next look; never: off
  ProgressClock clock = nullptr;
  int64_t startNs = 0;         // when the first pass began
  int64_t drawnNs = 0;         // when the line was last drawn
  int drawnLength = 0;         // characters of the line on the terminal; 0: nothing drawn
};

// Progress for the input open as `inputFd`, read `passes` times, drawn on standard error. It
// is on only when standard error is a terminal and the input a non-empty regular file, so
// that scripts, pipes and tests see no byte of it.
Progress progressOnTerminal(int inputFd, int passes = 1);

// Progress drawn on `fd` for an input of `inputBytes` bytes (off when that is not positive),
// read `passes` times.
Progress progressStart(int fd, int64_t inputBytes, int passes, ProgressClock clock,
                       int64_t checkBytes = kProgressCheckBytes);

// The same for an input read once.
inline Progress progressStart(int fd, int64_t inputBytes, ProgressClock clock,
                              int64_t checkBytes = kProgressCheckBytes) {
  return progressStart(fd, inputBytes, 1, clock, checkBytes);
}

// Reads the clock at input offset `offset` of the current pass and redraws the line when the
// last one is old enough (or none was drawn yet).
void progressCheck(Progress& p, int64_t offset);

// What the loops call with the input offset they have reached: one comparison, unless a look
// at the clock is due. A null `p` is progress off.
inline void progressAt(Progress* p, int64_t offset) {
  if (p != nullptr && offset >= p->nextCheck) progressCheck(*p, offset);
}

// The input is read again from its start for the next pass. A null `p` is progress off.
void progressNextPass(Progress* p);

// Erases the line, if one is drawn; the progress is off afterwards. A null `p` is progress off.
void progressEnd(Progress* p);

// The text of the line, without the cursor movement: "pass 2/2 42% 310 MiB/s 1m07s left",
// or "42% 310 MiB/s 1m07s left" where the input is read once. A negative `mibPerSecond` or
// `secondsLeft` (no rate measured yet) leaves out that part. Writes at most kProgressLineMax
// characters and a terminating zero into `line` (at least kProgressLineMax + 1 bytes); returns
// the number of characters.
int formatProgressLine(char* line, int pass, int passes, int percent, int64_t mibPerSecond,
                       int64_t secondsLeft);

// The same for an input read once.
inline int formatProgressLine(char* line, int percent, int64_t mibPerSecond, int64_t secondsLeft) {
  return formatProgressLine(line, 1, 1, percent, mibPerSecond, secondsLeft);
}

}  // namespace repair
