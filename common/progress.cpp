#include "progress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "fd.hpp"

namespace repair {

namespace {

constexpr int64_t kMaxSecondsLeft = 99 * 3600 + 59 * 60;  // shown as 99h59m at most

// The line goes out in one write; a terminal that takes it in pieces gets the rest. A broken
// terminal costs the line, never the run: a failed write is let be.
void writeToTerminal(int fd, const char* text, size_t length) {
  (void)writeAll(fd, reinterpret_cast<const uint8_t*>(text), length);
}

// "\r", the text, spaces over what is left of a longer previous line, "\r": the cursor stays at
// the first column, where the next line or message starts.
void drawLine(Progress& p, const char* text, int length) {
  char out[2 * kProgressLineMax + 3];
  int n = 0;
  out[n++] = '\r';
  for (int i = 0; i < length; ++i) out[n++] = text[i];
  for (int i = length; i < p.drawnLength; ++i) out[n++] = ' ';
  out[n++] = '\r';
  writeToTerminal(p.fd, out, static_cast<size_t>(n));
  p.drawnLength = length;
}

}  // namespace

int64_t monotonicNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Progress progressOnTerminal(int inputFd, int passes) {
  struct stat st {};
  if (!isatty(STDERR_FILENO) || fstat(inputFd, &st) != 0 || !S_ISREG(st.st_mode)) return Progress{};
  return progressStart(STDERR_FILENO, static_cast<int64_t>(st.st_size), passes, monotonicNanoseconds);
}

Progress progressStart(int fd, int64_t inputBytes, int passes, ProgressClock clock, int64_t checkBytes) {
  Progress p;
  if (inputBytes <= 0 || passes < 1 || clock == nullptr || checkBytes < 1) return p;
  p.fd = fd;
  p.inputBytes = inputBytes;
  p.passes = passes;
  p.checkBytes = checkBytes;
  p.nextCheck = checkBytes;
  p.clock = clock;
  p.startNs = clock();
  return p;
}

void progressCheck(Progress& p, int64_t offset) {
  if (p.clock == nullptr) return;
  p.nextCheck = offset + p.checkBytes;
  const int64_t now = p.clock();
  if (p.drawnLength > 0 && now - p.drawnNs < kProgressRedrawNanoseconds) return;

  if (offset < 0) offset = 0;
  if (offset > p.inputBytes) offset = p.inputBytes;  // the file grew while it was read
  const int64_t done = static_cast<int64_t>(p.pass - 1) * p.inputBytes + offset;
  const int64_t total = static_cast<int64_t>(p.passes) * p.inputBytes;
  const int percent = static_cast<int>(static_cast<double>(offset) * 100.0 / static_cast<double>(p.inputBytes));
  const int64_t elapsedNs = now - p.startNs;
  // A rate needs a quarter of a second of reading to mean anything: the first line, drawn
  // at the first look, may show the percent alone.
  int64_t mibPerSecond = -1;
  int64_t secondsLeft = -1;
  if (elapsedNs >= kProgressRedrawNanoseconds && done > 0) {
    const double bytesPerSecond = static_cast<double>(done) * 1e9 / static_cast<double>(elapsedNs);
    mibPerSecond = std::llround(bytesPerSecond / (1 << 20));
    secondsLeft = static_cast<int64_t>(std::ceil(static_cast<double>(total - done) / bytesPerSecond));
  }
  char text[kProgressLineMax + 1];
  const int length = formatProgressLine(text, p.pass, p.passes, percent, mibPerSecond, secondsLeft);
  drawLine(p, text, length);
  p.drawnNs = now;
}

void progressNextPass(Progress* p) {
  if (p == nullptr || p->clock == nullptr || p->pass >= p->passes) return;
  ++p->pass;
  p->nextCheck = p->checkBytes;
}

void progressEnd(Progress* progress) {
  if (progress == nullptr) return;
  Progress& p = *progress;
  if (p.drawnLength > 0) {
    char out[kProgressLineMax + 2];
    int n = 0;
    out[n++] = '\r';
    for (int i = 0; i < p.drawnLength; ++i) out[n++] = ' ';
    out[n++] = '\r';
    writeToTerminal(p.fd, out, static_cast<size_t>(n));
  }
  p = Progress{};
}

int formatProgressLine(char* line, int pass, int passes, int percent, int64_t mibPerSecond,
                       int64_t secondsLeft) {
  char text[96];
  int n = 0;
  if (passes > 1) n += std::snprintf(text + n, sizeof text - n, "pass %d/%d ", pass, passes);
  n += std::snprintf(text + n, sizeof text - n, "%d%%", percent);
  if (mibPerSecond >= 0) n += std::snprintf(text + n, sizeof text - n, " %lld MiB/s", static_cast<long long>(mibPerSecond));
  if (secondsLeft >= 0) {
    const long long s = secondsLeft < kMaxSecondsLeft ? secondsLeft : kMaxSecondsLeft;
    if (s < 60) {
      n += std::snprintf(text + n, sizeof text - n, " %llds left", s);
    } else if (s < 3600) {
      n += std::snprintf(text + n, sizeof text - n, " %lldm%02llds left", s / 60, s % 60);
    } else {
      n += std::snprintf(text + n, sizeof text - n, " %lldh%02lldm left", s / 3600, s % 3600 / 60);
    }
  }
  // Figures that no real run reaches (a rate of many GiB/s with a long time left) lose the
  // end of the line rather than leave part of it behind a message.
  if (n > kProgressLineMax) n = kProgressLineMax;
  for (int i = 0; i < n; ++i) line[i] = text[i];
  line[n] = '\0';
  return n;
}

}  // namespace repair
